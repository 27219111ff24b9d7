/*
 * test_fault_matrix_livetv.cpp: zem playing live TV against a backend that
 * breaks one reply of a live TV exchange.
 *
 * Every row starts mythsim's live TV (29's forms, or 0.23's for the
 * free-recorder list; a boundary every second at 40000 bytes a second) with
 * one fault of each kind on one exchange: the free-recorder list and the
 * free inputs, CHECK_CHANNEL, the event connection's
 * and the watcher's announcements, SPAWN_LIVETV, the open's and the
 * watcher's GET_CURRENT_RECORDING, GET_FILE_POSITION at the live edge,
 * STOP_LIVETV at the close. zem plays 100000 bytes with a network time limit
 * of 500 ms. The run must end by itself, without a sanitizer report, with
 * the row's exit status, one line of zem's own, and nothing on stdout but
 * the session's own bytes. Nothing is timed beyond a generous deadline.
 */
#include "robust_common.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const char *const KINDS[] = {"close-before-reply",    "close-in-length",     "close-in-payload",
                             "bad-length-negative",   "bad-length-nonnumeric",
                             "bad-length-overlong",   "silent"};

/* Exit status by kind: -1 where either ending is right (a non-numeric
 * length reads as an empty reply, which some exchanges may take as an
 * answer). */
struct live_exchange {
    const char *name;
    const char *release; /* mythsim --release */
    const char *fault; /* "CMD:N" or with "%s" for the kind and a connection choice */
    int status[7];
};

const live_exchange EXCHANGES[] = {
    {"FreeRecorders", "0.23", "GET_FREE_RECORDER_LIST:1", {1, 1, 1, 1, 1, 1, 1}},
    {"FreeInputs", "29", "GET_FREE_INPUT_INFO:1", {1, 1, 1, 1, 1, 1, 1}},
    {"CheckChannel", "29", "CHECK_CHANNEL:1", {1, 1, 1, 1, 1, 1, 1}},
    {"EventAnnouncement", "29", "ANN:2:%s:playback", {1, 1, 1, 1, 1, 1, 1}},
    {"Spawn", "29", "SPAWN_LIVETV:1", {1, 1, 1, 1, 1, 1, 1}},
    {"FirstFile", "29", "GET_CURRENT_RECORDING:1", {1, 1, 1, 1, -1, 1, 1}},
    {"WatcherAnnouncement", "29", "ANN:3:%s:playback", {1, 1, 1, 1, 1, 1, 1}},
    {"WatcherAsks", "29", "GET_CURRENT_RECORDING:3", {1, 1, 1, -1, -1, 1, 1}},
    /* Asked only when the watcher has not yet told of the next file as the
     * current one runs out: whether the fault fires is a race. */
    {"LiveEdge", "29", "GET_FILE_POSITION:1", {-1, -1, -1, -1, -1, -1, -1}},
    {"Stop", "29", "STOP_LIVETV:1", {0, 0, 0, 0, 0, 0, 0}},
};

struct live_case {
    std::string name, release, fault;
    int status;
};

std::vector<live_case> all_cases()
{
    std::vector<live_case> out;
    for (const live_exchange &x : EXCHANGES)
        for (size_t k = 0; k < 7; k++) {
            std::string fault = zrobust::fault_with_kind(x.fault, KINDS[k]);
            std::string id;
            for (char c : std::string(KINDS[k]))
                if (c != '-')
                    id += c;
            out.push_back({std::string(x.name) + "_" + id, x.release, fault, x.status[k]});
        }
    return out;
}

void PrintTo(const live_case &c, std::ostream *os)
{
    *os << c.name;
}

size_t zem_line_count(const std::string &err)
{
    size_t n = 0;
    for (size_t p = 0; p < err.size();) {
        if (err.compare(p, 5, "zem: ") == 0)
            n++;
        size_t nl = err.find('\n', p);
        if (nl == std::string::npos)
            break;
        p = nl + 1;
    }
    return n;
}

class LiveFaultMatrix : public ::testing::TestWithParam<live_case> {};

TEST_P(LiveFaultMatrix, EndsCleanlyWithTheSessionsBytes)
{
    const live_case &c = GetParam();
    ztest::simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN,
                          {"--release", c.release, "--channel", "5:News:NEWS:1005", "--live-rate", "40000", "--live-programme",
                           "1", "--fault", c.fault},
                          &why))
        << c.name << ": " << why;
    ztest::temp_dir home;
    std::vector<std::string> argv = zrobust::wrapper_words();
    argv.insert(argv.end(), {ZEM_BIN, "--plugin-path", ZEM_PLUGIN_DIR, "--network-timeout", "500", "play",
                             "mythlivetv://127.0.0.1:" + std::to_string(sim.port) + "/5", "-o", "-",
                             "--max-bytes", "100000"});
    ztest::run_result r = ztest::run(argv, {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}},
                                     zrobust::deadline_s(60));
    std::string dirty = zrobust::unclean(r);
    ASSERT_TRUE(dirty.empty()) << c.name << ": " << dirty << "\n" << zrobust::describe(r);
    if (c.status >= 0)
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << zrobust::describe(r);
    else
        EXPECT_TRUE(r.status == 0 || r.status == 1) << c.name << "\n" << zrobust::describe(r);
    EXPECT_EQ(zem_line_count(r.err), r.status == 0 ? 0u : 1u) << c.name << "\n" << zrobust::describe(r);
    EXPECT_EQ(zrobust::synthetic_mismatch(r.out, 0), -1) << c.name << ": stdout holds the session's bytes";
    if (r.status == 0) {
        EXPECT_EQ(r.out.size(), 100000u) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Live, LiveFaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<live_case> &info) { return info.param.name; });

} // namespace
