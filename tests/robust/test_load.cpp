/*
 * test_load.cpp: 32 streams of different recordings read at once by one host
 * process (zem_load) from one mythsim, every one byte-exact and whole.
 *
 * The streams are small so the run stays quick under a memcheck wrapper; the
 * memory measurement with large ones is scripts/load-memory.sh.
 */
#include "robust_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct load_case {
    const char *name;
    int i_count;
    long long i_size;   /* of stream 0; stream i is 1000 * i bytes shorter */
    int i_read_size;
};

TEST(Load, ManyStreamsAtOnceAreByteExact)
{
    const load_case cases[] = {
        {"32 streams of 1 MiB, reads of 32 KiB", 32, 1 << 20, 32768},
        /* reads that straddle every block boundary */
        {"32 streams of 300 kB, reads of 1000 bytes", 32, 300000, 1000},
        {"one stream", 1, 200000, 65536},
    };
    for (const load_case &c : cases) {
        std::vector<std::string> sim_args;
        long long i_total = 0;
        for (int i = 0; i < c.i_count; i++) {
            char sz[64];
            long long i_size = c.i_size - 1000LL * i;
            snprintf(sz, sizeof(sz), "load%02d.mpg:%lld", i, i_size);
            sim_args.insert(sim_args.end(), {"--synthetic", sz});
            i_total += i_size;
        }
        ztest::simulator sim;
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, sim_args, &why)) << c.name << ": " << why;

        std::vector<std::string> argv = zrobust::wrapper_words();
        argv.insert(argv.end(), {ZEM_LOAD_BIN, ZEM_PLUGIN_FILE,
                                 "myth://127.0.0.1:" + std::to_string(sim.port) + "/",
                                 std::to_string(c.i_count), std::to_string(c.i_size),
                                 std::to_string(c.i_read_size)});
        ztest::run_result r = ztest::run(argv, {}, zrobust::deadline_s(120));
        std::string dirty = zrobust::unclean(r);
        ASSERT_TRUE(dirty.empty()) << c.name << ": " << dirty << "\n" << zrobust::describe(r);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << zrobust::describe(r);
        std::string head = "streams " + std::to_string(c.i_count) + " bytes " +
                           std::to_string(i_total) + " peak_rss_kib ";
        EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << c.name << "\n"
                                                          << zrobust::describe(r);
    }
}

/* A stream that breaks among healthy ones is reported, by name, and the
 * others still end whole: the checker itself catches a short stream. The
 * stream whose command connection closes cannot connect again: every file
 * transfer announced after the two of the opens is refused. */
TEST(Load, ABrokenStreamIsReported)
{
    ztest::simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(MYTHSIM_BIN,
                          {"--synthetic", "load00.mpg:200000", "--synthetic", "load01.mpg:199000",
                           "--fault", "REQUEST_BLOCK:2:close-before-reply", "--fault",
                           "ANN:3+:close-before-reply:filetransfer"},
                          &why))
        << why;
    std::vector<std::string> argv = zrobust::wrapper_words();
    argv.insert(argv.end(), {ZEM_LOAD_BIN, ZEM_PLUGIN_FILE,
                             "myth://127.0.0.1:" + std::to_string(sim.port) + "/", "2", "200000"});
    ztest::run_result r = ztest::run(argv, {}, zrobust::deadline_s(120));
    std::string dirty = zrobust::unclean(r);
    ASSERT_TRUE(dirty.empty()) << dirty << "\n" << zrobust::describe(r);
    EXPECT_EQ(r.status, 1) << zrobust::describe(r);
    size_t n_broken = 0;
    for (size_t p = 0; (p = r.err.find("zem_load: stream load0", p)) != std::string::npos; p++)
        n_broken++;
    EXPECT_EQ(n_broken, 1u) << "exactly the stream on the broken connection\n"
                            << zrobust::describe(r);
}

} // namespace
