/*
 * zem.cpp: the zem host program's command line.
 *
 * Parses the options and the command, sets up the host core (verbosity, log
 * file, network time limits, plug-ins, settings: file first, command line
 * over it), has the player (zem_player.h) do the command's work, has a
 * renderer (zem_render.h) write what came back, and decides the exit status.
 * Every failure ends with one line on stderr that says what went wrong and
 * exit status 1 (2 for a usage error).
 *
 * It does not demultiplex or decode anything: the bytes of a recording go out
 * exactly as the module returns them. It never prints a URL's password.
 */
#include "zem_player.h"
#include "zem_render.h"
#include "zem_settings.h"
#include "zem_text.h"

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
    "       [--duration S]      stream a recording, or live TV (mythlivetv://HOST/CHANNUM), to\n"
    "                           FILE (or stdout with -o -); --duration stops after S seconds of\n"
    "                           wall time from the first read (for live TV: the broadcast time\n"
    "                           that passed); SIGINT or SIGTERM stops a play cleanly\n";

/* Set by SIGINT or SIGTERM during a play. */
volatile sig_atomic_t g_stop = 0;

void ask_stop(int)
{
    g_stop = 1;
}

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
            o.run.b_backend_url = true;
            o.run.backend_url = take_value();
        } else if (name == "--myth-caching") {
            o.run.b_caching = true;
            o.run.i_caching = number_arg(name, take_value(), INT32_MIN, INT32_MAX);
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
        bool b_taken = (n == "--json" && (c == "modules" || c == "list" || c == "info")) ||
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
    std::string out = o.b_json  ? zem::render_list_json(items)
                      : o.b_m3u ? zem::render_list_m3u(items)
                                : zem::render_list_text(items);
    fputs(out.c_str(), stdout);
    if (!o.b_json && !o.b_m3u && items.empty())
        fprintf(stderr, "zem: the backend has no recordings\n");
    if (zem::list_has_placeholder(items))
        say("no backend is set: run 'zem config set mythbackend-url myth://HOST/' once, "
            "or give --mythbackend-url myth://HOST/");
    return 0;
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
    };
    zem::copy_limits limits;
    limits.i_max_bytes = o.i_max_bytes;
    limits.i_duration_ms = o.i_duration_s >= 0 ? o.i_duration_s * 1000 : -1;
    limits.stop_asked = [] { return g_stop != 0; };
    /* From here a first SIGINT or SIGTERM ends the copy between two reads, so
     * the stream closes as it should (live TV ends on the backend); a second
     * one ends the program. */
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ask_stop;
    sa.sa_flags = (int)SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    bool b_copied = zem::stream_copy(s.get(), url, fd, out_name, o.i_read_size, limits, progress,
                                     &error);
    if (!b_copied) {
        say("%s", error.c_str());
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
    std::string error;
    if (!zh_config_items().empty() && !zem::check_setting(name, value, false, &error)) {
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
