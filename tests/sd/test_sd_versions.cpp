/*
 * test_sd_versions.cpp: the library discovery against backends of later
 * protocol versions.
 *
 * The scripted backend refuses the first offer (56) naming its own version,
 * as every backend from 0.24 on does, and serves the list in that version's
 * record layout. The field positions below are written out again from the
 * protocol's record tables, apart from the plug-in's own layout table, so a
 * wrong entry there shows here. Then the host-name path names of 0.28 and
 * later: the name resolver is replaced in every test (nothing is looked up
 * on the network), counts what it is asked, and answers from a table.
 */
#include "sd_helpers.h"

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
                 int recstart, int recend, int count)
{
    return rows::layout(count, {{MYTH_FIELD_TITLE, title},
                                {MYTH_FIELD_SUBTITLE, subtitle},
                                {MYTH_FIELD_DESCRIPTION, description},
                                {MYTH_FIELD_CATEGORY, category},
                                {MYTH_FIELD_PATHNAME, pathname},
                                {MYTH_FIELD_RECSTARTTS, recstart},
                                {MYTH_FIELD_RECENDTS, recend}});
}
const Layout kLayout56 = sd_layout(0, 1, 2, 3, 8, 26, 27, 47);
const Layout kLayout57 = sd_layout(0, 1, 2, 3, 8, 23, 24, 41);
const Layout kLayout67 = sd_layout(0, 1, 2, 5, 10, 25, 26, 44);
const Layout kLayout76 = sd_layout(0, 1, 2, 6, 11, 26, 27, 47);
const Layout kLayout78 = sd_layout(0, 1, 2, 7, 12, 27, 28, 48);
const Layout kLayout79 = sd_layout(0, 1, 2, 7, 12, 27, 28, 49);
const Layout kLayout82 = sd_layout(0, 1, 2, 7, 12, 27, 28, 50);
const Layout kLayout86 = sd_layout(0, 1, 2, 7, 12, 27, 28, 52);

/* A backend version with its token ("" when its offer has none). */
struct Version {
    int number;
    const char *token;
    Layout layout;
};

struct Show {
    std::string title, subtitle, description, category, path, start, end;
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
 * announcement, and `list` for the recording list. At 56 itself the first
 * connection is the only one. */
void serve_version(script::Backend &backend, const Version &v, const std::string &list)
{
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

/* A replaced name resolver: answers from a table (a name that is not in it
 * does not resolve) and counts how often each name was asked. */
class Resolver {
public:
    explicit Resolver(std::map<std::string, bool> known) : known_(std::move(known))
    {
        zh_resolver_replace([this](const std::string &host) {
            std::lock_guard<std::mutex> guard(lock_);
            asked_[host]++;
            auto it = known_.find(host);
            /* an address that nothing contacts: net_Resolves only asks */
            if (it != known_.end() && it->second)
                return std::vector<std::string>{"127.0.0.1"};
            return std::vector<std::string>();
        });
    }
    ~Resolver() { zh_resolver_replace(nullptr); }
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    std::map<std::string, int> asked() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return asked_;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, bool> known_;
    std::map<std::string, int> asked_;
};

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

Show show(const std::string &title, const std::string &path)
{
    return {title, "Sub " + title, "About " + title, "Cat " + title, path, "1000", "1600"};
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
        Resolver resolver({});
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
        };
        EXPECT_EQ(items[0].meta, meta) << label;
        EXPECT_EQ(items[1].uri, p2) << label;
        EXPECT_EQ(items[1].name, "Film: ") << label;
        EXPECT_EQ(items[1].duration, -1000000000LL) << label;
        EXPECT_TRUE(resolver.asked().empty()) << label << ": a numeric address was looked up";
        EXPECT_EQ(backend.accepted(), v.number == 56 ? 1 : 2) << label;
    }
}

/* A backend that accepts a version without a known record layout: the
 * rows could not be read, so the list is not even asked for. */
TEST_F(SdTest, NothingAskedForAVersionWithoutALayout)
{
    const char *const accepts[] = {"ACCEPT", "ACCEPT[]:[]12345", "ACCEPT[]:[]-56", "ACCEPTED[]:[]55"};
    for (const char *psz_accept : accepts) {
        host_reset();
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << psz_accept;
        backend.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::reply(psz_accept)),
                           script::expect_prefix("ANN Playback ZEM_", script::reply("OK"))});
        backend.handler([](int, const std::string &) {
            return script::reply(list_of(kLayout56, {show("T", "myth://10.0.0.1:6543/a.mpg")}));
        });
        std::vector<zh_item_view> items = one_pass(psz_accept, backend, backend_url(backend));
        EXPECT_TRUE(items.empty()) << psz_accept;
        std::vector<std::string> sent = backend.transcript(0);
        EXPECT_EQ(sent.size(), 2u) << psz_accept << ": something was asked after the announcement";
        bool b_said = false;
        for (const auto &m : plugin_messages())
            b_said = b_said || (m.first == ZEM_MSG_ERR &&
                                m.second.find("whose recordings cannot be read") != std::string::npos);
        EXPECT_TRUE(b_said) << psz_accept;
    }
}

/* The path names a backend may list, and the URI each item gets. The
 * configured backend is 127.0.0.1 at the scripted backend's port; the
 * resolver knows "known.example" and "other.example", nothing else. */
TEST_F(SdTest, HostNamesThatDoNotResolvePointAtTheConfiguredBackend)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    const std::string cfg = "myth://127.0.0.1:" + std::to_string(backend.port()) + "/";
    const std::string long_label(70, 'h');
    const std::string too_long(300, 'n');
    struct Case {
        const char *name;
        std::string path, uri;
    };
    const Case cases[] = {
        {"name without port", "myth://mythbox/1001_a.mpg", cfg + "1001_a.mpg"},
        {"name with port", "myth://mythbox:6544/1001_b.mpg", cfg + "1001_b.mpg"},
        {"same name in another case", "MYTH://MythBox/1001_c.mpg", cfg + "1001_c.mpg"},
        {"storage group and folders", "myth://Default@mythbox/rec/2026/1001_d.mpg",
         cfg + "1001_d.mpg"},
        {"label longer than 63 bytes", "myth://" + long_label + "/1001_e.mpg", cfg + "1001_e.mpg"},
        {"name that resolves", "myth://known.example/1001_f.mpg",
         "myth://known.example/1001_f.mpg"},
        {"name that resolves, with port", "myth://other.example:6550/1001_g.mpg",
         "myth://other.example:6550/1001_g.mpg"},
        {"numeric address", "myth://192.0.2.7:6543/1001_h.mpg", "myth://192.0.2.7:6543/1001_h.mpg"},
        {"bracketed IPv6 address", "myth://[fd00::7]:6543/1001_i.mpg",
         "myth://[fd00::7]:6543/1001_i.mpg"},
        {"bare IPv6 address", "myth://fd00::7:6543/1001_j.mpg", cfg + "1001_j.mpg"},
        {"not an address", "myth://999.1.2.3/1001_k.mpg", cfg + "1001_k.mpg"},
        {"empty host", "myth:///1001_l.mpg", cfg + "1001_l.mpg"},
        {"port without host", "myth://:6543/1001_m.mpg", cfg + "1001_m.mpg"},
        {"host beyond any resolver", "myth://" + too_long + "/1001_n.mpg", cfg + "1001_n.mpg"},
        {"no file part", "myth://mythbox", "myth://mythbox"},
        {"empty file name", "myth://mythbox/", cfg},
        {"not a URL", "file not found", "file not found"},
        {"format characters", "myth://mythbox/%s%n.mpg", cfg + "%s%n.mpg"},
        {"at sign in the file name", "myth://mythbox/1001_o@p.mpg", cfg + "1001_o@p.mpg"},
        {"address with a login", "myth://Default@192.0.2.8:6543/1001_q.mpg",
         "myth://Default@192.0.2.8:6543/1001_q.mpg"},
    };
    std::vector<Show> shows;
    for (const Case &c : cases)
        shows.push_back(show(c.name, c.path));
    Resolver resolver({{"known.example", true}, {"other.example", true}});
    serve_version(backend, k91, list_of(k91.layout, shows));
    std::vector<zh_item_view> items = one_pass("host names", backend, cfg);
    ASSERT_EQ(items.size(), std::size(cases));
    for (size_t i = 0; i < items.size(); i++) {
        const Case &c = cases[i];
        EXPECT_EQ(items[i].uri, c.uri) << c.name;
        EXPECT_EQ(items[i].name, std::string(c.name) + ": Sub " + c.name) << c.name;
        ASSERT_EQ(items[i].meta.size(), 4u) << c.name;
        EXPECT_EQ(items[i].meta[3], std::make_pair((int)zem_meta_ArtworkURL, c.uri + ".png"))
            << c.name << ": the artwork follows the item's URI";
    }
    /* Each distinct name once, whatever its case; never an address, an
     * empty host or a name no resolver takes. */
    const std::map<std::string, int> want = {
        {"mythbox", 1}, {long_label, 1}, {"known.example", 1}, {"other.example", 1}, {"999.1.2.3", 1}};
    EXPECT_EQ(resolver.asked(), want);
}

/* Which versions rewrite: 0.23 and 0.23.1 always list the backend's address,
 * so their path names stay exactly as listed and nobody is asked; from 0.24
 * on a name that does not resolve is replaced. */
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
        Resolver resolver({});
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << label;
        const std::string cfg = backend_url(backend);
        serve_version(backend, v, list_of(v.layout, {show("T", "myth://mythbox/1001_x.mpg")}));
        std::vector<zh_item_view> items = one_pass(label, backend, cfg);
        ASSERT_EQ(items.size(), 1u) << label;
        const bool b_old = v.number == 56 || v.number == 23056;
        EXPECT_EQ(items[0].uri, b_old ? "myth://mythbox/1001_x.mpg" : cfg + "1001_x.mpg") << label;
        EXPECT_EQ(resolver.asked().size(), b_old ? 0u : 1u) << label;
    }
}

/* The configured backend's own name was resolved to reach it and is not
 * asked again; the item keeps the listed form. An IPv6 backend's address
 * keeps its brackets in a replaced URI. Every pass asks anew. */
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
                                           show("C", "myth://gone.example/1001_c.mpg")}));
        std::vector<zh_item_view> items = one_pass("configured by name", backend, cfg);
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].uri, "myth://backend.example/1001_a.mpg");
        EXPECT_EQ(items[1].uri, "myth://BACKEND.example/1001_b.mpg");
        EXPECT_EQ(items[2].uri, cfg + "1001_c.mpg");
        /* twice for the connection (the refused offer and the retry), once
         * for the other name */
        const std::map<std::string, int> want = {{"backend.example", 2}, {"gone.example", 1}};
        EXPECT_EQ(resolver.asked(), want);
    }
    {
        script::Backend backend(true);
        if (!backend.ok())
            GTEST_SKIP() << "no IPv6 loopback here";
        Resolver resolver({});
        serve_version(backend, k91, list_of(k91.layout, {show("A", "myth://mythbox/1001_a.mpg")}));
        std::vector<zh_item_view> items = one_pass("IPv6 backend", backend, backend_url(backend));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].uri, "myth://[::1]:" + std::to_string(backend.port()) + "/1001_a.mpg");
    }
}

/* A list that names more hosts than a pass looks up: the first sixteen are
 * asked (and here resolve), the rest count as not resolving unasked. */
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
}

/* The close cancels a look-up that would take the whole time limit; the
 * row being looked up is not added. */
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
        Resolver resolver({});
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
            ASSERT_EQ(item.meta.size(), 4u) << label;
            EXPECT_EQ(item.meta[3].second, want[i_want] + ".png") << label;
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
