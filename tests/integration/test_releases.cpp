/*
 * test_releases.cpp: zem against mythsim emulating each MythTV release, as
 * separate processes.
 *
 * Every release from 0.23 to 29 is a test case of its own: the listing (its
 * items must open and give the recording's bytes), the information panel
 * (which must show the protocol version the two sides settled on), byte-exact
 * plays with and without a seek, and a recording still being written, read
 * to its true end. Every simulator is given a host name (--hostname) whose
 * one label is longer than 63 bytes, which is no host name: from 0.28 the
 * path names carry it, nobody is asked about it, and the listed items must
 * point at the configured backend. Everything runs on loopback; no name is
 * looked up on the network.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::describe;
using ztest::noise;
using ztest::run_result;
using ztest::synthetic_bytes;

struct Release {
    const char *name;  /* as mythsim --release takes it */
    const char *label; /* a test name part: letters, digits and '_' */
    int proto;         /* what the backend speaks */
};

const Release kReleases[] = {
    {"0.23", "r0_23", 56},    {"0.23.1", "r0_23_1", 23056}, {"0.24", "r0_24", 63},
    {"0.25", "r0_25", 72},    {"0.26", "r0_26", 75},        {"0.27", "r0_27", 77},
    {"0.28", "r0_28", 88},    {"29", "r29", 91},
};

/* How gtest names a release in its messages. */
void PrintTo(const Release &r, std::ostream *os)
{
    *os << "release " << r.name << " (protocol " << r.proto << ")";
}

/* Every "uri" value of a zem list --json document (the file names used here
 * need no escapes). */
std::vector<std::string> listed_uris(const std::string &json)
{
    std::vector<std::string> out;
    const std::string key = "\"uri\":\"";
    for (size_t p = json.find(key); p != std::string::npos; p = json.find(key, p)) {
        p += key.size();
        size_t e = json.find('"', p);
        if (e == std::string::npos)
            break;
        out.push_back(json.substr(p, e - p));
        p = e;
    }
    return out;
}

const char *const NEWS = "1001_20261222200000.mpg";
const size_t NEWS_SIZE = 300000;
const char *const SYNTH = "2001_20261221120000.mpg";
const uint64_t SYNTH_SIZE = 1000003;
/* A host name no resolver takes: its one label is 70 bytes long. */
const std::string kUnresolvableHost(70, 'm');

class ReleaseTest : public ::testing::TestWithParam<Release> {
protected:
    ztest::temp_dir home, root;
    ztest::simulator sim;
    std::string news;

    void SetUp() override
    {
        news = noise(NEWS_SIZE, 11);
        ASSERT_TRUE(ztest::write_file(root.path + "/" + NEWS, news));
        ASSERT_TRUE(ztest::write_file(root.path + "/" + NEWS + ".meta",
                                      "title = Evening News\n"
                                      "subtitle = Part One\n"
                                      "description = Caf\xc3\xa9 talk\n"
                                      "category = News\n"
                                      "recstart = 2026-12-22T20:00:00Z\n"
                                      "recend = 2026-12-22T20:30:00Z\n"
                                      "commbreaks = 4:100, 5:200\n"
                                      "seektable = every 10 frames ~ 6000 bytes\n"));
        start(&sim, {"--root", root.path, "--synthetic",
                     std::string(SYNTH) + ":" + std::to_string(SYNTH_SIZE)});
    }

    /* Starts a simulator of this test's release with the given arguments. */
    void start(ztest::simulator *p_sim, std::vector<std::string> args)
    {
        args.insert(args.end(), {"--release", GetParam().name, "--hostname", kUnresolvableHost});
        std::string why;
        ASSERT_TRUE(p_sim->start(MYTHSIM_BIN, args, &why)) << GetParam().name << ": " << why;
    }

    ztest::env_list env() const
    {
        return {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}, {"TERM", "dumb"}};
    }

    run_result zem(std::vector<std::string> args, int i_deadline_s = 60) const
    {
        args.insert(args.begin(), {ZEM_BIN, "--network-timeout", "10000"});
        return ztest::run(args, env(), i_deadline_s);
    }

    std::string backend(const ztest::simulator &s) const
    {
        return "myth://127.0.0.1:" + std::to_string(s.port) + "/";
    }
    std::string url(const std::string &file) const { return backend(sim) + file; }
};

/* The listing has one item per recording, each with a URI that opens on
 * this machine and gives the recording's first bytes, and the sidecar's
 * names and times read from the release's record layout. */
TEST_P(ReleaseTest, ListGivesItemsThatOpen)
{
    const Release &rel = GetParam();
    run_result r = zem({"-vv", "--mythbackend-url", backend(sim), "list", "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    std::vector<std::string> uris = listed_uris(r.out);
    ASSERT_EQ(uris.size(), 2u) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out,
                         "{\"uri\":\"" + url(NEWS) + "\",\"name\":\"Evening News: Part One\","
                         "\"type\":\"file\",\"duration\":1800000000,\"meta\":{\"Description\":"
                         "\"Caf\xc3\xa9 talk\",\"Genre\":\"News\",\"Album\":\"Evening News\","
                         "\"ArtworkURL\":\"" + url(NEWS) + ".png\"}}"))
        << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "{\"uri\":\"" + url(SYNTH) + "\",\"name\":\"2001_20261221120000: \""))
        << rel.name << "\n" << describe(r);
    EXPECT_FALSE(contains(r.out, kUnresolvableHost)) << rel.name << "\n" << describe(r);
    /* From 0.28 the listed path names carried the host name, which is no
     * host name a resolver takes: nobody was asked about it. */
    EXPECT_FALSE(contains(r.err, "backend " + kUnresolvableHost)) << rel.name << "\n" << describe(r);

    for (const std::string &uri : uris) {
        const bool b_news = uri == url(NEWS);
        const std::string want = b_news ? news.substr(0, 70000) : synthetic_bytes(0, 70000);
        std::string out = home.path + "/listed.mpg";
        run_result p = zem({"play", uri, "-o", out, "--max-bytes", "70000"});
        EXPECT_EQ(p.status, 0) << rel.name << ": " << uri << "\n" << describe(p);
        EXPECT_TRUE(ztest::read_file(out) == want) << rel.name << ": " << uri << ": content differs";
    }
}

/* The information panel shows the version the backend settled on, and the
 * record's names and the file size read in that version's forms. */
TEST_P(ReleaseTest, InfoShowsTheSettledVersion)
{
    const Release &rel = GetParam();
    run_result r = zem({"info", url(NEWS), "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    const std::string fragments[] = {
        "{\"category\":\"MythTV\",\"name\":\"Myth Protocol\",\"value\":\"" +
            std::to_string(rel.proto) + "\"}",
        "{\"category\":\"MythTV\",\"name\":\"Title\",\"value\":\"Evening News\"}",
        "{\"category\":\"MythTV\",\"name\":\"Sub title\",\"value\":\"Part One\"}",
        "\"size\":300000,",
    };
    for (const std::string &f : fragments)
        EXPECT_TRUE(contains(r.out, f)) << rel.name << ": " << f << "\n" << describe(r);

    r = zem({"info", url(NEWS)});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "Myth Protocol:")) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, std::to_string(rel.proto))) << rel.name << "\n" << describe(r);
}

/* Whole recordings, small and large reads, and seeks, byte for byte. */
TEST_P(ReleaseTest, PlayIsByteExact)
{
    const Release &rel = GetParam();
    const std::string synth = synthetic_bytes(0, SYNTH_SIZE);
    struct row {
        const char *name;
        std::string file;
        std::vector<std::string> options;
        std::string expected;
    } rows[] = {
        {"whole recording", NEWS, {}, news},
        {"small reads", NEWS, {"--read-size", "777"}, news},
        {"seek", NEWS, {"--seek", "123457"}, news.substr(123457)},
        {"seek to the end", NEWS, {"--seek", std::to_string(NEWS_SIZE)}, ""},
        {"bounded read after a seek", NEWS, {"--seek", "1000", "--max-bytes", "70000"},
         news.substr(1000, 70000)},
        {"synthetic of an odd size", SYNTH, {}, synth},
        {"synthetic from a seek", SYNTH, {"--seek", "654321", "--read-size", "100000"},
         synth.substr(654321)},
    };
    for (const row &w : rows) {
        const std::string label = std::string(rel.name) + ": " + w.name;
        std::string out = home.path + "/out.mpg";
        std::vector<std::string> args = {"play", url(w.file), "-o", out};
        args.insert(args.end(), w.options.begin(), w.options.end());
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << label << "\n" << describe(r);
        std::string got = ztest::read_file(out);
        EXPECT_EQ(got.size(), w.expected.size()) << label << "\n" << describe(r);
        EXPECT_TRUE(got == w.expected) << label << ": content differs";
    }
}

/* A recording still being written (about 2 s of growth) is read to its
 * true end: on 0.28 and later a block asked for at the current end is
 * answered 0 at once, which must not end the stream early. */
TEST_P(ReleaseTest, GrowingRecordingIsReadToItsEnd)
{
    const Release &rel = GetParam();
    const uint64_t i_size = 600001;
    ztest::simulator growing;
    start(&growing, {"--synthetic", std::string(SYNTH) + ":" + std::to_string(i_size), "--grow",
                     std::string(SYNTH) + ":300000"});
    std::string out = home.path + "/growing.mpg";
    run_result r = zem({"play", backend(growing) + SYNTH, "-o", out}, 90);
    EXPECT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    std::string got = ztest::read_file(out);
    EXPECT_EQ(got.size(), (size_t)i_size) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(got == synthetic_bytes(0, i_size)) << rel.name << ": content differs";
}

/* On every release a command that succeeds prints nothing on stderr, even
 * where the version is negotiated (a refusal first) and with a seekpoint;
 * a recording the backend does not have (0.23 and 0.24 open it with size
 * 0), a URL without a file name and a seek past the end fail and say why. */
TEST_P(ReleaseTest, QuietSuccessAndFailuresThatSayWhy)
{
    const Release &rel = GetParam();
    std::string out = home.path + "/q.mpg";
    const std::vector<std::string> quiet[] = {
        {"--mythbackend-url", backend(sim), "list"},
        {"info", url(NEWS)},
        {"play", url(NEWS), "-o", out, "--seekpoint", "1"},
    };
    for (const std::vector<std::string> &args : quiet) {
        run_result r = zem(args);
        EXPECT_EQ(r.status, 0) << rel.name << ": " << args[0] << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << rel.name << ": " << args[0] << "\n" << describe(r);
    }

    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {"info of a missing recording", {"info", url("1001_20000101000000.mpg")},
         "zem: cannot open " + url("1001_20000101000000.mpg") +
             ": the backend has no recording 1001_20000101000000.mpg\n"},
        {"play of a missing recording", {"play", url("1001_20000101000000.mpg"), "-o", out},
         ": the backend has no recording 1001_20000101000000.mpg\n"},
        {"no file name", {"info", backend(sim)}, "the URL names no recording"},
        {"seek past the end", {"play", url(NEWS), "-o", out, "--seek", "300001"},
         "lies past the end"},
    };
    for (const row &w : rows) {
        ztest::write_file(out, "");
        run_result r = zem(w.args);
        EXPECT_EQ(r.status, 1) << rel.name << ": " << w.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, w.message)) << rel.name << ": " << w.name << "\n" << describe(r);
        EXPECT_FALSE(contains(r.err, "zem: cannot open " + url("1001_20000101000000.mpg") +
                                         ": MythBackend Protocol mismatch"))
            << rel.name << ": " << w.name << "\n" << describe(r);
        EXPECT_EQ(ztest::read_file(out), "") << rel.name << ": " << w.name;
        EXPECT_TRUE(r.out.empty()) << rel.name << ": " << w.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseTest, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
