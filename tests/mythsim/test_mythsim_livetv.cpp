/*
 * test_mythsim_livetv.cpp: mythsim's live TV in each release band, spoken
 * to with the tests' own client: the free-tuner forms (the free-recorder list
 * up to 86, the free-input rows from 87 with their widths), CHECK_CHANNEL,
 * the spawn's answer, the chain updates on an event connection (the
 * placeholder first, "empty" up to 0.26, entries from 0.27), the record of
 * the current file in the band's layout, DONE_RECORDING at a boundary, a
 * spawn that takes a busy tuner, and STOP_LIVETV freeing it. The plug-in's
 * tests meet the simulator through the plug-in; these check the simulator
 * against the forms on their own.
 */
#include "sim_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using simtest::Client;
using simtest::fields;
using simtest::SimProcess;

struct Band {
    const char *release;
    int proto;
    const char *token;       /* "" when the version has none */
    bool inputs;             /* GET_FREE_INPUT_INFO rather than the recorder list */
    size_t input_fields;     /* per free input */
    const char *ok;
    bool entries;            /* chain updates carry their entries */
    size_t record_fields;
};

const Band kBands[] = {
    {"0.23", 56, "", false, 0, "ok", false, 47},
    {"0.25", 72, "D78EFD6F", false, 0, "ok", false, 44},
    {"0.27", 77, "WindMark", false, 0, "OK", true, 47},
    {"0.28", 88, "XmasGift", true, 11, "OK", true, 52},
    {"29", 91, "BuzzOff", true, 10, "OK", true, 52},
};

/* Connects and announces ("Playback 0", "Monitor 1") in the band's version. */
bool hello(Client *c, int port, const Band &b, const std::string &ann)
{
    if (!c->connect(port))
        return false;
    std::string offer = "MYTH_PROTO_VERSION " + std::to_string(b.proto) +
                        (b.token[0] != '\0' ? std::string(" ") + b.token : "");
    return c->cmd(offer).compare(0, 6, "ACCEPT") == 0 && c->cmd("ANN " + ann.substr(0, ann.find(' ')) +
                                                                  " tester" + ann.substr(ann.find(' '))) == "OK";
}

/* The next backend message on the event connection whose text starts with
 * prefix, as its fields; empty when none comes in time. */
std::vector<std::string> next_message(Client *events, const std::string &prefix)
{
    for (int i = 0; i < 200; i++) {
        std::string frame;
        if (events->read_frame(&frame, 5000) != simtest::St::Ok)
            return {};
        std::vector<std::string> f = fields(frame);
        if (f.size() >= 2 && f[0] == "BACKEND_MESSAGE" && f[1].compare(0, prefix.size(), prefix) == 0)
            return f;
    }
    return {};
}

/* The free tuners as numbers, in the band's form. */
std::vector<std::string> free_tuners(Client *c, const Band &b)
{
    std::vector<std::string> f = fields(c->cmd(b.inputs ? "GET_FREE_INPUT_INFO 0" : "GET_FREE_RECORDER_LIST"));
    std::vector<std::string> out;
    if (!b.inputs) {
        for (const std::string &x : f)
            if (x != "0")
                out.push_back(x);
        return out;
    }
    if (f.size() == 1 && f[0] == "OK")
        return out;
    EXPECT_EQ(f.size() % b.input_fields, 0u) << b.release << ": rows of " << b.input_fields;
    for (size_t r = 0; r + b.input_fields <= f.size(); r += b.input_fields)
        out.push_back(f[r + 2]);
    return out;
}

class MythsimLive : public ::testing::TestWithParam<Band> {};

TEST_P(MythsimLive, SpeaksTheBandsForms)
{
    const Band &b = GetParam();
    SimProcess sim;
    START_SIM(sim, "--release", b.release, "--channel", "5:News:NEWS:1005", "--tuners", "2", "--live-rate",
              "40000", "--live-programme", "1");
    Client events, cmd, other;
    ASSERT_TRUE(hello(&events, sim.port(), b, "Monitor 1")) << b.release;
    ASSERT_TRUE(hello(&cmd, sim.port(), b, "Playback 0")) << b.release;
    ASSERT_TRUE(hello(&other, sim.port(), b, "Playback 0")) << b.release;

    EXPECT_EQ(free_tuners(&cmd, b), (std::vector<std::string>{"1", "2"})) << b.release;
    EXPECT_EQ(cmd.cmd(b.inputs ? "GET_FREE_RECORDER_LIST" : "GET_FREE_INPUT_INFO 0"), "UNKNOWN_COMMAND")
        << b.release << ": the other band's command";
    EXPECT_EQ(cmd.cmd("QUERY_RECORDER 1[]:[]CHECK_CHANNEL[]:[]5"), "1") << b.release;
    EXPECT_EQ(cmd.cmd("QUERY_RECORDER 1[]:[]CHECK_CHANNEL[]:[]9"), "0") << b.release;
    EXPECT_EQ(cmd.cmd("QUERY_RECORDER 7[]:[]CHECK_CHANNEL[]:[]5"), "bad") << b.release;
    EXPECT_EQ(cmd.cmd("GET_RECORDER_FROM_NUM[]:[]1"), "127.0.0.1[]:[]" + std::to_string(sim.port()))
        << b.release;

    EXPECT_EQ(cmd.cmd("QUERY_RECORDER 1[]:[]SPAWN_LIVETV[]:[]t-1[]:[]0[]:[]5"), b.ok) << b.release;
    /* The placeholder, then the first file. */
    std::vector<std::string> m = next_message(&events, "LIVETV_CHAIN UPDATE t-1");
    ASSERT_GE(m.size(), 3u) << b.release;
    if (b.entries) {
        ASSERT_EQ(m.size(), 3u + 8u) << b.release;
        EXPECT_EQ(m[2], "1") << b.release;
        EXPECT_EQ(m[8], "DUMMY") << b.release;
        EXPECT_EQ(m[9], "5") << b.release;
    } else {
        EXPECT_EQ(m[2], "empty") << b.release;
    }
    m = next_message(&events, "LIVETV_CHAIN UPDATE t-1");
    ASSERT_GE(m.size(), 3u) << b.release;
    if (b.entries) {
        EXPECT_EQ(m[8], "MPEG2TS") << b.release;
    }

    std::vector<std::string> rec = fields(cmd.cmd("QUERY_RECORDER 1[]:[]GET_CURRENT_RECORDING"));
    EXPECT_EQ(rec.size(), b.record_fields) << b.release;
    bool b_path = false;
    for (const std::string &x : rec)
        b_path = b_path || x.compare(0, 28, "/var/lib/mythtv/livetv/1005_") == 0;
    EXPECT_TRUE(b_path) << b.release;
    EXPECT_EQ(free_tuners(&cmd, b), (std::vector<std::string>{"2"})) << b.release;

    /* A boundary: the old file is done. */
    m = next_message(&events, "DONE_RECORDING 1 ");
    ASSERT_EQ(m.size(), 2u) << b.release;
    EXPECT_EQ(m[1].substr(m[1].rfind(' ')), " 0") << b.release;

    /* Another client's spawn takes the busy tuner away. */
    EXPECT_EQ(other.cmd("QUERY_RECORDER 1[]:[]SPAWN_LIVETV[]:[]t-2[]:[]0[]:[]5"), b.ok) << b.release;
    m = next_message(&events, "DONE_RECORDING 1 ");
    ASSERT_EQ(m.size(), 2u) << b.release;
    EXPECT_EQ(m[1].substr(m[1].rfind(' ')), " -1") << b.release;

    EXPECT_EQ(other.cmd("QUERY_RECORDER 1[]:[]STOP_LIVETV"), b.ok) << b.release;
    EXPECT_EQ(cmd.cmd("QUERY_RECORDER 1[]:[]GET_FILE_POSITION"), "-1") << b.release;
    EXPECT_EQ(free_tuners(&cmd, b), (std::vector<std::string>{"1", "2"})) << b.release;
}

INSTANTIATE_TEST_SUITE_P(Bands, MythsimLive, ::testing::ValuesIn(kBands),
                         [](const ::testing::TestParamInfo<Band> &i) {
                             std::string n = std::string("r") + i.param.release;
                             for (char &c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

/* Closing the command connection that spawned live TV ends it and frees
 * the tuner, as a real backend does. */
TEST(MythsimLiveClose, ClosingTheConnectionFreesTheTuner)
{
    const Band &b = kBands[0];
    SimProcess sim;
    START_SIM(sim, "--channel", "5:News:NEWS:1005", "--tuners", "1");
    Client cmd, watcher;
    ASSERT_TRUE(hello(&cmd, sim.port(), b, "Playback 0"));
    ASSERT_TRUE(hello(&watcher, sim.port(), b, "Playback 0"));
    EXPECT_EQ(cmd.cmd("QUERY_RECORDER 1[]:[]SPAWN_LIVETV[]:[]t-1[]:[]0[]:[]5"), "ok");
    EXPECT_EQ(watcher.cmd("GET_FREE_RECORDER_LIST"), "0");
    cmd.close();
    std::string free_list;
    for (int i = 0; i < 100 && free_list != "1"; i++) {
        free_list = watcher.cmd("GET_FREE_RECORDER_LIST");
        if (free_list != "1")
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(free_list, "1");
}

} // namespace
