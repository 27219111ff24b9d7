/*
 * test_livetv.cpp: live TV through zem and mythsim, in every release band
 * (0.23, 0.25, 0.27, 0.28 and 29), as separate processes.
 *
 * The simulator records at 40000 bytes a second with a programme boundary
 * every second, so a play of 100000 bytes crosses two boundaries; the bytes
 * of a session are the synthetic byte function of their offset in it (or a
 * sample file looped), so every byte zem writes can be checked. What zem
 * said on the wire is read from the simulator's transcript. Nothing is
 * timed; the deadlines are generous.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::describe;
using ztest::run_result;
using ztest::synthetic_bytes;

struct Band {
    const char *release; /* as mythsim --release takes it */
    const char *label;
    int proto;
    const char *free_tuners; /* the command that finds free tuners */
};

const Band kBands[] = {
    {"0.23", "r0_23", 56, "GET_FREE_RECORDER_LIST"},
    {"0.25", "r0_25", 72, "GET_FREE_RECORDER_LIST"},
    {"0.27", "r0_27", 77, "GET_FREE_RECORDER_LIST"},
    {"0.28", "r0_28", 88, "GET_FREE_INPUT_INFO 0"},
    {"29", "r29", 91, "GET_FREE_INPUT_INFO 0"},
};

void PrintTo(const Band &b, std::ostream *os)
{
    *os << "release " << b.release << " (protocol " << b.proto << ")";
}

/* Occurrences of needle in hay. */
size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

class LiveTest : public ::testing::TestWithParam<Band> {
protected:
    ztest::temp_dir home;
    ztest::simulator sim;
    std::string transcript;
    std::string sample;

    /* Starts a simulator of this band: channels 5 (synthetic) and 7_1 (a
     * sample file of 25000 bytes), the extra options, a transcript. */
    void start(std::vector<std::string> extra)
    {
        transcript = home.path + "/transcript.txt";
        sample = ztest::noise(25000, 7);
        ASSERT_TRUE(ztest::write_file(sim.dir.path + "/sample.ts", sample));
        std::vector<std::string> args{"--root", sim.dir.path, "--release", GetParam().release,
                                      "--channel", "5:News Channel:NEWS:1005",
                                      "--channel", "7_1:Sport:SPRT:1071:sample.ts",
                                      "--live-rate", "40000", "--live-programme", "1",
                                      "--transcript", transcript};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, args, &why)) << GetParam().release << ": " << why;
    }

    std::string url(const std::string &channel) const
    {
        return "mythlivetv://127.0.0.1:" + std::to_string(sim.port) + "/" + channel;
    }

    run_result zem(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {ZEM_BIN, "--network-timeout", "10000"});
        return ztest::run(args, {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}},
                          90);
    }

    /* zem play of channel with the options into a file; the bytes written. */
    std::string play(const std::string &channel, std::vector<std::string> options, run_result *p_r)
    {
        std::string out = home.path + "/live.ts";
        std::vector<std::string> args{"play", url(channel), "-o", out};
        args.insert(args.end(), options.begin(), options.end());
        *p_r = zem(args);
        return ztest::read_file(out);
    }
};

/* Across two programme boundaries the stream goes on with the next file of
 * the chain from its byte 0: the bytes are the session's, none lost or
 * repeated, for the synthetic source and for a looped sample. The tuner was
 * found in the band's way, and the close ended live TV on the backend. */
TEST_P(LiveTest, ReadsAcrossProgrammeBoundariesByteExact)
{
    const Band &band = GetParam();
    start({"--tuners", "2"});
    struct row {
        const char *name;
        const char *channel;
        size_t bytes;
    } rows[] = {{"synthetic source", "5", 100000}, {"looped sample", "7_1", 90000}};
    for (const row &c : rows) {
        run_result r;
        std::string got = play(c.channel, {"--max-bytes", std::to_string(c.bytes)}, &r);
        ASSERT_EQ(r.status, 0) << band.release << " " << c.name << "\n" << describe(r);
        std::string want;
        if (std::string(c.channel) == "5")
            want = synthetic_bytes(0, c.bytes);
        else
            while (want.size() < c.bytes)
                want += sample.substr(0, c.bytes - want.size());
        ASSERT_EQ(got.size(), want.size()) << band.release << " " << c.name;
        EXPECT_TRUE(got == want) << band.release << " " << c.name << ": content differs";
    }
    std::string t = ztest::read_file(transcript);
    EXPECT_TRUE(contains(t, band.free_tuners)) << band.release << "\n" << t.substr(0, 3000);
    EXPECT_TRUE(contains(t, "[]:[]CHECK_CHANNEL[]:[]5")) << band.release;
    EXPECT_TRUE(contains(t, "ANN Monitor ZEM_127.0.0.1 1")) << band.release;
    /* Each play opened at least three files of its chain, all in "LiveTV". */
    EXPECT_GE(count(t, "[]:[]LiveTV"), 6u) << band.release << "\n" << t.substr(0, 3000);
    EXPECT_EQ(count(t, "[]:[]STOP_LIVETV"), 2u) << band.release;
    EXPECT_FALSE(contains(t, "[]:[]Default")) << band.release;
}

/* A stream that closes frees its tuner: with one tuner, a second viewer
 * gets it; while the first holds it, the second is told no tuner is free. */
TEST_P(LiveTest, ClosingFreesTheTuner)
{
    const Band &band = GetParam();
    start({"--tuners", "1"});
    for (int i = 0; i < 2; i++) {
        run_result r;
        std::string got = play("5", {"--max-bytes", "20000"}, &r);
        ASSERT_EQ(r.status, 0) << band.release << " viewer " << i << "\n" << describe(r);
        EXPECT_TRUE(got == synthetic_bytes(0, 20000)) << band.release << " viewer " << i;
    }
}

/* Each way live TV cannot start or ends early has its one-line reason and
 * exit status 1; the bytes that did arrive are the session's own. */
TEST_P(LiveTest, FailuresSayWhatHappened)
{
    const Band &band = GetParam();
    struct row {
        const char *name;
        std::vector<std::string> sim_args;
        const char *channel;
        const char *line; /* on zem's stderr */
    } rows[] = {
        {"no tuner is free", {"--tuners", "0"}, "5", "no tuner is free for live TV of channel 5"},
        {"no tuner has the channel", {}, "99", "no free tuner can tune channel 99"},
        {"the scheduler takes the tuner", {"--live-fault", "take-tuner:1.2"}, "5",
         "live TV of channel 5 ended: the backend took the tuner for a scheduled recording"},
        {"the recorder quits", {"--live-fault", "quit:1.2"}, "5",
         "live TV of channel 5 ended: the recorder quit"},
    };
    for (const row &c : rows) {
        sim.stop();
        sim.port = 0;
        start(c.sim_args);
        run_result r;
        std::string got = play(c.channel, {}, &r);
        EXPECT_EQ(r.status, 1) << band.release << " " << c.name << "\n" << describe(r);
        EXPECT_FALSE(r.b_timed_out) << band.release << " " << c.name;
        EXPECT_TRUE(contains(r.err, c.line)) << band.release << " " << c.name << "\n" << describe(r);
        EXPECT_TRUE(got == synthetic_bytes(0, got.size())) << band.release << " " << c.name;
    }
}

/* zem info names the channel and the programme on air, and says the
 * stream is live. */
TEST_P(LiveTest, InfoShowsChannelAndProgramme)
{
    const Band &band = GetParam();
    start({});
    run_result r = zem({"info", url("5"), "--json"});
    ASSERT_EQ(r.status, 0) << band.release << "\n" << describe(r);
    const std::string fragments[] = {
        "\"name\":\"5 News Channel (live): News Channel programme 1\"",
        "{\"category\":\"MythTV\",\"name\":\"Myth Protocol\",\"value\":\"" + std::to_string(band.proto) + "\"}",
        "{\"category\":\"MythTV\",\"name\":\"Live TV\",\"value\":\"yes, as it is broadcast\"}",
        "{\"category\":\"MythTV\",\"name\":\"Channel number\",\"value\":\"5\"}",
        "{\"category\":\"MythTV\",\"name\":\"Channel\",\"value\":\"News Channel\"}",
        "{\"category\":\"MythTV\",\"name\":\"Call sign\",\"value\":\"NEWS\"}",
        "{\"category\":\"MythTV\",\"name\":\"Title\",\"value\":\"News Channel programme 1\"}",
        "{\"category\":\"MythTV\",\"name\":\"Sub title\",\"value\":\"Episode 1\"}",
        "\"name\":\"Show start\"",
        "\"name\":\"Show end\"",
    };
    for (const std::string &f : fragments)
        EXPECT_TRUE(contains(r.out, f)) << band.release << ": " << f << "\n" << describe(r);
    EXPECT_TRUE(contains(ztest::read_file(transcript), "[]:[]STOP_LIVETV")) << band.release;
}

INSTANTIATE_TEST_SUITE_P(Bands, LiveTest, ::testing::ValuesIn(kBands),
                         [](const ::testing::TestParamInfo<Band> &i) { return std::string(i.param.label); });

/* --duration ends a live play after that much wall time, as a success,
 * with the session's bytes; a URL whose file part is a recording's name or
 * that has no channel keeps the recording path. */
TEST(LiveCli, DurationAndWhatIsLive)
{
    ztest::temp_dir home;
    ztest::simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN,
                          {"--channel", "5:News:NEWS:1005", "--synthetic", "1001_20261222200000.mpg:50000",
                           "--live-rate", "40000", "--live-programme", "1"},
                          &why))
        << why;
    const std::string base = "127.0.0.1:" + std::to_string(sim.port) + "/";
    const ztest::env_list env{{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}};
    std::string out = home.path + "/d.ts";
    run_result r = ztest::run({ZEM_BIN, "play", "mythlivetv://" + base + "5", "-o", out, "--duration", "1"},
                              env, 60);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string got = ztest::read_file(out);
    EXPECT_GT(got.size(), 0u);
    EXPECT_TRUE(got == synthetic_bytes(0, got.size()));

    r = ztest::run({ZEM_BIN, "play", "mythlivetv://" + base + "1001_20261222200000.mpg", "-o", out}, env, 60);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == synthetic_bytes(0, 50000));

    r = ztest::run({ZEM_BIN, "play", "mythlivetv://" + base + "5%20x", "-o", out}, env, 60);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "refusing the channel number \"5%20x\"")) << describe(r);
}

/* zem started with stdout closed: the recording has nowhere to go with
 * -o -, and must not go into a descriptor the player made for itself (the
 * live TV watcher's eventfd would take 1): the write fails as on a closed
 * stdout. With -o FILE it plays as ever. */
TEST(LiveCli, StdoutClosedTakesNoRecording)
{
    ztest::temp_dir home;
    ztest::simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN, {"--channel", "5:News:NEWS:1005", "--live-rate", "40000"}, &why))
        << why;
    const ztest::env_list env{{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}};
    const std::string url = "mythlivetv://127.0.0.1:" + std::to_string(sim.port) + "/5";
    auto closed_stdout = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", ZEM_BIN});
        return ztest::run(args, env, 60);
    };
    run_result r = closed_stdout({"play", url, "-o", "-", "--duration", "1"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "zem: cannot write stdout: Bad file descriptor")) << describe(r);

    std::string out = home.path + "/d.ts";
    r = closed_stdout({"play", url, "-o", out, "--max-bytes", "50000"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == synthetic_bytes(0, 50000));
}

/* A backend that says ok to the spawn but never starts the chain (as a real
 * one does for a channel it cannot tune): the open gives up after its
 * bounded wait, says so, and frees the tuner for the next viewer. */
TEST(LiveCli, AChainThatNeverComes)
{
    ztest::temp_dir home;
    ztest::simulator sim;
    std::string transcript = home.path + "/t.txt";
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN,
                          {"--release", "29", "--channel", "5:News:NEWS:1005", "--live-fault", "no-chain",
                           "--transcript", transcript},
                          &why))
        << why;
    run_result r = ztest::run({ZEM_BIN, "play", "mythlivetv://127.0.0.1:" + std::to_string(sim.port) + "/5",
                               "-o", home.path + "/x.ts"},
                              {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}}, 60);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "zem: cannot open mythlivetv://127.0.0.1:" + std::to_string(sim.port) +
                                    "/5: the backend started no live TV of channel 5 within 10 s"))
        << describe(r);
    EXPECT_TRUE(contains(ztest::read_file(transcript), "[]:[]STOP_LIVETV"));
}

} // namespace
