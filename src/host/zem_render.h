/*
 * zem_render.h: the zem program's renderers: the player's views turned into
 * the program's output, as text for people, JSON, or an M3U playlist.
 *
 * Each renderer returns the whole document (ending in a newline) for the
 * command line to write; only the progress line writes by itself, to
 * stderr. Texts from peers are made safe for a terminal (text) or escaped
 * (JSON), and URLs are printed without their password. Nothing here calls a
 * module or the host core.
 */
#ifndef ZEM_RENDER_H
#define ZEM_RENDER_H

#include "zem_player.h"

#include <chrono>
#include <string>
#include <vector>

namespace zem {

/* zem modules: the plug-ins, the modules and the settings they register. */
std::string render_modules_text(const registry_view &reg);
std::string render_modules_json(const registry_view &reg);

/* zem list: the recordings; the text form aligns the names and prints a
 * placeholder item (no backend set) as its name alone. */
std::string render_list_text(const std::vector<zh_item_view> &items);
std::string render_list_json(const std::vector<zh_item_view> &items);
std::string render_list_m3u(const std::vector<zh_item_view> &items);
/* True when the list holds the item a discovery without a backend URL adds
 * in place of recordings. */
bool list_has_placeholder(const std::vector<zh_item_view> &items);

/* zem channels: number, name, call sign, id and the mythlivetv:// URL of
 * each channel, one line (or one JSON object) each. */
std::string render_channels_text(const std::vector<zh_item_view> &items);
std::string render_channels_json(const std::vector<zh_item_view> &items);

/* zem info: what the stream of url is; the text form draws the cut list. */
std::string render_info_text(const std::string &url, const stream_facts &facts);
std::string render_info_json(const std::string &url, const stream_facts &facts);

/* The progress line of zem play on a terminal: bytes, share, rate, current
 * seekpoint; redrawn at most every 200 ms, and once more at the end. Shows
 * nothing unless b_on. */
struct progress_line {
    bool b_on = false;
    std::chrono::steady_clock::time_point start, last;
    bool b_shown = false;

    void show(const stream_where &where, uint64_t i_written,
              const std::vector<title_view> &titles, bool b_final);
};

} // namespace zem

#endif
