/*
 * test_seek_control.cpp: seeking and the control queries on a stream wired
 * by hand to the scripted backend: the SEEK command's two position halves,
 * the discarding of the bytes granted for the old position, a failed discard,
 * pause and resume, every query of the control table, deep title copies (also
 * with every allocation failing in turn), and seekpoint selection.
 */
#include "access_helpers.h"

#include <climits>

using namespace access_test;

namespace {

class SeekTest : public AccessTest {};

// Builds the exact SEEK frame the script waits for. The halves come as decimal text, and the other
// tokens are fixed, so a case varies in its position alone.
std::string seek_frame(const std::string &high, const std::string &low)
{
    return "QUERY_FILETRANSFER 7[]:[]SEEK[]:[]" + high + "[]:[]" + low + "[]:[]0[]:[]0[]:[]0";
}
const std::string kRequest = "QUERY_FILETRANSFER 7[]:[]REQUEST_BLOCK[]:[]65536";

// high and low are the position's upper and lower 32 bits, each written as a signed number.
// 3000000000 fits in the low half, but its top bit is set, so it travels as 3000000000 -
// 4294967296 = -1294967296 with a high half of 0. INT64_MAX splits into 2147483647 and 32 set
// bits, which read as -1.
struct SeekCase {
    const char *name;
    int64_t pos;
    const char *high, *low;
};

TEST_F(SeekTest, PositionTravelsAsTwoHalves)
{
    const SeekCase cases[] = {
        {"zero", 0, "0", "0"},
        {"2^32", 4294967296LL, "1", "0"},
        {"low half above 2^31", 3000000000LL, "0", "-1294967296"},
        {"low half 2^31 - 1", 2147483647LL, "0", "2147483647"},
        {"largest position", INT64_MAX, "2147483647", "-1"},
        {"both halves", 4294967296LL * 5 + 7, "5", "7"},
    };
    for (const SeekCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        backend.script(0, {script::expect(seek_frame(c.high, c.low), script::reply("OK"))});
        Wired w;
        ASSERT_TRUE(w.connect(backend));
        // The size shows up in the log line and does not limit the seek: most of the positions
        // here lie far beyond 123456 and are still sent.
        w.access->info.i_size = 123456;
        // Both end states are set, so the seek has something to undo and logs SET STREAMING.
        w.access->info.b_eof = true;
        set_ending(w.p_sys, true);
        // This index, the update flags and the clock value below are arbitrary marks, there to
        // show afterwards that the seek did not write to these fields.
        w.access->info.i_seekpoint = 4;
        w.access->info.i_update = 0x20;
        w.p_sys->xfer.i_size_asked = 77;
        // Called through the access's own pointer, where other tests call Seek directly, so this
        // also checks that the callback is wired.
        EXPECT_EQ(w.access->pf_seek(w.access, c.pos), 0) << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        EXPECT_TRUE(backend.errors().empty()) << c.name;
        /* The stream had ended: the seek puts it back into streaming. */
        EXPECT_EQ(plugin_messages(),
                  (Messages{{ZEM_MSG_INFO, "seeking to " + std::to_string(c.pos) + " / 123456"},
                            {ZEM_MSG_DBG, "SET STREAMING"}}))
            << c.name;
        EXPECT_FALSE(w.access->info.b_eof) << c.name;
        EXPECT_FALSE(ending(w.p_sys)) << c.name;
        EXPECT_EQ(w.access->info.i_pos, (uint64_t)c.pos) << c.name;
        /* What the seek leaves alone. */
        EXPECT_EQ(w.access->info.i_seekpoint, 4) << c.name;
        EXPECT_EQ(w.access->info.i_update, 0x20u) << c.name;
        EXPECT_EQ(w.p_sys->xfer.i_size_asked, 77) << c.name;
    }
}

// Each piece of state a seek would change is first given a telling value, so a refusal that came
// too late, after a flag was cleared or bytes were discarded, would show.
TEST_F(SeekTest, NegativePositionIsRefusedSilently)
{
    script::Backend backend;
    backend.script(0, {});
    Wired w;
    ASSERT_TRUE(w.connect(backend));
    w.access->info.i_pos = 500;
    w.access->info.b_eof = true;
    set_ending(w.p_sys, true);
    set_owed(w.p_sys, 40000);
    // Taken after the connect, so that the connect's own network calls do not count.
    long calls = zh_net_calls();
    EXPECT_EQ(Seek(w.access, -1), ZEM_EGENERIC);
    // The extreme value, whose negation does not fit in an int64_t.
    EXPECT_EQ(Seek(w.access, INT64_MIN), ZEM_EGENERIC);
    EXPECT_EQ(zh_net_calls(), calls);
    EXPECT_TRUE(plugin_messages().empty());
    EXPECT_EQ(w.access->info.i_pos, 500u);
    EXPECT_TRUE(w.access->info.b_eof);
    EXPECT_TRUE(ending(w.p_sys));
    EXPECT_EQ(owed(w.p_sys), 40000);
}

/* The bytes granted for the old position are discarded before the SEEK goes
 * out, so the next read requests a block and returns the new position's
 * bytes. */
struct DrainCase {
    const char *name;
    // Used twice: as the bytes really put on the data connection and as the count of bytes owed.
    size_t outstanding;
    // The ending and ended flags as they stand before the seek.
    bool eofing, eof;
};

TEST_F(SeekTest, OutstandingBytesAreDiscarded)
{
    // 98304 is 32768 + 65536: a stream with 32768 bytes unread still requests another block, so
    // this much can be outstanding at once.
    const DrainCase cases[] = {
        {"40000 outstanding", 40000, false, false},
        {"98304 outstanding", 98304, false, false},
        {"nothing outstanding after the end", 0, true, true},
        {"outstanding while ending", 1000, true, false},
    };
    // Made with a different second argument than the old bytes, so a leftover byte of the old
    // position would break the comparison below.
    const std::string fresh = pattern(65536, 33);
    for (const DrainCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        // The order of the steps is itself a check: the backend expects the SEEK before the block
        // request, and sends the new bytes in answer to that request.
        std::vector<script::Step> steps;
        if (c.outstanding > 0)
            steps.push_back(prime_step(pattern(c.outstanding, 1)));
        steps.push_back(script::expect(seek_frame("0", "5000000"), script::reply("OK")));
        steps.push_back(script::expect(kRequest, script::reply("65536").also_write(1, fresh)));
        backend.script(0, steps);
        Wired w;
        ASSERT_TRUE(w.connect(backend));
        if (c.outstanding > 0) {
            ASSERT_TRUE(w.prime(c.outstanding));
        }
        // The count is set by hand, because the stream did not request the primed bytes itself.
        // Without it the seek would not know there was anything to discard.
        set_owed(w.p_sys, (int)c.outstanding);
        set_ending(w.p_sys, c.eofing);
        w.access->info.b_eof = c.eof;

        ASSERT_EQ(Seek(w.access, 5000000), 0) << c.name;
        EXPECT_EQ(owed(w.p_sys), 0) << c.name;
        // The SEEK is the last frame so far: the seek requests no block itself and leaves that to
        // the next read.
        EXPECT_EQ(backend.transcript(0).back(), seek_frame("0", "5000000")) << c.name;
        // With nothing owed, the read has to request a block. It could not return data at all if
        // the seek had left the end flag set.
        std::string got = w.read_exactly(1000);
        EXPECT_EQ(got, fresh.substr(0, 1000)) << c.name;
        // 5000000 from the seek plus the 1000 bytes just read.
        EXPECT_EQ(w.access->info.i_pos, 5001000u) << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        EXPECT_TRUE(backend.errors().empty()) << c.name;
    }
}

// The discard comes before the SEEK, so when it fails the backend is never told of the new
// position, and the stream ends at the old one with nothing owed.
TEST_F(SeekTest, FailedDiscardEndsTheStream)
{
    script::Backend backend;
    backend.script(0, {prime_step(pattern(100))});
    // BYE is a cue sent by the test over the data connection, which lets it choose the moment of
    // the close: after the 100 primed bytes have been sent.
    backend.script(1, {script::expect("BYE", script::close_before())});
    Wired w;
    ASSERT_TRUE(w.connect(backend));
    ASSERT_TRUE(w.prime(100));
    /* 40000 promised, 100 sent, then the data connection ends. */
    ASSERT_EQ(myth_WriteCommand(ZEM_OBJECT(w.access), w.p_sys->xfer.fd_data, "BYE"), 0);
    set_owed(w.p_sys, 40000);
    w.access->info.i_pos = 777;
    EXPECT_EQ(Seek(w.access, 0), ZEM_EGENERIC);
    EXPECT_TRUE(w.access->info.b_eof);
    EXPECT_EQ(owed(w.p_sys), 0);
    EXPECT_EQ(w.access->info.i_pos, 777u);
    EXPECT_EQ(backend.transcript(0).size(), 1u); /* no SEEK went out */
    // 40000 owed less the 100 that arrived and were discarded leaves 39900.
    EXPECT_EQ(count_message(ZEM_MSG_ERR, "the backend closed the data connection with 39900 "
                                         "granted bytes still to come"),
              1);
    EXPECT_EQ(count_message(ZEM_MSG_ERR, "the data connection ended before the old position was "
                                         "left"),
              1);
    uint8_t buf[10];
    // The failed seek set the end flag, so a later read returns 0 and not an error.
    EXPECT_EQ(w.read(buf, sizeof(buf)), 0);
}

/* A seek whose reply never came says nothing of where the transfer
 * stands: it fails, the command connection is lost, and the stream ends
 * where the host's position still is. */
TEST_F(SeekTest, SeekReplyLostFailsTheSeek)
{
    // Both ways of losing the reply must end alike: a connection that closes at once, and one that
    // stays open without a word.
    for (bool b_silent : {false, true}) {
        SCOPED_TRACE(b_silent ? "silent" : "closed");
        host_reset();
        // In milliseconds. The silent case waits this limit out, so it is kept short.
        zh_network_timeout(300, 300);
        script::Backend backend;
        backend.script(0, {script::expect(seek_frame("0", "10"),
                                          b_silent ? script::silent() : script::close_before())});
        Wired w;
        ASSERT_TRUE(w.connect(backend));
        w.access->info.i_pos = 3;
        EXPECT_EQ(Seek(w.access, 10), ZEM_EGENERIC);
        EXPECT_TRUE(w.access->info.b_eof);
        EXPECT_EQ(w.access->info.i_pos, 3u);
        EXPECT_EQ(count_message(ZEM_MSG_ERR, "the backend could not seek to 10"), 1);
        uint8_t buf[10];
        EXPECT_EQ(w.read(buf, sizeof(buf)), 0);
    }
}

// Pausing leaves the stream as it is; resuming acts as a seek to the current position. The 20000
// bytes granted before the pause are therefore discarded and asked for anew from position 12345.
TEST_F(SeekTest, PauseAndResume)
{
    const std::string fresh = pattern(65536, 9);
    script::Backend backend;
    backend.script(0, {prime_step(pattern(20000, 2)),
                       script::expect(seek_frame("0", "12345"), script::reply("OK")),
                       script::expect(kRequest, script::reply("65536").also_write(1, fresh))});
    Wired w;
    ASSERT_TRUE(w.connect(backend));
    ASSERT_TRUE(w.prime(20000));
    set_owed(w.p_sys, 20000);
    // Set by hand so that the resume has a known position to send, the 12345 of the scripted SEEK.
    w.access->info.i_pos = 12345;

    long calls = zh_net_calls();
    EXPECT_EQ(control(w.access, ACCESS_SET_PAUSE_STATE, 1), 0);
    // The pause sends nothing and discards nothing: the owed count below is still the full 20000.
    EXPECT_EQ(zh_net_calls(), calls);
    EXPECT_EQ(owed(w.p_sys), 20000);

    // Marked as ended during the pause, to show that the resume clears both flags as a seek does.
    w.access->info.b_eof = true;
    set_ending(w.p_sys, true);
    EXPECT_EQ(control(w.access, ACCESS_SET_PAUSE_STATE, 0), 0);
    EXPECT_FALSE(w.access->info.b_eof);
    EXPECT_FALSE(ending(w.p_sys));
    EXPECT_EQ(w.access->info.i_pos, 12345u);
    /* Nothing read twice: the next byte is the first of the resumed block. */
    EXPECT_EQ(w.read_exactly(10), fresh.substr(0, 10));
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_TRUE(backend.errors().empty());
}

/* ---- control queries ---- */

class ControlTest : public AccessTest {};

struct BoolQuery {
    const char *name;
    int query;
    bool value;
};

// The stream is never connected here: these answers do not depend on a backend.
TEST_F(ControlTest, Abilities)
{
    const BoolQuery cases[] = {
        {"can seek", ACCESS_CAN_SEEK, true},
        {"cannot seek fast", ACCESS_CAN_FASTSEEK, false},
        {"can pause", ACCESS_CAN_PAUSE, true},
        {"can control the pace", ACCESS_CAN_CONTROL_PACE, true},
    };
    Wired w;
    for (const BoolQuery &c : cases) {
        // Starts as the opposite of the expected answer, so a query that returned 0 without
        // storing anything would fail.
        bool b = !c.value;
        EXPECT_EQ(control(w.access, c.query, &b), 0) << c.name;
        EXPECT_EQ(b, c.value) << c.name;
    }
    EXPECT_TRUE(plugin_messages().empty());
}

// warns tells whether the refusal is also logged. The return value is the same either way.
struct RefusedQuery {
    const char *name;
    int query;
    bool warns;
};

TEST_F(ControlTest, RefusedQueries)
{
    const RefusedQuery cases[] = {
        {"meta", ACCESS_GET_META, false},
        {"content type", ACCESS_GET_CONTENT_TYPE, false},
        {"private id state", ACCESS_SET_PRIVATE_ID_STATE, false},
        {"signal", ACCESS_GET_SIGNAL, true},
        {"private id ca", ACCESS_SET_PRIVATE_ID_CA, true},
        {"get private id state", ACCESS_GET_PRIVATE_ID_STATE, true},
        {"unknown value", 12345, true},
        {"negative value", -1, true},
    };
    Wired w;
    for (const RefusedQuery &c : cases) {
        zh_messages_clear();
        // No argument follows the query, so the callback must not fetch one before it refuses.
        EXPECT_EQ(control(w.access, c.query), ZEM_EGENERIC) << c.name;
        Messages want;
        if (c.warns)
            want.push_back({ZEM_MSG_WARN, "unimplemented query in control: " +
                                              std::to_string(c.query)});
        EXPECT_EQ(plugin_messages(), want) << c.name;
    }
    zh_messages_clear();
    // Refused as well, but logged as an error that names the title asked for, not as an
    // unimplemented query.
    EXPECT_EQ(control(w.access, ACCESS_SET_TITLE, 3), ZEM_EGENERIC);
    EXPECT_EQ(plugin_messages(), (Messages{{ZEM_MSG_ERR, "ACCESS_SET_TITLE 3"}}));
}

// setting is in milliseconds and delay in microseconds; create says whether the variable exists on
// the access.
struct DelayCase {
    const char *name;
    bool create;
    bool set;
    int64_t setting;
    int64_t delay;
};

// The delay is the setting times 1000: 600 gives 600000, and -5 gives -5000 with no floor at 0.
// INT64_MAX / 10 times 1000 would overflow, so the result stops at INT64_MAX. Without the variable
// the delay is 0, even though the setting is there.
TEST_F(ControlTest, CachingDelay)
{
    const DelayCase cases[] = {
        {"600 ms", true, true, 600, 600000},
        {"0 ms", true, true, 0, 0},
        {"negative", true, true, -5, -5000},
        {"too large to multiply", true, true, INT64_MAX / 10, INT64_MAX},
        {"no variable", false, true, 600, 0},
    };
    for (const DelayCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        if (c.set)
            zh_setting_set_int("myth-caching", c.setting);
        Wired w;
        if (c.create)
            var_Create(w.access, "myth-caching", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
        // A value no case expects, so an output left unwritten is noticed.
        int64_t d = -42;
        EXPECT_EQ(control(w.access, ACCESS_GET_PTS_DELAY, &d), 0) << c.name;
        EXPECT_EQ(d, c.delay) << c.name;
    }
}

TEST_F(ControlTest, TitleInfoWithoutTitles)
{
    Wired w;
    // Not a real allocation: the free at the end works only if the query stored a pointer of its
    // own.
    input_title_t **pp = reinterpret_cast<input_title_t **>(1);
    int count = -1, third = -1, fourth = -1;
    EXPECT_EQ(control(w.access, ACCESS_GET_TITLE_INFO, &pp, &count, &third, &fourth), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(third, 0);
    EXPECT_EQ(fourth, 1);
    EXPECT_NE(pp, nullptr);
    // The caller owns the array even when it holds no titles.
    free(pp);
}

TEST_F(ControlTest, TitleInfoCopiesAreDeep)
{
    Wired w;
    input_title_t *t = title_with({0, 1000, 5000});
    // The lines from here give some fields values of their own, so the copy can be compared field
    // by field.
    t->i_length = 11;
    t->i_size = 22;
    t->seekpoint[1]->i_level = 3;
    t->seekpoint[2]->i_time_offset = 99;
    give_title(w.p_sys, t);

    input_title_t **pp = nullptr;
    int count = -1, third = -1, fourth = -1;
    ASSERT_EQ(control(w.access, ACCESS_GET_TITLE_INFO, &pp, &count, &third, &fourth), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(third, 0);
    EXPECT_EQ(fourth, 1);
    ASSERT_NE(pp, nullptr);
    input_title_t *copy = pp[0];
    // Title, name, point array, points and point names are each checked for a separate address,
    // since sharing at any depth would let the two owners free the same memory.
    ASSERT_NE(copy, t);
    EXPECT_STREQ(copy->psz_name, "Cuts");
    EXPECT_NE(copy->psz_name, t->psz_name);
    EXPECT_TRUE(copy->b_menu);
    EXPECT_EQ(copy->i_length, 11);
    EXPECT_EQ(copy->i_size, 22);
    ASSERT_EQ(copy->i_seekpoint, 3);
    ASSERT_NE(copy->seekpoint, t->seekpoint);
    const int64_t offsets[] = {0, 1000, 5000};
    // Just the last point was given a time above; the others keep the -1 they were made with.
    const int64_t times[] = {-1, -1, 99};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(copy->seekpoint[i], t->seekpoint[i]);
        EXPECT_EQ(copy->seekpoint[i]->i_byte_offset, offsets[i]);
        EXPECT_EQ(copy->seekpoint[i]->i_time_offset, times[i]);
        // The level does not travel with the copy: point 1 has level 3 in the stream's title and 0
        // here.
        EXPECT_EQ(copy->seekpoint[i]->i_level, 0);
        EXPECT_EQ(std::string(copy->seekpoint[i]->psz_name), "p" + std::to_string(i));
        EXPECT_NE(copy->seekpoint[i]->psz_name, t->seekpoint[i]->psz_name);
    }
    /* Changing the copy leaves the stream's own title as it was. */
    copy->psz_name[0] = 'X';
    copy->seekpoint[0]->i_byte_offset = 42;
    copy->seekpoint[1]->psz_name[0] = 'Z';
    EXPECT_STREQ(t->psz_name, "Cuts");
    EXPECT_EQ(t->seekpoint[0]->i_byte_offset, 0);
    EXPECT_STREQ(t->seekpoint[1]->psz_name, "p1");
    EXPECT_EQ(t->seekpoint[1]->i_level, 3);
    // The caller releases each copied title and then the array that held it.
    zem_input_title_Delete(copy);
    free(pp);
}

/* Every allocation of the copy fails in turn: either the whole copy, or a
 * null array and ZEM_ENOMEM; never a leak (the sanitizer build checks that). */
TEST_F(ControlTest, TitleInfoLackOfMemory)
{
    Wired w;
    w.p_sys->titles = (input_title_t **)calloc(2, sizeof(input_title_t *));
    w.p_sys->titles[0] = title_with({0, 10, 20});
    // A second title makes some failures strike after the first copy is complete, which then has
    // to be taken back.
    w.p_sys->titles[1] = title_with({0, 30}, "Other");
    w.p_sys->i_titles = 2;
    bool b_clean_run = false;
    // Each round fails a later allocation, until one finishes with the fault never reached. If the
    // query made 10 allocations, rounds 1 to 10 would meet the fault, and round 11, using 10,
    // would be the clean one. The bound of 100 keeps the loop finite.
    for (long n = 1; n < 100 && !b_clean_run; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Starts non-null, so the null expected after a failure must have been stored by the
        // query.
        input_title_t **pp = reinterpret_cast<input_title_t **>(1);
        int count = -1, third = -1, fourth = -1;
        zh_fault_alloc_at(n);
        long before = zh_alloc_calls();
        int i_ret = control(w.access, ACCESS_GET_TITLE_INFO, &pp, &count, &third, &fourth);
        long used = zh_alloc_calls() - before;
        // Switched off before the checks, so that their own allocations cannot run into the fault.
        zh_fault_alloc_at(0);
        b_clean_run = used < n;
        EXPECT_EQ(third, 0);
        EXPECT_EQ(fourth, 1);
        if (i_ret == 0) {
            ASSERT_NE(pp, nullptr);
            ASSERT_EQ(count, 2);
            EXPECT_STREQ(pp[1]->psz_name, "Other");
            EXPECT_EQ(pp[0]->i_seekpoint, 3);
            for (int i = 0; i < count; i++)
                zem_input_title_Delete(pp[i]);
            free(pp);
        } else {
            EXPECT_EQ(i_ret, ZEM_ENOMEM);
            EXPECT_EQ(pp, nullptr);
            /* The array itself failing leaves the count stored; a copy
             * failing takes the count back with the copies made so far. */
            EXPECT_EQ(count, n == 1 ? 2 : 0);
            // A failure is acceptable only in a round that reached the faulty allocation.
            EXPECT_FALSE(b_clean_run);
        }
    }
    // Fails if the loop ran out at 100 before the query once got through untouched.
    EXPECT_TRUE(b_clean_run);
}

// positions lists what the input object is expected to be asked for, as fractions of the size;
// input says whether there is such an object.
struct SeekpointCase {
    const char *name;
    bool title;
    std::vector<int64_t> offsets;
    int index;
    uint64_t size;
    bool input;
    int result;
    std::vector<double> positions;
};

// The position asked for is the point's offset over the stream's size: 500000000 / 1000000000 =
// 0.5. An unknown offset of -1 is not filtered out and gives -1 / 1000 = -0.001. A size of 0
// leaves nothing to divide by and is refused, and valid indexes run from 0 to the count less one.
TEST_F(ControlTest, SeekpointSelection)
{
    const std::vector<SeekpointCase> cases = {
        {"half way", true, {0, 500000000}, 1, 1000000000, true, 0, {0.5}},
        {"start", true, {0, 500000000}, 0, 1000000000, true, 0, {0.0}},
        {"index equal to the count", true, {0, 500000000}, 2, 1000000000, true, ZEM_EGENERIC, {}},
        {"negative index", true, {0, 500000000}, -1, 1000000000, true, ZEM_EGENERIC, {}},
        {"no title", false, {}, 0, 1000000000, true, ZEM_EGENERIC, {}},
        {"title without points", true, {}, 0, 1000000000, true, ZEM_EGENERIC, {}},
        {"size 0 is refused", true, {0, 500}, 1, 0, true, ZEM_EGENERIC, {}},
        {"no input object", true, {0, 500}, 1, 1000, false, ZEM_EGENERIC, {}},
        {"unknown offset", true, {0, -1}, 1, 1000, true, 0, {-0.001}},
    };
    for (const SeekpointCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        Wired w(c.input);
        if (c.title)
            give_title(w.p_sys, title_with(c.offsets));
        w.access->info.i_size = c.size;
        w.access->info.i_seekpoint = 5;
        EXPECT_EQ(control(w.access, ACCESS_SET_SEEKPOINT, c.index), c.result) << c.name;
        /* A trace of the call at debug level: a selection that works is no error. */
        EXPECT_EQ(plugin_messages(),
                  (Messages{{ZEM_MSG_DBG, "ACCESS_SET_SEEKPOINT " + std::to_string(c.index)}}))
            << c.name;
        if (c.input) {
            std::vector<double> got = zh_input_take_positions(w.input);
            // Stops the test on a mismatch, because the loop below indexes the expected list by
            // the length of the received one.
            ASSERT_EQ(got.size(), c.positions.size()) << c.name;
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_DOUBLE_EQ(got[i], c.positions[i]) << c.name;
        }
        /* The selection asks the input to move; it does not seek itself. */
        EXPECT_EQ(w.access->info.i_seekpoint, 5) << c.name;
        EXPECT_EQ(w.access->info.i_pos, 0u) << c.name;
    }
}

}  // namespace
