/*
 * test_stream_file.cpp: whole recordings read through the access object's
 * read callback, from a stream opened with InOpen against a small
 * file-serving backend: a block request writes the granted bytes to the data
 * connection before it is answered (or after, on a backend whose count may
 * come first), a SEEK moves the backend's position. The file is several
 * megabytes and not a multiple of the block size. Every byte returned must
 * be the file's byte at info.i_pos, also across forward and backward seeks,
 * a pause and its resume, and a seek after the end, at 56 and 23056 (blocks
 * of 65536 on the host's thread) and at versions that read ahead with
 * adaptive blocks: their sizes on the wire, a block larger than the socket
 * buffers, and bytes beyond a grant.
 */
#include "access_helpers.h"

#include "myth_access.h"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

using namespace access_test;

namespace {

class StreamFileTest : public AccessTest {};

/* The backend side: serves one file, from the version offer on, in the
 * forms of `version` (refusing the first offer of 56 at any other). Runs on
 * the backend's connection threads. */
struct FileServer {
    std::string file;
    int version = 56;
    std::string list;              /* the reply to QUERY_RECORDINGS */
    std::mutex mu;
    int data_conn = -1;            /* the connection that announced the transfer */
    uint64_t pos = 0;
    int requests = 0, seeks = 0;
    std::vector<uint64_t> asks;    /* the size of every block request */
    std::vector<std::string> bad;
    /* Host test clock moved on a block request before its bytes go out (a
     * round trip) and after (a slow link). */
    mtime_t rtt_us = 0, slow_us = 0;
    size_t slow_from = SIZE_MAX;   /* requests from this one on are slow */
    bool count_first = false;      /* the count before its data */
    int trickle_ms = 0;            /* 0, or the data a byte at a time with this pause */
    int refreshes = 0;             /* size refreshes (QUERY_RECORDING) served */
    uint64_t grant_most = UINT64_MAX; /* the most bytes one grant gives */
    int refresh_closes = 0;        /* 0, or the refresh that closes the connection instead */
    size_t extra = 0;              /* bytes beyond a grant, written once */
    int extra_at = 0;              /* the request whose grant they follow */
    size_t extra_at_open = 0;      /* bytes before any request */
    /* 0, or the last bytes of every whole grant after the first, held back
     * until the next command comes (as a link whose data trails the
     * counts). */
    size_t hold_tail = 0;
    std::string held;
    size_t short_from = SIZE_MAX; /* blocks from this one on come 1000 bytes short */
    /* A recording being written while it is read: from host clock t0 on,
     * 20000 bytes more per 80 ms, from 20000 up to the whole file; the
     * backend answers 0 at once at its current end and says it is being
     * written to the end. */
    bool growing = false;
    mtime_t t0 = 0;
    /* A recording that was still being written when the stream stood at
     * this byte: the first request there gets 0; by the time REQUEST_SIZE
     * is asked, it is written to its end. */
    uint64_t zero_once_at = UINT64_MAX;
    int reply_ms = 0;              /* each block's count this much late (real time) */

    uint64_t visible() const
    {
        if (!growing)
            return file.size();
        uint64_t n = 20000 + (uint64_t)((mdate() - t0) / 80000) * 20000;
        return std::min<uint64_t>(n, file.size());
    }

    script::Action serve(int conn, const std::string &p)
    {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> t = split_payload(p);
        std::string v = std::to_string(version);
        if (p == "MYTH_PROTO_VERSION 56")
            return version == 56 ? script::reply("ACCEPT[]:[]56") : script::refuse("REJECT[]:[]" + v);
        const char *psz_token = myth_proto_Token(version);
        if (p == "MYTH_PROTO_VERSION " + v + (psz_token != nullptr ? std::string(" ") + psz_token : ""))
            return script::reply("ACCEPT[]:[]" + v);
        if (p.rfind("ANN Playback ", 0) == 0)
            return script::reply("OK");
        if (p.rfind("ANN FileTransfer ", 0) == 0) {
            /* A new transfer starts at the file's start. */
            data_conn = conn;
            pos = 0;
            std::string size = std::to_string(file.size());
            std::string ok = "OK[]:[]7[]:[]" +
                             (myth_forms_Spoken(version)->b_whole_64 ? size : "0[]:[]" + size);
            /* Bytes behind the reply in the same write: there before the
             * first request can go out. */
            return script::raw(script::frame(ok) + std::string(extra_at_open, 'X'));
        }
        if (p == "QUERY_RECORDINGS Play")
            return script::reply(list);
        if (p == "QUERY_COMMBREAK 1001 1600000000")
            return script::reply("0");
        if (t.size() == 3 && t[0] == "QUERY_FILETRANSFER 7" && t[1] == "REQUEST_BLOCK") {
            if (reply_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply_ms));
            uint64_t want = std::stoull(t[2]);
            asks.push_back(want);
            if (rtt_us > 0)
                zh_clock_advance(rtt_us);
            uint64_t have = visible();
            if (pos == zero_once_at) {
                have = pos;
                zero_once_at = UINT64_MAX;
            }
            uint64_t n = pos < have ? std::min<uint64_t>({want, have - pos, grant_most}) : 0;
            script::Action a = script::reply(std::to_string(n));
            std::string bytes = file.substr(pos, n);
            if (requests == extra_at && extra > 0)
                bytes += std::string(extra, 'X');
            if ((size_t)requests >= short_from && bytes.size() > 1000)
                bytes.resize(bytes.size() - 1000);
            std::string tail;
            if (hold_tail > 0 && requests > 0 && n == want && n > hold_tail) {
                tail = bytes.substr(n - hold_tail);
                bytes.resize(n - hold_tail);
            }
            bytes = held + bytes;
            held = tail;
            if (!bytes.empty())
                a.also_write(data_conn, bytes);
            if (count_first)
                a.reply_first();
            if (trickle_ms > 0)
                a.trickle_sides(trickle_ms);
            if ((size_t)requests >= slow_from)
                zh_clock_advance(slow_us);
            requests++;
            pos += n;
            return a;
        }
        if (t.size() >= 5 && t[0] == "QUERY_FILETRANSFER 7" && t[1] == "SEEK") {
            seeks++;
            uint64_t to = std::stoull(t[2]);
            if (t.size() == 7) {
                uint32_t high = (uint32_t)std::stol(t[2]);
                uint32_t low = (uint32_t)std::stol(t[3]);
                to = ((uint64_t)high << 32) | low;
            }
            pos = std::min<uint64_t>(to, file.size());
            return script::reply(t.size() == 7 ? "OK" : std::to_string(pos));
        }
        if (p == "QUERY_FILETRANSFER 7[]:[]REQUEST_SIZE")
            return script::reply(std::to_string(visible()) + (growing ? "[]:[]0" : "[]:[]1"));
        /* The open asks for the record before the transfer: none, so that
         * it reads the list. */
        if (p == "QUERY_RECORDING BASENAME file.mpg" && data_conn < 0)
            return script::reply("ERROR");
        if (p == "QUERY_RECORDING BASENAME file.mpg" && ++refreshes == refresh_closes)
            return script::close_before();
        if (p == "QUERY_RECORDING BASENAME file.mpg") {
            script::Action a = script::reply(rows::list_payload(
                version == 56 || version == 23056 ? "rec" : "OK",
                {Record(version, rows::file_size(version, visible()))}));
            if (!held.empty())
                a.also_write(data_conn, held);
            held.clear();
            return a;
        }
        bad.push_back(p);
        return script::reply("ERROR");
    }
};

/* A file of n pseudo-random bytes. */
std::string random_file(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

/* Opens the stream of file.mpg from a backend serving `server`, in the
 * forms of server.version. */
void serve(script::Backend &backend, FileServer &server)
{
    int v = server.version;
    Record r(v, rows::file_size(v, server.file.size()));
    r.set(MYTH_FIELD_TITLE, "Title").set(MYTH_FIELD_SUBTITLE, "Sub");
    r.set(MYTH_FIELD_CHANID, "1001").set(MYTH_FIELD_PATHNAME, "file.mpg");
    r.set(MYTH_FIELD_STARTTS, "1600000000").set(MYTH_FIELD_RECSTARTTS, "1600000000");
    /* A row that names no backend: the stream stays where it is. */
    r.set(MYTH_FIELD_HOSTNAME, "");
    server.list = list_payload({r});
    backend.handler([&server](int conn, const std::string &p) { return server.serve(conn, p); });
}

/* A FileServer at version v with a file of n pseudo-random bytes, its
 * backend, and the stream that open() opens on it (set the server's and
 * the backend's knobs before). */
struct Served {
    FileServer server;
    script::Backend backend;
    std::unique_ptr<Stream> stream;
    Served(int v, size_t n)
    {
        server.version = v;
        server.file = random_file(n);
    }
    bool open()
    {
        if (!backend.ok())
            return false;
        serve(backend, server);
        stream.reset(new Stream(url_of(backend, "file.mpg")));
        return stream->open() == 0;
    }
};

/* No command the server did not know, no violation the backend saw
 * (server.mu held). */
void expect_clean(const FileServer &server, const script::Backend &backend)
{
    EXPECT_TRUE(server.bad.empty()) << server.bad.front();
    EXPECT_TRUE(backend.errors().empty()) << backend.errors().front();
}

/* The versions of the whole-file tests: the two that ask for blocks of
 * 65536 on the host's thread, the first that reads ahead, and the newest. */
const int kVersions[] = {56, 23056, 57, 91};

/* Reads up to n bytes (until the stream ends when n is 0) in calls of
 * varying length, checking every byte against the file at info.i_pos.
 * Returns the bytes read; *pb_ok false at the first byte that differs. */
size_t read_checked(Stream &s, const std::string &file, size_t n, bool *pb_ok)
{
    static const size_t lens[] = {1, 100, 4096, 10007, 65536, 200000, 32769, 3};
    std::vector<uint8_t> buf(200000);
    size_t total = 0;
    for (size_t k = 0; n == 0 || total < n; k++) {
        size_t len = lens[k % (sizeof(lens) / sizeof(lens[0]))];
        if (n != 0 && len > n - total)
            len = n - total;
        uint64_t at = s.access->info.i_pos;
        ssize_t r = s.read(buf.data(), len);
        if (r <= 0)
            break;
        if ((size_t)r > len || at + (uint64_t)r > file.size() ||
            memcmp(buf.data(), file.data() + at, (size_t)r) != 0) {
            ADD_FAILURE() << "bytes at " << at << " (" << r << " of them) differ from the file";
            *pb_ok = false;
            return total;
        }
        if (s.access->info.i_pos != at + (uint64_t)r) {
            ADD_FAILURE() << "position did not advance by the bytes returned at " << at;
            *pb_ok = false;
            return total;
        }
        total += (size_t)r;
    }
    return total;
}

const size_t kFileSize = 3 * 1048576 + 12345; /* not a multiple of 65536 */

/* The block requests of a whole read: at 56 and 23056 every one asks for
 * 65536; reading ahead, the first asks for 65536 and every one stays a
 * power-of-two multiple of it within the bounds. */
void expect_cadence(const FileServer &server, int version)
{
    ASSERT_FALSE(server.asks.empty());
    EXPECT_EQ(server.asks.front(), 65536u) << version;
    for (uint64_t ask : server.asks) {
        if (!myth_forms_Spoken(version)->b_read_ahead) {
            EXPECT_EQ(ask, 65536u) << version;
            continue;
        }
        EXPECT_GE(ask, (uint64_t)MYTH_BLOCK_MIN) << version;
        EXPECT_LE(ask, (uint64_t)MYTH_BLOCK_MAX) << version;
        EXPECT_EQ(ask & (ask - 1), 0u) << version << ": " << ask;
    }
}

TEST_F(StreamFileTest, WholeFileByteForByte)
{
    for (int v : kVersions) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        Served x(v, kFileSize);
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        FileServer &server = x.server;
        EXPECT_EQ(s.access->info.i_size, kFileSize);

        bool ok = true;
        EXPECT_EQ(read_checked(s, server.file, 0, &ok), kFileSize);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(s.access->info.b_eof);
        EXPECT_EQ(s.access->info.i_pos, kFileSize);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF A"), 1);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF B"), 1);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF C"), 0);
        uint8_t b;
        EXPECT_EQ(s.read(&b, 1), 0);
        s.close();
        std::lock_guard<std::mutex> lock(server.mu);
        EXPECT_TRUE(server.bad.empty()) << server.bad.front();
        expect_cadence(server, v);
        /* 49 blocks carry the file, the 50th is the empty grant. */
        if (!myth_forms_Spoken(v)->b_read_ahead) {
            EXPECT_EQ(server.requests, (int)(kFileSize / 65536) + 2);
        }
        EXPECT_TRUE(x.backend.errors().empty());
    }
}

/* The time map of a stream, asked in the middle of a play (what a resume
 * or a bookmark does): the key frames of the sample's breaks by frame, the
 * key frame after a byte, and then the play goes on from where it stood,
 * byte for byte, whatever the blocks asked ahead meanwhile. */
TEST_F(StreamFileTest, TimeMapBetweenReadsLeavesThePlayWhereItStood)
{
    std::ifstream in(std::string(ZEM_SAMPLES_DIR) + "/1001_20261222200000.mpg", std::ios::binary);
    std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(sample.size(), 542380u);
    for (int v : kVersions) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        Served x(v, 0);
        x.server.file = sample;
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        bool ok = true;
        EXPECT_EQ(read_checked(s, x.server.file, 100000, &ok), 100000u);
        uint64_t i_pos = s.access->info.i_pos;
        struct {
            int64_t frame, byte, time;
        } rows[] = {{75, 180480, 3000000}, {150, 296288, 6000000}, {0, 0, 0}, {149, 288580, 5880000}};
        for (const auto &r : rows) {
            int64_t i_byte = -1, i_time = -1;
            ASSERT_EQ(myth_access_FrameToByte(s.access, r.frame, &i_byte, &i_time), 0) << r.frame;
            EXPECT_EQ(i_byte, r.byte) << r.frame;
            EXPECT_EQ(i_time, r.time) << r.frame;
        }
        int64_t i_time = -1, i_key = -1;
        ASSERT_EQ(myth_access_ByteToTime(s.access, 164501, &i_time, &i_key), 0);
        EXPECT_EQ(i_key, 180480);
        EXPECT_EQ(i_time, 3000000);
        EXPECT_EQ(s.access->info.i_pos, i_pos);
        EXPECT_EQ(read_checked(s, x.server.file, 0, &ok), sample.size() - i_pos);
        EXPECT_TRUE(ok);
        s.close();
        std::lock_guard<std::mutex> lock(x.server.mu);
        expect_clean(x.server, x.backend);
    }
}

/* The sizes a stream asks for on a link whose round trip (10 ms of the
 * host's test clock per request) dwarfs its transfer time: up to four times
 * the size from 65536 on, to half a megabyte and more; then, on blocks that take
 * 1.1 s, halving down to the smallest and staying there. Requests may go
 * while the block before is still coming, so a size can follow the block
 * before the latest one: only the shape is fixed. Every byte arrives. */
TEST_F(StreamFileTest, BlockSizesFollowTheLink)
{
    for (int v : {57, 91}) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        zh_clock_set(1000000000);
        Served x(v, 64 * 1048576 + 777);
        FileServer &server = x.server;
        server.rtt_us = 10000;
        server.slow_from = 4;
        server.slow_us = 1100000;
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        bool ok = true;
        EXPECT_EQ(read_checked(s, server.file, 0, &ok), server.file.size());
        EXPECT_TRUE(ok);
        s.close();

        std::lock_guard<std::mutex> lock(server.mu);
        expect_cadence(server, v);
        const std::vector<uint64_t> &asks = server.asks;
        ASSERT_GT(asks.size(), server.slow_from + MYTH_PIPE_MOST + 8) << ::testing::PrintToString(asks);
        /* Growth: each request at most four times the one before, to
         * eight times the first before the slow blocks. */
        for (size_t k = 1; k < server.slow_from; k++)
            EXPECT_LE(asks[k], 4 * asks[k - 1]) << k;
        EXPECT_GE(*std::max_element(asks.begin(), asks.begin() + server.slow_from),
                  8u * MYTH_BLOCK_FIRST)
            << ::testing::PrintToString(asks);
        /* Once the slow blocks have come back, the sizes fall to the
         * smallest and stay near it: a block whose request went while the
         * one before still came may be timed without the slow part, but
         * never more than one step up. */
        size_t from = server.slow_from + MYTH_PIPE_MOST + 8, smallest = 0;
        for (size_t k = from; k < asks.size(); k++) {
            EXPECT_LE(asks[k], 4u * MYTH_BLOCK_MIN) << k << ": " << ::testing::PrintToString(asks);
            smallest += asks[k] == (uint64_t)MYTH_BLOCK_MIN ? 1 : 0;
        }
        EXPECT_GE(smallest * 10, (asks.size() - from) * 8) << ::testing::PrintToString(asks);
        expect_clean(server, x.backend);
    }
}

/* A count that arrives before its data, and blocks far larger than what
 * the two sockets can hold (a backend that writes a block before it sends
 * the count stalls unless the data connection is drained meanwhile; here
 * both buffers are held at 128 KiB, and a round trip of 10 ms of the test
 * clock grows the blocks to megabytes): every byte arrives in place. */
TEST_F(StreamFileTest, CountsBeforeDataAndBlocksBeyondTheSocketBuffers)
{
    struct Row {
        const char *name;
        int version;
        bool count_first;
        bool small_buffers;
    } rows[] = {
        {"56: count first", 56, true, false},
        {"57: count first", 57, true, false},
        {"91: count first", 91, true, false},
        {"57: blocks beyond the buffers", 57, false, true},
        {"91: blocks beyond the buffers", 91, false, true},
        {"91: both", 91, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        host_reset();
        Served x(r.version, 6 * 1048576 + 4321);
        FileServer &server = x.server;
        server.count_first = r.count_first;
        if (r.small_buffers) {
            zh_clock_set(1000000000);
            server.rtt_us = 10000;
            x.backend.send_buffer(65536);
        }
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        if (r.small_buffers) {
            int small = 65536;
            setsockopt(s.sys()->xfer.fd_data, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        }
        bool ok = true;
        EXPECT_EQ(read_checked(s, server.file, 0, &ok), server.file.size());
        EXPECT_TRUE(ok);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF C"), 0);
        s.close();
        EXPECT_TRUE(x.backend.errors().empty()) << x.backend.errors().front();
        if (r.small_buffers) {
            /* Larger than both buffers hold together. */
            std::lock_guard<std::mutex> lock(server.mu);
            EXPECT_GE(*std::max_element(server.asks.begin(), server.asks.end()), 512u * 1024);
        }
    }
}

/* A backend whose counts come before the last bytes of their blocks (here
 * the last 1000 bytes of every whole grant but the first come only once the
 * next request has): a stream that asked for the next block only after the last byte
 * would wait for ever; this one asks while the bytes still come and reads
 * to the end, every byte in place. */
TEST_F(StreamFileTest, RequestsGoWhileTheBlockBeforeStillComes)
{
    for (int v : {57, 91}) {
        for (bool count_first : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(v) + (count_first ? ", count first" : ""));
            host_reset();
            Served x(v, 5 * 1048576 + 999);
            x.server.hold_tail = 1000;
            x.server.count_first = count_first;
            ASSERT_TRUE(x.open());
            Stream &s = *x.stream;
            bool ok = true;
            EXPECT_EQ(read_checked(s, x.server.file, 0, &ok), x.server.file.size());
            EXPECT_TRUE(ok);
            EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF C"), 0);
            s.close();
            std::lock_guard<std::mutex> lock(x.server.mu);
            EXPECT_GT(x.server.requests, 5);
            expect_clean(x.server, x.backend);
        }
    }
}

/* Size refreshes while requests go ahead of the bytes: each goes between a
 * grant and the next request, and its reply is read as the refresh's, not
 * as a grant (10.5 s of the host's test clock pass at each of the first
 * two reads, so one is due each time, even on a link that is kept busy; the
 * backend holds the last bytes of a whole grant until the next command,
 * so the refresh goes while they are owed). */
TEST_F(StreamFileTest, SizeRefreshesBetweenRequestsGoingAhead)
{
    host_reset();
    zh_clock_set(1000000000);
    Served x(91, 3 * 1048576 + 4321);
    x.server.hold_tail = 1000;
    ASSERT_TRUE(x.open());
    Stream &s = *x.stream;
    std::vector<uint8_t> buf(300000);
    size_t got = 0;
    for (;;) {
        uint64_t at = s.access->info.i_pos;
        ssize_t r = s.read(buf.data(), buf.size());
        if (r <= 0)
            break;
        ASSERT_EQ(memcmp(buf.data(), x.server.file.data() + at, (size_t)r), 0) << at;
        got += (size_t)r;
        if (got <= 2 * buf.size())
            zh_clock_advance(10500000);
    }
    EXPECT_EQ(got, x.server.file.size());
    EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF C"), 0);
    EXPECT_TRUE(plugin_messages(ZEM_MSG_ERR).empty());
    s.close();
    std::lock_guard<std::mutex> lock(x.server.mu);
    EXPECT_GE(x.server.refreshes, 2);
    expect_clean(x.server, x.backend);
}

/* A recording written while the stream reads it (on backends that answer
 * 0 at once at its current end and tell whether it is being written): the
 * zero grants are waited out on the host's test clock, every byte arrives
 * in order, and the stream ends at the true end with the true size. */
TEST_F(StreamFileTest, GrowingRecordingThroughTheReader)
{
    for (int v : {80, 91}) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        zh_clock_set(10000000);
        Served x(v, 300000);
        x.server.growing = true;
        x.server.t0 = mdate();
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        bool ok = true;
        EXPECT_EQ(read_checked(s, x.server.file, 0, &ok), x.server.file.size());
        EXPECT_TRUE(ok);
        EXPECT_TRUE(s.access->info.b_eof);
        EXPECT_EQ(s.access->info.i_size, x.server.file.size());
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "the recording has stopped growing"), 1);
        s.close();
        std::lock_guard<std::mutex> lock(x.server.mu);
        expect_clean(x.server, x.backend);
    }
}

/* A recording written to its end while the stream waited at an earlier
 * byte (a zero grant there, then REQUEST_SIZE: written, and larger): the
 * stream reads on to the true end instead of ending where it waited,
 * whenever the recording's last bytes were written. */
TEST_F(StreamFileTest, ARecordingFinishedWhileTheStreamWaitedIsReadToItsEnd)
{
    for (int v : {80, 91}) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        Served x(v, 300000);
        x.server.zero_once_at = 65536;
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        bool ok = true;
        EXPECT_EQ(read_checked(s, x.server.file, 0, &ok), x.server.file.size());
        EXPECT_TRUE(ok);
        EXPECT_TRUE(s.access->info.b_eof);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "the recording has stopped growing at 300000 bytes: "
                                             "reading on to its end"),
                  1);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF C"), 0);
        s.close();
        std::lock_guard<std::mutex> lock(x.server.mu);
        expect_clean(x.server, x.backend);
    }
}

/* A backend slower than the pace's floor fails the stream at the bound of
 * its attempts, said once, long before the file is in, block by block
 * (56) and ahead (91); bytes are counted, not times:
 * - one that trickles a granted block (a byte every 5 ms, its count before
 *   or after the bytes): the block must bring MYTH_PACE_LEAST bytes or its
 *   rest within the network time limit (300 ms here), so each connection
 *   ends with a time-out, and the few bytes each new one brings are no
 *   progress;
 * - one that answers each request just inside the limit (200 ms) with 8192
 *   bytes, half the floor: the window of the pace runs on across requests.
 */
TEST_F(StreamFileTest, ABackendBelowThePaceFailsAtTheBoundOfItsAttempts)
{
    struct Row {
        const char *name;
        int version;
        bool count_first;
        int trickle_ms;
        uint64_t grant_most;
        int reply_ms;
        size_t size;
    } rows[] = {
        {"56, trickled, count after the data", 56, false, 5, UINT64_MAX, 0, 2000},
        {"56, trickled, count first", 56, true, 5, UINT64_MAX, 0, 2000},
        {"91, trickled, count after the data", 91, false, 5, UINT64_MAX, 0, 2000},
        {"91, trickled, count first", 91, true, 5, UINT64_MAX, 0, 2000},
        {"56, small grants just inside the limit", 56, false, 0, 8192, 200, 300000},
        {"91, small grants just inside the limit", 91, false, 0, 8192, 200, 300000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        host_reset();
        zh_network_timeout(300, 3000);
        /* The pauses between attempts pass on the host's test clock. */
        zh_clock_set(10000000);
        Served x(row.version, row.size);
        x.server.count_first = row.count_first;
        x.server.trickle_ms = row.trickle_ms;
        x.server.grant_most = row.grant_most;
        x.server.reply_ms = row.reply_ms;
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        zh_net_events_take();
        bool ok = true;
        size_t got = read_checked(s, x.server.file, 0, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(s.access->info.b_eof);
        EXPECT_LT(got, x.server.file.size()) << "the slow backend was waited out";
        EXPECT_GE(zh_net_events_take().i_timeouts, 1);
        /* Each new connection is said once. */
        EXPECT_EQ(count_containing(ZEM_MSG_WARN, "again to go on at byte"), 5);
        EXPECT_EQ(count_containing(ZEM_MSG_ERR, "could not be reached again (5 attempts"), 1);
        EXPECT_EQ(plugin_messages(ZEM_MSG_ERR).size(), 1u);
        s.close();
    }
}

/* A host that stops reading for longer than the time limit (700 ms of
 * 300) between two reads: the pace counts the engine's waits only, so the
 * stream goes on where it stopped, on the same connections. */
TEST_F(StreamFileTest, AHostAwayLongerThanTheLimitKeepsItsStream)
{
    for (int v : {56, 91}) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        zh_network_timeout(300, 3000);
        Served x(v, 1048576);
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        bool ok = true;
        /* Where the next read asks for a block first (56: 32768 bytes
         * owed), and waits for its count. */
        ASSERT_EQ(read_checked(s, x.server.file, 98304, &ok), 98304u);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(read_checked(s, x.server.file, 0, &ok), x.server.file.size() - 98304);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(plugin_messages(ZEM_MSG_WARN).empty());
        EXPECT_TRUE(plugin_messages(ZEM_MSG_ERR).empty());
        s.close();
    }
}

/* A backend that grants one byte at a time of a recording it says is
 * being written and growing holds a read no longer than a run of zero
 * grants: the hard limit of 24 s of host clock (one pause of 80 ms per
 * request), every byte in place. */
TEST_F(StreamFileTest, ThinGrantsThroughTheReaderAreBounded)
{
    zh_clock_set(10000000);
    /* It grows (20000 bytes per 80 ms) for longer than the hard limit. */
    Served x(91, 8 * 1048576);
    x.server.growing = true;
    x.server.t0 = mdate();
    x.server.grant_most = 1;
    ASSERT_TRUE(x.open());
    Stream &s = *x.stream;
    bool ok = true;
    /* Read to the end, or to far beyond the bound when it does not hold. */
    size_t got = read_checked(s, x.server.file, 5000, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(s.access->info.b_eof);
    EXPECT_GE(got, 300u);
    EXPECT_LE(got, 302u);
    EXPECT_LE(mdate() - x.server.t0, 24000000 + 80000);
    EXPECT_EQ(count_message(ZEM_MSG_DBG, "the recording has stopped growing"), 1);
    s.close();
    EXPECT_TRUE(x.backend.errors().empty());
}

/* The command connection closes at the refresh_closes-th size refresh of
 * a stream at `version` reading a file of n bytes, while granted bytes are
 * still to be read: the stream sends nothing more on it (no refresh two
 * seconds later, no block request), hands over the bytes it was granted,
 * connects again where they end (said once, as a warning) and reads on to
 * the end, every byte in place. */
void lose_command_connection(int version, size_t n, int refresh_closes)
{
    zh_clock_set(10000000);
    Served x(version, n);
    x.server.refresh_closes = refresh_closes;
    ASSERT_TRUE(x.open());
    Stream &s = *x.stream;
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    ssize_t r = 0;
    for (int calls = 0; calls < 1000; calls++) {
        uint64_t at = s.access->info.i_pos;
        r = s.read(buf.data(), buf.size());
        if (r <= 0)
            break;
        ASSERT_EQ(memcmp(buf.data(), x.server.file.data() + at, (size_t)r), 0) << at;
        got += (size_t)r;
        /* A refresh is due at every read. */
        zh_clock_advance(2100000);
    }
    EXPECT_EQ(r, 0) << "the stream ends at the end of the file";
    EXPECT_TRUE(s.access->info.b_eof);
    EXPECT_EQ(got, n);
    /* The lost connection carried nothing after the refresh it lost. */
    std::vector<std::string> lost;
    for (int c = 0; c < x.backend.accepted() && lost.empty(); c++) {
        int refreshes = 0;
        for (const std::string &f : x.backend.transcript(c))
            refreshes += f == "QUERY_RECORDING BASENAME file.mpg" ? 1 : 0;
        if (refreshes == 1 + refresh_closes)
            lost = x.backend.transcript(c);
    }
    ASSERT_FALSE(lost.empty()) << "the connection that lost a refresh";
    EXPECT_EQ(lost.back(), "QUERY_RECORDING BASENAME file.mpg") << "nothing after the loss";
    s.close();
}

/* Block by block (56) the first refresh closes; where blocks are read
 * ahead (91) the second (the first comes before any block), with a file
 * long enough that blocks are still asked for after it. */
TEST_F(StreamFileTest, ALostCommandConnectionIsMadeAgain)
{
    const std::string again = "the command connection to the backend failed: connecting to "
                              "127.0.0.1:";
    for (int v : {56, 91}) {
        SCOPED_TRACE(v);
        host_reset();
        if (v == 56)
            lose_command_connection(56, 300000, 1);
        else
            lose_command_connection(91, 8 * 1048576, 2);
        EXPECT_TRUE(plugin_messages(ZEM_MSG_ERR).empty());
        EXPECT_EQ(plugin_messages(ZEM_MSG_WARN).size(), 1u) << "one message";
        EXPECT_EQ(count_containing(ZEM_MSG_WARN, again), 1);
    }
}

/* Bytes on the data connection that no grant covers fail the stream with
 * a message. Those with the first grant or before any request never reach
 * the host: the bytes it got are the file's first bytes. Later ones cannot
 * be told from the next block's until the end (block by block) or until a
 * grant comes short of what was read ahead (91): the stream fails there at
 * the latest, never ending as a success with the file shifted. */
TEST_F(StreamFileTest, BytesWithoutAGrantFailTheStream)
{
    struct Row {
        const char *name;
        int version;
        size_t extra, extra_at_open;
        int extra_at;     /* the request whose grant they follow */
        size_t delivered; /* bytes the host gets before the failure, at most */
    } rows[] = {
        {"56: beyond the first grant", 56, 100, 0, 0, 65536},
        {"91: beyond the first grant", 91, 100, 0, 0, 65536},
        {"56: before any request", 56, 0, 10, 0, 0},
        {"91: before any request", 91, 0, 10, 0, 0},
        /* Found at the end at the latest: the stream does not end as a
         * success with the file shifted. */
        {"56: beyond a later grant", 56, 100, 0, 5, SIZE_MAX},
        {"91: beyond a later grant", 91, 100, 0, 3, SIZE_MAX},
        {"56: beyond the last grant", 56, 100, 0, 15, SIZE_MAX},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        host_reset();
        Served x(r.version, 1048576);
        FileServer &server = x.server;
        server.extra = r.extra;
        server.extra_at = r.extra_at;
        server.extra_at_open = r.extra_at_open;
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        bool ok = true;
        size_t got = 0;
        if (r.extra_at == 0) {
            got = read_checked(s, server.file, 0, &ok);
        } else {
            /* The bytes after the intruders are shifted (a count that goes
             * by grants cannot see them before the end): read as they come. */
            std::vector<uint8_t> buf(65536);
            for (ssize_t n; (n = s.read(buf.data(), buf.size())) > 0;)
                got += (size_t)n;
        }
        EXPECT_TRUE(ok);
        EXPECT_LE(got, r.delivered);
        EXPECT_TRUE(s.access->info.b_eof);
        EXPECT_EQ(count_containing(ZEM_MSG_ERR, "on the data connection"), 1);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF C"), 1);
    }
}

/* A host that stops reading for a while in the middle of a stream, with
 * blocks asked for ahead, on a backend whose sockets hold little: every
 * byte is in place when the host reads on. */
TEST_F(StreamFileTest, AHostThatStopsReadingForAWhile)
{
    for (int v : {57, 91}) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        Served x(v, 6 * 1048576 + 777);
        x.backend.send_buffer(65536);
        ASSERT_TRUE(x.open());
        Stream &s = *x.stream;
        bool ok = true;
        ASSERT_EQ(read_checked(s, x.server.file, 1500000, &ok), 1500000u);
        /* The blocks in flight wait in the backend's and the system's
         * buffers meanwhile: the stream goes on where it stopped. */
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(read_checked(s, x.server.file, 0, &ok), x.server.file.size() - 1500000);
        EXPECT_TRUE(ok);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF C"), 0);
        s.close();
        EXPECT_TRUE(x.backend.errors().empty()) << x.backend.errors().front();
    }
}

/* A backend that writes fewer bytes than it grants once requests go ahead
 * of the bytes (from the third block on): its missing bytes cannot be told
 * from slow ones, but the pipeline empties to be checked within
 * MYTH_PIPE_CHECK_US of the host clock (10.5 s pass at every read here),
 * so the connection fails there, and a new one that fails as soon brings
 * no progress: the stream fails at the bound of its attempts instead of
 * running to the end on shifted bytes. */
TEST_F(StreamFileTest, ABackendShortOfItsGrantsFailsAtTheNextCheck)
{
    host_reset();
    zh_clock_set(1000000000);
    Served x(91, 8 * 1048576);
    x.server.short_from = 2;
    ASSERT_TRUE(x.open());
    Stream &s = *x.stream;
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    for (ssize_t r; (r = s.read(buf.data(), buf.size())) > 0;) {
        got += (size_t)r;
        zh_clock_advance(10500000);
    }
    EXPECT_TRUE(s.access->info.b_eof);
    EXPECT_EQ(count_containing(ZEM_MSG_ERR, "could not be reached again"), 1);
    EXPECT_LT(got, 4u * 1048576);
    s.close();
}

enum class Op { Read, Seek, PauseResume, ReadToEnd };
struct Move {
    Op op;
    uint64_t arg;
};

/* Reads, seeks forward, backward and after the end, and pauses and
 * resumes, at version v, every byte checked. */
void SeeksAndPauses(int v)
{
    Served x(v, kFileSize);
    ASSERT_TRUE(x.open());
    Stream &s = *x.stream;
    FileServer &server = x.server;

    const Move moves[] = {
        {Op::Read, 500000},
        {Op::Seek, 2000000},                /* forward */
        {Op::Read, 300001},
        {Op::Seek, 100},                    /* backward */
        {Op::Read, 200000},
        {Op::PauseResume, 0},
        {Op::Read, 150000},
        {Op::Seek, 100},                    /* to where it was */
        {Op::Read, 65537},
        {Op::Seek, kFileSize - 1000},       /* near the end */
        {Op::ReadToEnd, 1000},
        {Op::Seek, 0},                      /* after the end */
        {Op::Read, 70000},
        {Op::PauseResume, 0},
        {Op::Seek, 3000000},
        {Op::ReadToEnd, kFileSize - 3000000},
    };
    for (size_t i = 0; i < sizeof(moves) / sizeof(moves[0]); i++) {
        const Move &m = moves[i];
        SCOPED_TRACE("move " + std::to_string(i));
        bool ok = true;
        switch (m.op) {
        case Op::Read:
            ASSERT_EQ(read_checked(s, server.file, m.arg, &ok), m.arg);
            break;
        case Op::ReadToEnd:
            ASSERT_EQ(read_checked(s, server.file, 0, &ok), m.arg);
            EXPECT_TRUE(s.access->info.b_eof);
            break;
        case Op::Seek:
            ASSERT_EQ(s.access->pf_seek(s.access, (int64_t)m.arg), 0);
            EXPECT_EQ(s.access->info.i_pos, m.arg);
            EXPECT_EQ(owed(s.sys()), 0);
            break;
        case Op::PauseResume: {
            uint64_t at = s.access->info.i_pos;
            ASSERT_EQ(control(s.access, ACCESS_SET_PAUSE_STATE, 1), 0);
            ASSERT_EQ(control(s.access, ACCESS_SET_PAUSE_STATE, 0), 0);
            EXPECT_EQ(s.access->info.i_pos, at);
            break;
        }
        }
        ASSERT_TRUE(ok);
    }
    s.close();
    std::lock_guard<std::mutex> lock(server.mu);
    EXPECT_TRUE(server.bad.empty()) << server.bad.front();
    EXPECT_EQ(server.seeks, 8);
    EXPECT_TRUE(x.backend.errors().empty());
}

TEST_F(StreamFileTest, SeeksInTheMiddleKeepEveryByteInPlace)
{
    for (int v : kVersions) {
        SCOPED_TRACE("version " + std::to_string(v));
        host_reset();
        SeeksAndPauses(v);
    }
}

}  // namespace
