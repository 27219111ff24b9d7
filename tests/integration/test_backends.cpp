/*
 * test_backends.cpp: zem against a MythTV installation of several
 * backends: a master mythsim and two slave mythsims (--master), as
 * separate processes, for releases from 0.23 to 29.
 *
 * The master lists every backend's recordings, each under its backend's
 * MythTV host name, and answers QUERY_SETTING for each backend; the items
 * of `zem list` must name the backend that holds each recording, and each
 * must play byte for byte from there. A master URL of a slave's recording
 * (as a user may type it) must play from the slave; a slave that is down
 * must be named, and a master that cannot place a slave must end the open. The host names are valid ones that the master places, so
 * none is ever handed to a resolver; everything runs on loopback.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::listed_uris;
using ztest::describe;
using ztest::noise;
using ztest::run_result;
using ztest::synthetic_bytes;

struct Release {
    const char *name;  /* as mythsim --release takes it */
    const char *label; /* a test name part */
};

const Release kReleases[] = {
    {"0.23", "r0_23"}, {"0.24", "r0_24"}, {"0.27", "r0_27"}, {"29", "r29"},
};

void PrintTo(const Release &r, std::ostream *os)
{
    *os << "release " << r.name;
}

const char *const MASTER = "master-box";
const char *const SLAVE1 = "slave-one";
const char *const SLAVE2 = "slave-two";
const char *const NEWS = "1001_20261222200000.mpg";  /* on the master */
const char *const FILM = "1002_20261222210000.mpg";  /* on slave one */
const char *const SYNTH = "1003_20261221120000.mpg"; /* on slave two, synthetic */
const size_t NEWS_SIZE = 250000;
const size_t FILM_SIZE = 333333;
const uint64_t SYNTH_SIZE = 700001;

class BackendsTest : public ::testing::TestWithParam<Release> {
protected:
    ztest::temp_dir home, master_root, slave_root;
    ztest::simulator master, slave1, slave2;
    std::string news, film;

    void SetUp() override
    {
        news = noise(NEWS_SIZE, 21);
        film = noise(FILM_SIZE, 22);
        ASSERT_TRUE(ztest::write_file(master_root.path + "/" + NEWS, news));
        ASSERT_TRUE(ztest::write_file(slave_root.path + "/" + FILM, film));
        ASSERT_TRUE(ztest::write_file(slave_root.path + "/" + FILM + ".meta",
                                      "title = Film\nsubtitle = On the slave\n"
                                      "commbreaks = 4:100, 5:200\n"
                                      "seektable = every 50 frames ~ 10000 bytes\n"));
        start(&master, {"--root", master_root.path, "--hostname", MASTER});
        start(&slave1, {"--root", slave_root.path, "--hostname", SLAVE1, "--master",
                        "127.0.0.1:" + std::to_string(master.port)});
        start(&slave2, {"--synthetic", std::string(SYNTH) + ":" + std::to_string(SYNTH_SIZE),
                        "--hostname", SLAVE2, "--master",
                        "127.0.0.1:" + std::to_string(master.port)});
    }

    void start(ztest::simulator *p_sim, std::vector<std::string> args)
    {
        args.insert(args.end(), {"--release", GetParam().name});
        std::string why;
        ASSERT_TRUE(p_sim->start(MYTHSIM_BIN, args, &why)) << GetParam().name << ": " << why;
    }

    run_result zem(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {ZEM_BIN, "--network-timeout", "10000"});
        return ztest::run(args, {{"HOME", home.path},
                                 {"XDG_CONFIG_HOME", home.path + "/config"},
                                 {"TERM", "dumb"}},
                          60);
    }

    static std::string on(const ztest::simulator &s, const std::string &file)
    {
        return "myth://127.0.0.1:" + std::to_string(s.port) + "/" + file;
    }

    /* Plays url to a file; the bytes, with the run in *p_run. */
    std::string play(const std::string &url, run_result *p_run,
                     std::vector<std::string> options = {}) const
    {
        std::string out = home.path + "/played.mpg";
        std::vector<std::string> args = {"play", url, "-o", out};
        args.insert(args.end(), options.begin(), options.end());
        *p_run = zem(args);
        return ztest::read_file(out);
    }
};

/* One item per recording of every backend, each on the backend that holds
 * it and saying which that is; each plays byte for byte. */
TEST_P(BackendsTest, ListNamesTheBackendOfEveryRecording)
{
    const Release &rel = GetParam();
    run_result r = zem({"--mythbackend-url", "myth://127.0.0.1:" + std::to_string(master.port) + "/",
                        "list", "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    const std::vector<std::string> want = {on(master, NEWS), on(slave1, FILM), on(slave2, SYNTH)};
    EXPECT_EQ(listed_uris(r.out), want) << rel.name << "\n" << describe(r);
    for (const char *psz_host : {MASTER, SLAVE1, SLAVE2})
        EXPECT_TRUE(contains(r.out, std::string("\"Publisher\":\"") + psz_host + "\""))
            << rel.name << ": " << psz_host << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "\"name\":\"Film: On the slave\"")) << rel.name;

    const std::string wants[] = {news, film, synthetic_bytes(0, SYNTH_SIZE)};
    for (size_t i = 0; i < want.size(); i++) {
        run_result p;
        std::string got = play(want[i], &p);
        EXPECT_EQ(p.status, 0) << rel.name << ": " << want[i] << "\n" << describe(p);
        EXPECT_EQ(got.size(), wants[i].size()) << rel.name << ": " << want[i];
        EXPECT_TRUE(got == wants[i]) << rel.name << ": " << want[i] << ": content differs";
    }
}

/* A slave's recording opened by a URL on the master, as a user may type
 * it: it plays from the slave, whole and from a seek, and its information
 * (with the slave's cut list) shows. */
TEST_P(BackendsTest, MasterUrlOfASlavesRecordingPlaysFromTheSlave)
{
    const Release &rel = GetParam();
    run_result p;
    std::string got = play(on(master, FILM), &p);
    EXPECT_EQ(p.status, 0) << rel.name << "\n" << describe(p);
    EXPECT_TRUE(got == film) << rel.name << ": content differs (" << got.size() << " bytes)";

    got = play(on(master, SYNTH), &p, {"--seek", "123457"});
    EXPECT_EQ(p.status, 0) << rel.name << "\n" << describe(p);
    EXPECT_TRUE(got == synthetic_bytes(123457, SYNTH_SIZE)) << rel.name << ": content differs";

    run_result i = zem({"-v", "info", on(master, FILM), "--json"});
    EXPECT_EQ(i.status, 0) << rel.name << "\n" << describe(i);
    EXPECT_TRUE(contains(i.out, "\"size\":" + std::to_string(FILM_SIZE) + ",")) << describe(i);
    /* The slave's cut list: its byte offsets come from the slave's Services
     * where the release has them (29); the noise of the older releases'
     * files allows no estimate, so their breaks get no seekpoint. */
    if (std::string(rel.name) == "29") {
        EXPECT_TRUE(contains(i.out, "{\"name\":\"Commercial\",\"byte_offset\":20000,"))
            << "the slave's cut list\n" << describe(i);
    }
    EXPECT_TRUE(contains(i.err, std::string("the recording is held by backend ") + SLAVE1 +
                                    ", at 127.0.0.1:" + std::to_string(slave1.port)))
        << describe(i);
}

/* A slave that is down: the master still lists its recording; opening it,
 * through the master or by its own URI, fails with a line that names the
 * backend. The other slave's recordings still play. */
TEST_P(BackendsTest, ASlaveThatIsDownIsNamed)
{
    const Release &rel = GetParam();
    const int i_port = slave1.port;
    slave1.stop();
    /* Nothing else of a parallel run may take its port meanwhile. */
    ztest::dead_port held(i_port);
    run_result r = zem({"--mythbackend-url", "myth://127.0.0.1:" + std::to_string(master.port) + "/",
                        "list", "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    const std::string film_uri = "myth://127.0.0.1:" + std::to_string(i_port) + "/" + FILM;
    EXPECT_TRUE(contains(r.out, "\"uri\":\"" + film_uri + "\"")) << rel.name << "\n" << describe(r);

    run_result p;
    play(on(master, FILM), &p);
    EXPECT_EQ(p.status, 1) << rel.name << "\n" << describe(p);
    EXPECT_TRUE(contains(p.err, std::string("backend ") + SLAVE1 + " at 127.0.0.1:" +
                                    std::to_string(i_port) + " does not answer"))
        << rel.name << "\n" << describe(p);
    EXPECT_TRUE(contains(p.err, "zem: cannot open " + on(master, FILM))) << describe(p);

    play(film_uri, &p);
    EXPECT_EQ(p.status, 1) << rel.name << "\n" << describe(p);
    EXPECT_TRUE(contains(p.err, "zem: cannot open " + film_uri)) << describe(p);

    std::string got = play(on(master, SYNTH), &p);
    EXPECT_EQ(p.status, 0) << rel.name << "\n" << describe(p);
    EXPECT_TRUE(got == synthetic_bytes(0, SYNTH_SIZE)) << rel.name << ": content differs";
}

/* A master that breaks its answer about a slave (silent, or closing the
 * connection): the open ends within the time limit and says that the
 * slave's address is not known; the master is asked for the file (a master
 * that shares the slave's storage serves it), and the open fails where it
 * refuses, or, before 0.25, where it opens the file it does not have with
 * size 0. */
TEST_P(BackendsTest, AMasterThatCannotPlaceTheSlave)
{
    const Release &rel = GetParam();
    for (const char *psz_kind : {"silent", "close-before-reply"}) {
        ztest::simulator broken, slave;
        start(&broken, {"--root", master_root.path, "--hostname", MASTER, "--fault",
                        std::string("QUERY_SETTING:1+:") + psz_kind});
        start(&slave, {"--root", slave_root.path, "--hostname", SLAVE1, "--master",
                       "127.0.0.1:" + std::to_string(broken.port)});
        std::vector<std::string> args = {ZEM_BIN, "--network-timeout", "500", "play",
                                         on(broken, FILM), "-o", home.path + "/broken.mpg"};
        run_result p = ztest::run(args, {{"HOME", home.path},
                                         {"XDG_CONFIG_HOME", home.path + "/config"}},
                                  60);
        EXPECT_FALSE(p.b_timed_out) << rel.name << ": " << psz_kind;
        EXPECT_TRUE(contains(p.err, std::string("the recording is held by backend ") + SLAVE1 +
                                        ", whose address is not known"))
            << rel.name << ": " << psz_kind << "\n" << describe(p);
        EXPECT_EQ(p.status, 1) << rel.name << ": " << psz_kind << "\n" << describe(p);
        EXPECT_TRUE(contains(p.err, "zem: cannot open " + on(broken, FILM))) << describe(p);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, BackendsTest, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
