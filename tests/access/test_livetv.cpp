/*
 * test_livetv.cpp: the live stream (myth_livetv.cpp) driven the way a host
 * drives it, in-process, against mythsim's live TV in each release band:
 * pause and resume, seeks back into older files of the chain and past the
 * live edge, and a cancellation while the open waits for a chain that never
 * comes.
 *
 * The simulator records at 40000 bytes a second with a boundary every
 * second; the bytes of a session are the synthetic byte function of their
 * offset, so every byte read is checked against its stream position. Real
 * time passes only where the broadcast must move on (a pause); nothing is
 * timed beyond generous bounds.
 */
#include "access_control.h"
#include "myth_livetv.h"
#include "proc.h"
#include "zem_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kBands[] = {"0.23", "0.25", "0.27", "0.28", "29"};

uint8_t session_byte(uint64_t o)
{
    return (uint8_t)ztest::synthetic_bytes(o, o + 1)[0];
}

/* A live stream of channel 5 of a simulator, opened through InOpen and
 * closed through InClose. */
struct LiveStream {
    input_thread_t *input = nullptr;
    access_t *access = nullptr;
    int open_result = ZEM_EGENERIC;

    explicit LiveStream(int port)
    {
        input = zh_input_new("mythlivetv://live");
        std::string path = "127.0.0.1:" + std::to_string(port) + "/5";
        access = zh_access_new(input, "mythlivetv", path.c_str());
    }
    ~LiveStream()
    {
        if (open_result == 0)
            InClose(ZEM_OBJECT(access));
        zem_object_release(access);
        zem_object_release(input);
    }
    int open() { return open_result = InOpen(ZEM_OBJECT(access)); }

    /* Reads n bytes; every byte must be the session's byte at its position.
     * The first position that differs, or -1. */
    int64_t read_checked(size_t n)
    {
        std::vector<uint8_t> buf(8192);
        size_t got = 0;
        while (got < n) {
            uint64_t pos = access->info.i_pos;
            ssize_t k = access->pf_read(access, buf.data(), std::min(buf.size(), n - got));
            if (k <= 0)
                return (int64_t)pos;
            for (ssize_t i = 0; i < k; i++)
                if (buf[(size_t)i] != session_byte(pos + (uint64_t)i))
                    return (int64_t)(pos + (uint64_t)i);
            got += (size_t)k;
        }
        return -1;
    }
};

class LiveStreamTest : public ::testing::TestWithParam<const char *> {
protected:
    ztest::simulator sim;
    void SetUp() override
    {
        zh_reset_for_tests();
        zh_network_timeout(10000, 10000);
    }
    void TearDown() override { zh_reset_for_tests(); }
    void start(std::vector<std::string> extra)
    {
        std::vector<std::string> args{"--release", GetParam(), "--channel", "5:News:NEWS:1005",
                                      "--live-rate", "40000", "--live-programme", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, args, &why)) << why;
    }
};

/* A pause keeps the tuner recording (a boundary passes meanwhile); the
 * resume goes on at the byte after the last one read. */
TEST_P(LiveStreamTest, PauseAndResumeLoseAndRepeatNothing)
{
    start({});
    LiveStream s(sim.port);
    ASSERT_EQ(s.open(), 0) << GetParam();
    ASSERT_EQ(s.read_checked(30000), -1) << GetParam();
    ASSERT_EQ(control(s.access, ACCESS_SET_PAUSE_STATE, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(control(s.access, ACCESS_SET_PAUSE_STATE, 0), 0) << GetParam();
    EXPECT_EQ(s.access->info.i_pos, 30000u) << GetParam();
    /* What was broadcast while paused is there to be read. */
    EXPECT_GT(s.access->info.i_size, 30000u + 40000u) << GetParam();
    ASSERT_EQ(s.read_checked(70000), -1) << GetParam();
    EXPECT_EQ(s.access->info.i_pos, 100000u) << GetParam();
}

/* A seek back reaches an older file of the chain and reads on through the
 * newer ones; a seek past the live edge lands on it. */
TEST_P(LiveStreamTest, SeeksBackAndToTheLiveEdge)
{
    start({});
    LiveStream s(sim.port);
    ASSERT_EQ(s.open(), 0) << GetParam();
    ASSERT_EQ(s.read_checked(90000), -1) << GetParam();
    ASSERT_EQ(s.access->pf_seek(s.access, 5000), 0) << GetParam();
    EXPECT_EQ(s.access->info.i_pos, 5000u);
    ASSERT_EQ(s.read_checked(90000), -1) << GetParam();

    ASSERT_EQ(s.access->pf_seek(s.access, (int64_t)1 << 40), 0) << GetParam();
    uint64_t edge = s.access->info.i_pos;
    EXPECT_GE(edge, 95000u) << GetParam();
    EXPECT_LE(edge, s.access->info.i_size) << GetParam();
    ASSERT_EQ(s.read_checked(20000), -1) << GetParam();
    EXPECT_EQ(s.access->info.i_pos, edge + 20000) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Bands, LiveStreamTest, ::testing::ValuesIn(kBands),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string n = std::string("r") + i.param;
                             for (char &c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

struct opener {
    LiveStream *s;
    int result = -100;
};

void *open_in_thread(void *p)
{
    opener *o = (opener *)p;
    o->result = o->s->open();
    return nullptr;
}

/* The open waits for a chain update that never comes; a cancellation ends
 * the wait at once (long before the 10 s it would last) and leaves nothing
 * behind. */
TEST(LiveStreamCancel, CancelWhileWaitingForTheChain)
{
    zh_reset_for_tests();
    zh_network_timeout(10000, 10000);
    ztest::simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN, {"--release", "29", "--channel", "5:News:NEWS:1005",
                                        "--live-fault", "no-chain"},
                          &why))
        << why;
    LiveStream s(sim.port);
    opener o{&s};
    zem_thread_t th;
    ASSERT_EQ(zem_clone(&th, open_in_thread, &o, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = std::chrono::steady_clock::now();
    zem_cancel(th);
    zem_join(th, nullptr);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(o.result, ZEM_EGENERIC);
    EXPECT_LT(secs, 5.0);
    zh_reset_for_tests();
}

} // namespace
