/*
 * test_cutlist.cpp: the title "Cuts" that GetCutList builds from the
 * commercial-break list and the seek table: names, offsets and order of the
 * seekpoints, the exact commands on the wire, replies that are short, lost or
 * claim more entries than they hold, identifiers that are not plain numbers,
 * and lack of memory at every allocation of the build.
 */
#include "access_helpers.h"

using namespace access_test;

namespace {

class CutListTest : public AccessTest {};

struct Point {
    std::string name;
    int64_t offset;
};

const std::string kSql =
    "SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=1001 AND "
    "UNIX_TIMESTAMP(starttime)=1600000000 AND mark <= ";
const std::string kSqlEnd = " ORDER BY mark DESC LIMIT 1";
std::string sql(const std::string &mark)
{
    return kSql + mark + kSqlEnd;
}
const std::string kCommbreak = "QUERY_COMMBREAK 1001 1600000000";

struct CutCase {
    const char *name;
    const char *channel, *start;
    std::vector<script::Step> steps;  /* the backend's side of the exchange */
    std::vector<std::string> wire;    /* every frame the client must send, in order */
    std::vector<Point> points;        /* after "Start" at 0 */
};

std::vector<CutCase> cut_cases()
{
    using script::close_before;
    using script::expect;
    using script::reply;
    return {
        {"no breaks", "1001", "1600000000",
         {expect(kCommbreak, reply("0"))}, {kCommbreak}, {}},
        {"negative entry count", "1001", "1600000000",
         {expect(kCommbreak, reply("-2[]:[]4[]:[]x[]:[]10"))}, {kCommbreak}, {}},
        {"type 4 is a commercial, 5, 40 and empty are shows", "1001", "1600000000",
         {expect(kCommbreak,
                 reply("4[]:[]4[]:[]x[]:[]100[]:[]5[]:[]x[]:[]200[]:[]40[]:[]x[]:[]300[]:[][]:[]x[]:[]400")),
          expect(sql("100"), reply("1[]:[]1000")), expect(sql("200"), reply("1[]:[]2000")),
          expect(sql("300"), reply("1[]:[]3000")), expect(sql("400"), reply("1[]:[]4000"))},
         {kCommbreak, sql("100"), sql("200"), sql("300"), sql("400")},
         {{"Commercial", 1000}, {"Show", 2000}, {"Show", 3000}, {"Show", 4000}}},
        {"a type with text behind the 4 is a show", "1001", "1600000000",
         {expect(kCommbreak, reply("1[]:[]4 []:[]x[]:[]7")), expect(sql("7"), reply("1[]:[]70"))},
         {kCommbreak, sql("7")}, {{"Show", 70}}},
        {"mark before the first seek entry", "1001", "1600000000",
         {expect(kCommbreak, reply("1[]:[]4[]:[]x[]:[]3")), expect(sql("3"), reply("0"))},
         {kCommbreak, sql("3")}, {{"Commercial", 0}}},
        {"order kept and nothing merged", "1001", "1600000000",
         {expect(kCommbreak, reply("3[]:[]4[]:[]x[]:[]900[]:[]4[]:[]x[]:[]500[]:[]5[]:[]x[]:[]10")),
          expect(sql("900"), reply("1[]:[]9000")), expect(sql("500"), reply("1[]:[]5000")),
          expect(sql("10"), reply("1[]:[]100"))},
         {kCommbreak, sql("900"), sql("500"), sql("10")},
         {{"Commercial", 9000}, {"Commercial", 5000}, {"Show", 100}}},
        {"four fields per entry", "1001", "1600000000",
         {expect(kCommbreak, reply("2[]:[]4[]:[]x[]:[]11[]:[]y[]:[]5[]:[]x[]:[]22[]:[]y")),
          expect(sql("11"), reply("1[]:[]110")), expect(sql("22"), reply("1[]:[]220"))},
         {kCommbreak, sql("11"), sql("22")}, {{"Commercial", 110}, {"Show", 220}}},
        {"64-bit offsets and negative marks", "1001", "1600000000",
         {expect(kCommbreak, reply("1[]:[]4[]:[]x[]:[]-5")),
          expect(sql("-5"), reply("1[]:[]8589934592[]:[]ignored"))},
         {kCommbreak, sql("-5")}, {{"Commercial", 8589934592LL}}},
        /* Entries of two fields where 56 sends three: a count inflated that
         * way gives no seekpoints and asks no seek table. */
        {"entries without a mark field are no entries", "1001", "1600000000",
         {expect(kCommbreak, reply("2[]:[]4[]:[]x[]:[]4[]:[]x"))}, {kCommbreak}, {}},
        {"one field per separator is no entry", "1001", "1600000000",
         {expect(kCommbreak, reply("5[]:[]4[]:[]x[]:[]100[]:[]4[]:[]x"))}, {kCommbreak}, {}},
        {"count far beyond the data", "1001", "1600000000",
         {expect(kCommbreak, reply("1000000000[]:[]4[]:[]x[]:[]100"))}, {kCommbreak}, {}},
        {"count a little beyond the data", "1001", "1600000000",
         {expect(kCommbreak, reply("5[]:[]4[]:[]x[]:[]100"))}, {kCommbreak}, {}},
        {"break list lost", "1001", "1600000000", {expect(kCommbreak, close_before())},
         {kCommbreak}, {}},
        /* Without an offset from any source a break has no seekpoint. */
        {"seek table answer lost: no further queries, no seekpoints", "1001", "1600000000",
         {expect(kCommbreak, reply("2[]:[]4[]:[]x[]:[]100[]:[]5[]:[]x[]:[]200")),
          expect(sql("100"), close_before())},
         {kCommbreak, sql("100")}, {}},
        {"seek table row count without digits", "1001", "1600000000",
         {expect(kCommbreak, reply("1[]:[]4[]:[]x[]:[]100")), expect(sql("100"), reply("x[]:[]55"))},
         {kCommbreak, sql("100")}, {{"Commercial", 0}}},
        {"seek table without its offset token", "1001", "1600000000",
         {expect(kCommbreak, reply("1[]:[]4[]:[]x[]:[]100")), expect(sql("100"), reply("1"))},
         {kCommbreak, sql("100")}, {{"Commercial", 0}}},
        {"channel not a number sends nothing", "10a1", "1600000000", {}, {}, {}},
        {"channel with a separator sends nothing", "1[]:[]2", "1600000000", {}, {}, {}},
        {"empty channel sends nothing", "", "1600000000", {}, {}, {}},
        {"start time with a sign sends nothing", "1001", "-1600000000", {}, {}, {}},
        {"empty start time sends nothing", "1001", "", {}, {}, {}},
    };
}

TEST_F(CutListTest, TitleFromBreaksAndSeekTable)
{
    for (const CutCase &c : cut_cases()) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        backend.script(0, c.steps);
        Wired w;
        ASSERT_TRUE(w.connect(backend, false)) << c.name;
        std::string channel = c.channel, start = c.start;
        GetCutList(w.access, w.p_sys, &channel[0], &start[0]);

        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        EXPECT_EQ(backend.transcript(0), c.wire) << c.name;
        ASSERT_EQ(w.p_sys->i_titles, 1) << c.name;
        const input_title_t *t = w.p_sys->titles[0];
        EXPECT_STREQ(t->psz_name, "Cuts") << c.name;
        EXPECT_TRUE(t->b_menu) << c.name;
        EXPECT_EQ(t->i_length, 0) << c.name;
        EXPECT_EQ(t->i_size, 0) << c.name;
        std::vector<Point> want = {{"Start", 0}};
        want.insert(want.end(), c.points.begin(), c.points.end());
        ASSERT_EQ(t->i_seekpoint, (int)want.size()) << c.name;
        for (size_t i = 0; i < want.size(); i++) {
            const seekpoint_t *p = t->seekpoint[i];
            EXPECT_EQ(std::string(p->psz_name), want[i].name) << c.name << " point " << i;
            EXPECT_EQ(p->i_byte_offset, want[i].offset) << c.name << " point " << i;
            EXPECT_EQ(p->i_time_offset, -1) << c.name << " point " << i;
            EXPECT_EQ(p->i_level, 0) << c.name << " point " << i;
        }
        /* "failed to send command" is the only error a lost reply may cause;
         * a malformed list is said in a warning. */
        for (const auto &m : plugin_messages()) {
            if (m.first != ZEM_MSG_WARN && m.first != ZEM_MSG_DBG) {
                EXPECT_EQ(m.second, "failed to send command") << c.name;
            }
        }
    }
}

TEST_F(CutListTest, TitleHoldsABoundedNumberOfSeekpoints)
{
    /* More breaks than a title takes: the first become seekpoints (after
     * "Start"), the rest are dropped with one warning that counts them. The
     * seek table places every break at byte 0. */
    const int kEntries = 10005, kKept = 9999;
    std::string list = std::to_string(kEntries);
    for (int i = 0; i < kEntries; i++)
        list += "[]:[]4[]:[]0[]:[]" + std::to_string(i);
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    backend.handler([&list](int, const std::string &p) -> script::Action {
        return script::reply(p == kCommbreak ? list : "0");
    });
    Wired w;
    ASSERT_TRUE(w.connect(backend, false));
    std::string channel = "1001", start = "1600000000";
    GetCutList(w.access, w.p_sys, &channel[0], &start[0]);

    std::vector<std::string> wire = backend.transcript(0);
    ASSERT_EQ(wire.size(), (size_t)kKept + 1);
    EXPECT_EQ(wire.front(), kCommbreak);
    EXPECT_EQ(wire.back(), sql(std::to_string(kKept - 1)));
    ASSERT_EQ(w.p_sys->i_titles, 1);
    const input_title_t *t = w.p_sys->titles[0];
    ASSERT_EQ(t->i_seekpoint, kKept + 1);
    EXPECT_STREQ(t->seekpoint[kKept]->psz_name, "Commercial");
    int warnings = 0;
    for (const auto &m : plugin_messages())
        if (m.first == ZEM_MSG_WARN) {
            warnings++;
            EXPECT_EQ(m.second, "6 commercial-break entries beyond the first 9999 are dropped");
        }
    EXPECT_EQ(warnings, 1);
}

TEST_F(CutListTest, SecondTitleIsAppended)
{
    script::Backend backend;
    Wired w;
    ASSERT_TRUE(w.connect(backend, false));
    std::string channel = "x", start = "y";
    GetCutList(w.access, w.p_sys, &channel[0], &start[0]);
    GetCutList(w.access, w.p_sys, &channel[0], &start[0]);
    ASSERT_EQ(w.p_sys->i_titles, 2);
    EXPECT_NE(w.p_sys->titles[0], w.p_sys->titles[1]);
    EXPECT_EQ(w.p_sys->titles[1]->i_seekpoint, 1);
}

/* Every allocation of the build fails in turn: the stream's title array and
 * every seekpoint array agree with their counts, names are never missing, and
 * nothing leaks. A backend that answers every frame keeps the exchange going;
 * a reply the client could not take ends the queries. */
TEST_F(CutListTest, LackOfMemoryAtEveryAllocation)
{
    zh_network_timeout(300, 2000);
    bool b_clean_run = false;
    for (long n = 1; n < 200 && !b_clean_run; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        script::Backend backend(false, 3000);
        ASSERT_TRUE(backend.ok());
        backend.handler([](int, const std::string &p) -> script::Action {
            if (p.rfind("QUERY_COMMBREAK", 0) == 0)
                return script::reply("3[]:[]4[]:[]x[]:[]10[]:[]5[]:[]x[]:[]20[]:[]4[]:[]x[]:[]30");
            return script::reply("1[]:[]4096");
        });
        Wired w;
        ASSERT_TRUE(w.connect(backend, false));
        std::string channel = "1001", start = "1600000000";
        zh_fault_alloc_at(n);
        long before = zh_alloc_calls();
        GetCutList(w.access, w.p_sys, &channel[0], &start[0]);
        long used = zh_alloc_calls() - before;
        zh_fault_alloc_at(0);
        b_clean_run = used < n;

        access_sys_t *p_sys = w.p_sys;
        ASSERT_TRUE(p_sys->i_titles == 0 || p_sys->i_titles == 1);
        EXPECT_EQ(p_sys->titles == nullptr, p_sys->i_titles == 0);
        if (p_sys->i_titles == 1) {
            const input_title_t *t = p_sys->titles[0];
            EXPECT_STREQ(t->psz_name, "Cuts");
            EXPECT_EQ(t->seekpoint == nullptr, t->i_seekpoint == 0);
            for (int k = 0; k < t->i_seekpoint; k++) {
                ASSERT_NE(t->seekpoint[k], nullptr);
                ASSERT_NE(t->seekpoint[k]->psz_name, nullptr);
            }
            if (t->i_seekpoint > 0) {
                EXPECT_STREQ(t->seekpoint[0]->psz_name, "Start");
            }
        }
        if (b_clean_run) {
            ASSERT_EQ(p_sys->i_titles, 1);
            EXPECT_EQ(p_sys->titles[0]->i_seekpoint, 4);
        }
    }
    EXPECT_TRUE(b_clean_run);
}

}  // namespace

namespace {

/* A backend that answered the seek-table query with UNKNOWN_COMMAND is not
 * asked it at the next cut list: the host remembers that of the backend
 * (its address and port), and another backend is still asked. */
TEST_F(CutListTest, AnUnknownSeekTableQueryIsNotAskedAgain)
{
    using script::expect;
    using script::reply;
    const std::string breaks = "1[]:[]4[]:[]x[]:[]100";
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    backend.script(0, {expect(kCommbreak, reply(breaks)), expect(sql("100"), reply("UNKNOWN_COMMAND")),
                       expect(kCommbreak, reply(breaks))});
    Wired w;
    ASSERT_TRUE(w.connect(backend, false));
    w.p_sys->url.i_port = backend.port();
    for (int i = 0; i < 2; i++) {
        std::string channel = "1001", start = "1600000000";
        GetCutList(w.access, w.p_sys, &channel[0], &start[0]);
    }
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_EQ(backend.transcript(0), (std::vector<std::string>{kCommbreak, sql("100"), kCommbreak}));
    EXPECT_TRUE(backend.errors().empty()) << backend.errors().front();

    /* The same address at another port is another backend: asked. */
    script::Backend other;
    ASSERT_TRUE(other.ok());
    other.script(0, {expect(kCommbreak, reply(breaks)), expect(sql("100"), reply("1[]:[]1000"))});
    Wired w2;
    ASSERT_TRUE(w2.connect(other, false));
    w2.p_sys->url.i_port = other.port();
    std::string channel = "1001", start = "1600000000";
    GetCutList(w2.access, w2.p_sys, &channel[0], &start[0]);
    EXPECT_TRUE(other.wait_scripts_done());
    EXPECT_EQ(other.transcript(0), (std::vector<std::string>{kCommbreak, sql("100")}));
}

} // namespace
