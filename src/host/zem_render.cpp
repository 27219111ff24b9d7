/*
 * zem_render.cpp: the zem program's renderers (see zem_render.h).
 *
 * The text forms are laid out with printf-style formats so that columns line
 * up as they always have; the JSON forms are built by hand, one object per
 * view, with null for a text the module never gave.
 */
#include "zem_render.h"

#include <map>

#include "zem_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

const char *meta_name(int i_meta)
{
    // The position in the table is the meta type's number, so the order must follow the ZEM_META
    // enumeration. The array takes its length from ZEM_META_TYPE_COUNT, so a type added there
    // without a name here would leave a null pointer, which json_meta and render_info_text turn
    // into a std::string.
    static const char *const names[ZEM_META_TYPE_COUNT] = {
        "Title",  "Artist", "Genre",    "Copyright",  "Album",      "TrackNumber",
        "Description", "Rating", "Date", "Setting", "URL",       "Language",
        "NowPlaying", "Publisher", "EncodedBy", "ArtworkURL", "TrackID"};
    // Both ends are tested because the number is a signed int that comes with the item; a negative
    // one would index before the table.
    if (i_meta < 0 || i_meta >= ZEM_META_TYPE_COUNT)
        return "Unknown";
    return names[i_meta];
}

const char *item_type_name(int i_type)
{
    // The index is the item type's code, 0 for unknown up to 8 for node. The bound below is taken
    // from the table itself, so a code past its end reads as "unknown" until a word is added.
    static const char *const names[] = {"unknown", "file",     "directory", "disc",  "cdda",
                                        "card",    "net",      "playlist",  "node"};
    if (i_type < 0 || i_type >= (int)(sizeof(names) / sizeof(names[0])))
        return "unknown";
    return names[i_type];
}

std::string json_meta(const std::vector<std::pair<int, std::string>> &meta)
{
    /* A meta set twice keeps its last value and its first place. */
    std::vector<std::pair<int, std::string>> merged;
    // Entries are matched by number, and each overwrite happens in place. The list (0,"A"),
    // (1,"B"), (0,"C") gives {"Title":"C","Artist":"B"}. Without the merge, the object would hold
    // the key "Title" twice, which JSON readers treat differently.
    for (const auto &m : meta) {
        bool b_found = false;
        for (auto &e : merged)
            if (e.first == m.first) {
                e.second = m.second;
                b_found = true;
            }
        if (!b_found)
            merged.push_back(m);
    }
    std::string out = "{";
    for (size_t i = 0; i < merged.size(); i++) {
        if (i > 0)
            out += ",";
        out += zem::json_string(meta_name(merged[i].first)) + ":" +
               zem::json_string(merged[i].second);
    }
    return out + "}";
}

std::string json_text_or_null(const std::string &s, bool b_set)
{
    // The flag, not the text, decides. A text that was set but is empty comes out as "", and one
    // that was not set as null, so callers with no such flag pass !s.empty() and get null for
    // both.
    return b_set ? zem::json_string(s) : std::string("null");
}

/* Where a seekpoint's byte offset came from, for --json: a word, or null
 * when the module does not say. */
std::string source_json(int i_source)
{
    // The words carry their JSON quotes already, so a caller appends the result as it is; passing
    // it through json_string would quote it twice.
    switch (i_source) {
    case ZEM_SEEKPOINT_INDEX: return "\"index\"";
    case ZEM_SEEKPOINT_SERVER: return "\"server\"";
    case ZEM_SEEKPOINT_INDEX_MAPPED: return "\"index-mapped\"";
    case ZEM_SEEKPOINT_ESTIMATED: return "\"estimated\"";
    case ZEM_SEEKPOINT_TIMESTAMPS: return "\"timestamps\"";
    default: return "null";
    }
}

/* A time of the stream, "m:ss.mmm" (or "h:mm:ss.mmm"); "-" when unknown
 * (negative). */
std::string format_clock(int64_t i_us)
{
    // This must come before the remainder below, which would be negative for a negative time and
    // put a minus sign after the point.
    if (i_us < 0)
        return "-";
    // The remainder is the part below one second, cut to milliseconds and not rounded: 61234567 us
    // leaves 234567, which prints as .234.
    return zem::format_duration(i_us) + zem::format_printf(".%03lld", (long long)(i_us % 1000000 / 1000));
}

/* The stream's facts as JSON: only the members that are known. */
std::string json_media(const zem::stream_facts &f)
{
    // No media facts at all gives null, while facts with neither a video nor an audio stream give
    // an empty object.
    if (!f.b_media)
        return "null";
    const zem_media_t &m = f.media;
    std::string out = "{";
    if (m.b_video) {
        out += "\"video\":{\"codec\":" + zem::json_string(m.psz_vcodec);
        // Width and height are written as a pair or not at all, so a reader that finds one can
        // count on the other.
        if (m.i_width > 0 && m.i_height > 0)
            out += ",\"width\":" + std::to_string(m.i_width) +
                   ",\"height\":" + std::to_string(m.i_height);
        // The denominator is tested before the division. A rate of 30000/1001 prints as 29.970.
        if (m.i_fps_num > 0 && m.i_fps_den > 0)
            out += zem::format_printf(",\"fps\":%.3f", (double)m.i_fps_num / (double)m.i_fps_den);
        out += "}";
    }
    if (m.b_audio) {
        // The comma belongs to the audio member and is needed only when a video member stands
        // before it; an object with audio alone must not start with one.
        out += std::string(m.b_video ? "," : "") + "\"audio\":{\"codec\":" +
               zem::json_string(m.psz_acodec);
        if (m.i_rate > 0)
            out += ",\"rate\":" + std::to_string(m.i_rate);
        if (m.i_channels > 0)
            out += ",\"channels\":" + std::to_string(m.i_channels);
        out += "}";
    }
    return out + "}";
}

/* The backend's show start or end (Unix seconds as text) as a local date
 * beside it, or "" when it is no such number. */
std::string readable_date(const std::string &value)
{
    // An empty value is allowed here: indexing a std::string at its size gives the null character,
    // so i stays 0 and the size test below turns the value away. For "-" alone, i is 1 and the
    // same test rejects it.
    size_t i = value[0] == '-' ? 1 : 0;
    if (value.size() <= i || value.size() > 19 ||
        value.find_first_not_of("0123456789", i) != std::string::npos)
        return std::string();
    long long i_secs = std::stoll(value);
    time_t t = (time_t)i_secs;
    struct tm tm_local;
    char sz[64];
    // Comparing t with i_secs catches a time_t too narrow for the number. localtime_r gives null
    // when the year does not fit, and strftime gives 0 when the text does not fit in sz. Each of
    // these ends in the empty string, and render_info_text then prints the value with no date
    // beside it.
    if ((long long)t != i_secs || localtime_r(&t, &tm_local) == nullptr ||
        strftime(sz, sizeof(sz), "%Y-%m-%d %H:%M:%S %Z", &tm_local) == 0)
        return std::string();
    return sz;
}

/* The word of a resume position's source; null for one not known. */
const char *resume_source_word(int i_source)
{
    // These are the words of the JSON form. render_info_text uses them too, except for
    // ZEM_RESUME_LASTPLAYPOS, for which it has a phrase of its own.
    switch (i_source) {
    case ZEM_RESUME_LASTPLAYPOS: return "lastplaypos";
    case ZEM_RESUME_BOOKMARK: return "bookmark";
    default: return nullptr;
    }
}

bool is_placeholder(const zh_item_view &item)
{
    // 19 is the length of the prefix and must change with it. compare clips the count to the text,
    // so a shorter URI is simply unequal.
    return item.uri.compare(0, 19, "mythnotavailable://") == 0;
}

/* The name to print for an item: its URL is redacted when the module never
 * gave it a name of its own. */
std::string item_name(const zh_item_view &item, const std::string &url)
{
    // A name equal to the URL asked for, or to the item's own URI, is only the address again, so
    // it has to go through the same redaction as the URI printed beside it.
    if (item.name == url || item.name == item.uri)
        return zem::redact_url(item.name);
    return item.name;
}

/* The JSON key and the text label of each ability, in ability_e order. */
struct ability_words {
    const char *psz_key, *psz_label;
};
// Indexed in step with stream_facts::b_can, so both use the order of ability_e. A new ability
// needs its row at the same place, or the keys and labels after it would describe the wrong flag.
const ability_words ABILITIES[zem::ABILITY_COUNT] = {
    {"can_seek", "seek"},
    {"can_fastseek", "fast seek"},
    {"can_pause", "pause"},
    {"can_control_pace", "control pace"},
};

} // namespace

namespace zem {

/* ---- zem modules ---- */

std::string render_modules_json(const registry_view &reg)
{
    std::string out = "{\"modules\":[";
    for (size_t i = 0; i < reg.modules.size(); i++) {
        const zh_module &m = reg.modules[i];
        if (i > 0)
            out += ",";
        // The name and capability are always strings, while an empty short name or description is
        // written as null. The shortcuts are bare words here; the text form adds "://" to them.
        out += "{\"name\":" + json_string(m.name) +
               ",\"shortname\":" + json_text_or_null(m.shortname, !m.shortname.empty()) +
               ",\"description\":" + json_text_or_null(m.description, !m.description.empty()) +
               ",\"capability\":" + json_string(m.capability) +
               ",\"score\":" + std::to_string(m.score) + ",\"shortcuts\":[";
        for (size_t k = 0; k < m.shortcuts.size(); k++)
            out += (k > 0 ? "," : "") + json_string(m.shortcuts[k]);
        out += "]}";
    }
    out += "],\"settings\":[";
    for (size_t i = 0; i < reg.items.size(); i++) {
        const zh_config_item &c = reg.items[i];
        // The number is written as "code" next to this word, so a type that reads "unknown" can
        // still be told from another.
        const char *psz_type = c.type == CONFIG_HINT_CATEGORY      ? "category"
                               : c.type == CONFIG_HINT_SUBCATEGORY ? "subcategory"
                               : c.type == CONFIG_ITEM_STRING      ? "string"
                               : c.type == CONFIG_ITEM_INTEGER     ? "integer"
                                                                   : "unknown";
        std::string def;
        // For a string item, null means no default and "" an empty one. For a category or
        // subcategory hint, the number is the code that category_name turns into a name in the
        // text form.
        if (c.type == CONFIG_ITEM_STRING)
            def = json_text_or_null(c.psz_default, c.b_has_default);
        else
            def = std::to_string(c.i_default); /* integer items and hints */
        if (i > 0)
            out += ",";
        out += std::string("{\"type\":\"") + psz_type + "\",\"code\":" + std::to_string(c.type) +
               ",\"name\":" + json_text_or_null(c.name, !c.name.empty()) +
               ",\"default\":" + def +
               ",\"short\":" + json_text_or_null(c.short_text, !c.short_text.empty()) +
               ",\"long\":" + json_text_or_null(c.long_text, !c.long_text.empty()) +
               ",\"advanced\":" + (c.b_advanced ? "true" : "false") +
               ",\"persistent\":" + (c.b_persistent ? "true" : "false") + "}";
    }
    out += "]}\n";
    return out;
}

/* The name a player shows for a settings category or subcategory code. */
static const char *category_name(int64_t i_code)
{
    // The code comes from the i_default of a hint item, which is why the argument is as wide as
    // that field.
    switch (i_code) {
    case CAT_INPUT:
        return "Input";
    case SUBCAT_INPUT_ACCESS:
        return "Input > Access modules";
    case CAT_PLAYLIST:
        return "Playlist";
    case SUBCAT_PLAYLIST_SD:
        return "Playlist > Services discovery";
    default:
        return "unknown";
    }
}

// Lays out three parts in a fixed order: plug-ins, modules, settings. The column widths are
// minimums, so a longer text pushes the rest of its line to the right and is not cut.
std::string render_modules_text(const registry_view &reg)
{
    std::string out;
    for (const zh_plugin &p : reg.plugins) {
        out += format_printf("Plug-in %s\n", printable(p.path).c_str());
        if (!p.copyright.empty())
            out += format_printf("  %s\n", printable(p.copyright).c_str());
        if (!p.license.empty())
            out += format_printf("  Licence: %s\n", printable(p.license).c_str());
    }
    out += "\nModules\n";
    for (const zh_module &m : reg.modules) {
        // The quoted short name is a temporary. It lives until the end of this whole statement, so
        // the pointer taken from it holds while format_printf runs; storing that pointer for a
        // later statement would leave it dangling.
        out += format_printf("  %-12s %-20s %s\n", m.name.c_str(),
                             m.shortname.empty() ? "-" : ("\"" + m.shortname + "\"").c_str(),
                             m.description.empty() ? "" : m.description.c_str());
        std::string sc;
        for (const std::string &s : m.shortcuts)
            sc += (sc.empty() ? "" : ", ") + s + "://";
        out += format_printf("      capability \"%s\", score %d%s%s\n", m.capability.c_str(),
                             m.score, sc.empty() ? "" : ", shortcuts ", sc.c_str());
    }
    out += "\nSettings\n";
    for (const zh_config_item &c : reg.items) {
        // Hints are headings and not settings, so they get a line of their own and the loop moves
        // on. The code below can therefore read the default as a value.
        if (c.type == CONFIG_HINT_CATEGORY || c.type == CONFIG_HINT_SUBCATEGORY) {
            out += format_printf("  [%s %lld: %s]\n",
                                 c.type == CONFIG_HINT_CATEGORY ? "category" : "subcategory",
                                 (long long)c.i_default, category_name(c.i_default));
            continue;
        }
        std::string def;
        if (c.type == CONFIG_ITEM_INTEGER)
            def = std::to_string(c.i_default);
        else
            def = c.b_has_default ? "\"" + c.psz_default + "\"" : "(none)";
        out += format_printf("    %-8s %-18s default %-8s %s%s%s\n",
                             c.type == CONFIG_ITEM_INTEGER ? "integer" : "string", c.name.c_str(),
                             def.c_str(), c.short_text.c_str(), c.b_advanced ? " [advanced]" : "",
                             c.b_persistent ? " [persistent]" : "");
        if (!c.long_text.empty())
            out += format_printf("             %s\n", c.long_text.c_str());
    }
    return out;
}

/* ---- zem list ---- */

bool list_has_placeholder(const std::vector<zh_item_view> &items)
{
    return std::any_of(items.begin(), items.end(), is_placeholder);
}

namespace {

/* The category of a recording's information entries that name its group
 * and its flags (the flags as words joined by ", "). */
const char RECORDING_INFO[] = "MythTV Recording";

/* The value of an item's information entry of RECORDING_INFO, null when it
 * has none. */
const std::string *recording_info(const zh_item_view &it, const char *psz_name)
{
    // The first entry that matches wins. The pointer refers into the item, so it is good only
    // while the item lives and its infos are unchanged. Null lets render_list_json leave the key
    // out, which an empty value does not.
    for (const zh_info_entry &e : it.infos)
        if (e.category == RECORDING_INFO && e.name == psz_name)
            return &e.value;
    return nullptr;
}

/* The words of a flags entry as a JSON array: "a, b" gives ["a","b"]. */
std::string json_words(const std::string &words)
{
    std::string out = "[";
    size_t i = 0;
    bool b_first = true;
    while (i < words.size()) {
        size_t i_end = words.find(',', i);
        if (i_end == std::string::npos)
            i_end = words.size();
        // Trims the blanks of the field between i and i_end. In "a, b" the first field is 0 to 1
        // and gives "a"; the second is 2 to 4, where a and b both become 3, giving "b".
        size_t a = words.find_first_not_of(' ', i), b = words.find_last_not_of(' ', i_end - 1);
        // An empty or blank field finds its first non-blank at or after i_end, so a < i_end drops
        // it. This also covers a leading comma, where i_end - 1 wraps to the largest size_t and b
        // is searched from the end of the text.
        if (a != std::string::npos && a < i_end && b != std::string::npos && b >= a) {
            out += std::string(b_first ? "" : ",") + json_string(words.substr(a, b - a + 1));
            // Cleared only when a word was written, so a dropped field at the start leaves no
            // stray comma behind.
            b_first = false;
        }
        i = i_end + 1;
    }
    return out + "]";
}

} // namespace

std::string render_list_json(const std::vector<zh_item_view> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) {
        const zh_item_view &it = items[i];
        if (i > 0)
            out += ",";
        // Each item has these six keys, with null for a category it does not have. The group and
        // flags further down are optional keys, present only when the item has such an entry.
        out += "{\"uri\":" + json_string(redact_url(it.uri)) +
               ",\"name\":" + json_string(it.name) +
               ",\"type\":" + json_string(item_type_name(it.type)) +
               ",\"duration\":" + std::to_string((long long)it.duration) +
               ",\"meta\":" + json_meta(it.meta) +
               ",\"category\":" + (it.b_category ? json_string(it.category) : "null");
        const std::string *p_group = recording_info(it, "Group");
        const std::string *p_flags = recording_info(it, "Flags");
        if (p_group != nullptr)
            out += ",\"group\":" + json_string(*p_group);
        if (p_flags != nullptr)
            out += ",\"flags\":" + json_words(*p_flags);
        out += "}";
    }
    out += "]\n";
    return out;
}

std::string render_list_m3u(const std::vector<zh_item_view> &items)
{
    // After this header each item takes two lines, the #EXTINF line with seconds and name and then
    // the location. A player pairs them by their order.
    std::string out = "#EXTM3U\n";
    for (const zh_item_view &it : items)
        out += format_printf("#EXTINF:%lld,%s\n%s\n", (long long)m3u_seconds(it.duration),
                             printable(it.name).c_str(), printable(redact_url(it.uri)).c_str());
    return out;
}

namespace {

/* Appends text to out, padded with blanks to i_width bytes on the right
 * (b_left) or on the left, as printf's "%-*s" and "%*s" do. */
void append_padded(std::string &out, const std::string &text, size_t i_width, bool b_left)
{
    // The sizes are unsigned, so the comparison has to come before the subtraction; without it a
    // text longer than the width would ask for an enormous padding. Such a text is written whole
    // with no padding.
    size_t i_pad = text.size() < i_width ? i_width - text.size() : 0;
    if (!b_left)
        out.append(i_pad, ' ');
    out += text;
    if (b_left)
        out.append(i_pad, ' ');
}

} // namespace

/* One line per item; a list of many thousands is built by appending, not
 * by formatting each line. Items in no folder come first, then each folder
 * under its heading ("[name]", after a blank line), in the order its first
 * item came, its items indented by two blanks. */
std::string render_list_text(const std::vector<zh_item_view> &items)
{
    std::string out;
    // The name column is as wide as the longest name, but at most 48 bytes, so one very long name
    // does not push every other row out. Placeholders are not counted because their lines have no
    // further columns.
    size_t i_width = 0;
    for (const zh_item_view &it : items)
        if (!is_placeholder(it))
            i_width = std::max(i_width, std::min<size_t>(it.name.size(), 48));
    // Only an estimate to save reallocations, with 64 bytes a row for the duration, the gaps and
    // the URI; longer rows still fit, as the string grows.
    out.reserve(items.size() * (i_width + 64));
    auto line = [&](const zh_item_view &it, const char *psz_indent) {
        out += psz_indent;
        // A placeholder stands for no playable item, so only its name is printed, without a
        // duration or its URI.
        if (is_placeholder(it)) {
            out += printable(it.name);
            out += '\n';
            return;
        }
        append_padded(out, printable(it.name), i_width, true);
        out += "  ";
        append_padded(out, format_duration(it.duration), 8, false);
        out += "  ";
        out += printable(redact_url(it.uri));
        out += '\n';
    };
    // The map finds a folder's rows but would list folders in alphabetical order; this vector
    // keeps the order in which they first came. Items A, B in x, C in y and D in x print as A,
    // then [x] with B and D, then [y] with C.
    std::vector<std::string> folders;
    std::map<std::string, std::vector<size_t>> in_folder;
    for (size_t i = 0; i < items.size(); i++) {
        const zh_item_view &it = items[i];
        // Written at once during this pass, while rows with a folder are only collected. That is
        // what puts the items without a folder ahead of all headings.
        if (!it.b_category) {
            line(it, "");
            continue;
        }
        std::vector<size_t> &rows = in_folder[it.category];
        // The lookup above creates an empty entry for a new folder, so empty means first seen. The
        // test must stay ahead of push_back, or no folder would ever be added.
        if (rows.empty())
            folders.push_back(it.category);
        rows.push_back(i);
    }
    for (const std::string &folder : folders) {
        // No blank line goes before the first heading when nothing was printed above it.
        if (!out.empty())
            out += '\n';
        out += "[" + printable(folder) + "]\n";
        for (size_t i : in_folder[folder])
            line(items[i], "  ");
    }
    return out;
}

/* ---- zem channels ---- */

namespace {

/* The channel facts of an item of the channel list: number, name, call
 * sign, id. */
struct channel_facts {
    std::string number, name, callsign, chanid;
};

channel_facts channel_of(const zh_item_view &it)
{
    channel_facts c;
    // The channel list carries its facts in ordinary meta types: the call sign in Publisher and
    // the channel id in TrackID. A repeated type keeps its last value, and a missing one stays
    // empty, which the JSON form writes as "" and not null.
    for (const auto &m : it.meta) {
        if (m.first == zem_meta_TrackNumber)
            c.number = m.second;
        else if (m.first == zem_meta_Title)
            c.name = m.second;
        else if (m.first == zem_meta_Publisher)
            c.callsign = m.second;
        else if (m.first == zem_meta_TrackID)
            c.chanid = m.second;
    }
    return c;
}

} // namespace

std::string render_channels_text(const std::vector<zh_item_view> &items)
{
    std::string out;
    for (const zh_item_view &it : items) {
        channel_facts c = channel_of(it);
        out += format_printf("%-6s  %-24s  %-10s  %-6s  %s\n", printable(c.number).c_str(),
                             printable(c.name).c_str(), printable(c.callsign).c_str(),
                             printable(c.chanid).c_str(), printable(redact_url(it.uri)).c_str());
    }
    return out;
}

std::string render_channels_json(const std::vector<zh_item_view> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) {
        channel_facts c = channel_of(items[i]);
        out += std::string(i > 0 ? "," : "") + "{\"number\":" + json_string(c.number) +
               ",\"name\":" + json_string(c.name) + ",\"callsign\":" + json_string(c.callsign) +
               ",\"chanid\":" + json_string(c.chanid) +
               ",\"uri\":" + json_string(redact_url(items[i].uri)) + "}";
    }
    return out + "]\n";
}

/* ---- zem info ---- */

std::string render_info_json(const std::string &url, const stream_facts &f)
{
    std::string out = "{\"uri\":" + json_string(redact_url(url)) +
                      ",\"name\":" + json_string(item_name(f.item, url)) +
                      ",\"meta\":" + json_meta(f.item.meta) + ",\"info\":[";
    // Entries are written one by one in the order they came, repeats included, unlike the meta
    // object, where a repeated type is merged.
    for (size_t i = 0; i < f.infos.size(); i++)
        out += std::string(i > 0 ? "," : "") + "{\"category\":" +
               json_string(f.infos[i].category) + ",\"name\":" + json_string(f.infos[i].name) +
               ",\"value\":" + json_string(f.infos[i].value) + "}";
    out += "],\"size\":" + std::to_string((unsigned long long)f.i_size);
    out += ",\"duration\":" + std::to_string((long long)f.i_duration);
    // The ability keys sit directly in the outer object, so a key in ABILITIES must not match
    // another member's name, such as "size" or "duration".
    for (size_t i = 0; i < ABILITY_COUNT; i++)
        out += std::string(",\"") + ABILITIES[i].psz_key + "\":" + (f.b_can[i] ? "true" : "false");
    out += ",\"pts_delay\":" + (f.b_pts ? std::to_string((long long)f.i_pts_delay) : "null");
    out += ",\"titles\":[";
    for (size_t t = 0; t < f.titles.size(); t++) {
        const title_view &tv = f.titles[t];
        out += std::string(t > 0 ? "," : "") +
               "{\"name\":" + json_text_or_null(tv.name, tv.b_name) +
               ",\"menu\":" + (tv.b_menu ? "true" : "false") +
               ",\"length\":" + std::to_string((long long)tv.i_length) +
               ",\"size\":" + std::to_string((long long)tv.i_size) + ",\"seekpoints\":[";
        // Offsets are written as the raw numbers, negative ones included. The text form treats a
        // negative time offset as unknown and leaves it out.
        for (size_t k = 0; k < tv.points.size(); k++) {
            const seekpoint_view &p = tv.points[k];
            out += std::string(k > 0 ? "," : "") + "{\"name\":" +
                   json_text_or_null(p.name, p.b_name) +
                   ",\"byte_offset\":" + std::to_string((long long)p.i_byte_offset) +
                   ",\"time_offset\":" + std::to_string((long long)p.i_time_offset) +
                   ",\"level\":" + std::to_string(p.i_level) +
                   ",\"source\":" + source_json(p.i_source) + "}";
        }
        out += "]}";
    }
    out += "],\"resume\":";
    if (f.resume.b_has) {
        const char *psz_word = resume_source_word(f.resume.i_source);
        // A source with no word makes only this member null; the position itself is still given.
        out += "{\"byte_offset\":" + std::to_string((long long)f.resume.i_byte) +
               ",\"time_offset\":" + std::to_string((long long)f.resume.i_time) +
               ",\"source\":" + (psz_word != nullptr ? json_string(psz_word) : "null") + "}";
    } else {
        out += "null";
    }
    out += ",\"media\":" + json_media(f) + "}\n";
    return out;
}

std::string render_info_text(const std::string &url, const stream_facts &f)
{
    std::string out;
    uint64_t i_size = f.i_size;
    out += format_printf("%s\n", printable(redact_url(url)).c_str());
    out += format_printf("  Name: %s\n", printable(item_name(f.item, url)).c_str());
    if (!f.item.meta.empty()) {
        out += "\nMetadata\n";
        // Every entry gets its own line here, a repeated type too. The colon is joined to the name
        // before padding, so it stays next to the name and the values line up.
        for (const auto &m : f.item.meta)
            out += format_printf("  %-12s %s\n", (std::string(meta_name(m.first)) + ":").c_str(),
                                 printable(m.second).c_str());
    }
    std::string category;
    for (size_t i = 0; i < f.infos.size(); i++) {
        // A heading is printed when the category differs from the entry before, so a category that
        // comes back later gets a second heading. The test for i == 0 is needed because category
        // starts empty: a first entry with an empty category would otherwise have no heading.
        if (i == 0 || f.infos[i].category != category) {
            category = f.infos[i].category;
            out += format_printf("\nInformation: %s\n", printable(category).c_str());
        }
        std::string date;
        if (f.infos[i].name == "Show start" || f.infos[i].name == "Show end")
            date = readable_date(f.infos[i].value);
        out += format_printf("  %-14s %s%s%s%s\n", printable(f.infos[i].name + ":").c_str(),
                             printable(f.infos[i].value).c_str(), date.empty() ? "" : " (",
                             printable(date).c_str(), date.empty() ? "" : ")");
    }
    out += "\nStream\n";
    // Below 1000 bytes the short form would add nothing, so the brackets and the text between them
    // are all replaced by empty strings.
    out += format_printf("  Size:          %llu bytes%s%s%s\n", (unsigned long long)i_size,
                         i_size >= 1000 ? " (" : "",
                         i_size >= 1000 ? format_bytes(i_size).c_str() : "",
                         i_size >= 1000 ? ")" : "");
    out += format_printf("  Duration:      %s\n",
                         f.i_duration >= 0 ? format_clock(f.i_duration).c_str() : "unknown");
    if (f.b_media && f.media.b_video) {
        const zem_media_t &m = f.media;
        std::string video = printable(m.psz_vcodec);
        if (m.i_width > 0 && m.i_height > 0)
            video += format_printf(", %dx%d", m.i_width, m.i_height);
        if (m.i_fps_num > 0 && m.i_fps_den > 0)
            video += format_printf(", %.3f fps", (double)m.i_fps_num / (double)m.i_fps_den);
        out += "  Video:         " + video + "\n";
    }
    if (f.b_media && f.media.b_audio) {
        const zem_media_t &m = f.media;
        std::string audio = printable(m.psz_acodec);
        if (m.i_rate > 0)
            audio += format_printf(", %d Hz", m.i_rate);
        if (m.i_channels > 0)
            audio += format_printf(", %d channel%s", m.i_channels, m.i_channels == 1 ? "" : "s");
        out += "  Audio:         " + audio + "\n";
    }
    std::string can, cannot;
    for (size_t i = 0; i < ABILITY_COUNT; i++) {
        // A reference picks the list to extend, so one loop fills both lines and each ability
        // lands in exactly one of them.
        std::string &list = f.b_can[i] ? can : cannot;
        list += std::string(list.empty() ? "" : ", ") + ABILITIES[i].psz_label;
    }
    out += format_printf("  Can:           %s\n", can.empty() ? "-" : can.c_str());
    out += format_printf("  Cannot:        %s\n", cannot.empty() ? "-" : cannot.c_str());
    // The delay is in microseconds and is cut to whole milliseconds: 300000 prints as 300 ms.
    if (f.b_pts)
        out += format_printf("  Caching delay: %lld ms\n", (long long)(f.i_pts_delay / 1000));
    else
        out += "  Caching delay: unknown\n";
    if (f.resume.b_has) {
        const char *psz_word = resume_source_word(f.resume.i_source);
        std::string time;
        // A negative time means the position is known only as a byte, and the " at" part is left
        // out. Otherwise 12500000 us prints as " at 12.500 s".
        if (f.resume.i_time >= 0)
            time = format_printf(" at %.3f s", (double)f.resume.i_time / 1e6);
        out += format_printf("  Resume:        byte %lld%s (%s)\n", (long long)f.resume.i_byte,
                             time.c_str(),
                             f.resume.i_source == ZEM_RESUME_LASTPLAYPOS ? "last play position"
                             : psz_word != nullptr                      ? psz_word
                                                                        : "unknown source");
    } else {
        out += "  Resume:        none\n";
    }

    // Nothing follows the titles in this form, so the function can return here.
    if (f.titles.empty()) {
        out += "\nTitles: none\n";
        return out;
    }
    for (size_t t = 0; t < f.titles.size(); t++) {
        const title_view &tv = f.titles[t];
        out += format_printf("\nTitle %zu: %s%s, %zu seekpoint%s\n", t,
                             tv.b_name ? ("\"" + printable(tv.name) + "\"").c_str() : "(no name)",
                             tv.b_menu ? " (menu)" : "", tv.points.size(),
                             tv.points.size() == 1 ? "" : "s");
        std::vector<cut_mark> marks;
        for (size_t k = 0; k < tv.points.size(); k++) {
            const seekpoint_view &p = tv.points[k];
            char sz_share[32] = "";
            // The share needs a known size to divide by and an offset that is not negative;
            // otherwise the buffer stays empty. Byte 250 of 1000 gives " 25.0%".
            if (i_size > 0 && p.i_byte_offset >= 0)
                snprintf(sz_share, sizeof(sz_share), "%5.1f%%",
                         100.0 * (double)p.i_byte_offset / (double)i_size);
            std::string time = p.i_time_offset >= 0 ? "  at " + format_clock(p.i_time_offset) : "";
            out += format_printf("  %3zu  %-12s byte %-14lld %s%s%s\n", k,
                                 p.b_name ? printable(p.name).c_str() : "-",
                                 (long long)p.i_byte_offset, sz_share, time.c_str(),
                                 p.i_source == ZEM_SEEKPOINT_ESTIMATED ? "  (estimated)" : "");
            // One mark goes in for each seekpoint, in order. The names "Commercial" and "Cut" are
            // what flags a cut, so a module that renames these seekpoints changes the bar.
            marks.push_back({p.i_byte_offset, p.b_name && (p.name == "Commercial" || p.name == "Cut")});
        }
        // The width of 60 is tied to the scale line below. The bar line takes 2 blanks, a bar, 60
        // characters and a bar, 64 columns in all; the scale takes 2 blanks, the 0 and a field of
        // 61, also 64. Change both together.
        std::string bar = cut_bar(marks, i_size, 60);
        if (!bar.empty()) {
            out += format_printf("  |%s|\n", bar.c_str());
            std::string end = format_bytes(i_size);
            /* the end size right-aligned under the closing bar */
            out += format_printf("  0%61s\n", end.c_str());
            // The title's name chooses the legend: one called "Cut list" speaks of kept and cut
            // parts, any other of the show and its commercials.
            out += tv.b_name && tv.name == "Cut list" ? "  = kept   # cut\n"
                                                      : "  = show   # commercial\n";
        }
    }
    return out;
}

/* ---- zem play ---- */

void progress_line::show(const stream_where &where, uint64_t i_written,
                         const std::vector<title_view> &titles, bool b_final)
{
    if (!b_on)
        return;
    auto now = std::chrono::steady_clock::now();
    // The first call and the final one always draw; calls between them draw at most every 200 ms.
    // The final call must pass so that the last figures and the closing newline appear.
    if (!b_final && b_shown && now - last < std::chrono::milliseconds(200))
        return;
    // Set only when a line is really drawn. If skipped calls set it too, a caller that comes every
    // 50 ms would keep resetting the wait and the line would stand still.
    last = now;
    b_shown = true;
    double f_secs = std::chrono::duration<double>(now - start).count();
    uint64_t i_pos = where.i_pos, i_size = where.i_size;
    // Without a known size there is no bar or percentage, and the line starts with the bytes
    // written so far.
    std::string line = format_bytes(i_written);
    if (i_size > 0) {
        // The cap at 1.0 matters when the position lies beyond the size: 30 - i_fill would go
        // negative and turn into a huge length as a size_t. At a quarter, 7.5 is cut to 7 marks
        // and 23 dots follow, with 25%.
        double f = std::min(1.0, (double)i_pos / (double)i_size);
        int i_fill = (int)(f * 30);
        line = "[" + std::string((size_t)i_fill, '#') + std::string((size_t)(30 - i_fill), '.') +
               "] " + std::to_string((int)(f * 100)) + "%  " + format_bytes(i_pos) + " of " +
               format_bytes(i_size);
    }
    // The rate is the average since the start, not the current speed. It is held back for the
    // first 0.05 s, when dividing by a time near zero would give a meaningless figure.
    if (f_secs > 0.05)
        line += "  " + format_bytes((uint64_t)((double)i_written / f_secs)) + "/s";
    // The seekpoint is looked up in the first title only. It is tested for being negative before
    // the cast to size_t, and against the number of points, since the position and the titles are
    // passed in separately.
    int i_sp = where.i_seekpoint;
    if (!titles.empty() && i_sp >= 0 && (size_t)i_sp < titles[0].points.size() &&
        titles[0].points[(size_t)i_sp].b_name)
        line += "  " + printable(titles[0].points[(size_t)i_sp].name);
    // The carriage return goes back to the start of the line, and the escape sequence clears from
    // the cursor to its end, so a shorter line leaves nothing of a longer one before it. Only the
    // final call ends the line; until then the next call draws over it.
    fprintf(stderr, "\r%s\x1b[K%s", line.c_str(), b_final ? "\n" : "");
    fflush(stderr);
}

} // namespace zem
