/*
 * test_mythsim_protocol.cpp: mythsim's command line, handshake, announcements,
 * silence before an announcement, the recording list and the record queries.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "sim_client.h"

using namespace simtest;

namespace {

/* The host name mythsim puts in its records unless --hostname says otherwise. */
const char *const kDefaultHost = "mythsim-backend-whose-host-name-label-is-longer-than-sixty-three-bytes";

/* True when the next frame on c is the reply to a version check sent after
 * whatever was sent before: proof that the earlier command got no reply. */
::testing::AssertionResult next_is_version_reply(Client &c)
{
    // Replies come back in the order the commands were sent, so a reply to the earlier command
    // would be read here in place of the ACCEPT and would fail the comparison. If no frame
    // arrives, cmd gives "" and the failure shows an empty pair of quotes. The expected text fits
    // a simulator that speaks version 56, so a test using this helper must not start one with
    // another --release or --proto.
    std::string r = c.cmd("MYTH_PROTO_VERSION 56");
    if (r == "ACCEPT[]:[]56")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "next frame was '" << r << "'";
}

// Covers one normal run from port line to shutdown, then a table of command lines that must end by
// themselves with a given exit code.
TEST(MythsimCli, PortLineAndUsage)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "a.mpg:1000");
    // The port was parsed out of this line, so turning it back into text and comparing catches a
    // label, padding or a leading zero that the parser might let through.
    EXPECT_EQ(sim.port_line(), std::to_string(sim.port())) << "the port line is the port alone";
    Client c;
    ASSERT_TRUE(c.connect(sim.port()));
    EXPECT_TRUE(c.hello());
    // The client is still connected at this point, so the simulator has to end cleanly with a
    // connection open. stop gives the raw waitpid status, and 0 there means a normal exit with
    // code 0, not death by a signal.
    EXPECT_EQ(sim.stop(), 0) << "SIGTERM ends mythsim with status 0 (and no leak)";

    // Code 2 stands for a command line that is refused as written. Code 1 is for one that reads
    // well but cannot be carried out, such as growing a name that is not served or a root folder
    // that cannot be read.
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *err_has;
    } rows[] = {
        {"help", {"--help"}, 0, ""},
        {"nothing to serve", {}, 2, "nothing to serve"},
        {"unknown option", {"--bogus", "--synthetic", "a:1"}, 2, "unknown option"},
        {"listen by name", {"--listen", "example.invalid:0", "--synthetic", "a:1"}, 2, "--listen"},
        {"listen port too big", {"--listen", "127.0.0.1:70000", "--synthetic", "a:1"}, 2, "--listen"},
        {"bad fault kind", {"--fault", "ANN:1:explode", "--synthetic", "a:1"}, 2, "unknown kind"},
        {"bad fault count", {"--fault", "ANN:0:silent", "--synthetic", "a:1"}, 2, "occurrence"},
        {"bad data fault", {"--data-fault", "sometimes", "--synthetic", "a:1"}, 2, "--data-fault"},
        {"release not known", {"--release", "0.22", "--synthetic", "a:1"}, 2, "unsupported"},
        {"release after 36", {"--release", "37", "--synthetic", "a:1"}, 2, "unsupported"},
        {"grow unknown name", {"--grow", "nope.mpg:100", "--synthetic", "a.mpg:1"}, 1, "no recording"},
        {"missing root", {"--root", "/nonexistent/folder/for/mythsim"}, 1, "cannot read"},
        {"a flag with a value", {"--require-token=yes", "--synthetic", "a:1"}, 2, "--require-token takes no value"},
        {"a value missing at the end", {"--synthetic", "a:1", "--services-fault"}, 2, "--services-fault needs"},
        {"refuse-first takes its count inline only", {"--refuse-first", "3", "--synthetic", "a:1"}, 2,
         "unknown option 3"},
        {"a refused count", {"--refuse-first=many", "--synthetic", "a:1"}, 2, "--refuse-first=N needs a count"},
    };
    for (const Row &r : rows) {
        std::string out, err;
        EXPECT_EQ(run_to_end(r.args, &out, &err), r.code) << r.name << ": " << err;
        // Searching for "" succeeds at position 0, so the help row passes here whatever stderr
        // holds. Its real check is the option list below, which is looked for on stdout.
        EXPECT_NE(err.find(r.err_has), std::string::npos) << r.name << ": stderr was " << err;
        if (r.code == 0) {
            for (const char *opt : {"--root", "--listen", "--proto", "--require-token", "--refuse-first",
                                    "--grow", "--fault", "--data-fault", "--transcript", "--release",
                                    "--synthetic", "--synthetic-library"})
                EXPECT_NE(out.find(opt), std::string::npos) << r.name << ": help lacks " << opt;
        }
    }
}

TEST(MythsimCli, ListenForms)
{
    struct Row {
        const char *name;
        const char *listen;
        const char *reach; /* the loopback address the client connects to */
    } rows[] = {
        {"numeric, free port", "127.0.0.1:0", "127.0.0.1"},
        {"localhost", "localhost:0", "127.0.0.1"},
        {"another loopback address", "127.0.0.2:0", "127.0.0.2"},
    };
    for (const Row &r : rows) {
        SimProcess sim;
        std::string err;
        ASSERT_TRUE(sim.start({"--listen", r.listen, "--synthetic", "a.mpg:10"}, &err)) << r.name << ": " << err;
        Client c;
        ASSERT_TRUE(c.connect_v4(sim.port(), r.reach)) << r.name;
        ASSERT_TRUE(c.hello()) << r.name;
        /* The path names carry the address this client reached. */
        std::vector<std::string> t = fields(c.cmd("QUERY_RECORDINGS Play"));
        // One recording gives 1 count element plus 47 record fields. The path name is field 8 of
        // the record, hence element 1 + 8 = 9 below.
        ASSERT_EQ(t.size(), 48u) << r.name;
        EXPECT_EQ(t[9], std::string("myth://") + r.reach + ":" + std::to_string(sim.port()) + "/a.mpg") << r.name;
    }
}

// A refusal names the simulator's own version, not the one offered: 55 offered to a simulator at
// 56 gets REJECT with 56. At 56 there is no fixed token, so with --require-token a bare offer is
// refused while the arbitrary "x" passes; at 63 and 91 the exact word is needed.
TEST(MythsimHandshake, VersionCheck)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *offer;
        const char *reply;
        bool closes;
    } rows[] = {
        {"56 accepted", {}, "MYTH_PROTO_VERSION 56", "ACCEPT[]:[]56", false},
        {"token ignored at 56", {}, "MYTH_PROTO_VERSION 56 AnyToken", "ACCEPT[]:[]56", false},
        {"extra blanks", {}, "MYTH_PROTO_VERSION   56", "ACCEPT[]:[]56", false},
        {"older refused", {}, "MYTH_PROTO_VERSION 55", "REJECT[]:[]56", true},
        {"newer refused", {}, "MYTH_PROTO_VERSION 63", "REJECT[]:[]56", true},
        {"not a number", {}, "MYTH_PROTO_VERSION 56abc", "REJECT[]:[]56", true},
        {"proto 63 refuses 56", {"--proto", "63"}, "MYTH_PROTO_VERSION 56", "REJECT[]:[]63", true},
        {"proto 63 accepts 63", {"--proto", "63"}, "MYTH_PROTO_VERSION 63", "ACCEPT[]:[]63", false},
        {"token demanded, none", {"--proto", "63", "--require-token"}, "MYTH_PROTO_VERSION 63",
         "REJECT[]:[]63", true},
        {"token demanded, wrong", {"--proto", "63", "--require-token"}, "MYTH_PROTO_VERSION 63 78B5631E",
         "REJECT[]:[]63", true},
        {"token demanded, right", {"--proto", "63", "--require-token"}, "MYTH_PROTO_VERSION 63 3875641D",
         "ACCEPT[]:[]63", false},
        {"token at 91", {"--proto", "91", "--require-token"}, "MYTH_PROTO_VERSION 91 BuzzOff",
         "ACCEPT[]:[]91", false},
        {"56 with token demanded, none", {"--require-token"}, "MYTH_PROTO_VERSION 56", "REJECT[]:[]56", true},
        {"56 with token demanded, some", {"--require-token"}, "MYTH_PROTO_VERSION 56 x", "ACCEPT[]:[]56", false},
        {"release 0.23.1 speaks 23056", {"--release", "0.23.1"}, "MYTH_PROTO_VERSION 56", "REJECT[]:[]23056",
         true},
    };
    // The options differ from row to row and are read at start-up, so each row gets its own
    // simulator.
    for (const Row &r : rows) {
        SimProcess sim;
        std::vector<std::string> args = r.args;
        // A recording is added to every row because mythsim exits with code 2 when it has nothing
        // to serve.
        args.push_back("--synthetic");
        args.push_back("a.mpg:10");
        std::string err;
        ASSERT_TRUE(sim.start(args, &err)) << r.name << ": " << err;
        Client c;
        ASSERT_TRUE(c.connect(sim.port())) << r.name;
        EXPECT_EQ(c.cmd(r.offer), r.reply) << r.name;
        if (r.closes) {
            // Reading to the end proves two things: that the simulator closes by itself, and that
            // no bytes follow the REJECT frame.
            std::string rest;
            EXPECT_EQ(c.read_to_close(&rest), St::Closed) << r.name << ": a refusal closes the connection";
            EXPECT_EQ(rest, "") << r.name;
        } else {
            // An accepted offer must leave the connection usable, and a successful announcement on
            // the same socket shows that.
            EXPECT_EQ(c.cmd("ANN Playback t 0"), "OK") << r.name << ": the connection goes on";
        }
    }
}

// The bare word is neither accepted nor refused. Getting the later ACCEPT on the same connection
// also shows that the simulator did not hang up, unlike the refused offers in VersionCheck.
TEST(MythsimHandshake, VersionWithoutNumberIsUnanswered)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "a.mpg:10");
    Client c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_TRUE(c.send("MYTH_PROTO_VERSION"));
    EXPECT_TRUE(next_is_version_reply(c));
}

// The count of refusals belongs to the simulator, not to a connection: a refusal closes the
// connection, so every offer is made on a new one. Without a value the option refuses one offer.
TEST(MythsimHandshake, RefuseFirstOffers)
{
    struct Row {
        const char *name;
        const char *opt;
        int refused;
    } rows[] = {{"once", "--refuse-first", 1}, {"three times", "--refuse-first=3", 3}};
    for (const Row &r : rows) {
        SimProcess sim;
        std::string err;
        ASSERT_TRUE(sim.start({r.opt, "--synthetic", "a.mpg:10"}, &err)) << err;
        // The loop runs one step past the refusals. With 3, offers 0, 1 and 2 are refused and
        // offer 3 must be accepted.
        for (int i = 0; i <= r.refused; i++) {
            Client c;
            ASSERT_TRUE(c.connect(sim.port()));
            std::string got = c.cmd("MYTH_PROTO_VERSION 56");
            if (i < r.refused) {
                EXPECT_EQ(got, "REJECT[]:[]56") << r.name << " offer " << i;
                std::string rest;
                EXPECT_EQ(c.read_to_close(&rest), St::Closed) << r.name << " offer " << i;
            } else {
                EXPECT_EQ(got, "ACCEPT[]:[]56") << r.name << ": offer after the refusals";
            }
        }
    }
}

// The size is chosen just under 8 GiB so that the low half has its top bit set and has to appear
// as a negative number in the announcement reply.
TEST(MythsimAnnounce, Forms)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "5005_20261222200000.mpg:8589934590");
    const std::string url = "myth://127.0.0.1:" + std::to_string(sim.port()) + "/";
    struct Row {
        const char *name;
        std::string ann;
        std::string reply; /* "#" + prefix: compare the start only */
    } rows[] = {
        {"playback", "ANN Playback ZEM_127.0.0.1 0", "OK"},
        {"monitor", "ANN Monitor host 0", "OK"},
        {"playback without events", "ANN Playback host", "ERROR[]:[]malformed_ann_query"},
        {"too few words", "ANN Playback", "ERROR[]:[]malformed_ann_query"},
        {"too many words", "ANN Playback a b c d e", "ERROR[]:[]malformed_ann_query"},
        {"unknown type", "ANN Wizard host 0", "ERROR[]:[]malformed_ann_query"},
        {"frontend is 85 and later", "ANN Frontend host 0", "ERROR[]:[]malformed_ann_query"},
        {"file transfer without path", "ANN FileTransfer host", "ERROR[]:[]malformed_filetransfer_command"},
        {"file transfer one element", "ANN FileTransfer host[]:[]x.mpg",
         "ERROR[]:[]malformed_filetransfer_command"},
        {"file transfer by url", "ANN FileTransfer host[]:[]" + url + "5005_20261222200000.mpg[]:[]Default",
         "#OK[]:[]"},
        {"file transfer by path", "ANN FileTransfer host 0 1 -1[]:[]/var/lib/x/5005_20261222200000.mpg[]:[]",
         "#OK[]:[]"},
    };
    // A new connection is needed for each row because an announcement changes the state of the
    // connection: a second one is answered OK, as the end of this test shows, and would hide an
    // error reply. No version check is sent first, so these announcements are answered without
    // one.
    for (const Row &r : rows) {
        Client c;
        ASSERT_TRUE(c.connect(sim.port())) << r.name;
        std::string got = c.cmd(r.ann);
        // The id in a file transfer reply is not known beforehand, so only the start is compared.
        // "#OK[]:[]" has 8 characters; dropping the mark leaves 7, and the first 7 of the reply
        // must equal "OK[]:[]". A shorter reply compares unequal and fails without reading out of
        // range.
        if (r.reply[0] == '#')
            EXPECT_EQ(got.compare(0, r.reply.size() - 1, r.reply.substr(1)), 0) << r.name << ": " << got;
        else
            EXPECT_EQ(got, r.reply) << r.name;
    }

    /* The data reply: id, then the size in two signed halves. 8589934590 is
     * 0x1_FFFFFFFE: high 1, low -2. */
    Transfer a, b;
    // Both transfers stay open together, on the same file, so the difference between their ids
    // cannot come from the name or from an id being reused after a close.
    ASSERT_TRUE(open_transfer(sim.port(), "5005_20261222200000.mpg", &a)) << a.reply;
    ASSERT_TRUE(open_transfer(sim.port(), "5005_20261222200000.mpg", &b)) << b.reply;
    // The elements are OK, the id, the high half and the low half. Put together, 1 * 4294967296 +
    // 4294967294 gives 8589934590, where 4294967294 is -2 read as unsigned.
    std::vector<std::string> f = fields(a.reply);
    EXPECT_EQ(f[2], "1");
    EXPECT_EQ(f[3], "-2");
    EXPECT_NE(a.id, b.id) << "each data connection has its own id";
    // At most nine digits, so the id fits a signed 32-bit integer.
    EXPECT_LT(a.id.size(), 10u) << "a small number";

    /* A file that is not there still opens at 56, with size 0. */
    Transfer m;
    // The reply has the same shape as for a real file, so a client can tell the missing file only
    // by its size of 0. Later releases answer with an error instead, which WhatEachReleaseSpeaks
    // checks.
    ASSERT_TRUE(open_transfer(sim.port(), "missing.mpg", &m)) << m.reply;
    EXPECT_EQ(fields(m.reply)[2], "0");
    EXPECT_EQ(fields(m.reply)[3], "0");

    /* Announcing twice is answered OK. */
    Client c;
    ASSERT_TRUE(c.connect(sim.port()));
    EXPECT_TRUE(c.hello());
    EXPECT_EQ(c.cmd("ANN Playback again 0"), "OK");
}

// Each command is tried in two states that must both stay silent: on a connection with no
// announcement, and on one announced as a data connection. The version check is answered in both,
// which makes it usable as the marker that follows.
TEST(MythsimAnnounce, NoReplyBeforeAnnouncement)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "1001_20261222200000.mpg:100000");
    // The commands are well formed apart from the last two, so the silence comes from the state of
    // the connection and not from a parse error. The empty entry is sent as a single blank, so it
    // still makes a frame with a payload.
    const std::string cmds[] = {
        "QUERY_RECORDINGS Play",
        "QUERY_COMMBREAK 1001 1797969600",
        "SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=1001 AND UNIX_TIMESTAMP(starttime)=1797969600 "
        "AND mark <= 10 ORDER BY mark DESC LIMIT 1",
        "QUERY_FILETRANSFER 1[]:[]REQUEST_BLOCK[]:[]100",
        "QUERY_RECORDING BASENAME 1001_20261222200000.mpg",
        "NO_SUCH_COMMAND",
        "",
    };
    for (const std::string &cmd : cmds) {
        Client c;
        ASSERT_TRUE(c.connect(sim.port()));
        ASSERT_TRUE(c.send(cmd.empty() ? " " : cmd)) << cmd;
        EXPECT_TRUE(next_is_version_reply(c)) << "unannounced: " << cmd;

        /* A data connection is announced, but not for commands. */
        Transfer t;
        // A new transfer per command keeps one row's leftovers from being taken for the reply of
        // the next.
        ASSERT_TRUE(open_transfer(sim.port(), "1001_20261222200000.mpg", &t));
        ASSERT_TRUE(t.data.send(cmd.empty() ? " " : cmd));
        EXPECT_TRUE(next_is_version_reply(t.data)) << "data connection: " << cmd;
    }
}

// Malformed known commands get silence, while unknown words get UNKNOWN_COMMAND; the two must not
// be confused, since a client waiting for a reply to the former would wait until its timeout.
// Names are case-sensitive, as the lower-case row shows.
TEST(MythsimAnnounce, AnnouncedReplies)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "a.mpg:10");
    struct Row {
        const char *name;
        const char *cmd;
        const char *reply; /* null: no reply */
    } rows[] = {
        {"unknown command", "NO_SUCH_COMMAND 1 2", "UNKNOWN_COMMAND"},
        {"lower case", "query_recordings Play", "UNKNOWN_COMMAND"},
        {"list with one word", "QUERY_RECORDINGS", nullptr},
        {"list with three words", "QUERY_RECORDINGS Play now", nullptr},
        {"commbreak with two words", "QUERY_COMMBREAK 1001", nullptr},
        {"recording with two words", "QUERY_RECORDING BASENAME", nullptr},
        {"filetransfer without id", "QUERY_FILETRANSFER[]:[]DONE", nullptr},
        {"client says OK", "OK", nullptr},
        {"client says UNKNOWN_COMMAND", "UNKNOWN_COMMAND", nullptr},
        {"unknown transfer", "QUERY_FILETRANSFER 4242[]:[]REQUEST_BLOCK[]:[]10",
         "ERROR: Unknown file transfer socket: 4242"},
        {"unknown transfer done", "QUERY_FILETRANSFER 4242[]:[]DONE", "ok"},
    };
    // All rows share this connection, so a stray reply in one row would shift every later
    // comparison. That is why the silent rows have to confirm the silence before the loop goes on.
    Client c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_TRUE(c.hello());
    for (const Row &r : rows) {
        if (r.reply) {
            EXPECT_EQ(c.cmd(r.cmd), r.reply) << r.name;
        } else {
            // The helper sends an unknown command and expects its reply next. This also works for
            // the row that sends UNKNOWN_COMMAND itself, because an answer to that row would leave
            // an extra frame for the following row to trip over.
            ASSERT_TRUE(c.send(r.cmd)) << r.name;
            EXPECT_TRUE(next_is_unknown_reply(c)) << r.name;
        }
    }
    /* DONE closes without a word. */
    ASSERT_TRUE(c.send("DONE"));
    // An empty rest shows that DONE gets neither a reply frame nor any other bytes before the
    // close.
    std::string rest;
    EXPECT_EQ(c.read_to_close(&rest), St::Closed);
    EXPECT_EQ(rest, "");
}

// Serves a real folder and one synthetic recording together, over one announced connection. Four
// recordings must result: the sidecar one, the two without a sidecar, and the synthetic one. The
// expected numbers in the tests below all derive from the files written here.
class MythsimLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path is empty when no temporary folder could be made. A fatal failure in SetUp makes
        // gtest skip the test body, so the tests need not check for this again.
        ASSERT_FALSE(dir_.empty());
        /* With a sidecar (ISO and Unix times, breaks out of order, a
         * duplicate frame, a mark type the break list leaves out). */
        ASSERT_TRUE(write_file(dir_ + "/1001_20261222200000.mpg", std::string(300000, 'x')));
        // The times are read as UTC: 19:59 without a zone becomes 1797969540, 60 seconds before
        // the show start of 1797969600. The unknown key is ignored, and the second "start", which
        // is not a time, must not replace the good one. The recording start differs from the show
        // start on purpose, so that a query keyed by the wrong one is noticed.
        ASSERT_TRUE(write_file(dir_ + "/1001_20261222200000.mpg.meta",
                               "# a comment\n"
                               "title = Evening News\n"
                               "subtitle=Late Edition\n"
                               "description = What happened today.\n"
                               "category = News\n"
                               "chanid = 1001\n"
                               "channum = 1\n"
                               "callsign = NEWS\n"
                               "channame = News One\n"
                               "start = 2026-12-22T20:00:00Z\n"
                               "end = 1797973200\n"
                               "recstart = 2026-12-22 19:59\n"
                               "recend = 2026-12-22T21:01:00\n"
                               "commbreaks = 5:3000, 4:1500 4:9000,5:12000, 4:12000, 1:20\n"
                               "seektable = 24:5000, 0:0, 12:2400, 36:7300\n"
                               "unknownkey = 1\n"
                               "start = not a time\n"));
        /* No sidecar, MythTV-style name. */
        ASSERT_TRUE(write_file(dir_ + "/2002_20261221103000.ts", std::string(1500000, 'y')));
        /* No sidecar, plain name. */
        ASSERT_TRUE(write_file(dir_ + "/holiday.mpg", std::string(1000, 'z')));
        /* Not recordings. */
        ASSERT_TRUE(write_file(dir_ + "/notes.txt", "x"));
        // A leading dot, a sidecar with no recording beside it, and a blank in the name each keep
        // a file out of the list, though the first and last have a recording's extension.
        // RecordingListLayout notices a slip through its count of 4.
        ASSERT_TRUE(write_file(dir_ + "/.hidden.mpg", "x"));
        ASSERT_TRUE(write_file(dir_ + "/orphan.mpg.meta", "title = none\n"));
        ASSERT_TRUE(write_file(dir_ + "/with space.mpg", "x"));
        std::string err;
        // 5G is 5 * 1024^3 = 5368709120 bytes, which is beyond 32 bits and needs a non-zero high
        // half. The synthetic recording takes no such room in the folder.
        ASSERT_TRUE(sim_.start({"--root", dir_, "--synthetic", "9009_20261224120000.mpg:5G"}, &err)) << err;
        ASSERT_TRUE(c_.connect(sim_.port()));
        ASSERT_TRUE(c_.hello());
    }
    // Stopping here, while the test is still current, lets a bad exit status count against it. The
    // later stop in the destructor finds nothing running.
    void TearDown() override { sim_.stop(); }
    // Members are destroyed in reverse order, so the client closes first, then the simulator ends,
    // and the folder goes last. Declaring the folder after the simulator would remove the files
    // while it might still be serving them.
    TempDir tmp_;
    const std::string &dir_ = tmp_.path;
    SimProcess sim_;
    Client c_;
};

// Rows are found by path name instead of by position, because the plain file is dated by its
// modification time and its place among the fixed dates depends on the day the test runs.
TEST_F(MythsimLibrary, RecordingListLayout)
{
    std::string reply = c_.cmd("QUERY_RECORDINGS Play");
    std::vector<std::string> t = fields(reply);
    ASSERT_EQ(t[0], "4");
    ASSERT_EQ(t.size(), 1u + 4 * 47) << "47 fields per recording";
    const std::string url = "myth://127.0.0.1:" + std::to_string(sim_.port()) + "/";
    // Skips the count in element 0, then whole records of 47. For example row(1, 8), the path name
    // of the second recording, is element 1 + 47 + 8 = 56.
    auto row = [&t](int r, int k) { return t[static_cast<std::size_t>(1 + r * 47 + k)]; };

    /* Oldest recording start first: 2002 (Dec 21), holiday (mtime: now),
     * 1001 (Dec 22 19:59) and 9009 (Dec 24) by their dates. */
    std::vector<std::string> order;
    for (int r = 0; r < 4; r++)
        order.push_back(row(r, 8));
    // -1 marks a recording not seen yet. The check after the loop must be fatal, since these
    // values are used as row indexes below.
    int news = -1, plain = -1, named = -1, big = -1;
    for (int r = 0; r < 4; r++) {
        if (row(r, 8) == url + "1001_20261222200000.mpg") news = r;
        if (row(r, 8) == url + "holiday.mpg") plain = r;
        if (row(r, 8) == url + "2002_20261221103000.ts") named = r;
        if (row(r, 8) == url + "9009_20261224120000.mpg") big = r;
    }
    ASSERT_TRUE(news >= 0 && plain >= 0 && named >= 0 && big >= 0) << reply.substr(0, 2000);
    for (int r = 1; r < 4; r++)
        EXPECT_LE(std::stoll(row(r - 1, 26)), std::stoll(row(r, 26))) << "ascending at row " << r;

    // k is the field's index within the record. Without a sidecar the values come from the file:
    // "2002_20261221103000" gives the channel id, the start 1797849000 and the title, and the
    // 1500000 bytes give a guessed length of 2 seconds, hence the end 1797849002. A name with no
    // such pattern gives just its stem as the title.
    struct Field {
        const char *name;
        int row, k;
        std::string want;
    } want[] = {
        {"title", news, 0, "Evening News"},
        {"subtitle", news, 1, "Late Edition"},
        {"description", news, 2, "What happened today."},
        {"category", news, 3, "News"},
        {"chanid", news, 4, "1001"},
        {"channum", news, 5, "1"},
        {"callsign", news, 6, "NEWS"},
        {"channame", news, 7, "News One"},
        {"size hi", news, 9, "0"},
        {"size lo", news, 10, "300000"},
        {"show start (ISO with Z)", news, 11, "1797969600"},
        {"show end (Unix)", news, 12, "1797973200"},
        {"hostname", news, 16, kDefaultHost},
        {"recstatus recorded", news, 21, "-3"},
        {"recstart (no seconds)", news, 26, "1797969540"},
        {"recend (no Z)", news, 27, "1797973260"},
        {"recgroup", news, 30, "Default"},
        {"stars", news, 36, "0.000000"},
        {"storage group", news, 42, "Default"},
        {"named: chanid from name", named, 4, "2002"},
        {"named: recstart from name", named, 26, "1797849000"},
        {"named: length guessed", named, 27, "1797849002"},
        {"named: title is the stem", named, 0, "2002_20261221103000"},
        {"named: channel number", named, 5, "2"},
        {"plain: title", plain, 0, "holiday"},
        {"big: size hi", big, 9, "1"},
        {"big: size lo", big, 10, "1073741824"},
        {"big: recstart from name", big, 26, "1798113600"},
    };
    for (const Field &f : want)
        EXPECT_EQ(row(f.row, f.k), f.want) << f.name;
    // 1 * 4294967296 + 1073741824 = 5368709120, the 5G given on the command line.
    EXPECT_EQ(halves(row(big, 9), row(big, 10)), 5368709120LL);

    /* Delete is the reverse order. */
    std::vector<std::string> d = fields(c_.cmd("QUERY_RECORDINGS Delete"));
    // The sizes must match before the loop indexes d with the same arithmetic. Row 0 of this list
    // is compared with order[3], the newest recording of the other list.
    ASSERT_EQ(d.size(), t.size());
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(d[static_cast<std::size_t>(1 + r * 47 + 8)], order[static_cast<std::size_t>(3 - r)]) << "row " << r;
}

// A recording is identified by its channel id and its recording start, 1797969540. The show start
// 1797969600 finds nothing, and neither does the same moment written as digits of a date; both
// give -1, the same answer as a recording without marks.
TEST_F(MythsimLibrary, CommercialBreaks)
{
    struct Row {
        const char *name;
        const char *cmd;
        std::string reply;
    } rows[] = {
        /* Ascending by frame; frame 12000 holds the later mark (4); type 1 left out. */
        {"marks", "QUERY_COMMBREAK 1001 1797969540",
         "4[]:[]4[]:[]0[]:[]1500[]:[]5[]:[]0[]:[]3000[]:[]4[]:[]0[]:[]9000[]:[]4[]:[]0[]:[]12000"},
        {"no marks", "QUERY_COMMBREAK 2002 1797849000", "-1"},
        {"wrong start", "QUERY_COMMBREAK 1001 1797969600", "-1"},
        {"start as text", "QUERY_COMMBREAK 1001 20261222195900", "-1"},
        {"unknown channel", "QUERY_COMMBREAK 7 1797969540", "-1"},
    };
    // The first reply reads as a count of 4, then a type, a high half and a low half per mark: 4,
    // 0, 1500 is type 4 at frame 1500. That makes 1 + 4 * 3 = 13 elements.
    for (const Row &r : rows)
        EXPECT_EQ(c_.cmd(r.cmd), r.reply) << r.name;
}

// Two negative answers are kept apart: "0" means the query was understood but found no row, and
// UNKNOWN_COMMAND means the text was not the one accepted form of the query.
TEST_F(MythsimLibrary, SeekTableQuery)
{
    // Builds the one query text the simulator takes. Values go in as strings so that rows can also
    // insert a quoted id, an empty mark or a number too big for 64 bits.
    auto q = [](const std::string &chan, const std::string &start, const std::string &mark) {
        return "SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=" + chan +
               " AND UNIX_TIMESTAMP(starttime)=" + start + " AND mark <= " + mark +
               " ORDER BY mark DESC LIMIT 1";
    };
    const std::string s = "1797969540";
    // The answer is a row count of 1 and the offset of the last entry at or before the mark. Mark
    // 30 lies between 24 and 36 and so gives 5000. The sidecar lists the entries out of order, so
    // this also needs them sorted. 9223372036854775807 is the largest signed 64-bit value; one
    // more is refused instead of wrapping to a negative mark.
    struct Row {
        const char *name;
        std::string cmd;
        std::string reply;
    } rows[] = {
        {"on an entry", q("1001", s, "12"), "1[]:[]2400"},
        {"between entries", q("1001", s, "30"), "1[]:[]5000"},
        {"first entry", q("1001", s, "0"), "1[]:[]0"},
        {"past the last", q("1001", s, "100000"), "1[]:[]7300"},
        {"negative mark", q("1001", s, "-1"), "0"},
        {"no seek table", q("2002", "1797849000", "100"), "0"},
        {"unknown recording", q("1001", "1", "100"), "0"},
        {"64-bit mark", q("1001", s, "9223372036854775807"), "1[]:[]7300"},
        {"mark too big", q("1001", s, "9223372036854775808"), "UNKNOWN_COMMAND"},
        {"chanid quoted", q("'1001'", s, "12"), "UNKNOWN_COMMAND"},
        {"lower case", "SQL_QUERY[]:[]select offset from recordedseek", "UNKNOWN_COMMAND"},
        {"trailing text", q("1001", s, "12") + ";", "UNKNOWN_COMMAND"},
        {"another query", "SQL_QUERY[]:[]SELECT * FROM recorded", "UNKNOWN_COMMAND"},
        {"no query", "SQL_QUERY", "UNKNOWN_COMMAND"},
        {"query in element 0", "SQL_QUERY SELECT offset FROM recordedseek", "UNKNOWN_COMMAND"},
        {"two queries", q("1001", s, "12") + "[]:[]x", "UNKNOWN_COMMAND"},
        {"empty mark", q("1001", s, ""), "UNKNOWN_COMMAND"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(c_.cmd(r.cmd), r.reply) << r.name;
}

// BASENAME looks at the part after the last slash, so a URL or a path in a folder that is not the
// root finds the same recording. TIMESLOT takes a channel id and a start written as a date, either
// as digits or in ISO form, but not as Unix seconds.
TEST_F(MythsimLibrary, QueryRecording)
{
    struct Row {
        const char *name;
        std::string cmd;
        std::string basename; /* empty: ERROR expected */
    } rows[] = {
        {"basename", "QUERY_RECORDING BASENAME 1001_20261222200000.mpg", "1001_20261222200000.mpg"},
        {"url", "QUERY_RECORDING BASENAME myth://127.0.0.1:" + std::to_string(sim_.port()) +
                    "/1001_20261222200000.mpg",
         "1001_20261222200000.mpg"},
        {"path", "QUERY_RECORDING BASENAME /srv/tv/holiday.mpg", "holiday.mpg"},
        {"timeslot digits", "QUERY_RECORDING TIMESLOT 2002 20261221103000", "2002_20261221103000.ts"},
        {"timeslot iso", "QUERY_RECORDING TIMESLOT 2002 2026-12-21T10:30:00", "2002_20261221103000.ts"},
        {"timeslot unix is not taken", "QUERY_RECORDING TIMESLOT 2002 1797849000", ""},
        {"unknown", "QUERY_RECORDING BASENAME nothing.mpg", ""},
        {"unknown form", "QUERY_RECORDING TITLE x", ""},
    };
    for (const Row &r : rows) {
        std::string got = c_.cmd(r.cmd);
        if (r.basename.empty()) {
            EXPECT_EQ(got, "ERROR") << r.name;
            continue;
        }
        std::vector<std::string> f = fields(got);
        ASSERT_EQ(f.size(), 48u) << r.name << ": OK and 47 fields";
        EXPECT_EQ(f[0], "OK") << r.name;
        EXPECT_EQ(f[9], r.basename) << r.name << ": the bare basename";
    }
    std::vector<std::string> f = fields(c_.cmd("QUERY_RECORDING BASENAME 9009_20261224120000.mpg"));
    ASSERT_EQ(f.size(), 48u);
    EXPECT_EQ(halves(f[10], f[11]), 5368709120LL) << "size at tokens 10 and 11";
}

// Runs the same dialogue against every release in the table and varies just the expected layout. A
// new release needs a row here with its field count, path index and the flags for how it writes
// 64-bit values.
TEST(MythsimRelease, WhatEachReleaseSpeaks)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_TRUE(write_file(tmp.path + "/1001_20261222200000.mpg", std::string(3000, 'r')));
    // The sidecar gives no times, so the recording start comes from the file name: 2026-12-22
    // 20:00:00 UTC, which is the 1797969600 used in the queries below.
    ASSERT_TRUE(write_file(tmp.path + "/1001_20261222200000.mpg.meta", "title = Breaks\ncommbreaks = 4:100, 5:200\n"));
    const int64_t big = 5368709120LL; /* 5 GiB: 1 and 1073741824 in halves */
    // The two flags for halves are separate because 0.24 mixes both forms: its record has the file
    // size in one field, while transfer sizes, seek positions and break frames are still split in
    // two.
    struct Row {
        const char *release;
        int proto;
        const char *token; /* null: none demanded */
        std::size_t fields;
        std::size_t path;  /* index of the path name in a record */
        bool by_hostname;  /* path name myth://mythsim:PORT/ */
        bool rec_halves;   /* the record's file size in two fields */
        bool halves;       /* other 64-bit values in two fields */
        const char *done;  /* reply to QUERY_FILETRANSFER DONE */
        const char *other; /* reply to an unknown sub-command */
        bool missing_ok;   /* a missing file still opens */
        bool bad_errors;   /* malformed commands get ERROR[]:[]Bad ... */
    } rows[] = {
        {"0.23", 56, nullptr, 47, 8, false, true, true, "ok", "ok", true, false},
        {"0.23.1", 23056, nullptr, 47, 8, false, true, true, "ok", "ok", true, false},
        {"0.24", 63, "3875641D", 41, 8, false, false, true, "ok", "ok", true, false},
        {"0.25", 72, "D78EFD6F", 44, 10, false, false, false, "ok", "ok", false, false},
        {"0.26", 75, "SweetRock", 44, 10, false, false, false, "OK", "OK", false, false},
        {"0.27", 77, "WindMark", 47, 11, false, false, false, "OK", "OK", false, false},
        {"0.28", 88, "XmasGift", 52, 12, true, false, false, "OK", "ERROR[]:[]invalid_call", false, true},
        {"29", 91, "BuzzOff", 52, 12, true, false, false, "OK", "ERROR[]:[]invalid_call", false, true},
    };
    for (const Row &r : rows) {
        SimProcess sim;
        std::string err;
        ASSERT_TRUE(sim.start({"--release", r.release, "--root", tmp.path, "--synthetic", "9009_20261224120000.mpg:5G"},
                              &err))
            << r.release << ": " << err;
        const std::string ver = "MYTH_PROTO_VERSION " + std::to_string(r.proto);
        const std::string offer = r.token ? ver + " " + r.token : ver;
        // No --require-token is passed, so this shows that choosing such a release demands the
        // token by itself. It uses a connection of its own because a refusal closes it.
        if (r.token) {
            Client no;
            ASSERT_TRUE(no.connect(sim.port()));
            EXPECT_EQ(no.cmd(ver), "REJECT[]:[]" + std::to_string(r.proto)) << r.release << ": no token";
        }
        Client c;
        ASSERT_TRUE(c.connect(sim.port()));
        ASSERT_EQ(c.cmd(offer), "ACCEPT[]:[]" + std::to_string(r.proto)) << r.release;
        ASSERT_EQ(c.cmd("ANN Playback t 0"), "OK") << r.release;

        std::vector<std::string> t = fields(c.cmd("QUERY_RECORDINGS Play"));
        ASSERT_EQ(t[0], "2") << r.release;
        // With 47 fields this is 1 + 2 * 47 = 95 elements. The check has to be fatal, as the code
        // below takes pointers into t at offsets worked out from r.fields.
        ASSERT_EQ(t.size(), 1 + 2 * r.fields) << r.release << ": fields per record";
        std::string host = r.by_hostname ? kDefaultHost : "127.0.0.1";
        /* 9009 starts later than 1001: second row */
        const std::string *row = &t[1 + r.fields];
        EXPECT_EQ(row[r.path], "myth://" + host + ":" + std::to_string(sim.port()) + "/9009_20261224120000.mpg")
            << r.release;
        // The size follows the path name directly in every layout. When it is split, 5 GiB is 1
        // and 1073741824.
        if (r.rec_halves) {
            EXPECT_EQ(row[r.path + 1], "1") << r.release;
            EXPECT_EQ(row[r.path + 2], "1073741824") << r.release;
        } else {
            EXPECT_EQ(row[r.path + 1], std::to_string(big)) << r.release << ": one size field";
        }
        EXPECT_EQ(row[0], "9009_20261224120000") << r.release;
        /* The record of each listed recording: "OK", then the fields of its
         * row, the path name bare. */
        for (std::size_t k = 0; k < 2; k++) {
            // Points into t, which must therefore not be changed or reassigned while this loop
            // runs. The reply to the next query goes into q for that reason.
            const std::string *listed = &t[1 + k * r.fields];
            const std::string file = listed[r.path].substr(listed[r.path].rfind('/') + 1);
            std::vector<std::string> q = fields(c.cmd("QUERY_RECORDING BASENAME " + file));
            ASSERT_EQ(q.size(), 1 + r.fields) << r.release << ": " << file;
            EXPECT_EQ(q[0], "OK") << r.release;
            // The copy is altered in one place, the path name, and everything else must match the
            // listed row exactly. This ties the two commands to one record layout.
            std::vector<std::string> want(listed, listed + r.fields);
            want[r.path] = file;
            EXPECT_EQ(std::vector<std::string>(q.begin() + 1, q.end()), want) << r.release << ": " << file;
        }

        // Done step by step, because open_transfer has no parameter for a version offer and these
        // releases need their own version and token.
        Transfer x;
        ASSERT_TRUE(x.data.connect(sim.port()));
        ASSERT_EQ(x.data.cmd(offer), "ACCEPT[]:[]" + std::to_string(r.proto)) << r.release;
        std::vector<std::string> a = fields(x.data.cmd("ANN FileTransfer t[]:[]9009_20261224120000.mpg[]:[]Default"));
        // OK and the id are followed by either two halves or one number. The check guards the
        // reads of a[2] and a[3] below.
        ASSERT_EQ(a.size(), r.halves ? 4u : 3u) << r.release;
        x.id = a[1];
        EXPECT_EQ(r.halves ? halves(a[2], a[3]) : std::stoll(a[2]), big) << r.release;

        // Seeks to 4 GiB, which is inside the 5 GiB file but does not fit in 32 bits: a position
        // cut to its low half would come back as 0. In halves it is 1 and 0, so the command has
        // five values instead of three. It goes over the command connection and names the transfer
        // by its id.
        std::string seek = "QUERY_FILETRANSFER " + x.id + "[]:[]SEEK[]:[]" +
                           (r.halves ? "1[]:[]0[]:[]0[]:[]0[]:[]0" : "4294967296[]:[]0[]:[]0");
        EXPECT_EQ(c.cmd(seek), r.halves ? "1[]:[]0" : "4294967296") << r.release;
        // The same two marks, 100 and 200, take three elements each with split frame numbers and
        // two each without.
        EXPECT_EQ(c.cmd("QUERY_COMMBREAK 1001 1797969600"),
                  r.halves ? "2[]:[]4[]:[]0[]:[]100[]:[]5[]:[]0[]:[]200" : "2[]:[]4[]:[]100[]:[]5[]:[]200")
            << r.release;
        EXPECT_EQ(c.cmd("SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=1001 AND "
                        "UNIX_TIMESTAMP(starttime)=1797969600 AND mark <= 100 ORDER BY mark DESC LIMIT 1"),
                  "UNKNOWN_COMMAND")
            << r.release << ": real releases have no such command";
        EXPECT_EQ(c.cmd("QUERY_FILETRANSFER " + x.id + "[]:[]WHATEVER"), r.other) << r.release;
        EXPECT_EQ(c.cmd("QUERY_FILETRANSFER " + x.id + "[]:[]DONE"), r.done) << r.release;

        // The older releases ignore the malformed command. Sending it without reading and then
        // expecting UNKNOWN_COMMAND proves this, since an error reply would have arrived first.
        if (r.bad_errors) {
            EXPECT_EQ(c.cmd("QUERY_RECORDINGS"), "ERROR[]:[]Bad QUERY_RECORDINGS query") << r.release;
        } else {
            ASSERT_TRUE(c.send("QUERY_RECORDINGS"));
            EXPECT_EQ(c.cmd("NO_SUCH_COMMAND"), "UNKNOWN_COMMAND") << r.release << ": no reply before";
        }

        // The file name must not exist in the root folder or among the synthetic names. A missing
        // file either opens as a transfer or is refused with an error, depending on the release.
        Transfer m;
        ASSERT_TRUE(m.data.connect(sim.port()));
        ASSERT_EQ(m.data.cmd(offer), "ACCEPT[]:[]" + std::to_string(r.proto)) << r.release;
        std::string mr = m.data.cmd("ANN FileTransfer t[]:[]gone.mpg[]:[]Default");
        if (r.missing_ok)
            EXPECT_EQ(mr.compare(0, 4, "OK[]"), 0) << r.release << ": " << mr;
        else
            EXPECT_EQ(mr, "ERROR[]:[]filetransfer_filename_empty") << r.release;
    }
}

TEST(MythsimRelease, SortWords)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    /* b is older than a: library (name) order and time order differ. */
    ASSERT_TRUE(write_file(tmp.path + "/a.mpg", "1"));
    // No title is given, so the file stem serves as one, which is what the rows compare. Only
    // oldest-first order can put "b" on top; "a" comes first both by name and by newest start, so
    // those two orders look alike here.
    ASSERT_TRUE(write_file(tmp.path + "/a.mpg.meta", "recstart = 2000\nrecend = 3000\n"));
    ASSERT_TRUE(write_file(tmp.path + "/b.mpg", "1"));
    ASSERT_TRUE(write_file(tmp.path + "/b.mpg.meta", "recstart = 1000\nrecend = 1500\n"));
    struct Row {
        const char *release;
        const char *word;
        const char *first; /* title of the first row */
    } rows[] = {
        {"0.23", "Play", "b"},       {"0.23", "Delete", "a"},   {"0.23", "Anything", "b"},
        {"0.24", "Play", "a"},       {"0.24", "Delete", "a"},   {"0.25", "Play", "b"},
        {"0.25", "Ascending", "b"},  {"0.25", "Descending", "a"}, {"0.25", "Delete", "a"},
        {"0.25", "Unsorted", "a"},   {"0.25", "Anything", "a"},
    };
    for (const Row &r : rows) {
        SimProcess sim;
        std::string err;
        ASSERT_TRUE(sim.start({"--release", r.release, "--root", tmp.path}, &err)) << err;
        Client c;
        ASSERT_TRUE(c.connect(sim.port()));
        // The release is turned into a std::string because comparing two const char pointers would
        // compare addresses. A row for a release other than these three needs its own branch here,
        // or it would offer version 72.
        std::string ver = std::string(r.release) == "0.23" ? "MYTH_PROTO_VERSION 56"
                          : std::string(r.release) == "0.24" ? "MYTH_PROTO_VERSION 63 3875641D"
                                                            : "MYTH_PROTO_VERSION 72 D78EFD6F";
        ASSERT_EQ(c.cmd(ver).compare(0, 6, "ACCEPT"), 0) << r.release;
        ASSERT_EQ(c.cmd("ANN Playback t 0"), "OK");
        std::vector<std::string> t = fields(c.cmd(std::string("QUERY_RECORDINGS ") + r.word));
        // Guards the read of t[1], which is field 0, the title, of the first row.
        ASSERT_GE(t.size(), 2u) << r.release << " " << r.word;
        EXPECT_EQ(t[0], "2") << r.release << " " << r.word;
        EXPECT_EQ(t[1], r.first) << r.release << " " << r.word;
    }
}

// An IPv6 address contains colons itself, so without the brackets the port in the URL could not be
// told from the address.
TEST(MythsimLibraryIPv6, PathNameBracketsTheAddress)
{
    SimProcess sim;
    std::string err;
    // A machine without ::1 cannot run this test, so a failed start skips it instead of failing
    // it. The reason is shown, because other causes of a failed start end up here as well.
    if (!sim.start({"--listen", "[::1]:0", "--synthetic", "a.mpg:10"}, &err))
        GTEST_SKIP() << "no IPv6 loopback here: " << err;
    Client c;
    ASSERT_TRUE(c.connect(sim.port(), true));
    ASSERT_TRUE(c.hello());
    std::vector<std::string> t = fields(c.cmd("QUERY_RECORDINGS Play"));
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t[9], "myth://[::1]:" + std::to_string(sim.port()) + "/a.mpg");
}

// Checks that one very large reply frame arrives whole and in order. The second pass on the same
// connection shows that the first reply left no bytes behind and that the listing can be repeated.
TEST(MythsimSyntheticLibrary, LargeListing)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic-library", "50000");
    Client c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_TRUE(c.hello());
    for (int pass = 0; pass < 2; pass++) {
        std::string reply;
        ASSERT_TRUE(c.send("QUERY_RECORDINGS Play"));
        // Sent and read in two steps because cmd takes no time limit, and a reply of this size is
        // allowed 60 seconds instead of the default 20.
        ASSERT_EQ(c.read_frame(&reply, 60000), St::Ok) << "pass " << pass;
        std::vector<std::string> t = fields(reply);
        ASSERT_EQ(t[0], "50000") << "pass " << pass;
        // That is 2350001 elements, and it must hold before the fixed offsets below are used.
        ASSERT_EQ(t.size(), 1u + 50000u * 47u) << "pass " << pass;
        const std::string url = "myth://127.0.0.1:" + std::to_string(sim.port()) + "/";
        // Samples the first two rows, one in the middle and the last, since an error in offsets
        // adds up and shows best at the far end. A high half of 0 means the size is below 4 GiB.
        for (std::size_t r : {std::size_t{0}, std::size_t{1}, std::size_t{24999}, std::size_t{49999}}) {
            const std::string &path = t[1 + r * 47 + 8];
            EXPECT_EQ(path.compare(0, url.size(), url), 0) << "row " << r << ": " << path;
            EXPECT_EQ(t[1 + r * 47 + 9], "0") << "row " << r;
            EXPECT_FALSE(t[1 + r * 47 + 0].empty()) << "row " << r;
        }
        // Compares neighbouring recording starts, field 26, at every 997th row: 0 with 1, 997 with
        // 998, and so on for 51 pairs. Equal starts are allowed.
        for (std::size_t r = 1; r < 50000; r += 997)
            EXPECT_LE(std::stoll(t[1 + (r - 1) * 47 + 26]), std::stoll(t[1 + r * 47 + 26])) << "row " << r;
    }
}

} // namespace
