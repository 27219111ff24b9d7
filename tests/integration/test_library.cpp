/*
 * test_library.cpp: the library as a household sees it, zem against mythsim
 * emulating each MythTV release from 0.23 to 29, as separate processes.
 *
 * One folder of recordings in several groups with flags set by their
 * sidecars: live TV buffers (LiveTV), a deleted recording (Deleted) and one
 * whose delete is pending are left out; --group and myth-groups list other
 * groups instead; myth-folders puts the items in folders by group or by
 * series; each item carries its group and its flags, read from the
 * release's record layout and flag bits (a recording still growing is "in
 * use, recording" in the bit of its release). Everything runs on loopback.
 */
#include "proc.h"

#include <gtest/gtest.h>

#include <algorithm>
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
};

const Release kReleases[] = {
    {"0.23", "r0_23"}, {"0.23.1", "r0_23_1"}, {"0.24", "r0_24"}, {"0.25", "r0_25"},
    {"0.26", "r0_26"}, {"0.27", "r0_27"},     {"0.28", "r0_28"}, {"29", "r29"},
};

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
    {NEWS1, "title = Evening News\nsubtitle = One\ncommbreaks = 4:100, 5:200\nwatched = 1\n"},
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
        std::string why;
        ASSERT_TRUE(sim.start(MYTHSIM_BIN,
                              {"--root", root.path, "--release", GetParam().name, "--synthetic",
                               std::string(GROWING) + ":100000000", "--grow",
                               std::string(GROWING) + ":1000"},
                              &why))
            << why;
    }

    ztest::env_list env() const
    {
        return {{"HOME", home.path}, {"XDG_CONFIG_HOME", home.path + "/config"}, {"TERM", "dumb"}};
    }

    run_result zem(std::vector<std::string> args, bool b_tty_stderr = false) const
    {
        args.insert(args.begin(), {ZEM_BIN, "--network-timeout", "10000", "--mythbackend-url",
                                   "myth://127.0.0.1:" + std::to_string(sim.port) + "/"});
        return ztest::run(args, env(), 60, b_tty_stderr);
    }

    std::string url(const std::string &file) const
    {
        return "myth://127.0.0.1:" + std::to_string(sim.port) + "/" + file;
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

INSTANTIATE_TEST_SUITE_P(Releases, LibraryTest, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
