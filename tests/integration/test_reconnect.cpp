/*
 * test_reconnect.cpp: zem playing a 40 MiB recording of mythsim while its
 * connections fail: the data connection closed after every 9,000,000
 * bytes, the command connection closed before the third block's reply,
 * and the backend killed and started again on the same port while a slow
 * reader plays. Each output is byte for byte the recording and zem exits 0,
 * against a backend of 0.23 (block by block) and of 29 (blocks read
 * ahead). A backend that stays away ends the stream with an error naming
 * it, at the bound of the attempts.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::describe;
using ztest::run_result;

const char *const FILE_NAME = "1001_20261222200000.mpg";
const uint64_t FILE_SIZE = 40 * 1048576;

struct Release {
    const char *name;
    const char *label;
};

void PrintTo(const Release &r, std::ostream *os)
{
    *os << "release " << r.name;
}

int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size())
        n++;
    return n;
}

class Reconnect : public ::testing::TestWithParam<Release> {
protected:
    ztest::temp_dir home;
    ztest::simulator sim;
    std::string url;

    void serve(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"--release", GetParam().name, "--synthetic",
                                         std::string(FILE_NAME) + ":40M"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, args, &why)) << why;
        url = "myth://127.0.0.1:" + std::to_string(sim.port) + "/" + FILE_NAME;
    }

    std::vector<std::string> play(bool b_verbose) const
    {
        std::vector<std::string> argv = {ZEM_BIN, "--network-timeout", "2000"};
        if (b_verbose)
            argv.push_back("-v");
        argv.insert(argv.end(), {"play", url, "-o", "-"});
        return argv;
    }

    ztest::env_list env() const
    {
        return {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"},
                {"XDG_CACHE_HOME", home.path + "/cache"}};
    }

    static void expect_whole(const run_result &r)
    {
        ASSERT_EQ(r.out.size(), FILE_SIZE) << describe(r);
        EXPECT_TRUE(r.out == ztest::synthetic_bytes(0, FILE_SIZE)) << "every byte in place";
    }
};

/* Each connection of the data closes after 9,000,000 bytes: the stream
 * connects again four times, each said once with -v as a warning. */
TEST_P(Reconnect, DataConnectionClosedAfterEvery9000000Bytes)
{
    serve({"--data-fault", "close-after:9000000"});
    run_result r = ztest::run(play(true), env(), 120);
    EXPECT_EQ(r.status, 0) << describe(r);
    expect_whole(r);
    EXPECT_EQ(count_of(r.err, "again to go on at byte"), 4) << describe(r);
    EXPECT_FALSE(contains(r.err, "error")) << describe(r);

    /* At the default verbosity a stream that went on says nothing. */
    r = ztest::run(play(false), env(), 120);
    EXPECT_EQ(r.status, 0) << describe(r);
    expect_whole(r);
    EXPECT_EQ(r.err, "") << describe(r);
}

TEST_P(Reconnect, CommandConnectionClosedBeforeTheThirdBlockReply)
{
    serve({"--fault", "REQUEST_BLOCK:3:close-before-reply"});
    run_result r = ztest::run(play(true), env(), 120);
    EXPECT_EQ(r.status, 0) << describe(r);
    expect_whole(r);
    EXPECT_EQ(count_of(r.err, "again to go on at byte"), 1) << describe(r);
}

/* The reader takes its time: once 8 MiB are out, the backend is killed
 * and started again on its port while zem waits on the pipe. */
TEST_P(Reconnect, BackendKilledAndStartedAgainWhileASlowReaderPlays)
{
    serve({});
    bool b_restarted = false;
    std::string why;
    run_result r = ztest::run_watched(
        play(true), env(),
        [&](pid_t, const run_result &so_far) {
            if (!b_restarted && so_far.out.size() >= 8 * 1048576) {
                b_restarted = true;
                if (!sim.kill_and_restart(true, &why))
                    return false;
            }
            return true;
        },
        120);
    ASSERT_TRUE(b_restarted) << describe(r);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(r.status, 0) << describe(r);
    expect_whole(r);
    EXPECT_GE(count_of(r.err, "again to go on at byte"), 1) << describe(r);
}

/* A backend that does not come back: the stream fails at the bound of its
 * attempts, naming the backend, and what came before is in place. */
TEST_P(Reconnect, ABackendGoneForGoodEndsTheStreamNamingIt)
{
    serve({});
    bool b_killed = false;
    run_result r = ztest::run_watched(
        play(false), env(),
        [&](pid_t, const run_result &so_far) {
            if (!b_killed && so_far.out.size() >= 1048576) {
                b_killed = true;
                std::string why;
                sim.kill_and_restart(false, &why);
            }
            return true;
        },
        120);
    ASSERT_TRUE(b_killed);
    EXPECT_FALSE(r.b_timed_out) << describe(r);
    EXPECT_EQ(r.status, 1) << describe(r);
    std::string backend = "127.0.0.1:" + std::to_string(sim.port);
    EXPECT_TRUE(contains(r.err, "the backend at " + backend + " could not be reached again (5 "
                                "attempts"))
        << describe(r);
    EXPECT_TRUE(contains(r.err, "zem: the stream of " + url + " failed after ")) << describe(r);
    EXPECT_LT(r.out.size(), FILE_SIZE);
    EXPECT_TRUE(r.out == ztest::synthetic_bytes(0, r.out.size())) << "every byte in place";
}

const Release kReleases[] = {{"0.23", "r0_23"}, {"29", "r29"}};

INSTANTIATE_TEST_SUITE_P(Releases, Reconnect, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
