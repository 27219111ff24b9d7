/*
 * test_framing.cpp: command frames written, reply frames read and marked,
 * tokens and token counts, over loopback sockets against the scripted backend.
 * The backend checks every frame the client writes: a length field of digits
 * first, then spaces to eight bytes, that matches the payload exactly.
 */
#include "proto_helpers.h"

#include <functional>

using namespace proto_test;

namespace {

/* ---- the backend's own length field check: it must not let a bad writer pass ---- */

struct FieldCase {
    const char *name;
    std::string field;
    bool valid;
    // Compared only in rows where valid is true. The refused rows carry 0 here, and nothing reads
    // it.
    std::size_t value;
};

// The check is stricter than the client's own reader: a right-aligned or zero-padded field is
// refused here, yet ReaderTable expects myth_ReadCommand to accept both. Loosening this parser
// would let the writer tests pass on frames with the wrong padding.
TEST(ScriptBackendField, AcceptsOnlyDigitsFirstThenSpaces)
{
    const FieldCase cases[] = {
        {"one digit", "7       ", true, 7},
        {"two digits", "21      ", true, 21},
        {"eight digits", "12345678", true, 12345678},
        {"zero", "0       ", true, 0},
        {"right aligned", "      21", false, 0},
        {"zero padded", "00000021", false, 0},
        {"no digits", "        ", false, 0},
        {"sign", "+21     ", false, 0},
        {"tab padding", "21\t     ", false, 0},
        {"digit after space", "2 1     ", false, 0},
        {"short", "21", false, 0},
    };
    for (const FieldCase &c : cases) {
        // Preset to a value that no row expects, so a parser that returns true without storing a
        // length fails even in the row whose length is 0.
        std::size_t n = 999;
        EXPECT_EQ(script::parse_length_field(c.field, &n), c.valid) << "row: " << c.name;
        if (c.valid) {
            EXPECT_EQ(n, c.value) << "row: " << c.name;
        }
    }
}

/* ---- writing ---- */

class Framing : public HostTest {};

struct WriteCase {
    const char *name;
    std::string payload;
};

TEST_F(Framing, WriterSendsDigitsFirstLengthFieldAndExactPayload)
{
    // The last two rows fill all eight bytes of the length field. 10000000 leaves no room for a
    // space, and 12345678 has eight different digits, so a lost or swapped digit changes the
    // value.
    const WriteCase cases[] = {
        {"seven bytes: digit 7 and seven spaces", "ABCDEFG"},
        {"version offer of 21 bytes", "MYTH_PROTO_VERSION 56"},
        {"empty payload", ""},
        {"separators travel unchanged", "QUERY_FILETRANSFER 5[]:[]REQUEST_BLOCK[]:[]65536"},
        {"ten million bytes: eight digits, no space", std::string(10000000, 'a')},
        {"12,345,678 bytes", std::string(12345678, 'b')},
    };
    for (const WriteCase &c : cases) {
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << "row: " << c.name;
        backend.script(0, {script::expect(c.payload, script::reply("OK"))});
        int fd = connect_to(backend);
        ASSERT_GT(fd, 0) << "row: " << c.name;
        SocketGuard guard(fd);
        // The payload goes through "%s" and c_str(), so it is taken up to its first zero byte. A
        // row with a zero byte inside could not arrive whole.
        EXPECT_EQ(myth_WriteCommand(obj, fd, "%s", c.payload.c_str()), 0)
            << "row: " << c.name;
        // A return of 0 from the writer does not mean that the backend has taken the frame in yet,
        // so the transcript is read only after this wait.
        EXPECT_TRUE(backend.wait_frames(0, 1)) << "row: " << c.name;
        std::vector<std::string> got = backend.transcript(0);
        // This must be an ASSERT, because the next lines index got[0].
        ASSERT_EQ(got.size(), 1u) << "row: " << c.name;
        EXPECT_EQ(got[0].size(), c.payload.size()) << "row: " << c.name;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of up to 12
        // million bytes. The size check before it gives the readable part of the answer.
        EXPECT_TRUE(got[0] == c.payload) << "row: " << c.name;
        // The streamed text is evaluated only when the expectation fails, and then errors() has at
        // least one entry, so the index 0 exists.
        EXPECT_TRUE(backend.errors().empty()) << "row: " << c.name << ": " << backend.errors()[0];
    }
    EXPECT_TRUE(plugin_messages().empty());
}

TEST_F(Framing, WriterFormatsArguments)
{
    script::Backend backend;
    backend.script(0, {script::expect("ANN Playback ZEM_127.0.0.1 0", script::reply("OK"))});
    int fd = connect_to(backend);
    ASSERT_GT(fd, 0);
    SocketGuard guard(fd);
    EXPECT_EQ(myth_WriteCommand(obj, fd, "ANN Playback ZEM_%s %d", "127.0.0.1", 0), 0);
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_TRUE(backend.errors().empty());
}

/* Failures of the writer: nothing reaches the backend (its first frame is the
 * probe sent afterwards), and the message is the one the failure calls for. */
struct WriteFailCase {
    const char *name;
    // Arms the fault for the row. The row with the oversized payload arms nothing, since its
    // length alone makes the write fail.
    std::function<void()> arrange;
    std::string payload;
    // The complete list of level and text pairs the plugin must log, in order. An empty list
    // demands silence, as in the out of memory row.
    std::vector<std::pair<int, std::string>> messages;
};

TEST_F(Framing, WriterFailuresSendNothing)
{
    // The length field has eight bytes, so 99999999 is the largest payload it can describe.
    // 100,000,000 needs a ninth digit and is the first length that must be refused.
    const WriteFailCase cases[] = {
        {"formatting runs out of memory", [] { zh_fault_alloc_at(1); }, "MYTH_PROTO_VERSION 56", {}},
        {"the host write fails", [] { zh_fault_net_at(1); }, "MYTH_PROTO_VERSION 56",
         {{ZEM_MSG_ERR, "failed to send command"}}},
        {"payload of 100,000,000 bytes cannot be framed", [] {}, std::string(100000000, 'z'),
         {{ZEM_MSG_ERR, "command of 100000000 bytes is too long to send"}}},
    };
    for (const WriteFailCase &c : cases) {
        // Messages are compared as a whole list below, so those of the previous row have to go
        // first.
        zh_messages_clear();
        script::Backend backend;
        backend.script(0, {script::expect("PROBE", script::reply("OK"))});
        int fd = connect_to(backend);
        ASSERT_GT(fd, 0) << "row: " << c.name;
        SocketGuard guard(fd);
        // Armed only after the connection is up, so that the fault strikes the write under test
        // and not an earlier host call.
        c.arrange();
        EXPECT_EQ(myth_WriteCommand(obj, fd, "%s", c.payload.c_str()), ZEM_EGENERIC)
            << "row: " << c.name;
        // Both faults are switched off whichever one the row used. An armed fault could otherwise
        // hit the probe and make a correct writer look broken.
        zh_fault_alloc_at(0);
        zh_fault_net_at(0);
        EXPECT_EQ(plugin_messages(), c.messages) << "row: " << c.name;
        // The probe uses the same socket, so it also shows that a failed write leaves the
        // connection usable. Even a few stray bytes from the failed command would shift the
        // probe's length field and break its frame.
        EXPECT_EQ(myth_WriteCommand(obj, fd, "PROBE"), 0) << "row: " << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << "row: " << c.name;
        EXPECT_EQ(backend.transcript(0), std::vector<std::string>{"PROBE"}) << "row: " << c.name;
        EXPECT_TRUE(backend.errors().empty()) << "row: " << c.name;
    }
}

TEST_F(Framing, ClosedSocketIsRefusedByBothOperations)
{
    // The presets 77 and null let the checks below show that a refused read stores neither a
    // length nor a pointer.
    int i_len = 77;
    char *psz = nullptr;
    EXPECT_EQ(myth_WriteCommand(obj, -1, "MYTH_PROTO_VERSION %d", 56), ZEM_EGENERIC);
    EXPECT_EQ(myth_ReadCommand(obj, -1, &i_len, &psz), ZEM_EGENERIC);
    EXPECT_EQ(i_len, 77);
    EXPECT_EQ(psz, nullptr);
}

/* ---- reading ---- */

/* A token index and what it must give; null: the token does not exist. */
using TokenCheck = std::pair<int, const char *>;

struct ReadCase {
    const char *name;
    script::Action action;  /* what the backend answers to "PING" */
    std::string payload;    /* the payload as it must arrive, before marking */
    // The expected token count, which is one more than the zero bytes in the marked payload. It
    // can exceed the number of tokens that can be fetched: the overlapping row counts 3, but token
    // 2 is null.
    int count;
    std::vector<TokenCheck> tokens;
};

std::vector<ReadCase> read_cases()
{
    using script::raw;
    using script::reply;
    using script::reply_right;
    // A separator is five bytes long, and the next token starts right behind it. In "a[]:[]" token
    // 1 starts at 1 + 5 = 6, which is the payload's length, so it is the empty string at the
    // terminator. "a[]:[" has only four of the five bytes, so it stays one token. The odd length
    // fields show that the reader takes a leading number after white space or a sign, ignores what
    // follows it, and reads a field without a number as length 0.
    return {
        {"two bytes OK", reply("OK"), "OK", 1, {{0, "OK"}, {1, nullptr}, {-1, nullptr}}},
        {"accept with version", reply("ACCEPT[]:[]56"), "ACCEPT[]:[]56", 2,
         {{0, "ACCEPT"}, {1, "56"}, {2, nullptr}}},
        {"right-aligned length field", reply_right("ACCEPT[]:[]56"), "ACCEPT[]:[]56", 2,
         {{0, "ACCEPT"}, {1, "56"}}},
        {"ends with a separator", reply("a[]:[]"), "a[]:[]", 2, {{0, "a"}, {1, ""}, {2, nullptr}}},
        {"empty payload", raw("0       "), "", 1, {{0, ""}, {1, nullptr}}},
        {"length field without digits", raw("        "), "", 1, {{0, ""}, {1, nullptr}}},
        {"letters in the length field", raw("abcdefgh"), "", 1, {{0, ""}}},
        {"separator cut off by the end", reply("a[]:["), "a[]:[", 1, {{0, "a[]:["}, {1, nullptr}}},
        {"empty token between separators", reply("a[]:[][]:[]b"), "a[]:[][]:[]b", 3,
         {{0, "a"}, {1, ""}, {2, "b"}, {3, nullptr}}},
        /* separators at 0 and 3 share two bytes; both are marked, and the
         * walk's jump over the first lands inside the second */
        {"overlapping separators", reply("[]:[]:[]"), "[]:[]:[]", 3,
         {{0, ""}, {1, ":[]"}, {2, nullptr}}},
        {"zero-padded length field", raw("00000002OK"), "OK", 1, {{0, "OK"}}},
        {"signed length field", raw("+2      OK"), "OK", 1, {{0, "OK"}}},
        {"digits then other bytes", raw("2xxxxxxxOK"), "OK", 1, {{0, "OK"}}},
        {"tab before the digits", raw("\t     13ACCEPT[]:[]56"), "ACCEPT[]:[]56", 2,
         {{0, "ACCEPT"}, {1, "56"}}},
        /* a zero byte from the wire counts as a separator; the jump over it
         * passes the terminator, so token 1 does not exist */
        {"zero byte at the end of the payload", reply(std::string("ab\0", 3)),
         std::string("ab\0", 3), 2, {{0, "ab"}, {1, nullptr}}},
        {"reply in one-byte pieces", reply("OK[]:[]123[]:[]1[]:[]-2").in_chunks(1),
         "OK[]:[]123[]:[]1[]:[]-2", 4, {{0, "OK"}, {1, "123"}, {2, "1"}, {3, "-2"}, {4, nullptr}}},
    };
}

TEST_F(Framing, ReaderTable)
{
    for (const ReadCase &c : read_cases()) {
        script::Backend backend;
        backend.script(0, {script::expect("PING", c.action)});
        int fd = connect_to(backend);
        ASSERT_GT(fd, 0) << "row: " << c.name;
        SocketGuard guard(fd);
        ASSERT_EQ(myth_WriteCommand(obj, fd, "PING"), 0) << "row: " << c.name;
        // No row expects -7, so even an empty payload, whose length is 0, proves that the length
        // was stored.
        int i_len = -7;
        char *psz = nullptr;
        ASSERT_EQ(myth_ReadCommand(obj, fd, &i_len, &psz), 0) << "row: " << c.name;
        ASSERT_NE(psz, nullptr) << "row: " << c.name;
        EXPECT_EQ(i_len, (int)c.payload.size()) << "row: " << c.name;
        std::string want = marked(c.payload);
        // The string is built with an explicit length because the marked buffer has zero bytes
        // inside. Without it the comparison would stop at the first separator.
        EXPECT_TRUE(std::string(psz, (std::size_t)i_len) == want) << "row: " << c.name;
        // The terminator lies one past the reported length. The last token has no separator behind
        // it and relies on this byte to end as a C string.
        EXPECT_EQ(psz[i_len], '\0') << "row: " << c.name;
        EXPECT_EQ(myth_count_tokens(psz, i_len), c.count) << "row: " << c.name;
        EXPECT_EQ(myth_token(psz, i_len, 0), psz) << "row: " << c.name;
        for (const TokenCheck &t : c.tokens) {
            char *tok = myth_token(psz, i_len, t.first);
            // A missing token and an empty one are different results: null means the walk cannot
            // reach the index, while "" is a token of no bytes.
            if (t.second == nullptr) {
                EXPECT_EQ(tok, nullptr) << "row: " << c.name << ", token " << t.first;
            } else {
                ASSERT_NE(tok, nullptr) << "row: " << c.name << ", token " << t.first;
                EXPECT_STREQ(tok, t.second) << "row: " << c.name << ", token " << t.first;
            }
        }
        // The caller owns the reply buffer, and the tokens point into it, so it is freed only
        // after the last token check.
        free(psz);
        EXPECT_TRUE(backend.errors().empty()) << "row: " << c.name;
    }
    EXPECT_TRUE(plugin_messages().empty());
}

/* A frame that does not arrive whole: failure, outputs as they were, nothing
 * handed out, nothing logged. */
struct ReadFailCase {
    const char *name;
    script::Action action;
};

TEST_F(Framing, ReaderFailuresLeaveOutputsUntouched)
{
    // "ACCEPT[]:[]56" is 6 + 5 + 2 = 13 bytes, so closing after 12 leaves out just the last one.
    // In the negative rows bytes do follow the field, so the sign alone has to cause the failure.
    const ReadFailCase cases[] = {
        {"closed before the reply", script::close_before()},
        {"closed after 3 bytes of the length field", script::close_in_length(3)},
        {"closed after 7 bytes of the length field", script::close_in_length(7)},
        {"closed right after the length field", script::close_in_payload("ACCEPT[]:[]56", 0)},
        {"closed in the payload", script::close_in_payload("ACCEPT[]:[]56", 4)},
        {"closed one byte short", script::close_in_payload("ACCEPT[]:[]56", 12)},
        {"negative length field", script::raw("-5      hello")},
        {"negative right-aligned length field", script::raw("     -13ACCEPT[]:[]56")},
        {"no answer within the read limit", script::silent()},
    };
    for (const ReadFailCase &c : cases) {
        script::Backend backend;
        backend.script(0, {script::expect("PING", c.action)});
        int fd = connect_to(backend);
        ASSERT_GT(fd, 0) << "row: " << c.name;
        SocketGuard guard(fd);
        ASSERT_EQ(myth_WriteCommand(obj, fd, "PING"), 0) << "row: " << c.name;
        int i_len = 4242;
        char sentinel = 'S';
        // Starting from a valid address rather than null reveals a reader that clears the pointer
        // on failure as well as one that stores a buffer. It points to a local variable, so it
        // must not be freed.
        char *psz = &sentinel;
        EXPECT_EQ(myth_ReadCommand(obj, fd, &i_len, &psz), ZEM_EGENERIC)
            << "row: " << c.name;
        EXPECT_EQ(i_len, 4242) << "row: " << c.name;
        EXPECT_EQ(psz, &sentinel) << "row: " << c.name;
        EXPECT_TRUE(backend.errors().empty()) << "row: " << c.name;
    }
    EXPECT_TRUE(plugin_messages().empty());
}

/* A reply sent a byte at a time, each byte well within the read limit: the
 * whole frame must still arrive within one limit. */
TEST_F(Framing, ReaderGivesATrickledReplyOneTimeLimit)
{
    // With its length field the frame is 408 bytes, which at 2 ms apiece takes about 816 ms. That
    // is well over the 300 ms limit and well under 10 s. A limit restarted for each byte would
    // never run out, and the first row would wrongly succeed.
    const std::string payload(400, 'p');
    const struct {
        const char *name;
        int limit_ms;
        int result;
    } rows[] = {
        {"400 bytes 2 ms apart against 300 ms", 300, ZEM_EGENERIC},
        {"the same against 10 s", 10000, 0},
    };
    for (const auto &r : rows) {
        zh_network_timeout(r.limit_ms, kConnectLimitMs);
        script::Backend backend;
        backend.script(0, {script::expect("PING", script::reply(payload).in_chunks(1))});
        SocketGuard fd(connect_to(backend));
        ASSERT_GT(fd.fd, 0) << r.name;
        ASSERT_EQ(myth_WriteCommand(obj, fd.fd, "PING"), 0) << r.name;
        int i_len = 0;
        char *psz = nullptr;
        EXPECT_EQ(myth_ReadCommand(obj, fd.fd, &i_len, &psz), r.result) << r.name;
        if (r.result == 0) {
            EXPECT_EQ(std::string(psz, (size_t)i_len), payload) << r.name;
        }
        // In the failing row the pointer is still null, because a failed read leaves its outputs
        // alone, and free accepts null.
        free(psz);
    }
}

/* Null outputs still consume exactly one frame: the next read gets the next one. */
struct NullOutCase {
    const char *name;
    bool b_len;
    bool b_answer;
};

TEST_F(Framing, ReaderWithNullOutputsConsumesOneFrame)
{
    const NullOutCase cases[] = {
        {"both outputs null", false, false},
        {"only the length", true, false},
        {"only the buffer", false, true},
    };
    for (const NullOutCase &c : cases) {
        script::Backend backend;
        // Both frames are sent in answer to a single PING, so the second read needs no further
        // command. Their payloads differ in length, 11 and 12 bytes, so the checks can tell which
        // frame was read.
        backend.script(0, {script::expect(
                              "PING", script::raw(script::frame("first[]:[]1") +
                                                  script::frame("second[]:[]x")))});
        int fd = connect_to(backend);
        ASSERT_GT(fd, 0) << "row: " << c.name;
        SocketGuard guard(fd);
        ASSERT_EQ(myth_WriteCommand(obj, fd, "PING"), 0) << "row: " << c.name;
        int i_len = -1;
        char *psz = nullptr;
        ASSERT_EQ(myth_ReadCommand(obj, fd, c.b_len ? &i_len : nullptr,
                                   c.b_answer ? &psz : nullptr),
                  0)
            << "row: " << c.name;
        // 5 + 5 + 1 = 11 bytes for "first[]:[]1". When no length is asked for, the preset -1 must
        // survive.
        EXPECT_EQ(i_len, c.b_len ? 11 : -1) << "row: " << c.name;
        if (c.b_answer) {
            ASSERT_NE(psz, nullptr) << "row: " << c.name;
            EXPECT_STREQ(psz, "first") << "row: " << c.name;
            free(psz);
            // Reset so that the check on the second read cannot see the pointer that was just
            // freed.
            psz = nullptr;
        }
        ASSERT_EQ(myth_ReadCommand(obj, fd, &i_len, &psz), 0) << "row: " << c.name;
        EXPECT_EQ(i_len, 12) << "row: " << c.name;
        EXPECT_STREQ(psz, "second") << "row: " << c.name;
        EXPECT_STREQ(myth_token(psz, i_len, 1), "x") << "row: " << c.name;
        free(psz);
    }
}

TEST_F(Framing, ReaderOutOfMemoryAllocatesNothing)
{
    script::Backend backend;
    backend.script(0, {script::expect("PING", script::reply("ACCEPT[]:[]56"))});
    int fd = connect_to(backend);
    ASSERT_GT(fd, 0);
    SocketGuard guard(fd);
    ASSERT_EQ(myth_WriteCommand(obj, fd, "PING"), 0);
    int i_len = 5;
    char sentinel = 'S';
    char *psz = &sentinel;
    // Armed after the write, because the writer allocates too when it formats its command and
    // would use up the fault.
    zh_fault_alloc_at(1);
    EXPECT_EQ(myth_ReadCommand(obj, fd, &i_len, &psz), ZEM_ENOMEM);
    EXPECT_EQ(zh_alloc_calls(), 1); /* one allocation per reply, and it failed */
    zh_fault_alloc_at(0);
    EXPECT_EQ(i_len, 5);
    EXPECT_EQ(psz, &sentinel);
    EXPECT_TRUE(plugin_messages().empty());
}

/* The largest length the field can carry: a list of tens of megabytes from a
 * big library must be read whole. */
TEST_F(Framing, ReaderAcceptsTheLargestLength)
{
    const std::size_t n = 99999999;
    // The six bytes left free take the separator and the "y", so the total is exactly 99999999,
    // eight nines in the length field.
    std::string payload(n - 6, 'x');
    payload += "[]:[]y";
    script::Backend backend(false, 30000);
    backend.script(0, {script::expect("PING", script::reply(payload))});
    // The text is not needed again here. Letting it go gives back about 100 MB before the reader
    // allocates a buffer of the same size.
    payload.clear();
    payload.shrink_to_fit();
    int fd = connect_to(backend);
    ASSERT_GT(fd, 0);
    SocketGuard guard(fd);
    ASSERT_EQ(myth_WriteCommand(obj, fd, "PING"), 0);
    // The whole frame has to arrive within one read limit, so the limit is raised to 30 s before
    // this read.
    zh_network_timeout(30000, kConnectLimitMs);
    int i_len = 0;
    char *psz = nullptr;
    ASSERT_EQ(myth_ReadCommand(obj, fd, &i_len, &psz), 0);
    EXPECT_EQ(i_len, (int)n);
    EXPECT_EQ(myth_count_tokens(psz, i_len), 2);
    EXPECT_STREQ(myth_token(psz, i_len, 1), "y");
    // The first token ends where the separator began, at n - 6. Token 1 is the single byte at n -
    // 1.
    EXPECT_EQ(strlen(psz), n - 6);
    free(psz);
}

/* Hostile replies: random payloads over the bytes that matter to the walk
 * (separator pieces and zero bytes), in a buffer of exactly n + 1 bytes so
 * that any read past it is caught. Every token is inside the buffer, exists
 * exactly when the walk can reach it, and the list walk agrees with it. */
TEST(Tokens, RandomPayloadsStayInsideTheBuffer)
{
    // An array of single characters, not a string, so the zero byte is a member like the others
    // and sizeof gives exactly the six choices.
    const char alphabet[] = {'[', ']', ':', '\0', 'a', '1'};
    // The fixed seed gives the same payloads on every run, so a round number in a failure message
    // is enough to reproduce it. Unsigned overflow in the steps below wraps by definition.
    unsigned seed = 2024;
    for (int round = 0; round < 2000; round++) {
        seed = seed * 1103515245u + 12345u;
        // Lengths run from 0 to 39, so empty payloads are covered. The upper bits are used because
        // the low bits of such a generator repeat after short periods.
        int n = (int)((seed >> 16) % 40);
        std::string payload;
        for (int i = 0; i < n; i++) {
            seed = seed * 1103515245u + 12345u;
            payload += alphabet[(seed >> 16) % sizeof(alphabet)];
        }
        std::string m = marked(payload);
        char *buf = (char *)malloc((std::size_t)n + 1);
        ASSERT_NE(buf, nullptr);
        // Copied by length, since the marked payload can hold zero bytes at any position.
        memcpy(buf, m.data(), (std::size_t)n);
        buf[n] = '\0';
        int count = myth_count_tokens(buf, n);
        // Counts marked separators and zero bytes from the wire alike, as the token count does.
        // The terminator at buf[n] is left out.
        int zeros = 0;
        for (int i = 0; i < n; i++)
            zeros += buf[i] == '\0';
        EXPECT_EQ(count, 1 + zeros) << "round " << round;
        // Starts below 0 and runs past the count, so indexes out of range on both sides are tried
        // as well.
        for (int i = -1; i <= count + 1; i++) {
            char *tok = myth_token(buf, n, i);
            if (tok != nullptr) {
                // The address buf + n is allowed: a token that starts on the terminator is an
                // empty one at the end of the payload.
                EXPECT_TRUE(tok >= buf && tok <= buf + n) << "round " << round << ", token " << i;
                // Only this direction holds. An index below the count may still give null when the
                // jump over one separator passes another zero byte.
                EXPECT_LT(i, count) << "round " << round << ", token " << i;
            }
        }
        myth_list_t list;
        myth_list_Init(&list, buf, n);
        for (int r = -1; r <= list.i_rows; r++)
            for (int k = -1; k <= list.i_fields; k++) {
                char *f = myth_list_Field(&list, r, k);
                // Unlike myth_token, the list lookup does not return null for a missing field. It
                // gives an empty string, which must also lie inside the buffer, even for row or
                // column -1.
                ASSERT_NE(f, nullptr);
                EXPECT_TRUE(f >= buf && f <= buf + n) << "round " << round;
                // Token 0 comes before the rows, hence the 1. With 3 fields per row, row 1 and
                // column 2 is token 1 + 1 * 3 + 2 = 6. Out of range positions skip the formula,
                // which could otherwise land on a real token of another row.
                char *t = (r >= 0 && r < list.i_rows && k >= 0 && k < list.i_fields)
                              ? myth_token(buf, n, 1 + r * list.i_fields + k)
                              : nullptr;
                EXPECT_STREQ(f, t != nullptr ? t : "") << "round " << round;
            }
        free(buf);
    }
}

// A null buffer counts 0 tokens, whereas an empty reply in a real buffer counts 1, as ReaderTable
// expects.
TEST(Tokens, NullBufferHasNoTokens)
{
    EXPECT_EQ(myth_token(nullptr, 0, 0), nullptr);
    EXPECT_EQ(myth_count_tokens(nullptr, 0), 0);
    char buf[] = "OK";
    EXPECT_EQ(myth_token(buf, 2, -5), nullptr);
    EXPECT_EQ(myth_token(buf, 2, 0), buf);
}

}  // namespace
