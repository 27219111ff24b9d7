/*
 * test_read.cpp: the read callback on a stream wired by hand to the scripted
 * backend: when a block is requested, what a grant does to the count of
 * promised bytes (below 1, not a number, lost, too large to add), the three
 * end states with their debug lines, failed network reads, the size refresh
 * of a growing recording on the host's test clock, and seekpoint tracking.
 */
#include "access_helpers.h"

#include <climits>

using namespace access_test;

namespace {

class ReadTest : public AccessTest {};

/* Connects w to backend, whose command script starts with the prime_step of
 * n bytes, primes them and counts them as granted and not read yet. False
 * when the connect or the prime failed. */
bool connect_primed(Wired &w, const script::Backend &backend, int n)
{
    if (!w.connect(backend) || !w.prime((size_t)n))
        return false;
    set_owed(w.p_sys, n);
    return true;
}

const std::string kRequest = "QUERY_FILETRANSFER 7[]:[]REQUEST_BLOCK[]:[]65536";

const std::string kCommandLost =
    "the command connection to the backend failed: the stream ends after the bytes already "
    "granted";

std::pair<int, std::string> dbg(const std::string &s)
{
    return {ZEM_MSG_DBG, s};
}

struct GrantCase {
    const char *name;
    size_t primed;          /* bytes already on the data connection */
    int count;              /* i_data_to_be_read before the call */
    bool eofing;            /* b_eofing before the call */
    bool request;           /* a block request must go out */
    script::Action grant;   /* the backend's answer to it */
    size_t grant_bytes;     /* bytes the backend writes for it */
    int will_receive;       /* logged grant */
    bool ends;              /* the call returns 0 with the stream ended */
    int added;              /* added to the count by the grant */
    size_t len;             /* asked of Read */
    size_t most;            /* the most bytes the call may return */
};

std::vector<GrantCase> grant_cases()
{
    using script::reply;
    return {
        {"first call requests a block", 0, 0, false, true, reply("65536"), 65536, 65536, false,
         65536, 1000, 1000},
        {"32768 outstanding requests", 32768, 32768, false, true, reply("65536"), 65536, 65536,
         false, 65536, 100, 100},
        {"32769 outstanding requests nothing", 32769, 32769, false, false, {}, 0, 0, false, 0,
         100, 100},
        {"grant 0 with nothing outstanding ends", 0, 0, false, true, reply("0"), 0, 0, true, 0,
         100, 0},
        {"grant -1 ends", 0, 0, false, true, reply("-1"), 0, -1, true, 0, 100, 0},
        {"grant without digits ends", 0, 0, false, true, reply("abc[]:[]65536"), 0, 0, true, 0,
         100, 0},
        {"grant reply lost ends", 0, 0, false, true, script::close_before(), 0, 0, true, 0, 100,
         0},
        {"grant below 1 leaves the outstanding bytes", 100, 100, false, true, reply("0"), 0, 0,
         false, 0, 1000, 100},
        {"ending requests nothing and reads the rest", 50, 50, true, false, {}, 0, 0, false, 0,
         1000, 50},
        {"ending with nothing left ends", 0, 0, true, false, {}, 0, 0, true, 0, 1000, 0},
        {"never more than granted is read", 200, 100, true, false, {}, 0, 0, false, 0, 1000,
         100},
    };
}

TEST_F(ReadTest, BlockRequestsAndGrants)
{
    for (const GrantCase &c : grant_cases()) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        std::vector<script::Step> steps;
        if (c.primed > 0)
            steps.push_back(prime_step(pattern(c.primed)));
        if (c.request) {
            script::Action a = c.grant;
            if (c.grant_bytes > 0)
                a.also_write(1, pattern(c.grant_bytes, 100));
            steps.push_back(script::expect(kRequest, a));
        }
        backend.script(0, steps);
        Wired w;
        ASSERT_TRUE(w.connect(backend)) << c.name;
        if (c.primed > 0) {
            ASSERT_TRUE(w.prime(c.primed)) << c.name;
        }
        set_owed(w.p_sys, c.count);
        set_ending(w.p_sys, c.eofing);
        zh_messages_clear();

        std::vector<uint8_t> buf(c.len);
        ssize_t r = w.read(buf.data(), c.len);

        Messages want = {dbg("Read " + std::to_string(c.len))};
        if (c.request) {
            want.push_back(dbg("REQUEST_BLOCK 65536"));
            /* A grant that never came leaves the command connection out of
             * step: said once, as the stream's end. */
            if (c.grant.kind != script::ActionKind::Reply)
                want.push_back({ZEM_MSG_ERR, kCommandLost});
            want.push_back(dbg("i_will_receive " + std::to_string(c.will_receive)));
            if (c.added == 0)
                want.push_back(dbg("SET EOF A"));
        }
        if (c.ends) {
            want.push_back(dbg("SET EOF B"));
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_TRUE(w.access->info.b_eof) << c.name;
            EXPECT_EQ(owed(w.p_sys), c.count) << c.name;
            EXPECT_EQ(w.access->info.i_pos, 0u) << c.name;
        } else {
            ASSERT_GE(r, 1) << c.name;
            EXPECT_LE((size_t)r, c.most) << c.name;
            int left = c.count + c.added - (int)r;
            want.push_back(dbg("i_read " + std::to_string(r)));
            want.push_back(dbg("i_data_to_be_read " + std::to_string(left)));
            EXPECT_EQ(owed(w.p_sys), left) << c.name;
            EXPECT_FALSE(w.access->info.b_eof) << c.name;
            EXPECT_EQ(w.access->info.i_pos, (uint64_t)r) << c.name;
            /* The first bytes are those that were on the connection first. */
            std::string got((const char *)buf.data(), (size_t)r);
            std::string first = c.primed > 0 ? pattern(c.primed) : pattern(c.grant_bytes, 100);
            EXPECT_EQ(got, first.substr(0, (size_t)r)) << c.name;
        }
        EXPECT_EQ(ending(w.p_sys), c.eofing || (c.request && c.added == 0)) << c.name;
        EXPECT_EQ(plugin_messages(), want) << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        EXPECT_EQ(backend.transcript(0).size(),
                  (size_t)((c.primed > 0 ? 1 : 0) + (c.request ? 1 : 0)))
            << c.name;
        EXPECT_EQ(w.access->info.i_update, 0u) << c.name;
    }
}

/* A grant of more than was asked for would have the stream take the bytes
 * of what comes next for this block's: the stream fails instead, with
 * nothing more read. */
TEST_F(ReadTest, GrantBeyondTheAskedFails)
{
    for (const char *grant : {"65537", "2147483600", "2147483646"}) {
        SCOPED_TRACE(grant);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        backend.script(0, {prime_step(pattern(100)), script::expect(kRequest, script::reply(grant))});
        Wired w;
        ASSERT_TRUE(connect_primed(w, backend, 100));
        uint8_t buf[1000];
        EXPECT_LT(w.read(buf, sizeof(buf)), 0);
        EXPECT_TRUE(w.access->info.b_eof);
        EXPECT_EQ(w.access->info.i_pos, 0u);
        EXPECT_EQ(count_message(ZEM_MSG_ERR, "the backend granted " + std::string(grant) +
                                                 " bytes of the 65536 asked for"),
                  1);
    }
}

TEST_F(ReadTest, EndingThenEnded)
{
    script::Backend backend;
    backend.script(0, {prime_step(pattern(300))});
    Wired w;
    ASSERT_TRUE(connect_primed(w, backend, 300));
    set_ending(w.p_sys, true);
    EXPECT_EQ(w.read_exactly(300), pattern(300));
    EXPECT_EQ(owed(w.p_sys), 0);
    EXPECT_FALSE(w.access->info.b_eof);

    uint8_t buf[64];
    zh_messages_clear();
    EXPECT_EQ(w.read(buf, sizeof(buf)), 0);
    EXPECT_EQ(plugin_messages(), (Messages{dbg("Read 64"), dbg("SET EOF B")}));
    EXPECT_TRUE(w.access->info.b_eof);

    zh_messages_clear();
    long calls = zh_net_calls();
    EXPECT_EQ(w.read(buf, sizeof(buf)), 0);
    EXPECT_TRUE(plugin_messages().empty());
    EXPECT_EQ(zh_net_calls(), calls);
    EXPECT_EQ(w.access->info.i_pos, 300u);
    EXPECT_EQ(backend.transcript(0).size(), 1u); /* no block was ever requested */
}

struct FailedReadCase {
    const char *name;
    bool close_data;  /* the backend closes the data connection */
    long net_fault;   /* the Nth network call fails */
    bool negative;
};

TEST_F(ReadTest, FailedNetworkReads)
{
    /* A data connection that ends with granted bytes still to come is a
     * failure too, said as such: the stream is short, not at its end. */
    const FailedReadCase cases[] = {
        {"data connection closed", true, 0, true},
        {"network read fails", false, 1, true},
    };
    for (const FailedReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        backend.script(0, {});
        backend.script(1, {script::expect("BYE", script::close_before())});
        Wired w;
        ASSERT_TRUE(w.connect(backend));
        if (c.close_data) {
            ASSERT_EQ(myth_WriteCommand(ZEM_OBJECT(w.access), w.p_sys->xfer.fd_data, "BYE"), 0);
            ASSERT_TRUE(backend.wait_scripts_done());
        }
        set_owed(w.p_sys, 40000);
        w.access->info.i_pos = 1234;
        zh_messages_clear();
        zh_fault_net_at(c.net_fault);
        uint8_t buf[100];
        ssize_t r = w.read(buf, sizeof(buf));
        zh_fault_net_at(0);
        if (c.negative) {
            EXPECT_LT(r, 0) << c.name;
        } else {
            EXPECT_EQ(r, 0) << c.name;
        }
        Messages want = {dbg("Read 100"), dbg(c.close_data ? "i_read 0" : "i_read -1")};
        if (c.close_data)
            want.push_back({ZEM_MSG_ERR, "the backend closed the data connection with 40000 "
                                         "granted bytes still to come"});
        want.push_back(dbg("SET EOF C"));
        EXPECT_EQ(plugin_messages(), want) << c.name;
        EXPECT_TRUE(w.access->info.b_eof) << c.name;
        /* A failed stream holds nothing more: no byte owed, no end to drain. */
        EXPECT_FALSE(ending(w.p_sys)) << c.name;
        EXPECT_EQ(owed(w.p_sys), 0) << c.name;
        EXPECT_EQ(w.access->info.i_pos, 1234u) << c.name;
        EXPECT_EQ(w.read(buf, sizeof(buf)), 0) << c.name;
    }
}

/* ---- size refresh ---- */

/* A size-query reply whose tokens 10 and 11 are the halves; `tail` false
 * drops token 11. */
std::string size_reply(const std::string &high, const std::string &low, bool tail = true)
{
    std::string s = "rec";
    for (int i = 1; i <= 9; i++)
        s += "[]:[]f" + std::to_string(i);
    s += "[]:[]" + high;
    if (tail)
        s += "[]:[]" + low + "[]:[]more";
    return s;
}

const std::string kBasename = "QUERY_RECORDING BASENAME file.mpg";

TEST_F(ReadTest, SizeRefreshFollowsTheClock)
{
    script::Backend backend;
    backend.script(0, {prime_step(pattern(40000)),
                       script::expect(kBasename, script::reply(size_reply("0", "1000000"))),
                       script::expect(kBasename, script::reply(size_reply("0", "2000000")))});
    Wired w;
    ASSERT_TRUE(connect_primed(w, backend, 40000));
    myth_transfer_SetRecord(&w.p_sys->xfer, "file.mpg", false);
    w.access->info.i_size = 1000000;

    struct Tick {
        const char *name;
        mtime_t now;
        size_t frames;  /* frames on the command connection after the read */
        uint64_t size;
        unsigned update;
    };
    /* The last refresh starts at 0: strictly more than 2000000 must pass. */
    const Tick ticks[] = {
        {"exactly the interval after 0", 2000000, 1, 1000000, 0},
        {"one microsecond more: refresh, same size", 2000001, 2, 1000000, 0},
        {"exactly the interval after that refresh", 4000001, 2, 1000000, 0},
        {"one more: refresh, a new size", 4000002, 3, 2000000, INPUT_UPDATE_SIZE},
        {"clock going back: no refresh", 100, 3, 2000000, INPUT_UPDATE_SIZE},
    };
    uint8_t buf[10];
    for (const Tick &t : ticks) {
        SCOPED_TRACE(t.name);
        zh_clock_set(t.now);
        zh_messages_clear();
        ASSERT_GE(w.read(buf, sizeof(buf)), 1) << t.name;
        EXPECT_TRUE(backend.wait_frames(0, t.frames)) << t.name;
        EXPECT_EQ(backend.transcript(0).size(), t.frames) << t.name;
        EXPECT_EQ(w.access->info.i_size, t.size) << t.name;
        EXPECT_EQ(w.access->info.i_update, t.update) << t.name;
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "new file size 2000000"),
                  std::string(t.name).find("a new size") != std::string::npos ? 1 : 0)
            << t.name;
    }
    EXPECT_EQ(w.p_sys->xfer.i_size_asked, 4000002);
    EXPECT_TRUE(backend.errors().empty());
}

struct SizeReplyCase {
    const char *name;
    script::Action action;
    uint64_t size;
    bool changed;
};

TEST_F(ReadTest, SizeReplies)
{
    const SizeReplyCase cases[] = {
        {"same size changes nothing", script::reply(size_reply("0", "1000")), 1000, false},
        {"larger size", script::reply(size_reply("0", "5000")), 5000, true},
        {"negative low half is its bit pattern", script::reply(size_reply("1", "-1")),
         8589934591ULL, true},
        {"no token 11", script::reply(size_reply("0", "5000", false)), 1000, false},
        {"reply lost", script::close_before(), 1000, false},
    };
    for (const SizeReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        backend.script(0, {prime_step(pattern(40000)), script::expect(kBasename, c.action)});
        Wired w;
        ASSERT_TRUE(connect_primed(w, backend, 40000));
        myth_transfer_SetRecord(&w.p_sys->xfer, "file.mpg", false);
        w.access->info.i_size = 1000;
        zh_clock_set(50000000);
        zh_messages_clear();
        uint8_t buf[10];
        EXPECT_GE(w.read(buf, sizeof(buf)), 1) << c.name;
        EXPECT_EQ(w.access->info.i_size, c.size) << c.name;
        EXPECT_EQ(w.access->info.i_update, c.changed ? (unsigned)INPUT_UPDATE_SIZE : 0u) << c.name;
        EXPECT_EQ(count_containing(ZEM_MSG_DBG, "new file size"), c.changed ? 1 : 0) << c.name;
        if (c.changed) {
            EXPECT_EQ(count_message(ZEM_MSG_DBG, "new file size " + std::to_string(c.size)), 1)
                << c.name;
        }
        /* Stored before the command went out, whatever the reply was. */
        EXPECT_EQ(w.p_sys->xfer.i_size_asked, 50000000) << c.name;
    }
}

TEST_F(ReadTest, NoSizeQueryWithoutBasenameOrAfterTheEnd)
{
    script::Backend backend;
    backend.script(0, {prime_step(pattern(40000))});
    Wired w;
    ASSERT_TRUE(connect_primed(w, backend, 40000));
    zh_clock_set(90000000);
    uint8_t buf[10];
    for (int i = 0; i < 3; i++) {
        ASSERT_GE(w.read(buf, sizeof(buf)), 1);
        zh_clock_advance(5000000);
    }
    /* With a basename, a read that returns at the end flag sends nothing. */
    myth_transfer_SetRecord(&w.p_sys->xfer, "file.mpg", false);
    w.access->info.b_eof = true;
    EXPECT_EQ(w.read(buf, sizeof(buf)), 0);
    EXPECT_EQ(backend.transcript(0).size(), 1u);
    EXPECT_EQ(w.p_sys->xfer.i_size_asked, 0);
}

/* ---- seekpoint tracking ---- */

struct TrackCase {
    const char *name;
    std::vector<int64_t> offsets;
    uint64_t pos;   /* position after the read */
    int index;
};

TEST_F(ReadTest, SeekpointTracking)
{
    const TrackCase cases[] = {
        {"at a point's offset: the one before", {0, 1000, 5000}, 1000, 0},
        {"just past it", {0, 1000, 5000}, 1001, 1},
        {"past the last", {0, 1000, 5000}, 6000, 2},
        {"before a single point", {5000}, 100, 0},
        {"title without points", {}, 100, 0},
        {"unknown offset lies beyond every position", {0, -1, 100}, 5000, 0},
        {"offsets not rising: the walk stops at the first beyond", {0, 9000, 10}, 5000, 0},
        {"exactly one past the first", {0, 1000}, 1, 0},
    };
    for (const TrackCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        backend.script(0, {prime_step(pattern(64))});
        Wired w;
        ASSERT_TRUE(connect_primed(w, backend, 64));
        set_ending(w.p_sys, true);
        give_title(w.p_sys, title_with(c.offsets));
        w.access->info.i_pos = c.pos - 1;
        w.access->info.i_seekpoint = 9;
        uint8_t b;
        ASSERT_EQ(w.read(&b, 1), 1) << c.name;
        EXPECT_EQ(w.access->info.i_pos, c.pos) << c.name;
        EXPECT_EQ(w.access->info.i_seekpoint, c.index) << c.name;
        EXPECT_EQ(w.access->info.i_update, (unsigned)INPUT_UPDATE_SEEKPOINT) << c.name;
        /* Set again on the next read even though the index stays. */
        w.access->info.i_update = 0;
        ASSERT_EQ(w.read(&b, 1), 1) << c.name;
        EXPECT_EQ(w.access->info.i_update, (unsigned)INPUT_UPDATE_SEEKPOINT) << c.name;
    }
}

/* Reads at positions that go forward, back (as after a seek) and forward
 * again: each index is the one the position alone gives. */
TEST_F(ReadTest, SeekpointTrackingFollowsThePositionBothWays)
{
    script::Backend backend;
    backend.script(0, {prime_step(pattern(64))});
    Wired w;
    ASSERT_TRUE(connect_primed(w, backend, 64));
    set_ending(w.p_sys, true);
    give_title(w.p_sys, title_with({0, 1000, 5000, 9000}));
    const struct {
        uint64_t pos; /* position after the read */
        int index;
    } steps[] = {{10, 0}, {1001, 1}, {1002, 1}, {9001, 3}, {500, 0}, {5001, 2}, {5000, 1}, {20000, 3}};
    for (const auto &s : steps) {
        w.access->info.i_pos = s.pos - 1;
        uint8_t b;
        ASSERT_EQ(w.read(&b, 1), 1) << "position " << s.pos;
        EXPECT_EQ(w.access->info.i_seekpoint, s.index) << "position " << s.pos;
    }
}

TEST_F(ReadTest, NoTitleLeavesTheSeekpointAlone)
{
    script::Backend backend;
    backend.script(0, {prime_step(pattern(64))});
    Wired w;
    ASSERT_TRUE(connect_primed(w, backend, 64));
    set_ending(w.p_sys, true);
    w.access->info.i_seekpoint = 7;
    uint8_t b;
    ASSERT_EQ(w.read(&b, 1), 1);
    EXPECT_EQ(w.access->info.i_seekpoint, 7);
    EXPECT_EQ(w.access->info.i_update, 0u);
}

}  // namespace
