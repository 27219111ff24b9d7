/*
 * zem.cpp: the zem host program.
 *
 * Loads the plug-ins of a folder through the host core, applies the settings
 * (file first, command line over it) and drives the modules the way a player
 * does: an access module chosen by the URL's scheme is opened, read to its
 * end, seeked and asked about its titles; the discovery module is run once
 * and its items printed. Every failure ends with one line on stderr that
 * says what went wrong and exit status 1 (2 for a usage error).
 *
 * It does not demultiplex or decode anything: the bytes of a recording go out
 * exactly as the module returns them. It never prints a URL's password.
 */
#include "zem_host.h"
#include "zem_settings.h"
#include "zem_text.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZEM_VERSION
#define ZEM_VERSION "0.0.0"
#endif
#ifndef ZEM_PLUGIN_BUILD_DIR
#define ZEM_PLUGIN_BUILD_DIR ""
#endif
#ifndef ZEM_PLUGIN_INSTALL_DIR
#define ZEM_PLUGIN_INSTALL_DIR "/usr/local/lib/zem/plugins"
#endif

namespace {

const int EXIT_FAIL = 1;
const int EXIT_USAGE = 2;

/* A read buffer larger than this is refused as a usage error instead of
 * being allocated. */
const int64_t MAX_READ_SIZE = 64 * 1024 * 1024;

const char *const USAGE =
    "usage: zem [global options] COMMAND [arguments]\n"
    "\n"
    "global options\n"
    "  --plugin-path DIR        folder to load plug-ins from\n"
    "  --mythbackend-url URL    value of the setting mythbackend-url for this run\n"
    "  --myth-caching MS        value of the setting myth-caching for this run\n"
    "  --network-timeout MS     limit for each blocking network operation\n"
    "  -v, -vv                  more messages on stderr\n"
    "  --log-file FILE          every message, every level, to FILE\n"
    "  -h, --help, --version\n"
    "\n"
    "commands\n"
    "  zem modules [--json]     the registered modules and settings\n"
    "  zem list [--json|--m3u]  the recordings of the backend in mythbackend-url\n"
    "  zem info URL [--json]    what a recording is: names, information, size, cut list\n"
    "  zem config get NAME      print a stored setting\n"
    "  zem config set NAME VALUE  store a setting in the settings file\n"
    "  zem play URL [-o FILE] [--seek BYTES] [--seekpoint N] [--read-size N] [--max-bytes N]\n"
    "                           stream a recording to FILE (or stdout with -o -)\n";

/* ---- messages of the program itself ---- */

void say(const char *psz_format, ...) ZEM_FORMAT(1, 2);
void say(const char *psz_format, ...)
{
    char sz[2048];
    va_list ap;
    va_start(ap, psz_format);
    vsnprintf(sz, sizeof(sz), psz_format, ap);
    va_end(ap);
    fprintf(stderr, "zem: %s\n", zem::printable(sz).c_str());
}

struct usage_error {
    std::string text;
};

/* ---- the command line ---- */

struct options {
    std::string plugin_path;
    bool b_backend_url = false;
    std::string backend_url;
    bool b_caching = false;
    int64_t i_caching = 0;
    int64_t i_network_timeout = -1; /* ms, -1 when not given */
    int i_verbosity = 0;
    std::string log_file;
    bool b_help = false, b_version = false;

    std::string command;
    std::vector<std::string> args;

    bool b_json = false, b_m3u = false;
    bool b_output = false;
    std::string output;
    int64_t i_seek = -1;
    int64_t i_seekpoint = -1;
    int64_t i_read_size = 32768;
    int64_t i_max_bytes = -1;
};

int64_t number_arg(const std::string &opt, const std::string &value, int64_t i_min, int64_t i_max)
{
    int64_t i;
    if (!zem::parse_int64(value, i_min, i_max, &i))
        throw usage_error{opt + " needs a whole number from " + std::to_string(i_min) + " to " +
                          std::to_string(i_max) + ", not '" + value + "'"};
    return i;
}

/* Global options are taken before and after the command; command options
 * only where the command takes them. Throws usage_error. */
options parse_command_line(int argc, char **argv)
{
    options o;
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> command_opts;
    bool b_options_done = false;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (b_options_done || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            b_options_done = true;
            continue;
        }
        std::string name = arg, value;
        bool b_inline = false;
        size_t i_eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && i_eq != std::string::npos) {
            name = arg.substr(0, i_eq);
            value = arg.substr(i_eq + 1);
            b_inline = true;
        }
        auto take_value = [&]() -> std::string {
            if (b_inline)
                return value;
            if (i + 1 >= argc)
                throw usage_error{name + " needs a value"};
            return argv[++i];
        };
        auto no_value = [&]() {
            if (b_inline)
                throw usage_error{name + " takes no value"};
        };

        if (name == "-h" || name == "--help") {
            no_value();
            o.b_help = true;
        } else if (name == "--version") {
            no_value();
            o.b_version = true;
        } else if (name == "-v") {
            o.i_verbosity += 1;
        } else if (name == "-vv") {
            o.i_verbosity += 2;
        } else if (name == "--plugin-path") {
            o.plugin_path = take_value();
        } else if (name == "--mythbackend-url") {
            o.b_backend_url = true;
            o.backend_url = take_value();
        } else if (name == "--myth-caching") {
            o.b_caching = true;
            o.i_caching = number_arg(name, take_value(), INT32_MIN, INT32_MAX);
        } else if (name == "--network-timeout") {
            o.i_network_timeout = number_arg(name, take_value(), 1, INT32_MAX);
        } else if (name == "--log-file") {
            o.log_file = take_value();
        } else if (name == "--json" || name == "--m3u") {
            no_value();
            command_opts.emplace_back(name, "");
        } else if (name == "-o" || name == "--output" || name == "--seek" ||
                   name == "--seekpoint" || name == "--read-size" || name == "--max-bytes") {
            command_opts.emplace_back(name == "--output" ? "-o" : name, take_value());
        } else {
            throw usage_error{"unknown option " + name};
        }
    }
    if (o.b_help || o.b_version)
        return o;
    if (o.i_verbosity > 2)
        o.i_verbosity = 2;
    if (positional.empty())
        throw usage_error{"no command given"};
    o.command = positional[0];
    o.args.assign(positional.begin() + 1, positional.end());

    const std::string &c = o.command;
    for (const auto &opt : command_opts) {
        const std::string &n = opt.first;
        bool b_taken = (n == "--json" && (c == "modules" || c == "list" || c == "info")) ||
                       (n == "--m3u" && c == "list") ||
                       (c == "play" && (n == "-o" || n == "--seek" || n == "--seekpoint" ||
                                        n == "--read-size" || n == "--max-bytes"));
        if (!b_taken)
            throw usage_error{"zem " + c + " takes no option " + n};
        if (n == "--json")
            o.b_json = true;
        else if (n == "--m3u")
            o.b_m3u = true;
        else if (n == "-o") {
            o.b_output = true;
            o.output = opt.second;
        } else if (n == "--seek")
            o.i_seek = number_arg(n, opt.second, 0, INT64_MAX);
        else if (n == "--seekpoint")
            o.i_seekpoint = number_arg(n, opt.second, 0, INT32_MAX);
        else if (n == "--read-size")
            o.i_read_size = number_arg(n, opt.second, 1, MAX_READ_SIZE);
        else if (n == "--max-bytes")
            o.i_max_bytes = number_arg(n, opt.second, 0, INT64_MAX);
    }

    size_t i_args = o.args.size();
    if (c == "modules" || c == "list") {
        if (i_args != 0)
            throw usage_error{"zem " + c + " takes no arguments"};
        if (o.b_json && o.b_m3u)
            throw usage_error{"--json and --m3u exclude each other"};
    } else if (c == "info" || c == "play") {
        if (i_args != 1)
            throw usage_error{"zem " + c + " takes one URL"};
        if (o.i_seek >= 0 && o.i_seekpoint >= 0)
            throw usage_error{"--seek and --seekpoint exclude each other"};
        if (o.b_output && o.output.empty())
            throw usage_error{"-o needs a file name (or - for stdout)"};
    } else if (c == "config") {
        if (i_args == 2 && o.args[0] == "get") {
        } else if (i_args == 3 && o.args[0] == "set") {
            if (o.args[2].find_first_of("\n\r") != std::string::npos)
                throw usage_error{"a setting's value cannot hold a line break"};
        } else {
            throw usage_error{"use zem config get NAME or zem config set NAME VALUE"};
        }
        if (o.args[1].empty() || o.args[1].find_first_of("=#\n\r \t") != std::string::npos)
            throw usage_error{"'" + o.args[1] + "' is not a setting name"};
    } else {
        throw usage_error{"unknown command " + c};
    }
    return o;
}

/* ---- plug-ins and settings ---- */

bool is_dir(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Loads the plug-ins: --plugin-path alone when given, otherwise the build
 * tree's folder and then the installed one, the first that yields any.
 * Returns the number loaded; *p_why says what each folder gave when none
 * yielded a plug-in. */
int load_plugins(const options &o, std::string *p_why)
{
    std::vector<std::string> dirs;
    if (!o.plugin_path.empty())
        dirs.push_back(o.plugin_path);
    else {
        if (is_dir(ZEM_PLUGIN_BUILD_DIR))
            dirs.push_back(ZEM_PLUGIN_BUILD_DIR);
        dirs.push_back(ZEM_PLUGIN_INSTALL_DIR);
    }
    for (const std::string &dir : dirs) {
        std::string error;
        int n = zh_plugin_load_dir(dir.c_str(), &error);
        if (n > 0)
            return n;
        if (!p_why->empty())
            *p_why += "; ";
        *p_why += dir + ": " + (error.empty() ? "no plug-in in it" : error);
    }
    return 0;
}

const zh_config_item *find_config(const std::vector<zh_config_item> &items, const std::string &name)
{
    for (const zh_config_item &c : items)
        if (!c.name.empty() && c.name == name &&
            (c.type == CONFIG_ITEM_STRING || c.type == CONFIG_ITEM_INTEGER))
            return &c;
    return nullptr;
}

/* One setting into the host core; false when an integer item gets text that
 * is not a whole number or the name is not registered. */
bool apply_setting(const std::vector<zh_config_item> &items, const std::string &name,
                   const std::string &value, std::string *p_why)
{
    const zh_config_item *c = find_config(items, name);
    if (c == nullptr) {
        *p_why = "no module has a setting " + name;
        return false;
    }
    if (c->type == CONFIG_ITEM_INTEGER) {
        int64_t i;
        if (!zem::parse_int64(value, INT64_MIN, INT64_MAX, &i)) {
            *p_why = name + " needs a whole number, not '" + value + "'";
            return false;
        }
        zh_setting_set_int(name.c_str(), i);
    } else {
        zh_setting_set_string(name.c_str(), value.c_str());
    }
    return true;
}

/* The settings file, then the command line over it. */
void apply_settings(const options &o)
{
    std::vector<zh_config_item> items = zh_config_items();
    std::string path = zem::settings_path();
    if (!path.empty()) {
        std::vector<std::pair<std::string, std::string>> stored;
        std::string error;
        if (!zem::settings_read(path, &stored, &error))
            say("cannot read the settings: %s", error.c_str());
        for (const auto &kv : stored) {
            std::string why;
            if (!apply_setting(items, kv.first, kv.second, &why))
                say("%s: ignored: %s", path.c_str(), why.c_str());
        }
    }
    if (o.b_backend_url)
        zh_setting_set_string("mythbackend-url", o.backend_url.c_str());
    if (o.b_caching)
        zh_setting_set_int("myth-caching", o.i_caching);
}

/* ---- messages of the modules ---- */

/* The first error-level message captured since the last clear, or "". */
std::string first_error(void)
{
    for (const zh_message &m : zh_messages())
        if (m.level == ZEM_MSG_ERR)
            return m.text;
    return std::string();
}

/* Why the network calls since the last take failed, as the user should read
 * it, or "" when none timed out and no peer went away. A time-out says more
 * than a close that followed it, so it comes first. */
std::string network_reason(void)
{
    zh_net_events e = zh_net_events_take();
    if (e.i_timeouts > 0)
        return "the backend did not answer within " + std::to_string(e.i_timeout_ms) + " ms";
    if (e.i_peer_closes > 0)
        return "the backend closed the connection";
    return std::string();
}

/* ---- a stream ---- */

/* Calls a module's control callback with a variadic list. */
int access_control(access_t *p_access, int i_query, ...)
{
    if (p_access->pf_control == nullptr)
        return ZEM_EGENERIC;
    va_list ap;
    va_start(ap, i_query);
    int i_ret = p_access->pf_control(p_access, i_query, ap);
    va_end(ap);
    return i_ret;
}

/* An input with its access object; closing undoes any prefix of opening. */
struct stream {
    input_thread_t *p_input = nullptr;
    access_t *p_access = nullptr;
    zh_module module{};
    bool b_open = false;

    stream() = default;
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    ~stream() { close(); }

    void close()
    {
        if (b_open && module.pf_close != nullptr)
            module.pf_close(ZEM_OBJECT(p_access));
        b_open = false;
        if (p_access != nullptr)
            zem_object_release(p_access);
        p_access = nullptr;
        if (p_input != nullptr)
            zem_object_release(p_input);
        p_input = nullptr;
    }
};

/* Opens url into *s. 0, or EXIT_FAIL after saying why. */
int open_stream(const std::string &url, stream *s)
{
    std::string scheme, rest;
    if (!zem::split_scheme(url, &scheme, &rest)) {
        say("not a URL: '%s' (a recording is named like myth://HOST[:PORT]/FILE)",
            zem::redact_url(url).c_str());
        return EXIT_FAIL;
    }
    const zh_module *m = zh_find_access(scheme.c_str());
    if (m == nullptr || m->pf_open == nullptr) {
        std::string known;
        for (const zh_module &mod : zh_modules())
            if (mod.capability == "access")
                for (const std::string &sc : mod.shortcuts)
                    known += (known.empty() ? "" : ", ") + sc + "://";
        say("no module takes %s:// URLs (%s%s)", scheme.c_str(),
            known.empty() ? "no access module is loaded" : "known: ", known.c_str());
        return EXIT_FAIL;
    }
    s->module = *m;
    s->p_input = zh_input_new(url.c_str());
    if (s->p_input != nullptr)
        s->p_access = zh_access_new(s->p_input, scheme.c_str(), rest.c_str());
    if (s->p_access == nullptr) {
        say("out of memory opening %s", zem::redact_url(url).c_str());
        return EXIT_FAIL;
    }
    s->p_access->p_module = s->module.p_module;
    zh_messages_clear();
    zh_messages_capture(true);
    zh_net_events_take();
    int i_ret = s->module.pf_open(ZEM_OBJECT(s->p_access));
    std::string why = first_error();
    zh_messages_capture(false);
    zh_messages_clear();
    if (i_ret != ZEM_SUCCESS) {
        /* What the open met on the network stays recorded when it succeeds:
         * a reply lost during it can end the stream later. */
        std::string net_why = network_reason();
        /* A module that fails on a silent or vanished backend may log
         * nothing at error level; the host then knows best what happened. */
        if (why.empty())
            why = i_ret == ZEM_ENOMEM ? "out of memory"
                  : !net_why.empty()  ? net_why
                                      : "the module could not open it (-v shows what it did)";
        say("cannot open %s: %s", zem::redact_url(url).c_str(), why.c_str());
        return EXIT_FAIL;
    }
    s->b_open = true;
    return 0;
}

struct seekpoint_view {
    std::string name;
    bool b_name;
    int64_t i_byte_offset, i_time_offset;
    int i_level;
};
struct title_view {
    std::string name;
    bool b_name;
    bool b_menu;
    int64_t i_length, i_size;
    std::vector<seekpoint_view> points;
};

/* Copies of the module's titles. False when the query failed; the copies the
 * module handed over are released on every path. */
bool get_titles(access_t *p_access, std::vector<title_view> *p_out)
{
    input_title_t **pp_title = nullptr;
    int i_count = 0, i_title_offset = 0, i_seekpoint_offset = 0;
    int i_ret = access_control(p_access, ACCESS_GET_TITLE_INFO, &pp_title, &i_count,
                               &i_title_offset, &i_seekpoint_offset);
    if (pp_title != nullptr) {
        for (int i = 0; i < i_count; i++) {
            input_title_t *t = pp_title[i];
            if (t == nullptr)
                continue;
            if (i_ret == ZEM_SUCCESS) {
                title_view v;
                v.b_name = t->psz_name != nullptr;
                v.name = v.b_name ? t->psz_name : "";
                v.b_menu = t->b_menu;
                v.i_length = t->i_length;
                v.i_size = t->i_size;
                for (int k = 0; t->seekpoint != nullptr && k < t->i_seekpoint; k++) {
                    const seekpoint_t *p = t->seekpoint[k];
                    if (p == nullptr)
                        continue;
                    seekpoint_view pv;
                    pv.b_name = p->psz_name != nullptr;
                    pv.name = pv.b_name ? p->psz_name : "";
                    pv.i_byte_offset = p->i_byte_offset;
                    pv.i_time_offset = p->i_time_offset;
                    pv.i_level = p->i_level;
                    v.points.push_back(pv);
                }
                p_out->push_back(v);
            }
            zem_input_title_Delete(t);
        }
        free(pp_title);
    }
    return i_ret == ZEM_SUCCESS;
}

/* ---- output helpers ---- */

const char *meta_name(int i_meta)
{
    static const char *const names[ZEM_META_TYPE_COUNT] = {
        "Title",  "Artist", "Genre",    "Copyright",  "Album",      "TrackNumber",
        "Description", "Rating", "Date", "Setting", "URL",       "Language",
        "NowPlaying", "Publisher", "EncodedBy", "ArtworkURL", "TrackID"};
    if (i_meta < 0 || i_meta >= ZEM_META_TYPE_COUNT)
        return "Unknown";
    return names[i_meta];
}

const char *item_type_name(int i_type)
{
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
    return b_set ? zem::json_string(s) : std::string("null");
}

/* Writes all of a buffer to a descriptor; false with errno on failure. */
bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool is_placeholder(const zh_item_view &item)
{
    return item.uri.compare(0, 19, "mythnotavailable://") == 0;
}

/* The name to print for an item: its URL is redacted when the module never
 * gave it a name of its own. */
std::string item_name(const zh_item_view &item, const std::string &url)
{
    if (item.name == url || item.name == item.uri)
        return zem::redact_url(item.name);
    return item.name;
}

/* ---- commands ---- */

int cmd_modules(const options &o)
{
    std::vector<zh_module> modules = zh_modules();
    std::vector<zh_config_item> items = zh_config_items();
    if (o.b_json) {
        std::string out = "{\"modules\":[";
        for (size_t i = 0; i < modules.size(); i++) {
            const zh_module &m = modules[i];
            if (i > 0)
                out += ",";
            out += "{\"name\":" + zem::json_string(m.name) +
                   ",\"shortname\":" + json_text_or_null(m.shortname, !m.shortname.empty()) +
                   ",\"description\":" +
                   json_text_or_null(m.description, !m.description.empty()) +
                   ",\"capability\":" + zem::json_string(m.capability) +
                   ",\"score\":" + std::to_string(m.score) + ",\"shortcuts\":[";
            for (size_t k = 0; k < m.shortcuts.size(); k++)
                out += (k > 0 ? "," : "") + zem::json_string(m.shortcuts[k]);
            out += "]}";
        }
        out += "],\"settings\":[";
        for (size_t i = 0; i < items.size(); i++) {
            const zh_config_item &c = items[i];
            const char *psz_type = c.type == CONFIG_HINT_CATEGORY      ? "category"
                                   : c.type == CONFIG_HINT_SUBCATEGORY ? "subcategory"
                                   : c.type == CONFIG_ITEM_STRING      ? "string"
                                   : c.type == CONFIG_ITEM_INTEGER     ? "integer"
                                                                       : "unknown";
            std::string def;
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
        fputs(out.c_str(), stdout);
        return 0;
    }

    for (const zh_plugin &p : zh_plugins()) {
        printf("Plug-in %s\n", zem::printable(p.path).c_str());
        if (!p.copyright.empty())
            printf("  %s\n", zem::printable(p.copyright).c_str());
        if (!p.license.empty())
            printf("  Licence: %s\n", zem::printable(p.license).c_str());
    }
    printf("\nModules\n");
    for (const zh_module &m : modules) {
        printf("  %-12s %-20s %s\n", m.name.c_str(),
               m.shortname.empty() ? "-" : ("\"" + m.shortname + "\"").c_str(),
               m.description.empty() ? "" : m.description.c_str());
        std::string sc;
        for (const std::string &s : m.shortcuts)
            sc += (sc.empty() ? "" : ", ") + s + "://";
        printf("      capability \"%s\", score %d%s%s\n", m.capability.c_str(), m.score,
               sc.empty() ? "" : ", shortcuts ", sc.c_str());
    }
    printf("\nSettings\n");
    for (const zh_config_item &c : items) {
        if (c.type == CONFIG_HINT_CATEGORY || c.type == CONFIG_HINT_SUBCATEGORY) {
            printf("  [%s %lld]\n", c.type == CONFIG_HINT_CATEGORY ? "category" : "subcategory",
                   (long long)c.i_default);
            continue;
        }
        std::string def;
        if (c.type == CONFIG_ITEM_INTEGER)
            def = std::to_string(c.i_default);
        else
            def = c.b_has_default ? "\"" + c.psz_default + "\"" : "(none)";
        printf("    %-8s %-18s default %-8s %s%s%s\n",
               c.type == CONFIG_ITEM_INTEGER ? "integer" : "string", c.name.c_str(), def.c_str(),
               c.short_text.c_str(), c.b_advanced ? " [advanced]" : "",
               c.b_persistent ? " [persistent]" : "");
        if (!c.long_text.empty())
            printf("             %s\n", c.long_text.c_str());
    }
    return 0;
}

int cmd_list(const options &o)
{
    /* The pass makes a handful of blocking calls, each limited by the network
     * time limit; the wait covers them with room to spare. */
    mtime_t i_wait = 60 * 1000000LL;
    if (o.i_network_timeout > 0)
        i_wait = std::max<mtime_t>(5 * 1000000LL, (4 * o.i_network_timeout + 2000) * 1000LL);

    zh_messages_clear();
    zh_messages_capture(true);
    zh_net_events_take();
    zh_discovery_result r = zh_run_discovery(i_wait);
    std::string why = first_error();
    std::string net_why = network_reason();
    zh_messages_capture(false);
    zh_messages_clear();

    if (!r.b_opened) {
        say("the recordings cannot be listed: %s",
            r.error.empty() ? "no discovery module could be opened" : r.error.c_str());
        return EXIT_FAIL;
    }
    if (!r.b_done) {
        say("the recording list did not arrive within %lld s", (long long)(i_wait / 1000000));
        return EXIT_FAIL;
    }
    if (r.items.empty() && !why.empty()) {
        say("the recordings cannot be listed: %s", why.c_str());
        return EXIT_FAIL;
    }
    /* The pass treats a backend that went silent or away as nothing to list
     * and logs no error; that is not an empty library, which is a backend
     * that answered with no recordings. */
    if (r.items.empty() && !net_why.empty()) {
        say("the recordings cannot be listed: %s", net_why.c_str());
        return EXIT_FAIL;
    }

    bool b_placeholder = false;
    for (const zh_item_view &item : r.items)
        b_placeholder = b_placeholder || is_placeholder(item);

    if (o.b_json) {
        std::string out = "[";
        for (size_t i = 0; i < r.items.size(); i++) {
            const zh_item_view &it = r.items[i];
            if (i > 0)
                out += ",";
            out += "{\"uri\":" + zem::json_string(zem::redact_url(it.uri)) +
                   ",\"name\":" + zem::json_string(it.name) +
                   ",\"type\":" + zem::json_string(item_type_name(it.type)) +
                   ",\"duration\":" + std::to_string((long long)it.duration) +
                   ",\"meta\":" + json_meta(it.meta) + "}";
        }
        out += "]\n";
        fputs(out.c_str(), stdout);
    } else if (o.b_m3u) {
        printf("#EXTM3U\n");
        for (const zh_item_view &it : r.items)
            printf("#EXTINF:%lld,%s\n%s\n", (long long)zem::m3u_seconds(it.duration),
                   zem::printable(it.name).c_str(),
                   zem::printable(zem::redact_url(it.uri)).c_str());
    } else {
        size_t i_width = 0;
        for (const zh_item_view &it : r.items)
            if (!is_placeholder(it))
                i_width = std::max(i_width, std::min<size_t>(it.name.size(), 48));
        for (const zh_item_view &it : r.items) {
            if (is_placeholder(it)) {
                printf("%s\n", zem::printable(it.name).c_str());
                continue;
            }
            printf("%-*s  %8s  %s\n", (int)i_width, zem::printable(it.name).c_str(),
                   zem::format_duration(it.duration).c_str(),
                   zem::printable(zem::redact_url(it.uri)).c_str());
        }
        if (r.items.empty())
            fprintf(stderr, "zem: the backend has no recordings\n");
    }
    if (b_placeholder)
        say("no backend is set: run 'zem config set mythbackend-url myth://HOST/' once, "
            "or give --mythbackend-url myth://HOST/");
    return 0;
}

struct ability {
    const char *psz_key, *psz_label;
    int i_query;
};
const ability ABILITIES[] = {
    {"can_seek", "seek", ACCESS_CAN_SEEK},
    {"can_fastseek", "fast seek", ACCESS_CAN_FASTSEEK},
    {"can_pause", "pause", ACCESS_CAN_PAUSE},
    {"can_control_pace", "control pace", ACCESS_CAN_CONTROL_PACE},
};

int cmd_info(const options &o)
{
    const std::string &url = o.args[0];
    stream s;
    int i_ret = open_stream(url, &s);
    if (i_ret != 0)
        return i_ret;

    zh_item_view item = zh_item_view_of(zh_input_item(s.p_input));
    std::vector<zh_info_entry> infos = zh_input_infos(s.p_input);
    uint64_t i_size = s.p_access->info.i_size;
    bool b_can[4];
    for (size_t i = 0; i < 4; i++) {
        bool b = false;
        b_can[i] = access_control(s.p_access, ABILITIES[i].i_query, &b) == ZEM_SUCCESS && b;
    }
    int64_t i_pts_delay = 0;
    bool b_pts = access_control(s.p_access, ACCESS_GET_PTS_DELAY, &i_pts_delay) == ZEM_SUCCESS;
    std::vector<title_view> titles;
    get_titles(s.p_access, &titles);
    s.close();

    std::string name = item_name(item, url);
    if (o.b_json) {
        std::string out = "{\"uri\":" + zem::json_string(zem::redact_url(url)) +
                          ",\"name\":" + zem::json_string(name) + ",\"meta\":" + json_meta(item.meta) +
                          ",\"info\":[";
        for (size_t i = 0; i < infos.size(); i++)
            out += std::string(i > 0 ? "," : "") + "{\"category\":" +
                   zem::json_string(infos[i].category) + ",\"name\":" +
                   zem::json_string(infos[i].name) + ",\"value\":" +
                   zem::json_string(infos[i].value) + "}";
        out += "],\"size\":" + std::to_string((unsigned long long)i_size);
        for (size_t i = 0; i < 4; i++)
            out += std::string(",\"") + ABILITIES[i].psz_key + "\":" + (b_can[i] ? "true" : "false");
        out += ",\"pts_delay\":" + (b_pts ? std::to_string((long long)i_pts_delay) : "null");
        out += ",\"titles\":[";
        for (size_t t = 0; t < titles.size(); t++) {
            const title_view &tv = titles[t];
            out += std::string(t > 0 ? "," : "") + "{\"name\":" +
                   json_text_or_null(tv.name, tv.b_name) + ",\"menu\":" +
                   (tv.b_menu ? "true" : "false") + ",\"length\":" +
                   std::to_string((long long)tv.i_length) + ",\"size\":" +
                   std::to_string((long long)tv.i_size) + ",\"seekpoints\":[";
            for (size_t k = 0; k < tv.points.size(); k++) {
                const seekpoint_view &p = tv.points[k];
                out += std::string(k > 0 ? "," : "") + "{\"name\":" +
                       json_text_or_null(p.name, p.b_name) + ",\"byte_offset\":" +
                       std::to_string((long long)p.i_byte_offset) + ",\"time_offset\":" +
                       std::to_string((long long)p.i_time_offset) + ",\"level\":" +
                       std::to_string(p.i_level) + "}";
            }
            out += "]}";
        }
        out += "]}\n";
        fputs(out.c_str(), stdout);
        return 0;
    }

    printf("%s\n", zem::printable(zem::redact_url(url)).c_str());
    printf("  Name: %s\n", zem::printable(name).c_str());
    if (!item.meta.empty()) {
        printf("\nMetadata\n");
        for (const auto &m : item.meta)
            printf("  %-12s %s\n", (std::string(meta_name(m.first)) + ":").c_str(),
                   zem::printable(m.second).c_str());
    }
    std::string category;
    for (size_t i = 0; i < infos.size(); i++) {
        if (i == 0 || infos[i].category != category) {
            category = infos[i].category;
            printf("\nInformation: %s\n", zem::printable(category).c_str());
        }
        printf("  %-14s %s\n", zem::printable(infos[i].name + ":").c_str(),
               zem::printable(infos[i].value).c_str());
    }
    printf("\nStream\n");
    printf("  Size:          %llu bytes%s%s%s\n", (unsigned long long)i_size,
           i_size >= 1000 ? " (" : "", i_size >= 1000 ? zem::format_bytes(i_size).c_str() : "",
           i_size >= 1000 ? ")" : "");
    std::string can, cannot;
    for (size_t i = 0; i < 4; i++)
        (b_can[i] ? can : cannot) += std::string((b_can[i] ? can : cannot).empty() ? "" : ", ") +
                                     ABILITIES[i].psz_label;
    printf("  Can:           %s\n", can.empty() ? "-" : can.c_str());
    printf("  Cannot:        %s\n", cannot.empty() ? "-" : cannot.c_str());
    if (b_pts)
        printf("  Caching delay: %lld ms\n", (long long)(i_pts_delay / 1000));
    else
        printf("  Caching delay: unknown\n");

    if (titles.empty()) {
        printf("\nTitles: none\n");
        return 0;
    }
    for (size_t t = 0; t < titles.size(); t++) {
        const title_view &tv = titles[t];
        printf("\nTitle %zu: %s%s, %zu seekpoint%s\n", t,
               tv.b_name ? ("\"" + zem::printable(tv.name) + "\"").c_str() : "(no name)",
               tv.b_menu ? " (menu)" : "", tv.points.size(), tv.points.size() == 1 ? "" : "s");
        std::vector<zem::cut_mark> marks;
        for (size_t k = 0; k < tv.points.size(); k++) {
            const seekpoint_view &p = tv.points[k];
            char sz_share[32] = "";
            if (i_size > 0 && p.i_byte_offset >= 0)
                snprintf(sz_share, sizeof(sz_share), "%5.1f%%",
                         100.0 * (double)p.i_byte_offset / (double)i_size);
            printf("  %3zu  %-12s byte %-14lld %s\n", k,
                   p.b_name ? zem::printable(p.name).c_str() : "-", (long long)p.i_byte_offset,
                   sz_share);
            marks.push_back({p.i_byte_offset, p.b_name && p.name == "Commercial"});
        }
        std::string bar = zem::cut_bar(marks, i_size, 60);
        if (!bar.empty()) {
            printf("  |%s|\n", bar.c_str());
            std::string end = zem::format_bytes(i_size);
            /* the end size right-aligned under the closing bar */
            printf("  0%61s\n", end.c_str());
            printf("  = show   # commercial\n");
        }
    }
    return 0;
}

/* The progress line on a terminal: bytes, share, rate, current seekpoint. */
struct progress {
    bool b_on = false;
    std::chrono::steady_clock::time_point start, last;
    bool b_shown = false;

    void show(access_t *p_access, uint64_t i_written, const std::vector<title_view> &titles,
              bool b_final)
    {
        if (!b_on)
            return;
        auto now = std::chrono::steady_clock::now();
        if (!b_final && b_shown && now - last < std::chrono::milliseconds(200))
            return;
        last = now;
        b_shown = true;
        double f_secs = std::chrono::duration<double>(now - start).count();
        uint64_t i_pos = p_access->info.i_pos, i_size = p_access->info.i_size;
        std::string line = zem::format_bytes(i_written);
        if (i_size > 0) {
            double f = std::min(1.0, (double)i_pos / (double)i_size);
            int i_fill = (int)(f * 30);
            line = "[" + std::string((size_t)i_fill, '#') + std::string((size_t)(30 - i_fill), '.') +
                   "] " + std::to_string((int)(f * 100)) + "%  " + zem::format_bytes(i_pos) +
                   " of " + zem::format_bytes(i_size);
        }
        if (f_secs > 0.05)
            line += "  " + zem::format_bytes((uint64_t)((double)i_written / f_secs)) + "/s";
        int i_sp = p_access->info.i_seekpoint;
        if (!titles.empty() && i_sp >= 0 && (size_t)i_sp < titles[0].points.size() &&
            titles[0].points[(size_t)i_sp].b_name)
            line += "  " + zem::printable(titles[0].points[(size_t)i_sp].name);
        fprintf(stderr, "\r%s\x1b[K%s", line.c_str(), b_final ? "\n" : "");
        fflush(stderr);
    }
};

int cmd_play(const options &o)
{
    const std::string &url = o.args[0];
    bool b_stdout = (o.b_output && o.output == "-") || !o.b_output;
    if (!o.b_output && isatty(STDOUT_FILENO)) {
        say("not writing a recording to the terminal: give -o FILE, or -o - to force it");
        return EXIT_USAGE;
    }

    stream s;
    int i_ret = open_stream(url, &s);
    if (i_ret != 0)
        return i_ret;
    access_t *p_access = s.p_access;
    if (p_access->pf_read == nullptr) {
        say("the module of %s:// gives no byte stream", s.module.shortcuts.empty()
                                                            ? "this"
                                                            : s.module.shortcuts[0].c_str());
        return EXIT_FAIL;
    }
    std::vector<title_view> titles;
    get_titles(p_access, &titles);

    if (o.i_seekpoint >= 0) {
        size_t i_points = titles.empty() ? 0 : titles[0].points.size();
        zh_input_take_positions(s.p_input);
        if (access_control(p_access, ACCESS_SET_SEEKPOINT, (int)o.i_seekpoint) != ZEM_SUCCESS) {
            say("%s has no seekpoint %lld (it has %zu)", zem::redact_url(url).c_str(),
                (long long)o.i_seekpoint, i_points);
            return EXIT_FAIL;
        }
        std::vector<double> positions = zh_input_take_positions(s.p_input);
        if (positions.empty()) {
            say("the module made no position request for seekpoint %lld", (long long)o.i_seekpoint);
            return EXIT_FAIL;
        }
        double f_byte = positions.back() * (double)p_access->info.i_size;
        if (!std::isfinite(f_byte) || f_byte < 0 || f_byte >= 9.2e18) {
            say("seekpoint %lld lies at no byte of the stream (position %g of %llu bytes)",
                (long long)o.i_seekpoint, positions.back(),
                (unsigned long long)p_access->info.i_size);
            return EXIT_FAIL;
        }
        int64_t i_byte = (int64_t)llround(f_byte);
        if (p_access->pf_seek == nullptr || p_access->pf_seek(p_access, i_byte) != ZEM_SUCCESS) {
            say("seeking to seekpoint %lld (byte %lld) failed", (long long)o.i_seekpoint,
                (long long)i_byte);
            return EXIT_FAIL;
        }
    }
    if (o.i_seek >= 0) {
        if (p_access->pf_seek == nullptr || p_access->pf_seek(p_access, o.i_seek) != ZEM_SUCCESS) {
            say("seeking to byte %lld failed", (long long)o.i_seek);
            return EXIT_FAIL;
        }
    }

    int fd = STDOUT_FILENO;
    std::string out_name = "stdout";
    if (!b_stdout) {
        out_name = o.output;
        fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            say("cannot write %s: %s", o.output.c_str(), strerror(errno));
            return EXIT_FAIL;
        }
    }
    struct fd_closer {
        int fd;
        ~fd_closer()
        {
            if (fd != STDOUT_FILENO)
                ::close(fd);
        }
    } closer{fd};

    std::unique_ptr<uint8_t, void (*)(void *)> buffer(
        (uint8_t *)malloc((size_t)o.i_read_size), free);
    if (!buffer) {
        say("out of memory for a read buffer of %lld bytes", (long long)o.i_read_size);
        return EXIT_FAIL;
    }

    progress bar;
    bar.b_on = isatty(STDERR_FILENO);
    bar.start = bar.last = std::chrono::steady_clock::now();

    uint64_t i_written = 0;
    ssize_t i_read = 0;
    bool b_limit = false;
    for (;;) {
        size_t i_want = (size_t)o.i_read_size;
        if (o.i_max_bytes >= 0) {
            uint64_t i_left = (uint64_t)o.i_max_bytes - i_written;
            if (i_left == 0) {
                b_limit = true;
                break;
            }
            if (i_left < i_want)
                i_want = (size_t)i_left;
        }
        i_read = p_access->pf_read(p_access, buffer.get(), i_want);
        if (i_read <= 0)
            break;
        if ((size_t)i_read > i_want) {
            say("the module returned %zd bytes for a read of %zu", i_read, i_want);
            bar.show(p_access, i_written, titles, true);
            return EXIT_FAIL;
        }
        if (!write_all(fd, buffer.get(), (size_t)i_read)) {
            int i_errno = errno;
            bar.show(p_access, i_written, titles, true);
            say("cannot write %s: %s", out_name.c_str(), strerror(i_errno));
            return EXIT_FAIL;
        }
        i_written += (uint64_t)i_read;
        bar.show(p_access, i_written, titles, false);
    }
    bar.show(p_access, i_written, titles, true);

    uint64_t i_pos = p_access->info.i_pos, i_size = p_access->info.i_size;
    if (b_limit)
        return 0;
    if (i_read < 0 || i_pos < i_size) {
        std::string net_why = network_reason();
        if (!net_why.empty())
            net_why = " (" + net_why + ")";
        say("the stream of %s %s %llu of %llu bytes%s", zem::redact_url(url).c_str(),
            i_read < 0 ? "failed after" : "ended early:", (unsigned long long)i_pos,
            (unsigned long long)i_size, net_why.c_str());
        return EXIT_FAIL;
    }
    return 0;
}

int cmd_config(const options &o)
{
    std::string path = zem::settings_path();
    if (path.empty()) {
        say("no settings file: neither XDG_CONFIG_HOME nor HOME is set");
        return EXIT_FAIL;
    }
    const std::string &name = o.args[1];
    if (o.args[0] == "get") {
        std::vector<std::pair<std::string, std::string>> stored;
        std::string error;
        if (!zem::settings_read(path, &stored, &error)) {
            say("cannot read the settings: %s", error.c_str());
            return EXIT_FAIL;
        }
        const std::string *p_value = nullptr;
        for (const auto &kv : stored)
            if (kv.first == name)
                p_value = &kv.second;
        if (p_value == nullptr) {
            say("%s is not stored in %s", name.c_str(), path.c_str());
            return EXIT_FAIL;
        }
        printf("%s\n", p_value->c_str());
        return 0;
    }

    /* Check the name and the value against the registered settings, when a
     * plug-in could be loaded to say what they are. */
    const std::string &value = o.args[2];
    std::vector<zh_config_item> items = zh_config_items();
    if (!items.empty()) {
        const zh_config_item *c = find_config(items, name);
        if (c == nullptr) {
            say("no module has a setting %s", name.c_str());
            return EXIT_USAGE;
        }
        int64_t i;
        if (c->type == CONFIG_ITEM_INTEGER && !zem::parse_int64(value, INT64_MIN, INT64_MAX, &i)) {
            say("%s needs a whole number, not '%s'", name.c_str(), value.c_str());
            return EXIT_USAGE;
        }
    }
    std::string error;
    if (!zem::settings_store(path, name, value, &error)) {
        say("cannot store %s: %s", name.c_str(), error.c_str());
        return EXIT_FAIL;
    }
    return 0;
}

int run(int argc, char **argv)
{
    options o;
    try {
        o = parse_command_line(argc, argv);
    } catch (const usage_error &e) {
        say("%s (see zem --help)", e.text.c_str());
        return EXIT_USAGE;
    }
    if (o.b_help) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (o.b_version) {
        printf("zem %s\n", ZEM_VERSION);
        return 0;
    }

    /* A reader that goes away (a player quitting) is a write error, not a
     * signal that kills the program before it has closed the stream. */
    signal(SIGPIPE, SIG_IGN);

    zh_set_verbosity(o.i_verbosity);
    errno = 0;
    if (!o.log_file.empty() && zh_set_log_file(o.log_file.c_str()) != 0) {
        say("cannot write the log file %s: %s", o.log_file.c_str(),
            errno != 0 ? strerror(errno) : "cannot be opened");
        return EXIT_FAIL;
    }
    if (o.i_network_timeout > 0)
        zh_network_timeout((int)o.i_network_timeout, (int)o.i_network_timeout);

    std::string why;
    int i_loaded = load_plugins(o, &why);
    if (i_loaded == 0 && o.command != "config") {
        say("no plug-in could be loaded (%s)", why.c_str());
        return EXIT_FAIL;
    }
    if (o.command != "config")
        apply_settings(o);

    int i_ret;
    if (o.command == "modules")
        i_ret = cmd_modules(o);
    else if (o.command == "list")
        i_ret = cmd_list(o);
    else if (o.command == "info")
        i_ret = cmd_info(o);
    else if (o.command == "play")
        i_ret = cmd_play(o);
    else
        i_ret = cmd_config(o);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        say("cannot write stdout: %s", strerror(errno));
        if (i_ret == 0)
            i_ret = EXIT_FAIL;
    }
    return i_ret;
}

} // namespace

int main(int argc, char **argv)
{
    int i_ret;
    try {
        i_ret = run(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "zem: out of memory\n");
        i_ret = EXIT_FAIL;
    }
    zh_registry_clear();
    return i_ret;
}
