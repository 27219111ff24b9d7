/*
 * test_sd.cpp: the library discovery against the scripted backend.
 *
 * Opens the discovery the way the host does (a discovery object, SDOpen,
 * wait for the worker's pass, SDClose) and checks the items it added: one per
 * row in order with name, metadata and duration; the placeholder without a
 * backend URL; nothing for a URL that does not parse or a backend that cannot
 * be used. Then the close while the worker is blocked (on a silent backend or
 * in a name lookup), which must return long before the network time limit,
 * and failures of every allocation and network call of a pass. Leaks are
 * caught by the leak checker of the sanitizer build.
 */
#include "sd_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace sd_test;

namespace {

const char kPlaceholderUri[] = "mythnotavailable://localhost/";
const char kPlaceholderName[] =
    "Please set your Mythbackend URL in the preferences (Show All, under Input > "
    "Access Modules > MythTV) and restart ZEM.";

struct Expected {
    std::string uri, name, description, genre, album, artwork;
    mtime_t duration;
    std::string publisher; /* the backend that holds it; "" when the item names none */
};

/* The item a well-formed row must give; the row's host name is one unless
 * b_host_named is false. */
Expected expected_of(const Record &r, mtime_t duration, bool b_host_named = true)
{
    const std::string title = r.get(MYTH_FIELD_TITLE), path = r.get(MYTH_FIELD_PATHNAME);
    return {path,
            title + ": " + r.get(MYTH_FIELD_SUBTITLE),
            r.get(MYTH_FIELD_DESCRIPTION),
            r.get(MYTH_FIELD_CATEGORY),
            title,
            path + ".png",
            duration,
            b_host_named ? r.get(MYTH_FIELD_HOSTNAME) : ""};
}

/* Checks one item against what its row must give, metadata in the order set. */
void check_item(const std::string &label, const zh_item_view &got, const Expected &want)
{
    EXPECT_EQ(got.uri, want.uri) << label;
    EXPECT_EQ(got.name, want.name) << label;
    EXPECT_EQ(got.type, ITEM_TYPE_FILE) << label;
    EXPECT_EQ(got.duration, want.duration) << label;
    std::vector<std::pair<int, std::string>> meta = {
        {zem_meta_Description, want.description},
        {zem_meta_Genre, want.genre},
        {zem_meta_Album, want.album},
        {zem_meta_ArtworkURL, want.artwork},
    };
    if (!want.publisher.empty())
        meta.emplace_back(zem_meta_Publisher, want.publisher);
    EXPECT_EQ(got.meta, meta) << label;
}

/* A row in protocol 56's layout cut to n_fields, with the fields the
 * discovery reads: the recording runs from start to end on the backend
 * `host`. */
Record rec(const std::string &title, const std::string &subtitle, const std::string &path,
           const std::string &start, const std::string &end, size_t n_fields = 28,
           const std::string &host = "backend-1")
{
    return Record(56, {{MYTH_FIELD_TITLE, title},
                       {MYTH_FIELD_SUBTITLE, subtitle},
                       {MYTH_FIELD_DESCRIPTION, "About " + title},
                       {MYTH_FIELD_CATEGORY, "Cat " + title},
                       {MYTH_FIELD_PATHNAME, path},
                       {MYTH_FIELD_HOSTNAME, host},
                       {MYTH_FIELD_RECSTARTTS, start},
                       {MYTH_FIELD_RECENDTS, end}})
        .cut(n_fields);
}

/* Runs one pass against a backend that serves `payload` for the list and
 * returns the items; checks that the worker ended and closed its socket. */
std::vector<zh_item_view> pass_with_list(const std::string &label, const std::string &payload)
{
    script::Backend backend;
    EXPECT_TRUE(backend.ok()) << label;
    backend.script(0, playback_script(script::reply(payload)));
    zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());

    Discovery sd;
    EXPECT_TRUE(sd.opened()) << label;
    EXPECT_TRUE(sd.wait_done()) << label;
    EXPECT_TRUE(backend.wait_scripts_done()) << label;
    EXPECT_TRUE(backend.wait_closed_by_client(0)) << label << ": the connection stays open";
    EXPECT_EQ(backend.accepted(), 1) << label;
    EXPECT_TRUE(backend.errors().empty()) << label << ": " << backend.errors().front();
    std::vector<std::string> sent = backend.transcript(0);
    EXPECT_EQ(sent.size(), 3u) << label << ": one list request per pass";
    sd.close();
    return sd.items();
}

}  // namespace

/* ---- items from the recording list ---- */

TEST_F(SdTest, ItemsFollowTheRowsOfTheList)
{
    const std::string p1 = "myth://10.0.0.1:6543/1001_20260101.mpg";
    const std::string p2 = "myth://10.0.0.1:6543/1002_20260102.nuv";
    struct Case {
        const char *name;
        std::string payload;
        std::vector<Expected> want;
    };
    const Record one_hour = rec("News", "Evening", p1, "1000", "4600");
    const Record second = rec("Film", "Part 2", p2, "1700000000", "1700005400");
    const Record no_sub = rec("Quiz", "", p1, "10", "70");
    const Record backwards = rec("Late", "Show", p1, "4600", "1000");
    const Record zero = rec("Zero", "Len", p1, "500", "500");
    const Record no_times = rec("Bare", "Row", p1, "", "");
    const Record short_row = rec("Short", "Row", p1, "1000", "4600", 10);
    /* R = 2 with 61 separators: F = 30, the last token is never read. */
    const Record wide1 = rec("Wide", "One", p1, "0", "60", 30);
    const Record wide2 = rec("Wide", "Two", p2, "60", "180", 30);
    /* Hostile times: the difference or its microseconds leave 64 bits. */
    const Record sub_over = rec("Sub", "Over", p1, "-9223372036854775808", "9223372036854775807");
    const Record mul_over = rec("Mul", "Over", p1, "0", "9223372036855");
    const Record mul_edge = rec("Mul", "Edge", p1, "0", "9223372036854");
    const Record neg_over = rec("Neg", "Over", p1, "9223372036855", "0");
    const Record beyond = rec("Beyond", "Range", p1, "0", "99999999999999999999999");
    const Record text = rec("a%sb%n", "%d%s", "myth://h/%s%n.mpg", "1", "2");
    /* A host field that names no backend gives no publisher. */
    const Record no_host = rec("Host", "None", p1, "0", "1", 28, "");
    const Record bad_host = rec("Host", "Bad", p1, "0", "1", 28, "box\x1b]0;t\x07");

    const Case cases[] = {
        {"two rows in order", list_payload("2", {one_hour, second}),
         {expected_of(one_hour, 3600000000LL), expected_of(second, 5400000000LL)}},
        {"empty subtitle", list_payload("1", {no_sub}), {expected_of(no_sub, 60000000)}},
        {"end before start", list_payload("1", {backwards}),
         {expected_of(backwards, -3600000000LL)}},
        {"equal times", list_payload("1", {zero}), {expected_of(zero, 0)}},
        {"empty times read as 0", list_payload("1", {no_times}), {expected_of(no_times, 0)}},
        {"row shorter than the time fields is no recording", list_payload("1", {short_row}), {}},
        {"truncated fields per row", list_payload("2", {wide1, wide2}, {"extra"}),
         {expected_of(wide1, 60000000), expected_of(wide2, 120000000)}},
        {"difference overflows", list_payload("1", {sub_over}), {expected_of(sub_over, -1)}},
        {"microseconds overflow", list_payload("1", {mul_over}), {expected_of(mul_over, -1)}},
        {"largest duration that fits", list_payload("1", {mul_edge}),
         {expected_of(mul_edge, 9223372036854000000LL)}},
        {"negative microseconds overflow", list_payload("1", {neg_over}),
         {expected_of(neg_over, -1)}},
        {"time beyond 64 bits saturates then overflows", list_payload("1", {beyond}),
         {expected_of(beyond, -1)}},
        {"format characters are text", list_payload("1", {text}), {expected_of(text, 1000000)}},
        {"no backend host name", list_payload("1", {no_host}), {expected_of(no_host, 1000000, false)}},
        {"a backend host name that is none", list_payload("1", {bad_host}),
         {expected_of(bad_host, 1000000, false)}},
        {"zero rows", "0", {}},
        {"negative row count", list_payload("-2", {one_hour}), {}},
        {"row count without digits", list_payload("many", {one_hour}), {}},
        {"row count beyond the fields", list_payload("2000000000", {one_hour}), {}},
        {"empty payload", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<zh_item_view> items = pass_with_list(c.name, c.payload);
        ASSERT_EQ(items.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < items.size(); i++)
            check_item(std::string(c.name) + " item " + std::to_string(i), items[i], c.want[i]);
    }
}

/* ---- what a household lists: groups, folders, flags ---- */

namespace {

/* A row of 0.23's layout in full, in a recording group with flag bits. */
Record grouped(const std::string &title, const std::string &file, const std::string &group,
               const std::string &flags)
{
    return Record(56, {{MYTH_FIELD_TITLE, title},
                       {MYTH_FIELD_SUBTITLE, file},
                       {MYTH_FIELD_PATHNAME, "myth://10.0.0.1:6543/" + file},
                       {MYTH_FIELD_HOSTNAME, "backend-1"},
                       {MYTH_FIELD_RECSTARTTS, "0"},
                       {MYTH_FIELD_RECENDTS, "60"},
                       {MYTH_FIELD_PROGRAMFLAGS, flags},
                       {MYTH_FIELD_RECGROUP, group}});
}

/* What an item must carry: its file, its folder ("-" for none), the group
 * and the flags as information. */
struct Listed {
    std::string file, category, group, flags;
};

std::string info_of(const zh_item_view &it, const char *psz_name)
{
    for (const zh_info_entry &e : it.infos)
        if (e.category == "MythTV Recording" && e.name == psz_name)
            return e.value;
    return "(none)";
}

}  // namespace

TEST_F(SdTest, GroupsFoldersAndFlagsOfTheRows)
{
    const Record news1 = grouped("News", "n1.mpg", "Default", "513"); /* watched, commflagged */
    const Record news2 = grouped("News", "n2.mpg", "Default", "0");
    const Record kids = grouped("Cartoon", "k.mpg", "Kids", "1048576"); /* recording at 56 */
    const Record live1 = grouped("Live", "l1.mpg", "LiveTV", "4");
    const Record live2 = grouped("Live", "l2.mpg", "LiveTV", "0");
    const Record gone = grouped("News", "d.mpg", "Deleted", "0");
    const Record pending = grouped("Cartoon", "p.mpg", "Kids", "128");
    /* every bit set, the pending delete among them */
    const Record hostile = grouped("Cartoon", "h.mpg", "Kids", "-1");
    const std::string all =
        list_payload("8", {news1, news2, kids, live1, live2, gone, pending, hostile});
    struct Case {
        const char *name;
        const char *groups;  /* myth-groups, null: unset */
        const char *folders; /* myth-folders, null: unset */
        std::vector<Listed> want;
    };
    const Listed n1 = {"n1.mpg", "-", "Default", "watched, commflagged"};
    const Listed n2 = {"n2.mpg", "-", "Default", ""};
    const Listed k = {"k.mpg", "-", "Kids", "recording"};
    const Listed l1 = {"l1.mpg", "-", "LiveTV", "autoexpire"};
    const Listed l2 = {"l2.mpg", "-", "LiveTV", ""};
    const Listed d = {"d.mpg", "-", "Deleted", ""};
    auto in = [](Listed l, const std::string &folder) {
        l.category = folder;
        return l;
    };
    const Case cases[] = {
        {"every group but LiveTV and Deleted, no pending delete", nullptr, nullptr,
         {n1, n2, k}},
        {"folders none", nullptr, "none", {n1, n2, k}},
        {"groups named instead", "LiveTV,Deleted", nullptr, {l1, l2, d}},
        {"blanks and empty names in the list", " , Kids ,,", nullptr, {k}},
        {"a name matches whole, case and all", "Kid,kids,Kidsx", nullptr, {}},
        {"folders by group", nullptr, "group",
         {in(n1, "Default"), in(n2, "Default"), in(k, "Kids")}},
        {"folders by title: only a shared title", nullptr, "title",
         {in(n1, "News"), in(n2, "News"), k}},
        {"hidden rows share no title", "Kids,LiveTV,Deleted", "title",
         {k, in(l1, "Live"), in(l2, "Live"), d}},
        {"an unknown folder word lists without folders", nullptr, "series", {n1, n2, k}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        zh_setting_set_string("myth-groups", cs.groups);
        zh_setting_set_string("myth-folders", cs.folders);
        zh_messages_clear();
        std::vector<zh_item_view> items = pass_with_list(cs.name, all);
        ASSERT_EQ(items.size(), cs.want.size()) << cs.name;
        for (size_t i = 0; i < items.size(); i++) {
            const Listed &w = cs.want[i];
            EXPECT_EQ(items[i].uri, "myth://10.0.0.1:6543/" + w.file) << cs.name;
            EXPECT_EQ(items[i].b_category, w.category != "-") << cs.name << " " << w.file;
            if (w.category != "-")
                EXPECT_EQ(items[i].category, w.category) << cs.name << " " << w.file;
            EXPECT_EQ(info_of(items[i], "Group"), w.group) << cs.name << " " << w.file;
            EXPECT_EQ(info_of(items[i], "Flags"), w.flags) << cs.name << " " << w.file;
        }
        EXPECT_EQ(plugin_test::count_containing(ZEM_MSG_WARN, "myth-folders"),
                  cs.folders != nullptr && strcmp(cs.folders, "series") == 0 ? 1 : 0)
            << cs.name;
    }
    zh_setting_set_string("myth-groups", nullptr);
    zh_setting_set_string("myth-folders", "group");

    /* Rows that stop before their flags and group: listed at the top (no
     * folder has an empty name), with an empty group and no flags. */
    const std::string p = "myth://10.0.0.1:6543/c.mpg";
    std::vector<zh_item_view> items = pass_with_list(
        "cut rows",
        list_payload("2", {rec("Cut", "One", p, "0", "60", 29), rec("Cut", "Two", p, "0", "60", 29)}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0].b_category);
    EXPECT_EQ(info_of(items[0], "Group"), "");
    EXPECT_EQ(info_of(items[0], "Flags"), "");
    zh_setting_set_string("myth-folders", nullptr);
}

/* More rows announced than sent: the fields per row shrink and every row is
 * cut from the tokens that are there; fields beyond them read as empty. */
TEST_F(SdTest, RowCountAboveTheRowsSentListsNothing)
{
    /* Two rows announced, one row of 28 fields sent: F = 14, so each row is
     * half a real row and misses its times; and a count equal to the
     * separators makes every field a row of its own. Neither is a list of
     * recordings, and the pass says so once. */
    const struct {
        const char *name;
        std::string payload;
    } cases[] = {
        {"half rows", list_payload("2", {rec("T", "S", "myth://h/a.mpg", "1", "2")})},
        {"one field per row", list_payload("27", {rec("T", "S", "myth://h/a.mpg", "1", "2")})},
    };
    for (const auto &c : cases) {
        zh_messages_clear();
        EXPECT_TRUE(pass_with_list(c.name, c.payload).empty()) << c.name;
        int errors = 0;
        for (const auto &m : plugin_messages())
            if (m.first == ZEM_MSG_ERR)
                errors++;
        EXPECT_EQ(errors, 1) << c.name;
    }
}

TEST_F(SdTest, MessagesOfOpenRunAndClose)
{
    std::vector<zh_item_view> items =
        pass_with_list("one row", list_payload("1", {rec("T", "S", "myth://h/a.mpg", "1", "2")}));
    EXPECT_EQ(items.size(), 1u);
    std::vector<std::pair<int, std::string>> msgs = plugin_messages();
    auto has = [&msgs](const std::string &text) {
        for (const auto &m : msgs)
            if (m.first == ZEM_MSG_DBG && m.second == text)
                return true;
        return false;
    };
    EXPECT_TRUE(has("SD Open"));
    EXPECT_TRUE(has("SD Run"));
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), std::make_pair(ZEM_MSG_DBG, std::string("SD Close")));
    for (const auto &m : msgs)
        EXPECT_NE(m.first, ZEM_MSG_ERR) << m.second;
}

/* ---- the setting ---- */

TEST_F(SdTest, PlaceholderWithoutABackendUrl)
{
    struct Case {
        const char *name;
        bool b_set;
        const char *value;
    };
    const Case cases[] = {
        {"unset", false, nullptr},
        {"empty", true, ""},
    };
    for (const Case &c : cases) {
        host_reset();
        if (c.b_set)
            zh_setting_set_string("mythbackend-url", c.value);
        Discovery sd;
        ASSERT_TRUE(sd.opened()) << c.name;
        ASSERT_TRUE(sd.wait_done()) << c.name;
        sd.close();
        std::vector<zh_item_view> items = sd.items();
        ASSERT_EQ(items.size(), 1u) << c.name;
        EXPECT_EQ(items[0].uri, kPlaceholderUri) << c.name;
        EXPECT_EQ(items[0].name, kPlaceholderName) << c.name;
        EXPECT_EQ(items[0].type, ITEM_TYPE_FILE) << c.name;
        EXPECT_EQ(items[0].duration, -1) << c.name;
        EXPECT_TRUE(items[0].meta.empty()) << c.name;
        bool b_run = false;
        for (const auto &m : plugin_messages())
            b_run = b_run || (m.first == ZEM_MSG_DBG && m.second == "SD Run");
        EXPECT_TRUE(b_run) << c.name;
    }
}

/* The setting is read once per opening: a change while the module is open
 * is seen only by the next opening. */
TEST_F(SdTest, SettingIsReadOncePerOpening)
{
    Discovery first;
    ASSERT_TRUE(first.opened());
    ASSERT_TRUE(first.wait_done());

    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    backend.script(0, playback_script(script::reply(
                          list_payload("1", {rec("T", "S", "myth://h/a.mpg", "1", "2")}))));
    zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
    zem_value_t val;
    std::string url = backend_url(backend);
    val.psz_string = const_cast<char *>(url.c_str());
    var_SetChecked(first.p_sd, "mythbackend-url", ZEM_VAR_STRING, val);
    first.close();
    ASSERT_EQ(first.items().size(), 1u);
    EXPECT_EQ(first.items()[0].uri, kPlaceholderUri);
    EXPECT_EQ(backend.accepted(), 0);

    Discovery second;
    ASSERT_TRUE(second.opened());
    ASSERT_TRUE(second.wait_done());
    second.close();
    ASSERT_EQ(second.items().size(), 1u);
    EXPECT_EQ(second.items()[0].uri, "myth://h/a.mpg");
}

/* A pass whose connection fails before the list is in (closed, cut, or
 * silent past the time limit) asks once more on a new connection, and
 * lists what the second one brings. */
TEST_F(SdTest, AFailedConnectionIsTriedOnceMore)
{
    const Record r1 = rec("One", "A", "myth://h/1.mpg", "0", "60");
    const std::string payload = list_payload("1", {r1});
    struct Case {
        const char *name;
        std::vector<script::Step> first;
    } cases[] = {
        {"closed before the version's reply",
         {script::expect("MYTH_PROTO_VERSION 56", script::close_before())}},
        {"closed before the list", playback_script(script::close_before())},
        {"list cut in its payload", playback_script(script::close_in_payload(payload, 40))},
        {"list never comes", playback_script(script::silent())},
    };
    for (const Case &c : cases) {
        host_reset();
        zh_network_timeout(500, 500);
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << c.name;
        backend.script(0, c.first);
        backend.script(1, playback_script(script::reply(payload)));
        zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
        Discovery sd;
        ASSERT_TRUE(sd.opened()) << c.name;
        ASSERT_TRUE(sd.wait_done()) << c.name;
        sd.close();
        std::vector<zh_item_view> items = sd.items();
        ASSERT_EQ(items.size(), 1u) << c.name;
        check_item(c.name, items[0], expected_of(r1, 60000000));
        EXPECT_EQ(backend.accepted(), 2) << c.name;
        EXPECT_TRUE(backend.wait_all_closed_by_client()) << c.name;
    }
}

/* ---- passes that add nothing ---- */

TEST_F(SdTest, NothingAddedWhenTheBackendCannotBeUsed)
{
    /* A bound loopback socket that never listens: connecting is refused. */
    int fd_closed = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd_closed, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_closed, (sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t sa_len = sizeof(sa);
    ASSERT_EQ(getsockname(fd_closed, (sockaddr *)&sa, &sa_len), 0);
    const std::string refused_url = "myth://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";

    struct Case {
        const char *name;
        std::string url;               /* "" : the scripted backend's URL */
        std::vector<script::Step> steps;
        bool b_connects;
        int i_connections;             /* accepted: 2 when the pass asks once more */
    };
    const Case cases[] = {
        {"no host behind the scheme", "myth:/host/", {}, false, 0},
        {"only slashes", "///", {}, false, 0},
        {"port colon without host", ":6543/", {}, false, 0},
        {"connection refused", refused_url, {}, false, 0},
        {"version refused",
         "",
         {script::expect("MYTH_PROTO_VERSION 56", script::refuse("REJECT[]:[]50"))},
         true, 1},
        {"announcement refused",
         "",
         {script::expect("MYTH_PROTO_VERSION 56", script::reply("ACCEPT[]:[]56")),
          script::expect_prefix("ANN Playback ZEM_", script::reply("ERROR"))},
         true, 1},
        {"connection closed before the list",
         "",
         playback_script(script::close_before()),
         true, 2},
        {"list cut in its length field", "", playback_script(script::close_in_length(3)), true,
         2},
        {"list cut in its payload",
         "",
         playback_script(script::close_in_payload(
             list_payload("1", {rec("T", "S", "myth://h/a.mpg", "1", "2")}), 40)),
         true, 2},
        {"negative length field", "", playback_script(script::raw("-5      ")), true, 2},
    };
    for (const Case &c : cases) {
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << c.name;
        /* a pass whose connection failed before the list asks once more
         * (not after a refusal), and meets the same backend */
        backend.script(0, c.steps);
        backend.script(1, c.steps);
        std::string url = c.url.empty() ? backend_url(backend) : c.url;
        zh_setting_set_string("mythbackend-url", url.c_str());
        {
            Discovery sd;
            ASSERT_TRUE(sd.opened()) << c.name;
            ASSERT_TRUE(sd.wait_done()) << c.name;
            sd.close();
            EXPECT_TRUE(sd.items().empty()) << c.name;
        }
        if (c.b_connects) {
            EXPECT_TRUE(backend.wait_all_closed_by_client()) << c.name;
            EXPECT_EQ(backend.accepted(), c.i_connections) << c.name;
        } else {
            EXPECT_EQ(backend.accepted(), 0) << c.name;
        }
    }
    close(fd_closed);
}

/* ---- closing while the worker is blocked ---- */

/* The close must not wait for the network time limit: it cancels the worker,
 * whose blocked host call then fails at once. */
TEST_F(SdTest, CloseWhileTheWorkerIsBlockedReturnsQuickly)
{
    const long long kBoundMs = 5000; /* the limits below are 20 s */
    struct Case {
        const char *name;
        std::vector<script::Step> steps;
        size_t n_frames_before_close; /* frames the backend has seen when closing */
    };
    const Case cases[] = {
        {"silent on the version", {script::expect("MYTH_PROTO_VERSION 56", script::silent())}, 1},
        {"silent on the announcement",
         {script::expect("MYTH_PROTO_VERSION 56", script::reply("ACCEPT[]:[]56")),
          script::expect_prefix("ANN Playback ZEM_", script::silent())},
         2},
        {"silent on the list", playback_script(script::silent()), 3},
        {"half a list then silence",
         playback_script(script::raw(script::length_field(100) + "1[]:[]abc")),
         3},
        {"closed right after opening",
         {script::expect("MYTH_PROTO_VERSION 56", script::silent())},
         0},
    };
    for (const Case &c : cases) {
        host_reset();
        zh_network_timeout(20000, 20000);
        script::Backend backend(false, 20000);
        ASSERT_TRUE(backend.ok()) << c.name;
        backend.script(0, c.steps);
        zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
        Discovery sd;
        ASSERT_TRUE(sd.opened()) << c.name;
        if (c.n_frames_before_close > 0) {
            ASSERT_TRUE(backend.wait_frames(0, c.n_frames_before_close, 10000)) << c.name;
        }
        long long t0 = now_ms();
        sd.close();
        long long elapsed = now_ms() - t0;
        EXPECT_LT(elapsed, kBoundMs) << c.name;
        EXPECT_TRUE(sd.items().empty()) << c.name;
        if (c.n_frames_before_close > 0) {
            EXPECT_TRUE(backend.wait_closed_by_client(0, 5000)) << c.name;
        }
        EXPECT_TRUE(backend.wait_all_closed_by_client(5000)) << c.name;
    }
}

/* A backend that never accepts: its backlog is filled first, so the worker
 * stays in the TCP connect (or, should the system still complete it, waits
 * for a version reply that nobody sends). Either way the close is quick. */
TEST_F(SdTest, CloseWhileTheWorkerIsStillConnecting)
{
    zh_network_timeout(20000, 20000);
    int fd_listen = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd_listen, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_listen, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(fd_listen, 0), 0);
    socklen_t sa_len = sizeof(sa);
    ASSERT_EQ(getsockname(fd_listen, (sockaddr *)&sa, &sa_len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        (void)connect(fd, (sockaddr *)&sa, sizeof(sa));
        fillers.push_back(fd);
    }
    const std::string url = "myth://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
    zh_setting_set_string("mythbackend-url", url.c_str());
    {
        Discovery sd;
        ASSERT_TRUE(sd.opened());
        /* Let the worker get into its connect; how far it got does not
         * matter for what is checked. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long long t0 = now_ms();
        sd.close();
        EXPECT_LT(now_ms() - t0, 5000);
        EXPECT_TRUE(sd.items().empty());
    }
    for (int fd : fillers)
        close(fd);
    close(fd_listen);
}

/* A backend on the IPv6 loopback, named by its bracketed address. */
TEST_F(SdTest, BackendOnIpv6Loopback)
{
    script::Backend backend(true);
    if (!backend.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    const Record r = rec("Six", "Net", "myth://[::1]:6543/6.mpg", "0", "1");
    backend.script(0, playback_script(script::reply(list_payload("1", {r}))));
    zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
    Discovery sd;
    ASSERT_TRUE(sd.opened());
    ASSERT_TRUE(sd.wait_done());
    sd.close();
    std::vector<zh_item_view> items = sd.items();
    ASSERT_EQ(items.size(), 1u);
    check_item("ipv6", items[0], expected_of(r, 1000000));
    std::vector<std::string> sent = backend.transcript(0);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], "ANN Playback ZEM_::1 0");
    EXPECT_TRUE(backend.wait_closed_by_client(0));
}

/* A lookup that would take the whole time limit is abandoned on close. */
TEST_F(SdTest, CloseWhileTheWorkerResolvesAName)
{
    zh_network_timeout(20000, 20000);
    std::atomic<bool> b_entered{false};
    zh_resolver_replace(resolver_held_until_cancel(&b_entered, {}));
    zh_setting_set_string("mythbackend-url", "myth://mythbox.test:6543/");
    ASSERT_NO_FATAL_FAILURE(close_during_held_look_up(b_entered));
    zh_resolver_replace(nullptr);
}

/* A long list is not added to the end once the close has cancelled the
 * worker: the pass stops between rows. */
TEST_F(SdTest, CloseDuringALongListStopsAddingRows)
{
    const int kRows = 20000;
    std::vector<Record> rows;
    for (int i = 0; i < kRows; i++)
        rows.push_back(rec("T" + std::to_string(i), "S", "myth://h/" + std::to_string(i), "1", "2"));
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    backend.script(0, playback_script(script::reply(list_payload(std::to_string(kRows), rows))));
    zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
    Discovery sd;
    ASSERT_TRUE(sd.opened());
    /* Close once the reply has been read and the rows are being added. */
    long long wait_until = now_ms() + 15000;
    while (zh_sd_items(sd.p_sd).empty() && now_ms() < wait_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(zh_sd_items(sd.p_sd).empty());
    sd.close();
    std::vector<zh_item_view> items = sd.items();
    /* However far the pass got, the items are the first rows, in order. */
    ASSERT_LE(items.size(), (size_t)kRows);
    for (size_t i = 0; i < items.size(); i++)
        ASSERT_EQ(items[i].uri, "myth://h/" + std::to_string(i)) << "item " << i;
    EXPECT_TRUE(backend.wait_closed_by_client(0));
}

/* ---- failures of the host ---- */

/* Every allocation of a pass fails in turn: the open fails cleanly or the
 * pass adds whole, correct items only (a row whose name, artwork URL or item
 * could not be made is left out). */
TEST_F(SdTest, EveryAllocationMayFail)
{
    const Record r1 = rec("One", "A", "myth://h/1.mpg", "0", "60");
    const Record r2 = rec("Two", "B", "myth://h/2.mpg", "0", "120");
    const Expected want[] = {expected_of(r1, 60000000), expected_of(r2, 120000000)};
    const std::string payload = list_payload("2", {r1, r2});
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    backend.handler(playback_handler(payload));
    bool b_clean_run = false;
    for (long n = 1; n <= 200 && !b_clean_run; n++) {
        host_reset();
        /* A failed announcement write still waits for its reply (the reply
         * decides), so keep that wait short. */
        zh_network_timeout(1500, 1500);
        zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
        const std::string label = "allocation " + std::to_string(n);
        zh_fault_alloc_at(n);
        {
            Discovery sd;
            if (sd.opened()) {
                ASSERT_TRUE(sd.wait_done()) << label;
                sd.close();
            } else {
                /* The first allocation is the private record, the second
                 * the worker. */
                EXPECT_EQ(sd.i_open, n == 1 ? ZEM_ENOMEM : ZEM_EGENERIC) << label;
                EXPECT_LE(n, 2) << label;
            }
            b_clean_run = zh_alloc_calls() < n;
            zh_fault_alloc_at(0);
            std::vector<zh_item_view> items = sd.items();
            size_t i_want = 0;
            for (const zh_item_view &item : items) {
                while (i_want < 2 && want[i_want].uri != item.uri)
                    i_want++;
                ASSERT_LT(i_want, 2u) << label << ": unexpected item " << item.uri;
                check_item(label, item, want[i_want]);
                i_want++;
            }
            if (b_clean_run) {
                EXPECT_EQ(items.size(), 2u) << label;
            }
        }
    }
    /* No pass left its connection open. */
    EXPECT_TRUE(backend.wait_all_closed_by_client());
    EXPECT_TRUE(b_clean_run) << "some allocation still failed after 200 runs";
}

/* Every network call of a pass fails in turn: each comes before the list
 * is in, so the pass asks once more on a new connection and lists the
 * recording all the same; the connection never stays open. */
TEST_F(SdTest, EveryNetworkCallMayFail)
{
    const Record r1 = rec("One", "A", "myth://h/1.mpg", "0", "60");
    const std::string payload = list_payload("1", {r1});
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    backend.handler(playback_handler(payload));
    bool b_clean_run = false;
    for (long n = 1; n <= 50 && !b_clean_run; n++) {
        host_reset();
        /* A failed announcement write still waits for its reply (the reply
         * decides), so keep that wait short. */
        zh_network_timeout(1500, 1500);
        zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
        const std::string label = "network call " + std::to_string(n);
        zh_fault_net_at(n);
        {
            Discovery sd;
            ASSERT_TRUE(sd.opened()) << label;
            ASSERT_TRUE(sd.wait_done()) << label;
            sd.close();
            b_clean_run = zh_net_calls() < n;
            zh_fault_net_at(0);
            std::vector<zh_item_view> items = sd.items();
            ASSERT_EQ(items.size(), 1u) << label;
            check_item(label, items[0], expected_of(r1, 60000000));
        }
    }
    EXPECT_TRUE(backend.wait_all_closed_by_client());
    EXPECT_GE(backend.accepted(), 2);
    EXPECT_TRUE(b_clean_run) << "some network call still failed after 50 runs";
}

/* The probe announces the discovery under the plug-in's name with its long
 * name in the local network category, and passes the host's result on. */
TEST_F(SdTest, ProbeAnnouncesTheLibrary)
{
    zem_object_t *p_probe = zh_probe_new();
    ASSERT_NE(p_probe, nullptr);
    EXPECT_EQ(zem_sd_probe_Open(p_probe), 0);
    std::vector<zh_probe_entry> entries = zh_probe_entries(p_probe);
    zem_object_release(p_probe);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "access_myth{longname=\"MythTV Library\"}");
    EXPECT_EQ(entries[0].longname, "MythTV Library");
    EXPECT_EQ(entries[0].category, SD_CAT_LAN);
}

TEST_F(SdTest, OpenFailsCleanly)
{
    struct Case {
        const char *name;
        long n_alloc; /* which allocation of the open fails */
        int i_want;
    };
    /* The open makes two: the private record, then the worker. */
    const Case cases[] = {
        {"no memory for the record", 1, ZEM_ENOMEM},
        {"worker cannot start", 2, ZEM_EGENERIC},
    };
    for (const Case &c : cases) {
        host_reset();
        services_discovery_t *p_sd = zh_sd_new(MODULE_STRING);
        ASSERT_NE(p_sd, nullptr) << c.name;
        zh_fault_alloc_at(c.n_alloc);
        int i_ret = SDOpen(ZEM_OBJECT(p_sd));
        zh_fault_alloc_at(0);
        EXPECT_EQ(i_ret, c.i_want) << c.name;
        EXPECT_EQ(p_sd->p_sys, nullptr) << c.name;
        EXPECT_TRUE(zh_sd_items(p_sd).empty()) << c.name;
        zem_object_release(p_sd);
        for (const auto &m : plugin_messages())
            EXPECT_NE(m.second, "SD Open") << c.name;
    }
}
