/*
 * test_open.cpp: opening and closing a stream through InOpen and InClose
 * against the scripted backend: the recording lookup (which row is the
 * stream's), the nine information entries, the item's name, date and
 * description, the open's failures with their single "stopping stream", the
 * refusal of a path that carries the protocol separator, and lack of memory
 * at every allocation of an open.
 */
#include "access_helpers.h"

#include <time.h>

#include <mutex>

using namespace access_test;

namespace {

// GoogleTest builds the fixture once per TEST_F, not once per table row. The table-driven tests
// therefore call host_reset() at the top of each loop pass, so that messages and state of one row
// do not count for the next.
class OpenTest : public AccessTest {};

/* Answers for a protocol 56 backend that lets an open through on any
 * connection: the recording list is list, the commercial break answer
 * breaks, the file transfer 1000 bytes long, SQL_QUERY "1[]:[]4096"; every
 * other command (ANN Playback among them) is answered "OK". The handler
 * holds its own copies of both texts. */
script::Handler open_answers(const std::string &list, const std::string &breaks)
{
    return [list, breaks](int, const std::string &p) -> script::Action {
        // rfind with position 0 can match only at index 0, so these tests mean "starts with"; a
        // command word further into the frame does not count. QUERY_RECORDINGS is compared whole
        // instead, and would fall through to "OK" if its argument changed.
        if (p.rfind("MYTH_PROTO_VERSION", 0) == 0)
            return script::reply("ACCEPT[]:[]56");
        if (p.rfind("ANN FileTransfer", 0) == 0)
            return script::reply("OK[]:[]7[]:[]0[]:[]1000");
        if (p == "QUERY_RECORDINGS Play")
            return script::reply(list);
        if (p.rfind("QUERY_COMMBREAK", 0) == 0)
            return script::reply(breaks);
        if (p.rfind("SQL_QUERY", 0) == 0)
            return script::reply("1[]:[]4096");
        return script::reply("OK");
    };
}

/* A recording list that does not come (closed on the way, cut, or not
 * within the time limit) fails the open with that reason: the file is not
 * opened unlisted, without its information. No data connection is made. */
TEST_F(OpenTest, ListThatDoesNotArriveFailsTheOpen)
{
    const std::string listed = list_payload({make_row("file.mpg", "Title", "Sub")});
    const struct {
        const char *name;
        script::Action list;
    } cases[] = {
        {"closed before the list", script::close_before()},
        {"cut in its payload", script::close_in_payload(listed, 40)},
        {"never comes", script::silent()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        std::vector<script::Step> steps = playback_handshake(56);
        steps.push_back(script::expect_prefix("QUERY_RECORDING BASENAME ", script::reply("ERROR")));
        steps.push_back(script::expect("QUERY_RECORDINGS Play", c.list));
        backend.script(0, steps);
        Stream s(url_of(backend, "file.mpg"));
        EXPECT_EQ(s.open(), ZEM_EGENERIC) << c.name;
        std::vector<std::string> errors;
        for (const auto &m : plugin_messages(ZEM_MSG_ERR))
            errors.push_back(m.second);
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_EQ(errors.back(), "the backend's recording list did not arrive") << c.name;
        EXPECT_EQ(backend.accepted(), 1) << c.name;
        EXPECT_TRUE(backend.wait_all_closed_by_client()) << c.name;
    }
}

/* ---- which row is the stream's ---- */

struct LookupCase {
    const char *name;
    const char *path;           /* the URL path; null: a URL without one */
    std::string list;           /* the recording list payload */
    // This also steers the script: a matched row makes the open ask for the commercial breaks as
    // well, so the command connection needs one step more than for -1.
    int matched;                /* 0-based row that must be used, -1: none */
    std::string item_name;      /* expected when a row matched */
    std::string basename;       /* expected when a row matched */
};

std::vector<LookupCase> lookup_cases()
{
    // The path name of a contains the name asked for and that of b equals it. With a listed ahead
    // of b, "First: One" is expected, so list order decides and an exact match further down does
    // not win.
    Record a = make_row("myth://10.0.0.2:6543/file.mpg", "First", "One");
    Record b = make_row("file.mpg", "Second", "Two");
    Record other = make_row("other.mpg", "Other", "Three");
    Record nosub = make_row("file.mpg", "Title", "");
    Record upper = make_row("FILE.MPG", "Upper", "Case");
    Record short_row = make_row("file.mpg", "Short", "Row", 8); /* fields 0..7: no path name */
    // The bad counts ("-3", "many", 1000000000) all stand before row b, which would match by
    // itself. Expecting -1 there means that such a count discards the whole list, not just the
    // rows that are absent.
    return {
        {"empty list", "file.mpg", "0", -1, "", ""},
        {"negative row count", "file.mpg", list_payload("-3", {b}), -1, "", ""},
        {"count without digits", "file.mpg", list_payload("many", {b}), -1, "", ""},
        {"first of two matches", "file.mpg", list_payload({other, a, b}), 1, "First: One",
         "myth://10.0.0.2:6543/file.mpg"},
        {"substring of a longer path name", "file.mpg", list_payload({a}), 0, "First: One",
         "myth://10.0.0.2:6543/file.mpg"},
        {"letter case differs", "file.mpg", list_payload({upper}), -1, "", ""},
        {"empty subtitle", "file.mpg", list_payload({nosub}), 0, "Title: ", "file.mpg"},
        {"row count beyond the data", "file.mpg", list_payload("1000000000", {b}), -1, "", ""},
        {"rows too short for a path name", "file.mpg", list_payload({short_row}), -1, "", ""},
        {"no row matches", "file.mpg", list_payload({other}), -1, "", ""},
    };
}

/* A URL that names no file would have the backend pick its first
 * recording: the open fails before any connection, saying why. */
TEST_F(OpenTest, UrlWithoutFileNameFailsBeforeConnecting)
{
    // The first two rows differ only by the slash: a null path gives HOST:PORT, an empty one
    // HOST:PORT/. The third has a path, but nothing after its last slash.
    const struct {
        const char *name;
        const char *path; /* null: a URL without one */
    } cases[] = {
        {"no path", nullptr},
        {"empty path", ""},
        {"a folder", "recordings/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        std::string url = backend.url_host() + ":" + std::to_string(backend.port());
        if (c.path != nullptr)
            url += std::string("/") + c.path;
        Stream s(url);
        EXPECT_EQ(s.open(), ZEM_EGENERIC) << c.name;
        EXPECT_EQ(backend.accepted(), 0) << c.name;
        // The whole message list is compared, so the reason must come ahead of "stopping stream"
        // and no other message may appear.
        EXPECT_EQ(plugin_messages(),
                  (Messages{{ZEM_MSG_ERR, "the URL names no recording (it is myth://HOST[:PORT]/FILE)"},
                            {ZEM_MSG_INFO, "stopping stream"}}))
            << c.name;
    }
}

/* A recording the backend does not have: the oldest releases open it with
 * size 0 (the list then has no row of it), later ones refuse the transfer.
 * A file that is not listed but has bytes, and a listed recording that has
 * none yet, open. */
TEST_F(OpenTest, RecordingTheBackendDoesNotHaveFailsTheOpen)
{
    using script::expect_prefix;
    using script::reply;
    const std::string listed = list_payload({make_row("file.mpg", "Title", "Sub")});
    // Neither sign is enough alone: size 0 passes when the list has the row, and a missing row
    // passes when the transfer reports 1000 bytes. A refusal fails the open in any case, but only
    // the filename_empty text adds the message that the recording does not exist.
    const struct {
        const char *name;
        std::string list;
        std::string transfer_reply;
        int result;
        std::vector<std::string> errors;
    } cases[] = {
        {"opened with size 0, not listed", "0", "OK[]:[]7[]:[]0[]:[]0", ZEM_EGENERIC,
         {"the backend has no recording file.mpg"}},
        {"transfer refused: no such file", "0", "ERROR[]:[]filetransfer_filename_empty",
         ZEM_EGENERIC,
         {"Some error occured while trying to stream", "the backend has no recording file.mpg"}},
        {"transfer refused otherwise", "0", "ERROR[]:[]filetransfer_unable_to_open_file",
         ZEM_EGENERIC, {"Some error occured while trying to stream"}},
        {"not listed, with bytes", "0", "OK[]:[]7[]:[]0[]:[]1000", 0, {}},
        {"listed, no bytes yet", listed, "OK[]:[]7[]:[]0[]:[]0", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        std::vector<script::Step> more;
        // Only a listed recording leads to a commercial break query. Scripting that step for the
        // other rows would leave it waiting for a command that never comes.
        if (c.list == listed)
            more.push_back(no_breaks());
        backend.script(0, command_script(c.list, std::move(more)));
        backend.script(1, {script::expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
                           expect_prefix("ANN FileTransfer ZEM_", reply(c.transfer_reply))});
        Stream s(url_of(backend, "file.mpg"));
        EXPECT_EQ(s.open(), c.result) << c.name;
        std::vector<std::string> errors;
        // Only the texts are collected, in the order they were logged, so the comparison below
        // checks order and number as well as wording.
        for (const auto &m : plugin_messages(ZEM_MSG_ERR))
            errors.push_back(m.second);
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

TEST_F(OpenTest, LookupChoosesTheStreamsRow)
{
    for (const LookupCase &c : lookup_cases()) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        std::vector<script::Step> more;
        if (c.matched >= 0)
            more.push_back(no_breaks());
        backend.script(0, command_script(c.list, std::move(more)));
        backend.script(1, data_script());
        std::string url = backend.url_host() + ":" + std::to_string(backend.port());
        if (c.path != nullptr)
            url += std::string("/") + c.path;

        Stream s(url);
        ASSERT_EQ(s.open(), 0) << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
        EXPECT_TRUE(backend.errors().empty()) << c.name << ": " << backend.errors().front();

        std::vector<zh_info_entry> infos = zh_input_infos(s.input);
        zh_item_view item = zh_item_view_of(zh_input_item(s.input));
        if (c.matched < 0) {
            EXPECT_TRUE(infos.empty()) << c.name;
            EXPECT_EQ(item.name, "myth://recording") << c.name;
            EXPECT_EQ(s.sys()->psz_basename, nullptr) << c.name;
            EXPECT_EQ(s.sys()->i_titles, 0) << c.name;
            EXPECT_EQ(s.sys()->titles, nullptr) << c.name;
            EXPECT_TRUE(item.meta.empty()) << c.name;
        } else {
            /* the nine of the panel, the group and the flags */
            EXPECT_EQ(infos.size(), 11u) << c.name;
            EXPECT_EQ(item.name, c.item_name) << c.name;
            ASSERT_NE(s.sys()->psz_basename, nullptr) << c.name;
            EXPECT_EQ(std::string(s.sys()->psz_basename), c.basename) << c.name;
            EXPECT_EQ(s.sys()->i_titles, 1) << c.name;
        }
        EXPECT_EQ(s.sys()->xfer.fd_cmd > 0 && s.sys()->xfer.fd_data > 0, true) << c.name;
        EXPECT_EQ(owed(s.sys()), 0) << c.name;
        EXPECT_FALSE(ending(s.sys())) << c.name;
        EXPECT_EQ(s.access->info.i_size, 1000000u) << c.name;
        EXPECT_EQ(std::string(s.sys()->xfer.myth.file_transfer_id), "7") << c.name;
        s.close();
        EXPECT_TRUE(backend.wait_all_closed_by_client()) << c.name;
    }
}

/* ---- the record asked for before the list ---- */

/* A record of version v for file `path`, titled so that the item's name
 * tells which reply filled it. */
Record record_of(int v, const std::string &path, const std::string &title)
{
    rows::Values m = {{MYTH_FIELD_TITLE, title},
                      {MYTH_FIELD_SUBTITLE, "Sub"},
                      {MYTH_FIELD_CHANID, "1001"},
                      {MYTH_FIELD_PATHNAME, path},
                      {MYTH_FIELD_STARTTS, "1600000000"},
                      {MYTH_FIELD_ENDTS, "1600003600"},
                      {MYTH_FIELD_HOSTNAME, ""},
                      {MYTH_FIELD_RECSTARTTS, "1600000000"},
                      {MYTH_FIELD_RECENDTS, "1600003600"}};
    for (const auto &f : rows::file_size(v, 5500000))
        m.push_back(f);
    return Record(v, m);
}

struct RecordCase {
    const char *name;
    int version;
    std::string path;
    script::Action record;             /* the answer to QUERY_RECORDING BASENAME <path> */
    std::vector<std::string> commands; /* the open's commands, handshakes aside */
    std::string item_name;             /* "myth://recording": no information */
    std::string basename;              /* with information */
};

std::vector<RecordCase> record_cases()
{
    const std::string qr = "QUERY_RECORDING BASENAME ";
    const std::string list = "QUERY_RECORDINGS Play";
    const std::string breaks = "QUERY_COMMBREAK 1001 1600000000";
    const std::string ts = "1001_20200913120000.ts";
    auto ok = [](int v, const std::string &path, const std::string &head = "OK") {
        return script::reply(list_payload(head, {record_of(v, path, "Record")}));
    };
    Record cut_short = record_of(56, "file.mpg", "Record").cut(46);
    return {
        {"the record", 56, "file.mpg", ok(56, "file.mpg"), {qr + "file.mpg", breaks},
         "Record: Sub", "file.mpg"},
        {"the record at 91", 91, "file.mpg", ok(91, "file.mpg"), {qr + "file.mpg", breaks},
         "Record: Sub", "file.mpg"},
        /* 0.23 answers "OK" too, but the forms of 56 read past any word. */
        {"56: the first token is not examined", 56, "file.mpg", ok(56, "file.mpg", "rec"),
         {qr + "file.mpg", breaks}, "Record: Sub", "file.mpg"},
        {"91: a record without OK", 91, "file.mpg", ok(91, "file.mpg", "NO"),
         {qr + "file.mpg", list, breaks}, "Listed: Sub", "myth://h/file.mpg"},
        {"ERROR", 56, "file.mpg", script::reply("ERROR"), {qr + "file.mpg", list, breaks},
         "Listed: Sub", "myth://h/file.mpg"},
        {"OK alone", 56, "file.mpg", script::reply("OK"), {qr + "file.mpg", list, breaks},
         "Listed: Sub", "myth://h/file.mpg"},
        {"a record one field short", 56, "file.mpg",
         script::reply(list_payload("OK", {cut_short})), {qr + "file.mpg", list, breaks},
         "Listed: Sub", "myth://h/file.mpg"},
        /* From 0.24 a backend reads an unknown name as chanid_time: the
         * record of another file is not the stream's, nor is the list's. */
        {"another file's record", 56, ts, ok(56, "1001_20200913120000.mpg"),
         {qr + ts, list}, "myth://recording", ""},
        {"a record whose path name is a URL of the file", 56, "file.mpg",
         ok(56, "myth://10.0.0.1:6543/file.mpg"), {qr + "file.mpg", breaks}, "Record: Sub",
         "myth://10.0.0.1:6543/file.mpg"},
        {"a record without a path name", 56, "file.mpg", ok(56, ""),
         {qr + "file.mpg", list, breaks}, "Listed: Sub", "myth://h/file.mpg"},
        /* The connection is out of step: nothing more goes on it. */
        {"the record query closed", 56, "file.mpg", script::close_before(), {qr + "file.mpg"},
         "myth://recording", ""},
        {"a path with a folder", 56, "dir/file.mpg", ok(56, "file.mpg"), {list, breaks},
         "Listed: Sub", "myth://h/dir/file.mpg"},
    };
}

/* A path that is a plain file name is asked for by its record; only when
 * the backend has no record of that file is the list read, and a path of
 * another form goes to the list at once. The open goes on either way. */
TEST_F(OpenTest, RecordFirstThenTheList)
{
    for (const RecordCase &c : record_cases()) {
        SCOPED_TRACE(c.name);
        host_reset();
        const int v = c.version;
        const char *token = myth_proto_Token(v);
        const std::string offer =
            "MYTH_PROTO_VERSION " + std::to_string(v) + (token ? std::string(" ") + token : "");
        const std::string listed = list_payload(
            {record_of(v, "myth://h/other.mpg", "Other"), record_of(v, "myth://h/file.mpg", "Listed"),
             record_of(v, "myth://h/dir/file.mpg", "Listed")});
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        std::mutex mu;
        std::vector<std::string> commands;
        const std::string query = "QUERY_RECORDING BASENAME " + c.path;
        backend.handler([&](int, const std::string &p) -> script::Action {
            std::lock_guard<std::mutex> lock(mu);
            if (p == "MYTH_PROTO_VERSION 56")
                return v == 56 ? script::reply("ACCEPT[]:[]56")
                               : script::refuse("REJECT[]:[]" + std::to_string(v));
            if (p == offer)
                return script::reply("ACCEPT[]:[]" + std::to_string(v));
            if (p.rfind("ANN Playback ", 0) == 0)
                return script::reply("OK");
            if (p.rfind("ANN FileTransfer ", 0) == 0)
                return script::reply(v == 56 ? "OK[]:[]7[]:[]0[]:[]1000" : "OK[]:[]7[]:[]1000");
            if (p.rfind("QUERY_FILETRANSFER ", 0) == 0)
                return script::silent(); /* a reader's first block: not the open's */
            commands.push_back(p);
            if (p == query)
                return c.record;
            if (p == "QUERY_RECORDINGS Play")
                return script::reply(listed);
            return script::reply("0");
        });
        Stream s(url_of(backend, c.path));
        ASSERT_EQ(s.open(), 0) << c.name;
        {
            std::lock_guard<std::mutex> lock(mu);
            EXPECT_EQ(commands, c.commands) << c.name;
        }
        EXPECT_EQ(zh_item_view_of(zh_input_item(s.input)).name, c.item_name) << c.name;
        std::vector<zh_info_entry> infos = zh_input_infos(s.input);
        if (c.basename.empty()) {
            EXPECT_TRUE(infos.empty()) << c.name;
            EXPECT_EQ(s.sys()->psz_basename, nullptr) << c.name;
        } else {
            ASSERT_EQ(infos.size(), 11u) << c.name; /* the panel's nine, group, flags */
            EXPECT_EQ(infos[0].value, std::to_string(v)) << c.name;
            EXPECT_EQ(infos[8].value, "5 MB") << c.name;
            ASSERT_NE(s.sys()->psz_basename, nullptr) << c.name;
            EXPECT_EQ(std::string(s.sys()->psz_basename), c.basename) << c.name;
            EXPECT_EQ(s.sys()->i_titles, 1) << c.name;
        }
        s.close();
    }
}

/* ---- what the matched row fills in ---- */

TEST_F(OpenTest, InformationEntriesInOrder)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    Record r = make_row("file.mpg", "The Title", "The Sub");
    r.set(MYTH_FIELD_DESCRIPTION, "A description").set(MYTH_FIELD_CATEGORY, "Drama");
    r.set(MYTH_FIELD_CHANNAME, "BBC 1");
    r.set(MYTH_FIELD_STARTTS, "1600000000").set(MYTH_FIELD_ENDTS, "end text");
    /* commercial-flagged, watched, preserved (a cut list or a bookmark
     * would be asked for) */
    r.set(MYTH_FIELD_RECGROUP, "Kids").set(MYTH_FIELD_PROGRAMFLAGS, "1537");
    backend.script(0, command_script(list_payload({r}), {no_breaks()}));
    backend.script(1, data_script());
    setenv("TZ", "UTC", 1);
    tzset();

    Stream s(url_of(backend, "file.mpg"));
    ASSERT_EQ(s.open(), 0);
    std::vector<zh_info_entry> infos = zh_input_infos(s.input);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Myth Protocol", "56"}, {"Title", "The Title"},        {"Sub title", "The Sub"},
        {"Description", "A description"}, {"Category", "Drama"}, {"Channel", "BBC 1"},
        {"Show start", "1600000000"},    {"Show end", "end text"}, {"File size", "5 MB"},
        {"Group", "Kids"}, {"Flags", "watched, commflagged, preserved"},
    };
    ASSERT_EQ(infos.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(infos[i].category, i < 9 ? "MythTV" : "MythTV Recording") << want[i].first;
        EXPECT_EQ(infos[i].name, want[i].first);
        EXPECT_EQ(infos[i].value, want[i].second) << want[i].first;
    }
    input_item_t *item = zh_input_item(s.input);
    EXPECT_EQ(zh_item_meta(item, zem_meta_Description), "A description");
    EXPECT_EQ(zh_item_meta(item, zem_meta_Date), "2020-09-13");
    EXPECT_EQ(zh_item_view_of(item).name, "The Title: The Sub");
    /* Nothing but the handshake, the record query, the list and the cut
     * list went out. */
    EXPECT_EQ(backend.transcript(0).size(), 5u);
    EXPECT_TRUE(backend.errors().empty());
}

// The row carries the size as two texts, the high and the low 32 bits; shown is the text expected
// in the panel.
struct SizeCase {
    const char *name, *high, *low, *shown;
};

TEST_F(OpenTest, FileSizeShownInDecimalMegabytes)
{
    const SizeCase cases[] = {
        {"low half only", "0", "1500000000", "1500 MB"},
        {"high half one", "1", "0", "4294 MB"},
        {"negative low half is its bit pattern", "0", "-1294967296", "3000 MB"},
        {"below a megabyte", "0", "999999", "0 MB"},
        {"negative size truncates toward zero", "-1", "0", "-4294 MB"},
        {"fields without digits", "", "abc", "0 MB"},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        Record r = make_row("file.mpg");
        r.set(MYTH_FIELD_FILESIZE, c.high).set(MYTH_FIELD_FILESIZE_LOW, c.low);
        backend.script(0, command_script(list_payload({r}), {no_breaks()}));
        backend.script(1, data_script());
        Stream s(url_of(backend, "file.mpg"));
        ASSERT_EQ(s.open(), 0) << c.name;
        std::vector<zh_info_entry> infos = zh_input_infos(s.input);
        ASSERT_EQ(infos.size(), 11u) << c.name;
        EXPECT_EQ(infos[8].name, "File size") << c.name;
        EXPECT_EQ(infos[8].value, c.shown) << c.name;
    }
}

struct DateCase {
    const char *name, *tz, *start;
    // Tells a date that was never set from one set to an empty text; the date alone would look the
    // same in both cases.
    bool set;
    const char *date;
};

TEST_F(OpenTest, DateIsTheShowStartInLocalTime)
{
    /* 1600000000 is 2020-09-13 12:26:40 UTC; 1599955000 is 00:16:40 UTC. */
    const DateCase cases[] = {
        {"UTC", "UTC", "1600000000", true, "2020-09-13"},
        {"fourteen hours east: next day", "ZZZ-14", "1600000000", true, "2020-09-14"},
        {"one hour west: day before", "ZZZ+1", "1599955000", true, "2020-09-12"},
        {"epoch", "UTC", "0", true, "1970-01-01"},
        {"before the epoch", "UTC", "-86400", true, "1969-12-31"},
        {"not a number", "UTC", "2020-09-13T12:00:00", false, ""},
        {"empty", "UTC", "", false, ""},
        {"trailing text", "UTC", "1600000000x", false, ""},
        {"out of range", "UTC", "99999999999999999999999", false, ""},
    };
    for (const DateCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        setenv("TZ", c.tz, 1);
        tzset();
        script::Backend backend;
        Record r = make_row("file.mpg");
        r.set(MYTH_FIELD_STARTTS, c.start);
        backend.script(0, command_script(list_payload({r}), {no_breaks()}));
        backend.script(1, data_script());
        Stream s(url_of(backend, "file.mpg"));
        ASSERT_EQ(s.open(), 0) << c.name;
        bool b_set = false;
        std::string date = zh_item_meta(zh_input_item(s.input), zem_meta_Date, &b_set);
        EXPECT_EQ(b_set, c.set) << c.name;
        EXPECT_EQ(date, c.date) << c.name;
        /* The panel shows the text as the backend sent it. */
        std::vector<zh_info_entry> infos = zh_input_infos(s.input);
        ASSERT_EQ(infos.size(), 11u) << c.name;
        EXPECT_EQ(infos[6].value, c.start) << c.name;
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(OpenTest, ProtocolShownIsTheNegotiatedOne)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    /* 23056 keeps the record layout and command forms of 56. */
    backend.script(0,
                   {script::expect("MYTH_PROTO_VERSION 56", script::refuse("REJECT[]:[]23056"))});
    backend.script(1, command_script(list_payload({make_row("file.mpg")}), {no_breaks()}, 23056));
    backend.script(2, data_script("7", "0", "1000000", 23056));
    Stream s(url_of(backend, "file.mpg"));
    ASSERT_EQ(s.open(), 0);
    std::vector<zh_info_entry> infos = zh_input_infos(s.input);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos[0].name, "Myth Protocol");
    EXPECT_EQ(infos[0].value, "23056");
    EXPECT_EQ(s.sys()->xfer.myth.myth_proto_version, 23056);
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_TRUE(backend.errors().empty());
}

/* ---- failures of an open ---- */

struct FailCase {
    const char *name;
    const char *path;        /* {url} is the backend's host and port */
    // One script per connection, in the order the open makes them. The number of scripts is also
    // the number of connections the backend must have accepted, so an empty list means that none
    // may be made.
    std::vector<std::vector<script::Step>> conns;
    long net_calls;          /* host network calls the open may make; -1: any */
    const char *error_part;  /* an error message containing this; null: none required */
};

TEST_F(OpenTest, FailedOpenClosesEverythingAndSaysSoOnce)
{
    using script::expect;
    using script::expect_prefix;
    using script::refuse;
    using script::reply;
    std::string list = list_payload({make_row("file.mpg")});
    // The first two rows fail on the data connection, after the list and the cut list were already
    // read, so the open has to undo a filled state. A refused playback announcement stops at the
    // first connection. The remaining rows must be turned down from the text of the path alone,
    // with 0 network calls.
    const std::vector<FailCase> cases = {
        {"file transfer refused", "{url}/file.mpg",
         {command_script(list, {no_breaks()}),
          {expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect_prefix("ANN FileTransfer ZEM_", refuse("ERROR"))}},
         -1, "Some error occured while trying to stream"},
        {"data connection dropped at the version", "{url}/file.mpg",
         {command_script(list, {no_breaks()}),
          {expect("MYTH_PROTO_VERSION 56", script::close_before())}},
         -1, nullptr},
        {"playback announcement refused", "{url}/file.mpg",
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect_prefix("ANN Playback ZEM_", refuse("NO"))}},
         -1, "Some error occured while announcing"},
        {"separator in the path", "{url}/a[]:[]b.mpg", {}, 0, "[]:[]"},
        {"separator alone as the path", "{url}/[]:[]", {}, 0, "separator"},
        {"empty path text", "", {}, 0, nullptr},
        {"only slashes", "///", {}, 0, nullptr},
        {"no host before the port", ":6543/file.mpg", {}, 0, nullptr},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        for (size_t i = 0; i < c.conns.size(); i++)
            backend.script((int)i, c.conns[i]);
        std::string path = c.path;
        // Rows without {url} go to the open exactly as written. The 5 is the length of the
        // placeholder.
        size_t at = path.find("{url}");
        if (at != std::string::npos)
            path.replace(at, 5, backend.url_host() + ":" + std::to_string(backend.port()));

        Stream s(path);
        // Taken after the backend and the stream are set up, so that the difference counts the
        // open alone.
        long calls_before = zh_net_calls();
        EXPECT_EQ(s.open(), ZEM_EGENERIC) << c.name;
        if (c.net_calls >= 0) {
            EXPECT_EQ(zh_net_calls() - calls_before, c.net_calls) << c.name;
        }
        EXPECT_EQ(s.access->p_sys, nullptr) << c.name;
        // Exactly one: an open that fails late must not log the stop a second time while it cleans
        // up.
        EXPECT_EQ(count_message(ZEM_MSG_INFO, "stopping stream"), 1) << c.name;
        if (c.error_part != nullptr) {
            EXPECT_EQ(count_containing(ZEM_MSG_ERR, c.error_part), 1) << c.name;
        }
        EXPECT_EQ(backend.accepted(), (int)c.conns.size()) << c.name;
        EXPECT_TRUE(backend.wait_all_closed_by_client()) << c.name;
        EXPECT_TRUE(backend.wait_scripts_done()) << c.name;
    }
}

// A null path is a case apart from the empty text in the table above, and must end the same way.
TEST_F(OpenTest, NoPathAtAllFailsWithoutNetwork)
{
    Stream s((const char *)nullptr);
    long calls_before = zh_net_calls();
    EXPECT_EQ(s.open(), ZEM_EGENERIC);
    EXPECT_EQ(zh_net_calls(), calls_before);
    EXPECT_EQ(count_message(ZEM_MSG_INFO, "stopping stream"), 1);
}

TEST_F(OpenTest, NoInputAboveTheAccessObject)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    // Only the two handshake frames are scripted here: without an input there is nowhere to put
    // the recording's details, and the open goes straight on to the data connection.
    backend.script(0, playback_handshake());
    backend.script(1, data_script());
    Stream s(url_of(backend, "file.mpg"), false);
    ASSERT_EQ(s.open(), 0);
    // The message is logged as an error, yet the open succeeds and the stream can be used.
    EXPECT_EQ(count_message(ZEM_MSG_ERR, "unable to find input (internal error)"), 1);
    EXPECT_EQ(backend.accepted(), 2);
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_EQ(backend.transcript(0).size(), 2u); /* no recording list was asked for */
    EXPECT_EQ(s.sys()->psz_basename, nullptr);
    EXPECT_EQ(s.sys()->i_titles, 0);
    EXPECT_TRUE(backend.errors().empty());
}

TEST_F(OpenTest, CloseSendsNothingAndClosesBoth)
{
    script::Backend backend;
    backend.script(0, command_script("0"));
    backend.script(1, data_script());
    Stream s(url_of(backend, "file.mpg"));
    ASSERT_EQ(s.open(), 0);
    EXPECT_TRUE(backend.wait_scripts_done());
    zh_messages_clear();
    s.close();
    EXPECT_EQ(plugin_messages(), (Messages{{ZEM_MSG_INFO, "stopping stream"}}));
    EXPECT_TRUE(backend.wait_all_closed_by_client());
    EXPECT_EQ(backend.transcript(0).size(), 4u);
    EXPECT_EQ(backend.transcript(1).size(), 2u);
    EXPECT_TRUE(backend.errors().empty());
}

TEST_F(OpenTest, CallbacksAndInfoAfterOpen)
{
    script::Backend backend;
    backend.script(0, command_script("0"));
    backend.script(1, data_script("12", "1", "-1"));
    Stream s(url_of(backend, "file.mpg"));
    s.access->info.i_pos = 99;
    s.access->info.b_eof = true;
    s.access->info.i_seekpoint = 3;
    s.access->info.i_update = 0xff;
    ASSERT_EQ(s.open(), 0);
    EXPECT_EQ(s.access->pf_read, &Read);
    EXPECT_EQ(s.access->pf_block, nullptr);
    EXPECT_EQ(s.access->pf_seek, &Seek);
    EXPECT_EQ(s.access->pf_control, &Control);
    EXPECT_EQ(s.access->info.i_pos, 0u);
    EXPECT_FALSE(s.access->info.b_eof);
    EXPECT_EQ(s.access->info.i_seekpoint, 0);
    EXPECT_EQ(s.access->info.i_title, 0);
    EXPECT_EQ(s.access->info.i_update, 0u);
    EXPECT_EQ(s.access->info.i_size, 8589934591u);
    EXPECT_EQ(std::string(s.sys()->xfer.myth.file_transfer_id), "12");
    EXPECT_EQ(s.sys()->xfer.i_size_asked, 0);
}

TEST_F(OpenTest, NoMemoryForTheState)
{
    Stream s("127.0.0.1/file.mpg");
    // The first allocation of an open is its state. When that fails there is nothing to tear down,
    // so unlike the other failures this one returns ZEM_ENOMEM and logs no "stopping stream".
    zh_fault_alloc_at(1);
    long calls_before = zh_net_calls();
    EXPECT_EQ(s.open(), ZEM_ENOMEM);
    // The fault is switched off ahead of the checks, whose own allocations must not be hit.
    zh_fault_alloc_at(0);
    EXPECT_EQ(s.access->p_sys, nullptr);
    EXPECT_EQ(zh_net_calls(), calls_before);
    EXPECT_TRUE(plugin_messages().empty());
}

/* Every allocation of an open fails in turn: the open succeeds or fails
 * cleanly, a title's count always matches its array, and nothing leaks (the
 * sanitizer build checks that). A backend that answers every frame keeps the
 * open moving whatever the client skipped. */
TEST_F(OpenTest, LackOfMemoryAtEveryAllocation)
{
    zh_network_timeout(300, 2000);
    Record r = make_row("file.mpg");
    const std::string list = list_payload({r});
    bool b_clean_run = false;
    // The limit of 400 only keeps the loop finite; it is meant to end through b_clean_run.
    for (long n = 1; n < 400 && !b_clean_run; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        zh_messages_clear();
        script::Backend backend(false, 3000);
        ASSERT_TRUE(backend.ok());
        // Two breaks of three fields each, which make three seekpoints when nothing fails. Several
        // seekpoints give the fault more places to strike while the arrays grow.
        backend.handler(open_answers(list, "2[]:[]4[]:[]x[]:[]10[]:[]5[]:[]x[]:[]20"));
        Stream s(url_of(backend, "file.mpg"));
        // Armed only after the backend and the stream exist, so that n counts from the start of
        // the open.
        zh_fault_alloc_at(n);
        long before = zh_alloc_calls();
        int i_ret = s.open();
        long used = zh_alloc_calls() - before;
        zh_fault_alloc_at(0);
        // If an open needs 40 allocations, passes 1 to 40 each hit the fault. Pass 41 uses 40,
        // fewer than n, and so ran without one.
        b_clean_run = used < n; /* the fault was never reached */
        EXPECT_TRUE(i_ret == 0 || i_ret == ZEM_EGENERIC || i_ret == ZEM_ENOMEM) << i_ret;
        if (i_ret != 0) {
            EXPECT_EQ(s.access->p_sys, nullptr);
            // A failed open leaves no state behind, so the checks below have nothing to look at.
            continue;
        }
        access_sys_t *p_sys = s.sys();
        ASSERT_TRUE(p_sys->i_titles == 0 || p_sys->i_titles == 1);
        // The array is null exactly when the count is 0; code that walks the titles relies on the
        // two agreeing.
        EXPECT_EQ(p_sys->titles == nullptr, p_sys->i_titles == 0);
        for (int i = 0; i < p_sys->i_titles; i++) {
            const input_title_t *t = p_sys->titles[i];
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t->psz_name, "Cuts");
            EXPECT_EQ(t->seekpoint == nullptr, t->i_seekpoint == 0);
            for (int k = 0; k < t->i_seekpoint; k++) {
                // Lack of memory may leave fewer seekpoints, but each one counted must exist and
                // have a name.
                ASSERT_NE(t->seekpoint[k], nullptr);
                ASSERT_NE(t->seekpoint[k]->psz_name, nullptr);
            }
        }
        // Exact numbers hold only for the pass without a fault; in the others a successful open
        // may have lost its title, seekpoints or base name.
        if (b_clean_run) {
            ASSERT_EQ(p_sys->i_titles, 1);
            EXPECT_EQ(p_sys->titles[0]->i_seekpoint, 3);
            EXPECT_STREQ(p_sys->psz_basename, "file.mpg");
        }
    }
    // Without this, a loop that stopped at its limit would pass although later allocations were
    // never tried.
    EXPECT_TRUE(b_clean_run) << "an open that needs no more allocations was never reached";
}

/* Every host network call of an open fails in turn: the open succeeds or
 * fails with ZEM_EGENERIC after one "stopping stream", and once the stream is
 * closed the client has closed every connection the backend accepted. */
TEST_F(OpenTest, NetworkFailureAtEveryCall)
{
    zh_network_timeout(300, 2000);
    const std::string list = list_payload({make_row("file.mpg")});
    bool b_clean_run = false;
    for (long n = 1; n < 100 && !b_clean_run; n++) {
        SCOPED_TRACE("network call " + std::to_string(n));
        zh_messages_clear();
        script::Backend backend(false, 3000);
        ASSERT_TRUE(backend.ok());
        backend.handler(open_answers(list, "1[]:[]4[]:[]x[]:[]10"));
        {
            // The inner block ends the stream's life before the wait below. After a successful
            // open its connections would otherwise still be up while the backend waits for them to
            // close.
            Stream s(url_of(backend, "file.mpg"));
            zh_fault_net_at(n);
            long before = zh_net_calls();
            int i_ret = s.open();
            long used = zh_net_calls() - before;
            zh_fault_net_at(0);
            // As in the allocation test, fewer calls than n means the fault was not reached and
            // every call has had its turn.
            b_clean_run = used < n;
            if (i_ret != 0) {
                EXPECT_EQ(i_ret, ZEM_EGENERIC);
                EXPECT_EQ(s.access->p_sys, nullptr);
                EXPECT_EQ(count_message(ZEM_MSG_INFO, "stopping stream"), 1);
                // An open that met no fault has no reason to fail, so a failure in the clean pass
                // is an error of its own.
                EXPECT_FALSE(b_clean_run);
            } else {
                // A lost network call may cost the title without failing the open, so either
                // outcome is accepted as long as count and array agree.
                EXPECT_EQ(s.sys()->i_titles == 0, s.sys()->titles == nullptr);
            }
        }
        EXPECT_TRUE(backend.wait_all_closed_by_client());
    }
    EXPECT_TRUE(b_clean_run);
}

}  // namespace

namespace {

/* The data connection's offer and announcement go together, before the
 * breaks are asked for; a backend that refuses the offer naming another
 * version gets a plain handshake in that version, whose announcement then
 * takes that version's form. */
TEST_F(OpenTest, TheDataHandshakeGoesAheadAndARefusalIsNegotiated)
{
    for (bool b_refused : {false, true}) {
        SCOPED_TRACE(b_refused ? "refused" : "accepted");
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        Record r = make_row("file.mpg", "The Title", "The Sub");
        backend.script(0, command_script(list_payload({r}), {no_breaks()}));
        if (b_refused) {
            backend.script(1, {script::expect("MYTH_PROTO_VERSION 56", script::refuse("REJECT[]:[]63"))});
            backend.script(2, {script::expect("MYTH_PROTO_VERSION 63 3875641D",
                                              script::reply("ACCEPT[]:[]63")),
                               script::expect_prefix("ANN FileTransfer ZEM_127.0.0.1 0 0 2000[]:[]",
                                                     script::reply("OK[]:[]7[]:[]0[]:[]1000000"))});
        } else {
            backend.script(1, data_script());
        }
        Stream s(url_of(backend, "file.mpg"));
        ASSERT_EQ(s.open(), 0);
        EXPECT_EQ(s.access->info.i_size, 1000000u);
        EXPECT_TRUE(backend.wait_scripts_done());
        EXPECT_TRUE(backend.errors().empty()) << backend.errors().front();
        /* Both of the data connection's frames were sent before the
         * command connection's cut list was asked for: the backend saw
         * them (its script is done) and the stream took its size. */
        std::vector<std::string> data = backend.transcript(1);
        ASSERT_GE(data.size(), 1u);
        EXPECT_EQ(data[0], "MYTH_PROTO_VERSION 56");
        if (b_refused) {
            std::vector<std::string> plain = backend.transcript(2);
            ASSERT_EQ(plain.size(), 2u);
            EXPECT_EQ(plain[0], "MYTH_PROTO_VERSION 63 3875641D");
            EXPECT_EQ(plain[1].rfind("ANN FileTransfer ZEM_127.0.0.1 0 0 2000[]:[]", 0), 0u) << plain[1];
        }
    }
}

} // namespace
