/*
 * test_read_ahead.cpp: a stream whose blocks are asked for ahead: the rule
 * that sizes its blocks, a stream that asks nothing before a read and
 * closes at once, and a read that waits on a silent backend while the
 * host's thread is cancelled. The waits are bounded by a network time limit
 * of a minute here, so a cancellation that did not end the wait at once
 * would show as a run of a minute, far beyond the generous bound checked.
 * Whole streams are in test_stream_file.cpp.
 */
#include "access_helpers.h"
#include "myth_access.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace access_test;

namespace {

class ReadAheadTest : public AccessTest {};

const int K = 1024;

TEST_F(ReadAheadTest, BlockSizeRule)
{
    const int MAX = MYTH_BLOCK_MAX, MIN = MYTH_BLOCK_MIN;
    struct Row {
        const char *name;
        int asked, granted;
        mtime_t first_us, total_us;
        int next;
    } rows[] = {
        {"mostly the round trip: quadruples", 64 * K, 64 * K, 10000, 10500, 256 * K},
        {"the round trip at half: doubles", 64 * K, 64 * K, 5000, 10000, 128 * K},
        {"the round trip dominates: doubles", 64 * K, 64 * K, 3000, 10000, 128 * K},
        {"quadrupled would be slow: doubles", 1024 * K, 1024 * K, 260000, 500000, 2048 * K},
        {"quadrupling near the largest: the largest", MAX / 2, MAX / 2, 10000, 10500, MAX},
        {"no time measured: stays", 256 * K, 256 * K, 0, 0, 256 * K},
        {"the link dominates: stays", 1024 * K, 1024 * K, 1000, 100000, 1024 * K},
        {"round trip just above a twentieth: doubles", 1024 * K, 1024 * K, 5001, 100000,
         2048 * K},
        {"round trip at a twentieth: stays", 1024 * K, 1024 * K, 5000, 100000, 1024 * K},
        {"doubled would be slow: stays", 512 * K, 512 * K, 40000, 600000, 512 * K},
        {"slow: halves", 2048 * K, 2048 * K, 10000, 1100000, 1024 * K},
        {"short: halves", 2048 * K, 1000, 10000, 10500, 1024 * K},
        {"nothing granted: halves", 1024 * K, 0, 0, 0, 512 * K},
        {"at the largest: stays", MAX, MAX, 10000, 10500, MAX},
        {"at the smallest and short: stays", MIN, 10, 10000, 10500, MIN},
        {"at the smallest and slow: stays", MIN, MIN, 0, 2000000, MIN},
    };
    for (const Row &r : rows) {
        myth_block_t b = {r.asked, r.granted, r.first_us, r.total_us};
        EXPECT_EQ(myth_block_Next(&b), r.next) << r.name;
    }
    EXPECT_EQ(MYTH_BLOCK_FIRST, 65536) << "the first block is what 56 asks for";
    EXPECT_GE(MYTH_OWED_MOST, 2 * MYTH_BLOCK_MAX) << "a whole block fits beside one unread";
}

/* A backend at 91 (the first offer of 56 refused) with an empty list,
 * that never answers a block request; *p_requests counts them. */
void silent_at_91(script::Backend &backend, std::atomic<int> *p_requests)
{
    script::Step accept =
        script::expect_prefix("MYTH_PROTO_VERSION 91", script::reply("ACCEPT[]:[]91"));
    backend.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::refuse("REJECT[]:[]91"))});
    std::vector<script::Step> cmd = command_script("0", {}, 91);
    cmd[0] = accept;
    backend.script(1, cmd);
    std::vector<script::Step> data = data_script("7", "1000000", "", 91);
    data[0] = accept;
    backend.script(2, data);
    backend.handler([p_requests](int, const std::string &p) {
        if (p.find("REQUEST_BLOCK") != std::string::npos)
            (*p_requests)++;
        return script::silent();
    });
}

/* A stream opened at 91 on a silent_at_91 backend, with a network time
 * limit of a minute. */
struct SilentStream {
    script::Backend backend;
    std::atomic<int> requests{0};
    Stream s;
    SilentStream() : s(url_of(backend, "file.mpg"))
    {
        zh_network_timeout(60000, 3000);
        silent_at_91(backend, &requests);
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(ReadAheadTest, NothingIsAskedBeforeARead)
{
    /* The read engine runs inside the host's reads: an open stream that
     * is not read asks for no block, and closes at once. */
    SilentStream silent;
    Stream &s = silent.s;
    ASSERT_EQ(s.open(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(silent.requests.load(), 0);
    auto t0 = std::chrono::steady_clock::now();
    s.close();
    EXPECT_LT(seconds_since(t0), 30.0);
    EXPECT_TRUE(silent.backend.wait_all_closed_by_client());
}

struct CancelledRead {
    access_t *access;
    ssize_t result = 0;
    std::atomic<bool> entered{false};
};

void *read_body(void *p)
{
    CancelledRead *c = static_cast<CancelledRead *>(p);
    uint8_t buf[100];
    c->entered = true;
    c->result = c->access->pf_read(c->access, buf, sizeof(buf));
    return nullptr;
}

TEST_F(ReadAheadTest, CancellingTheHostsThreadEndsItsWait)
{
    SilentStream silent;
    Stream &s = silent.s;
    ASSERT_EQ(s.open(), 0);

    CancelledRead c;
    c.access = s.access;
    zem_thread_t th;
    ASSERT_EQ(zem_clone(&th, read_body, &c, 0), 0);
    for (int i = 0; i < 500 && !c.entered.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    zem_cancel(th);
    EXPECT_TRUE(zh_thread_wait_done(th, 30 * INT64_C(1000000)));
    zem_join(th, nullptr);
    EXPECT_LT(seconds_since(t0), 30.0);
    EXPECT_LT(c.result, 0);
    EXPECT_TRUE(s.access->info.b_eof);
    auto t1 = std::chrono::steady_clock::now();
    s.close();
    EXPECT_LT(seconds_since(t1), 30.0);
}

}  // namespace
