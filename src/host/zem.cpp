/*
 * zem.cpp: the zem host program's command line.
 *
 * Parses the options and the command, sets up the host core (verbosity, log
 * file, network time limits, plug-ins, settings: file first, command line
 * over it), has the player (zem_player.h) do the command's work, has a
 * renderer (zem_render.h) write what came back, and decides the exit status.
 * Every failure ends with one line on stderr that says what went wrong and
 * exit status 1 (2 for a usage error); at default verbosity the modules'
 * lines are held and printed before that line, so a success prints nothing
 * on stderr. A reader that closes stdout, and a signal that stops a play,
 * end the program by that signal once the stream is closed.
 *
 * It does not demultiplex or decode anything: the bytes of a recording go out
 * exactly as the module returns them. It never prints a URL's password.
 */
#include "zem_player.h"
#include "zem_render.h"
#include "zem_settings.h"
#include "zem_text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#ifndef ZEM_VERSION
#define ZEM_VERSION "0.0.0"
#endif

namespace {

const int EXIT_FAIL = 1;

/* The signal that asked a play to stop (SIGINT, SIGTERM), 0 while none did. */
volatile sig_atomic_t g_stop_signal = 0;
/* The signal the program ends by once it has closed what it holds, as the
 * standard tools do (a reader gone: SIGPIPE; an interrupted play: the
 * signal that interrupted it); 0 for a normal exit. */
int g_end_signal = 0;

void on_stop_signal(int i_signal)
{
    g_stop_signal = i_signal;
}
const int EXIT_USAGE = 2;

/* A read buffer larger than this is refused as a usage error instead of
 * being allocated. */
const int64_t MAX_READ_SIZE = 64 * 1024 * 1024;

const char *const USAGE =
    "usage: zem [global options] COMMAND [arguments]\n"
    "\n"
    "global options\n"
    "  --plugin-path DIR        also load the plug-ins of DIR (ZEM_PLUGIN_PATH: more, colon-separated)\n"
    "  --mythbackend-url URL    value of the setting mythbackend-url for this run\n"
    "  --myth-caching MS        value of the setting myth-caching for this run\n"
    "  --network-timeout MS     limit for each blocking network operation\n"
    "  -v, -vv                  module messages as they come (-vv: and debug lines)\n"
    "  --log-file FILE          every message, every level, to FILE\n"
    "  -h, --help, -V, --version\n"
    "\n"
    "commands\n"
    "  zem modules [--json]     the registered modules and settings\n"
    "  zem list [--json|--m3u]  the recordings of the backend in mythbackend-url\n"
    "  zem info URL [--json]    what a recording is: names, information, size, cut list\n"
    "  zem channels [--json]    the channels of the backend in mythbackend-url\n"
    "  zem play URL [-o FILE] [--seek BYTES] [--seekpoint N] [--read-size N] [--max-bytes N]\n"
    "       [--duration S]      stream a recording, or live TV (mythlivetv://HOST/CHANNUM), to\n"
    "                           FILE (or stdout with -o -); --duration stops after S seconds of\n"
    "                           wall time from the first read (for live TV: the broadcast time\n"
    "                           that passed); SIGINT or SIGTERM stops a play cleanly\n"
    "  zem config get NAME      a setting's value (stored, or its default)\n"
    "  zem config set NAME VALUE  store a setting\n"
    "  zem config unset NAME    remove a stored setting\n"
    "  zem config list          every setting, its value and where it comes from\n"
    "\n"
    "settings file: $XDG_CONFIG_HOME/zem/zemrc (~/.config/zem/zemrc), NAME=VALUE lines;\n"
    "  command-line options win over it\n"
    "exit status: 0 success, 1 failure (said in one line on stderr), 2 usage error\n"
    "  (a command that succeeds prints nothing on stderr; a failed one prints what the\n"
    "  modules said, then its own line)\n";

/* ---- messages of the program itself ---- */

/* The module lines held back while the command ran (zem at default
 * verbosity), made safe for a terminal: the story of a failure, printed
 * before zem's own line. */
void print_held_lines(void)
{
    zh_held_lines held = zh_messages_take_held();
    for (const std::string &line : held.lines)
        fprintf(stderr, "%s\n", zem::printable(line).c_str());
    if (held.i_dropped > 0)
        fprintf(stderr, "(%ld more module lines; -v shows them all, --log-file keeps them)\n",
                held.i_dropped);
}

/* zem's own line on stderr, after the module lines held so far. */
void say(const char *psz_format, ...) ZEM_FORMAT(1, 2);
void say(const char *psz_format, ...)
{
    print_held_lines();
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
    zem::run_settings run;          /* --mythbackend-url, --myth-caching */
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
    int64_t i_duration_s = -1;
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
        /* The VALUE of "config set NAME VALUE" is a value even when it
         * starts with '-'. */
        bool b_config_value = positional.size() == 3 && positional[0] == "config" &&
                              positional[1] == "set";
        if (b_options_done || b_config_value || arg.size() < 2 || arg[0] != '-') {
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
        } else if (name == "--version" || name == "-V") {
            no_value();
            o.b_version = true;
        } else if (name == "-v") {
            o.i_verbosity += 1;
        } else if (name == "-vv") {
            o.i_verbosity += 2;
        } else if (name == "--plugin-path") {
            o.plugin_path = take_value();
        } else if (name == "--mythbackend-url") {
            o.run.b_backend_url = true;
            o.run.backend_url = take_value();
            std::string why;
            int64_t i_unused;
            if (!zem::setting_value_ok(name, "mythbackend-url", false, o.run.backend_url,
                                       &i_unused, &why))
                throw usage_error{why};
        } else if (name == "--myth-caching") {
            o.run.b_caching = true;
            std::string why;
            if (!zem::setting_value_ok(name, "myth-caching", true, take_value(),
                                       &o.run.i_caching, &why))
                throw usage_error{why};
        } else if (name == "--network-timeout") {
            o.i_network_timeout = number_arg(name, take_value(), 1, INT32_MAX);
        } else if (name == "--log-file") {
            o.log_file = take_value();
        } else if (name == "--json" || name == "--m3u") {
            no_value();
            command_opts.emplace_back(name, "");
        } else if (name == "-o" || name == "--output" || name == "--seek" ||
                   name == "--seekpoint" || name == "--read-size" || name == "--max-bytes" ||
                   name == "--duration") {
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
        bool b_taken = (n == "--json" && (c == "modules" || c == "list" || c == "info" ||
                                          c == "channels")) ||
                       (n == "--m3u" && c == "list") ||
                       (c == "play" && (n == "-o" || n == "--seek" || n == "--seekpoint" ||
                                        n == "--read-size" || n == "--max-bytes" ||
                                        n == "--duration"));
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
        else if (n == "--duration")
            o.i_duration_s = number_arg(n, opt.second, 0, INT32_MAX);
    }

    size_t i_args = o.args.size();
    if (c == "modules" || c == "list" || c == "channels") {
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
        if (i_args == 1 && o.args[0] == "list") {
            return o;
        } else if (i_args == 2 && (o.args[0] == "get" || o.args[0] == "unset")) {
        } else if (i_args == 3 && o.args[0] == "set") {
            if (o.args[2].find_first_of("\n\r") != std::string::npos)
                throw usage_error{"a setting's value cannot hold a line break"};
        } else {
            throw usage_error{"use zem config get NAME, zem config set NAME VALUE, "
                              "zem config unset NAME or zem config list"};
        }
        if (o.args[1].empty() || o.args[1].find_first_of("=#\n\r \t") != std::string::npos)
            throw usage_error{"'" + o.args[1] + "' is not a setting name"};
    } else {
        throw usage_error{"unknown command " + c};
    }
    return o;
}

/* ---- commands ---- */

int cmd_modules(const options &o)
{
    zem::registry_view reg = zem::registry();
    std::string out = o.b_json ? zem::render_modules_json(reg) : zem::render_modules_text(reg);
    fputs(out.c_str(), stdout);
    return 0;
}

int cmd_list(const options &o)
{
    std::vector<zh_item_view> items;
    std::string error;
    if (!zem::list_recordings(o.i_network_timeout, &items, &error)) {
        say("%s", error.c_str());
        return EXIT_FAIL;
    }
    /* The discovery's stand-in item for a missing backend is no recording. */
    if (zem::list_has_placeholder(items)) {
        say("no backend is set: run 'zem config set mythbackend-url myth://HOST/' once, "
            "or give --mythbackend-url myth://HOST/");
        return EXIT_FAIL;
    }
    std::string out = o.b_json  ? zem::render_list_json(items)
                      : o.b_m3u ? zem::render_list_m3u(items)
                                : zem::render_list_text(items);
    fputs(out.c_str(), stdout);
    /* A person at a terminal learns why nothing came; a script is told by
     * the empty output alone. */
    if (!o.b_json && !o.b_m3u && items.empty() && isatty(STDERR_FILENO))
        fprintf(stderr, "zem: the backend has no recordings\n");
    return 0;
}

int cmd_channels(const options &o)
{
    std::vector<zh_item_view> items;
    std::string error;
    bool b_listed = zem::list_channels(o.i_network_timeout, &items, &error);
    if (b_listed)
        fputs((o.b_json ? zem::render_channels_json(items) : zem::render_channels_text(items))
                  .c_str(),
              stdout);
    else
        say("%s", error.c_str());
    return b_listed ? 0 : EXIT_FAIL;
}

int cmd_info(const options &o)
{
    const std::string &url = o.args[0];
    std::string error;
    zem::stream_ptr s(zem::stream_open(url, &error));
    if (!s) {
        say("%s", error.c_str());
        return EXIT_FAIL;
    }
    zem::stream_facts facts = zem::stream_describe(s.get());
    s.reset();
    std::string out =
        o.b_json ? zem::render_info_json(url, facts) : zem::render_info_text(url, facts);
    fputs(out.c_str(), stdout);
    return 0;
}

int cmd_play(const options &o)
{
    const std::string &url = o.args[0];
    bool b_stdout = (o.b_output && o.output == "-") || !o.b_output;
    if (!o.b_output && isatty(STDOUT_FILENO)) {
        say("not writing a recording to the terminal: give -o FILE, or -o - to force it");
        return EXIT_USAGE;
    }

    std::string error;
    zem::stream_ptr s(zem::stream_open(url, &error));
    std::vector<zem::title_view> titles;
    if (!s || !zem::stream_start(s.get(), url, o.i_seekpoint, o.i_seek, &titles, &error)) {
        say("%s", error.c_str());
        return EXIT_FAIL;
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

    zem::progress_line bar;
    bar.b_on = isatty(STDERR_FILENO);
    bar.start = bar.last = std::chrono::steady_clock::now();
    auto progress = [&](const zem::stream_where &where, uint64_t i_written, bool b_final) {
        bar.show(where, i_written, titles, b_final);
        return g_stop_signal == 0;
    };
    zem::copy_limits limits;
    limits.i_max_bytes = o.i_max_bytes;
    limits.i_duration_ms = o.i_duration_s >= 0 ? o.i_duration_s * 1000 : -1;
    uint64_t i_written = 0;
    switch (zem::stream_copy(s.get(), url, fd, out_name, o.i_read_size, limits, progress,
                             &i_written, &error)) {
    case zem::copy_end::done:
        return 0;
    case zem::copy_end::stopped:
        say("interrupted: %llu bytes written to %s", (unsigned long long)i_written,
            out_name.c_str());
        g_end_signal = g_stop_signal;
        return EXIT_FAIL;
    case zem::copy_end::reader_gone:
        g_end_signal = SIGPIPE;
        return EXIT_FAIL;
    case zem::copy_end::failed:
        break;
    }
    say("%s", error.c_str());
    return EXIT_FAIL;
}

/* A registered setting's default as text; false when it has none. */
bool setting_default(const zh_config_item &c, std::string *p_out)
{
    if (c.type == CONFIG_ITEM_INTEGER) {
        *p_out = std::to_string(c.i_default);
        return true;
    }
    *p_out = c.psz_default;
    return c.b_has_default;
}

const zh_config_item *find_setting(const std::vector<zh_config_item> &items, const std::string &name)
{
    for (const zh_config_item &c : items)
        if (c.name == name && (c.type == CONFIG_ITEM_INTEGER || c.type == CONFIG_ITEM_STRING))
            return &c;
    return nullptr;
}

/* zem config list: every registered setting in registration order, then
 * stored names no module has; a URL's password is hidden. */
void config_list(const std::string &path, const std::vector<zh_config_item> &items,
                 const std::vector<std::pair<std::string, std::string>> &stored)
{
    auto stored_value = [&](const std::string &name) -> const std::string * {
        const std::string *p = nullptr;
        for (const auto &kv : stored)
            if (kv.first == name)
                p = &kv.second;
        return p;
    };
    auto line = [](const std::string &name, const std::string &value, const std::string &source) {
        printf("%s=%s  (%s)\n", name.c_str(), zem::printable(zem::redact_url(value)).c_str(),
               source.c_str());
    };
    for (const zh_config_item &c : items) {
        if (find_setting(items, c.name) != &c)
            continue;
        std::string def;
        const std::string *p_stored = stored_value(c.name);
        if (p_stored != nullptr)
            line(c.name, *p_stored, "stored in " + path);
        else if (setting_default(c, &def))
            line(c.name, def, "default");
        else
            line(c.name, "", "not set, no default");
    }
    std::vector<std::string> shown;
    for (const auto &kv : stored) {
        if (find_setting(items, kv.first) != nullptr ||
            std::find(shown.begin(), shown.end(), kv.first) != shown.end())
            continue;
        shown.push_back(kv.first);
        line(kv.first, *stored_value(kv.first), "stored in " + path + "; no module has it");
    }
}

int cmd_config(const options &o)
{
    std::string path = zem::settings_path();
    if (path.empty()) {
        say("no settings file: neither XDG_CONFIG_HOME nor HOME is set");
        return EXIT_FAIL;
    }
    const std::string &verb = o.args[0];
    std::vector<zh_config_item> items = zh_config_items();
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<int> malformed;
    std::string error;
    if (verb != "set" && !zem::settings_read(path, &stored, &error, &malformed)) {
        say("cannot read the settings: %s", error.c_str());
        return EXIT_FAIL;
    }
    if (verb == "list") {
        for (int i_line : malformed)
            say("%s:%d: ignored: not a NAME=VALUE line", path.c_str(), i_line);
        config_list(path, items, stored);
        return 0;
    }

    const std::string &name = o.args[1];
    const zh_config_item *c = find_setting(items, name);
    if (verb == "get") {
        const std::string *p_value = nullptr;
        for (const auto &kv : stored)
            if (kv.first == name)
                p_value = &kv.second;
        std::string def;
        bool b_default = p_value == nullptr && c != nullptr && setting_default(*c, &def);
        if (p_value == nullptr && !b_default) {
            say("%s is not stored in %s and %s", name.c_str(), path.c_str(),
                c != nullptr ? "has no default" : "no module has it");
            return EXIT_FAIL;
        }
        printf("%s\n", p_value != nullptr ? p_value->c_str() : def.c_str());
        /* Where it comes from, for a person: a script reads the value alone. */
        if (isatty(STDERR_FILENO))
            fprintf(stderr, "(%s)\n", p_value != nullptr ? ("stored in " + path).c_str()
                                                          : "default");
        return 0;
    }
    if (verb == "unset") {
        bool b_removed = false;
        if (!zem::settings_remove(path, name, &b_removed, &error)) {
            say("cannot unset %s: %s", name.c_str(), error.c_str());
            return EXIT_FAIL;
        }
        if (!b_removed && !items.empty() && c == nullptr) {
            say("no module has a setting %s, and none is stored (see zem config list)",
                name.c_str());
            return EXIT_USAGE;
        }
        return 0;
    }

    /* Check the name and the value against the registered settings, when a
     * plug-in could be loaded to say what they are. */
    const std::string &value = o.args[2];
    if (!items.empty() && !zem::check_setting(name, value, false, &error)) {
        say("%s", error.c_str());
        return EXIT_USAGE;
    }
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
     * signal that kills the program before it has closed the stream; the
     * program ends by it afterwards. ^C stops a play between two reads. */
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    if (o.command == "play") {
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    zh_set_verbosity(o.i_verbosity);
    /* At default verbosity the modules' lines wait for a failure to be told. */
    zh_messages_hold(o.i_verbosity == 0);
    errno = 0;
    if (!o.log_file.empty() && zh_set_log_file(o.log_file.c_str()) != 0) {
        say("cannot write the log file %s: %s", o.log_file.c_str(),
            errno != 0 ? strerror(errno) : "cannot be opened");
        return EXIT_FAIL;
    }
    if (o.i_network_timeout > 0)
        zh_network_timeout((int)o.i_network_timeout, (int)o.i_network_timeout);

    std::string why;
    int i_loaded = zem::load_plugins(o.plugin_path, &why);
    if (i_loaded == 0 && o.command != "config") {
        say("no plug-in could be loaded (%s)", why.c_str());
        return EXIT_FAIL;
    }
    if (o.command != "config")
        for (const std::string &warning : zem::apply_settings(o.run))
            say("%s", warning.c_str());

    int i_ret;
    if (o.command == "modules")
        i_ret = cmd_modules(o);
    else if (o.command == "list")
        i_ret = cmd_list(o);
    else if (o.command == "info")
        i_ret = cmd_info(o);
    else if (o.command == "channels")
        i_ret = cmd_channels(o);
    else if (o.command == "play")
        i_ret = cmd_play(o);
    else
        i_ret = cmd_config(o);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (errno == EPIPE) {
            g_end_signal = SIGPIPE;
        } else {
            say("cannot write stdout: %s", strerror(errno));
        }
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
    if (g_end_signal != 0) {
        signal(g_end_signal, SIG_DFL);
        raise(g_end_signal);
    }
    return i_ret;
}
