/*
 * test_releases.cpp: zem against mythsim emulating each MythTV release, as
 * separate processes.
 *
 * Every release from 0.23 to 29, and 30, 31, 32, 34 and 36, is a test case of its own: the listing (its
 * items must open and give the recording's bytes), the information panel
 * (which must show the protocol version the two sides settled on), byte-exact
 * plays with and without a seek, and a recording still being written, read
 * to its true end, and the commercial breaks where the release's best source
 * puts them. Every simulator is given a host name (--hostname) whose one
 * label is longer than 63 bytes, which is no host name: from 0.28 the path
 * names carry it, nobody is asked about it, and the listed items must point
 * at the configured backend. Everything runs on loopback; no name is looked
 * up on the network.
 */
#include "media_read.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <ostream>
#include <sstream>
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
    const char *label; /* a test name part: letters, digits and '_' */
    int proto;         /* what the backend speaks */
    /* Its Services give byte offsets of breaks (not before 0.28, and not
     * on 30 and 31, whose database fault empties every byte lookup). */
    bool b_bytes;
};

const Release kReleases[] = {
    {"0.23", "r0_23", 56, false},    {"0.23.1", "r0_23_1", 23056, false},
    {"0.24", "r0_24", 63, false},    {"0.25", "r0_25", 72, false},
    {"0.26", "r0_26", 75, false},    {"0.27", "r0_27", 77, false},
    {"0.28", "r0_28", 88, true},     {"29", "r29", 91, true},
    {"30", "r30", 91, false},        {"31", "r31", 91, false},
    {"32", "r32", 91, true},         {"34", "r34", 91, true},
    {"36", "r36", 91, true},
};

/* How gtest names a release in its messages. */
void PrintTo(const Release &r, std::ostream *os)
{
    *os << "release " << r.name << " (protocol " << r.proto << ")";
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
                         "\"ArtworkURL\":\"" + url(NEWS) + ".png\"},\"category\":null,"
                         "\"group\":\"Default\",\"flags\":[\"commflagged\"]}"))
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
        {"play", url(NEWS), "-o", out, "--seekpoint", "0"},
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

/* The sample with a real break (frames 75 to 150 at 25 frames a second,
 * in MPEG-2 video whose seek table the sidecar holds). */
const char *const SAMPLE = "1001_20261222200000.mpg";
/* Its true break offsets: the seek table's entries at or before the marks. */
/* The key frames the encoder put at the sample's breaks (frames 75 and 150,
 * where its pictures change), as its timestamps place them. */
const long long SAMPLE_BREAK = 180480, SAMPLE_SHOW = 296288;
/* Where mythsim's seek table of the sample puts them: the entries at or
 * before frames 75 and 150 (its sidecar numbers the key frames by 12, so
 * these are the group starts before the encoder's own key frames). */
const long long TABLE_BREAK = 164500, TABLE_SHOW = 270908;
/* What an estimate from 25 frames a second over its 10 s and 542380 bytes
 * gives for frames 75 and 150. */
const long long SAMPLE_BREAK_EST = 162714, SAMPLE_SHOW_EST = 325428;

/* The JSON of one break seekpoint as zem info --json writes it. */
std::string point_json(const char *psz_name, long long i_offset, const char *psz_source,
                       long long i_time = -1)
{
    return std::string("{\"name\":\"") + psz_name + "\",\"byte_offset\":" +
           std::to_string(i_offset) + ",\"time_offset\":" + std::to_string(i_time) +
           ",\"level\":0,\"source\":\"" + psz_source + "\"}";
}

const std::string kStartJson =
    "{\"name\":\"Start\",\"byte_offset\":0,\"time_offset\":-1,\"level\":0,\"source\":null}";
/* "Start" where the breaks' times are known. */
const std::string kStartTimedJson =
    "{\"name\":\"Start\",\"byte_offset\":0,\"time_offset\":0,\"level\":0,\"source\":null}";

/* Every release places the sample's breaks by its timestamps, at the key
 * frame at or before each break's frame, with that key frame's time; a
 * recording that is no media (the noise) has no time map, and only the
 * Services (0.28 and 29) place its breaks, while older releases give no
 * break seekpoint rather than a false one. --seekpoint then plays from
 * exactly that byte. */
TEST_P(ReleaseTest, BreaksLieWhereTheBestSourceSays)
{
    const Release &rel = GetParam();
    const bool b_services = rel.b_bytes;
    ztest::simulator samples;
    start(&samples, {"--root", ZEM_SAMPLES_DIR});
    const std::string sample_url = backend(samples) + SAMPLE;
    const long long i_break = SAMPLE_BREAK;
    const long long i_show = SAMPLE_SHOW;

    run_result r = zem({"info", sample_url, "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    const std::string points =
        kStartTimedJson + "," + point_json("Commercial", i_break, "timestamps", 3000000) + "," +
        point_json("Show", i_show, "timestamps", 6000000);
    EXPECT_TRUE(contains(r.out, "\"seekpoints\":[" + points + "]")) << rel.name << "\n" << describe(r);

    r = zem({"info", sample_url});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_FALSE(contains(r.out, "(estimated)")) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "#")) << rel.name << ": the break is drawn\n" << describe(r);

    const std::string whole = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE);
    const struct {
        const char *point;
        long long offset;
    } plays[] = {{"1", i_break}, {"2", i_show}};
    for (const auto &p : plays) {
        std::string out = home.path + "/from_point.mpg";
        run_result q = zem({"play", sample_url, "--seekpoint", p.point, "-o", out});
        EXPECT_EQ(q.status, 0) << rel.name << ": seekpoint " << p.point << "\n" << describe(q);
        EXPECT_TRUE(ztest::read_file(out) == whole.substr((size_t)p.offset))
            << rel.name << ": seekpoint " << p.point << " does not start at byte " << p.offset;
    }

    /* The noise has no video: only the Services can place its breaks. */
    r = zem({"info", url(NEWS), "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    std::string want = "\"seekpoints\":[" + kStartJson +
                       (b_services ? "," + point_json("Commercial", 60000, "server") + "," +
                                         point_json("Show", 120000, "server")
                                   : std::string()) +
                       "]";
    EXPECT_TRUE(contains(r.out, want)) << rel.name << "\n" << describe(r);
}

/* The byte offsets of the seekpoints of the title psz_title of a zem info
 * --json document, by name, in order; the source words beside them. */
struct titled_points {
    std::vector<std::pair<std::string, long long>> points;
    std::vector<std::string> sources;
};
titled_points points_of(const std::string &info, const char *psz_title)
{
    titled_points out;
    nlohmann::json doc = nlohmann::json::parse(info, nullptr, false);
    if (!doc.is_object() || !doc["titles"].is_array())
        return out;
    for (const auto &t : doc["titles"])
        if (t["name"] == psz_title)
            for (const auto &p : t["seekpoints"]) {
                out.points.emplace_back(p["name"].get<std::string>(),
                                        p["byte_offset"].get<long long>());
                out.sources.push_back(p["source"].is_string() ? p["source"].get<std::string>()
                                                              : "null");
            }
    return out;
}

/* The file with the bytes [from, to) of each range left out. */
std::string without(const std::string &whole, std::vector<std::pair<long long, long long>> ranges)
{
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    long long at = 0;
    for (const auto &r : ranges) {
        if (r.first > at)
            out += whole.substr((size_t)at, (size_t)(r.first - at));
        at = std::max(at, r.second);
    }
    if (at < (long long)whole.size())
        out += whole.substr((size_t)at);
    return out;
}

/* The words of the SET_BOOKMARK frames of a transcript, one list a frame. */
std::vector<std::vector<std::string>> set_bookmarks(const std::string &transcript)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(" SET_BOOKMARK ");
        if (at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at + 1));
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        out.push_back(w);
    }
    return out;
}

/* The parameters of each request "METHOD /psz_call" of a transcript (the
 * simulator writes a line "http:PORT STATUS METHOD /CALL PARAMS" of each
 * Services request), in order; with b_taken only those answered 200. */
std::vector<std::string> requests(const std::string &transcript, const std::string &call,
                                  const char *psz_method = "POST", bool b_taken = false)
{
    std::vector<std::string> out;
    std::istringstream in(transcript);
    const std::string what = std::string(" ") + psz_method + " /" + call;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 5, "http:") != 0)
            continue;
        if (b_taken && line.find(" 200 ") != line.find(' '))
            continue;
        size_t at = line.find(what);
        if (at == std::string::npos)
            continue;
        at += what.size();
        if (at == line.size())
            out.push_back("");
        else if (line[at] == ' ')
            out.push_back(line.substr(at + 1));
    }
    return out;
}

/* The user's markup of the first sample on each release: the cut list as
 * the title "Cut list" (placed by the release's best source), the bookmark
 * as the resume position that --resume starts at, --skip leaving out
 * exactly the bytes of the breaks and cuts zem info shows, and
 * myth-save-position storing where a play stopped in the release's
 * SET_BOOKMARK form, which the next --resume continues from; a play to the
 * end clears it. */
TEST_P(ReleaseTest, CutListResumeSkipAndSavedPosition)
{
    const Release &rel = GetParam();
    /* Byte offsets from the Services: 0.28 on, but for the releases whose
     * byte lookups come back empty. */
    const bool b_services = rel.b_bytes;
    const std::string whole = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE);
    ASSERT_FALSE(whole.empty());
    ztest::temp_dir markup_root;
    ASSERT_TRUE(ztest::write_file(markup_root.path + "/" + SAMPLE, whole));
    std::string meta = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE + ".meta");
    meta += "cutlist = 1:204, 0:240\nbookmark = 96\n";
    ASSERT_TRUE(ztest::write_file(markup_root.path + "/" + SAMPLE + ".meta", meta));
    const std::string transcript = home.path + "/transcript.txt";
    ztest::simulator markup;
    start(&markup, {"--root", markup_root.path, "--transcript", transcript});
    const std::string u = backend(markup) + SAMPLE;

    run_result r = zem({"info", u, "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    titled_points cuts = points_of(r.out, "Cut list");
    ASSERT_EQ(cuts.points.size(), 2u) << rel.name << "\n" << describe(r);
    EXPECT_EQ(cuts.points[0].first, "Cut") << rel.name;
    EXPECT_EQ(cuts.points[1].first, "Keep") << rel.name;
    /* By the recording's timestamps on every release: the key frames at
     * or before frames 204 and 240 (frames 198 and 234). */
    EXPECT_EQ(cuts.points[0].second, 407396) << rel.name;
    EXPECT_EQ(cuts.points[1].second, 493500) << rel.name;
    for (const std::string &src : cuts.sources)
        EXPECT_EQ(src, "timestamps") << rel.name;
    titled_points breaks = points_of(r.out, "Cuts");
    ASSERT_EQ(breaks.points.size(), 3u) << rel.name << "\n" << describe(r);

    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc["resume"].is_object()) << rel.name << "\n" << describe(r);
    EXPECT_EQ(doc["resume"]["source"], "bookmark") << rel.name;
    long long i_resume = doc["resume"]["byte_offset"].get<long long>();
    /* 29 on maps frame 96 through its seek table where its byte lookups
     * answer; the others estimate it. */
    if (rel.proto == 91 && rel.b_bytes) {
        EXPECT_EQ(i_resume, 200220) << rel.name;
    }
    EXPECT_GT(i_resume, 150000) << rel.name;
    EXPECT_LT(i_resume, 260000) << rel.name;
    /* Its time, from the recording's timestamps: the key frame's. */
    long long i_resume_us = doc["resume"]["time_offset"].get<long long>();
    EXPECT_GT(i_resume_us, 0) << rel.name;
    EXPECT_LE(i_resume_us, 96 * 40000) << rel.name;
    r = zem({"info", u});
    EXPECT_TRUE(contains(r.out, "  Resume:        byte " + std::to_string(i_resume) + " at "))
        << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, " s (bookmark)\n")) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "Title 1: \"Cut list\" (menu), 2 seekpoints\n"))
        << rel.name << "\n" << describe(r);

    const std::string out = home.path + "/markup.mpg";
    r = zem({"play", u, "--resume", "-o", out});
    EXPECT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == whole.substr((size_t)i_resume))
        << rel.name << ": --resume does not start at byte " << i_resume;

    std::pair<long long, long long> commercial = {breaks.points[1].second,
                                                  breaks.points[2].second};
    std::pair<long long, long long> cut = {cuts.points[0].second, cuts.points[1].second};
    const struct {
        const char *what;
        std::vector<std::pair<long long, long long>> ranges;
    } skips[] = {{"commercials", {commercial}}, {"cuts", {cut}}, {"all", {commercial, cut}}};
    /* The kept bytes are remuxed to close the gaps in time: read back, the
     * result holds the packets of the file less the ranges, unchanged, and
     * plays with no step in time a player would wait out. */
    for (const auto &k : skips) {
        r = zem({"-v", "play", u, "--skip", k.what, "--read-size", "10000", "-o", out});
        EXPECT_EQ(r.status, 0) << rel.name << " --skip " << k.what << "\n" << describe(r);
        ztest::media_read got = ztest::read_media(ztest::read_file(out));
        ztest::media_read want = ztest::read_media(without(whole, k.ranges));
        ASSERT_TRUE(got.b_ok && want.b_ok) << rel.name << " --skip " << k.what;
        EXPECT_EQ(ztest::packets_differ(got, want, ztest::remux_dropped(r.err)), "")
            << rel.name << ": --skip " << k.what << " leaves out other packets";
        EXPECT_LT(got.largest_step('v'), 200000) << rel.name << " --skip " << k.what;
        EXPECT_GT(want.largest_step('v'), 1000000) << rel.name << " --skip " << k.what;
    }
    /* Nothing is written with myth-save-position off. */
    auto written = [&]() {
        std::string t = ztest::read_file(transcript);
        return set_bookmarks(t).size() + requests(t, "Dvr/SetSavedBookmark").size() +
               requests(t, "Dvr/SetLastPlayPos").size() +
               requests(t, "Dvr/UpdateRecordedWatchedStatus").size();
    };
    EXPECT_EQ(written(), 0u) << rel.name << ": markup written with myth-save-position off";

    /* Stopped at byte 100000 with the setting on: the bookmark is stored,
     * by SET_BOOKMARK in the release's form, or from 0.28.1 (29 here) by
     * Dvr/SetSavedBookmark with the frame (no offset type, which the
     * database fault of 29-31 leaves working); from 32 the last play
     * position as well, at the same frame. The next resume starts at or a
     * little before where the play stopped. */
    const bool b_saved_call = rel.proto == 91;
    const bool b_last_play = rel.proto == 91 && !contains("29 30 31", rel.name);
    const std::string key = "RecordedId=1&";
    ASSERT_EQ(zem({"config", "set", "myth-save-position", "1"}).status, 0);
    r = zem({"play", u, "--max-bytes", "100000", "-o", out});
    EXPECT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_EQ(r.err, "") << rel.name << "\n" << describe(r);
    std::string t = ztest::read_file(transcript);
    std::vector<std::vector<std::string>> stored = set_bookmarks(t);
    size_t i_words = rel.proto >= 77 && rel.proto != 23056 ? 4u : 5u;
    std::string frame;
    if (b_saved_call) {
        EXPECT_TRUE(stored.empty()) << rel.name << "\n" << t;
        std::vector<std::string> sets = requests(t, "Dvr/SetSavedBookmark");
        ASSERT_EQ(sets.size(), 1u) << rel.name << "\n" << t;
        ASSERT_EQ(sets[0].compare(0, key.size() + 7, key + "Offset="), 0) << sets[0];
        frame = sets[0].substr(key.size() + 7);
        EXPECT_GT(std::stoll(frame), 0) << rel.name;
        /* asked on every release of protocol 91 (on 32 at the status
         * port, which lacks it, then at the newer server), taken from 32 */
        std::vector<std::string> asked_last = requests(t, "Dvr/SetLastPlayPos");
        EXPECT_FALSE(asked_last.empty()) << rel.name << "\n" << t;
        for (const std::string &p : asked_last)
            EXPECT_EQ(p, key + "Offset=" + frame) << rel.name;
        EXPECT_EQ(requests(t, "Dvr/SetLastPlayPos", "POST", true).size(), b_last_play ? 1u : 0u)
            << rel.name << "\n" << t;
    } else {
        ASSERT_EQ(stored.size(), 1u) << rel.name << "\n" << t;
        const std::vector<std::string> &w = stored[0];
        ASSERT_EQ(w.size(), i_words) << rel.name;
        EXPECT_EQ(w[1], "1001") << rel.name;
        if (rel.proto < 66 || rel.proto == 23056) {
            EXPECT_EQ(w[3], "0") << rel.name << ": the high half of a small frame";
        } else if (rel.proto < 77) {
            EXPECT_EQ(w[4], "0") << rel.name << ": the word a 0.25 or 0.26 backend ignores";
        }
    }
    EXPECT_TRUE(requests(t, "Dvr/UpdateRecordedWatchedStatus").empty()) << rel.name;

    r = zem({"info", u, "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc["resume"].is_object()) << rel.name << "\n" << describe(r);
    EXPECT_EQ(doc["resume"]["source"], b_last_play ? "lastplaypos" : "bookmark")
        << rel.name;
    long long i_saved = doc["resume"]["byte_offset"].get<long long>();
    EXPECT_LE(i_saved, 100000) << rel.name;
    EXPECT_GT(i_saved, 100000 - 30000) << rel.name << ": within a group of pictures";
    r = zem({"play", u, "--resume", "-o", out});
    EXPECT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_EQ(r.err, "") << rel.name << "\n" << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == whole.substr((size_t)i_saved)) << rel.name;

    /* That play reached the end: the bookmark (and the last play position)
     * cleared, and from 0.28 the recording marked watched. */
    t = ztest::read_file(transcript);
    stored = set_bookmarks(t);
    if (b_saved_call) {
        EXPECT_TRUE(stored.empty()) << rel.name << "\n" << t;
        EXPECT_EQ(requests(t, "Dvr/SetSavedBookmark"),
                  (std::vector<std::string>{key + "Offset=" + frame, key + "Offset=0"}))
            << rel.name;
        /* cleared where the record flagged one */
        std::vector<std::string> last = requests(t, "Dvr/SetLastPlayPos", "POST", true);
        std::vector<std::string> want_last;
        if (b_last_play)
            want_last = {key + "Offset=" + frame, key + "Offset=0"};
        EXPECT_EQ(last, want_last) << rel.name;
    } else {
        ASSERT_EQ(stored.size(), 2u) << rel.name;
        ASSERT_EQ(stored[1].size(), i_words) << rel.name;
        EXPECT_EQ(stored[1][3], "0") << rel.name << ": frame 0 clears the bookmark";
        if (rel.proto < 66 || rel.proto == 23056) {
            EXPECT_EQ(stored[1][4], "0") << rel.name << ": the low half of frame 0";
        }
    }
    EXPECT_EQ(requests(t, "Dvr/UpdateRecordedWatchedStatus"),
              rel.proto >= 88 && rel.proto != 23056 ? std::vector<std::string>{key + "Watched=true"}
                                                    : std::vector<std::string>{})
        << rel.name << "\n" << t;
    /* Without the bookmark flag the bookmark is not asked for. */
    auto asked = [&]() {
        std::string text = ztest::read_file(transcript);
        size_t n = 0;
        for (size_t at = text.find(" QUERY_BOOKMARK "); at != std::string::npos;
             at = text.find(" QUERY_BOOKMARK ", at + 1))
            n++;
        return n + requests(text, "Dvr/GetLastPlayPos", "GET").size();
    };
    size_t i_asked = asked();
    r = zem({"info", u, "--json"});
    doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc["resume"].is_null()) << rel.name << "\n" << describe(r);
    EXPECT_EQ(asked(), i_asked) << rel.name << ": a resume position asked without the flag";
    size_t i_written = written();
    r = zem({"-v", "play", u, "--resume", "--max-bytes", "10", "-o", out});
    EXPECT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.err, "no resume position: playing from the start")) << describe(r);
    /* Stopped at frame 0 with no bookmark to clear, and watched already:
     * nothing is sent. */
    EXPECT_EQ(written(), i_written) << rel.name;
}

/* zem channels lists the backend's channels from the Services (0.25 on);
 * an older backend has none to ask, which zem says in one line. */
TEST_P(ReleaseTest, ChannelsFromTheServices)
{
    const Release &rel = GetParam();
    const bool b_services = rel.proto >= 72 && rel.proto != 23056;
    run_result r = zem({"--mythbackend-url", backend(sim), "channels", "--json"});
    if (!b_services) {
        EXPECT_EQ(r.status, 1) << rel.name << "\n" << describe(r);
        EXPECT_TRUE(r.out.empty()) << rel.name << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "zem: the channels cannot be listed: the backend (protocol " +
                                        std::to_string(rel.proto) +
                                        ") has no Services API, so no channel list\n"))
            << rel.name << "\n" << describe(r);
        return;
    }
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    const std::string live = "mythlivetv://127.0.0.1:" + std::to_string(sim.port) + "/";
    EXPECT_EQ(r.out, "[{\"number\":\"1\",\"name\":\"Simulated 1\",\"callsign\":\"SIM1\","
                     "\"chanid\":\"1001\",\"uri\":\"" + live + "1\"},"
                     "{\"number\":\"1\",\"name\":\"Simulated 1\",\"callsign\":\"SIM1\","
                     "\"chanid\":\"2001\",\"uri\":\"" + live + "1\"}]\n")
        << rel.name << "\n" << describe(r);
    r = zem({"--mythbackend-url", backend(sim), "channels"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "SIM1") && contains(r.out, live + "1\n"))
        << rel.name << "\n" << describe(r);
}

/* A folder with the sample's metadata and its bytes with every transport
 * packet's sync byte cleared: still the same size and video sequence
 * header (what the estimate reads), but no container for the time map. */
std::string root_without_timestamps(const ztest::temp_dir &dir)
{
    std::string bytes = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE);
    for (size_t i = 0; i < bytes.size(); i += 188)
        if (bytes[i] == 0x47)
            bytes[i] = 0;
    std::string meta = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE + ".meta");
    EXPECT_TRUE(ztest::write_file(dir.path + "/" + SAMPLE, bytes));
    EXPECT_TRUE(ztest::write_file(dir.path + "/" + SAMPLE + ".meta", meta));
    return dir.path;
}

/* When the best source fails or answers nothing, the next one places the
 * breaks: the seek-table query where the backend answers it (mythsim's
 * default), then the recording's timestamps, the Services seek table (29
 * only), then the estimate. The rows after the first two read a copy of
 * the sample that has no timestamps to read. */
TEST(BreakSources, EachFailureFallsToTheNextSource)
{
    const std::string byte_exact[] = {point_json("Commercial", TABLE_BREAK, "index-mapped"),
                                      point_json("Show", TABLE_SHOW, "index-mapped")};
    const std::string estimated[] = {
        point_json("Commercial", SAMPLE_BREAK_EST, "estimated", 3000000),
        point_json("Show", SAMPLE_SHOW_EST, "estimated", 6000000)};
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string commercial, show;
        bool b_timestamps; /* the sample as it is, else the copy without them */
    } rows[] = {
        {"the seek-table query answered", {},
         point_json("Commercial", TABLE_BREAK, "index"), point_json("Show", TABLE_SHOW, "index"),
         true},
        {"the timestamps, before the Services", {"--release", "29"},
         point_json("Commercial", SAMPLE_BREAK, "timestamps", 3000000),
         point_json("Show", SAMPLE_SHOW, "timestamps", 6000000), true},
        {"an empty cut list in bytes",
         {"--release", "29", "--services-fault", "GetRecordedCommBreak:1:empty"}, byte_exact[0],
         byte_exact[1]},
        {"a malformed cut list",
         {"--release", "29", "--services-fault", "GetRecordedCommBreak:1:malformed"},
         byte_exact[0], byte_exact[1]},
        {"a huge cut list", {"--release", "29", "--services-fault", "GetRecordedCommBreak:1:huge"},
         byte_exact[0], byte_exact[1]},
        {"a cut list cut short",
         {"--release", "29", "--services-fault", "GetRecordedCommBreak:1:cut"}, byte_exact[0],
         byte_exact[1]},
        {"an HTTP error",
         {"--release", "29", "--services-fault", "GetRecordedCommBreak:1:status-500"},
         byte_exact[0], byte_exact[1]},
        {"a redirect to another host",
         {"--release", "29", "--services-fault", "GetRecordedCommBreak:1:redirect-away"},
         byte_exact[0], byte_exact[1]},
        {"a silent Services call",
         {"--release", "29", "--services-fault", "GetRecordedCommBreak:1:silent"}, byte_exact[0],
         byte_exact[1]},
        {"every Services call failing",
         {"--release", "29", "--services-fault", "any:1+:status-503"},
         estimated[0], estimated[1]},
        {"32: the status port lacks the call, the newer server at + 200 has it",
         {"--release", "32", "--services-fault", "GetRecordedCommBreak:1+:status-404"},
         point_json("Commercial", TABLE_BREAK, "server"),
         point_json("Show", TABLE_SHOW, "server")},
        {"32: the status port answers another shape, the newer server the cut list",
         {"--release", "32", "--services-fault", "GetRecordedCommBreak:1+:malformed"},
         point_json("Commercial", TABLE_BREAK, "server"),
         point_json("Show", TABLE_SHOW, "server")},
        {"31: the offset fault empties every byte lookup",
         {"--release", "31"},
         estimated[0], estimated[1]},
        {"0.28 has no seek table to fall back to",
         {"--release", "0.28", "--services-fault", "GetRecordedCommBreak:1:empty"}, estimated[0],
         estimated[1]},
    };
    ztest::temp_dir plain;
    const std::string plain_root = root_without_timestamps(plain);
    for (const auto &w : rows) {
        ztest::simulator sim;
        std::vector<std::string> args = {"--root", w.b_timestamps ? ZEM_SAMPLES_DIR : plain_root};
        args.insert(args.end(), w.args.begin(), w.args.end());
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, args, &why)) << w.name << ": " << why;
        ztest::temp_dir home;
        run_result r = ztest::run(
            {ZEM_BIN, "--network-timeout", "1500", "info", "--json",
             "myth://127.0.0.1:" + std::to_string(sim.port) + "/" + SAMPLE},
            {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}}, 60);
        ASSERT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        const bool b_timed = w.commercial.find("\"time_offset\":-1") == std::string::npos;
        EXPECT_TRUE(contains(r.out, "\"seekpoints\":[" + (b_timed ? kStartTimedJson : kStartJson) +
                                        "," + w.commercial + "," + w.show + "]"))
            << w.name << "\n" << describe(r);
    }
}

/* The H.264 transport stream keeps its breaks on every release: 25-frame
 * groups from 0 s, so frames 60 and 140 lie in the groups of 2 s and 5 s,
 * whose key frames its timestamps place. --start plays byte for byte from
 * the key frame at or before the time; a time past the end, or a
 * recording without timestamps, fails naming why. */
TEST_P(ReleaseTest, TimeMapPlacesBreaksAndStarts)
{
    const Release &rel = GetParam();
    ztest::temp_dir root;
    const std::string h264 = "1004_20261224200000.ts";
    const std::string bytes = ztest::read_file(std::string(ZEM_TIMEMAP_DATA) + "/ts_h264.ts");
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(ztest::write_file(root.path + "/" + h264, bytes));
    ASSERT_TRUE(ztest::write_file(root.path + "/" + h264 + ".meta",
                                  "title = Moving Pattern\ncommbreaks = 4:60, 5:140\n"));
    ASSERT_TRUE(ztest::write_file(root.path + "/" + SAMPLE,
                                  ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE)));
    ztest::simulator media;
    start(&media, {"--root", root.path});

    run_result r = zem({"info", backend(media) + h264, "--json"});
    ASSERT_EQ(r.status, 0) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "\"seekpoints\":[" + kStartTimedJson + "," +
                                    point_json("Commercial", 62604, "timestamps", 2000000) + "," +
                                    point_json("Show", 173148, "timestamps", 5000000) + "]"))
        << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "\"size\":299296,\"duration\":8000000,"))
        << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.out, "\"media\":{\"video\":{\"codec\":\"h264\",\"width\":320,"
                                "\"height\":240,\"fps\":25.000},\"audio\":{\"codec\":\"mp2\","
                                "\"rate\":48000,\"channels\":1}}}"))
        << rel.name << "\n" << describe(r);

    /* At or before: 6 s is a key frame of the sample (frame 150), 5.9 s
     * lies in the group before it (frame 147). */
    const std::string whole = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE);
    const struct {
        const char *time;
        size_t byte;
    } starts[] = {{"6", 296288}, {"0:05.9", 288580}, {"0", 0}};
    for (const auto &st : starts) {
        std::string out = home.path + "/from_time.mpg";
        run_result q = zem({"play", backend(media) + SAMPLE, "--start", st.time, "-o", out});
        EXPECT_EQ(q.status, 0) << rel.name << " --start " << st.time << "\n" << describe(q);
        EXPECT_TRUE(ztest::read_file(out) == whole.substr(st.byte))
            << rel.name << ": --start " << st.time << " does not start at byte " << st.byte;
    }
    r = zem({"play", backend(media) + SAMPLE, "--start", "10.5", "-o", home.path + "/x"});
    EXPECT_EQ(r.status, 1) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.err, "at 10.500 s: time 10.500000 s lies past the recording's end "
                                "(10.000000 s)\n"))
        << rel.name << "\n" << describe(r);

    /* The noise of the simulator's own library is no media. */
    r = zem({"play", url(NEWS), "--start", "1", "-o", home.path + "/x"});
    EXPECT_EQ(r.status, 1) << rel.name << "\n" << describe(r);
    EXPECT_TRUE(contains(r.err, "zem: cannot start " + url(NEWS) +
                                    " at 1.000 s: the recording's timestamps could not be read"))
        << rel.name << "\n" << describe(r);
}

/* Where the backend keeps a last play position (MythTV 32 on) it wins
 * over the bookmark. */
TEST(Resume, LastPlayPositionWinsOverTheBookmark)
{
    const std::string whole = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE);
    ztest::temp_dir root, home;
    ASSERT_TRUE(ztest::write_file(root.path + "/" + SAMPLE, whole));
    std::string meta = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE + ".meta");
    ASSERT_TRUE(ztest::write_file(root.path + "/" + SAMPLE + ".meta",
                                  meta + "bookmark = 96\nlastplaypos = 150\n"));
    ztest::env_list env = {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}};
    for (const char *psz_release : {"29", "34"}) {
        ztest::simulator sim;
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN, {"--root", root.path, "--release", psz_release}, &why))
            << psz_release << ": " << why;
        const std::string u = "myth://127.0.0.1:" + std::to_string(sim.port) + "/" + SAMPLE;
        run_result r = ztest::run({ZEM_BIN, "--network-timeout", "5000", "info", "--json", u},
                                  env, 60);
        ASSERT_EQ(r.status, 0) << psz_release << "\n" << describe(r);
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc["resume"].is_object()) << psz_release << "\n" << describe(r);
        /* 29 keeps no last play position: its bookmark (frame 96) stands,
         * at the key frame of frame 87; from 32 frame 150 wins, which is a
         * key frame (the recording's timestamps place both). */
        bool b_last = std::string(psz_release) != "29";
        EXPECT_EQ(doc["resume"]["source"], b_last ? "lastplaypos" : "bookmark") << psz_release;
        long long i_byte = doc["resume"]["byte_offset"].get<long long>();
        EXPECT_EQ(i_byte, b_last ? 296288 : 200220) << psz_release;
        std::string out = home.path + "/out.mpg";
        r = ztest::run({ZEM_BIN, "--network-timeout", "5000", "play", u, "--resume", "-o", out},
                       env, 60);
        EXPECT_EQ(r.status, 0) << psz_release << "\n" << describe(r);
        EXPECT_TRUE(ztest::read_file(out) == whole.substr((size_t)i_byte)) << psz_release;
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseTest, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
