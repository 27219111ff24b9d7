/*
 * test_mythsim_stream.cpp: mythsim's file transfers: block requests and the
 * bytes on the data connection, seeks, DONE, growing recordings, concurrent
 * clients, the data-stream faults and the bundled samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <poll.h>

#include "sim_client.h"

using namespace simtest;

namespace {

// The claimed count and the bytes received are kept apart because the fault tests need them to
// differ. The reply stays text so that "", "0" and "-1" can be told from one another.
struct Block {
    std::string reply; /* the count as replied, or "" when none came */
    std::string data;  /* the bytes that arrived on the data connection */
};

/* Asks for a block and gathers the reply and the granted bytes. The data is
 * read while the reply is awaited, since a backend writes the whole block
 * before it answers. */
Block request_block(Client &cmd, Transfer &t, const std::string &n)
{
    Block b;
    if (!cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]" + n))
        return b;
    /* Take what the data connection has until the reply is readable. */
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // A local copy, so that the loop can drop a closed data connection from the poll while still
    // waiting for the reply.
    int data_fd = t.data.fd();
    for (;;) {
        // The time left is worked out anew in each round, so a trickle of data cannot stretch the
        // wait beyond kWaitMs in total.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return b;
        pollfd p[2] = {{data_fd, POLLIN, 0}, {cmd.fd(), POLLIN, 0}};
        // On a timeout or a poll error the reply stays empty, but the bytes gathered so far are
        // returned.
        if (poll(p, 2, static_cast<int>(left.count())) <= 0)
            return b;
        // Any event counts, so a hangup is seen as well. If a closed descriptor stayed in the set,
        // poll would return at once in every round and the loop would spin until the reply came.
        if (p[0].revents && t.data.read_available(&b.data, 0) == St::Closed)
            data_fd = -1; /* poll ignores it from now on */
        if (p[1].revents) {
            if (cmd.read_frame(&b.reply) != St::Ok)
                b.reply.clear();
            break;
        }
    }
    // An empty or non-numeric reply becomes 0, and "-1" is below any size, so neither leads to a
    // further read.
    long long count = std::atoll(b.reply.c_str());
    // The reply can be seen before the last bytes have been taken. With a count of 65536 and 40000
    // bytes in hand, 25536 more are read. The result of that read is not checked here: a shortfall
    // shows as data smaller than the count.
    if (count > static_cast<long long>(b.data.size())) {
        std::string rest;
        t.data.read_exact(static_cast<std::size_t>(count) - b.data.size(), &rest);
        b.data += rest;
    }
    return b;
}

// Whence 0 counts from the start, 1 from cur and 2 from the end of the file. cur is the position
// the caller claims, which need not be where the server stands.
std::string seek_cmd(const Transfer &t, int64_t pos, int whence, int64_t cur)
{
    // Offsets travel as two 32-bit halves, high first, and the low one is signed: 4294967373 goes
    // out as 1 and 77, and 3000000100 as 0 and -1294967196.
    return "QUERY_FILETRANSFER " + t.id + "[]:[]SEEK[]:[]" + hi(pos) + "[]:[]" + lo(pos) + "[]:[]" +
           std::to_string(whence) + "[]:[]" + hi(cur) + "[]:[]" + lo(cur);
}

TEST(MythsimTransfer, SyntheticBlocksAndSeeks)
{
    // More than 4 GiB, so that offsets near the end need a high half other than 0.
    const int64_t size = 5368709120LL; /* 5 GiB */
    SimProcess sim;
    Client cmd;
    Transfer t;
    ASSERT_TRUE(start_with_transfer(sim, {"--synthetic", "big.mpg:5G"}, cmd, "big.mpg", &t));
    ASSERT_EQ(t.size, size);

    // The steps share one transfer and run in order, each starting where the one before left the
    // position. A refused seek must not move it, which "still at the end" checks after the two
    // seeks answered with -1.
    struct Step {
        const char *name;
        bool seek;          /* else a block request */
        int64_t pos;        /* seek: offset; block: ignored */
        int whence;
        // The base for whence 1. The step with 3000000000 and pos 100 must land on 3000000100,
        // although the server has by then read past 4 GiB.
        int64_t cur;
        std::string n;      /* block: the requested count as sent */
        std::string reply;  /* expected reply */
        // Has no effect where the expected reply is "0", since there are no bytes to compare.
        int64_t data_at;    /* block: offset the bytes must come from */
    } steps[] = {
        {"first block", false, 0, 0, 0, "65536", "65536", 0},
        {"small block", false, 0, 0, 0, "1000", "1000", 65536},
        {"seek past 4 GiB", true, 4294967296LL, 0, 0, "", "1[]:[]0", 0},
        {"block past 4 GiB", false, 0, 0, 0, "65536", "65536", 4294967296LL},
        {"seek from the client's position", true, 100, 1, 3000000000LL, "", "0[]:[]-1294967196", 0},
        {"block at 3000000100", false, 0, 0, 0, "4096", "4096", 3000000100LL},
        {"seek from the end", true, -10, 2, 0, "", hi(size - 10) + "[]:[]" + lo(size - 10), 0},
        {"block over the end", false, 0, 0, 0, "65536", "10", size - 10},
        {"block at the end", false, 0, 0, 0, "65536", "0", 0},
        {"negative target", true, -5, 0, 0, "", "-1[]:[]-1", 0},
        {"unknown whence", true, 0, 7, 0, "", "-1[]:[]-1", 0},
        {"still at the end", false, 0, 0, 0, "100", "0", 0},
        {"back to the start", true, 0, 0, 0, "", "0[]:[]0", 0},
        {"zero block", false, 0, 0, 0, "0", "0", 0},
        {"negative block", false, 0, 0, 0, "-5", "0", 0},
        {"non-numeric block", false, 0, 0, 0, "lots", "0", 0},
        {"after the empty requests", false, 0, 0, 0, "300", "300", 0},
        {"seek to an offset inside a run of 256", true, 4294967373LL, 0, 0, "", "1[]:[]77", 0},
        {"a block of many runs and chunks from there", false, 0, 0, 0, "600000", "600000",
         4294967373LL},
    };
    for (const Step &s : steps) {
        if (s.seek) {
            EXPECT_EQ(cmd.cmd(seek_cmd(t, s.pos, s.whence, s.cur)), s.reply) << s.name;
            continue;
        }
        Block b = request_block(cmd, t, s.n);
        EXPECT_EQ(b.reply, s.reply) << s.name;
        // The reply and the byte count are both held against the same text, so a right count with
        // missing or extra bytes fails too.
        EXPECT_EQ(std::to_string(b.data.size()), s.reply) << s.name << ": bytes on the data connection";
        // The synthetic content is a function of the offset, so a block read from the wrong place
        // is found without keeping a copy of the file. The result -1 means no mismatch.
        EXPECT_EQ(first_synth_mismatch(b.data, static_cast<uint64_t>(s.data_at)), -1) << s.name;
    }

    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]IS_OPEN"), "1");
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]SET_TIMEOUT[]:[]1"), "ok");
    // An unknown subcommand of an open transfer is answered with "ok", not with an error.
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]WHATEVER"), "ok");
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_SIZE"), "ok") << "REQUEST_SIZE is 80 and later";
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]DONE"), "ok");
    // DONE stops the transfer but does not forget its id: blocks give -1 and IS_OPEN gives 0 for
    // as long as the data connection stays up.
    EXPECT_EQ(request_block(cmd, t, "100").reply, "-1") << "a stopped transfer";
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]IS_OPEN"), "0");

    /* Once the data connection is gone, its id is unknown. */
    t.data.close();
    std::string r;
    // The server notices the close in its own time. Until then the reply is still "0", so this
    // asks up to 200 times, 20 ms apart, about 4 seconds in all.
    for (int i = 0; i < 200; i++) {
        r = cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]IS_OPEN");
        if (r != "0")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(r, "ERROR: Unknown file transfer socket: " + t.id);
}

TEST(MythsimTransfer, DataArrivesBeforeTheReply)
{
    /* The block is on the data connection before the count is sent: on
     * loopback the bytes are then already queued here, so once the reply has
     * arrived they can be read without waiting. */
    SimProcess sim;
    Client cmd;
    Transfer t;
    ASSERT_TRUE(start_with_transfer(sim, {"--synthetic", "a.mpg:1M"}, cmd, "a.mpg", &t));
    for (int i = 0; i < 10; i++) {
        std::string reply, data;
        // request_block would hide the order, as it reads data while it waits for the reply. The
        // block has to be small here: the server writes all of it before it answers, and nobody
        // drains the data connection meanwhile.
        ASSERT_TRUE(cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]4096"));
        ASSERT_EQ(cmd.read_frame(&reply), St::Ok) << "block " << i;
        EXPECT_EQ(reply, "4096") << "block " << i;
        // A wait of 0 makes this fail unless the bytes are already queued.
        EXPECT_EQ(t.data.read_exact(4096, &data, 0), St::Ok) << "block " << i << ": data was not there first";
        EXPECT_EQ(first_synth_mismatch(data, static_cast<uint64_t>(i) * 4096), -1) << "block " << i;
    }
}

TEST(MythsimTransfer, FileBytesAndMissingFile)
{
    TempDir tmp;
    const std::string &dir = tmp.path;
    ASSERT_FALSE(dir.empty());
    std::string content(200000, '\0');
    // The fixed seed gives the same 200000 bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (char &ch : content)
        ch = static_cast<char>(rng());
    ASSERT_TRUE(write_file(dir + "/1001_20261222200000.mpg", content));
    SimProcess sim;
    START_SIM(sim, "--root", dir, "--proto", "80");

    Client cmd;
    ASSERT_TRUE(cmd.connect(sim.port()));
    ASSERT_EQ(cmd.cmd("MYTH_PROTO_VERSION 80"), "ACCEPT[]:[]80");
    ASSERT_EQ(cmd.cmd("ANN Playback t 0"), "OK");
    Transfer t;
    ASSERT_TRUE(t.data.connect(sim.port()));
    ASSERT_EQ(t.data.cmd("MYTH_PROTO_VERSION 80"), "ACCEPT[]:[]80");
    // The transfer is opened by hand because both connections must announce protocol 80. The reply
    // has four fields: a status, the transfer id and the two halves of the size.
    std::vector<std::string> f = fields(t.data.cmd("ANN FileTransfer t[]:[]1001_20261222200000.mpg[]:[]Default"));
    ASSERT_EQ(f.size(), 4u);
    t.id = f[1];
    EXPECT_EQ(halves(f[2], f[3]), 200000);

    std::string all;
    // Three full blocks, one of 3392 bytes and a final "0" make five requests. The limit of ten
    // only stops a server that never reports the end.
    for (int i = 0; i < 10; i++) {
        Block b = request_block(cmd, t, "65536");
        ASSERT_EQ(std::to_string(b.data.size()), b.reply) << "block " << i;
        if (b.reply == "0")
            break;
        all += b.data;
    }
    // Compared as a bool so that a failure prints the size and not 200000 bytes of binary data.
    EXPECT_TRUE(all == content) << "the file's bytes, in order (" << all.size() << " bytes)";
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_SIZE"), "200000[]:[]1");

    /* No ceiling on a request: one block may carry the whole file. */
    EXPECT_EQ(cmd.cmd(seek_cmd(t, 0, 0, 0)), "0[]:[]0");
    // The largest signed 32-bit count. The reply is cut down to what the file holds, 200000.
    Block whole = request_block(cmd, t, "2147483647");
    EXPECT_EQ(whole.reply, "200000");
    EXPECT_TRUE(whole.data == content);

    Transfer m;
    ASSERT_TRUE(m.data.connect(sim.port()));
    ASSERT_EQ(m.data.cmd("MYTH_PROTO_VERSION 80"), "ACCEPT[]:[]80");
    // A missing file is not refused here: the announcement still returns an id, and only the empty
    // block and IS_OPEN 0 show that nothing is behind it.
    f = fields(m.data.cmd("ANN FileTransfer t[]:[]gone.mpg[]:[]Default"));
    ASSERT_EQ(f.size(), 4u);
    m.id = f[1];
    EXPECT_EQ(request_block(cmd, m, "65536").reply, "0") << "a missing file reads as empty";
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + m.id + "[]:[]IS_OPEN"), "0");
}

TEST(MythsimTransfer, ConcurrentClients)
{
    SimProcess sim;
    START_SIM(sim, "--synthetic", "shared.mpg:64M", "--synthetic-library", "200");
    constexpr int kClients = 8;
    // One slot for each thread, the last for the lister. The vector has its full size before any
    // thread starts and each thread writes only its own slot, so no lock is needed.
    std::vector<std::string> errors(kClients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
        // i is captured by value, since the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            Client cmd;
            Transfer t;
            if (!cmd.connect(sim.port()) || !cmd.hello() || !open_transfer(sim.port(), "shared.mpg", &t)) {
                errors[static_cast<std::size_t>(i)] = "could not open";
                return;
            }
            // Starts lie 4 MiB apart plus 13 bytes per client, so client 7 begins at 29360219.
            // Each client reads 928576 bytes, so the ranges never overlap and a block meant for
            // another client shows as a mismatch.
            int64_t pos = static_cast<int64_t>(i) * 4 * 1024 * 1024 + i * 13;
            if (cmd.cmd(seek_cmd(t, pos, 0, 0)) != hi(pos) + "[]:[]" + lo(pos)) {
                errors[static_cast<std::size_t>(i)] = "seek";
                return;
            }
            for (int k = 0; k < 16; k++) {
                // The size shrinks by 1000 each time, from 65536 to 50536, so the blocks do not
                // fall on a regular grid.
                std::string n = std::to_string(65536 - k * 1000);
                Block b = request_block(cmd, t, n);
                if (b.reply != n || b.data.size() != static_cast<std::size_t>(std::stoll(n)) ||
                    first_synth_mismatch(b.data, static_cast<uint64_t>(pos)) != -1) {
                    errors[static_cast<std::size_t>(i)] = "block " + std::to_string(k) + " reply " + b.reply;
                    return;
                }
                pos += std::stoll(n);
            }
        });
    }
    // Lists the whole library while the transfers run, so that long replies and blocks are served
    // side by side.
    threads.emplace_back([&] {
        Client c;
        if (!c.connect(sim.port()) || !c.hello()) {
            errors[kClients] = "lister could not connect";
            return;
        }
        // 200 library entries and shared.mpg make 201 recordings of 47 fields each, plus the
        // leading count: 9448 fields.
        for (int k = 0; k < 5; k++)
            if (fields(c.cmd("QUERY_RECORDINGS Play")).size() != 1 + 201 * 47) {
                errors[kClients] = "listing " + std::to_string(k);
                return;
            }
    });
    // All threads must have ended before errors is read.
    for (std::thread &th : threads)
        th.join();
    for (std::size_t i = 0; i < errors.size(); i++)
        EXPECT_EQ(errors[i], "") << "client " << i;
}

TEST(MythsimGrowth, FastGrowthIsReadToTheEnd)
{
    const int64_t limit = 600000;
    SimProcess sim;
    Client cmd;
    Transfer t;
    // The file grows by 250000 bytes a second up to its synthetic size of 600000, which takes at
    // most 2.4 seconds.
    ASSERT_TRUE(start_with_transfer(sim, {"--synthetic", "g.mpg:600000", "--grow", "g.mpg:250000"}, cmd, "g.mpg", &t));
    // The size at opening depends on how far growth has come by then, so only its upper bound is
    // known.
    EXPECT_LE(t.size, limit);

    // 48 fields are the count and one recording, with the size halves at 10 and 11. Any other
    // reply gives -1, which fails the check against last_listed.
    auto listed_size = [&cmd]() {
        std::vector<std::string> f = fields(cmd.cmd("QUERY_RECORDINGS Play"));
        return f.size() == 48 ? halves(f[10], f[11]) : -1;
    };
    int64_t total = 0, last_listed = 0;
    int zero_replies = 0;
    // A request at the current end waits for new bytes while the file grows, so the first "0"
    // should mean that growth is over. The 200 rounds only bound the loop.
    for (int i = 0; i < 200 && zero_replies == 0; i++) {
        int64_t listed = listed_size();
        EXPECT_GE(listed, last_listed) << "the listed size never shrinks";
        last_listed = listed;
        Block b = request_block(cmd, t, "65536");
        ASSERT_EQ(std::to_string(b.data.size()), b.reply) << "block " << i;
        // Fatal, because total is the expected offset of every later block and one bad block would
        // make the rest meaningless.
        ASSERT_EQ(first_synth_mismatch(b.data, static_cast<uint64_t>(total)), -1) << "block " << i;
        total += static_cast<int64_t>(b.data.size());
        if (b.reply == "0")
            zero_replies++;
    }
    EXPECT_EQ(total, limit) << "every byte up to the limit, then 0";
    std::vector<std::string> f = fields(cmd.cmd("QUERY_RECORDING BASENAME g.mpg"));
    ASSERT_EQ(f.size(), 48u);
    EXPECT_EQ(halves(f[10], f[11]), limit);
    // The status field is -2 while a recording grows and -3 once it is complete.
    EXPECT_EQ(f[22], "-3") << "recorded once it stopped growing";
}

TEST(MythsimGrowth, BlockAtTheEndWaitsForData)
{
    SimProcess sim;
    Client cmd;
    Transfer t;
    /* 1000 bytes a second from 10000 to a limit that is never reached here. */
    ASSERT_TRUE(start_with_transfer(
        sim, {"--synthetic", "slow.mpg:1M", "--grow", "slow.mpg:1000:1M:10000", "--synthetic", "still.mpg:5000"}, cmd,
        "slow.mpg", &t));
    EXPECT_GE(t.size, 10000);
    EXPECT_LT(t.size, 1024 * 1024);

    std::vector<std::string> f = fields(cmd.cmd("QUERY_RECORDING BASENAME slow.mpg"));
    ASSERT_EQ(f.size(), 48u);
    EXPECT_EQ(f[22], "-2") << "recording status while it grows";

    Block first = request_block(cmd, t, "65536");
    long long n1 = std::atoll(first.reply.c_str());
    EXPECT_GE(n1, 10000) << "what was there";
    // A whole block would need 65536 bytes, some 55 seconds of growth after the start.
    EXPECT_LT(n1, 65536) << "a growing recording is short of a whole block";
    EXPECT_EQ(first_synth_mismatch(first.data, 0), -1);

    /* At the current end the request waits (2.4 s, at 1000 bytes a second)
     * for new bytes instead of answering at once. */
    Block second = request_block(cmd, t, "65536");
    // A wait of 2.4 seconds brings about 2400 bytes. Asking for only 1000 leaves room for timing.
    EXPECT_GE(std::atoll(second.reply.c_str()), 1000) << "new data after the wait";
    // The second block must carry on exactly where the first one ended, at n1.
    EXPECT_EQ(first_synth_mismatch(second.data, static_cast<uint64_t>(n1)), -1);

    /* A recording that does not grow answers 0 at its end at once. */
    Transfer s;
    ASSERT_TRUE(open_transfer(sim.port(), "still.mpg", &s));
    EXPECT_EQ(request_block(cmd, s, "65536").reply, "5000");
    // Here "0" is the true end, whereas the growing file at its end made the client wait.
    EXPECT_EQ(request_block(cmd, s, "65536").reply, "0");

    /* Without the wait, a block at the end of the growing one is short. */
    EXPECT_EQ(cmd.cmd("QUERY_FILETRANSFER " + t.id + "[]:[]SET_TIMEOUT[]:[]1"), "ok");
    EXPECT_LT(std::atoll(request_block(cmd, t, "65536").reply.c_str()), 65536);
}

TEST(MythsimDataFault, CloseAfter)
{
    SimProcess sim;
    Client cmd;
    Transfer t;
    ASSERT_TRUE(
        start_with_transfer(sim, {"--synthetic", "a.mpg:1M", "--data-fault", "close-after:100000"}, cmd, "a.mpg", &t));
    Block b1 = request_block(cmd, t, "65536");
    EXPECT_EQ(b1.reply, "65536");
    EXPECT_EQ(b1.data.size(), 65536u);
    /* The second block is cut at byte 100000 of the stream, though its
     * count claims all of it. */
    Block b2 = request_block(cmd, t, "65536");
    EXPECT_EQ(b2.reply, "65536");
    // That is 34464 bytes. request_block tries to read the remaining 31072 and gives up when the
    // connection closes.
    EXPECT_EQ(b2.data.size(), 100000u - 65536u);
    EXPECT_EQ(first_synth_mismatch(b2.data, 65536), -1);
    std::string rest;
    // Closed with nothing more read shows that the stream stops at the cut, and that it was ended
    // rather than merely stalled.
    EXPECT_EQ(t.data.read_to_close(&rest), St::Closed) << "the data connection ends there";
    EXPECT_EQ(rest, "");
    EXPECT_EQ(cmd.cmd("NO_SUCH_COMMAND"), "UNKNOWN_COMMAND") << "the command connection lives on";
}

TEST(MythsimDataFault, ShortBlocks)
{
    SimProcess sim;
    Client cmd;
    Transfer t;
    ASSERT_TRUE(start_with_transfer(sim, {"--synthetic", "a.mpg:1M", "--data-fault", "short:1000"}, cmd, "a.mpg", &t));
    /* Each block's count is whole, its bytes 1000 short, and the position
     * moves by the count: the bytes of block k start at k * 65536. */
    for (int k = 0; k < 3; k++) {
        std::string reply, data;
        ASSERT_TRUE(cmd.send("QUERY_FILETRANSFER " + t.id + "[]:[]REQUEST_BLOCK[]:[]65536"));
        // Read by hand, since request_block would trust the count and wait for the 1000 bytes that
        // never come. The data is taken before the reply because the server writes it first.
        ASSERT_EQ(t.data.read_exact(64536, &data), St::Ok) << "block " << k;
        ASSERT_EQ(cmd.read_frame(&reply), St::Ok) << "block " << k;
        EXPECT_EQ(reply, "65536") << "block " << k;
        // Block 1 must start at 65536 and not at 64536, where the received bytes would put it.
        EXPECT_EQ(first_synth_mismatch(data, static_cast<uint64_t>(k) * 65536), -1) << "block " << k;
    }
}

TEST(MythsimSamples, ServedWithTheirSidecars)
{
    SimProcess sim;
    START_SIM(sim, "--root", MYTHSIM_SAMPLES);
    Client cmd;
    ASSERT_TRUE(cmd.connect(sim.port()));
    ASSERT_TRUE(cmd.hello());
    std::vector<std::string> t = fields(cmd.cmd("QUERY_RECORDINGS Play"));
    ASSERT_EQ(t[0], "3");
    // Checked before any indexing: recording r starts at 1 + 47 * r, so the third begins at 95.
    ASSERT_EQ(t.size(), 1u + 3 * 47);
    EXPECT_EQ(t[1 + 0], "Test Pattern");
    EXPECT_EQ(t[1 + 47 + 0], "Colour Bars");
    EXPECT_EQ(t[1 + 94 + 0], "Moving Pattern");
    EXPECT_EQ(t[1 + 94 + 4], "1003") << "chanid from the name";
    EXPECT_EQ(t[1 + 94 + 26], "1798050600") << "recording start from the name";

    /* The break marks and the seek-table entry before the first one. */
    const std::string start = t[1 + 26];
    // Two marks of three fields each, the type and then the high and low halves of the frame: 4 at
    // frame 75 and 5 at frame 150.
    EXPECT_EQ(cmd.cmd("QUERY_COMMBREAK 1001 " + start), "2[]:[]4[]:[]0[]:[]75[]:[]5[]:[]0[]:[]150");
    std::string meta;
    ASSERT_TRUE(read_file(std::string(MYTHSIM_SAMPLES) + "/1001_20261222200000.mpg.meta", &meta));
    // The leading space keeps an entry such as 172 from matching. The four characters " 72:" are
    // then skipped and the offset runs up to the next comma.
    std::size_t at = meta.find(" 72:");
    ASSERT_NE(at, std::string::npos) << "the sidecar has an entry for frame 72";
    std::string off = meta.substr(at + 4, meta.find(',', at) - at - 4);
    // No entry exists for frame 75 itself, so the query must fall back to the nearest one before
    // it, frame 72. The leading 1 is the number of rows.
    EXPECT_EQ(cmd.cmd("SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=1001 AND "
                      "UNIX_TIMESTAMP(starttime)=" + start + " AND mark <= 75 ORDER BY mark DESC LIMIT 1"),
              "1[]:[]" + off);

    /* Every byte of a sample, as on disk. */
    std::string disk;
    ASSERT_TRUE(read_file(std::string(MYTHSIM_SAMPLES) + "/1002_20261222210000.mpg", &disk));

    /* 1002's seek table is the rule "every 12 frames ~ 24000 bytes": entries
     * only inside the file. */
    const std::string start2 = t[1 + 47 + 26];
    auto sql = [&](const std::string &mark) {
        return cmd.cmd("SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=1002 AND "
                       "UNIX_TIMESTAMP(starttime)=" + start2 + " AND mark <= " + mark +
                       " ORDER BY mark DESC LIMIT 1");
    };
    // Entry k stands for frame 12 * k at byte 24000 * k, so mark 30 falls back to entry 2 and
    // gives 48000. Past the end the last entry strictly inside the file counts: for a file of
    // 48000 bytes that would be 24000. A negative mark matches no row, so the reply is a bare 0.
    struct Rule {
        const char *name;
        std::string mark, reply;
    } rules[] = {
        {"first entry", "0", "1[]:[]0"},
        {"before the second", "11", "1[]:[]0"},
        {"third entry", "24", "1[]:[]48000"},
        {"between", "30", "1[]:[]48000"},
        {"past the file", "100000", "1[]:[]" + std::to_string((disk.size() - 1) / 24000 * 24000)},
        {"negative", "-12", "0"},
    };
    for (const Rule &r : rules)
        EXPECT_EQ(sql(r.mark), r.reply) << r.name;
    Transfer x;
    ASSERT_TRUE(open_transfer(sim.port(), "1002_20261222210000.mpg", &x));
    EXPECT_EQ(x.size, static_cast<int64_t>(disk.size()));
    std::string all;
    // 100 blocks cover 6553600 bytes. An empty reply ends the loop as well, so a lost connection
    // shows up as a short copy and not as 100 waits.
    for (int i = 0; i < 100; i++) {
        Block b = request_block(cmd, x, "65536");
        if (b.reply == "0" || b.reply.empty())
            break;
        all += b.data;
    }
    EXPECT_TRUE(all == disk) << all.size() << " of " << disk.size() << " bytes";
}

} // namespace
