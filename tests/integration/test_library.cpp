/*
 * test_library.cpp: the library as a household sees it, zem against mythsim
 * emulating each MythTV release from 0.23 to 36, as separate processes (36
 * requiring a login from everyone, which the settings hold).
 *
 * One folder of recordings in several groups with flags set by their
 * sidecars: live TV buffers (LiveTV), a deleted recording (Deleted) and one
 * whose delete is pending are left out; --group and myth-groups list other
 * groups instead; myth-folders puts the items in folders by group or by
 * series; each item carries its group and its flags, read from the
 * release's record layout and flag bits (a recording still growing is "in
 * use, recording" in the bit of its release). The breaks come from the
 * Services where the release gives byte offsets, through the login on 36.
 * With myth-save-position on, a play to the end marks the recording
 * watched (0.28 on) and clears its bookmark, which the next list shows.
 * Everything runs on loopback.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ztest::contains;
using ztest::describe;
using ztest::listed_uris;
using ztest::noise;
using ztest::run_result;

struct Release {
    const char *name;  /* as mythsim --release takes it */
    const char *label; /* a test name part */
    /* Its Services give byte offsets of breaks (0.28 on, but for 30 and
     * 31, whose database fault empties every byte lookup), and set the
     * watched status (0.28 on). */
    bool b_bytes;
    bool b_watched;
    /* Every Services call needs a login (36 with APIAuthReqd ALL). */
    bool b_login;
};

const Release kReleases[] = {
    {"0.23", "r0_23", false, false, false}, {"0.23.1", "r0_23_1", false, false, false},
    {"0.24", "r0_24", false, false, false}, {"0.25", "r0_25", false, false, false},
    {"0.26", "r0_26", false, false, false}, {"0.27", "r0_27", false, false, false},
    {"0.28", "r0_28", true, true, false},   {"29", "r29", true, true, false},
    {"30", "r30", false, true, false},      {"31", "r31", false, true, false},
    {"32", "r32", true, true, false},       {"34", "r34", true, true, false},
    {"36", "r36", true, true, true},
};

const char *const kPassword = "library-login-secret";

void PrintTo(const Release &r, std::ostream *os)
{
    *os << "release " << r.name;
}

/* The household's recordings: file name and sidecar. */
const char *const NEWS1 = "1001_20261222200000.mpg";
const char *const NEWS2 = "1001_20261223200000.mpg";
const char *const KIDS = "1003_20261220100000.mpg";
const char *const LIVE1 = "1004_20261224182700.mpg";
const char *const LIVE2 = "1004_20261224190000.mpg";
const char *const DELETED = "1005_20261201210000.mpg";
const char *const PENDING = "1006_20261202210000.mpg";
/* A synthetic recording that grows through the whole test. */
const char *const GROWING = "2001_20261221120000.mpg";

struct Sidecar {
    const char *file;
    const char *text;
};

const Sidecar kLibrary[] = {
    {NEWS1, "title = Evening News\nsubtitle = One\ncommbreaks = 4:100, 5:200\nwatched = 1\n"
            "seektable = every 10 frames ~ 150 bytes\n"},
    {NEWS2, "title = Evening News\nsubtitle = Two\n"
            "flags = bookmark, cutlist flagging preserved autoexpire repeat transcoded\n"},
    {KIDS, "title = Cartoon Hour\nsubtitle = Hats\nrecgroup = Kids\nwatched = yes\n"},
    {LIVE1, "title = Zem Five Live\nsubtitle = Slot 18:27\nrecgroup = LiveTV\nflags = autoexpire\n"},
    {LIVE2, "title = Zem Five Live\nsubtitle = Slot 19:00\nrecgroup = LiveTV\n"},
    {DELETED, "title = Old Film\nrecgroup = Deleted\nwatched = 1\n"},
    {PENDING, "title = Going Away\nflags = deletepending\n"},
};

/* The JSON object of the listed item whose URI is uri: from its "uri" to
 * the next item's; empty when it is not listed. */
std::string item_json(const std::string &json, const std::string &uri)
{
    size_t i = json.find("{\"uri\":\"" + uri + "\"");
    if (i == std::string::npos)
        return std::string();
    size_t j = json.find("{\"uri\":", i + 1);
    return json.substr(i, j == std::string::npos ? std::string::npos : j - i);
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

class LibraryTest : public ::testing::TestWithParam<Release> {
protected:
    ztest::temp_dir home, root;
    ztest::simulator sim;

    void SetUp() override
    {
        uint32_t seed = 1;
        for (const Sidecar &s : kLibrary) {
            ASSERT_TRUE(ztest::write_file(root.path + "/" + s.file, noise(4096, seed++)));
            ASSERT_TRUE(ztest::write_file(root.path + "/" + s.file + ".meta", s.text));
        }
        start(&sim, {"--root", root.path, "--synthetic", std::string(GROWING) + ":100000000",
                     "--grow", std::string(GROWING) + ":1000"});
        if (GetParam().b_login) {
            set("myth-services-user", "admin");
            set("myth-services-password", kPassword);
        }
    }

    /* Starts a simulator of this test's release, with its login. */
    void start(ztest::simulator *p_sim, std::vector<std::string> args) const
    {
        args.insert(args.end(), {"--release", GetParam().name});
        if (GetParam().b_login)
            args.insert(args.end(), {"--api-auth", "ALL", "--api-password", kPassword});
        std::string why;
        ASSERT_TRUE(p_sim->start(MYTHSIM_BIN, args, &why)) << GetParam().name << ": " << why;
    }

    ztest::env_list env() const
    {
        return {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}, {"TERM", "dumb"}};
    }

    run_result zem(std::vector<std::string> args, bool b_tty_stderr = false,
                   const ztest::simulator *p_sim = nullptr) const
    {
        const ztest::simulator &s = p_sim != nullptr ? *p_sim : sim;
        args.insert(args.begin(), {ZEM_BIN, "--network-timeout", "10000", "--mythbackend-url",
                                   "myth://127.0.0.1:" + std::to_string(s.port) + "/"});
        return ztest::run(args, env(), 60, b_tty_stderr);
    }

    std::string url(const std::string &file, const ztest::simulator *p_sim = nullptr) const
    {
        const ztest::simulator &s = p_sim != nullptr ? *p_sim : sim;
        return "myth://127.0.0.1:" + std::to_string(s.port) + "/" + file;
    }

    std::vector<std::string> urls(std::vector<std::string> files) const
    {
        for (std::string &f : files)
            f = url(f);
        return sorted(files);
    }

    void set(const char *psz_name, const char *psz_value) const
    {
        run_result r = zem({"config", "set", psz_name, psz_value});
        ASSERT_EQ(r.status, 0) << describe(r);
    }
};

/* By default a household sees neither live TV buffers nor deleted
 * recordings nor one whose delete is pending; every item says its group
 * and its flags, in the release's bits. */
TEST_P(LibraryTest, ListLeavesOutLiveTvDeletedAndPendingWithGroupAndFlags)
{
    run_result r = zem({"list", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_EQ(sorted(listed_uris(r.out)), urls({NEWS1, NEWS2, KIDS, GROWING})) << describe(r);
    const struct {
        const char *file;
        std::string members;
    } rows[] = {
        {NEWS1, "\"category\":null,\"group\":\"Default\",\"flags\":[\"watched\",\"commflagged\"]}"},
        {NEWS2, "\"category\":null,\"group\":\"Default\",\"flags\":[\"bookmark\",\"cutlist\","
                "\"flagging\",\"preserved\",\"autoexpire\",\"repeat\",\"transcoded\"]}"},
        {KIDS, "\"category\":null,\"group\":\"Kids\",\"flags\":[\"watched\"]}"},
        {GROWING, "\"category\":null,\"group\":\"Default\",\"flags\":[\"recording\"]}"},
    };
    for (const auto &w : rows)
        EXPECT_TRUE(contains(item_json(r.out, url(w.file)), w.members))
            << w.file << "\n" << describe(r);
}

/* --group lists one group for the run, hidden groups too; the stored
 * myth-groups lists those it names (and only those), and --group wins
 * over it. A pending delete stays out whatever is asked. */
TEST_P(LibraryTest, GroupsListedOnRequest)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> want;
    } rows[] = {
        {"live TV", {"list", "--json", "--group", "LiveTV"}, {LIVE1, LIVE2}},
        {"deleted", {"list", "--json", "--group", "Deleted"}, {DELETED}},
        {"kids", {"list", "--json", "--group", "Kids"}, {KIDS}},
        {"default, without the pending delete", {"list", "--json", "--group", "Default"},
         {NEWS1, NEWS2, GROWING}},
        {"a group nobody has", {"list", "--json", "--group", "Sport"}, {}},
    };
    for (const auto &w : rows) {
        run_result r = zem(w.args);
        ASSERT_EQ(r.status, 0) << w.name << "\n" << describe(r);
        EXPECT_EQ(sorted(listed_uris(r.out)), urls(w.want)) << w.name << "\n" << describe(r);
    }

    set("myth-groups", " Kids ,LiveTV");
    run_result r = zem({"list", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sorted(listed_uris(r.out)), urls({KIDS, LIVE1, LIVE2})) << describe(r);
    EXPECT_TRUE(contains(item_json(r.out, url(LIVE1)),
                         "\"group\":\"LiveTV\",\"flags\":[\"autoexpire\"]}"))
        << describe(r);
    r = zem({"list", "--json", "--group", "Deleted"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sorted(listed_uris(r.out)), urls({DELETED})) << describe(r);

    r = zem({"list", "--group", "Kids,LiveTV"});
    EXPECT_EQ(r.status, 2) << "one group only\n" << describe(r);

    /* A person at a terminal is told why nothing came. */
    r = zem({"list", "--group", "Sport"}, true);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "") << describe(r);
    EXPECT_TRUE(contains(r.err, "no recordings in the group Sport")) << describe(r);
}

/* Folders by recording group: every item in its group's folder; the text
 * lists each under its folder's heading. */
TEST_P(LibraryTest, FoldersByGroup)
{
    set("myth-folders", "group");
    run_result r = zem({"list", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const struct {
        const char *file;
        const char *category;
    } rows[] = {
        {NEWS1, "\"category\":\"Default\""},
        {NEWS2, "\"category\":\"Default\""},
        {GROWING, "\"category\":\"Default\""},
        {KIDS, "\"category\":\"Kids\""},
    };
    for (const auto &w : rows)
        EXPECT_TRUE(contains(item_json(r.out, url(w.file)), w.category))
            << w.file << "\n" << describe(r);

    r = zem({"list"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "[Kids]\n  Cartoon Hour: Hats")) << describe(r);
    EXPECT_TRUE(contains(r.out, "[Default]\n  ")) << describe(r);
    /* nothing at the top: every line is a heading, an item under one, or
     * the blank line between two folders */
    size_t i_lines = 0;
    for (size_t i = 0; i < r.out.size();) {
        size_t j = r.out.find('\n', i);
        std::string line = r.out.substr(i, j - i);
        EXPECT_TRUE(line.empty() || line[0] == '[' || line.compare(0, 2, "  ") == 0)
            << line << "\n" << describe(r);
        i_lines++;
        i = j == std::string::npos ? r.out.size() : j + 1;
    }
    EXPECT_EQ(i_lines, 7u) << "two headings, four items, one blank line\n" << describe(r);
    EXPECT_EQ(r.out.find("Zem Five Live"), std::string::npos) << describe(r);
}

/* Folders by series: a title with more than one listed recording is a
 * folder; single recordings stay at the top, listed before the folders.
 * Hidden recordings count for nothing: the two live TV buffers share a
 * title but are not listed. */
TEST_P(LibraryTest, FoldersByTitle)
{
    set("myth-folders", "title");
    run_result r = zem({"list", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const struct {
        const char *file;
        const char *category;
    } rows[] = {
        {NEWS1, "\"category\":\"Evening News\""},
        {NEWS2, "\"category\":\"Evening News\""},
        {KIDS, "\"category\":null"},
        {GROWING, "\"category\":null"},
    };
    for (const auto &w : rows)
        EXPECT_TRUE(contains(item_json(r.out, url(w.file)), w.category))
            << w.file << "\n" << describe(r);

    r = zem({"list"});
    ASSERT_EQ(r.status, 0) << describe(r);
    size_t i_folder = r.out.find("\n[Evening News]\n");
    ASSERT_NE(i_folder, std::string::npos) << describe(r);
    EXPECT_LT(r.out.find("Cartoon Hour: Hats"), i_folder) << "singles first\n" << describe(r);
    EXPECT_GT(r.out.find("  Evening News: One"), i_folder) << describe(r);
    EXPECT_GT(r.out.find("  Evening News: Two"), i_folder) << describe(r);
    EXPECT_EQ(r.out.find("[Zem Five Live]"), std::string::npos) << describe(r);

    /* Listing the live TV group makes its two buffers a folder. */
    r = zem({"list", "--json", "--group", "LiveTV"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(item_json(r.out, url(LIVE2)), "\"category\":\"Zem Five Live\""))
        << describe(r);
}

/* zem info shows the group and the flags in a category of their own after
 * the nine entries of the panel. */
TEST_P(LibraryTest, InfoShowsGroupAndFlags)
{
    run_result r = zem({"info", url(KIDS), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "{\"category\":\"MythTV\",\"name\":\"File size\",\"value\":\"0 MB\"},"
                                "{\"category\":\"MythTV Recording\",\"name\":\"Group\",\"value\":"
                                "\"Kids\"},{\"category\":\"MythTV Recording\",\"name\":\"Flags\","
                                "\"value\":\"watched\"}]"))
        << describe(r);
    r = zem({"info", url(GROWING), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "\"name\":\"Flags\",\"value\":\"recording\"}")) << describe(r);
}

/* The seekpoints of the title "Cuts" of a zem info --json document, as
 * (name, byte offset, source). */
std::vector<std::tuple<std::string, long long, std::string>> cuts_of(const std::string &info)
{
    std::vector<std::tuple<std::string, long long, std::string>> out;
    nlohmann::json doc = nlohmann::json::parse(info, nullptr, false);
    if (!doc.is_object() || !doc["titles"].is_array())
        return out;
    for (const auto &t : doc["titles"])
        if (t["name"] == "Cuts")
            for (const auto &p : t["seekpoints"])
                out.emplace_back(p["name"].get<std::string>(), p["byte_offset"].get<long long>(),
                                 p["source"].is_string() ? p["source"].get<std::string>() : "null");
    return out;
}

/* The breaks of a recording without video (noise) come from the Services'
 * byte offsets where the release gives them (on 36 once logged in with the
 * settings' user), and are not estimated elsewhere; nothing on stderr. */
TEST_P(LibraryTest, BreaksFromTheServices)
{
    run_result r = zem({"info", url(NEWS1), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    using point = std::tuple<std::string, long long, std::string>;
    std::vector<point> want = {point{"Start", 0, "null"}};
    if (GetParam().b_bytes) {
        /* the seek-table entries of frames 100 and 200 */
        want.emplace_back("Commercial", 1500, "server");
        want.emplace_back("Show", 3000, "server");
    }
    std::vector<point> got = cuts_of(r.out);
    ASSERT_FALSE(got.empty()) << describe(r);
    std::get<2>(got[0]) = "null"; /* the start's source is not at issue */
    EXPECT_EQ(got, want) << describe(r);
}

/* With myth-save-position on, a play stopped early stores where it stopped
 * (the bookmark the list then flags, which --resume continues from), and a
 * play to the end marks the recording watched where the release lets a
 * client (0.28 on) and clears the bookmark: the next list says "watched"
 * and no "bookmark". With it off nothing is written. */
TEST_P(LibraryTest, PlayToTheEndMarksWatched)
{
    const Release &rel = GetParam();
    const char *const SAMPLE = "1001_20261222200000.mpg";
    const std::string whole = ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE);
    ASSERT_FALSE(whole.empty());
    ztest::temp_dir sample_root;
    ASSERT_TRUE(ztest::write_file(sample_root.path + "/" + SAMPLE, whole));
    ASSERT_TRUE(ztest::write_file(
        sample_root.path + "/" + SAMPLE + ".meta",
        ztest::read_file(std::string(ZEM_SAMPLES_DIR) + "/" + SAMPLE + ".meta")));
    const std::string transcript = home.path + "/transcript.txt";
    ztest::simulator one;
    start(&one, {"--root", sample_root.path, "--transcript", transcript});
    const std::string u = url(SAMPLE, &one);
    const std::string out = home.path + "/play.mpg";
    auto flags = [&]() {
        run_result l = zem({"list", "--json"}, false, &one);
        EXPECT_EQ(l.status, 0) << describe(l);
        EXPECT_EQ(l.err, "") << describe(l);
        nlohmann::json doc = nlohmann::json::parse(l.out, nullptr, false);
        std::vector<std::string> words;
        if (doc.is_array() && doc.size() == 1 && doc[0]["flags"].is_array())
            for (const auto &w : doc[0]["flags"])
                words.push_back(w.get<std::string>());
        return words;
    };
    auto has = [](const std::vector<std::string> &words, const char *psz) {
        return std::find(words.begin(), words.end(), psz) != words.end();
    };
    /* What the backend was told to write, by either protocol. */
    auto writes = [&]() {
        std::string t = ztest::read_file(transcript);
        size_t n = 0;
        for (const char *psz : {" SET_BOOKMARK ", " POST /Dvr/SetSavedBookmark ",
                                " POST /Dvr/SetLastPlayPos ",
                                " POST /Dvr/UpdateRecordedWatchedStatus "})
            for (size_t at = t.find(psz); at != std::string::npos; at = t.find(psz, at + 1))
                n++;
        return n;
    };

    run_result r = zem({"play", u, "-o", out}, false, &one);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(writes(), 0u) << "myth-save-position off\n" << ztest::read_file(transcript);
    std::vector<std::string> w = flags();
    EXPECT_FALSE(has(w, "watched")) << rel.name;
    EXPECT_FALSE(has(w, "bookmark")) << rel.name;

    set("myth-save-position", "1");
    r = zem({"play", u, "--max-bytes", "100000", "-o", out}, false, &one);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    w = flags();
    EXPECT_TRUE(has(w, "bookmark")) << rel.name << "\n" << ztest::read_file(transcript);
    EXPECT_FALSE(has(w, "watched")) << rel.name;

    r = zem({"info", u, "--json"}, false, &one);
    ASSERT_EQ(r.status, 0) << describe(r);
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc["resume"].is_object()) << rel.name << "\n" << describe(r);
    long long i_resume = doc["resume"]["byte_offset"].get<long long>();
    EXPECT_LE(i_resume, 100000) << rel.name;
    EXPECT_GT(i_resume, 100000 - 30000) << rel.name << ": within a group of pictures";
    r = zem({"play", u, "--resume", "-o", out}, false, &one);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_TRUE(ztest::read_file(out) == whole.substr((size_t)i_resume)) << rel.name;

    w = flags();
    EXPECT_EQ(has(w, "watched"), rel.b_watched) << rel.name << "\n" << ztest::read_file(transcript);
    EXPECT_FALSE(has(w, "bookmark")) << rel.name << "\n" << ztest::read_file(transcript);
    r = zem({"info", u, "--json"}, false, &one);
    doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc["resume"].is_null()) << rel.name << "\n" << describe(r);

    /* Watched already and nothing to clear: another play to the end
     * writes nothing. */
    size_t i_writes = writes();
    r = zem({"play", u, "-o", out}, false, &one);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(writes(), i_writes) << rel.name << "\n" << ztest::read_file(transcript);
}

INSTANTIATE_TEST_SUITE_P(Releases, LibraryTest, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
