/*
 * test_sd_versions.cpp: the library discovery against backends of later
 * protocol versions.
 *
 * The scripted backend refuses the first offer (56) naming its own version,
 * as every backend from 0.24 on does, and serves the list in that version's
 * record layout. The field positions below are written out again from the
 * protocol's record tables, apart from the plug-in's own layout table, so a
 * wrong entry there shows here. Then the path names a backend may list and
 * the URIs they give: from 0.28 a path name names its backend by its MythTV
 * host name, which the configured backend (a master) places through its
 * settings; the scripted backend answers QUERY_HOSTNAME and QUERY_SETTING
 * from a table, and the name resolver is replaced in every test (nothing is
 * looked up on the network), counts what it is asked, and answers from a
 * table.
 */
#include "sd_helpers.h"
#include "test_resolver.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

using namespace sd_test;

namespace {

using rows::Layout;

/* A layout as the protocol's record tables give it: where it keeps the
 * fields the discovery reads, and how many fields a record of it has. */
Layout sd_layout(int title, int subtitle, int description, int category, int pathname,
                 int hostname, int recstart, int recend, int count)
{
    return rows::layout(count, {{MYTH_FIELD_TITLE, title},
                                {MYTH_FIELD_SUBTITLE, subtitle},
                                {MYTH_FIELD_DESCRIPTION, description},
                                {MYTH_FIELD_CATEGORY, category},
                                {MYTH_FIELD_PATHNAME, pathname},
                                {MYTH_FIELD_HOSTNAME, hostname},
                                {MYTH_FIELD_RECSTARTTS, recstart},
                                {MYTH_FIELD_RECENDTS, recend}});
}
const Layout kLayout56 = sd_layout(0, 1, 2, 3, 8, 16, 26, 27, 47);
const Layout kLayout57 = sd_layout(0, 1, 2, 3, 8, 13, 23, 24, 41);
const Layout kLayout67 = sd_layout(0, 1, 2, 5, 10, 15, 25, 26, 44);
const Layout kLayout76 = sd_layout(0, 1, 2, 6, 11, 16, 26, 27, 47);
const Layout kLayout78 = sd_layout(0, 1, 2, 7, 12, 17, 27, 28, 48);
const Layout kLayout79 = sd_layout(0, 1, 2, 7, 12, 17, 27, 28, 49);
const Layout kLayout82 = sd_layout(0, 1, 2, 7, 12, 17, 27, 28, 50);
const Layout kLayout86 = sd_layout(0, 1, 2, 7, 12, 17, 27, 28, 52);

/* A backend version with its token ("" when its offer has none). */
struct Version {
    int number;
    const char *token;
    Layout layout;
};

struct Show {
    std::string title, subtitle, description, category, path, start, end;
    std::string host = "backend-1"; /* the MythTV host name of its backend */
};

/* The list of `shows` in layout `l`, one record each. */
std::string list_of(const Layout &l, const std::vector<Show> &shows)
{
    std::vector<Record> records;
    for (const Show &s : shows)
        records.emplace_back(l, rows::Values{{MYTH_FIELD_TITLE, s.title},
                                             {MYTH_FIELD_SUBTITLE, s.subtitle},
                                             {MYTH_FIELD_DESCRIPTION, s.description},
                                             {MYTH_FIELD_CATEGORY, s.category},
                                             {MYTH_FIELD_PATHNAME, s.path},
                                             {MYTH_FIELD_HOSTNAME, s.host},
                                             {MYTH_FIELD_RECSTARTTS, s.start},
                                             {MYTH_FIELD_RECENDTS, s.end}});
    return list_payload(records);
}

std::string offer_of(const Version &v)
{
    std::string offer = "MYTH_PROTO_VERSION " + std::to_string(v.number);
    if (*v.token)
        offer += std::string(" ") + v.token;
    return offer;
}

/* A backend of version v: the first offer (56) refused with v and a close,
 * then on the second connection the offer of v with its token accepted, the
 * announcement, and `list` for the recording list; after it, the answers of
 * the backend `self` about its installation (installation_handler). At 56
 * itself the first connection is the only one. */
void serve_version(script::Backend &backend, const Version &v, const std::string &list,
                   const Settings &settings = {}, const std::string &self = "master-box")
{
    backend.handler(installation_handler(self, settings));
    std::vector<script::Step> session = {
        script::expect(offer_of(v), script::reply("ACCEPT[]:[]" + std::to_string(v.number))),
        script::expect_prefix("ANN Playback ZEM_", script::reply("OK")),
        script::expect("QUERY_RECORDINGS Play", script::reply(list)),
    };
    if (v.number == 56) {
        backend.script(0, session);
        return;
    }
    backend.script(0, {script::expect("MYTH_PROTO_VERSION 56",
                                      script::refuse("REJECT[]:[]" + std::to_string(v.number)))});
    backend.script(1, session);
}


/* One pass against the scripted backend: the items it added. */
std::vector<zh_item_view> one_pass(const std::string &label, script::Backend &backend,
                                   const std::string &url)
{
    zh_setting_set_string("mythbackend-url", url.c_str());
    Discovery sd;
    EXPECT_TRUE(sd.opened()) << label;
    EXPECT_TRUE(sd.wait_done()) << label;
    EXPECT_TRUE(backend.wait_scripts_done()) << label;
    EXPECT_TRUE(backend.wait_all_closed_by_client()) << label;
    std::vector<std::string> errors = backend.errors();
    EXPECT_TRUE(errors.empty()) << label << ": " << (errors.empty() ? "" : errors.front());
    sd.close();
    return sd.items();
}

const Version k91 = {91, "BuzzOff", kLayout86};

Show show(const std::string &title, const std::string &path,
          const std::string &host = "backend-1")
{
    return {title, "Sub " + title, "About " + title, "Cat " + title, path, "1000", "1600", host};
}

/* The frames after the recording list on the pass's connection. */
std::vector<std::string> after_the_list(const script::Backend &backend, int conn)
{
    std::vector<std::string> t = backend.transcript(conn);
    auto it = std::find(t.begin(), t.end(), "QUERY_RECORDINGS Play");
    return it == t.end() ? std::vector<std::string>() : std::vector<std::string>(it + 1, t.end());
}

/* The questions about backend `host`: its address settings up to the one
 * that answers (n_address of them), then its port when one answered. */
std::vector<std::string> questions(const std::string &host, int n_address, bool b_port)
{
    static const char *const k_names[] = {"BackendServerAddr", "BackendServerIP",
                                          "BackendServerIP6"};
    std::vector<std::string> out;
    for (int i = 0; i < n_address; i++)
        out.push_back("QUERY_SETTING " + host + " " + k_names[i]);
    if (b_port)
        out.push_back("QUERY_SETTING " + host + " BackendServerPort");
    return out;
}

}  // namespace

/* Every layout's title, subtitle, description, category, path name and
 * recording times land where they belong; a field read from the wrong
 * position shows as its "x<k>" placeholder. */
TEST_F(SdTest, RowsAreReadInTheLayoutOfTheSettledVersion)
{
    const Version versions[] = {
        {56, "", kLayout56},
        {23056, "", kLayout56},
        {57, "", kLayout57},
        {63, "3875641D", kLayout57},
        {66, "0C0FFEE0", kLayout57},
        {67, "0G0G0G0", kLayout67},
        {72, "D78EFD6F", kLayout67},
        {75, "SweetRock", kLayout67},
        {76, "FireWilde", kLayout76},
        {77, "WindMark", kLayout76},
        {78, "IceBurns", kLayout78},
        {79, "BasaltGiant", kLayout79},
        {81, "MultiRecDos", kLayout79},
        {82, "IdIdO", kLayout82},
        {84, "CanaryCoalmine", kLayout82},
        {85, "BluePool", kLayout82},
        {88, "XmasGift", kLayout86},
        {91, "BuzzOff", kLayout86},
    };
    for (const Version &v : versions) {
        const std::string label = "version " + std::to_string(v.number);
        host_reset();
        Resolver resolver;
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << label;
        /* Numeric path names: no version may ask the resolver about them. */
        const std::string p1 = "myth://" + backend.url_host() + ":6543/1001_20261222200000.mpg";
        const std::string p2 = "myth://10.1.2.3:6544/1002_20261222210000.nuv";
        const Show s1 = {"News", "Late", "Caf\xc3\xa9 talk", "Current", p1, "1766433600",
                         "1766435400"};
        const Show s2 = {"Film", "", "", "Drama", p2, "2000", "1000"};
        serve_version(backend, v, list_of(v.layout, {s1, s2}));
        std::vector<zh_item_view> items = one_pass(label, backend, backend_url(backend));
        ASSERT_EQ(items.size(), 2u) << label;
        EXPECT_EQ(items[0].uri, p1) << label;
        EXPECT_EQ(items[0].name, "News: Late") << label;
        EXPECT_EQ(items[0].duration, 1800000000LL) << label;
        std::vector<std::pair<int, std::string>> meta = {
            {zem_meta_Description, "Caf\xc3\xa9 talk"},
            {zem_meta_Genre, "Current"},
            {zem_meta_Album, "News"},
            {zem_meta_ArtworkURL, p1 + ".png"},
            {zem_meta_Publisher, "backend-1"},
        };
        EXPECT_EQ(items[0].meta, meta) << label;
        EXPECT_EQ(items[1].uri, p2) << label;
        EXPECT_EQ(items[1].name, "Film: ") << label;
        EXPECT_EQ(items[1].duration, -1000000000LL) << label;
        EXPECT_TRUE(resolver.asked().empty()) << label << ": a numeric address was looked up";
        EXPECT_EQ(backend.accepted(), v.number == 56 ? 1 : 2) << label;
    }
}

/* A backend that accepts another version than the one offered (none, one
 * this client does not know, one below the first): an acceptance of a
 * version nobody offered is no agreement, since the backend never saw that
 * version's token and the rows of the list would be read in a layout
 * chosen by its word alone. It is a refusal naming a version that cannot
 * be offered, so nothing is announced or asked, and the pass says why. */
TEST_F(SdTest, NothingAskedOfABackendThatAcceptsAnotherVersion)
{
    const char *const accepts[] = {"ACCEPT", "ACCEPT[]:[]12345", "ACCEPT[]:[]-56", "ACCEPTED[]:[]55"};
    for (const char *psz_accept : accepts) {
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << psz_accept;
        backend.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::reply(psz_accept))});
        backend.handler([](int, const std::string &) {
            return script::reply(list_of(kLayout56, {show("T", "myth://10.0.0.1:6543/a.mpg")}));
        });
        std::vector<zh_item_view> items = one_pass(psz_accept, backend, backend_url(backend));
        EXPECT_TRUE(items.empty()) << psz_accept;
        EXPECT_EQ(backend.accepted(), 1) << psz_accept;
        std::vector<std::string> sent = backend.transcript(0);
        EXPECT_EQ(sent.size(), 1u) << psz_accept << ": something was sent after the offer";
        bool b_said = false;
        for (const auto &m : plugin_messages())
            b_said = b_said || (m.first == ZEM_MSG_ERR &&
                                m.second.find("not the 56 offered") != std::string::npos);
        EXPECT_TRUE(b_said) << psz_accept;
    }
}


/* The path names a backend may list, and the URI each item gets. The
 * configured backend is "master-box" at 127.0.0.1 and the scripted
 * backend's port; its settings place slave-a (BackendServerAddr and port),
 * slave-b (BackendServerIP only), slave-c (BackendServerIP6 and port) and
 * answer only things that are no address for slave-bad; the resolver knows
 * "known.example" and "other.example", nothing else. */
TEST_F(SdTest, PathNamesNameTheBackendThatHoldsTheRecording)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    const std::string cfg = "myth://127.0.0.1:" + std::to_string(backend.port()) + "/";
    const std::string long_label(70, 'h');
    const std::string too_long(300, 'n');
    const Settings settings = {
        {"slave-a BackendServerAddr", "192.0.2.10"}, {"slave-a BackendServerPort", "6550"},
        {"slave-b BackendServerIP", "192.0.2.11"},   {"slave-c BackendServerIP6", "fd00::11"},
        {"slave-c BackendServerPort", "6551"},       {"slave-bad BackendServerAddr", "evil.example"},
        {"slave-bad BackendServerIP", "0.0.0.0"},    {"slave-bad BackendServerIP6", "::1 6543"},
        {"known.example BackendServerPort", "6560"},
    };
    struct Case {
        const char *name;
        std::string path, uri; /* uri "": the row is not listed */
    };
    const Case cases[] = {
        {"the master's own name", "myth://master-box/1001_a.mpg", cfg + "1001_a.mpg"},
        {"the master's name in another case", "myth://MASTER-BOX:6543/1001_b.mpg",
         cfg + "1001_b.mpg"},
        {"a slave by its BackendServerAddr", "myth://slave-a/1001_c.mpg",
         "myth://192.0.2.10:6550/1001_c.mpg"},
        {"the same slave again", "myth://Slave-A:6543/rec/1001_d.mpg",
         "myth://192.0.2.10:6550/1001_d.mpg"},
        {"a slave by its BackendServerIP, the port of the path", "myth://slave-b:6549/1001_e.mpg",
         "myth://192.0.2.11:6549/1001_e.mpg"},
        {"a slave on IPv6", "myth://slave-c/1001_f.mpg", "myth://[fd00::11]:6551/1001_f.mpg"},
        {"settings that are no address", "myth://slave-bad/1001_g.mpg", cfg + "1001_g.mpg"},
        {"a name only the resolver knows", "myth://known.example/1001_h.mpg",
         "myth://known.example/1001_h.mpg"},
        {"the same, with a port", "myth://other.example:6550/1001_i.mpg",
         "myth://other.example:6550/1001_i.mpg"},
        {"a name nobody knows", "myth://mythbox/1001_j.mpg", cfg + "1001_j.mpg"},
        {"storage group and folders", "myth://Default@mythbox/rec/2026/1001_k.mpg",
         cfg + "1001_k.mpg"},
        {"label longer than 63 bytes", "myth://" + long_label + "/1001_l.mpg", cfg + "1001_l.mpg"},
        {"host beyond any resolver", "myth://" + too_long + "/1001_m.mpg", cfg + "1001_m.mpg"},
        {"control characters in the host", "myth://ev\x1bil/1001_n.mpg", cfg + "1001_n.mpg"},
        {"a port out of range", "myth://mythbox:99999/1001_o.mpg", cfg + "1001_o.mpg"},
        {"a port with text", "myth://mythbox:65ab/1001_p.mpg", cfg + "1001_p.mpg"},
        {"numeric address", "myth://192.0.2.7:6543/1001_q.mpg", "myth://192.0.2.7:6543/1001_q.mpg"},
        {"bracketed IPv6 address", "myth://[fd00::7]:6543/1001_r.mpg",
         "myth://[fd00::7]:6543/1001_r.mpg"},
        {"address with a login", "myth://Default@192.0.2.8:6543/1001_s.mpg",
         "myth://Default@192.0.2.8:6543/1001_s.mpg"},
        {"bare IPv6 address", "myth://fd00::7:6543/1001_t.mpg", cfg + "1001_t.mpg"},
        {"not an address", "myth://999.1.2.3/1001_u.mpg", cfg + "1001_u.mpg"},
        {"empty host", "myth:///1001_v.mpg", cfg + "1001_v.mpg"},
        {"port without host", "myth://:6543/1001_w.mpg", cfg + "1001_w.mpg"},
        {"format characters", "myth://mythbox/%s%n.mpg", cfg + "%s%n.mpg"},
        {"at sign in the file name", "myth://mythbox/1001_x@y.mpg", cfg + "1001_x@y.mpg"},
        {"a plain file name", "1001_z1.mpg", cfg + "1001_z1.mpg"},
        {"a backend's local path", "/var/lib/mythtv/recordings/1001_z2.ts", cfg + "1001_z2.ts"},
        {"a relative path", "../../1001_z3.mpg", cfg + "1001_z3.mpg"},
        {"a file URL", "file:///etc/passwd", cfg + "passwd"},
        {"another scheme", "http://other-host/1001_z4.mpg", cfg + "1001_z4.mpg"},
        {"no file part", "myth://mythbox", ""},
        {"empty file name", "myth://mythbox/", ""},
        {"a folder", "myth://mythbox/rec/", ""},
        {"a file name with blanks", "file not found", ""},
        {"nothing at all", "", ""},
        {"up the tree", "myth://mythbox/..", ""},
        {"a terminal sequence for a file", "myth://mythbox/\x1b]0;x\x07", ""},
    };
    std::vector<Show> shows;
    for (const Case &c : cases)
        shows.push_back(show(c.name, c.path));
    Resolver resolver({{"known.example", true}, {"other.example", true}});
    serve_version(backend, k91, list_of(k91.layout, shows), settings);
    std::vector<zh_item_view> items = one_pass("path names", backend, cfg);
    size_t n_skipped = 0;
    size_t i_item = 0;
    for (const Case &c : cases) {
        if (c.uri.empty()) {
            n_skipped++;
            for (const zh_item_view &item : items)
                EXPECT_NE(item.name, std::string(c.name) + ": Sub " + c.name)
                    << c.name << ": listed";
            continue;
        }
        ASSERT_LT(i_item, items.size()) << c.name;
        const zh_item_view &item = items[i_item++];
        EXPECT_EQ(item.uri, c.uri) << c.name;
        EXPECT_EQ(item.name, std::string(c.name) + ": Sub " + c.name) << c.name;
        ASSERT_EQ(item.meta.size(), 5u) << c.name;
        EXPECT_EQ(item.meta[3], std::make_pair((int)zem_meta_ArtworkURL, c.uri + ".png"))
            << c.name << ": the artwork follows the item's URI";
        EXPECT_EQ(item.meta[4], std::make_pair((int)zem_meta_Publisher, std::string("backend-1")))
            << c.name;
    }
    EXPECT_EQ(i_item, items.size());
    /* The skipped rows are told once, with their number and the first. */
    int n_told = 0;
    for (const auto &m : plugin_messages())
        if (m.first == ZEM_MSG_WARN &&
            m.second.find("name no file on a MythTV backend: " + std::to_string(n_skipped) +
                          " (the first: ") != std::string::npos) {
            n_told++;
            EXPECT_NE(m.second.find("myth://mythbox\""), std::string::npos) << m.second;
        }
    EXPECT_EQ(n_told, 1);

    /* The master is asked its own name once and about each distinct other
     * name once, whatever its case; the resolver only about host names no
     * setting placed (not about the long label); neither about an address,
     * an empty host or text that is no MythTV host name. */
    std::vector<std::string> want = {"QUERY_HOSTNAME"};
    for (const auto &q : {questions("slave-a", 1, true), questions("slave-b", 2, true),
                          questions("slave-c", 3, true), questions("slave-bad", 3, false),
                          questions("known.example", 3, true),
                          questions("other.example", 3, true), questions("mythbox", 3, false),
                          questions(long_label, 3, false), questions("999.1.2.3", 3, false)})
        want.insert(want.end(), q.begin(), q.end());
    EXPECT_EQ(after_the_list(backend, 1), want);
    const std::map<std::string, int> resolved = {{"slave-bad", 1},     {"known.example", 1},
                                                 {"other.example", 1}, {"mythbox", 1},
                                                 {"999.1.2.3", 1}};
    EXPECT_EQ(resolver.asked(), resolved);
}

/* A backend whose MythTV host name no resolver takes (a label of 64 bytes,
 * a name of 255 bytes with dots) is placed by the master's settings like
 * any other, and its recordings are listed there; one the settings do not
 * place is served by the master. The resolver is never asked about such a
 * name, and a name past 255 bytes is not even sent. */
TEST_F(SdTest, HostNamesNoResolverTakesArePlacedByTheMaster)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    const std::string cfg = backend_url(backend);
    const std::string label(64, 'l');
    const std::string dotted = "slave." + std::string(245, 'd') + ".lan"; /* 255 bytes */
    const std::string unplaced = "x." + std::string(80, 'u');
    const std::string beyond(256, 'b');
    const Settings settings = {
        {label + " BackendServerAddr", "192.0.2.30"},
        {label + " BackendServerPort", "6570"},
        {dotted + " BackendServerIP6", "fd00::30"},
    };
    Resolver resolver({{label, true}, {dotted, true}, {unplaced, true}});
    serve_version(backend, k91,
                  list_of(k91.layout, {show("A", "myth://" + label + "/1001_a.mpg", label),
                                       show("B", "myth://" + label + ":6543/1001_b.mpg", label),
                                       show("C", "myth://" + dotted + ":6571/1001_c.mpg", dotted),
                                       show("D", "myth://" + unplaced + "/1001_d.mpg", unplaced),
                                       show("E", "myth://" + beyond + "/1001_e.mpg", beyond)}),
                  settings);
    std::vector<zh_item_view> items = one_pass("long names", backend, cfg);
    std::vector<std::string> uris;
    for (const zh_item_view &item : items)
        uris.push_back(item.uri);
    const std::vector<std::string> want_uris = {
        "myth://192.0.2.30:6570/1001_a.mpg", "myth://192.0.2.30:6570/1001_b.mpg",
        "myth://[fd00::30]:6571/1001_c.mpg", cfg + "1001_d.mpg", cfg + "1001_e.mpg"};
    EXPECT_EQ(uris, want_uris);

    std::vector<std::string> want = {"QUERY_HOSTNAME"};
    for (const auto &q : {questions(label, 1, true), questions(dotted, 3, true),
                          questions(unplaced, 3, false)})
        want.insert(want.end(), q.begin(), q.end());
    EXPECT_EQ(after_the_list(backend, 1), want);
    EXPECT_TRUE(resolver.asked().empty());
}

/* Which versions look names up: 0.23 and 0.23.1 always list the backend's
 * address, so their path names stay exactly as listed and nobody is asked;
 * from 0.24 on a name is placed by the master, or else the configured
 * backend serves the file. Items whose path names name no file are not
 * listed at any version. */
TEST_F(SdTest, PathNamesOfTheFirstReleasesStayAsListed)
{
    const Version versions[] = {
        {56, "", kLayout56},
        {23056, "", kLayout56},
        {63, "3875641D", kLayout57},
        {77, "WindMark", kLayout76},
        {88, "XmasGift", kLayout86},
    };
    for (const Version &v : versions) {
        const std::string label = "version " + std::to_string(v.number);
        host_reset();
        Resolver resolver;
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << label;
        const std::string cfg = backend_url(backend);
        serve_version(backend, v,
                      list_of(v.layout, {show("T", "myth://mythbox/1001_x.mpg"),
                                         show("S", "myth://slave/1001_y.mpg"),
                                         show("N", "file not found"), show("F", "1001_z.mpg")}),
                      {{"slave BackendServerIP", "192.0.2.12"}});
        std::vector<zh_item_view> items = one_pass(label, backend, cfg);
        ASSERT_EQ(items.size(), 3u) << label;
        const bool b_old = v.number == 56 || v.number == 23056;
        EXPECT_EQ(items[0].uri, b_old ? "myth://mythbox/1001_x.mpg" : cfg + "1001_x.mpg") << label;
        EXPECT_EQ(items[1].uri, b_old ? "myth://slave/1001_y.mpg" : "myth://192.0.2.12:6543/1001_y.mpg")
            << label;
        EXPECT_EQ(items[2].uri, cfg + "1001_z.mpg") << label;
        EXPECT_EQ(resolver.asked().size(), b_old ? 0u : 1u) << label;
        EXPECT_EQ(after_the_list(backend, v.number == 56 ? 0 : 1).empty(), b_old) << label;
    }
}

/* The configured backend's own name, as configured or as it gives it
 * itself, points at the configured backend as the URL wrote it; it was
 * resolved to reach it and is not asked about again. An IPv6 backend's
 * address keeps its brackets in a URI. Every pass asks anew. */
TEST_F(SdTest, ConfiguredBackendNameAndAddress)
{
    {
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        Resolver resolver({{"backend.example", true}});
        const std::string cfg = "myth://backend.example:" + std::to_string(backend.port()) + "/";
        serve_version(backend, k91,
                      list_of(k91.layout, {show("A", "myth://backend.example/1001_a.mpg"),
                                           show("B", "myth://BACKEND.example/1001_b.mpg"),
                                           show("C", "myth://gone.example/1001_c.mpg"),
                                           show("D", "myth://master-box/1001_d.mpg")}));
        std::vector<zh_item_view> items = one_pass("configured by name", backend, cfg);
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0].uri, cfg + "1001_a.mpg");
        EXPECT_EQ(items[1].uri, cfg + "1001_b.mpg");
        EXPECT_EQ(items[2].uri, cfg + "1001_c.mpg");
        EXPECT_EQ(items[3].uri, cfg + "1001_d.mpg");
        /* twice for the connection (the refused offer and the retry), once
         * for the other name */
        const std::map<std::string, int> want = {{"backend.example", 2}, {"gone.example", 1}};
        EXPECT_EQ(resolver.asked(), want);
        std::vector<std::string> asked = {"QUERY_HOSTNAME"};
        for (const std::string &q : questions("gone.example", 3, false))
            asked.push_back(q);
        EXPECT_EQ(after_the_list(backend, 1), asked);
    }
    {
        script::Backend backend(true);
        if (!backend.ok())
            GTEST_SKIP() << "no IPv6 loopback here";
        Resolver resolver;
        serve_version(backend, k91, list_of(k91.layout, {show("A", "myth://mythbox/1001_a.mpg")}));
        std::vector<zh_item_view> items = one_pass("IPv6 backend", backend, backend_url(backend));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].uri, "myth://[::1]:" + std::to_string(backend.port()) + "/1001_a.mpg");
    }
}

/* A list that names more hosts than a pass looks up: the first sixteen are
 * asked about (here the master places none and the resolver knows them),
 * the rest stand for the configured backend unasked. */
TEST_F(SdTest, LookUpsPerPassAreBounded)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    const std::string cfg = backend_url(backend);
    std::map<std::string, bool> known;
    std::vector<Show> shows;
    for (int i = 0; i < 20; i++) {
        std::string host = "host" + std::to_string(i) + ".example";
        known[host] = true;
        /* each name twice: the second row needs no look-up */
        for (int k = 0; k < 2; k++)
            shows.push_back(show("T", "myth://" + host + "/" + std::to_string(i) + "_" +
                                          std::to_string(k) + ".mpg"));
    }
    Resolver resolver(known);
    serve_version(backend, k91, list_of(k91.layout, shows));
    std::vector<zh_item_view> items = one_pass("twenty hosts", backend, cfg);
    ASSERT_EQ(items.size(), shows.size());
    for (size_t i = 0; i < items.size(); i++) {
        const bool b_asked = i / 2 < 16;
        const std::string file = std::to_string(i / 2) + "_" + std::to_string(i % 2) + ".mpg";
        EXPECT_EQ(items[i].uri, b_asked ? shows[i].path : cfg + file) << "row " << i;
    }
    std::map<std::string, int> asked = resolver.asked();
    EXPECT_EQ(asked.size(), 16u);
    for (const auto &entry : asked)
        EXPECT_EQ(entry.second, 1) << entry.first;
    /* the name of the master, then four questions for each name asked */
    EXPECT_EQ(after_the_list(backend, 1).size(), 1u + 16u * 4u);
}

/* The close cancels a look-up that would take the whole time limit, in the
 * resolver or in a question to the master; the row being looked up is not
 * added. */
TEST_F(SdTest, CloseDuringAHostLookUp)
{
    zh_network_timeout(20000, 20000);
    script::Backend backend(false, 20000);
    ASSERT_TRUE(backend.ok());
    std::atomic<bool> b_entered{false};
    zh_resolver_replace(resolver_held_until_cancel(&b_entered, {"127.0.0.1"}));
    serve_version(backend, k91,
                  list_of(k91.layout, {show("A", "myth://mythbox/1.mpg"),
                                       show("B", "myth://mythbox/2.mpg")}));
    zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
    ASSERT_NO_FATAL_FAILURE(close_during_held_look_up(b_entered));
    EXPECT_TRUE(backend.wait_all_closed_by_client());
    zh_resolver_replace(nullptr);
}

TEST_F(SdTest, CloseDuringAQuestionToTheMaster)
{
    zh_network_timeout(20000, 20000);
    script::Backend backend(false, 20000);
    ASSERT_TRUE(backend.ok());
    Resolver resolver;
    const std::string list = list_of(k91.layout, {show("A", "myth://mythbox/1.mpg")});
    backend.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::refuse("REJECT[]:[]91"))});
    backend.script(1, {script::expect(offer_of(k91), script::reply("ACCEPT[]:[]91")),
                       script::expect_prefix("ANN Playback ZEM_", script::reply("OK")),
                       script::expect("QUERY_RECORDINGS Play", script::reply(list)),
                       script::expect("QUERY_HOSTNAME", script::reply("master-box")),
                       script::expect("QUERY_SETTING mythbox BackendServerAddr", script::silent())});
    zh_setting_set_string("mythbackend-url", backend_url(backend).c_str());
    Discovery sd;
    ASSERT_TRUE(sd.opened());
    ASSERT_TRUE(backend.wait_scripts_done());
    long long t0 = now_ms();
    sd.close();
    EXPECT_LT(now_ms() - t0, 5000);
    EXPECT_TRUE(sd.items().empty());
    EXPECT_TRUE(backend.wait_all_closed_by_client());
    EXPECT_TRUE(resolver.asked().empty());
}

/* Every allocation of a pass at 91 with a replaced URI fails in turn: the
 * items that are added are whole and right. */
TEST_F(SdTest, EveryAllocationMayFailWithHostNames)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    const std::string cfg = backend_url(backend);
    const std::string list = list_of(k91.layout, {show("A", "myth://mythbox/1.mpg"),
                                                  show("B", "myth://127.0.0.1:6543/2.mpg")});
    backend.handler(playback_handler(list, k91.number, k91.token));
    const std::string want[] = {cfg + "1.mpg", "myth://127.0.0.1:6543/2.mpg"};
    bool b_clean_run = false;
    for (long n = 1; n <= 300 && !b_clean_run; n++) {
        host_reset();
        zh_network_timeout(1500, 1500);
        Resolver resolver;
        zh_setting_set_string("mythbackend-url", cfg.c_str());
        const std::string label = "allocation " + std::to_string(n);
        zh_fault_alloc_at(n);
        Discovery sd;
        if (sd.opened()) {
            ASSERT_TRUE(sd.wait_done()) << label;
            sd.close();
        }
        b_clean_run = zh_alloc_calls() < n;
        zh_fault_alloc_at(0);
        size_t i_want = 0;
        for (const zh_item_view &item : sd.items()) {
            while (i_want < 2 && want[i_want] != item.uri)
                i_want++;
            ASSERT_LT(i_want, 2u) << label << ": unexpected item " << item.uri;
            ASSERT_EQ(item.meta.size(), 5u) << label;
            EXPECT_EQ(item.meta[3].second, want[i_want] + ".png") << label;
            EXPECT_EQ(item.meta[4].second, "backend-1") << label;
            EXPECT_EQ(item.name, std::string(i_want == 0 ? "A: Sub A" : "B: Sub B")) << label;
            i_want++;
        }
        if (b_clean_run) {
            EXPECT_EQ(sd.items().size(), 2u) << label;
        }
    }
    EXPECT_TRUE(backend.wait_all_closed_by_client());
    EXPECT_TRUE(b_clean_run) << "some allocation still failed after 300 runs";
}
