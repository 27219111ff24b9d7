/*
 * zem_player.h: the zem program's player: it drives the modules through the
 * host core the way a player does and hands back plain views.
 *
 * It loads the plug-ins of a folder and applies the settings; it opens a
 * stream with the access module that the URL's scheme picks, describes it,
 * positions it, reads it to its end into a file descriptor and closes it;
 * it runs the discovery once and collects its items. Every failure comes back
 * as one text that says what went wrong (never a URL's password), for the
 * command line to print; the player itself prints nothing and never exits.
 * It formats no output: that is the renderers' (zem_render.h).
 */
#ifndef ZEM_PLAYER_H
#define ZEM_PLAYER_H

#include "zem_host.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/* ---- discovery ---- */
struct zh_discovery_result {
    bool b_opened;                 /* a module was found and opened */
    bool b_done;                   /* the worker's pass ended within the limit */
    std::vector<zh_item_view> items;
    std::string error;             /* why nothing could be opened */
};
/* Opens every probe, then the discovery module under the first name a probe
 * announced (its configuration chain, such as {longname="..."}, is read),
 * waits at most i_wait microseconds of real time for the workers its open
 * started, closes it. */
zh_discovery_result zh_run_discovery(mtime_t i_wait);
/* Opens the discovery module whose short name is shortname (no probe
 * announces it), and waits and closes as zh_run_discovery does. */
zh_discovery_result zh_run_discovery_named(const std::string &shortname, mtime_t i_wait);

namespace zem {

/* Writes all of a buffer to a descriptor; false with errno on failure. */
bool write_all(int fd, const uint8_t *p, size_t n);

/* ---- plug-ins and settings ---- */

/* Loads the plug-ins of plugin_path (when not empty), of each folder of the
 * colon-separated ZEM_PLUGIN_PATH, and of the tree this program belongs to
 * (the build tree's plug-in folder for a zem run from where it was built,
 * ../lib/zem/plugins beside an installed one; never a build tree's for an
 * installed zem), each folder once. Returns the number loaded: 0 also when
 * a folder the user named yields none. *p_why says what each folder that
 * yielded none gave. */
int load_plugins(const std::string &plugin_path, std::string *p_why);

/* Checks name=value against the registered settings and, when b_apply, sets
 * it in the host core. False with *p_why when no module has that setting or
 * an integer setting gets text that is not a whole number. */
bool check_setting(const std::string &name, const std::string &value, bool b_apply,
                   std::string *p_why);

/* The values given for this run over the stored ones; a b_ flag false
 * leaves the stored value (or the default). */
struct run_settings {
    bool b_backend_url = false;
    std::string backend_url;
    bool b_caching = false;
    int64_t i_caching = 0;
    bool b_groups = false; /* myth-groups for the run (zem list --group) */
    std::string groups;
};
/* Applies the settings file, then the values of the run over it. What could
 * not be read or applied comes back as warnings, in order. */
std::vector<std::string> apply_settings(const run_settings &run);

/* What the registry holds. */
struct registry_view {
    std::vector<zh_plugin> plugins;
    std::vector<zh_module> modules;
    std::vector<zh_config_item> items;
};
registry_view registry(void);

/* ---- streams ---- */

struct seekpoint_view {
    std::string name;
    bool b_name;                   /* false: the module gave no name ("" then) */
    int64_t i_byte_offset, i_time_offset;
    int i_level;
    int i_source;                  /* zem_seekpoint_source_e of the byte offset */
};
struct title_view {
    std::string name;
    bool b_name;
    bool b_menu;
    int64_t i_length, i_size;
    std::vector<seekpoint_view> points;
};

/* The yes/no questions a stream answers, in the order views keep them. */
enum ability_e { ABILITY_SEEK, ABILITY_FASTSEEK, ABILITY_PAUSE, ABILITY_CONTROL_PACE,
                 ABILITY_COUNT };

/* Where a stream would resume, as the module told it. */
struct resume_view {
    bool b_has = false;            /* the module gave one */
    int64_t i_byte = 0;            /* byte offset */
    int64_t i_time = -1;           /* microseconds, -1 when unknown */
    int i_source = 0;              /* zem_resume_source_e */
};

/* What a stream is, as the module told it. */
struct stream_facts {
    zh_item_view item;
    std::vector<zh_info_entry> infos;
    uint64_t i_size;               /* bytes */
    bool b_can[ABILITY_COUNT];     /* a refused query counts as no */
    bool b_pts;                    /* the module answered the caching delay */
    int64_t i_pts_delay;           /* microseconds, when b_pts */
    std::vector<title_view> titles;
    int64_t i_duration = -1;       /* microseconds, -1 when the module does not say */
    bool b_media = false;          /* the module told what the stream holds */
    zem_media_t media{};           /* when b_media */
    resume_view resume;
};

/* Where a stream stands. */
struct stream_where {
    uint64_t i_pos, i_size;        /* bytes */
    int i_seekpoint;               /* the module's current seekpoint */
};

/* An input with its access object and the module that opened it. */
struct stream;

/* Opens url with the access module of its scheme. Returns the stream (closed
 * with stream_close), or null with *p_error saying why. The network events
 * that a successful open met stay recorded for the end of the stream. */
stream *stream_open(const std::string &url, std::string *p_error);
/* Closes the module when it was opened and releases the objects; undoes any
 * prefix of stream_open. Null does nothing. */
void stream_close(stream *s);
struct stream_closer {
    void operator()(stream *s) const { stream_close(s); }
};
using stream_ptr = std::unique_ptr<stream, stream_closer>;

/* Everything stream_facts holds, asked in one go. */
stream_facts stream_describe(stream *s);

/* Gets s ready to be read: it must give a byte stream; it is positioned at
 * seekpoint i_seekpoint (when >= 0) through the position the module requests
 * for it, then at byte i_seek (when >= 0). *p_titles receives the stream's
 * titles (for the progress line). False with *p_error. */
bool stream_start(stream *s, const std::string &url, int64_t i_seekpoint, int64_t i_seek,
                  std::vector<title_view> *p_titles, std::string *p_error);

/* Moves s, once started, to the key frame at or before i_time (microseconds
 * from the start of the recording), which the module maps to its byte.
 * False with *p_error naming why when it cannot. */
bool stream_start_at_time(stream *s, const std::string &url, int64_t i_time,
                          std::string *p_error);

stream_where stream_position(stream *s);

/* The stream's resume position (ACCESS_GET_RESUME); b_has false when the
 * module has none. */
resume_view stream_resume(stream *s);

/* A run of bytes [i_from, i_to) a copy leaves out. */
struct byte_range {
    uint64_t i_from, i_to;
};
/* What zem play --skip leaves out. */
enum skip_e { SKIP_COMMERCIALS = 1, SKIP_CUTS = 2 };
/* The ranges of titles that i_what (skip_e bits) names, sorted, overlaps
 * joined: each "Commercial" seekpoint of the title "Cuts" to the next
 * "Show" after it, each "Cut" of the title "Cut list" to the next "Keep"
 * after it; a start without an end runs to i_size. Offsets outside the
 * stream are left out. */
std::vector<byte_range> skip_ranges(const std::vector<title_view> &titles, int i_what,
                                    uint64_t i_size);

/* Called after each block written (b_final false) and once at the end of the
 * copy (b_final true), also when it fails. Returning false after a block
 * stops the copy there. */
using progress_fn = std::function<bool(const stream_where &, uint64_t i_written, bool b_final)>;

/* How a copy ended. */
enum class copy_end {
    done,        /* the stream was read to its end, or the limit was reached */
    stopped,     /* the progress callback stopped it */
    failed,      /* see *p_error */
    reader_gone, /* fd is a pipe or socket whose reader went away */
};

/* When a copy stops before the stream's end: after i_max_bytes (when >= 0),
 * or after i_duration_ms of wall time from the first read (when >= 0; a read
 * that is waiting for a live stream's bytes finishes first). */
struct copy_limits {
    int64_t i_max_bytes = -1;
    int64_t i_duration_ms = -1;
    /* Runs of bytes left out: a read never crosses into one, and the copy
     * seeks over each it reaches (ends when one runs to the end). */
    std::vector<byte_range> skips;
};

/* Reads s (started with stream_start) in reads of at most i_read_size bytes
 * and writes every byte to fd (named out_name in messages) until the stream
 * ends or a limit stops it. done when the stream was read to its end or a
 * limit stopped it; stopped when the progress callback did; failed with
 * *p_error when there is no buffer, a read is longer than asked, a write
 * fails, or the stream fails or ends short; reader_gone when fd's reader went
 * away. *pi_written receives the bytes written. */
copy_end stream_copy(stream *s, const std::string &url, int fd, const std::string &out_name,
                     int64_t i_read_size, const copy_limits &limits, const progress_fn &progress,
                     uint64_t *pi_written, std::string *p_error);

/* ---- the library ---- */

/* The recordings the discovery module lists. i_network_timeout_ms (-1 when
 * not given) sizes the wait for its pass. True with the items (possibly
 * none: an empty library); false with *p_error when they cannot be listed. */
bool list_recordings(int64_t i_network_timeout_ms, std::vector<zh_item_view> *p_items,
                     std::string *p_error);

/* ---- the channels ---- */

/* The backend's channels, from the discovery "MythTV Channels" (one item a
 * channel: its mythlivetv:// URI, "<number> <name>", and the number, name,
 * call sign and id as TrackNumber, Title, Publisher and TrackID). True with
 * the items (possibly none); false with *p_error, the module's own reason
 * where it gave one. */
bool list_channels(int64_t i_network_timeout_ms, std::vector<zh_item_view> *p_items,
                   std::string *p_error);

} // namespace zem

#endif
