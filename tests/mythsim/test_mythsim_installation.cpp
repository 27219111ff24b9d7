/*
 * test_mythsim_installation.cpp: mythsim as a MythTV installation of
 * several backends (a master and slaves that announce themselves with
 * --master), and the answers a real backend gives that go with it: its
 * host name, its per-host settings, cut lists and bookmarks, the records of
 * a 29 backend, file transfers of a file that cannot be opened, and
 * transfer ids re-used once a transfer has closed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>

#include "sim_client.h"

using namespace simtest;

namespace {

// What differs between the releases under test, as data: a test loops over some of these and picks
// the expected answer by flag.
struct Release {
    const char *name;
    const char *offer;    /* the version check it takes */
    // Excludes the leading count or "OK" of a reply, so a list of two recordings has 1 + 2 *
    // fields entries.
    std::size_t fields;   /* per record */
    std::size_t path;     /* index of the path name */
    std::size_t host;     /* index of the host name */
    // Also used by the tests as the mark of 0.28 and later, where a short QUERY_CUTLIST gets an
    // error text and a file that cannot be opened is refused after retries.
    bool by_hostname;     /* path names name the backend by its host name */
    bool addr_setting;    /* BackendServerAddr exists */
    bool missing_ok;      /* a file that is not there still opens, with size 0 */
    // The high half comes first: frame 250 is sent as "0[]:[]250" with halves and as "250"
    // without.
    bool halves;          /* 64-bit values in two fields */
};

// The values are matched to the members by position. The four flags at the end are all bool, so
// two in the wrong order still compile.
const Release kR023 = {"0.23", "MYTH_PROTO_VERSION 56", 47, 8, 16, false, false, true, true};
const Release kR024 = {"0.24", "MYTH_PROTO_VERSION 63 3875641D", 41, 8, 13, false, false, true, true};
const Release kR027 = {"0.27", "MYTH_PROTO_VERSION 77 WindMark", 47, 11, 16, false, false, false, false};
const Release kR028 = {"0.28", "MYTH_PROTO_VERSION 88 XmasGift", 52, 12, 17, true, true, false, false};
const Release kR29 = {"29", "MYTH_PROTO_VERSION 91 BuzzOff", 52, 12, 17, true, true, false, false};

/* A playback connection to a backend of release r. */
::testing::AssertionResult playback(Client &c, int port, const Release &r)
{
    // Failures are returned with the reply in the message, so the caller's ASSERT_TRUE shows what
    // the backend said and stops the test at the caller's line.
    if (!c.connect(port))
        return ::testing::AssertionFailure() << "no connection";
    std::string v = c.cmd(r.offer);
    // Only the first word is compared, since the protocol number that follows differs by release.
    if (v.compare(0, 6, "ACCEPT") != 0)
        return ::testing::AssertionFailure() << "version check: " << v;
    std::string a = c.cmd("ANN Playback tester 0");
    if (a != "OK")
        return ::testing::AssertionFailure() << "announcement: " << a;
    return ::testing::AssertionSuccess();
}

/* ---- one backend ---- */

TEST(MythsimInstallation, HostNameAndSettings)
{
    // Three releases cover both values of addr_setting. The loop goes over pointers, so the
    // constants are not copied.
    for (const Release *r : {&kR023, &kR027, &kR29}) {
        SCOPED_TRACE(r->name);
        SimProcess sim;
        START_SIM(sim, "--synthetic", "a.mpg:1000", "--release", r->name, "--hostname", "master-box");
        Client c;
        ASSERT_TRUE(playback(c, sim.port(), *r));
        // The simulator's port is known only once it has started, and the port setting must report
        // that same one.
        const std::string port = std::to_string(sim.port());
        EXPECT_EQ(c.cmd("QUERY_HOSTNAME"), "master-box");
        EXPECT_EQ(c.cmd("QUERY_SETTING master-box BackendServerAddr"), r->addr_setting ? "127.0.0.1" : "-1");
        EXPECT_EQ(c.cmd("QUERY_SETTING master-box BackendServerIP"), "127.0.0.1");
        EXPECT_EQ(c.cmd("QUERY_SETTING MASTER-BOX BackendServerIP"), "127.0.0.1") << "any case";
        // The simulator listens on an IPv4 address, so the IPv6 setting has no value. "-1" stands
        // for an unset setting, an unknown name and an unknown host alike.
        EXPECT_EQ(c.cmd("QUERY_SETTING master-box BackendServerIP6"), "-1");
        EXPECT_EQ(c.cmd("QUERY_SETTING master-box BackendServerPort"), port);
        EXPECT_EQ(c.cmd("QUERY_SETTING master-box NoSuchSetting"), "-1");
        EXPECT_EQ(c.cmd("QUERY_SETTING other-box BackendServerIP"), "-1");
        // A wrong number of words is not a setting without a value: it must be treated as an
        // unknown command, not answered with "-1". It is sent without reading, as the helper takes
        // the reply.
        ASSERT_TRUE(c.send("QUERY_SETTING master-box"));
        EXPECT_TRUE(next_is_unknown_reply(c)) << "two words";
        ASSERT_TRUE(c.send("QUERY_SETTING master-box BackendServerIP extra"));
        EXPECT_TRUE(next_is_unknown_reply(c)) << "four words";
    }
    /* The default backend is 0.23-like; on an IPv6 address the IPv6
     * setting holds it. */
    SimProcess sim;
    std::string err;
    // Skipping leaves the test at once, which is why this part comes last: the releases above have
    // been checked by then, even on a machine without IPv6.
    if (!sim.start({"--synthetic", "a.mpg:1000", "--listen", "[::1]:0", "--hostname", "v6-box"}, &err))
        GTEST_SKIP() << "no IPv6 loopback here: " << err;
    Client c;
    ASSERT_TRUE(c.connect(sim.port(), true));
    ASSERT_EQ(c.cmd("MYTH_PROTO_VERSION 56"), "ACCEPT[]:[]56");
    ASSERT_EQ(c.cmd("ANN Playback tester 0"), "OK");
    EXPECT_EQ(c.cmd("QUERY_SETTING v6-box BackendServerAddr"), "-1");
    // The reverse of the IPv4 case: the address shows up under one of the two settings, according
    // to its family.
    EXPECT_EQ(c.cmd("QUERY_SETTING v6-box BackendServerIP"), "-1");
    EXPECT_EQ(c.cmd("QUERY_SETTING v6-box BackendServerIP6"), "::1");
}

// One .meta line mixes marks of several types, and each query must pick out its own. The start
// times in the queries are those of the file names in UTC: 1797969600 is 20:00 and 1797973200 is
// 21:00 on the same day.
TEST(MythsimInstallation, CutListAndBookmark)
{
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp.path + "/1001_20261222200000.mpg", std::string(3000, 'c')));
    // Entries are type:frame. Types 4 and 5 belong to the commercial breaks, 1 and 0 to the cut
    // list, and 2 is a bookmark. Two bookmarks are given so that the choice between them can be
    // seen.
    ASSERT_TRUE(write_file(tmp.path + "/1001_20261222200000.mpg.meta",
                           "commbreaks = 4:100, 5:200, 1:300, 0:400, 2:50, 2:250\n"));
    ASSERT_TRUE(write_file(tmp.path + "/1002_20261222210000.mpg", std::string(3000, 'd')));
    for (const Release *r : {&kR023, &kR29}) {
        SCOPED_TRACE(r->name);
        SimProcess sim;
        START_SIM(sim, "--root", tmp.path, "--release", r->name);
        Client c;
        ASSERT_TRUE(playback(c, sim.port(), *r));
        // The reply is a count, then type and frame for each mark: two marks, 1 at 300 and 0 at
        // 400. With halves each frame takes two fields, so the reply grows from 5 fields to 7,
        // while the count still says 2.
        EXPECT_EQ(c.cmd("QUERY_CUTLIST 1001 1797969600"),
                  r->halves ? "2[]:[]1[]:[]0[]:[]300[]:[]0[]:[]0[]:[]400" : "2[]:[]1[]:[]300[]:[]0[]:[]400");
        EXPECT_EQ(c.cmd("QUERY_CUTLIST 1002 1797973200"), "-1") << "none";
        EXPECT_EQ(c.cmd("QUERY_CUTLIST 7 1"), "-1") << "unknown";
        EXPECT_EQ(c.cmd("QUERY_BOOKMARK 1001 1797969600"), r->halves ? "0[]:[]250" : "250") << "the last";
        // A missing bookmark is frame 0, unlike a missing cut list, which is "-1".
        EXPECT_EQ(c.cmd("QUERY_BOOKMARK 1002 1797973200"), r->halves ? "0[]:[]0" : "0") << "none";
        EXPECT_EQ(c.cmd("QUERY_COMMBREAK 1001 1797969600"),
                  r->halves ? "2[]:[]4[]:[]0[]:[]100[]:[]5[]:[]0[]:[]200" : "2[]:[]4[]:[]100[]:[]5[]:[]200");
        // Without a start time the query is malformed. From 0.28 the answer names the bad command;
        // before, it is the same as for an unknown one.
        if (r->by_hostname) {
            EXPECT_EQ(c.cmd("QUERY_CUTLIST 1001"), "ERROR[]:[]Bad QUERY_CUTLIST");
            EXPECT_EQ(c.cmd("QUERY_BOOKMARK 1001"), "ERROR[]:[]Bad QUERY_BOOKMARK");
        } else {
            ASSERT_TRUE(c.send("QUERY_CUTLIST 1001"));
            EXPECT_TRUE(next_is_unknown_reply(c));
            ASSERT_TRUE(c.send("QUERY_BOOKMARK 1001"));
            EXPECT_TRUE(next_is_unknown_reply(c));
        }
    }
}

/* What a real 29 backend writes in a record that mythsim once wrote
 * otherwise; 0.28 keeps the older values. */
TEST(MythsimInstallation, RecordsOfRelease29)
{
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp.path + "/1001_20261222200000.mpg", std::string(3000, 'r')));
    ASSERT_TRUE(write_file(tmp.path + "/1002_20261222210000.mpg", std::string(3000, 's')));
    // Only the second recording gets an air date, so one list shows both the known and the unknown
    // case.
    ASSERT_TRUE(write_file(tmp.path + "/1002_20261222210000.mpg.meta", "originalairdate = 2001-02-03\n"));
    for (const Release *r : {&kR028, &kR29}) {
        SCOPED_TRACE(r->name);
        // The loop holds addresses of the constants themselves, so comparing pointers is enough to
        // tell the release.
        const bool v29 = r == &kR29;
        SimProcess sim;
        START_SIM(sim, "--root", tmp.path, "--release", r->name);
        Client c;
        ASSERT_TRUE(playback(c, sim.port(), *r));
        std::vector<std::string> t = fields(c.cmd("QUERY_RECORDINGS Play"));
        ASSERT_EQ(t.size(), 1u + 2 * 52);
        // Field k of a record, past the leading count: row 1, field 37 is t[1 + 52 + 37], or
        // t[90]. It refers to t, so t must not be replaced while the lambda is in use.
        auto field = [&t](int row, int k) { return t[static_cast<std::size_t>(1 + row * 52 + k)]; };
        EXPECT_EQ(field(0, 18), v29 ? "0" : "1") << "sourceid";
        EXPECT_EQ(field(0, 19), v29 ? "0" : "1") << "cardid";
        EXPECT_EQ(field(0, 20), v29 ? "0" : "1") << "inputid";
        // 0.28 falls back to the day of the recording, as given in the file name; 29 leaves the
        // field empty.
        EXPECT_EQ(field(0, 37), v29 ? "" : "2026-12-22") << "original air date when unknown";
        EXPECT_EQ(field(1, 37), "2001-02-03") << "original air date when known";
        EXPECT_EQ(field(0, 40), v29 ? "0" : "") << "parentid";
        EXPECT_EQ(field(0, 48), v29 ? "0" : "") << "category type";
        // 4294967295 is the largest unsigned 32-bit value, the same bits as -1.
        EXPECT_EQ(field(0, 51), v29 ? "4294967295" : "0") << "bookmark update";
        std::vector<std::string> q = fields(c.cmd("QUERY_RECORDING BASENAME 1001_20261222200000.mpg"));
        // "OK" and one record of 52 fields. The last field is checked again because this reply
        // must follow the release just as the list does.
        ASSERT_EQ(q.size(), 53u);
        EXPECT_EQ(q[1 + 51], v29 ? "4294967295" : "0");
    }
}

/* A name the library maps whose file cannot be opened: from 0.28 refused
 * after about 2 s of retries; before, as a file that is not there. */
TEST(MythsimInstallation, FileThatCannotBeOpened)
{
    for (const Release *r : {&kR023, &kR027, &kR29}) {
        SCOPED_TRACE(r->name);
        // Made anew for each release, because the test deletes the file in it.
        TempDir tmp;
        const std::string file = tmp.path + "/1001_20261222200000.mpg";
        ASSERT_TRUE(write_file(file, std::string(3000, 'g')));
        SimProcess sim;
        START_SIM(sim, "--root", tmp.path, "--release", r->name);
        // Has to come after the start: the simulator has already taken the name into its library,
        // and the file goes away behind its back. Deleted earlier, it would be a name that nothing
        // maps, which is the other case below.
        ASSERT_EQ(std::remove(file.c_str()), 0);
        Client d;
        ASSERT_TRUE(d.connect(sim.port()));
        ASSERT_EQ(d.cmd(r->offer).compare(0, 6, "ACCEPT"), 0);
        // A steady clock, so that a change of the system time cannot distort the measured wait.
        auto t0 = std::chrono::steady_clock::now();
        std::string reply = d.cmd("ANN FileTransfer t 0 0 2000[]:[]1001_20261222200000.mpg[]:[]Default");
        auto waited = std::chrono::steady_clock::now() - t0;
        if (r->by_hostname) {
            EXPECT_EQ(reply, "ERROR[]:[]filetransfer_unable_to_open_file");
            // A little under the 2 s of the retries, to leave room for rounding. There is no upper
            // limit, so a slow machine does not fail the test.
            EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "the backend's retries";
        } else if (r->missing_ok) {
            EXPECT_EQ(reply.compare(0, 4, "OK[]"), 0) << reply;
            // The last 12 characters are the final two fields, "[]:[]0" twice: the file size in
            // halves, both 0.
            EXPECT_EQ(reply.substr(reply.size() - 12), "[]:[]0[]:[]0") << reply;
        } else {
            EXPECT_EQ(reply, "ERROR[]:[]filetransfer_filename_empty");
        }
        // A second connection, since the first has already been used for an announcement.
        Client u;
        ASSERT_TRUE(u.connect(sim.port()));
        ASSERT_EQ(u.cmd(r->offer).compare(0, 6, "ACCEPT"), 0);
        reply = u.cmd("ANN FileTransfer t 0 0 2000[]:[]never-there.mpg[]:[]Default");
        if (!r->missing_ok) {
            // In 29 this differs from the answer above: a name that nothing maps is refused as
            // empty, a mapped one that will not open has its own error. In 0.27 the two are the
            // same.
            EXPECT_EQ(reply, "ERROR[]:[]filetransfer_filename_empty") << "a name nothing maps";
        }
    }
}

/* Transfer ids are the lowest no open transfer holds, as a backend's
 * socket numbers: one is re-used once its transfer has closed. */
TEST(MythsimInstallation, TransferIdsAreReused)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "a.mpg:1000");
    Transfer a, b;
    ASSERT_TRUE(open_transfer(sim.port(), "a.mpg", &a));
    ASSERT_TRUE(open_transfer(sim.port(), "a.mpg", &b));
    EXPECT_EQ(a.id, "1");
    EXPECT_EQ(b.id, "2");
    // The second transfer stays open, so id 2 remains taken and 1 is the only lower id that can
    // come free.
    a.data.close();
    /* the backend notices the close on its own time */
    std::string id;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // An open made before the close is noticed gets a higher id, such as 3, with 1 and 2 still
        // held. It is then closed again and the next try follows after a short pause.
        Transfer c;
        ASSERT_TRUE(open_transfer(sim.port(), "a.mpg", &c));
        id = c.id;
        if (id == "1")
            break;
        c.data.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(id, "1");
}

/* ---- master and slaves ---- */

TEST(MythsimInstallation, MasterUsage)
{
    // These arguments are refused before the simulator serves anything, with exit code 2. The
    // later cases, where the arguments are fine but the master is not usable, end with 1.
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *err_has;
    } rows[] = {
        {"a name", {"--master", "example.invalid:6543", "--synthetic", "a:1"}, 2, "--master"},
        {"no port", {"--master", "127.0.0.1", "--synthetic", "a:1"}, 2, "--master"},
        {"port 0", {"--master", "127.0.0.1:0", "--synthetic", "a:1"}, 2, "--master"},
    };
    for (const Row &r : rows) {
        std::string out, err;
        // run_to_end and not SimProcess, because the program is expected to end by itself.
        EXPECT_EQ(run_to_end(r.args, &out, &err), r.code) << r.name << ": " << err;
        EXPECT_NE(err.find(r.err_has), std::string::npos) << r.name << ": " << err;
    }
    std::string out, err;
    EXPECT_EQ(run_to_end({"--help"}, &out, &err), 0);
    EXPECT_NE(out.find("--master"), std::string::npos);

    /* a master that is not there (a port bound but not listening, so no
     * other test can take it and connects are refused), or that speaks
     * another release */
    int fd_dead = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_dead, 0);
    struct sockaddr_in sa;
    // Leaves the port at 0, which makes bind() choose a free one; getsockname() then tells which.
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(bind(fd_dead, (struct sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(getsockname(fd_dead, (struct sockaddr *)&sa, &sl), 0);
    const std::string gone = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    EXPECT_EQ(run_to_end({"--master", gone, "--synthetic", "b.mpg:1"}, &out, &err), 1);
    EXPECT_NE(err.find("cannot reach the master " + gone), std::string::npos) << err;
    // Only after the run: until then the socket holds the port, so nobody else can start listening
    // on it.
    close(fd_dead);
    SimProcess other;
    START_SIM(other, "--synthetic", "a.mpg:1", "--release", "29");
    const std::string at = "127.0.0.1:" + std::to_string(other.port());
    // Both sides are valid on their own; only their releases differ. The message names protocol
    // 77, the one the 0.27 slave offered to the 29 master.
    EXPECT_EQ(run_to_end({"--master", at, "--synthetic", "b.mpg:1", "--release", "0.27"}, &out, &err), 1);
    EXPECT_NE(err.find("did not accept protocol 77"), std::string::npos) << err;
}

/* The master lists its slave's recordings after its own, under the
 * slave's host name (and, before 0.28, its address), answers the slave's
 * settings and its records, and refuses a transfer of the slave's file as
 * a file it does not have; the slave lists only its own and knows the
 * master. A slave that goes down stays listed. */
TEST(MythsimInstallation, MasterListsItsSlaves)
{
    // Shared by all the releases, as the test only reads these files. Different channels and sizes
    // keep the two recordings apart.
    TempDir mroot, sroot;
    ASSERT_TRUE(write_file(mroot.path + "/1001_20261222200000.mpg", std::string(2000, 'm')));
    ASSERT_TRUE(write_file(sroot.path + "/1002_20261222210000.mpg", std::string(3000, 's')));
    for (const Release *r : {&kR023, &kR024, &kR027, &kR29}) {
        SCOPED_TRACE(r->name);
        SimProcess master, slave;
        // The master has to be up first: the slave needs its port on the command line and gives up
        // if it cannot reach it.
        START_SIM(master, "--root", mroot.path, "--release", r->name, "--hostname", "master-box");
        const std::string mport = std::to_string(master.port());
        START_SIM(slave, "--root", sroot.path, "--release", r->name, "--hostname", "slave-one", "--master",
                  "127.0.0.1:" + mport);
        const std::string sport = std::to_string(slave.port());
        Client c;
        ASSERT_TRUE(playback(c, master.port(), *r));
        std::vector<std::string> t = fields(c.cmd("QUERY_RECORDINGS Play"));
        // The count, then two records in a row. For 0.24 that is 1 + 2 * 41, or 83 fields.
        ASSERT_EQ(t.size(), 1 + 2 * r->fields);
        EXPECT_EQ(t[0], "2");
        // Pointers to the first field of each record, so the Release indexes can be used on both.
        // For 0.24 the second record starts at t[42]. They are valid only as long as t is left
        // unchanged.
        const std::string *own = &t[1], *theirs = &t[1 + r->fields];
        EXPECT_EQ(own[r->host], "master-box");
        EXPECT_EQ(theirs[r->host], "slave-one");
        // The port is the slave's own, so a client that follows the path goes to the backend that
        // holds the file, not to the master.
        EXPECT_EQ(theirs[r->path], (r->by_hostname ? "myth://slave-one:" : "myth://127.0.0.1:") + sport +
                                       "/1002_20261222210000.mpg");
        EXPECT_EQ(theirs[0], "1002_20261222210000") << "the slave's own title";
        EXPECT_EQ(fields(c.cmd("QUERY_RECORDINGS Delete"))[0], "2");
        EXPECT_EQ(fields(c.cmd("QUERY_RECORDINGS Recording"))[0], "0") << "nothing in progress";

        EXPECT_EQ(c.cmd("QUERY_SETTING slave-one BackendServerAddr"), r->addr_setting ? "127.0.0.1" : "-1");
        // Host names are matched in any case for a slave as well as for the master itself.
        EXPECT_EQ(c.cmd("QUERY_SETTING Slave-One BackendServerIP"), "127.0.0.1");
        EXPECT_EQ(c.cmd("QUERY_SETTING slave-one BackendServerPort"), sport);
        EXPECT_EQ(c.cmd("QUERY_SETTING master-box BackendServerPort"), mport);
        std::vector<std::string> q = fields(c.cmd("QUERY_RECORDING BASENAME 1002_20261222210000.mpg"));
        ASSERT_EQ(q.size(), 1 + r->fields);
        EXPECT_EQ(q[0], "OK");
        EXPECT_EQ(q[1 + r->path], "1002_20261222210000.mpg");
        EXPECT_EQ(q[1 + r->host], "slave-one");

        Client d;
        ASSERT_TRUE(d.connect(master.port()));
        ASSERT_EQ(d.cmd(r->offer).compare(0, 6, "ACCEPT"), 0);
        // Names the slave's host and port but is sent to the master. The master must not fetch the
        // file from the slave or pass the request on.
        std::string ann = d.cmd("ANN FileTransfer t 0 0 2000[]:[]myth://slave-one:" + sport +
                                "/1002_20261222210000.mpg[]:[]Default");
        if (r->missing_ok)
            EXPECT_EQ(ann.substr(ann.size() - 12), "[]:[]0[]:[]0") << "an open of size 0: " << ann;
        else
            EXPECT_EQ(ann, "ERROR[]:[]filetransfer_filename_empty");

        Client s;
        ASSERT_TRUE(playback(s, slave.port(), *r));
        std::vector<std::string> st = fields(s.cmd("QUERY_RECORDINGS Play"));
        ASSERT_EQ(st[0], "1") << "a slave lists its own";
        EXPECT_EQ(s.cmd("QUERY_HOSTNAME"), "slave-one");
        EXPECT_EQ(s.cmd("QUERY_SETTING master-box BackendServerPort"), mport);
        EXPECT_EQ(s.cmd("QUERY_SETTING master-box BackendServerIP"), "127.0.0.1");
        Transfer x;
        // Opened step by step so that the version check is the one of this release.
        ASSERT_TRUE(x.data.connect(slave.port()));
        ASSERT_EQ(x.data.cmd(r->offer).compare(0, 6, "ACCEPT"), 0);
        EXPECT_EQ(x.data.cmd("ANN FileTransfer t 0 0 2000[]:[]1002_20261222210000.mpg[]:[]Default").compare(0, 4,
                                                                                                        "OK[]"),
                  0)
            << "the slave serves its file";

        // The slave's clients are closed before it is stopped; the connection to the master stays
        // open for the last two checks.
        s.close();
        x.data.close();
        // The raw wait status is compared: 0 means a normal exit with code 0.
        EXPECT_EQ(slave.stop(), 0);
        // The master answers from what the slave announced, so neither the recordings nor the port
        // depend on the slave still running.
        EXPECT_EQ(fields(c.cmd("QUERY_RECORDINGS Play"))[0], "2") << "a slave that is down stays listed";
        EXPECT_EQ(c.cmd("QUERY_SETTING slave-one BackendServerPort"), sport);
    }
}

/* A second announcement under the same host name replaces the first; a
 * malformed one is refused. */
TEST(MythsimInstallation, SlaveAnnouncements)
{
    SimProcess master;
    START_SIM(master, "--synthetic", "1001_20261222200000.mpg:100", "--hostname", "master-box");
    Client c;
    ASSERT_TRUE(c.connect(master.port()));
    // Version check only. The playback announcement waits until the slaves have been announced,
    // and the queries at the end come after it.
    ASSERT_EQ(c.cmd("MYTH_PROTO_VERSION 56"), "ACCEPT[]:[]56");
    // A filler record in the 0.23 layout: 47 fields, the path at index 8 and the host name at 16.
    // The content does not matter, but the number of fields does.
    std::vector<std::string> rec(47, "x");
    rec[8] = "f.mpg";
    rec[16] = "old-name";
    struct Row {
        const char *name;
        // 65536 is one above the highest port. In "half a record" two fields follow where whole
        // records of 47 are needed. The last row is well-formed and leaves slave-x with port 6550
        // and one recording, which the announcement after the loop has to replace.
        std::string payload;
        std::string reply;
    } rows[] = {
        {"no port", "ANN SlaveBackend slave-x 127.0.0.1", "ERROR[]:[]malformed_ann_query"},
        {"a name for an address", "ANN SlaveBackend slave-x box 6543", "ERROR[]:[]malformed_ann_query"},
        {"port out of range", "ANN SlaveBackend slave-x 127.0.0.1 65536", "ERROR[]:[]malformed_ann_query"},
        {"half a record", "ANN SlaveBackend slave-x 127.0.0.1 6543[]:[]a[]:[]b", "ERROR[]:[]malformed_ann_query"},
        {"one record", "ANN SlaveBackend slave-x 127.0.0.1 6550[]:[]" + join(rec), "OK"},
    };
    for (const Row &r : rows) {
        // A new connection for each announcement, so that one refusal cannot affect the next row.
        Client a;
        ASSERT_TRUE(a.connect(master.port()));
        ASSERT_EQ(a.cmd("MYTH_PROTO_VERSION 56"), "ACCEPT[]:[]56");
        EXPECT_EQ(a.cmd(r.payload), r.reply) << r.name;
    }
    Client a;
    ASSERT_TRUE(a.connect(master.port()));
    ASSERT_EQ(a.cmd("MYTH_PROTO_VERSION 56"), "ACCEPT[]:[]56");
    // Written in capitals on purpose: if names were compared exactly, this would count as a second
    // slave and the old entry would remain.
    EXPECT_EQ(a.cmd("ANN SlaveBackend SLAVE-X 127.0.0.1 6551"), "OK") << "again, without recordings";
    ASSERT_EQ(c.cmd("ANN Playback tester 0"), "OK");
    EXPECT_EQ(c.cmd("QUERY_SETTING slave-x BackendServerPort"), "6551");
    // Only the master's own recording is left. The replacement takes the whole entry, so
    // announcing without records drops the old one; if it had stayed, the count would be 2.
    EXPECT_EQ(fields(c.cmd("QUERY_RECORDINGS Play"))[0], "1") << "the second announcement replaced the first";
}

} // namespace
