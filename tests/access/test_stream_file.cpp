/*
 * test_stream_file.cpp: whole recordings read through the access object's
 * read callback, from a stream opened with InOpen against a small
 * file-serving backend: a block request writes the granted bytes to the data
 * connection before it is answered, a SEEK moves the backend's position. The
 * file is several megabytes and not a multiple of the block size. Every byte
 * returned must be the file's byte at info.i_pos, also across forward and
 * backward seeks, a pause and its resume, and a seek after the end.
 */
#include "access_helpers.h"

#include <mutex>

using namespace access_test;

namespace {

class StreamFileTest : public AccessTest {};

/* The backend side: serves one file on the command connection's frames that
 * the script does not cover. Runs on the backend's connection thread. */
struct FileServer {
    std::string file;
    std::mutex mu;
    uint64_t pos = 0;
    int requests = 0, seeks = 0;
    std::vector<std::string> bad;

    script::Action serve(const std::string &p)
    {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> t = split_payload(p);
        if (t.size() == 3 && t[0] == "QUERY_FILETRANSFER 7" && t[1] == "REQUEST_BLOCK") {
            requests++;
            uint64_t want = std::stoull(t[2]);
            uint64_t n = pos < file.size() ? std::min<uint64_t>(want, file.size() - pos) : 0;
            script::Action a = script::reply(std::to_string(n));
            if (n > 0)
                a.also_write(1, file.substr(pos, n));
            pos += n;
            return a;
        }
        if (t.size() == 7 && t[0] == "QUERY_FILETRANSFER 7" && t[1] == "SEEK") {
            seeks++;
            uint32_t high = (uint32_t)std::stol(t[2]);
            uint32_t low = (uint32_t)std::stol(t[3]);
            pos = std::min<uint64_t>(((uint64_t)high << 32) | low, file.size());
            return script::reply("OK");
        }
        if (p == "QUERY_RECORDING BASENAME file.mpg") {
            std::string r = "rec";
            for (int i = 1; i <= 9; i++)
                r += "[]:[]f";
            return script::reply(r + "[]:[]0[]:[]" + std::to_string(file.size()));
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

/* Opens the stream of file.mpg from a backend serving `server`. */
void serve(script::Backend &backend, FileServer &server)
{
    Record r = make_row("file.mpg");
    r.set(MYTH_FIELD_FILESIZE_LOW, std::to_string(server.file.size()));
    backend.script(0, command_script(list_payload({r}), {no_breaks()}));
    backend.script(1, data_script("7", "0", std::to_string(server.file.size())));
    backend.handler([&server](int, const std::string &p) { return server.serve(p); });
}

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

TEST_F(StreamFileTest, WholeFileByteForByte)
{
    FileServer server;
    server.file = random_file(kFileSize);
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    serve(backend, server);
    Stream s(url_of(backend, "file.mpg"));
    ASSERT_EQ(s.open(), 0);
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
    {
        std::lock_guard<std::mutex> lock(server.mu);
        EXPECT_TRUE(server.bad.empty()) << server.bad.front();
        /* 49 blocks carry the file, the 50th is the empty grant. */
        EXPECT_EQ(server.requests, (int)(kFileSize / 65536) + 2);
    }
    EXPECT_TRUE(backend.errors().empty());
}

enum class Op { Read, Seek, PauseResume, ReadToEnd };
struct Move {
    Op op;
    uint64_t arg;
};

TEST_F(StreamFileTest, SeeksInTheMiddleKeepEveryByteInPlace)
{
    FileServer server;
    server.file = random_file(kFileSize);
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    serve(backend, server);
    Stream s(url_of(backend, "file.mpg"));
    ASSERT_EQ(s.open(), 0);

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
            EXPECT_EQ(s.sys()->i_data_to_be_read, 0);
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
    std::lock_guard<std::mutex> lock(server.mu);
    EXPECT_TRUE(server.bad.empty()) << server.bad.front();
    EXPECT_EQ(server.seeks, 8);
    EXPECT_TRUE(backend.errors().empty());
}

}  // namespace
