/*
 * test_livetv.cpp: the live stream (myth_livetv.cpp) driven the way a host
 * drives it, in-process, against mythsim's live TV in each release band:
 * pause and resume, seeks back into older files of the chain and past the
 * live edge, and a cancellation while the open waits for a chain that never
 * comes; and, against scripted backends, which backend the files of live TV
 * are fetched from.
 *
 * The simulator records at 40000 bytes a second with a boundary every
 * second; the bytes of a session are the synthetic byte function of their
 * offset, so every byte read is checked against its stream position. Real
 * time passes only where the broadcast must move on (a pause); nothing is
 * timed beyond generous bounds.
 */
#include "access_control.h"
#include "myth_access.h"
#include "myth_livetv.h"
#include "plugin_fixture.h"
#include "proc.h"
#include "script_backend.h"
#include "zem_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kBands[] = {"0.23", "0.25", "0.27", "0.28", "29"};

/* Limits for a simulator's live TV under a loaded sanitizer build; the
 * messages are not looked at. */
constexpr plugin_test::HostSetup kLiveHost{10000, 10000, false};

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

class LiveStreamTest : public plugin_test::PluginTest,
                       public ::testing::WithParamInterface<const char *> {
protected:
    LiveStreamTest() : PluginTest(kLiveHost) {}
    ztest::simulator sim;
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
class LiveStreamCancel : public plugin_test::PluginTest {
protected:
    LiveStreamCancel() : PluginTest(kLiveHost) {}
};

TEST_F(LiveStreamCancel, CancelWhileWaitingForTheChain)
{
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
}

} // namespace

namespace {

/* A record of 0.23's 47 fields naming the file and its backend's host. */
std::string record56(const std::string &host)
{
    std::string s;
    for (int i = 0; i < 47; i++) {
        std::string f = i == 0 ? "News" : i == 8 ? "/var/lib/mythtv/livetv/1005_20261225103730.ts"
                                      : i == 16 ? host : "0";
        s += (i > 0 ? "[]:[]" : "") + f;
    }
    return s;
}

/* Which backend holds the files of live TV: the master (the URL's backend)
 * answers the live open; the record names a backend by its host name; the
 * transfer must go where the master's settings say, and to the URL's
 * backend when the record names the master itself or nothing usable is
 * known of the other one (a loopback tuner address names the master's own
 * machine). */
TEST(LiveFiles, GoToTheBackendThatHoldsThem)
{
    struct row {
        const char *name;
        const char *host;      /* in the record */
        bool master_knows;     /* BackendServerAddr and BackendServerPort are set */
        const char *recorder;  /* GET_RECORDER_FROM_NUM's address */
        bool on_slave;         /* where the transfer must go */
    } rows[] = {
        {"the master itself", "master", true, "127.0.0.1", false},
        {"another backend by its host name", "slave", true, "127.0.0.1", true},
        {"another backend, unknown, tuner on loopback", "slave", false, "127.0.0.1", false},
        {"another backend, unknown, tuner on IPv6 loopback", "slave", false, "::1", false},
        /* a dual-stack socket reaches 127.0.0.7 at this address: loopback too */
        {"another backend, unknown, tuner on IPv4-mapped loopback", "slave", false,
         "::ffff:127.0.0.7", false},
    };
    for (const row &r : rows) {
        plugin_test::host_reset({5000, 5000, false});
        script::Backend master, slave;
        ASSERT_TRUE(master.ok() && slave.ok()) << r.name;
        std::atomic<int> monitor{-1};
        const std::string slave_port = std::to_string(slave.port());
        master.handler([&](int conn, const std::string &p) -> script::Action {
            if (p.compare(0, 18, "MYTH_PROTO_VERSION") == 0)
                return script::reply("ACCEPT[]:[]56");
            if (p.compare(0, 11, "ANN Monitor") == 0) {
                monitor = conn;
                return script::reply("OK");
            }
            if (p.compare(0, 12, "ANN Playback") == 0)
                return script::reply("OK");
            if (p == "GET_FREE_RECORDER_LIST")
                return script::reply("3");
            if (p.find("[]:[]CHECK_CHANNEL[]:[]") != std::string::npos)
                return script::reply("1");
            size_t at = p.find("[]:[]SPAWN_LIVETV[]:[]");
            if (at != std::string::npos) {
                std::string chain = p.substr(at + 22, p.find("[]:[]", at + 22) - at - 22);
                return script::reply("ok").also_write(
                    monitor, script::frame("BACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE " + chain + "[]:[]empty"));
            }
            if (p.find("GET_CURRENT_RECORDING") != std::string::npos)
                return script::reply(record56(r.host));
            if (p == "QUERY_HOSTNAME")
                return script::reply("master");
            if (p == "QUERY_SETTING slave BackendServerAddr")
                return script::reply(r.master_knows ? "127.0.0.1" : "-1");
            if (p == "QUERY_SETTING slave BackendServerPort")
                return script::reply(r.master_knows ? slave_port : "-1");
            if (p.compare(0, 21, "GET_RECORDER_FROM_NUM") == 0)
                return script::reply(std::string(r.recorder) + "[]:[]6543");
            if (p.compare(0, 16, "ANN FileTransfer") == 0)
                return script::reply("OK[]:[]8[]:[]0[]:[]0");
            if (p == "DONE")
                return script::silent();
            return script::reply("ok");
        });
        slave.handler([&](int, const std::string &p) -> script::Action {
            if (p.compare(0, 18, "MYTH_PROTO_VERSION") == 0)
                return script::reply("ACCEPT[]:[]56");
            if (p.compare(0, 16, "ANN FileTransfer") == 0)
                return script::reply("OK[]:[]9[]:[]0[]:[]0");
            return script::silent();
        });

        input_thread_t *p_input = zh_input_new("mythlivetv://live");
        std::string path = "127.0.0.1:" + std::to_string(master.port()) + "/5";
        access_t *p_access = zh_access_new(p_input, "mythlivetv", path.c_str());
        ASSERT_EQ(InOpen(ZEM_OBJECT(p_access)), 0) << r.name;
        InClose(ZEM_OBJECT(p_access));
        zem_object_release(p_access);
        zem_object_release(p_input);

        auto announced = [](const script::Backend &b) {
            std::string all;
            for (int c = 0; c < b.accepted(); c++)
                for (const std::string &f : b.transcript(c))
                    if (f.compare(0, 16, "ANN FileTransfer") == 0)
                        all += f + "\n";
            return all;
        };
        std::string on_slave = announced(slave), on_master = announced(master);
        const std::string file = "/1005_20261225103730.ts[]:[]LiveTV";
        if (r.on_slave) {
            EXPECT_TRUE(on_slave.find("myth://127.0.0.1:" + slave_port + file) != std::string::npos)
                << r.name << "\n" << on_slave;
            EXPECT_EQ(on_master, "") << r.name;
        } else {
            EXPECT_TRUE(on_master.find(path.substr(0, path.size() - 2) + file) != std::string::npos)
                << r.name << "\n" << on_master;
            EXPECT_EQ(on_slave, "") << r.name;
        }
        bool b_stopped = false;
        for (int c = 0; c < master.accepted(); c++)
            for (const std::string &f : master.transcript(c))
                b_stopped = b_stopped || f == "QUERY_RECORDER 3[]:[]STOP_LIVETV";
        EXPECT_TRUE(b_stopped) << r.name;
        EXPECT_TRUE(master.errors().empty()) << r.name;
    }
    zh_reset_for_tests();
}

} // namespace
