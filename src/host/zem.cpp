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
 * The commands and options are declared once, in two tables (COMMANDS and
 * OPTIONS below): the parser, the usage text, the bash completion (through
 * the hidden `zem --complete WORD...`) and the option headings of the man
 * page (the hidden `zem --man-page TEMPLATE`, run by the build) all read them.
 *
 * It does not demultiplex or decode anything: the bytes of a recording go out
 * exactly as the module returns them. It never prints a URL's password.
 */
#include "zem_player.h"
#include "zem_remux.h"
#include "zem_render.h"
#include "zem_settings.h"
#include "zem_text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#ifndef ZEM_VERSION
#define ZEM_VERSION "0.0.0"
#endif

namespace {

const int EXIT_FAIL = 1;
const int EXIT_USAGE = 2;

/* The signal that asked a play to stop (SIGINT, SIGTERM), 0 while none did. */
volatile sig_atomic_t g_stop_signal = 0;
/* The signal the program ends by once it has closed what it holds, as the
 * standard tools do (a reader gone: SIGPIPE; an interrupted play: the
 * signal that interrupted it); 0 for a normal exit. */
int g_end_signal = 0;

/* The main thread's host record while a command that may be interrupted
 * runs: a stop signal cancels it, so that whatever wait of an open or a read
 * it is blocked in ends at once; null otherwise. */
zem_thread_t g_main_thread = nullptr;

void on_stop_signal(int i_signal)
{
    g_stop_signal = i_signal;
    if (g_main_thread != nullptr)
        zem_cancel(g_main_thread);
}

/* A read buffer larger than this is refused as a usage error instead of
 * being allocated. */
const int64_t MAX_READ_SIZE = 64 * 1024 * 1024;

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

struct command_decl;

struct options {
    std::string plugin_path;
    zem::run_settings run;          /* --mythbackend-url, --myth-caching, --group */
    int64_t i_network_timeout = -1; /* ms, -1 when not given */
    int i_verbosity = 0;
    std::string log_file;
    bool b_help = false, b_version = false;

    const command_decl *command = nullptr;
    std::vector<std::string> args;

    bool b_json = false, b_m3u = false;
    bool b_output = false;
    std::string output;
    int64_t i_seek = -1;
    int64_t i_seekpoint = -1;
    int64_t i_start_us = -1;
    int64_t i_read_size = 32768;
    int64_t i_max_bytes = -1;
    int64_t i_duration_s = -1;
    bool b_resume = false;
    int i_skip = 0; /* zem::skip_e bits */
};

int cmd_modules(const options &o);
int cmd_list(const options &o);
int cmd_info(const options &o);
int cmd_channels(const options &o);
int cmd_play(const options &o);
int cmd_config(const options &o);

/* What a command's arguments are: none, one URL, or a verb of
 * CONFIG_VERBS and its words. */
enum class args_kind { none, url, config_verb };

struct command_decl {
    const char *name;
    unsigned bit;  /* its bit in option_decl::commands */
    args_kind args;
    const char *help;  /* its line in the usage text */
    int (*run)(const options &o);
    bool b_plugins_optional = false; /* runs when no plug-in loads (and applies no settings) */
    bool b_interruptible = false;    /* SIGINT and SIGTERM stop it, in whatever wait it is */
};

const unsigned MODULES = 1u << 0, LIST = 1u << 1, INFO = 1u << 2, CHANNELS = 1u << 3,
               PLAY = 1u << 4, CONFIG = 1u << 5;
/* A global option: taken before and after any command. */
const unsigned GLOBAL = ~0u;

/* In the order of the usage text. */
const command_decl COMMANDS[] = {
    {"modules", MODULES, args_kind::none, "the registered modules and settings", cmd_modules},
    {"list", LIST, args_kind::none, "the recordings of the backend in mythbackend-url", cmd_list},
    {"info", INFO, args_kind::url, "what a recording is: names, information, size, cut list",
     cmd_info},
    {"channels", CHANNELS, args_kind::none, "the channels of the backend in mythbackend-url",
     cmd_channels},
    {"play", PLAY, args_kind::url,
     "stream a recording, or live TV (mythlivetv://HOST/CHANNUM), to FILE (or stdout with -o -); "
     "--start TIME (seconds or [[H:]MM:]SS[.frac]) starts at the key frame at or before TIME; "
     "--duration stops after S seconds of wall time from the first read (for live TV: the "
     "broadcast time that passed); --resume starts where the backend says the viewer stopped "
     "(from the start when there is none); --skip commercials|cuts|all leaves out the "
     "commercial breaks and/or the cut list's cuts; SIGINT or SIGTERM stops a play cleanly",
     cmd_play, false, true},
    {"config", CONFIG, args_kind::config_verb, nullptr, cmd_config, true},
};

struct config_verb {
    const char *name;
    const char *words; /* after the verb, in the usage text */
    size_t i_words;
    const char *help;
};

const config_verb CONFIG_VERBS[] = {
    {"get", "NAME", 1, "a setting's value (stored, or its default)"},
    {"set", "NAME VALUE", 2, "store a setting"},
    {"unset", "NAME", 1, "remove a stored setting"},
    {"list", "", 0, "every setting, its value and where it comes from"},
};

int64_t number_arg(const std::string &opt, const std::string &value, int64_t i_min, int64_t i_max)
{
    int64_t i;
    if (!zem::parse_int64(value, i_min, i_max, &i))
        throw usage_error{opt + " needs a whole number from " + std::to_string(i_min) + " to " +
                          std::to_string(i_max) + ", not '" + value + "'"};
    return i;
}

/* A setting's value given as an option: the setting's own check. */
void setting_arg(const std::string &opt, const char *psz_setting, bool b_integer,
                 const std::string &value, int64_t *p_int)
{
    std::string why;
    if (!zem::setting_value_ok(opt, psz_setting, b_integer, value, p_int, &why))
        throw usage_error{why};
}

struct option_decl {
    const char *name;  /* the one messages and the command's synopsis use */
    const char *alias; /* another spelling, or nullptr */
    const char *value; /* the value's name (DIR and FILE complete as such); nullptr: a flag */
    unsigned commands; /* the commands that take it, or GLOBAL */
    /* Checks the value and stores it in the options; throws usage_error.
     * given is the spelling on the command line. */
    void (*take)(options &o, const std::string &given, const std::string &value);
    const char *help = nullptr; /* a global option's line in the usage text */
};

/* Global options first, in the order of the usage text; a command's options
 * in the order of its synopsis. */
const option_decl OPTIONS[] = {
    {"--plugin-path", nullptr, "DIR", GLOBAL,
     [](options &o, const std::string &, const std::string &v) { o.plugin_path = v; },
     "also load the plug-ins of DIR (ZEM_PLUGIN_PATH: more, colon-separated)"},
    {"--mythbackend-url", nullptr, "URL", GLOBAL,
     [](options &o, const std::string &n, const std::string &v) {
         int64_t i_unused;
         setting_arg(n, "mythbackend-url", false, v, &i_unused);
         o.run.b_backend_url = true;
         o.run.backend_url = v;
     },
     "value of the setting mythbackend-url for this run"},
    {"--myth-caching", nullptr, "MS", GLOBAL,
     [](options &o, const std::string &n, const std::string &v) {
         setting_arg(n, "myth-caching", true, v, &o.run.i_caching);
         o.run.b_caching = true;
     },
     "value of the setting myth-caching for this run"},
    {"--network-timeout", nullptr, "MS", GLOBAL,
     [](options &o, const std::string &n, const std::string &v) {
         o.i_network_timeout = number_arg(n, v, 1, INT32_MAX);
     },
     "limit for each blocking network operation"},
    {"-v", "-vv", nullptr, GLOBAL,
     [](options &o, const std::string &n, const std::string &) {
         o.i_verbosity = std::min(2, o.i_verbosity + (n == "-vv" ? 2 : 1));
     },
     "module messages as they come (-vv: and debug lines)"},
    {"--log-file", nullptr, "FILE", GLOBAL,
     [](options &o, const std::string &, const std::string &v) { o.log_file = v; },
     "every message, every level, to FILE"},
    {"-h", "--help", nullptr, GLOBAL,
     [](options &o, const std::string &, const std::string &) { o.b_help = true; }, "this text"},
    {"-V", "--version", nullptr, GLOBAL,
     [](options &o, const std::string &, const std::string &) { o.b_version = true; },
     "the version of zem"},

    {"--json", nullptr, nullptr, MODULES | LIST | INFO | CHANNELS,
     [](options &o, const std::string &, const std::string &) { o.b_json = true; }},
    {"--m3u", nullptr, nullptr, LIST,
     [](options &o, const std::string &, const std::string &) { o.b_m3u = true; }},
    {"--group", nullptr, "NAME", LIST,
     [](options &o, const std::string &n, const std::string &v) {
         /* One group: the setting's list separator cannot be part of it. */
         if (v.empty() || v.find(',') != std::string::npos)
             throw usage_error{n + " needs the name of one recording group, not '" + v + "'"};
         o.run.b_groups = true;
         o.run.groups = v;
     }},
    {"-o", "--output", "FILE", PLAY,
     [](options &o, const std::string &, const std::string &v) {
         if (v.empty())
             throw usage_error{"-o needs a file name (or - for stdout)"};
         o.b_output = true;
         o.output = v;
     }},
    {"--start", nullptr, "TIME", PLAY,
     [](options &o, const std::string &n, const std::string &v) {
         if (!zem::parse_time(v, &o.i_start_us))
             throw usage_error{n + " needs a time: seconds or [[H:]MM:]SS[.frac], not '" + v + "'"};
     }},
    {"--seek", nullptr, "BYTES", PLAY,
     [](options &o, const std::string &n, const std::string &v) {
         o.i_seek = number_arg(n, v, 0, INT64_MAX);
     }},
    {"--seekpoint", nullptr, "N", PLAY,
     [](options &o, const std::string &n, const std::string &v) {
         o.i_seekpoint = number_arg(n, v, 0, INT32_MAX);
     }},
    {"--read-size", nullptr, "N", PLAY,
     [](options &o, const std::string &n, const std::string &v) {
         o.i_read_size = number_arg(n, v, 1, MAX_READ_SIZE);
     }},
    {"--max-bytes", nullptr, "N", PLAY,
     [](options &o, const std::string &n, const std::string &v) {
         o.i_max_bytes = number_arg(n, v, 0, INT64_MAX);
     }},
    {"--duration", nullptr, "S", PLAY,
     [](options &o, const std::string &n, const std::string &v) {
         o.i_duration_s = number_arg(n, v, 0, INT32_MAX);
     }},
    {"--resume", nullptr, nullptr, PLAY,
     [](options &o, const std::string &, const std::string &) { o.b_resume = true; }},
    {"--skip", nullptr, "WHAT", PLAY,
     [](options &o, const std::string &n, const std::string &v) {
         if (v == "commercials")
             o.i_skip = zem::SKIP_COMMERCIALS;
         else if (v == "cuts")
             o.i_skip = zem::SKIP_CUTS;
         else if (v == "all")
             o.i_skip = zem::SKIP_COMMERCIALS | zem::SKIP_CUTS;
         else
             throw usage_error{n + " takes commercials, cuts or all, not '" + v + "'"};
     }},
};

/* Options that a command takes but not together. */
const char *const EXCLUSIVE[][2] = {{"--json", "--m3u"},
                                    {"--start", "--seek"},
                                    {"--start", "--seekpoint"},
                                    {"--start", "--resume"},
                                    {"--seek", "--seekpoint"},
                                    {"--seek", "--resume"},
                                    {"--seekpoint", "--resume"}};

const option_decl *find_option(const std::string &name)
{
    for (const option_decl &d : OPTIONS)
        if (name == d.name || (d.alias != nullptr && name == d.alias))
            return &d;
    return nullptr;
}

const command_decl *find_command(const std::string &name)
{
    for (const command_decl &c : COMMANDS)
        if (name == c.name)
            return &c;
    return nullptr;
}

/* "zem config get NAME, ... or zem config list" */
std::string config_synopses(void)
{
    std::string out;
    size_t i_count = sizeof(CONFIG_VERBS) / sizeof(CONFIG_VERBS[0]);
    for (size_t i = 0; i < i_count; i++) {
        if (i > 0)
            out += i + 1 == i_count ? " or " : ", ";
        out += std::string("zem config ") + CONFIG_VERBS[i].name;
        if (CONFIG_VERBS[i].i_words > 0)
            out += std::string(" ") + CONFIG_VERBS[i].words;
    }
    return out;
}

/* Text for a man page: a '-' is a hyphen-minus there. */
std::string roff(const std::string &text)
{
    std::string out;
    for (char ch : text)
        out += ch == '-' ? std::string("\\-") : std::string(1, ch);
    return out;
}

/* A command's options in its synopsis: "[-o FILE]", excluding ones joined
 * as "[--json|--m3u]". */
std::vector<std::string> option_synopsis(const command_decl &c, bool b_roff = false)
{
    auto spell = [b_roff](const option_decl &d) {
        if (b_roff)
            return "\\fB" + roff(d.name) + "\\fR" +
                   (d.value != nullptr ? std::string("\\ \\fI") + d.value + "\\fR" : "");
        return std::string(d.name) + (d.value != nullptr ? std::string(" ") + d.value : "");
    };
    std::vector<std::string> out;
    std::vector<const option_decl *> done;
    for (const option_decl &d : OPTIONS) {
        if (d.commands == GLOBAL || !(d.commands & c.bit) ||
            std::find(done.begin(), done.end(), &d) != done.end())
            continue;
        std::string word = "[" + spell(d);
        for (const auto &pair : EXCLUSIVE) {
            const option_decl *other = find_option(pair[1]);
            if (pair[0] == std::string(d.name) && (other->commands & c.bit)) {
                word += "|" + spell(*other);
                done.push_back(other);
            }
        }
        out.push_back(word + "]");
    }
    return out;
}

/* One entry of the usage text: the synopsis words from column 2 (wrapped,
 * continued at column 7), then the help from column 27 (wrapped, continued
 * there). */
void usage_entry(std::string *p_out, const std::vector<std::string> &synopsis, const char *psz_help)
{
    const size_t WIDTH = 90, HELP_COLUMN = 27;
    size_t i_col = 0;
    bool b_line_start = true;
    auto put = [&](const std::string &word, size_t i_indent) {
        if (!b_line_start && i_col + 1 + word.size() > WIDTH) {
            *p_out += "\n" + std::string(i_indent, ' ');
            i_col = i_indent;
        } else if (!b_line_start) {
            *p_out += " ";
            i_col++;
        }
        *p_out += word;
        i_col += word.size();
        b_line_start = false;
    };
    *p_out += "  ";
    i_col = 2;
    for (const std::string &word : synopsis)
        put(word, 7);
    if (psz_help != nullptr) {
        /* at least two blanks between the synopsis and the help */
        size_t i_to = std::max(HELP_COLUMN, i_col + 2);
        *p_out += std::string(i_to - i_col, ' ');
        i_col = i_to;
        b_line_start = true;
        std::istringstream words(psz_help);
        for (std::string word; words >> word;)
            put(word, HELP_COLUMN);
    }
    *p_out += "\n";
}

std::string usage_text(void)
{
    std::string out = "usage: zem [global options] COMMAND [arguments]\n\nglobal options\n";
    for (const option_decl &d : OPTIONS) {
        if (d.commands != GLOBAL)
            continue;
        std::string names = d.name;
        if (d.alias != nullptr)
            names += std::string(", ") + d.alias;
        if (d.value != nullptr)
            names += std::string(" ") + d.value;
        usage_entry(&out, {names}, d.help);
    }
    out += "\ncommands\n";
    for (const command_decl &c : COMMANDS) {
        if (c.args == args_kind::config_verb) {
            for (const config_verb &v : CONFIG_VERBS)
                usage_entry(&out,
                            {std::string("zem ") + c.name + " " + v.name +
                             (v.i_words > 0 ? std::string(" ") + v.words : "")},
                            v.help);
            continue;
        }
        std::vector<std::string> synopsis{std::string("zem ") + c.name +
                                          (c.args == args_kind::url ? " URL" : "")};
        for (const std::string &word : option_synopsis(c))
            synopsis.push_back(word);
        usage_entry(&out, synopsis, c.help);
    }
    out += "\n"
           "settings file: $XDG_CONFIG_HOME/zem/zemrc (~/.config/zem/zemrc), NAME=VALUE lines;\n"
           "  command-line options win over it\n"
           "exit status: 0 success, 1 failure (said in one line on stderr), 2 usage error\n"
           "  (a command that succeeds prints nothing on stderr; a failed one prints what the\n"
           "  modules said, then its own line)\n";
    return out;
}

/* The arguments a command takes, checked. */
void check_args(const options &o)
{
    const command_decl &c = *o.command;
    size_t i_args = o.args.size();
    if (c.args == args_kind::none && i_args != 0)
        throw usage_error{std::string("zem ") + c.name + " takes no arguments"};
    if (c.args == args_kind::url && i_args != 1)
        throw usage_error{std::string("zem ") + c.name + " takes one URL"};
    if (c.args != args_kind::config_verb)
        return;
    const config_verb *verb = nullptr;
    for (const config_verb &v : CONFIG_VERBS)
        if (i_args == v.i_words + 1 && o.args[0] == v.name)
            verb = &v;
    if (verb == nullptr)
        throw usage_error{"use " + config_synopses()};
    if (verb->i_words == 2 && o.args[2].find_first_of("\n\r") != std::string::npos)
        throw usage_error{"a setting's value cannot hold a line break"};
    if (verb->i_words >= 1 &&
        (o.args[1].empty() || o.args[1].find_first_of("=#\n\r \t") != std::string::npos))
        throw usage_error{"'" + o.args[1] + "' is not a setting name"};
}

/* Whether the word at the end of these positional words is a value taken
 * as it is, even when it starts with '-': the VALUE of "config set NAME
 * VALUE". */
bool literal_next(const std::vector<std::string> &positional)
{
    return positional.size() == 3 && positional[0] == "config" && positional[1] == "set";
}

/* Global options are taken before and after the command, as they come;
 * command options anywhere, checked once the command is known. Throws
 * usage_error. */
options parse_command_line(int argc, char **argv)
{
    options o;
    std::vector<std::string> positional;
    std::vector<std::pair<const option_decl *, std::string>> command_opts;
    bool b_options_done = false;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (b_options_done || literal_next(positional) || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            b_options_done = true;
            continue;
        }
        std::string name = arg, value;
        size_t i_eq = arg.find('=');
        bool b_inline = arg.compare(0, 2, "--") == 0 && i_eq != std::string::npos;
        if (b_inline) {
            name = arg.substr(0, i_eq);
            value = arg.substr(i_eq + 1);
        }
        const option_decl *d = find_option(name);
        if (d == nullptr)
            throw usage_error{"unknown option " + name};
        if (d->value == nullptr && b_inline)
            throw usage_error{name + " takes no value"};
        if (d->value != nullptr && !b_inline) {
            if (i + 1 >= argc)
                throw usage_error{name + " needs a value"};
            value = argv[++i];
        }
        if (d->commands == GLOBAL)
            d->take(o, name, value);
        else
            command_opts.emplace_back(d, value);
    }
    if (o.b_help || o.b_version)
        return o;
    if (positional.empty())
        throw usage_error{"no command given"};
    o.command = find_command(positional[0]);
    if (o.command == nullptr)
        throw usage_error{"unknown command " + positional[0]};
    o.args.assign(positional.begin() + 1, positional.end());

    std::vector<const option_decl *> given;
    for (const auto &opt : command_opts) {
        const option_decl &d = *opt.first;
        if (!(d.commands & o.command->bit))
            throw usage_error{std::string("zem ") + o.command->name + " takes no option " + d.name};
        d.take(o, d.name, opt.second);
        given.push_back(&d);
    }
    check_args(o);
    for (const auto &pair : EXCLUSIVE)
        if (std::find(given.begin(), given.end(), find_option(pair[0])) != given.end() &&
            std::find(given.begin(), given.end(), find_option(pair[1])) != given.end())
            throw usage_error{std::string(pair[0]) + " and " + pair[1] + " exclude each other"};
    return o;
}

/* zem --complete WORD...: what bash may put in place of the last WORD (the
 * one being typed; the others are the words after "zem" before it), read
 * from the same tables as the parser: words one a line, or one of @dirs,
 * @files, @settings and @recordings for the shell to find. */
void complete(const std::vector<std::string> &words)
{
    const std::string &prev = words.size() >= 2 ? words[words.size() - 2] : std::string();
    const std::string &cur = words.back();
    const option_decl *d = find_option(prev);
    if (d != nullptr && d->value != nullptr) {
        if (strcmp(d->value, "DIR") == 0)
            puts("@dirs");
        else if (strcmp(d->value, "FILE") == 0)
            puts("@files");
        return;
    }
    std::vector<std::string> positional;
    bool b_options_done = false;
    for (size_t i = 0; i + 1 < words.size(); i++) {
        const std::string &w = words[i];
        if (b_options_done || literal_next(positional) || w.size() < 2 || w[0] != '-')
            positional.push_back(w);
        else if (w == "--")
            b_options_done = true;
        else if ((d = find_option(w)) != nullptr && d->value != nullptr)
            i++;
    }
    auto options_of = [](unsigned bit, bool b_global) {
        for (const option_decl &o : OPTIONS)
            if ((o.commands == GLOBAL) == b_global && (o.commands & bit)) {
                puts(o.name);
                if (o.alias != nullptr)
                    puts(o.alias);
            }
    };
    const command_decl *c = positional.empty() ? nullptr : find_command(positional[0]);
    if (literal_next(positional)) {
    } else if (positional.empty()) {
        options_of(GLOBAL, true);
        for (const command_decl &k : COMMANDS)
            puts(k.name);
    } else if (c == nullptr) {
    } else if (c->args == args_kind::none || (!cur.empty() && cur[0] == '-' && !b_options_done)) {
        options_of(c->bit, false);
        options_of(c->bit, true);
    } else if (c->args == args_kind::url) {
        if (positional.size() == 1)
            puts("@recordings");
    } else if (positional.size() == 1) {
        for (const config_verb &v : CONFIG_VERBS)
            puts(v.name);
    } else if (positional.size() == 2 && positional[1] != "list") {
        puts("@settings");
    }
}

/* zem --man-page TEMPLATE PAGE: writes to PAGE the template of the man page with each line
 * "@commands@" and "@options@" replaced by a tagged paragraph (.TP) per
 * command or global option, its heading from the tables and its text from
 * the template's "@text NAME@" block (up to the next "@" line or
 * "@end@"), else from the usage text. A block naming nothing in the
 * tables fails, so the page cannot describe what zem does not take. */
int man_page(const char *psz_template, const char *psz_output)
{
    std::ifstream in(psz_template);
    if (!in) {
        fprintf(stderr, "zem: cannot read %s\n", psz_template);
        return EXIT_FAIL;
    }
    std::vector<std::string> lines, texts_of;
    std::vector<std::string> texts;
    bool b_in_text = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "@text ") == 0 && line.size() > 7 && line.back() == '@') {
            texts_of.push_back(line.substr(6, line.size() - 7));
            texts.emplace_back();
            b_in_text = true;
        } else if (line == "@end@") {
            b_in_text = false;
        } else if (b_in_text) {
            texts.back() += line + "\n";
        } else {
            lines.push_back(line);
        }
    }
    std::vector<bool> used(texts_of.size(), false);
    auto text_of = [&](const std::string &name, const char *psz_help) {
        for (size_t i = 0; i < texts_of.size(); i++)
            if (texts_of[i] == name) {
                used[i] = true;
                return texts[i];
            }
        return psz_help != nullptr ? roff(psz_help) + "\n" : std::string();
    };
    std::string out;
    for (const std::string &line : lines) {
        if (line == "@commands@") {
            for (const command_decl &c : COMMANDS) {
                if (c.args == args_kind::config_verb) {
                    for (const config_verb &v : CONFIG_VERBS) {
                        out += std::string(".TP\n\\fB") + c.name + " " + v.name + "\\fR";
                        std::istringstream words(v.words);
                        for (std::string w; words >> w;)
                            out += " \\fI" + w + "\\fR";
                        out += "\n" + text_of(std::string(c.name) + " " + v.name, v.help);
                    }
                    continue;
                }
                out += std::string(".TP\n\\fB") + c.name + "\\fR";
                if (c.args == args_kind::url)
                    out += " \\fIURL\\fR";
                for (const std::string &w : option_synopsis(c, true))
                    out += " " + w;
                out += "\n" + text_of(c.name, c.help);
            }
        } else if (line == "@options@") {
            for (const option_decl &d : OPTIONS) {
                if (d.commands != GLOBAL)
                    continue;
                out += ".TP\n\\fB" + roff(d.name) + "\\fR";
                if (d.alias != nullptr)
                    out += ", \\fB" + roff(d.alias) + "\\fR";
                if (d.value != nullptr)
                    out += std::string(" \\fI") + d.value + "\\fR";
                out += "\n" + text_of(d.name, d.help);
            }
        } else {
            out += line + "\n";
        }
    }
    for (size_t i = 0; i < texts_of.size(); i++)
        if (!used[i]) {
            fprintf(stderr, "zem: %s: @text %s@ names no command or option\n", psz_template,
                    texts_of[i].c_str());
            return EXIT_FAIL;
        }
    std::ofstream page(psz_output, std::ios::trunc);
    page << out;
    page.close();
    if (!page) {
        fprintf(stderr, "zem: cannot write %s\n", psz_output);
        return EXIT_FAIL;
    }
    return 0;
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
    if (!o.b_json && !o.b_m3u && items.empty() && isatty(STDERR_FILENO)) {
        if (o.run.b_groups)
            fprintf(stderr, "zem: the backend lists no recordings in the group %s\n",
                    zem::printable(o.run.groups).c_str());
        else
            fprintf(stderr, "zem: the backend has no recordings\n");
    }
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

/* A play that a stop signal interrupted: the stream is closed with the host
 * calls working again (the close frees what the backend holds for it, such
 * as a tuner; another signal cancels the close too), then zem says how far
 * it came (p_out_name null: the stream had not started) and the program ends by
 * the signal. */
int play_interrupted(zem::stream_ptr *p_s, const std::string *p_out_name, uint64_t i_written)
{
    zh_thread_uncancel(g_main_thread);
    p_s->reset();
    if (p_out_name == nullptr)
        say("interrupted before the stream started");
    else
        say("interrupted: %llu bytes written to %s", (unsigned long long)i_written,
            p_out_name->c_str());
    g_end_signal = g_stop_signal;
    return EXIT_FAIL;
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
    if (!s) {
        if (g_stop_signal != 0)
            return play_interrupted(&s, nullptr, 0);
        say("%s", error.c_str());
        return EXIT_FAIL;
    }
    int64_t i_seek = o.i_seek;
    if (o.b_resume) {
        zem::resume_view resume = zem::stream_resume(s.get());
        if (resume.b_has)
            i_seek = resume.i_byte;
        /* Not a failure: the recording plays from its start. */
        if (!resume.b_has && o.i_verbosity > 0)
            say("%s has no resume position: playing from the start", zem::redact_url(url).c_str());
    }
    std::vector<zem::title_view> titles;
    if (!zem::stream_start(s.get(), url, o.i_seekpoint, i_seek, &titles, &error) ||
        (o.i_start_us >= 0 && !zem::stream_start_at_time(s.get(), url, o.i_start_us, &error))) {
        if (g_stop_signal != 0)
            return play_interrupted(&s, nullptr, 0);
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
    if (o.i_skip != 0)
        limits.skips = zem::skip_ranges(titles, o.i_skip, zem::stream_position(s.get()).i_size);
    /* Bytes joined over a left-out range keep the time they had; a remux
     * moves what follows back by the gap so the result plays on. The copy
     * writes what it keeps into a pipe, the remux reads it in a thread of
     * its own and writes the output. */
    std::vector<uint64_t> joins;
    if (!limits.skips.empty()) {
        zem::stream_where at = zem::stream_position(s.get());
        joins = zem::kept_joins(limits.skips, at.i_pos, at.i_size);
    }
    int fd_copy = fd;
    int pipe_fds[2] = {-1, -1};
    zem::remux_result remuxed;
    std::thread remux;
    if (!joins.empty()) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            say("cannot make a pipe for the remux: %s", strerror(errno));
            return EXIT_FAIL;
        }
        fd_copy = pipe_fds[1];
        /* Signals stay with this thread, whose reads they must cut short. */
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        remux = std::thread([&remuxed, &joins, fd_in = pipe_fds[0], fd, out_name]() {
            remuxed = zem::remux_kept(fd_in, fd, out_name, joins);
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    uint64_t i_written = 0;
    zem::copy_end end = zem::stream_copy(s.get(), url, fd_copy, out_name, o.i_read_size, limits,
                                         progress, &i_written, &error);
    if (remux.joinable()) {
        ::close(pipe_fds[1]); /* the end of the kept bytes */
        remux.join();
        if (remuxed.b_copied && o.i_verbosity > 0)
            say("the kept bytes are %s: written as they are, their timestamps not closed up",
                remuxed.why_copied.c_str());
        else if (o.i_verbosity > 0)
            say("remuxed %llu packets over %llu joins (%llu left out at them)",
                (unsigned long long)remuxed.i_packets, (unsigned long long)remuxed.i_joins,
                (unsigned long long)remuxed.i_dropped);
        /* The remux's own failure says more than the copy's broken pipe. */
        if (!remuxed.b_ok) {
            error = remuxed.error;
            end = remuxed.b_reader_gone ? zem::copy_end::reader_gone
                  : end == zem::copy_end::stopped ? end
                                                  : zem::copy_end::failed;
        }
    }
    /* a read that the signal cut short failed for that reason alone */
    if (end == zem::copy_end::failed && g_stop_signal != 0)
        end = zem::copy_end::stopped;
    switch (end) {
    case zem::copy_end::done:
        return 0;
    case zem::copy_end::stopped:
        return play_interrupted(&s, &out_name, i_written);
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
 * stored names no module has, each once where it first appears with the
 * value of its last line; a URL's password and a private setting's value
 * are hidden. A settings file may hold any number of names: each is looked
 * up once, by hash. */
void config_list(const std::string &path, const std::vector<zh_config_item> &items,
                 const std::vector<std::pair<std::string, std::string>> &stored)
{
    std::unordered_map<std::string, const std::string *> last_value;
    for (const auto &kv : stored)
        last_value[kv.first] = &kv.second;
    /* The setting of a name is its first registration of a listed type, as
     * find_setting says. */
    std::unordered_map<std::string, const zh_config_item *> registered;
    for (const zh_config_item &c : items)
        if (c.type == CONFIG_ITEM_INTEGER || c.type == CONFIG_ITEM_STRING)
            registered.emplace(c.name, &c);
    auto line = [](const std::string &name, const std::string &value, const std::string &source) {
        printf("%s=%s  (%s)\n", name.c_str(), zem::printable(zem::redact_url(value)).c_str(),
               source.c_str());
    };
    const std::string stored_in = "stored in " + path;
    /* A private setting's value (a password) is never shown, only that
     * there is one; so is that of a stored password no loaded module has. */
    auto hidden = [](const std::string &value) { return value.empty() ? value : "***"; };
    for (const zh_config_item &c : items) {
        auto it = registered.find(c.name);
        if (it == registered.end() || it->second != &c)
            continue;
        std::string def;
        auto p_stored = last_value.find(c.name);
        if (p_stored != last_value.end())
            line(c.name, c.b_private ? hidden(*p_stored->second) : *p_stored->second, stored_in);
        else if (setting_default(c, &def))
            line(c.name, def, "default");
        else
            line(c.name, "", "not set, no default");
    }
    const std::string unowned = stored_in + "; no module has it";
    std::unordered_set<std::string> shown;
    for (const auto &kv : stored) {
        if (registered.count(kv.first) != 0 || !shown.insert(kv.first).second)
            continue;
        bool b_password = kv.first.size() >= 9 &&
                          kv.first.compare(kv.first.size() - 9, 9, "-password") == 0;
        const std::string &value = *last_value[kv.first];
        line(kv.first, b_password ? hidden(value) : value, unowned);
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
        if (c != nullptr && c->b_private) {
            say("%s is stored in %s; its value is private and not shown", name.c_str(),
                path.c_str());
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
    /* The hidden commands of the completion and of the build. */
    if (argc >= 2 && strcmp(argv[1], "--complete") == 0) {
        std::vector<std::string> words(argv + 2, argv + argc);
        if (words.empty())
            words.emplace_back();
        complete(words);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "--man-page") == 0)
        return man_page(argv[2], argv[3]);

    options o;
    try {
        o = parse_command_line(argc, argv);
    } catch (const usage_error &e) {
        say("%s (see zem --help)", e.text.c_str());
        return EXIT_USAGE;
    }
    if (o.b_help) {
        fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (o.b_version) {
        printf("zem %s\n", ZEM_VERSION);
        return 0;
    }

    /* A reader that goes away (a player quitting) is a write error, not a
     * signal that kills the program before it has closed the stream; the
     * program ends by it afterwards. ^C stops a play in whatever wait it is. */
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    if (o.command->b_interruptible) {
        g_main_thread = zh_thread_adopt();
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
    if (i_loaded == 0 && !o.command->b_plugins_optional) {
        say("no plug-in could be loaded (%s)", why.c_str());
        return EXIT_FAIL;
    }
    if (!o.command->b_plugins_optional)
        for (const std::string &warning : zem::apply_settings(o.run))
            say("%s", warning.c_str());

    zem::memo_load();
    int i_ret = o.command->run(o);
    zem::memo_save();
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
