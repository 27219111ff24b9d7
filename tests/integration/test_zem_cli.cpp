/*
 * test_zem_cli.cpp: the zem program end to end, as separate processes.
 *
 * Each test runs the built zem (and, where a backend is needed, mythsim on a
 * free loopback port) with a temporary HOME and XDG_CONFIG_HOME, and checks
 * exit statuses, what reaches stdout and the one-line messages on stderr.
 * Unreachable backends are loopback ports that are bound but not listening;
 * no name is ever looked up.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::describe;
using ztest::run_result;

size_t count_lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

/* A temporary home for one test: the settings file lives under it. */
class Zem : public ::testing::Test {
protected:
    ztest::temp_dir home;

    ztest::env_list env() const
    {
        return {{"HOME", home.path},
                {"XDG_CONFIG_HOME", home.path + "/config"},
                {"TERM", "dumb"}};
    }

    run_result zem(std::vector<std::string> args, int i_deadline_s = 60) const
    {
        args.insert(args.begin(), ZEM_BIN);
        return ztest::run(args, env(), i_deadline_s);
    }

    std::string zemrc() const { return ztest::read_file(home.path + "/config/zem/zemrc"); }
};

TEST_F(Zem, ModulesPlainAndJson)
{
    run_result r = zem({"modules"});
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char *psz : {"access_myth", "\"MythTV\"", "\"MythTV Library\"", "MythTV ZEM Plugin",
                            "myth://", "mythlivetv://", "services_discovery", "services probe",
                            "myth-caching", "mythbackend-url", "Caching value in ms"})
        EXPECT_TRUE(contains(r.out, psz)) << psz << "\n" << describe(r);

    r = zem({"--plugin-path", ZEM_PLUGIN_DIR, "modules", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    struct row {
        const char *name, *fragment;
    } rows[] = {
        {"access module",
         "{\"name\":\"access_myth\",\"shortname\":\"MythTV\",\"description\":\"MythTV ZEM Plugin\","
         "\"capability\":\"access\",\"score\":0,\"shortcuts\":[\"myth\",\"mythlivetv\"]}"},
        {"discovery module",
         "\"shortname\":\"MythTV Library\",\"description\":\"MythTV Library\","
         "\"capability\":\"services_discovery\",\"score\":0,\"shortcuts\":[]}"},
        {"probe", "\"capability\":\"services probe\",\"score\":100,\"shortcuts\":[]}"},
        {"first hint", "\"settings\":[{\"type\":\"category\",\"code\":6,\"name\":null,"
                       "\"default\":4,"},
        {"caching item",
         "{\"type\":\"integer\",\"code\":64,\"name\":\"myth-caching\",\"default\":600,"
         "\"short\":\"Caching value in ms\",\"long\":\"Caching value for MythTV streams. This "
         "value should be set in milliseconds.\",\"advanced\":true,\"persistent\":false}"},
        {"backend item",
         "{\"type\":\"string\",\"code\":16,\"name\":\"mythbackend-url\",\"default\":null,"
         "\"short\":\"MythTV Backend Server URL\","},
        {"backend item marks", "\"advanced\":false,\"persistent\":true},"},
        {"Services user item",
         "{\"type\":\"string\",\"code\":16,\"name\":\"myth-services-user\",\"default\":null,"},
        {"Services password item, the last",
         "{\"type\":\"string\",\"code\":16,\"name\":\"myth-services-password\",\"default\":null,"
         "\"short\":\"MythTV Services API password\",\"long\":\"The password of that user.\","
         "\"advanced\":false,\"persistent\":false}]}"},
    };
    for (const row &w : rows)
        EXPECT_TRUE(contains(r.out, w.fragment)) << w.name << "\n" << describe(r);
    EXPECT_EQ(count_lines(r.out), 1u) << "one JSON document on one line";
}

TEST_F(Zem, UsageErrorsExitTwo)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {"no command", {}, "no command"},
        {"unknown command", {"dance"}, "unknown command dance"},
        {"unknown option", {"--frobnicate", "modules"}, "unknown option --frobnicate"},
        {"missing value", {"modules", "--plugin-path"}, "--plugin-path needs a value"},
        {"play without URL", {"play"}, "takes one URL"},
        {"info with two URLs", {"info", "myth://a/b", "myth://a/c"}, "takes one URL"},
        {"seek not a number", {"play", "myth://h/f", "-o", "x", "--seek", "ten"}, "--seek"},
        {"negative seek", {"play", "myth://h/f", "-o", "x", "--seek", "-1"}, "--seek"},
        {"read size zero", {"play", "myth://h/f", "-o", "x", "--read-size", "0"}, "--read-size"},
        {"seek and seekpoint", {"play", "myth://h/f", "-o", "x", "--seek", "1", "--seekpoint", "1"},
         "exclude each other"},
        {"m3u and json", {"list", "--m3u", "--json"}, "exclude each other"},
        {"m3u on info", {"info", "myth://h/f", "--m3u"}, "takes no option --m3u"},
        {"output on list", {"list", "-o", "x"}, "takes no option -o"},
        {"caching not a number", {"--myth-caching", "lots", "modules"}, "--myth-caching"},
        {"timeout zero", {"--network-timeout", "0", "modules"}, "--network-timeout"},
        {"config alone", {"config"}, "zem config get NAME"},
        {"config set without value", {"config", "set", "myth-caching"}, "zem config get NAME"},
        {"config unknown setting", {"config", "set", "no-such-setting", "1"}, "no-such-setting"},
        {"config integer not a number", {"config", "set", "myth-caching", "fast"}, "whole number"},
        {"a flag with a value", {"list", "--json=yes"}, "--json takes no value"},
        {"an empty output name", {"play", "myth://h/f", "-o", ""}, "-o needs a file name"},
        {"an argument too many", {"list", "x"}, "zem list takes no arguments"},
        {"an option of another command", {"info", "myth://h/f", "--duration", "5"},
         "zem info takes no option --duration"},
        {"a long spelling named by its short one", {"list", "--output=x"}, "takes no option -o"},
        {"no options after --", {"--", "-v"}, "unknown command -v"},
    };
    for (const row &w : rows) {
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 2) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, w.message)) << w.name << "\n" << describe(r);
        EXPECT_EQ(count_lines(r.err), 1u) << w.name << ": one line\n" << describe(r);
        EXPECT_TRUE(r.out.empty()) << w.name << "\n" << describe(r);
    }
    EXPECT_TRUE(zemrc().empty()) << "a refused config set stores nothing";
}

TEST_F(Zem, HelpAndVersion)
{
    run_result r = zem({"--help"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "zem play URL")) << describe(r);
    r = zem({"--version"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.compare(0, 4, "zem "), 0) << describe(r);
}

/* The completion asks zem what may come at a place of the command line;
 * every option it offers a command is one the parser takes there, and every
 * other option the parser refuses there. */
TEST_F(Zem, CompletionOffersWhatTheParserTakes)
{
    auto offered = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "--complete");
        run_result r = zem(words);
        EXPECT_EQ(r.status, 0) << describe(r);
        std::vector<std::string> out;
        size_t i_start = 0;
        for (size_t i; (i = r.out.find('\n', i_start)) != std::string::npos; i_start = i + 1)
            out.push_back(r.out.substr(i_start, i - i_start));
        return out;
    };
    auto has = [](const std::vector<std::string> &v, const char *psz) {
        return std::find(v.begin(), v.end(), psz) != v.end();
    };
    struct row {
        const char *name;
        std::vector<std::string> words;
        std::vector<const char *> in, out;
    } rows[] = {
        {"first word: commands and global options", {""},
         {"modules", "list", "info", "channels", "play", "config", "--plugin-path", "-v", "--help"},
         {"--json", "-o", "--complete"}},
        {"the options of play", {"play", "-"}, {"-o", "--seek", "--duration", "--log-file"},
         {"--json", "--m3u"}},
        {"the options of list", {"--network-timeout", "5", "list", ""}, {"--json", "--m3u", "-v"},
         {"-o", "list"}},
        {"the URL of info", {"info", ""}, {"@recordings"}, {"--json"}},
        {"nothing after the URL but options", {"play", "myth://h/f", ""}, {}, {"@recordings"}},
        {"a folder", {"modules", "--plugin-path", ""}, {"@dirs"}, {}},
        {"a file", {"play", "u", "--output", "x"}, {"@files"}, {}},
        {"a number", {"play", "u", "--seek", ""}, {}, {"@files", "--seek"}},
        {"config verbs", {"-v", "config", ""}, {"get", "set", "unset", "list"}, {"--json"}},
        {"setting names", {"config", "unset", "my"}, {"@settings"}, {}},
        {"nothing after config list", {"config", "list", ""}, {}, {"@settings"}},
        {"a setting's value is no option", {"config", "set", "myth-caching", "-"}, {}, {"-v"}},
        {"an unknown command", {"dance", ""}, {}, {"-v"}},
    };
    for (const row &w : rows) {
        std::vector<std::string> got = offered(w.words);
        for (const char *psz : w.in)
            EXPECT_TRUE(has(got, psz)) << w.name << ": " << psz << " not offered";
        for (const char *psz : w.out)
            EXPECT_FALSE(has(got, psz)) << w.name << ": " << psz << " offered";
    }

    /* Against the parser: a command option offered to a command passes its
     * check there (the arguments' check fails after it); one not offered
     * is refused. The global options are offered and taken alike
     * everywhere. */
    std::vector<std::string> globals = offered({""});
    std::vector<std::string> every;
    for (const char *psz_command : {"play", "list"})
        for (const std::string &opt : offered({psz_command, "-"}))
            if (!has(globals, opt.c_str()) && !has(every, opt.c_str()))
                every.push_back(opt);
    EXPECT_EQ(every.size(), 13u) << "the options of play and list";
    for (const char *psz_command : {"modules", "list", "info", "play"}) {
        std::vector<std::string> taken = offered({psz_command, "-"});
        for (const std::string &opt : every) {
            std::vector<std::string> args = {psz_command, opt};
            if (opt != "--json" && opt != "--m3u")
                args.push_back(opt == "--skip" ? "all" : "1");
            args.insert(args.end(), {"a", "b"});
            run_result r = zem(args);
            EXPECT_EQ(r.status, 2) << describe(r);
            if (has(taken, opt.c_str()))
                EXPECT_TRUE(contains(r.err, "zem " + std::string(psz_command) + " takes no arg") ||
                            contains(r.err, "takes one URL"))
                    << psz_command << " " << opt << "\n" << describe(r);
            else
                EXPECT_TRUE(contains(r.err, "takes no option")) << psz_command << " " << opt << "\n"
                                                                << describe(r);
        }
    }
}

/* The man page's headings come from the same declaration; a text for an
 * option that zem does not take stops the build. */
TEST_F(Zem, ManPageFromTheDeclaration)
{
    const std::string in = home.path + "/page.1.in", out = home.path + "/page.1";
    ztest::write_file(in, ".SH COMMANDS\n@commands@\n@text play@\nPlays.\n@end@\n"
                          ".SH OPTIONS\n@options@\n@text -v@\nMore.\n@end@\n.SH END\n");
    run_result r = zem({"--man-page", in, out});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string page = ztest::read_file(out);
    for (const char *psz : {".TP\n\\fBplay\\fR \\fIURL\\fR [\\fB\\-o\\fR\\ \\fIFILE\\fR]",
                            "[\\fB\\-\\-duration\\fR\\ \\fIS\\fR] ",
                            "[\\fB\\-\\-skip\\fR\\ \\fIWHAT\\fR]\nPlays.\n",
                            ".TP\n\\fBchannels\\fR [\\fB\\-\\-json\\fR]\nthe channels",
                            ".TP\n\\fBconfig set\\fR \\fINAME\\fR \\fIVALUE\\fR\nstore a setting\n",
                            ".TP\n\\fB\\-v\\fR, \\fB\\-vv\\fR\nMore.\n",
                            ".TP\n\\fB\\-\\-plugin\\-path\\fR \\fIDIR\\fR\nalso load",
                            ".SH COMMANDS\n.TP\n", ".SH END\n"})
        EXPECT_TRUE(contains(page, psz)) << psz << "\n" << page;
    EXPECT_FALSE(contains(page, "@")) << page;

    ztest::write_file(in, "@commands@\n@text --frobnicate@\nNo such.\n@end@\n");
    r = zem({"--man-page", in, out});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "--frobnicate")) << describe(r);
}

TEST_F(Zem, FailedOpensExitOne)
{
    ztest::dead_port dead;
    ASSERT_GT(dead.port, 0);
    std::string d = std::to_string(dead.port);
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> messages;
    } rows[] = {
        {"unknown scheme", {"info", "ftp://127.0.0.1/x.mpg"}, {"no module takes ftp://", "myth://"}},
        {"unknown scheme on play", {"play", "http://127.0.0.1/x", "-o", "-"}, {"no module takes http://"}},
        {"not a URL", {"info", "recording.mpg"}, {"not a URL", "recording.mpg"}},
        {"scheme without slashes", {"play", "myth:recording.mpg", "-o", "-"}, {"not a URL"}},
        {"unreachable backend", {"--network-timeout", "5000", "info", "myth://127.0.0.1:" + d + "/1001_x.mpg"},
         {"zem: cannot open myth://127.0.0.1:" + d + "/1001_x.mpg: 127.0.0.1 port " + d +
          " refused the connection"}},
        {"a name that does not resolve", {"info", "myth://" + std::string(70, 'm') + "/1001_x.mpg"},
         {"the name " + std::string(70, 'm') + " does not resolve"}},
        {"unreachable backend on play",
         {"--network-timeout", "5000", "play", "myth://127.0.0.1:" + d + "/1001_x.mpg", "-o", "-"},
         {"cannot open"}},
        {"password never printed",
         {"--network-timeout", "5000", "info", "myth://mythtv:s3cret@127.0.0.1:" + d + "/f.mpg"},
         {"myth://mythtv:***@127.0.0.1:"}},
        {"password holding at signs never printed",
         {"--network-timeout", "5000", "info", "myth://mythtv:s3c@r3t@x@127.0.0.1:" + d + "/1001_x.mpg"},
         {"myth://mythtv:***@127.0.0.1:" + d + "/1001_x.mpg: 127.0.0.1 port " + d +
          " refused the connection"}},
    };
    for (const row &w : rows) {
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 1) << w.name << "\n" << describe(r);
        for (const std::string &m : w.messages)
            EXPECT_TRUE(contains(r.err, m)) << w.name << ": " << m << "\n" << describe(r);
        for (const char *psz_secret : {"s3cret", "s3c", "r3t"})
            EXPECT_FALSE(contains(r.err + r.out, psz_secret)) << w.name << "\n" << describe(r);
        EXPECT_TRUE(r.out.empty()) << w.name << "\n" << describe(r);
        /* the program's own line is one; the module may add its own lines */
        size_t n_zem = 0;
        for (size_t p = 0; (p = r.err.find("zem: ", p)) != std::string::npos; p++)
            n_zem++;
        EXPECT_EQ(n_zem, 1u) << w.name << "\n" << describe(r);
    }
}

TEST_F(Zem, MissingPluginFolder)
{
    ztest::temp_dir empty;
    run_result r = zem({"--plugin-path", empty.path, "modules"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "no plug-in could be loaded")) << describe(r);
    EXPECT_TRUE(contains(r.err, empty.path)) << describe(r);
}

/* Without a backend the discovery adds a stand-in item; that is no
 * recording: list says how to set the backend and fails, printing nothing. */
TEST_F(Zem, ListWithoutBackendSaysHowToSetIt)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
    } rows[] = {
        {"plain", {"list"}},
        {"empty url is unset", {"--mythbackend-url", "", "list"}},
        {"json", {"list", "--json"}},
        {"m3u", {"list", "--m3u"}},
    };
    for (const row &w : rows) {
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 1) << w.name << "\n" << describe(r);
        EXPECT_EQ(r.out, "") << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "zem config set mythbackend-url")) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "--mythbackend-url")) << w.name << "\n" << describe(r);
        EXPECT_EQ(count_lines(r.err), 1u) << w.name << "\n" << describe(r);
    }
}

TEST_F(Zem, ListUnreachableBackendExitsOne)
{
    ztest::dead_port dead;
    std::string url = "myth://127.0.0.1:" + std::to_string(dead.port) + "/";
    for (const char *psz_form : {"", "--json", "--m3u"}) {
        std::vector<std::string> args = {"--network-timeout", "5000", "--mythbackend-url", url,
                                         "list"};
        if (*psz_form)
            args.push_back(psz_form);
        run_result r = zem(args);
        EXPECT_EQ(r.status, 1) << psz_form << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "zem: the recordings cannot be listed")) << psz_form << "\n"
                                                                           << describe(r);
        EXPECT_TRUE(r.out.empty()) << psz_form << "\n" << describe(r);
    }
}

TEST_F(Zem, ConfigStoresAndCommandLineWins)
{
    ztest::dead_port dead;
    std::string dead_url = "myth://mythtv:pw@127.0.0.1:" + std::to_string(dead.port) + "/";

    run_result r = zem({"config", "get", "mythbackend-url"});
    EXPECT_EQ(r.status, 1) << "nothing stored yet\n" << describe(r);
    EXPECT_TRUE(contains(r.err, "not stored")) << describe(r);

    r = zem({"config", "set", "mythbackend-url", dead_url});
    ASSERT_EQ(r.status, 0) << describe(r);
    r = zem({"config", "set", "myth-caching", "1500"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(zemrc(), "mythbackend-url=" + dead_url + "\nmyth-caching=1500\n");

    r = zem({"config", "get", "mythbackend-url"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, dead_url + "\n") << "config get prints what was stored, password and all";

    /* The stored backend is used: it is unreachable, so list fails, and the
     * failure does not show its password. */
    r = zem({"--network-timeout", "5000", "list"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_FALSE(contains(r.err, ":pw@")) << describe(r);

    /* The command line wins over the file: an empty backend means none. */
    r = zem({"--mythbackend-url", "", "list", "--json"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "no backend is set")) << describe(r);
    EXPECT_EQ(r.out, "") << describe(r);
}

} // namespace

namespace {

TEST_F(Zem, LogFileTakesEveryLevel)
{
    ztest::dead_port dead;
    std::string log = home.path + "/zem.log";
    run_result r = zem({"--log-file", log, "--network-timeout", "5000", "info",
                        "myth://127.0.0.1:" + std::to_string(dead.port) + "/1001_x.mpg"});
    EXPECT_EQ(r.status, 1) << describe(r);
    std::string text = ztest::read_file(log);
    EXPECT_TRUE(contains(text, "access_myth error: ")) << text;
    EXPECT_TRUE(contains(text, "access_myth debug: ")) << "debug lines reach the file\n" << text;
    EXPECT_FALSE(contains(r.err, "access_myth debug: ")) << "but not stderr by default\n"
                                                          << describe(r);

    r = zem({"--log-file", home.path + "/no/such/folder/zem.log", "modules"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "cannot write the log file")) << describe(r);
}

} // namespace

#ifdef MYTHSIM_BIN
namespace {

using ztest::noise;
using ztest::synthetic_bytes;

const char *const NEWS = "1001_20261222200000.mpg";
const size_t NEWS_SIZE = 300000;
const char *const BARE = "1002_20261222210000.mpg";
const char *const SYNTH = "2001_20261221120000.mpg";
const uint64_t SYNTH_SIZE = 1000003;

/* A backend with a folder of two recordings (one with a sidecar: names,
 * commercial breaks and a seek table; one with none) and a synthetic one. */
class ZemSim : public Zem {
protected:
    ztest::temp_dir root;
    ztest::simulator sim;
    std::string news;

    void SetUp() override
    {
        news = noise(NEWS_SIZE, 7);
        ASSERT_TRUE(ztest::write_file(root.path + "/" + NEWS, news));
        /* Seek entries every 10 frames, 6000 bytes apart: the breaks at
         * frames 100-200 and 400-450 start at bytes 60000 and 240000. */
        ASSERT_TRUE(ztest::write_file(root.path + "/" + NEWS + ".meta",
                                      "title = Evening News\n"
                                      "subtitle = Part \"One\"\n"
                                      "description = Caf\xc3\xa9 talk\n"
                                      "category = News\n"
                                      "channame = Sim One\n"
                                      "recstart = 2026-12-22T20:00:00Z\n"
                                      "recend = 2026-12-22T20:30:00Z\n"
                                      "commbreaks = 4:100, 5:200, 4:400, 5:450\n"
                                      "seektable = every 10 frames ~ 6000 bytes\n"));
        ASSERT_TRUE(ztest::write_file(root.path + "/" + BARE, noise(1000, 9)));
        start_sim({"--root", root.path, "--synthetic",
                   std::string(SYNTH) + ":" + std::to_string(SYNTH_SIZE)});
    }

    void start_sim(const std::vector<std::string> &args)
    {
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, args, &why)) << why;
    }

    /* Serves only the synthetic recording, as one still being written at
     * rate bytes a second. */
    void serve_growing(const std::string &rate)
    {
        sim.stop();
        start_sim({"--synthetic", std::string(SYNTH) + ":" + std::to_string(SYNTH_SIZE), "--grow",
                   std::string(SYNTH) + ":" + rate});
    }

    std::string backend() const { return "myth://127.0.0.1:" + std::to_string(sim.port) + "/"; }
    std::string url(const std::string &file) const { return backend() + file; }
};

TEST_F(ZemSim, ListShowsEveryRecording)
{
    run_result r = zem({"--mythbackend-url", backend(), "list", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    struct row {
        const char *name;
        std::string fragment;
    } rows[] = {
        {"news item",
         "{\"uri\":\"" + url(NEWS) + "\",\"name\":\"Evening News: Part \\\"One\\\"\",\"type\":\"file\","
         "\"duration\":1800000000,\"meta\":{\"Description\":\"Caf\xc3\xa9 talk\",\"Genre\":\"News\","
         "\"Album\":\"Evening News\",\"ArtworkURL\":\"" + url(NEWS) + ".png\"},"
         "\"category\":null,\"group\":\"Default\",\"flags\":[\"commflagged\"]}"},
        {"recording without sidecar", "{\"uri\":\"" + url(BARE) + "\",\"name\":\"1002_20261222210000: \""},
        {"synthetic", "{\"uri\":\"" + url(SYNTH) + "\""},
    };
    for (const row &w : rows)
        EXPECT_TRUE(contains(r.out, w.fragment)) << w.name << "\n" << describe(r);
    EXPECT_FALSE(contains(r.err, "mythbackend-url")) << "no placeholder hint\n" << describe(r);

    r = zem({"--mythbackend-url", backend(), "list"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(count_lines(r.out), 3u) << describe(r);
    EXPECT_TRUE(contains(r.out, "Evening News: Part \"One\"")) << describe(r);
    EXPECT_TRUE(contains(r.out, "30:00  " + url(NEWS) + "\n")) << describe(r);

    /* the stored setting is used when the command line gives none */
    ASSERT_EQ(zem({"config", "set", "mythbackend-url", backend()}).status, 0);
    r = zem({"list", "--m3u"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.compare(0, 8, "#EXTM3U\n"), 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "#EXTINF:1800,Evening News: Part \"One\"\n" + url(NEWS) + "\n"))
        << describe(r);
    EXPECT_EQ(count_lines(r.out), 7u) << "header and two lines per item\n" << describe(r);
}

TEST_F(ZemSim, InfoShowsEntriesTitlesAndCutList)
{
    run_result r = zem({"info", url(NEWS), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    struct row {
        const char *name;
        std::string fragment;
    } rows[] = {
        {"uri and name",
         "{\"uri\":\"" + url(NEWS) + "\",\"name\":\"Evening News: Part \\\"One\\\"\",\"meta\":{"},
        {"first entries in order",
         "\"info\":[{\"category\":\"MythTV\",\"name\":\"Myth Protocol\",\"value\":\"56\"},"
         "{\"category\":\"MythTV\",\"name\":\"Title\",\"value\":\"Evening News\"},"
         "{\"category\":\"MythTV\",\"name\":\"Sub title\",\"value\":\"Part \\\"One\\\"\"},"},
        {"channel", "{\"category\":\"MythTV\",\"name\":\"Channel\",\"value\":\"Sim One\"}"},
        {"file size ends the nine, the recording's group and flags follow",
         "{\"category\":\"MythTV\",\"name\":\"File size\",\"value\":\"0 MB\"},"
         "{\"category\":\"MythTV Recording\",\"name\":\"Group\",\"value\":\"Default\"},"
         "{\"category\":\"MythTV Recording\",\"name\":\"Flags\",\"value\":\"commflagged\"}],"},
        {"size and abilities",
         "\"size\":300000,\"duration\":-1,\"can_seek\":true,\"can_fastseek\":false,\"can_pause\":true,"
         "\"can_control_pace\":true,\"pts_delay\":600000,"},
        {"cut list",
         "\"titles\":[{\"name\":\"Cuts\",\"menu\":true,\"length\":0,\"size\":0,\"seekpoints\":["
         "{\"name\":\"Start\",\"byte_offset\":0,\"time_offset\":-1,\"level\":0,\"source\":null},"
         "{\"name\":\"Commercial\",\"byte_offset\":60000,\"time_offset\":-1,\"level\":0,\"source\":\"index\"},"
         "{\"name\":\"Show\",\"byte_offset\":120000,\"time_offset\":-1,\"level\":0,\"source\":\"index\"},"
         "{\"name\":\"Commercial\",\"byte_offset\":240000,\"time_offset\":-1,\"level\":0,\"source\":\"index\"},"
         "{\"name\":\"Show\",\"byte_offset\":270000,\"time_offset\":-1,\"level\":0,\"source\":\"index\"}]}],"
         "\"resume\":null,\"media\":null}\n"},
    };
    for (const row &w : rows)
        EXPECT_TRUE(contains(r.out, w.fragment)) << w.name << "\n" << describe(r);

    r = zem({"info", url(NEWS)});
    ASSERT_EQ(r.status, 0) << describe(r);
    /* 60 columns over 300000 bytes, 5000 bytes each: breaks at columns
     * 12-23 and 48-53. */
    std::string bar = std::string(12, '=') + std::string(12, '#') + std::string(24, '=') +
                      std::string(6, '#') + std::string(6, '=');
    EXPECT_TRUE(contains(r.out, "  |" + bar + "|\n")) << describe(r);
    for (const char *psz : {"Name: Evening News: Part \"One\"", "Myth Protocol:", "Sub title:",
                            "Title 0: \"Cuts\" (menu), 5 seekpoints", "Commercial", "300000 bytes",
                            "Caching delay: 600 ms"})
        EXPECT_TRUE(contains(r.out, psz)) << psz << "\n" << describe(r);
}

TEST_F(ZemSim, CachingSettingFromFileAndCommandLine)
{
    struct row {
        const char *name;
        const char *stored;  /* null: nothing stored */
        std::vector<std::string> options;
        const char *delay;
    } rows[] = {
        {"default", nullptr, {}, "\"pts_delay\":600000,"},
        {"stored", "900", {}, "\"pts_delay\":900000,"},
        {"command line", nullptr, {"--myth-caching", "1500"}, "\"pts_delay\":1500000,"},
        {"command line wins", "900", {"--myth-caching", "1500"}, "\"pts_delay\":1500000,"},
    };
    for (const row &w : rows) {
        ztest::write_file(home.path + "/config/zem/zemrc", "");
        if (w.stored != nullptr) {
            ASSERT_EQ(zem({"config", "set", "myth-caching", w.stored}).status, 0) << w.name;
        }
        std::vector<std::string> args = w.options;
        args.insert(args.end(), {"info", url(NEWS), "--json"});
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, w.delay)) << w.name << "\n" << describe(r);
    }
}

TEST_F(ZemSim, PlayIsByteExact)
{
    std::string synth = synthetic_bytes(0, SYNTH_SIZE);
    struct row {
        const char *name;
        std::string file;
        std::vector<std::string> options;
        std::string expected;
    } rows[] = {
        {"whole recording", NEWS, {}, news},
        {"small reads", NEWS, {"--read-size", "777"}, news},
        {"seek", NEWS, {"--seek", "123457"}, news.substr(123457)},
        {"seek to the end", NEWS, {"--seek", std::to_string(NEWS_SIZE)}, ""},
        {"seekpoint of the first break", NEWS, {"--seekpoint", "1"}, news.substr(60000)},
        {"seekpoint of the second break", NEWS, {"--seekpoint", "3"}, news.substr(240000)},
        {"seekpoint of the start", NEWS, {"--seekpoint", "0"}, news},
        {"max bytes", NEWS, {"--max-bytes", "5000"}, news.substr(0, 5000)},
        {"max bytes after a seek", NEWS, {"--seek", "1000", "--max-bytes", "70000"},
         news.substr(1000, 70000)},
        {"max bytes zero", NEWS, {"--max-bytes", "0"}, ""},
        {"synthetic of an odd size", SYNTH, {}, synth},
        {"synthetic with large reads", SYNTH, {"--read-size", "1000000"}, synth},
    };
    for (const row &w : rows) {
        std::string out = home.path + "/out.mpg";
        std::vector<std::string> args = {"play", url(w.file), "-o", out};
        args.insert(args.end(), w.options.begin(), w.options.end());
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        std::string got = ztest::read_file(out);
        EXPECT_EQ(got.size(), w.expected.size()) << w.name << "\n" << describe(r);
        EXPECT_TRUE(got == w.expected) << w.name << ": content differs";
        EXPECT_FALSE(contains(r.err, "\r")) << w.name << ": no progress bar off a terminal";
        EXPECT_TRUE(r.out.empty()) << w.name;
    }

    /* to stdout with -o -, and when -o is missing and stdout is a pipe */
    for (bool b_dash : {true, false}) {
        std::vector<std::string> args = {"play", url(NEWS)};
        if (b_dash)
            args.insert(args.end(), {"-o", "-"});
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(r.out == news) << (b_dash ? "-o -" : "no -o") << ": stdout differs ("
                                   << r.out.size() << " bytes)";
    }
}

TEST_F(ZemSim, PlayFailuresSayWhat)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {"seekpoint out of range", {"play", url(NEWS), "-o", "-", "--seekpoint", "5"},
         "has no seekpoint 5 (it has 5)"},
        {"output not writable", {"play", url(NEWS), "-o", home.path + "/no/such/dir/x.mpg"},
         "cannot write"},
    };
    for (const row &w : rows) {
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 1) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, w.message)) << w.name << "\n" << describe(r);
        EXPECT_TRUE(r.out.empty()) << w.name << "\n" << describe(r);
    }
}

/* A backend that closes each data connection early: the stream connects
 * again where it stopped, each time, and the file arrives whole; -v tells
 * each new connection. */
class ZemShortSim : public ZemSim {
protected:
    void SetUp() override
    {
        ZemSim::SetUp();
        sim.stop();
        start_sim({"--root", root.path, "--data-fault", "close-after:100000"});
    }
};

TEST_F(ZemShortSim, AStreamConnectsAgainWhereItStopped)
{
    std::string out = home.path + "/short.mpg";
    run_result r = zem({"play", url(NEWS), "-o", out});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == news) << "every byte in place";
    r = zem({"-v", "play", url(NEWS), "-o", out});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "granted bytes still to come: connecting to 127.0.0.1:" +
                                    std::to_string(sim.port) + " again to go on at byte 100000"))
        << describe(r);
    EXPECT_TRUE(contains(r.err, "again to go on at byte 200000")) << describe(r);

    /* stopping at --max-bytes before the fault is success */
    r = zem({"play", url(NEWS), "-o", out, "--max-bytes", "50000"});
    EXPECT_EQ(r.status, 0) << describe(r);
}

/* A recording still being written: the stream follows it to its end. */
class ZemGrowingSim : public ZemSim {
protected:
    void SetUp() override
    {
        ZemSim::SetUp();
        /* 400000 bytes a second up to 1000003: about two and a half seconds */
        serve_growing("400000");
    }
};

TEST_F(ZemGrowingSim, GrowingRecordingIsReadToItsEnd)
{
    std::string out = home.path + "/growing.mpg";
    run_result r = zem({"play", url(SYNTH), "-o", out}, 90);
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string got = ztest::read_file(out);
    EXPECT_EQ(got.size(), (size_t)SYNTH_SIZE) << describe(r);
    EXPECT_TRUE(got == synthetic_bytes(0, SYNTH_SIZE)) << "content differs";
}

} // namespace
#endif

#ifdef MYTHSIM_BIN
namespace {

TEST_F(ZemSim, ProgressBarOnlyOnATerminal)
{
    std::string out = home.path + "/bar.mpg";
    std::vector<std::string> args = {ZEM_BIN, "play", url(NEWS), "-o", out};
    run_result r = ztest::run(args, env(), 60, true);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == news) << "content differs";
    /* the last state: everything read, in the last part of the cut list */
    for (const char *psz : {"\r", "100%", "300 kB of 300 kB", "Show"})
        EXPECT_TRUE(contains(r.err, psz)) << psz << "\n" << describe(r);
}

} // namespace
#endif

#ifdef MYTHSIM_BIN
namespace {

/* Backends that misbehave: each row is a simulator of its own. */
TEST_F(Zem, MisbehavingBackends)
{
    ztest::temp_dir root;
    /* a title that would clear the screen and a tab, as a hostile backend may send */
    ASSERT_TRUE(ztest::write_file(root.path + "/" + NEWS, noise(20000, 3)));
    ASSERT_TRUE(ztest::write_file(root.path + "/" + NEWS + ".meta",
                                  "title = Bad\x1b[2JTitle\n"
                                  "subtitle = tab\there\n"));
    struct row {
        const char *name;
        std::vector<std::string> sim_args;
        std::vector<std::string> zem_args; /* URL_OF_NEWS and BACKEND are replaced */
        int i_status;
        std::vector<std::string> in_out, in_err, not_in_out;
    } rows[] = {
        {"control characters in a plain list",
         {},
         {"--mythbackend-url", "BACKEND", "list"},
         0,
         {"Bad?[2JTitle: tab?here"},
         {},
         {"\x1b", "\t"}},
        {"control characters in a JSON list",
         {},
         {"--mythbackend-url", "BACKEND", "list", "--json"},
         0,
         {"\"name\":\"Bad\\u001b[2JTitle: tab\\there\""},
         {},
         {"\x1b", "\t"}},
        {"control characters in info",
         {},
         {"info", "URL_OF_NEWS"},
         0,
         {"Name: Bad?[2JTitle: tab?here"},
         {},
         {"\x1b", "\t"}},
        {"silent announcement",
         {"--fault", "ANN:1+:silent"},
         {"--network-timeout", "1000", "info", "URL_OF_NEWS"},
         1,
         {},
         {"zem: cannot open"},
         {}},
        {"file transfer refused",
         {"--fault", "ANN:1+:close-before-reply:filetransfer"},
         {"--network-timeout", "1000", "play", "URL_OF_NEWS", "-o", "-"},
         1,
         {},
         {"zem: cannot open"},
         {}},
        /* The stream connects again and gets it all. */
        {"block request unanswered once",
         {"--fault", "REQUEST_BLOCK:1:silent"},
         {"--network-timeout", "1000", "play", "URL_OF_NEWS", "-o", "-"},
         0,
         {},
         {},
         {}},
        {"version refused twice", {"--proto", "40"}, {"--network-timeout", "1000", "info", "URL_OF_NEWS"}, 1, {}, {"zem: cannot open", "Protocol mismatch"}, {}},
    };
    for (const row &w : rows) {
        ztest::simulator sim;
        std::vector<std::string> sim_args = {"--root", root.path};
        sim_args.insert(sim_args.end(), w.sim_args.begin(), w.sim_args.end());
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, sim_args, &why)) << w.name << ": " << why;
        std::string backend = "myth://127.0.0.1:" + std::to_string(sim.port) + "/";
        std::vector<std::string> args;
        for (const std::string &a : w.zem_args)
            args.push_back(a == "BACKEND" ? backend : a == "URL_OF_NEWS" ? backend + NEWS : a);
        run_result r = zem(args);
        EXPECT_EQ(r.status, w.i_status) << w.name << "\n" << describe(r);
        for (const std::string &s : w.in_out)
            EXPECT_TRUE(contains(r.out, s)) << w.name << ": " << s << "\n" << describe(r);
        for (const std::string &s : w.in_err)
            EXPECT_TRUE(contains(r.err, s)) << w.name << ": " << s << "\n" << describe(r);
        for (const std::string &s : w.not_in_out)
            EXPECT_FALSE(contains(r.out, s)) << w.name << "\n" << describe(r);
    }
}

} // namespace
#endif

#ifdef MYTHSIM_BIN
namespace {

bool ipv6_loopback_usable()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in6 sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool b_ok = bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return b_ok;
}

/* A backend on [::1]: the listed URIs carry the bracketed address and open
 * again as they are. */
TEST_F(Zem, Ipv6LoopbackBackend)
{
    if (!ipv6_loopback_usable())
        GTEST_SKIP() << "no IPv6 loopback here";
    ztest::simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN,
                          {"--synthetic", std::string(SYNTH) + ":70001", "--listen", "[::1]:0"}, &why))
        << why;
    std::string uri = "myth://[::1]:" + std::to_string(sim.port) + "/" + SYNTH;
    run_result r = zem({"--mythbackend-url", "myth://[::1]:" + std::to_string(sim.port) + "/",
                        "list", "--m3u"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "\n" + uri + "\n")) << describe(r);

    std::string out = home.path + "/v6.mpg";
    r = zem({"play", uri, "-o", out});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == synthetic_bytes(0, 70001)) << "content differs";
}

} // namespace
#endif

#ifdef MYTHSIM_BIN
namespace {

/* Both shortcuts of the access module open the same recording, whatever the
 * case of the scheme. */
TEST_F(ZemSim, EveryShortcutOpensTheRecording)
{
    struct row {
        const char *name, *scheme;
    } rows[] = {
        {"myth", "myth"},
        {"live tv shortcut", "mythlivetv"},
        {"upper case", "MYTH"},
    };
    for (const row &w : rows) {
        std::string u = std::string(w.scheme) + "://127.0.0.1:" + std::to_string(sim.port) + "/" + NEWS;
        run_result r = zem({"play", u, "-o", "-", "--max-bytes", "100000"});
        EXPECT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        EXPECT_TRUE(r.out == news.substr(0, 100000)) << w.name << ": content differs";
    }
}

} // namespace
#endif

#ifdef MYTHSIM_BIN
namespace {

TEST_F(ZemSim, VerbosityChoosesTheModuleLines)
{
    struct row {
        const char *name;
        std::vector<std::string> flags;
        bool b_info, b_debug;
    } rows[] = {
        {"default", {}, false, false},
        {"-v", {"-v"}, true, false},
        {"-vv", {"-vv"}, true, true},
        {"-v twice", {"-v", "-v"}, true, true},
    };
    for (const row &w : rows) {
        std::vector<std::string> args = w.flags;
        args.insert(args.end(), {"info", url(NEWS)});
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        EXPECT_EQ(contains(r.err, "access_myth info: MythBackend is Protocol Version 56"), w.b_info)
            << w.name << "\n" << describe(r);
        EXPECT_EQ(contains(r.err, "access_myth debug: "), w.b_debug) << w.name << "\n" << describe(r);
    }
}

TEST_F(Zem, EmptyLibraryIsSuccess)
{
    ztest::temp_dir root;
    ztest::simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN, {"--root", root.path}, &why)) << why;
    std::string backend = "myth://127.0.0.1:" + std::to_string(sim.port) + "/";
    struct row {
        const char *name, *form, *out;
    } rows[] = {
        {"plain", nullptr, ""},
        {"json", "--json", "[]\n"},
        {"m3u", "--m3u", "#EXTM3U\n"},
    };
    for (const row &w : rows) {
        std::vector<std::string> args = {"--mythbackend-url", backend, "list"};
        if (w.form != nullptr)
            args.push_back(w.form);
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        EXPECT_EQ(r.out, w.out) << w.name << "\n" << describe(r);
        EXPECT_FALSE(contains(r.err, "mythbackend-url")) << w.name << ": no placeholder hint\n"
                                                         << describe(r);
    }
}

} // namespace
#endif

namespace {

/* Lines of the settings file that no module can take are reported and
 * skipped; the rest still apply. */
TEST_F(Zem, BadSettingsLinesAreReportedAndSkipped)
{
    ASSERT_EQ(zem({"config", "set", "myth-caching", "700"}).status, 0);
    std::string path = home.path + "/config/zem/zemrc";
    ztest::write_file(path, ztest::read_file(path) +
                                "# a comment\nno-such-setting = 1\nmyth-caching = fast\n"
                                "mythbackend-url = \nmyth-caching 900\n");
    run_result r = zem({"list", "--json"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "ignored: no module has a setting no-such-setting")) << describe(r);
    EXPECT_TRUE(contains(r.err, "ignored: myth-caching needs a whole number, not 'fast'"))
        << describe(r);
    EXPECT_TRUE(contains(r.err, path + ":6: ignored: not a NAME=VALUE line")) << describe(r);
    EXPECT_TRUE(contains(r.err, "no backend is set")) << "an empty backend is none\n"
                                                      << describe(r);
    r = zem({"config", "get", "myth-caching"});
    EXPECT_EQ(r.out, "fast\n") << "the last line of a name is what is stored\n" << describe(r);
}

} // namespace

namespace {

TEST_F(Zem, ShortVersionHelpAndCategories)
{
    run_result r = zem({"-V"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.compare(0, 4, "zem "), 0) << describe(r);

    r = zem({"--help"});
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const char *psz : {"zem/zemrc", "exit status", "2 usage error", "config list",
                            "config unset", "ZEM_PLUGIN_PATH"})
        EXPECT_TRUE(contains(r.out, psz)) << psz << "\n" << describe(r);

    r = zem({"modules"});
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const char *psz : {"[category 4: Input]", "[subcategory 402: Input > Access modules]",
                            "[category 7: Playlist]",
                            "[subcategory 702: Playlist > Services discovery]"})
        EXPECT_TRUE(contains(r.out, psz)) << psz << "\n" << describe(r);
    EXPECT_TRUE(r.err.empty()) << describe(r);
}

/* Folders of plug-ins: the build tree's by default, each folder once, and a
 * folder the user names must hold one. */
TEST_F(Zem, PluginFolders)
{
    ztest::temp_dir empty;
    struct row {
        const char *name;
        std::vector<std::string> args;
        ztest::env_list env;
        int i_status;
        const char *err;
    } rows[] = {
        {"the build tree's by default", {"modules", "--json"}, {}, 0, nullptr},
        {"the same folder named again is loaded once",
         {"--plugin-path", ZEM_PLUGIN_DIR, "modules", "--json"},
         {{"ZEM_PLUGIN_PATH", std::string(ZEM_PLUGIN_DIR) + ":" + ZEM_PLUGIN_DIR}}, 0, nullptr},
        {"an empty folder in ZEM_PLUGIN_PATH", {"modules"}, {{"ZEM_PLUGIN_PATH", empty.path}}, 1,
         "no plug-in could be loaded"},
        {"a missing folder", {"--plugin-path", empty.path + "/none", "modules"}, {}, 1,
         "no such folder"},
    };
    for (const row &w : rows) {
        ztest::env_list e = env();
        e.insert(e.end(), w.env.begin(), w.env.end());
        std::vector<std::string> args = w.args;
        args.insert(args.begin(), ZEM_BIN);
        run_result r = ztest::run(args, e);
        EXPECT_EQ(r.status, w.i_status) << w.name << "\n" << describe(r);
        if (w.err != nullptr)
            EXPECT_TRUE(contains(r.err, w.err)) << w.name << "\n" << describe(r);
        else {
            size_t n = 0;
            for (size_t p = 0; (p = r.out.find("\"shortname\":\"MythTV\"", p)) != std::string::npos; p++)
                n++;
            EXPECT_EQ(n, 1u) << w.name << ": the plug-in is registered once\n" << describe(r);
        }
    }
}

/* zem config: one check of a value wherever it comes from, defaults shown,
 * every setting listed, a setting removed. */
TEST_F(Zem, ConfigListUnsetAndDefaults)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        int i_status;
        std::string out;      /* exact stdout */
        const char *err;      /* in stderr, or null for none at all */
        std::string zemrc;    /* the file afterwards */
    } rows[] = {
        {"get shows the default", {"config", "get", "myth-caching"}, 0, "600\n", nullptr, ""},
        {"get of a setting without default", {"config", "get", "mythbackend-url"}, 1, "",
         "has no default", ""},
        {"get of an unknown setting", {"config", "get", "no-such"}, 1, "", "no module has it", ""},
        {"list of defaults", {"config", "list"}, 0,
         "myth-caching=600  (default)\nmythbackend-url=  (not set, no default)\n"
         "myth-save-position=0  (default)\n"
         "myth-folders=none  (default)\nmyth-groups=  (default)\n"
         "myth-services-user=  (not set, no default)\nmyth-services-password=  (not set, no default)\n",
         nullptr, ""},
        {"folders are none, group or title", {"config", "set", "myth-folders", "series"}, 2, "",
         "myth-folders is none, group or title, not 'series'", ""},
        {"a value that starts with '-' is a value", {"config", "set", "myth-caching", "-5"}, 2, "",
         "myth-caching needs a whole number, not '-5'", ""},
        {"a value beyond the option's range", {"config", "set", "myth-caching", "99999999999999"},
         2, "", "myth-caching needs a whole number, not '99999999999999'", ""},
        {"the option refuses it alike", {"--myth-caching", "99999999999999", "modules"}, 2, "",
         "--myth-caching needs a whole number, not '99999999999999'", ""},
        {"a backend URL without a host", {"config", "set", "mythbackend-url", "myth://"}, 2, "",
         "mythbackend-url needs a URL like myth://HOST[:PORT]/", ""},
        {"the option refuses it alike", {"--mythbackend-url", "myth://", "list"}, 2, "",
         "--mythbackend-url needs a URL like myth://HOST[:PORT]/", ""},
        {"a backend URL of another scheme", {"config", "set", "mythbackend-url", "http://h/"}, 2,
         "", "needs a URL like", ""},
        {"a refused backend URL hides a password holding an at sign",
         {"config", "set", "mythbackend-url", "myth://u:p@ss@/"}, 2, "", "not 'myth://u:***@/'", ""},
        {"set", {"config", "set", "myth-caching", "1200"}, 0, "", nullptr, "myth-caching=1200\n"},
        {"get shows what is stored", {"config", "get", "myth-caching"}, 0, "1200\n", nullptr,
         "myth-caching=1200\n"},
        {"set with a password", {"config", "set", "mythbackend-url", "myth://u:pw@h:6544/"}, 0, "",
         nullptr, "myth-caching=1200\nmythbackend-url=myth://u:pw@h:6544/\n"},
        {"list shows stored values, no password", {"config", "list"}, 0,
         "myth-caching=1200  (stored in ZEMRC)\nmythbackend-url=myth://u:***@h:6544/  (stored in ZEMRC)\n"
         "myth-save-position=0  (default)\n"
         "myth-folders=none  (default)\nmyth-groups=  (default)\n"
         "myth-services-user=  (not set, no default)\nmyth-services-password=  (not set, no default)\n",
         nullptr, "myth-caching=1200\nmythbackend-url=myth://u:pw@h:6544/\n"},
        {"set the Services password", {"config", "set", "myth-services-password", "s3cr=t"}, 0, "",
         nullptr, "myth-caching=1200\nmythbackend-url=myth://u:pw@h:6544/\nmyth-services-password=s3cr=t\n"},
        {"list shows that a Services password is stored, not which", {"config", "list"}, 0,
         "myth-caching=1200  (stored in ZEMRC)\nmythbackend-url=myth://u:***@h:6544/  (stored in ZEMRC)\n"
         "myth-save-position=0  (default)\n"
         "myth-folders=none  (default)\nmyth-groups=  (default)\n"
         "myth-services-user=  (not set, no default)\nmyth-services-password=***  (stored in ZEMRC)\n",
         nullptr, "myth-caching=1200\nmythbackend-url=myth://u:pw@h:6544/\nmyth-services-password=s3cr=t\n"},
        {"get does not print it", {"config", "get", "myth-services-password"}, 1, "",
         "its value is private and not shown",
         "myth-caching=1200\nmythbackend-url=myth://u:pw@h:6544/\nmyth-services-password=s3cr=t\n"},
        {"unset it", {"config", "unset", "myth-services-password"}, 0, "", nullptr,
         "myth-caching=1200\nmythbackend-url=myth://u:pw@h:6544/\n"},
        {"unset", {"config", "unset", "myth-caching"}, 0, "", nullptr,
         "mythbackend-url=myth://u:pw@h:6544/\n"},
        {"unset again is no error", {"config", "unset", "myth-caching"}, 0, "", nullptr,
         "mythbackend-url=myth://u:pw@h:6544/\n"},
        {"unset of an unknown setting", {"config", "unset", "no-such"}, 2, "", "no module has a setting",
         "mythbackend-url=myth://u:pw@h:6544/\n"},
        {"the default is back", {"config", "get", "myth-caching"}, 0, "600\n", nullptr,
         "mythbackend-url=myth://u:pw@h:6544/\n"},
        {"list with a verb too many", {"config", "list", "x"}, 2, "", "zem config list",
         "mythbackend-url=myth://u:pw@h:6544/\n"},
    };
    const std::string path = home.path + "/config/zem/zemrc";
    for (const row &w : rows) {
        run_result r = zem(w.args);
        std::string out = w.out;
        for (size_t p; (p = out.find("ZEMRC")) != std::string::npos;)
            out.replace(p, 5, path);
        EXPECT_EQ(r.status, w.i_status) << w.name << "\n" << describe(r);
        EXPECT_EQ(r.out, out) << w.name << "\n" << describe(r);
        if (w.err == nullptr)
            EXPECT_EQ(r.err, "") << w.name << "\n" << describe(r);
        else
            EXPECT_TRUE(contains(r.err, w.err)) << w.name << "\n" << describe(r);
        EXPECT_EQ(zemrc(), w.zemrc) << w.name;
    }

    /* On a terminal, get says where the value comes from. */
    run_result r = ztest::run({ZEM_BIN, "config", "get", "myth-caching"}, env(), 60, true);
    EXPECT_EQ(r.out, "600\n") << describe(r);
    EXPECT_TRUE(contains(r.err, "(default)")) << describe(r);
    r = ztest::run({ZEM_BIN, "config", "get", "mythbackend-url"}, env(), 60, true);
    EXPECT_TRUE(contains(r.err, "(stored in " + path + ")")) << describe(r);

    /* A malformed line is reported by list too, and the rest is listed. */
    ztest::write_file(path, "myth-caching 5\nmyth-caching=700\n");
    r = zem({"config", "list"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, path + ":1: ignored: not a NAME=VALUE line")) << describe(r);
    EXPECT_TRUE(contains(r.out, "myth-caching=700  (stored in ")) << describe(r);
}

/* zem config list of a file with many names: the registered settings
 * first, then each other name once, where it first appears, with the value
 * of its last line (the one that applies); the password of a stored URL is
 * hidden wherever it is. */
TEST_F(Zem, ConfigListShowsEachNameOnceWithItsLastValue)
{
    const size_t k_names = 5000;
    std::string file = "myth-caching=100\n# a comment\nx-url=myth://u:pw@h/\n";
    std::string expected_tail = "x-url=myth://u:***@h/  (stored in ZEMRC; no module has it)\n";
    for (size_t i = 0; i < k_names; i++)
        file += "name" + std::to_string(i) + "=first\n";
    file += "myth-caching=200\n\n";
    for (size_t i = k_names; i-- > 0;)
        file += "name" + std::to_string(i) + "=" + (i % 2 == 0 ? "last" + std::to_string(i) : "") + "\n";
    for (size_t i = 0; i < k_names; i++)
        expected_tail += "name" + std::to_string(i) + "=" + (i % 2 == 0 ? "last" + std::to_string(i) : "") +
                         "  (stored in ZEMRC; no module has it)\n";
    const std::string path = home.path + "/config/zem/zemrc";
    mkdir((home.path + "/config").c_str(), 0700);
    mkdir((home.path + "/config/zem").c_str(), 0700);
    ASSERT_TRUE(ztest::write_file(path, file));
    for (size_t p; (p = expected_tail.find("ZEMRC")) != std::string::npos;)
        expected_tail.replace(p, 5, path);
    run_result r = zem({"config", "list"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    /* The registered settings come first, whatever they are. */
    EXPECT_TRUE(contains(r.out, "myth-caching=200  (stored in " + path + ")\n")) << describe(r);
    size_t i_tail = r.out.find("x-url=");
    ASSERT_NE(i_tail, std::string::npos) << describe(r);
    std::string tail = r.out.substr(i_tail);
    EXPECT_EQ(count_lines(tail), k_names + 1);
    EXPECT_TRUE(tail == expected_tail) << "first difference at byte "
                                       << std::mismatch(tail.begin(), tail.end(),
                                                        expected_tail.begin(), expected_tail.end())
                                                  .first - tail.begin();
}

} // namespace

#ifdef MYTHSIM_BIN
namespace {

/* A command that succeeds prints nothing on stderr; one that fails prints the
 * module lines it held, then its own line, which names the cause. */
TEST_F(ZemSim, SuccessIsQuietFailureTellsTheStory)
{
    std::string out = home.path + "/q.mpg";
    struct row {
        const char *name;
        std::vector<std::string> args;
    } quiet[] = {
        {"list", {"--mythbackend-url", backend(), "list"}},
        {"info", {"info", url(NEWS)}},
        {"play", {"play", url(NEWS), "-o", out}},
        {"play from a seekpoint", {"play", url(NEWS), "-o", out, "--seekpoint", "1"}},
        {"play to stdout", {"play", url(NEWS), "-o", "-", "--max-bytes", "1000"}},
        {"modules", {"modules"}},
    };
    for (const row &w : quiet) {
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << w.name << "\n" << describe(r);
    }

    /* The seekpoint's trace is a debug line, no error, even with -v. */
    run_result r = zem({"-v", "play", url(NEWS), "-o", out, "--seekpoint", "1"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(contains(r.err, " error: ")) << describe(r);

    r = zem({"info", url("nope.mpg")});
    EXPECT_EQ(r.status, 1) << describe(r);
    size_t i_module = r.err.find("access_myth error: the backend has no recording nope.mpg\n");
    size_t i_zem = r.err.find("zem: cannot open " + url("nope.mpg") +
                              ": the backend has no recording nope.mpg\n");
    EXPECT_NE(i_module, std::string::npos) << describe(r);
    EXPECT_NE(i_zem, std::string::npos) << describe(r);
    EXPECT_LT(i_module, i_zem) << "the module lines come first\n" << describe(r);
    EXPECT_EQ(r.err.compare(r.err.size() - 1, 1, "\n"), 0) << describe(r);
}

/* A reader that closes the pipe ends zem as it ends the standard tools: by
 * SIGPIPE, with nothing on stderr. */
TEST_F(ZemSim, ReaderClosingThePipeEndsQuietly)
{
    size_t i_seen = 0;
    run_result r = ztest::run_watched(
        {ZEM_BIN, "play", url(SYNTH), "-o", "-", "--read-size", "4096"}, env(),
        [&](pid_t, const run_result &so_far) {
            i_seen = so_far.out.size();
            return so_far.out.size() < 1000;
        });
    EXPECT_GE(i_seen, 1000u) << describe(r);
    EXPECT_EQ(r.status, 128 + SIGPIPE) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
}

/* A recording the backend does not have, a URL without a file name and a
 * seek past the end fail with their cause; nothing is written. */
TEST_F(ZemSim, OpenAndSeekFailuresNameTheCause)
{
    std::string out = home.path + "/f.mpg";
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {"info of a missing recording", {"info", url("nope.mpg")},
         "the backend has no recording nope.mpg"},
        {"play of a missing recording", {"play", url("nope.mpg"), "-o", out},
         "the backend has no recording nope.mpg"},
        {"info without a file name", {"info", backend()}, "the URL names no recording"},
        {"play without a file name", {"play", backend(), "-o", out}, "the URL names no recording"},
        {"seek past the end", {"play", url(NEWS), "-o", out, "--seek", std::to_string(NEWS_SIZE + 1)},
         "byte 300001 lies past the end of " + url(NEWS) + " (300000 bytes)"},
    };
    for (const row &w : rows) {
        ztest::write_file(out, "");
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 1) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "zem: ")) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, w.message)) << w.name << "\n" << describe(r);
        EXPECT_TRUE(r.out.empty()) << w.name << "\n" << describe(r);
        EXPECT_EQ(ztest::read_file(out), "") << w.name;
    }
}

/* ^C during a play: the progress line is ended, zem says how many bytes it
 * wrote, and it ends by the signal. */
TEST_F(ZemSim, InterruptEndsTheProgressLine)
{
    /* 50000 bytes a second: the play lasts 20 s unless stopped */
    serve_growing("50000");
    std::string out = home.path + "/int.mpg";
    bool b_sent = false;
    run_result r = ztest::run_watched(
        {ZEM_BIN, "play", url(SYNTH), "-o", out}, env(),
        [&](pid_t pid, const run_result &so_far) {
            if (!b_sent && contains(so_far.err, "%")) {
                kill(pid, SIGINT);
                b_sent = true;
            }
            return true;
        },
        60, true);
    ASSERT_TRUE(b_sent) << describe(r);
    EXPECT_EQ(r.status, 128 + SIGINT) << describe(r);
    size_t i_said = r.err.find("zem: interrupted: ");
    ASSERT_NE(i_said, std::string::npos) << describe(r);
    EXPECT_EQ(r.err[i_said - 1], '\n') << "the progress line was ended\n" << describe(r);
    std::string written = std::to_string(ztest::read_file(out).size());
    EXPECT_TRUE(contains(r.err, "interrupted: " + written + " bytes written to " + out))
        << describe(r);
}

/* ^C ends whatever wait zem is in, in an open or a read: a backend that
 * never answers the announcement or the first block request (at the
 * default read limit of 30 s, longer than the run may take) is left at
 * once; zem says it was interrupted and ends by the signal. */
TEST_F(ZemSim, InterruptEndsEveryWait)
{
    struct row {
        const char *name;
        const char *fault;
        const char *awaited; /* in the transcript once zem waits for the reply */
        std::string said;
    } rows[] = {
        {"the announcement unanswered", "ANN:1+:silent", "ANN Playback",
         "zem: interrupted before the stream started"},
        {"the first block request unanswered", "REQUEST_BLOCK:1:silent", "REQUEST_BLOCK",
         "zem: interrupted: 0 bytes written to "},
    };
    for (const row &w : rows) {
        ztest::simulator silent;
        std::string transcript = home.path + "/transcript.txt";
        std::string why;
        ASSERT_TRUE(silent.start(MYTHSIM_BIN,
                                 {"--root", root.path, "--fault", w.fault, "--transcript",
                                  transcript},
                                 &why))
            << w.name << ": " << why;
        std::string target = "myth://127.0.0.1:" + std::to_string(silent.port) + "/" + NEWS;
        bool b_sent = false;
        run_result r = ztest::run_watched(
            {ZEM_BIN, "play", target, "-o", home.path + "/int.mpg"}, env(),
            [&](pid_t pid, const run_result &) {
                if (!b_sent && contains(ztest::read_file(transcript), w.awaited)) {
                    kill(pid, SIGINT);
                    b_sent = true;
                }
                return true;
            },
            20);
        ASSERT_TRUE(b_sent) << w.name << "\n" << describe(r);
        EXPECT_FALSE(r.b_timed_out) << w.name;
        EXPECT_EQ(r.status, 128 + SIGINT) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, w.said)) << w.name << "\n" << describe(r);
        std::remove(transcript.c_str());
    }
}

} // namespace
#endif
