/*
 * test_fault_matrix.cpp: zem against a backend that breaks one reply.
 *
 * Every row starts mythsim with one fault (a reply closed before it starts,
 * inside its length field or inside its payload; a negative, non-numeric or
 * over-long length field; silence) on one exchange of an open, a read, a
 * seek, a size refresh or a discovery pass, or with a broken data stream
 * (closed, short or trickled; a few of them also against release 29, whose
 * streams read ahead), and
 * runs zem with a network time limit of 500 ms. The run must end by
 * itself, without a sanitizer report, with the exit status and the one line
 * of zem that the row gives, and whatever reached stdout must be the
 * recording's own bytes. The deadline of each run is generous; nothing is
 * timed beyond it.
 */
#include "robust_common.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

/* mythsim's listing library of one recording: 1000000 bytes, two break marks
 * and a seek table, so an open makes every exchange it can. */
const char *const RECORDING = "1001_20261222200000.mpg";
const char *const SIZE = "1000000";

const char *const CLOSED = "the backend closed the connection";
const char *const SILENT = "the backend did not answer within 500 ms";

/* The kinds of broken reply, in the order of the outcome columns below. */
const char *const KINDS[] = {"close-before-reply",    "close-in-length",     "close-in-payload",
                             "bad-length-negative",   "bad-length-nonnumeric",
                             "bad-length-overlong",   "silent"};
const size_t N_KINDS = sizeof(KINDS) / sizeof(KINDS[0]);

enum command_e { PLAY, SEEK_PLAY, LIST };

/* What zem gives: its exit status, its own line on stderr (without "zem: "
 * and with URL for the recording's URL), and how many bytes reach stdout
 * (-1: not fixed, but still the recording's bytes). */
struct outcome {
    int status;
    std::string line;
    long long out_bytes;
    /* Also right (non-empty): where the connection went out of step
     * unseen, the block's own bytes may or may not have come by the end,
     * so the stream ends early or fails on them. */
    std::string other_line;
};

/* One exchange: the fault as "CMD:N" or "CMD:N:%s:WHERE" (%s the kind), the
 * command that makes it, and the outcome for each kind. */
struct exchange {
    const char *name;
    const char *fault;
    command_e command;
    outcome by_kind[N_KINDS];
};

std::string open_fail(const std::string &why)
{
    return "cannot open URL: " + why;
}
std::string ended(long long i_pos, const std::string &why = "")
{
    return "the stream of URL ended early: " + std::to_string(i_pos) + " of " + SIZE + " bytes" +
           (why.empty() ? "" : " (" + why + ")");
}
std::string failed(long long i_pos, const std::string &why = "")
{
    return "the stream of URL failed after " + std::to_string(i_pos) + " of " + SIZE + " bytes" +
           (why.empty() ? "" : " (" + why + ")");
}
/* Ended early at i_pos, or failed there on bytes beyond the grants. */
outcome short_either(long long i_pos)
{
    return {1, ended(i_pos), i_pos, failed(i_pos)};
}
std::string unlisted(const std::string &why)
{
    return "the recordings cannot be listed: " + why;
}

/* A recording's stream whose connection fails connects again and goes on:
 * the whole recording, every byte in place, and nothing said. */
const outcome WHOLE = {0, "", 1000000};
/* The same from the seek to byte 1000 on. */
const outcome WHOLE_FROM_SEEK = {0, "", 999000};

/* An empty library is a success, and a success says nothing on stderr. */
const char *const EMPTY_LIBRARY = "";
const char *const SILENT_OPEN = "the module could not open it (-v shows what it did)";
const char *const MISMATCH = "MythBackend Protocol mismatch, server is , we are expecting 56";
/* The data connection's announcement goes right behind its version offer:
 * a reply to the offer that is unreadable or missing leaves the
 * announcement's reply in its place. */
const char *const NO_VERDICT = "MythBackend gave no verdict on protocol version 56";

/* Columns: before reply, in length, in payload, negative, non-numeric,
 * over-long, silent. An over-long length makes the client wait for a
 * payload that never comes, as silence does. */
const exchange EXCHANGES[] = {
    {"OpenCommandVersion", "MYTH_PROTO_VERSION:1", PLAY,
     {{1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0},
      {1, open_fail(SILENT_OPEN), 0}, {1, open_fail(MISMATCH), 0},
      {1, open_fail(SILENT), 0}, {1, open_fail(SILENT), 0}}},
    {"OpenDataVersion", "MYTH_PROTO_VERSION:2", PLAY,
     {{1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0},
      {1, open_fail(SILENT_OPEN), 0}, {1, open_fail(NO_VERDICT), 0},
      {1, open_fail(SILENT), 0}, {1, open_fail(NO_VERDICT), 0}}},
    {"OpenPlaybackAnnouncement", "ANN:1:%s:playback", PLAY,
     {{1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0},
      {1, open_fail(SILENT_OPEN), 0}, {1, open_fail("Some error occured while announcing"), 0},
      {1, open_fail(SILENT), 0}, {1, open_fail(SILENT), 0}}},
    {"OpenFileTransferAnnouncement", "ANN:1:%s:filetransfer", PLAY,
     {{1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0}, {1, open_fail(CLOSED), 0},
      {1, open_fail(SILENT_OPEN), 0},
      {1, open_fail("Some error occured while trying to stream"), 0},
      {1, open_fail(SILENT), 0}, {1, open_fail(SILENT), 0}}},
    /* A lost record query (the open asks for the recording's record), cut
     * list or seek-table answer does not fail the open; the command
     * connection it broke serves no block after it, and the stream
     * connects again. A negative length read as a failed reply does the
     * same for the record query; for the cut list and the seek table it
     * leaves the connection out of step unseen (the next reply, read as a
     * grant, says nothing more comes). */
    {"OpenRecord", "QUERY_RECORDING:1", PLAY,
     {WHOLE, WHOLE, WHOLE, WHOLE, short_either(0), WHOLE, WHOLE}},
    {"OpenCutList", "QUERY_COMMBREAK:1", PLAY,
     {WHOLE, WHOLE, WHOLE, short_either(0), short_either(0), WHOLE, WHOLE}},
    /* A non-numeric length reads as 0, as atoi reads it: the payload left
     * behind is taken for later replies, a 1-byte grant among them, and the
     * bytes the data connection carries beyond that grant fail the stream
     * after one byte. */
    {"OpenSeekTable", "SQL_QUERY:1", PLAY,
     {WHOLE, WHOLE, WHOLE, short_either(0), {1, failed(1), 1}, WHOLE, WHOLE}},
    /* The third block's count is lost after its bytes were written: the
     * stream connects again at the end of the second. A non-numeric count
     * reads as 0, the backend's end as far as the stream can tell, and the
     * block's bytes it wrote before are beyond the grants (if they came by
     * then). */
    {"ReadBlock", "REQUEST_BLOCK:3", PLAY,
     {WHOLE, WHOLE, WHOLE, WHOLE, short_either(131072), WHOLE, WHOLE}},
    /* The size refresh after the first block (the open's record query is
     * the first QUERY_RECORDING). */
    {"SizeRefresh", "QUERY_RECORDING:2", PLAY,
     {WHOLE, WHOLE, WHOLE, WHOLE, short_either(65536), WHOLE, WHOLE}},
    /* zem --seek 1000: a seek whose reply is lost moves a new transfer
     * there instead; a non-numeric reply reads as a seek that went well,
     * and the broken connection ends the stream there. */
    {"Seek", "SEEK:1", SEEK_PLAY,
     {WHOLE_FROM_SEEK, WHOLE_FROM_SEEK, WHOLE_FROM_SEEK, WHOLE_FROM_SEEK,
      {1, ended(1000), 0, failed(1000)},
      WHOLE_FROM_SEEK, WHOLE_FROM_SEEK}},
    /* The discovery pass logs nothing of its own for a backend that went
     * away or fell silent; zem tells that from an empty library. A refused
     * length alone leaves nothing to tell, so it lists as empty. A pass
     * whose connection fails before the list asks once more, so these
     * faults hit every occurrence (one alone is survived: see
     * DiscoveryRetry). */
    {"DiscoveryVersion", "MYTH_PROTO_VERSION:1+", LIST,
     {{1, unlisted(CLOSED), 0}, {1, unlisted(CLOSED), 0}, {1, unlisted(CLOSED), 0},
      {0, EMPTY_LIBRARY, 0}, {1, unlisted(MISMATCH), 0},
      {1, unlisted(SILENT), 0}, {1, unlisted(SILENT), 0}}},
    {"DiscoveryAnnouncement", "ANN:1+", LIST,
     {{1, unlisted(CLOSED), 0}, {1, unlisted(CLOSED), 0}, {1, unlisted(CLOSED), 0},
      {0, EMPTY_LIBRARY, 0},
      {1, unlisted("Some error occured while announcing"), 0}, {1, unlisted(SILENT), 0},
      {1, unlisted(SILENT), 0}}},
    /* A non-numeric length reads as an empty list. */
    {"DiscoveryRecordingList", "QUERY_RECORDINGS:1+", LIST,
     {{1, unlisted(CLOSED), 0}, {1, unlisted(CLOSED), 0}, {1, unlisted(CLOSED), 0},
      {0, EMPTY_LIBRARY, 0}, {0, EMPTY_LIBRARY, 0},
      {1, unlisted(SILENT), 0}, {1, unlisted(SILENT), 0}}},
};

struct matrix_case {
    std::string name;
    std::vector<std::string> sim_args;
    command_e command;
    outcome expect;
    bool b_content_checked;  /* stdout must be the recording's bytes */
};

std::vector<matrix_case> all_cases()
{
    std::vector<matrix_case> cases;
    for (const exchange &x : EXCHANGES) {
        for (size_t k = 0; k < N_KINDS; k++) {
            std::string fault = zrobust::fault_with_kind(x.fault, KINDS[k]);
            std::string kind = KINDS[k];
            std::string id;
            bool b_up = true;
            for (char c : kind) {
                if (c == '-') {
                    b_up = true;
                    continue;
                }
                id += b_up ? (char)toupper((unsigned char)c) : c;
                b_up = false;
            }
            cases.push_back({std::string(x.name) + "_" + id, {"--fault", fault}, x.command,
                             x.by_kind[k], true});
        }
    }
    /* Every data connection closes after 100000 bytes: each new one brings
     * too little to count as progress, so the stream fails at the bound of
     * its attempts (five), every byte before it in place. */
    cases.push_back({"DataCloseAfter", {"--data-fault", "close-after:100000"}, PLAY,
                     {1, failed(600000, CLOSED), 600000}, true});
    /* Every block comes 1000 bytes short of its count: the reads shift, so
     * the bytes are not the recording's, and the last block never fills;
     * the new connections close in on the end until one brings nothing. */
    cases.push_back({"DataShort", {"--data-fault", "short:1000"}, PLAY,
                     {1, failed(999000, SILENT), 999000}, false});
    /* Every block trickles in a byte per 100 ms before its count: its
     * count is a reply that does not come in time, on every connection. */
    cases.push_back({"DataTrickle", {"--data-fault", "trickle:100"}, PLAY,
                     {1, failed(0, SILENT), 0}, true});
    /* A backend of release 29 (protocol 91): the stream reads ahead on its
     * reader, whose first block asks for 65536 bytes and whose first size
     * refresh is due two seconds in (the announcement has just told the
     * size), so that a play of this recording never asks for one. The
     * recording's breaks are in no seek table 29 answers, so the open reads
     * its head for a time map first (through the same transfer, a block of
     * 65536 bytes: the synthetic bytes are no media) and goes back to byte
     * 0: the first block and the first 65536 bytes of the data connection
     * are the open's. */
    const std::vector<std::string> r29 = {"--release", "29"};
    auto at_29 = [&r29](std::vector<std::string> args) {
        args.insert(args.begin(), r29.begin(), r29.end());
        return args;
    };
    /* Each exchange of a read broken once: the stream connects again. */
    for (const char *kind : {"silent", "close-before-reply", "close-in-payload"}) {
        std::string id = std::string(kind) == "silent" ? "Silent"
                         : std::string(kind) == "close-before-reply" ? "Closed" : "Cut";
        cases.push_back({"ReadAheadBlock" + id,
                         at_29({"--fault", std::string("REQUEST_BLOCK:1:") + kind}), PLAY, WHOLE,
                         true});
        cases.push_back({"ReadAheadLaterBlock" + id,
                         at_29({"--fault", std::string("REQUEST_BLOCK:3:") + kind}), PLAY, WHOLE,
                         true});
        cases.push_back({"ReadAheadSeek" + id, at_29({"--fault", std::string("SEEK:1:") + kind}),
                         SEEK_PLAY, WHOLE_FROM_SEEK, true});
    }
    cases.push_back({"ReadAheadSizeRefreshSilent", at_29({"--fault", "QUERY_RECORDING:2:silent"}),
                     PLAY, WHOLE, true});
    /* The granted bytes that came are delivered, in place, and each new
     * connection brings too little to count as progress. */
    cases.push_back({"ReadAheadDataCloseAfter", at_29({"--data-fault", "close-after:100000"}),
                     PLAY, {1, failed(600000 - 65536, CLOSED), 600000 - 65536}, true});
    /* The first block of each data connection is read after its grant
     * only, which the trickle holds beyond the time limit. */
    cases.push_back({"ReadAheadDataTrickle", at_29({"--data-fault", "trickle:100"}), PLAY,
                     {1, failed(0, SILENT), 0}, true});
    /* The open's own block for the time map never fills, nor does the
     * first block of each new connection: five of them bring 64536 bytes
     * each, in place. */
    cases.push_back({"ReadAheadDataShort", at_29({"--data-fault", "short:1000"}), PLAY,
                     {1, failed(322680, SILENT), 322680}, true});
    return cases;
}

/* The lines of zem's own on stderr ("zem: " stripped). */
std::vector<std::string> zem_lines(const std::string &err)
{
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < err.size()) {
        size_t nl = err.find('\n', p);
        std::string line = err.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
        if (line.compare(0, 5, "zem: ") == 0)
            lines.push_back(line.substr(5));
        if (nl == std::string::npos)
            break;
        p = nl + 1;
    }
    return lines;
}

/* gtest prints a row by its name instead of its bytes. */
void PrintTo(const matrix_case &c, std::ostream *os)
{
    *os << c.name;
}

class FaultMatrix : public ::testing::TestWithParam<matrix_case> {};

TEST_P(FaultMatrix, EndsCleanlyWithItsOutcome)
{
    const matrix_case &c = GetParam();
    ztest::simulator sim;
    std::string why;
    std::vector<std::string> sim_args = {"--synthetic-library", "1"};
    sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
    ASSERT_TRUE(sim.start(MYTHSIM_BIN, sim_args, &why)) << c.name << ": " << why;

    std::string backend = "myth://127.0.0.1:" + std::to_string(sim.port) + "/";
    std::string url = backend + RECORDING;
    ztest::temp_dir home;
    std::vector<std::string> argv = zrobust::wrapper_words();
    argv.insert(argv.end(), {ZEM_BIN, "--plugin-path", ZEM_PLUGIN_DIR, "--network-timeout", "500"});
    if (c.command == LIST)
        argv.insert(argv.end(), {"--mythbackend-url", backend, "list"});
    else
        argv.insert(argv.end(), {"play", url, "-o", "-"});
    if (c.command == SEEK_PLAY)
        argv.insert(argv.end(), {"--seek", "1000"});

    /* The worst case is a few time limits in a row; 60 s is far beyond. */
    ztest::run_result r = ztest::run(
        argv, {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}},
        zrobust::deadline_s(60));
    std::string dirty = zrobust::unclean(r);
    ASSERT_TRUE(dirty.empty()) << c.name << ": " << dirty << "\n" << zrobust::describe(r);

    EXPECT_EQ(r.status, c.expect.status) << c.name << "\n" << zrobust::describe(r);
    std::string line = c.expect.line;
    for (size_t at; (at = line.find("URL")) != std::string::npos;)
        line.replace(at, 3, url);
    std::vector<std::string> lines = zem_lines(r.err);
    if (line.empty()) {
        EXPECT_EQ(r.err, "") << c.name << ": a success is quiet\n" << zrobust::describe(r);
    } else {
        ASSERT_EQ(lines.size(), 1u) << c.name << ": zem says one line\n" << zrobust::describe(r);
        std::string other = c.expect.other_line;
        for (size_t at; (at = other.find("URL")) != std::string::npos;)
            other.replace(at, 3, url);
        if (other.empty() || lines[0] != other)
            EXPECT_EQ(lines[0], line) << c.name << "\n" << zrobust::describe(r);
    }

    if (c.command != LIST) {
        if (c.expect.out_bytes >= 0) {
            EXPECT_EQ((long long)r.out.size(), c.expect.out_bytes) << c.name << "\n"
                                                                   << zrobust::describe(r);
        }
        if (c.b_content_checked) {
            uint64_t i_start = c.command == SEEK_PLAY ? 1000 : 0;
            EXPECT_EQ(zrobust::synthetic_mismatch(r.out, i_start), -1)
                << c.name << ": what reached stdout is the recording's bytes";
        }
    } else {
        EXPECT_TRUE(r.out.empty()) << c.name << "\n" << zrobust::describe(r);
    }
}

/* One broken reply of a discovery pass's exchanges, before the list is in,
 * is survived: the pass asks once more on a new connection and lists the
 * recording, with nothing on stderr. */
TEST(DiscoveryRetry, OneFaultBeforeTheListIsSurvived)
{
    const char *const exchanges[] = {"MYTH_PROTO_VERSION:1", "ANN:1", "QUERY_RECORDINGS:1"};
    const char *const kinds[] = {"close-before-reply", "close-in-payload", "silent"};
    for (const char *x : exchanges) {
        for (const char *kind : kinds) {
            std::string fault = zrobust::fault_with_kind(x, kind);
            ztest::simulator sim;
            std::string why;
            ASSERT_TRUE(sim.start(MYTHSIM_BIN, {"--synthetic-library", "1", "--fault", fault}, &why))
                << fault << ": " << why;
            std::string backend = "myth://127.0.0.1:" + std::to_string(sim.port) + "/";
            ztest::temp_dir home;
            std::vector<std::string> argv = zrobust::wrapper_words();
            argv.insert(argv.end(), {ZEM_BIN, "--plugin-path", ZEM_PLUGIN_DIR, "--network-timeout",
                                     "500", "--mythbackend-url", backend, "list"});
            ztest::run_result r = ztest::run(
                argv, {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}},
                zrobust::deadline_s(60));
            std::string dirty = zrobust::unclean(r);
            ASSERT_TRUE(dirty.empty()) << fault << ": " << dirty << "\n" << zrobust::describe(r);
            EXPECT_EQ(r.status, 0) << fault << "\n" << zrobust::describe(r);
            EXPECT_NE(r.out.find(RECORDING), std::string::npos) << fault << "\n"
                                                               << zrobust::describe(r);
            EXPECT_EQ(r.err, "") << fault << "\n" << zrobust::describe(r);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backend, FaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<matrix_case> &info) {
                             return info.param.name;
                         });

} // namespace

namespace {

/* The queries whose loss is no error: zem info still succeeds, showing what
 * the open kept. The record query lost leaves no information and no
 * titles; a lost cut list leaves only the "Start" seekpoint; a lost
 * seek-table answer puts its break at byte 0. */
TEST(FaultMatrixInfo, LostQueriesLeaveTheOpenStanding)
{
    const std::string start =
        "{\"name\":\"Start\",\"byte_offset\":0,\"time_offset\":-1,\"level\":0,\"source\":null}";
    auto point = [](const char *psz_name, long long i_offset) {
        return std::string("{\"name\":\"") + psz_name + "\",\"byte_offset\":" +
               std::to_string(i_offset) + ",\"time_offset\":-1,\"level\":0,\"source\":\"index\"}";
    };
    struct row {
        const char *name;
        const char *fault;
        std::vector<std::string> fragments;
    } rows[] = {
        {"nothing lost", "DONE:99:silent",
         {"\"Myth Protocol\"", "\"seekpoints\":[" + start + "," + point("Commercial", 980000) +
                                   "," + point("Show", 980000) + "]"}},
        {"record query closed", "QUERY_RECORDING:1:close-before-reply",
         {"\"info\":[]", "\"titles\":[]"}},
        {"record query with a negative length", "QUERY_RECORDING:1:bad-length-negative",
         {"\"info\":[]", "\"titles\":[]"}},
        {"cut list unanswered", "QUERY_COMMBREAK:1:silent", {"\"seekpoints\":[" + start + "]"}},
        /* A break whose offset no source gave has no seekpoint. */
        {"first seek-table answer closed", "SQL_QUERY:1:close-before-reply",
         {"\"seekpoints\":[" + start + "]"}},
        {"second seek-table answer unanswered", "SQL_QUERY:2:silent",
         {"\"seekpoints\":[" + start + "," + point("Commercial", 980000) + "]"}},
    };
    for (const row &w : rows) {
        ztest::simulator sim;
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, {"--synthetic-library", "1", "--fault", w.fault}, &why))
            << w.name << ": " << why;
        ztest::temp_dir home;
        std::vector<std::string> argv = zrobust::wrapper_words();
        argv.insert(argv.end(), {ZEM_BIN, "--plugin-path", ZEM_PLUGIN_DIR, "--network-timeout",
                                 "500", "info", "--json",
                                 "myth://127.0.0.1:" + std::to_string(sim.port) + "/" + RECORDING});
        ztest::run_result r = ztest::run(
            argv, {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}},
            zrobust::deadline_s(60));
        std::string dirty = zrobust::unclean(r);
        ASSERT_TRUE(dirty.empty()) << w.name << ": " << dirty << "\n" << zrobust::describe(r);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << zrobust::describe(r);
        EXPECT_TRUE(zem_lines(r.err).empty()) << w.name << "\n" << zrobust::describe(r);
        EXPECT_NE(r.out.find("\"size\":1000000,"), std::string::npos) << w.name << "\n"
                                                                    << zrobust::describe(r);
        for (const std::string &f : w.fragments)
            EXPECT_NE(r.out.find(f), std::string::npos) << w.name << ": " << f << "\n"
                                                        << zrobust::describe(r);
    }
}

} // namespace
