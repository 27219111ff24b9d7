/*
 * test_mythsim_faults.cpp: mythsim's reply faults and where they strike, the
 * transcript, hostile input from a client, and a clean end under load.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <thread>

#include <sys/wait.h>

#include "sim_client.h"

using namespace simtest;

namespace {

// A fresh simulator is started for each row, so the occurrence count begins at zero. The good
// reply to the first request is kept as `want`, and the row's check compares the raw bytes of the
// second reply with it.
TEST(MythsimFault, ReplyKinds)
{
    /* Each kind breaks the second "QUERY_RECORDINGS Play"; the first, normal
     * reply tells what the broken one should have carried. */
    struct Row {
        const char *kind;
        // Takes the connection with the broken request already sent, the good payload and the
        // row's name. It must read the socket itself, since most kinds leave something that is not
        // a whole frame.
        std::function<void(Client &, const std::string &, const char *)> check;
    } rows[] = {
        {"close-before-reply",
         [](Client &c, const std::string &, const char *name) {
             std::string got;
             EXPECT_EQ(c.read_to_close(&got), St::Closed) << name;
             EXPECT_EQ(got, "") << name;
         }},
        {"close-in-length",
         [](Client &c, const std::string &want, const char *name) {
             std::string got;
             EXPECT_EQ(c.read_to_close(&got), St::Closed) << name;
             // The length field is 8 bytes, so the cut falls in its middle: 4 bytes arrive, then
             // the close.
             EXPECT_EQ(got, length_field(want.size()).substr(0, 4)) << name;
         }},
        {"close-in-payload",
         [](Client &c, const std::string &want, const char *name) {
             std::string got;
             EXPECT_EQ(c.read_to_close(&got), St::Closed) << name;
             // The length field still promises the full payload while half of it follows, rounded
             // down: of a 301-byte payload, 150 bytes arrive.
             EXPECT_EQ(got, length_field(want.size()) + want.substr(0, want.size() / 2)) << name;
         }},
        {"bad-length-negative",
         [](Client &c, const std::string &want, const char *name) {
             std::string got;
             // The length field is broken on purpose, so the size to read comes from the first
             // reply: 8 bytes of field plus the payload.
             EXPECT_EQ(c.read_exact(8 + want.size(), &got), St::Ok) << name;
             std::string field = "-" + std::to_string(want.size());
             // Pads with blanks to the fixed width: a payload of 350 bytes gives "-350" and four
             // blanks. Only the sign is wrong; the payload behind it is complete.
             field.resize(8, ' ');
             EXPECT_EQ(got, field + want) << name;
         }},
        {"bad-length-nonnumeric",
         [](Client &c, const std::string &want, const char *name) {
             std::string got;
             EXPECT_EQ(c.read_exact(8 + want.size(), &got), St::Ok) << name;
             EXPECT_EQ(got, "abcdefgh" + want) << name;
         }},
        {"bad-length-overlong",
         [](Client &c, const std::string &want, const char *name) {
             std::string got;
             EXPECT_EQ(c.read_exact(8 + want.size(), &got), St::Ok) << name;
             EXPECT_EQ(got, "99999999" + want) << name;
         }},
        {"silent",
         [](Client &c, const std::string &, const char *name) {
             // Replies on one connection come in order, so if the probe's answer is the first
             // thing read, the request before it was left unanswered. This proves silence without
             // waiting for a timeout, and shows that the connection still works.
             EXPECT_EQ(c.cmd("NO_SUCH_COMMAND"), "UNKNOWN_COMMAND") << name << ": nothing came before";
         }},
        {"delay-150",
         [](Client &c, const std::string &want, const char *name) {
             std::string got;
             EXPECT_EQ(c.read_frame(&got), St::Ok) << name;
             // Only the content is checked here; the delay itself is not measured.
             EXPECT_EQ(got, want) << name;
         }},
    };
    for (const Row &r : rows) {
        SimProcess sim;
        std::string err;
        // The fault reads command word, occurrence, kind. Here it strikes the second
        // QUERY_RECORDINGS, whatever else is sent in between.
        ASSERT_TRUE(sim.start({"--synthetic", "a.mpg:1000", "--fault",
                               std::string("QUERY_RECORDINGS:2:") + r.kind},
                              &err))
            << r.kind << ": " << err;
        Client c;
        ASSERT_TRUE(c.connect(sim.port())) << r.kind;
        ASSERT_TRUE(c.hello()) << r.kind;
        std::string want = c.cmd("QUERY_RECORDINGS Play");
        // One recording gives 48 fields: the count and a record of 47. Without this check a first
        // reply that was already broken would become the pattern for the second.
        ASSERT_EQ(fields(want).size(), 48u) << r.kind << ": the first one is whole";
        ASSERT_TRUE(c.send("QUERY_RECORDINGS Play")) << r.kind;
        r.check(c, want, r.kind);
        /* Only the second occurrence: a new connection is served normally. */
        Client d;
        // The request on this connection is the third the process has seen, so a plain 2 must not
        // act like "from the second on".
        ASSERT_TRUE(d.connect(sim.port())) << r.kind;
        ASSERT_TRUE(d.hello()) << r.kind;
        EXPECT_EQ(d.cmd("QUERY_RECORDINGS Play"), want) << r.kind << ": the third is whole";
    }
}

TEST(MythsimFault, EveryCommandWord)
{
    /* A close-before-reply fault on the first occurrence of each command
     * word: that command gets no reply and its connection closes. */
    const std::string sql = "SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=1001 AND "
                            "UNIX_TIMESTAMP(starttime)=1797969600 AND mark <= 5 ORDER BY mark DESC LIMIT 1";
    struct Row {
        const char *word;
        // False for the two words that hello() itself sends: announcing first would use up
        // occurrence 1, and the fault would strike inside hello() instead of on the command under
        // test.
        bool announce; /* announce for playback first */
        // The recording's start time appears in two forms: 1797969600 is 2026-12-22 20:00:00 UTC,
        // the same moment as 20261222200000 in the file name. The REQUEST_BLOCK and SEEK rows show
        // that a fault can name the sub-command inside a QUERY_FILETRANSFER. No transfer is open
        // here, so id 1 belongs to nobody, yet the fault must still strike.
        std::string cmd;
    } rows[] = {
        {"MYTH_PROTO_VERSION", false, "MYTH_PROTO_VERSION 56"},
        {"ANN", false, "ANN Playback t 0"},
        {"QUERY_RECORDINGS", true, "QUERY_RECORDINGS Play"},
        {"QUERY_COMMBREAK", true, "QUERY_COMMBREAK 1001 1797969600"},
        {"SQL_QUERY", true, sql},
        {"QUERY_RECORDING", true, "QUERY_RECORDING BASENAME 1001_20261222200000.mpg"},
        {"QUERY_FILETRANSFER", true, "QUERY_FILETRANSFER 1[]:[]IS_OPEN"},
        {"REQUEST_BLOCK", true, "QUERY_FILETRANSFER 1[]:[]REQUEST_BLOCK[]:[]10"},
        {"SEEK", true, "QUERY_FILETRANSFER 1[]:[]SEEK[]:[]0[]:[]0[]:[]0[]:[]0[]:[]0"},
        {"NO_SUCH_COMMAND", true, "NO_SUCH_COMMAND"},
    };
    for (const Row &r : rows) {
        SimProcess sim;
        std::string err;
        // The fault word is the row's word, not the first word of the command sent; the two differ
        // for REQUEST_BLOCK and SEEK.
        ASSERT_TRUE(sim.start({"--synthetic", "1001_20261222200000.mpg:100", "--fault",
                               std::string(r.word) + ":1:close-before-reply"},
                              &err))
            << r.word << ": " << err;
        Client c;
        ASSERT_TRUE(c.connect(sim.port())) << r.word;
        if (r.announce) {
            ASSERT_TRUE(c.hello()) << r.word;
        }
        ASSERT_TRUE(c.send(r.cmd)) << r.word;
        std::string got;
        EXPECT_EQ(c.read_to_close(&got), St::Closed) << r.word;
        // A close alone would not be enough: an error text or part of a frame before it would show
        // up here.
        EXPECT_EQ(got, "") << r.word;
    }
}

// Checks which occurrences a fault counts. Three rounds open two connections each, so the version
// checks are numbered 1 to 6 and the connections 1 to 6, the playback one odd and the data one
// even. A filter after the kind narrows what is counted: ANN:1 with filetransfer strikes the
// second announcement overall, because the playback one before it does not count.
TEST(MythsimFault, WhereAndWhen)
{
    struct Row {
        const char *name;
        // Traced for "3+": round 0 uses version checks 1 and 2, so both connections of rounds 1
        // and 2 (checks 3 to 6) go unanswered. For conn=4 the count is kept within that
        // connection, which is the data connection of round 1, so its first announcement is hit.
        std::string fault;
        /* For each of three rounds (playback connection, then a data
         * connection, each with a version check and an announcement), true
         * when that reply is expected to be missing. */
        bool pb_version[3], pb_ann[3], ft_version[3], ft_ann[3];
    } rows[] = {
        {"second version check anywhere", "MYTH_PROTO_VERSION:2:silent",
         {false, false, false}, {false, false, false}, {true, false, false}, {false, false, false}},
        {"every version check from the third", "MYTH_PROTO_VERSION:3+:silent",
         {false, true, true}, {false, false, false}, {false, true, true}, {false, false, false}},
        {"first data announcement", "ANN:1:silent:filetransfer",
         {false, false, false}, {false, false, false}, {false, false, false}, {true, false, false}},
        {"second playback announcement", "ANN:2:silent:playback",
         {false, false, false}, {false, true, false}, {false, false, false}, {false, false, false}},
        {"anything on connection 4", "ANN:1:silent:conn=4",
         {false, false, false}, {false, false, false}, {false, false, false}, {false, true, false}},
        {"unannounced version checks", "MYTH_PROTO_VERSION:4:silent:unannounced",
         {false, false, false}, {false, false, false}, {false, true, false}, {false, false, false}},
    };
    for (const Row &r : rows) {
        SimProcess sim;
        std::string err;
        ASSERT_TRUE(sim.start({"--synthetic", "a.mpg:1000", "--fault", r.fault}, &err)) << r.name << ": " << err;
        // The simulator lives through all three rounds, which lets the counts run on from one
        // round to the next.
        for (int round = 0; round < 3; round++) {
            // Sends one command and checks that its reply is missing or starts with `want`. An
            // ASSERT in here leaves only the lambda, so the later steps of the round still run.
            auto expect = [&](Client &c, const std::string &cmd, const char *want, bool missing, const char *what) {
                ASSERT_TRUE(c.send(cmd));
                std::string got;
                if (missing) {
                    /* No probe command here: it would count as an occurrence
                     * too. A reply that must never come cannot come late. */
                    EXPECT_EQ(c.read_frame(&got, 300), St::Timeout)
                        << r.name << " round " << round << " " << what << " should be silent: " << got;
                } else {
                    EXPECT_EQ(c.read_frame(&got), St::Ok) << r.name << " round " << round << " " << what;
                    // Compares only the beginning, because the rest varies: the version reply goes
                    // on with the protocol number, the data announcement with the transfer's
                    // fields.
                    EXPECT_EQ(got.compare(0, std::strlen(want), want), 0)
                        << r.name << " round " << round << " " << what << ": " << got;
                }
            };
            Client pb, ft;
            // The order of these steps is what the table's numbers rest on. Swapping the two
            // connections, or adding another one, would shift both the occurrences and the
            // connection numbers.
            ASSERT_TRUE(pb.connect(sim.port()));
            expect(pb, "MYTH_PROTO_VERSION 56", "ACCEPT", r.pb_version[round], "playback version");
            // Sent even when the version reply was missing, and expected to be answered: silence
            // drops only the reply, while the version check itself still takes effect.
            expect(pb, "ANN Playback t 0", "OK", r.pb_ann[round], "playback ANN");
            ASSERT_TRUE(ft.connect(sim.port()));
            expect(ft, "MYTH_PROTO_VERSION 56", "ACCEPT", r.ft_version[round], "data version");
            expect(ft, "ANN FileTransfer t[]:[]a.mpg[]:[]Default", "OK[]:[]", r.ft_ann[round], "data ANN");
        }
    }
}

// Faults on the sub-commands of one transfer, where the bytes go over the data connection and the
// reply over the command connection. The steps depend on each other, since the position runs on:
// sought to 1000, 5000 bytes read, then 700 more from 6000.
TEST(MythsimFault, FileTransferSubCommands)
{
    SimProcess sim;
    Client cmd;
    Transfer t;
    // The two REQUEST_BLOCK faults are given with the second occurrence first, so each must be
    // matched by its own number and not by its place on the command line.
    ASSERT_TRUE(start_with_transfer(sim,
                                    {"--synthetic", "a.mpg:1M", "--fault", "SEEK:1:silent", "--fault",
                                     "REQUEST_BLOCK:2:close-before-reply", "--fault", "REQUEST_BLOCK:1:delay-100"},
                                    cmd, "a.mpg", &t));

    /* The silent seek still moves the position. */
    ASSERT_TRUE(cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]SEEK[]:[]0[]:[]1000[]:[]0[]:[]0[]:[]0"));
    // The answer to this probe being the first to arrive shows that the seek got none. It also
    // makes sure the seek has been handled before the block is asked for.
    EXPECT_EQ(cmd.cmd("NO_SUCH_COMMAND"), "UNKNOWN_COMMAND");

    /* A late block is still whole. */
    std::string data, reply;
    ASSERT_TRUE(cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]5000"));
    // The block is taken from the data connection first and the reply from the command connection
    // after it; the delay applies to a reply that must still give the full count.
    ASSERT_EQ(t.data.read_exact(5000, &data), St::Ok);
    ASSERT_EQ(cmd.read_frame(&reply), St::Ok);
    EXPECT_EQ(reply, "5000");
    // Synthetic content depends on the offset, so the bytes themselves tell where the read began.
    // Had the silent seek been dropped, they would match offset 0 instead.
    EXPECT_EQ(first_synth_mismatch(data, 1000), -1) << "from the silently sought position";

    /* The block is written, then the command connection closes unanswered. */
    ASSERT_TRUE(cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]700"));
    ASSERT_EQ(t.data.read_exact(700, &data), St::Ok);
    // 1000 from the seek plus the 5000 already read makes 6000.
    EXPECT_EQ(first_synth_mismatch(data, 6000), -1);
    std::string rest;
    EXPECT_EQ(cmd.read_to_close(&rest), St::Closed);
    EXPECT_EQ(rest, "");
}

// The transcript has one line per received frame, led by the number of its connection. Two clients
// are used so that the numbering shows.
TEST(MythsimTranscript, EveryFrameOneLine)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string file = tmp.path + "/transcript.txt";
    SimProcess sim;
    START_SIM(sim, "--synthetic", "a.mpg:10", "--transcript", file);
    {
        Client a;
        ASSERT_TRUE(a.connect(sim.port()));
        ASSERT_TRUE(a.hello());
        // Holds a newline, a backslash, a control byte and a two-byte UTF-8 character, 17 bytes in
        // all. The newline is the critical one: written raw, it would split the frame over two
        // lines.
        EXPECT_EQ(a.cmd(std::string("ODD\nLINE\\X\x01 caf\xc3\xa9", 17)), "UNKNOWN_COMMAND");
        EXPECT_EQ(a.cmd("NO_SUCH_COMMAND"), "UNKNOWN_COMMAND");
        Client b;
        ASSERT_TRUE(b.connect(sim.port()));
        EXPECT_EQ(b.cmd("MYTH_PROTO_VERSION 56"), "ACCEPT[]:[]56");
        // Eight bytes, a full length field, so it can be judged at once without waiting for more
        // input.
        ASSERT_TRUE(b.send_raw("12x     "));
        std::string rest;
        EXPECT_EQ(b.read_to_close(&rest), St::Closed) << "a bad length field ends the connection";
    }
    // Newline and control byte become \x0a and \x01 and the backslash is doubled, which keeps the
    // escapes unambiguous; the UTF-8 bytes stay as they are. A bad length field is logged too,
    // with its raw eight bytes after the mark, trailing blanks included.
    std::string want = "1 MYTH_PROTO_VERSION 56\n"
                       "1 ANN Playback tester 0\n"
                       "1 ODD\\x0aLINE\\\\X\\x01 caf\xc3\xa9\n"
                       "1 NO_SUCH_COMMAND\n"
                       "2 MYTH_PROTO_VERSION 56\n"
                       "2 !bad-length 12x     \n";
    std::string got;
    // Read while the simulator is still running, so lines left in a buffer until exit would be
    // missing. Each frame above was answered or ended its connection before this point.
    ASSERT_TRUE(read_file(file, &got));
    EXPECT_EQ(got, want) << "the file is flushed after every frame";
}

// Broken framing leaves no way to find where the next frame starts, so the connection has to end.
// Each row then opens another one to show that the process and its other clients are unaffected.
TEST(MythsimHostile, BadFramesEndOnlyThatConnection)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "a.mpg:100");
    struct Row {
        const char *name;
        // Each row breaks one thing. "-5" is followed by exactly five bytes, so only the sign is
        // wrong; 2097152 is two megabytes, well-formed but too large; "12ab" must not pass as 12.
        // The nul row gives its size explicitly, since a literal would end at the first nul.
        std::string bytes;
        // Needed for the cut frames: with 2 of 8 length bytes, or 10 of 20 payload bytes, the
        // simulator rightly waits for more, and only the client's close ends it.
        bool then_close; /* the client closes after sending */
    } rows[] = {
        {"non-numeric length", "abcdefgh", false},
        {"zero length", "0       payload", false},
        {"negative length", "-5      hello", false},
        {"length over the ceiling", "99999999", false},
        {"two megabytes", "2097152 ", false},
        {"digits then letters", "12ab    ", false},
        {"cut in the length", "12", true},
        {"cut in the payload", "20      MYTH_PROTO", true},
        {"nul bytes", std::string(8, '\0'), false},
    };
    for (const Row &r : rows) {
        Client c;
        ASSERT_TRUE(c.connect(sim.port())) << r.name;
        ASSERT_TRUE(c.hello()) << r.name;
        ASSERT_TRUE(c.send_raw(r.bytes)) << r.name;
        if (r.then_close) {
            c.close();
        } else {
            std::string rest;
            EXPECT_EQ(c.read_to_close(&rest), St::Closed) << r.name;
            EXPECT_EQ(rest, "") << r.name;
        }
        Client d;
        ASSERT_TRUE(d.connect(sim.port())) << r.name;
        EXPECT_TRUE(d.hello()) << r.name << ": the simulator still serves";
    }
    /* Hostile numbers in commands are answered, not obeyed. */
    Client c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_TRUE(c.hello());
    Transfer t;
    // Stays open during the commands below, so that its id is valid and only the numbers after it
    // are hostile.
    ASSERT_TRUE(open_transfer(sim.port(), "a.mpg", &t));
    struct Cmd {
        const char *name;
        std::string cmd;
        // In "seek overflow" each pair of halves, 2147483647 and -1, makes 9223372036854775807,
        // the largest signed 64-bit value. Mode 1 adds the offset to the current position, so the
        // sum would overflow; the answer is -1 in two halves. The unknown id is echoed as text,
        // because its 20 digits do not fit 64 bits. The block count 99999999999 does not fit 32
        // bits and is answered with 0.
        std::string reply;
    } cmds[] = {
        {"id overflow", "QUERY_FILETRANSFER 99999999999999999999[]:[]IS_OPEN",
         "ERROR: Unknown file transfer socket: 99999999999999999999"},
        {"seek overflow", "QUERY_FILETRANSFER " + t.id + "[]:[]SEEK[]:[]2147483647[]:[]-1[]:[]1[]:[]2147483647[]:[]-1",
         "-1[]:[]-1"},
        {"seek without arguments", "QUERY_FILETRANSFER " + t.id + "[]:[]SEEK", "0[]:[]0"},
        {"block without a count", "QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK", "0"},
        {"block count overflow", "QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]99999999999", "0"},
        {"commbreak start overflow", "QUERY_COMMBREAK 1 99999999999999999999999", "-1"},
    };
    for (const Cmd &k : cmds)
        EXPECT_EQ(c.cmd(k.cmd), k.reply) << k.name;
}

// Stops the simulator while one connection is inside a transfer and another is in the middle of a
// frame. Neither may hold up the shutdown or turn it into a crash.
TEST(MythsimLifecycle, TermEndsBusyServerCleanly)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "g.mpg:1M", "--grow", "g.mpg:1:1M:10", "--synthetic-library", "100");
    Client idle, cmd;
    ASSERT_TRUE(idle.connect(sim.port()));
    ASSERT_TRUE(cmd.connect(sim.port()));
    ASSERT_TRUE(cmd.hello());
    Transfer t;
    ASSERT_TRUE(open_transfer(sim.port(), "g.mpg", &t));
    std::string data;
    // A small block first, read to the end along with its reply, proves that the transfer works
    // before the one that is left pending.
    ASSERT_TRUE(cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]10"));
    ASSERT_EQ(t.data.read_exact(10, &data), St::Ok);
    std::string reply;
    ASSERT_EQ(cmd.read_frame(&reply), St::Ok);
    /* Now a block that waits for growth, and a frame left half sent. */
    ASSERT_TRUE(cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]65536"));
    // Announces 30 bytes and sends 4, so the simulator is still waiting for 26 when it is told to
    // stop. This connection has not even made a version check.
    ASSERT_TRUE(idle.send_raw("30      MYTH"));
    int st = sim.stop();
    // stop() gives a wait status. Both parts matter: a process ended by a signal has no exit code,
    // and one that exits with an error has a code other than 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

} // namespace
