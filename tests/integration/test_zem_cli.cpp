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

#include <string>
#include <vector>

namespace {

using ztest::run_result;

std::string describe(const run_result &r)
{
    return "status " + std::to_string(r.status) + (r.b_timed_out ? " (timed out)" : "") +
           "\n--- stdout ---\n" + r.out.substr(0, 4000) + "\n--- stderr ---\n" +
           r.err.substr(0, 4000);
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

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
        {"backend item marks", "\"advanced\":false,\"persistent\":true}]}"},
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
         {"cannot open myth://127.0.0.1:" + d + "/1001_x.mpg"}},
        {"unreachable backend on play",
         {"--network-timeout", "5000", "play", "myth://127.0.0.1:" + d + "/1001_x.mpg", "-o", "-"},
         {"cannot open"}},
        {"password never printed",
         {"--network-timeout", "5000", "info", "myth://mythtv:s3cret@127.0.0.1:" + d + "/f.mpg"},
         {"myth://mythtv:***@127.0.0.1:"}},
    };
    for (const row &w : rows) {
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 1) << w.name << "\n" << describe(r);
        for (const std::string &m : w.messages)
            EXPECT_TRUE(contains(r.err, m)) << w.name << ": " << m << "\n" << describe(r);
        EXPECT_FALSE(contains(r.err + r.out, "s3cret")) << w.name << "\n" << describe(r);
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

TEST_F(Zem, ListPlaceholderWhenNoBackendIsSet)
{
    const std::string placeholder =
        "Please set your Mythbackend URL in the preferences (Show All, under Input > Access "
        "Modules > MythTV) and restart ZEM.";
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {"plain", {"list"}, placeholder + "\n"},
        {"empty url is unset", {"--mythbackend-url", "", "list"}, placeholder + "\n"},
        {"json", {"list", "--json"},
         "[{\"uri\":\"mythnotavailable://localhost/\",\"name\":\"" + placeholder +
             "\",\"type\":\"file\",\"duration\":-1,\"meta\":{}}]\n"},
        {"m3u", {"list", "--m3u"},
         "#EXTM3U\n#EXTINF:-1," + placeholder + "\nmythnotavailable://localhost/\n"},
    };
    for (const row &w : rows) {
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        EXPECT_EQ(r.out, w.out) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "zem config set mythbackend-url")) << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "--mythbackend-url")) << w.name << "\n" << describe(r);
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
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "mythnotavailable://localhost/")) << describe(r);
}

} // namespace
