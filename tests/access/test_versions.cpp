/*
 * test_versions.cpp: the stream in each protocol version a backend may
 * settle: the information panel, the item's name and date, the basename and
 * the cut-list arguments read from a row of that version's layout; the SEEK
 * command and the break entries in each version's form; the seek-table query
 * given up after "UNKNOWN_COMMAND"; the size refresh from a record of that
 * layout; and a recording still being written, read past grants of 0 on the
 * host's test clock from protocol 80, while older versions keep ending at the
 * first 0. Rows are built through the layout table so the data follow it;
 * the values checked are spelled out.
 */
#include "access_helpers.h"

#include <algorithm>

#include <mutex>

using namespace access_test;

namespace {

class VersionTest : public AccessTest {};

// The version offer the plugin must send for version v. A version without a token gives the bare
// number and no trailing space, which matters because the handler compares the whole line.
std::string offer(int v)
{
    const char *token = myth_proto_Token(v);
    return "MYTH_PROTO_VERSION " + std::to_string(v) + (token ? std::string(" ") + token : "");
}

/* ---- the lookup and the information panel per layout ---- */

struct PanelCase {
    // One row for each layout under test. The version picks both the record layout the rows are
    // built in and the form of the announcement and its reply.
    const char *name;
    int version;
    const char *announcement_words; /* element 0 after the client name */
    // Up to version 65 the size travels as two halves, so the reply has a 0 ahead of 1000000. From
    // 66 on it is one field.
    std::string transfer_reply;     /* the reply, with a size of 1000000 */
};

/* Each layout read from the backend's record of the file (QUERY_RECORDING
 * BASENAME, whose path name is the bare file name) and, when the backend
 * has none ("ERROR"), from its row of the recording list. */
TEST_F(VersionTest, PanelAndNameFromEachLayout)
{
    const PanelCase cases[] = {
        {"56 and 23056: 0.23", 56, "", "OK[]:[]7[]:[]0[]:[]1000000"},
        {"23056: 0.23.1", 23056, "", "OK[]:[]7[]:[]0[]:[]1000000"},
        {"57-66 layout, announcement halves", 60, " 0 0 2000", "OK[]:[]7[]:[]0[]:[]1000000"},
        {"57-66 layout, one size field", 66, " 0 0 2000", "OK[]:[]7[]:[]1000000"},
        {"67-75", 70, " 0 0 2000", "OK[]:[]7[]:[]1000000"},
        {"76-77", 77, " 0 0 2000", "OK[]:[]7[]:[]1000000"},
        {"78", 78, " 0 0 2000", "OK[]:[]7[]:[]1000000"},
        {"79-81", 80, " 0 0 2000", "OK[]:[]7[]:[]1000000"},
        {"82-85", 84, " 0 0 2000", "OK[]:[]7[]:[]1000000"},
        {"86-91", 91, " 0 0 2000", "OK[]:[]7[]:[]1000000"},
    };
    setenv("TZ", "UTC", 1);
    tzset();
    for (const PanelCase &c : cases)
    for (const bool by_record : {true, false}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(by_record ? "from the record" : "from the list");
        host_reset();
        const int v = c.version;
        /* Every meaning distinct, so a field read from the wrong place shows;
         * the recording starts 100 s before the show. */
        rows::Values m = {
            {MYTH_FIELD_TITLE, "Title " + std::to_string(v)},
            {MYTH_FIELD_SUBTITLE, "Sub"},
            {MYTH_FIELD_DESCRIPTION, "Desc"},
            {MYTH_FIELD_CATEGORY, "Cat"},
            {MYTH_FIELD_CHANID, "1001"},
            {MYTH_FIELD_CHANNUM, "5"},
            {MYTH_FIELD_CALLSIGN, "CALL"},
            {MYTH_FIELD_CHANNAME, "Chan Name"},
            {MYTH_FIELD_PATHNAME, "myth://host/file.mpg"},
            {MYTH_FIELD_STARTTS, "1600000000"},
            {MYTH_FIELD_ENDTS, "1600003600"},
            {MYTH_FIELD_HOSTNAME, "host"},
            {MYTH_FIELD_RECSTARTTS, "1599999900"},
            {MYTH_FIELD_RECENDTS, "1600003700"},
        };
        for (const auto &s : rows::file_size(v, UINT64_C(5000000000)))
            m.push_back(s);
        Record other(v, {{MYTH_FIELD_PATHNAME, "myth://host/other.mpg"}});
        Record mine(v, m);
        const std::string list = list_payload({other, mine});
        Record mine_bare = mine;
        mine_bare.set(MYTH_FIELD_PATHNAME, "file.mpg");
        const std::string record = by_record ? list_payload("OK", {mine_bare}) : "ERROR";

        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        std::mutex mu;
        std::vector<std::string> commands;
        std::string ann;
        const std::string want_offer = offer(v);
        backend.handler([&](int, const std::string &p) -> script::Action {
            std::lock_guard<std::mutex> lock(mu);
            if (p == "MYTH_PROTO_VERSION 56")
                return v == 56 ? script::reply("ACCEPT[]:[]56")
                               : script::refuse("REJECT[]:[]" + std::to_string(v));
            if (p == want_offer)
                return script::reply("ACCEPT[]:[]" + std::to_string(v));
            if (p.rfind("ANN Playback ", 0) == 0)
                return script::reply("OK");
            if (p.rfind("ANN FileTransfer ", 0) == 0) {
                ann = p;
                return script::reply(c.transfer_reply);
            }
            commands.push_back(p);
            if (p == "QUERY_RECORDINGS Play")
                return script::reply(list);
            if (p == "QUERY_RECORDING BASENAME file.mpg")
                return script::reply(record);
            /* the backend that lists the recording holds it */
            if (p == "QUERY_HOSTNAME")
                return script::reply("host");
            return script::reply("-1");
        });

        Stream s(url_of(backend, "file.mpg"));
        ASSERT_EQ(s.open(), 0) << c.name;
        EXPECT_EQ(s.sys()->xfer.myth.myth_proto_version, v) << c.name;
        std::vector<zh_info_entry> infos = zh_input_infos(s.input);
        const std::vector<std::pair<std::string, std::string>> want = {
            {"Myth Protocol", std::to_string(v)},
            {"Title", "Title " + std::to_string(v)},
            {"Sub title", "Sub"},
            {"Description", "Desc"},
            {"Category", "Cat"},
            {"Channel", "Chan Name"},
            {"Show start", "1600000000"},
            {"Show end", "1600003600"},
            {"File size", "5000 MB"},
        };
        ASSERT_EQ(infos.size(), want.size()) << c.name;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(infos[i].name, want[i].first) << c.name;
            EXPECT_EQ(infos[i].value, want[i].second) << c.name << ": " << want[i].first;
        }
        input_item_t *item = zh_input_item(s.input);
        EXPECT_EQ(zh_item_view_of(item).name, "Title " + std::to_string(v) + ": Sub") << c.name;
        EXPECT_EQ(zh_item_meta(item, zem_meta_Date), "2020-09-13") << c.name;
        EXPECT_EQ(zh_item_meta(item, zem_meta_Description), "Desc") << c.name;
        ASSERT_NE(s.sys()->psz_basename, nullptr) << c.name;
        EXPECT_STREQ(s.sys()->psz_basename, by_record ? "file.mpg" : "myth://host/file.mpg")
            << c.name;
        EXPECT_EQ(s.access->info.i_size, 1000000u) << c.name;
        {
            /* The open's commands; a stream that reads ahead may have asked
             * for its first block since. */
            std::lock_guard<std::mutex> lock(mu);
            std::vector<std::string> want_opening = {"QUERY_RECORDING BASENAME file.mpg"};
            if (!by_record)
                want_opening.push_back("QUERY_RECORDINGS Play");
            want_opening.push_back("QUERY_HOSTNAME");
            want_opening.push_back("QUERY_COMMBREAK 1001 1599999900");
            std::vector<std::string> opening(
                commands.begin(),
                commands.begin() + std::min<size_t>(commands.size(), want_opening.size()));
            EXPECT_EQ(opening, want_opening) << c.name;
            for (size_t i = want_opening.size(); i < commands.size(); i++)
                EXPECT_EQ(commands[i].rfind("QUERY_FILETRANSFER 7[]:[]REQUEST_BLOCK", 0), 0u)
                    << c.name << ": " << commands[i];
            EXPECT_EQ(ann, "ANN FileTransfer ZEM_127.0.0.1" + std::string(c.announcement_words) +
                               "[]:[]myth://" + url_of(backend, "file.mpg") + "[]:[]Default")
                << c.name;
        }
        /* "-1": no marks, a title with its start alone. */
        ASSERT_EQ(s.sys()->i_titles, 1) << c.name;
        EXPECT_EQ(s.sys()->titles[0]->i_seekpoint, 1) << c.name;
        s.close();
        EXPECT_TRUE(backend.errors().empty()) << c.name;
    }
}

/* ---- SEEK per version ---- */

struct SeekFormCase {
    const char *name;
    int version;
    int64_t pos;
    // Up to version 65, and for 23056, the position goes out as a high and a low half followed by
    // three zeros. From 66 on it is a single value followed by two zeros.
    std::string args;   /* what follows "SEEK[]:[]" */
    std::string reply;
    int result;
    bool eof;           /* info.b_eof afterwards */
};

TEST_F(VersionTest, SeekFormPerVersion)
{
    const SeekFormCase cases[] = {
        {"63: two halves, low above 2^31", 63, 3000000000LL,
         "0[]:[]-1294967296[]:[]0[]:[]0[]:[]0", "0[]:[]-1294967296", 0, false},
        {"63: beyond 2^32", 63, 4294967296LL * 5 + 7, "5[]:[]7[]:[]0[]:[]0[]:[]0", "5[]:[]7", 0,
         false},
        {"63: the reply is not examined", 63, 10, "0[]:[]10[]:[]0[]:[]0[]:[]0", "-1[]:[]-1", 0,
         false},
        {"23056 keeps 56's form", 23056, 10, "0[]:[]10[]:[]0[]:[]0[]:[]0", "OK", 0, false},
        {"65: last of the halves", 65, 10, "0[]:[]10[]:[]0[]:[]0[]:[]0", "0[]:[]10", 0, false},
        {"66: one value", 66, 10, "10[]:[]0[]:[]0", "10", 0, false},
        {"91: one value above 2^32", 91, 3000000000LL * 3, "9000000000[]:[]0[]:[]0",
         "9000000000", 0, false},
        {"91: largest position", 91, INT64_MAX, "9223372036854775807[]:[]0[]:[]0",
         "9223372036854775807", 0, false},
        {"91: -1 fails the seek and ends the stream", 91, 100, "100[]:[]0[]:[]0", "-1",
         ZEM_EGENERIC, true},
        {"91: -1 with text behind it is no refusal", 91, 100, "100[]:[]0[]:[]0", "-1x", 0,
         false},
    };
    for (const SeekFormCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        backend.script(0, {script::expect("QUERY_FILETRANSFER 7[]:[]SEEK[]:[]" + c.args,
                                          script::reply(c.reply))});
        Wired w;
        w.p_sys->xfer.myth.myth_proto_version = c.version;
        ASSERT_TRUE(w.connect(backend));
        w.access->info.i_size = 5;
        w.access->info.b_eof = true;
        set_ending(w.p_sys, true);
        w.access->info.i_pos = 3;
        EXPECT_EQ(w.access->pf_seek(w.access, c.pos), c.result) << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        EXPECT_TRUE(backend.errors().empty()) << c.name;
        EXPECT_EQ(w.access->info.b_eof, c.eof) << c.name;
        Messages want = {{ZEM_MSG_INFO, "seeking to " + std::to_string(c.pos) + " / 5"}};
        if (c.result != 0) {
            want.push_back({ZEM_MSG_ERR, "the backend could not seek to " + std::to_string(c.pos)});
            want.push_back({ZEM_MSG_DBG, "SET EOF C"});
            EXPECT_EQ(w.access->info.i_pos, 3u) << c.name;
        } else {
            want.push_back({ZEM_MSG_DBG, "SET STREAMING"});
            EXPECT_EQ(w.access->info.i_pos, (uint64_t)c.pos) << c.name;
            EXPECT_FALSE(ending(w.p_sys)) << c.name;
        }
        EXPECT_EQ(plugin_messages(), want) << c.name;
    }
}

/* ---- commercial breaks per version and the seek table ---- */

const std::string kCommbreak = "QUERY_COMMBREAK 1001 1600000000";
// The seek-table query for one mark, spelled out for the channel and start time of kCommbreak.
// Descending order with a limit of 1 picks the nearest row at or before the mark.
std::string sql(const std::string &mark)
{
    return "SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=1001 AND "
           "UNIX_TIMESTAMP(starttime)=1600000000 AND mark <= " +
           mark + " ORDER BY mark DESC LIMIT 1";
}

// An expected seekpoint: its name and the byte offset that the seek table gave for it.
struct Point {
    std::string name;
    int64_t offset;
};

struct BreakCase {
    const char *name;
    int version;
    // The script's steps decide what the backend answers, while wire lists everything the plugin
    // may send. They are compared separately, so a query beyond the script shows in the
    // transcript.
    std::vector<script::Step> steps;
    std::vector<std::string> wire;
    std::vector<Point> points; /* after "Start" */
};

// A break reply holds a count and then, for each break, a type and its mark. Type 4 becomes
// "Commercial" and type 5 "Show". In version 63 the mark is two halves, so 1 and 5 give 2^32 + 5 =
// 4294967301. In 56 and 23056 the field ahead of the mark is ignored, which the "x" proves. From
// 66 on the mark is one number.
std::vector<BreakCase> break_cases()
{
    using script::expect;
    using script::reply;
    const std::string unknown = "UNKNOWN_COMMAND";
    // A low half of -1 has to be taken as its 32 bits, 4294967295, and not added as a negative
    // number. In the UNKNOWN_COMMAND rows the remaining marks are not asked for, but a break
    // placed before the refusal keeps its seekpoint. An answer without rows still places its
    // break, at offset 0.
    return {
        {"63: three fields, marks from both halves", 63,
         {expect(kCommbreak, reply("2[]:[]4[]:[]0[]:[]100[]:[]5[]:[]1[]:[]5")),
          expect(sql("100"), reply("1[]:[]1000")), expect(sql("4294967301"), reply("1[]:[]2000"))},
         {kCommbreak, sql("100"), sql("4294967301")},
         {{"Commercial", 1000}, {"Show", 2000}}},
        {"63: a negative low half is its bit pattern", 63,
         {expect(kCommbreak, reply("1[]:[]4[]:[]0[]:[]-1")),
          expect(sql("4294967295"), reply("1[]:[]77"))},
         {kCommbreak, sql("4294967295")}, {{"Commercial", 77}}},
        {"23056 reads 56's way", 23056,
         {expect(kCommbreak, reply("1[]:[]4[]:[]x[]:[]100")), expect(sql("100"), reply("1[]:[]9"))},
         {kCommbreak, sql("100")}, {{"Commercial", 9}}},
        {"91: two fields, a 64-bit mark", 91,
         {expect(kCommbreak, reply("2[]:[]4[]:[]100[]:[]5[]:[]8589934592")),
          expect(sql("100"), reply("1[]:[]1000")), expect(sql("8589934592"), reply("1[]:[]2000"))},
         {kCommbreak, sql("100"), sql("8589934592")},
         {{"Commercial", 1000}, {"Show", 2000}}},
        {"66: two fields", 66,
         {expect(kCommbreak, reply("1[]:[]5[]:[]42")), expect(sql("42"), reply("1[]:[]420"))},
         {kCommbreak, sql("42")}, {{"Show", 420}}},
        {"56: -1 is no marks", 56, {expect(kCommbreak, reply("-1"))}, {kCommbreak}, {}},
        {"63: -1 is no marks", 63, {expect(kCommbreak, reply("-1"))}, {kCommbreak}, {}},
        {"91: -1 is no marks", 91, {expect(kCommbreak, reply("-1"))}, {kCommbreak}, {}},
        /* Then the Services are looked for (a backend that names no host
         * has none), and breaks that no source placed get no seekpoint. */
        {"91: UNKNOWN_COMMAND stops the seek-table queries", 91,
         {expect(kCommbreak, reply("3[]:[]4[]:[]10[]:[]5[]:[]20[]:[]4[]:[]30")),
          expect(sql("10"), reply(unknown)), expect("QUERY_HOSTNAME", reply("no host"))},
         {kCommbreak, sql("10"), "QUERY_HOSTNAME"}, {}},
        {"91: an answer, then UNKNOWN_COMMAND", 91,
         {expect(kCommbreak, reply("3[]:[]4[]:[]10[]:[]5[]:[]20[]:[]4[]:[]30")),
          expect(sql("10"), reply("1[]:[]100")), expect(sql("20"), reply(unknown)),
          expect("QUERY_HOSTNAME", reply("no host"))},
         {kCommbreak, sql("10"), sql("20"), "QUERY_HOSTNAME"},
         {{"Commercial", 100}}},
        {"56: UNKNOWN_COMMAND stops them too, and 56 has no Services", 56,
         {expect(kCommbreak, reply("2[]:[]4[]:[]x[]:[]10[]:[]5[]:[]x[]:[]20")),
          expect(sql("10"), reply(unknown))},
         {kCommbreak, sql("10")}, {}},
        {"91: a longer word is a table without rows, not the refusal", 91,
         {expect(kCommbreak, reply("2[]:[]4[]:[]10[]:[]5[]:[]20")),
          expect(sql("10"), reply("UNKNOWN_COMMANDS")), expect(sql("20"), reply("1[]:[]5"))},
         {kCommbreak, sql("10"), sql("20")}, {{"Commercial", 0}, {"Show", 5}}},
        {"91: UNKNOWN_COMMAND as the first of several tokens stops them", 91,
         {expect(kCommbreak, reply("2[]:[]4[]:[]10[]:[]5[]:[]20")),
          expect(sql("10"), reply("UNKNOWN_COMMAND[]:[]x")),
          expect("QUERY_HOSTNAME", reply("no host"))},
         {kCommbreak, sql("10"), "QUERY_HOSTNAME"}, {}},
    };
}

TEST_F(VersionTest, BreaksPerVersion)
{
    for (const BreakCase &c : break_cases()) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        backend.script(0, c.steps);
        Wired w;
        w.p_sys->xfer.myth.myth_proto_version = c.version;
        ASSERT_TRUE(w.connect(backend, false)) << c.name;
        std::string channel = "1001", start = "1600000000";
        GetCutList(w.access, w.p_sys, &channel[0], &start[0]);
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        EXPECT_TRUE(backend.errors().empty()) << c.name;
        EXPECT_EQ(backend.transcript(0), c.wire) << c.name;
        ASSERT_EQ(w.p_sys->i_titles, 1) << c.name;
        const input_title_t *t = w.p_sys->titles[0];
        std::vector<Point> want = {{"Start", 0}};
        want.insert(want.end(), c.points.begin(), c.points.end());
        ASSERT_EQ(t->i_seekpoint, (int)want.size()) << c.name;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(std::string(t->seekpoint[i]->psz_name), want[i].name) << c.name << " " << i;
            EXPECT_EQ(t->seekpoint[i]->i_byte_offset, want[i].offset) << c.name << " " << i;
        }
    }
}

/* ---- the size refresh per layout ---- */

struct RefreshCase {
    const char *name;
    int version;
    std::string reply;
    // The read starts with a size of 1000, so no row may use 1000 as a new size. The update flag's
    // expected value is derived from this.
    uint64_t size; /* afterwards; 1000 is unchanged */
};

// Builds a reply of a leading word and one record that has its size filled in. keep limits the
// record to its first fields, and the default keeps them all.
std::string record_reply(const std::string &lead, int v, uint64_t size, size_t keep = SIZE_MAX)
{
    Record r(v, rows::file_size(v, size));
    // Only a keep below the record's length cuts anything.
    if (keep < r.size())
        r.cut(keep);
    return list_payload(lead, {r});
}

TEST_F(VersionTest, SizeRefreshPerLayout)
{
    const int k91 = myth_layout_Field(91, MYTH_FIELD_FILESIZE);
    const RefreshCase cases[] = {
        {"63: OK and the whole size", 63, record_reply("OK", 63, 5000000000ULL), 5000000000ULL},
        {"91: OK and the whole size", 91, record_reply("OK", 91, 7000), 7000},
        {"91: ERROR changes nothing", 91, "ERROR", 1000},
        {"91: a record under another word changes nothing", 91,
         record_reply("NOPE", 91, 7000), 1000},
        {"91: a record that stops before its size", 91,
         record_reply("OK", 91, 7000, (size_t)k91), 1000},
        {"91: a record that ends with its size", 91,
         record_reply("OK", 91, 7000, (size_t)k91 + 1), 7000},
        {"23056: the halves", 23056, record_reply("OK", 23056, 4294967296ULL + 5),
         4294967296ULL + 5},
    };
    for (const RefreshCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        backend.script(0, {prime_step(pattern(40000)),
                           script::expect("QUERY_RECORDING BASENAME file.mpg",
                                          script::reply(c.reply))});
        Wired w;
        w.p_sys->xfer.myth.myth_proto_version = c.version;
        ASSERT_TRUE(w.connect(backend));
        ASSERT_TRUE(w.prime(40000));
        set_owed(w.p_sys, 40000);
        myth_transfer_SetRecord(&w.p_sys->xfer, "file.mpg", false);
        w.access->info.i_size = 1000;
        /* Past the longer interval of a stream whose blocks are in flight. */
        zh_clock_set(20000000);
        uint8_t buf[10];
        ASSERT_EQ(w.read(buf, sizeof(buf)), 10) << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        /* Where blocks are read ahead the reply is taken by a later read
         * (or, as here, once the command connection is wanted). */
        myth_transfer_Commands(&w.p_sys->xfer, ZEM_OBJECT(w.access));
        ASSERT_EQ(w.read(buf, sizeof(buf)), 10) << c.name;
        EXPECT_EQ(w.access->info.i_size, c.size) << c.name;
        EXPECT_EQ(w.access->info.i_update, c.size != 1000 ? (unsigned)INPUT_UPDATE_SIZE : 0u)
            << c.name;
        EXPECT_TRUE(backend.errors().empty()) << c.name;
    }
}

/* ---- grants of 0 on a recording still being written ---- */

/* A backend's command side for the growing-recording rows, driven by the
 * host's test clock: what it grants and what REQUEST_SIZE says. */
struct Growing {
    // Held by serve() for each command. A test that reads the counters or bad while the backend is
    // alive has to take it as well.
    std::mutex mu;
    std::vector<int> grants;      /* grants in order; past the end, `after` */
    int after = 0;
    std::vector<std::string> sizes; /* REQUEST_SIZE replies in order; past the end, the last */
    int requests = 0, size_queries = 0;
    // Commands that serve() does not know. The tests expect it to be empty, so an unplanned query
    // fails the row.
    std::vector<std::string> bad;

    void set(std::vector<int> g, int a, std::vector<std::string> s)
    {
        grants = std::move(g);
        after = a;
        sizes = std::move(s);
    }

    // Answers one command of the plugin. Replies are picked by the number of earlier requests of
    // the same kind, so a row describes a course of events without naming times.
    script::Action serve(const std::string &p)
    {
        std::lock_guard<std::mutex> lock(mu);
        // The block size is part of the match, so a request for any other amount lands in bad.
        if (p == "QUERY_FILETRANSFER 7[]:[]REQUEST_BLOCK[]:[]65536") {
            int g = (size_t)requests < grants.size() ? grants[(size_t)requests] : after;
            requests++;
            script::Action a = script::reply(std::to_string(g));
            // A positive grant is followed by exactly that many bytes on connection 1. A grant of
            // 0 or -1 sends none. The request's number goes into the pattern, so blocks can differ
            // from one request to the next.
            if (g > 0)
                a.also_write(1, pattern((size_t)g, (unsigned)requests));
            return a;
        }
        if (p == "QUERY_FILETRANSFER 7[]:[]REQUEST_SIZE") {
            // An empty list stands for a backend that does not know REQUEST_SIZE. Otherwise the
            // last reply repeats, which keeps a recording at its final size for as long as the
            // plugin asks.
            std::string r = sizes.empty() ? "UNKNOWN_COMMAND"
                            : (size_t)size_queries < sizes.size() ? sizes[(size_t)size_queries]
                                                                  : sizes.back();
            size_queries++;
            return script::reply(r);
        }
        bad.push_back(p);
        return script::reply("ERROR");
    }
};

struct GrowCase {
    const char *name;
    int version;
    std::vector<int> grants;
    std::vector<std::string> sizes;
    bool size_grew;        /* b_size_grew before the call */
    // These bytes are primed on the connection and counted as granted before the call, so the read
    // has data even if the next grant is 0.
    int in_hand;           /* granted bytes on the connection before the call */
    ssize_t result;        /* of the one read call */
    bool eof;
    int requests, size_queries;
    // The two bounds are equal where the wait is a known number of polls. Rows that end on a time
    // limit allow one more poll, since the limit is only noticed at a request.
    mtime_t waited_min, waited_max; /* host clock the call waited */
    uint64_t size_after;   /* info.i_size, 1000 before */
};

std::vector<GrowCase> grow_cases()
{
    const mtime_t patience = 2400000, poll = 80000;
    std::vector<std::string> written = {"1000[]:[]0"};
    std::vector<std::string> growing;
    for (int i = 1; i <= 10; i++)
        growing.push_back(std::to_string(1000 + i) + "[]:[]0");
    std::vector<std::string> forever;
    for (int i = 1; i <= 400; i++)
        forever.push_back(std::to_string(1000 + i) + "[]:[]0");
    return {
        {"91: zero grants while written, then data", 91, {0, 0, 0, 0, 0, 16384}, written, false, 0,
         100, false, 6, 5, 5 * poll, 5 * poll, 1000},
        {"91: written but not growing ends after the patience", 91, {}, written, false, 0, 0, true,
         31, 31, patience, patience + poll, 1000},
        /* the tenth answer, at 9 polls, is the last growth */
        {"91: growth restarts the patience", 91, {}, growing, false, 0, 0, true, 40, 40,
         9 * poll + patience, 9 * poll + patience + poll, 1010},
        {"91: claimed growth without data ends at the hard limit", 91, {}, forever, false, 0, 0,
         true, 301, 301, 24000000, 24000000 + poll, 1301},
        /* Written to its end, and no larger than where the stream stands. */
        {"91: finished where the stream stands ends at once", 91, {}, {"0[]:[]1"}, false, 0, 0,
         true, 1, 1, 0, 0, 1000},
        /* Written to an end beyond the bytes granted: asked once more from
         * there, and a second zero grant at the same place ends it. */
        {"91: finished beyond the grants is asked once more", 91, {}, {"1000[]:[]1"}, false, 0, 0,
         true, 2, 2, 0, 0, 1000},
        {"91: finished with a new size", 91, {}, {"2000[]:[]1"}, false, 0, 0, true, 2, 2, 0, 0,
         2000},
        {"91: no answer to REQUEST_SIZE and no growth ends at once", 91, {}, {}, false, 0, 0,
         true, 1, 1, 0, 0, 1000},
        {"91: no answer to REQUEST_SIZE but growth at the refresh waits", 91, {0, 0, 16384}, {},
         true, 0, 100, false, 3, 2, 2 * poll, 2 * poll, 1000},
        {"91: a flag other than 0 or 1 is no answer", 91, {}, {"1000[]:[]2"}, false, 0, 0, true,
         1, 1, 0, 0, 1000},
        /* Where blocks are read ahead, none is asked past the first before
         * the accounting was checked: the bytes in hand come first. */
        {"91: bytes in hand are read without waiting", 91, {0}, written, false, 300, 100, false, 0,
         0, 0, 0, 1000},
        {"91: -1 ends at once", 91, {-1}, written, false, 0, 0, true, 1, 0, 0, 0, 1000},
        {"80: the first version that waits", 80, {0, 16384}, written, false, 0, 100, false, 2, 1, poll,
         poll, 1000},
        {"79: a zero grant ends", 79, {}, written, false, 0, 0, true, 1, 0, 0, 0, 1000},
        {"56: a zero grant ends", 56, {}, written, true, 0, 0, true, 1, 0, 0, 0, 1000},
        {"23056: a zero grant ends", 23056, {}, written, true, 0, 0, true, 1, 0, 0, 0, 1000},
    };
}

TEST_F(VersionTest, ZeroGrantsOnAGrowingRecording)
{
    for (const GrowCase &c : grow_cases()) {
        SCOPED_TRACE(c.name);
        host_reset();
        zh_clock_set(10000000);
        Growing g;
        g.grants = c.grants;
        g.sizes = c.sizes;
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        if (c.in_hand > 0)
            backend.script(0, {prime_step(pattern((size_t)c.in_hand))});
        backend.handler([&g](int, const std::string &p) { return g.serve(p); });
        Wired w;
        w.p_sys->xfer.myth.myth_proto_version = c.version;
        ASSERT_TRUE(w.connect(backend));
        if (c.in_hand > 0) {
            ASSERT_TRUE(w.prime((size_t)c.in_hand));
        }
        set_owed(w.p_sys, c.in_hand);
        w.p_sys->xfer.b_size_grew = c.size_grew;
        w.access->info.i_size = 1000;

        uint8_t buf[100];
        mtime_t before = mdate();
        ssize_t r = w.read(buf, sizeof(buf));
        mtime_t waited = mdate() - before;
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(w.access->info.b_eof, c.eof) << c.name;
        EXPECT_GE(waited, c.waited_min) << c.name;
        EXPECT_LE(waited, c.waited_max) << c.name;
        EXPECT_EQ(w.access->info.i_size, c.size_after) << c.name;
        /* The bytes may come before their grant and the grant before the
         * read returns: where blocks are asked ahead, the next one may have
         * gone already (and the run it starts is that block's). */
        bool b_ahead = myth_forms_Spoken(c.version)->b_read_ahead;
        myth_transfer_Commands(&w.p_sys->xfer, ZEM_OBJECT(w.access));
        std::lock_guard<std::mutex> lock(g.mu);
        int extra = g.requests - c.requests;
        EXPECT_TRUE(extra == 0 || (extra == 1 && b_ahead && !c.eof))
            << c.name << ": " << g.requests << " requests";
        EXPECT_EQ(g.size_queries, c.size_queries) << c.name;
        EXPECT_TRUE(g.bad.empty()) << c.name << ": " << g.bad.front();
        EXPECT_TRUE(backend.errors().empty()) << c.name;
        if (!c.eof && c.in_hand == 0 && extra == 0) {
            EXPECT_FALSE(w.p_sys->xfer.b_run) << c.name << ": a grant ends the run";
        }
    }
}

/* The zero-grant debug lines: no "SET EOF A" while the wait goes on, one
 * "the recording has stopped growing" and "SET EOF A" when it ends. */
TEST_F(VersionTest, ZeroGrantEndIsLogged)
{
    zh_clock_set(10000000);
    Growing g;
    g.sizes = {"1000[]:[]0"};
    script::Backend backend;
    backend.handler([&g](int, const std::string &p) { return g.serve(p); });
    Wired w;
    w.p_sys->xfer.myth.myth_proto_version = 91;
    ASSERT_TRUE(w.connect(backend));
    uint8_t buf[10];
    EXPECT_EQ(w.read(buf, sizeof(buf)), 0);
    EXPECT_EQ(count_message(ZEM_MSG_DBG, "the recording has stopped growing"), 1);
    EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF A"), 1);
    EXPECT_EQ(count_message(ZEM_MSG_DBG, "SET EOF B"), 1);
    EXPECT_EQ(count_message(ZEM_MSG_DBG, "REQUEST_BLOCK 65536"), 31);
    EXPECT_EQ(count_message(ZEM_MSG_DBG, "i_will_receive 0"), 31);
}

/* Thin grants (fewer than MYTH_GRANT_THIN bytes) on a recording the backend
 * says is being written go on a run as zero grants do, a pause between the
 * requests of the run: the run ends at the patience without growth and at
 * the hard limit with the growth the backend claims, whatever trickle of
 * bytes it grants; grants that add up to MYTH_GRANT_THIN end the run. Read
 * on the host's thread, bytes and waits counted on the test clock. */
TEST_F(VersionTest, ThinGrantsOnAGrowingRecordingAreBounded)
{
    const mtime_t patience = 2400000, most = 24000000, poll = 80000;
    std::vector<std::string> forever;
    for (int i = 1; i <= 1000; i++)
        forever.push_back(std::to_string(1000 + i) + "[]:[]0");
    struct Row {
        const char *name;
        std::vector<int> grants;
        int after;
        std::vector<std::string> sizes;
        size_t bytes_min, bytes_max;   /* read before the end */
        mtime_t waited_min, waited_max; /* host clock the reads waited */
    } rows[] = {
        {"one byte at a time, not growing: the patience", {}, 1, {"1000[]:[]0"}, 30, 32,
         patience, patience + poll},
        {"one byte at a time, claimed growth: the hard limit", {}, 1, forever, 300, 302, most,
         most + poll},
        {"grants that add up end the run", std::vector<int>(10, 8192), 0, {"1000[]:[]0"},
         81920, 81920, patience, patience + poll},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        host_reset();
        Growing g;
        g.set(row.grants, row.after, row.sizes);
        zh_clock_set(10000000);
        script::Backend backend;
        backend.handler([&g](int, const std::string &p) { return g.serve(p); });
        Wired w;
        w.p_sys->xfer.myth.myth_proto_version = 91;
        ASSERT_TRUE(w.connect(backend));
        mtime_t before = mdate();
        size_t got = 0;
        uint8_t buf[4096];
        for (int calls = 0; calls < 2000; calls++) {
            ssize_t r = w.read(buf, sizeof(buf));
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        mtime_t waited = mdate() - before;
        EXPECT_TRUE(w.access->info.b_eof) << "the stream ended";
        EXPECT_GE(got, row.bytes_min);
        EXPECT_LE(got, row.bytes_max);
        EXPECT_GE(waited, row.waited_min);
        EXPECT_LE(waited, row.waited_max);
        EXPECT_EQ(count_message(ZEM_MSG_DBG, "the recording has stopped growing"), 1);
        EXPECT_TRUE(backend.errors().empty());
        std::lock_guard<std::mutex> lock(g.mu);
        EXPECT_TRUE(g.bad.empty()) << g.bad.front();
    }
}

/* A whole recording that is written while it is read: the file grows by
 * 20000 bytes per 80 ms of host clock up to 300000 bytes, the backend
 * answers at its current end with 0 at once and says the file is being
 * written for as long as the recorder holds it (to the end here). Read
 * through the read callback, every byte arrives in order and the stream
 * ends at the true end. */
TEST_F(VersionTest, GrowingRecordingReadToItsTrueEnd)
{
    const std::string file = pattern(300000, 3);
    const mtime_t t0 = 10000000;
    zh_clock_set(t0);
    std::mutex mu;
    uint64_t pos = 0;
    int requests = 0;
    auto written = [&]() -> size_t {
        mtime_t ticks = (mdate() - t0) / 80000;
        uint64_t n = 20000 + (uint64_t)ticks * 20000;
        return n < file.size() ? (size_t)n : file.size();
    };
    script::Backend backend;
    backend.handler([&](int, const std::string &p) -> script::Action {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> t = split_payload(p);
        if (t.size() == 3 && t[0] == "QUERY_FILETRANSFER 7" && t[1] == "REQUEST_BLOCK") {
            requests++;
            size_t have = written();
            size_t n = pos < have ? std::min<size_t>(std::stoul(t[2]), have - pos) : 0;
            script::Action a = script::reply(std::to_string(n));
            if (n > 0)
                a.also_write(1, file.substr(pos, n));
            pos += n;
            return a;
        }
        if (t.size() == 2 && t[0] == "QUERY_FILETRANSFER 7" && t[1] == "REQUEST_SIZE")
            return script::reply(std::to_string(written()) + "[]:[]0");
        return script::reply("ERROR");
    });
    Wired w;
    w.p_sys->xfer.myth.myth_proto_version = 91;
    ASSERT_TRUE(w.connect(backend));

    std::string got;
    uint8_t buf[8192];
    for (int calls = 0; calls < 10000; calls++) {
        ssize_t r = w.read(buf, sizeof(buf));
        if (r <= 0)
            break;
        ASSERT_EQ(w.access->info.i_pos, got.size() + (size_t)r);
        got.append((const char *)buf, (size_t)r);
    }
    EXPECT_TRUE(w.access->info.b_eof);
    EXPECT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file) << "the bytes differ from the file's";
    EXPECT_EQ(w.access->info.i_size, file.size());
    EXPECT_TRUE(backend.errors().empty());
}

}  // namespace
