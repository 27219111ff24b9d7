/*
 * test_entry.cpp: the registration as the host core's registry sees it.
 *
 * The entry function is run against the real registry, linked in and from
 * the built loadable plug-in (its path comes from the build as
 * ZEM_PLUGIN_FILE): three modules with their capabilities, scores, shortcuts
 * and callbacks, six configuration items in order, a refused shortcut that
 * ends the description, and the discovery run end to end the way the host
 * runs it (probe, discovery under the announced name, wait, close) against
 * the scripted backend.
 */
#include "myth_access.h"
#include "myth_entry.h"
#include "myth_sd.h"
#include "plugin_fixture.h"
#include "recording_rows.h"
#include "script_backend.h"
#include "zem_host.h"
#include "zem_player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* The core's start state, then this suite's 5 s network limits. */
class EntryTest : public plugin_test::PluginTest {
protected:
    EntryTest() : PluginTest({5000, 5000, false}) {}
};

// One expected module. check_module compares these members with what the registry holds, so a
// member added here needs a matching line there.
struct WantModule {
    const char *name, *shortname, *description, *capability;
    int score;
    std::vector<std::string> shortcuts;
    bool b_submodule;
};

// The order is the order of registration, and the tests index the registry by it. The four rows
// share one module name, so position and capability tell them apart. The first row alone is not a
// submodule.
const WantModule kModules[] = {
    {"access_myth", "MythTV", "MythTV ZEM Plugin", "access", 0, {"myth", "mythlivetv"}, false},
    {"access_myth", "MythTV Library", "MythTV Library", "services_discovery", 0, {}, true},
    {"access_myth", "", "", "services probe", 100, {}, true},
    {"access_myth", "MythTV Channels", "MythTV Channels", "services_discovery", 0, {}, true},
};

// One expected configuration item or hint. For string items i_default is filler and is not
// compared.
struct WantItem {
    int type;
    const char *name;
    bool b_has_default;
    int64_t i_default;
    const char *short_text, *long_text;
    bool b_advanced, b_persistent;
};

// Order matters twice: check_items compares by index, and RefusedShortcutEndsTheDescription takes
// the first three rows as what remains of a description that stops early. A row put in front of or
// among those three changes that test as well.
const WantItem kItems[] = {
    {CONFIG_HINT_CATEGORY, "", true, CAT_INPUT, "", "", false, false},
    {CONFIG_HINT_SUBCATEGORY, "", true, SUBCAT_INPUT_ACCESS, "", "", false, false},
    {CONFIG_ITEM_INTEGER, "myth-caching", true, 600, "Caching value in ms",
     "Caching value for MythTV streams. This value should be set in milliseconds.", true, false},
    {CONFIG_HINT_CATEGORY, "", true, CAT_PLAYLIST, "", "", false, false},
    {CONFIG_HINT_SUBCATEGORY, "", true, SUBCAT_PLAYLIST_SD, "", "", false, false},
    {CONFIG_ITEM_STRING, "mythbackend-url", false, 0, "MythTV Backend Server URL",
     "Enter the URL of myth backend starting with eg. myth://localhost/", false, true},
    {CONFIG_ITEM_INTEGER, "myth-save-position", true, 0, "Save the play position",
     "When a recording's stream stops before its end, store where it stopped as the recording's bookmark (1), or leave the bookmark alone (0).", false, true},
    {CONFIG_ITEM_STRING, "myth-services-user", false, 0, "MythTV Services API user",
     "The user the backend's Services API logs in, where the backend requires a login.", false,
     false},
    {CONFIG_ITEM_STRING, "myth-services-password", false, 0, "MythTV Services API password",
     "The password of that user.", false, false},
};

// EXPECT instead of ASSERT, so one run reports every differing member of a module; the label says
// which module and which way of loading it was.
void check_module(const std::string &label, const zh_module &got, const WantModule &want)
{
    EXPECT_EQ(got.name, want.name) << label;
    EXPECT_EQ(got.shortname, want.shortname) << label;
    EXPECT_EQ(got.description, want.description) << label;
    EXPECT_EQ(got.capability, want.capability) << label;
    EXPECT_EQ(got.score, want.score) << label;
    EXPECT_EQ(got.shortcuts, want.shortcuts) << label;
    EXPECT_EQ(got.b_submodule, want.b_submodule) << label;
}

// Compares the registry's items with the first n rows of kItems, so n must not exceed the table. A
// full registration passes the whole table, a description that stopped early passes the shorter
// count.
void check_items(const std::string &label, const std::vector<zh_config_item> &got, size_t n)
{
    // The size must match before the loop indexes got. A failed ASSERT returns from this helper
    // alone, and the calling test carries on.
    ASSERT_EQ(got.size(), n) << label;
    for (size_t i = 0; i < n; i++) {
        const WantItem &want = kItems[i];
        const std::string row = label + ", item " + std::to_string(i + 1);
        EXPECT_EQ(got[i].type, want.type) << row;
        EXPECT_EQ(got[i].name, want.name) << row;
        EXPECT_EQ(got[i].b_has_default, want.b_has_default) << row;
        // The string rows register no default, so there is no integer to compare. Hints do go
        // through this check: their default carries the category or subcategory constant.
        if (want.type != CONFIG_ITEM_STRING) {
            EXPECT_EQ(got[i].i_default, want.i_default) << row;
        }
        EXPECT_EQ(got[i].short_text, want.short_text) << row;
        EXPECT_EQ(got[i].long_text, want.long_text) << row;
        EXPECT_EQ(got[i].b_advanced, want.b_advanced) << row;
        EXPECT_EQ(got[i].b_persistent, want.b_persistent) << row;
        // Privacy has no column in the table; it is derived from the name, so the password must be
        // private and the other items must not be. The std::string makes this a comparison of
        // text, not of pointers.
        EXPECT_EQ(got[i].b_private, want.name == std::string("myth-services-password")) << row;
    }
}

/* The registry of either a linked-in or a loaded plug-in: everything but
 * the callback addresses, which the callers check. */
void check_registry(const std::string &label)
{
    std::vector<zh_module> mods = zh_modules();
    // Guards the fixed indexes below, both into mods and into kModules.
    ASSERT_EQ(mods.size(), 4u) << label;
    for (size_t i = 0; i < 4; i++)
        check_module(label + ", module " + std::to_string(i + 1), mods[i], kModules[i]);
    // The division gives the number of rows, 9, so a row added to kItems is expected here without
    // another change.
    check_items(label, zh_config_items(), sizeof(kItems) / sizeof(kItems[0]));

    /* The host finds the stream module by both shortcuts and the discovery
     * under the plug-in's name, as the probe announces it. */
    const zh_module *p_myth = zh_find_access("myth");
    const zh_module *p_live = zh_find_access("mythlivetv");
    ASSERT_NE(p_myth, nullptr) << label;
    ASSERT_NE(p_live, nullptr) << label;
    // mods is a local vector, so addresses of its elements would not match what the lookup
    // returns. The p_module handle identifies the module instead, and both shortcuts must lead to
    // the same one.
    EXPECT_EQ(p_myth->p_module, mods[0].p_module) << label;
    EXPECT_EQ(p_live->p_module, mods[0].p_module) << label;
    // Two modules answer to this capability and name, both with score 0. The lookup has to give
    // the one registered first, mods[1], and not the channels module at mods[3]; swapping the two
    // registrations would break this.
    const zh_module *p_sd = zh_find_module("services_discovery", "access_myth");
    ASSERT_NE(p_sd, nullptr) << label;
    EXPECT_EQ(p_sd->p_module, mods[1].p_module) << label;
    EXPECT_EQ(p_sd->pf_open, mods[1].pf_open) << label;
}

}  // namespace

// Calls the linked-in entry function directly, so besides the shared registry check the callbacks
// can be compared with the addresses of the functions themselves.
TEST_F(EntryTest, RegistrationSeenByTheHost)
{
    ASSERT_EQ(zh_plugin_register(zem_entry__1_1_0g, "access_myth"), 0);
    check_registry("linked in");
    std::vector<zh_module> mods = zh_modules();
    // Repeated although check_registry tests it too: a fatal failure in there does not stop this
    // test, and the loop below indexes four modules.
    ASSERT_EQ(mods.size(), 4u);
    struct Callbacks {
        int (*pf_open)(zem_object_t *);
        void (*pf_close)(zem_object_t *);
    };
    // Same order as kModules. The probe registers no close callback, hence the nullptr.
    const Callbacks want[] = {
        {InOpen, InClose},
        {SDOpen, SDClose},
        {zem_sd_probe_Open, nullptr},
        {ChannelsOpen, ChannelsClose},
    };
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(mods[i].pf_open, want[i].pf_open) << "module " << i + 1;
        EXPECT_EQ(mods[i].pf_close, want[i].pf_close) << "module " << i + 1;
    }
}

/* The settings start from the registered defaults: 600 ms of caching and no
 * backend URL. */
TEST_F(EntryTest, DefaultsBecomeSettings)
{
    ASSERT_EQ(zh_plugin_register(zem_entry__1_1_0g, "access_myth"), 0);
    // Has to follow the registration, since the defaults come from the items it described.
    zh_settings_load_defaults();
    services_discovery_t *p_obj = zh_sd_new("access_myth");
    ASSERT_NE(p_obj, nullptr);
    // With ZEM_VAR_DOINHERIT the new variable takes its value from the setting of the same name,
    // which is how the registered default reaches the object.
    var_Create(p_obj, "myth-caching", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
    var_Create(p_obj, "mythbackend-url", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT);
    EXPECT_EQ(var_GetInteger(p_obj, "myth-caching"), 600);
    char *psz_url = var_GetNonEmptyString(p_obj, "mythbackend-url");
    EXPECT_EQ(psz_url, nullptr);
    // Freeing a null pointer does nothing; the call matters when the expectation above fails and a
    // string did come back.
    free(psz_url);
    zem_object_release(p_obj);
}

/* A refused shortcut ends the description: no callbacks, no submodules and
 * no second setting. */
TEST_F(EntryTest, RefusedShortcutEndsTheDescription)
{
    // shortcuts lists what the module still holds after the refusal, that is, those accepted
    // before it.
    struct Case {
        const char *name;
        const char *refused;
        std::vector<std::string> shortcuts;
    };
    const Case cases[] = {
        {"second shortcut refused", "mythlivetv", {"myth"}},
        {"first shortcut refused", "myth", {}},
    };
    for (const Case &c : cases) {
        // Without the reset the module of the previous row would still be registered and the count
        // of one below would fail. It comes before the refusal is set, so that the refusal belongs
        // to the fresh state.
        host_reset();
        zh_refuse_shortcut(c.refused);
        EXPECT_EQ(zh_plugin_register(zem_entry__1_1_0g, "access_myth"), ZEM_EGENERIC) << c.name;
        std::vector<zh_module> mods = zh_modules();
        // The failed registration still leaves its first module behind, described up to the
        // refused shortcut.
        ASSERT_EQ(mods.size(), 1u) << c.name;
        EXPECT_EQ(mods[0].capability, "access") << c.name;
        EXPECT_EQ(mods[0].shortcuts, c.shortcuts) << c.name;
        EXPECT_EQ(mods[0].pf_open, nullptr) << c.name;
        EXPECT_EQ(mods[0].pf_close, nullptr) << c.name;
        // The two hints and myth-caching are described ahead of the shortcuts, so these three
        // items remain in both rows.
        check_items(c.name, zh_config_items(), 3);
    }
}

// Runs the same registry check on the plug-in file. Callbacks are tested for presence only, not
// against the linked-in functions.
TEST_F(EntryTest, LoadsTheBuiltPlugin)
{
    std::string error;
    ASSERT_EQ(zh_plugin_load(ZEM_PLUGIN_FILE, &error), 0) << error;
    check_registry("loaded");
    std::vector<zh_module> mods = zh_modules();
    ASSERT_EQ(mods.size(), 4u);
    /* The loaded library carries its own copy of the units. */
    EXPECT_NE(mods[0].pf_open, nullptr);
    EXPECT_NE(mods[0].pf_close, nullptr);
    EXPECT_NE(mods[1].pf_open, nullptr);
    EXPECT_NE(mods[1].pf_close, nullptr);
    EXPECT_NE(mods[2].pf_open, nullptr);
    EXPECT_EQ(mods[2].pf_close, nullptr);
    EXPECT_NE(mods[3].pf_open, nullptr);
    EXPECT_NE(mods[3].pf_close, nullptr);
    std::vector<zh_plugin> plugins = zh_plugins();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].i_entry_result, 0);
    // The expected texts come from the linked-in copy of the entry unit, so the built file must
    // carry the same ones.
    EXPECT_EQ(plugins[0].copyright, zem_entry_copyright__1_1_0g());
    EXPECT_EQ(plugins[0].license, zem_entry_license__1_1_0g());
}

/* The host's own discovery run: probe, the module under the announced name,
 * the wait for the worker's pass, the close; once with the units linked in
 * and once with the loaded plug-in. */
TEST_F(EntryTest, DiscoveryEndToEnd)
{
    struct Case {
        const char *name;
        bool b_load;
        bool b_backend; /* false: no backend URL, the placeholder */
    };
    // Both ways of loading crossed with both backend states, so a difference between the linked-in
    // and the loaded code shows up as a single failing row.
    const Case cases[] = {
        {"linked in, backend", false, true},
        {"loaded, backend", true, true},
        {"linked in, no backend", false, false},
        {"loaded, no backend", true, false},
    };
    /* One recording of an hour, in protocol 56's layout cut to 28 fields. */
    const std::string list = rows::list_payload(
        {rows::Record(56, {{MYTH_FIELD_TITLE, "News"},
                           {MYTH_FIELD_SUBTITLE, "Evening"},
                           {MYTH_FIELD_DESCRIPTION, "About news"},
                           {MYTH_FIELD_CATEGORY, "Current"},
                           {MYTH_FIELD_CHANID, "1001"},
                           {MYTH_FIELD_CHANNAME, "7"},
                           {MYTH_FIELD_PATHNAME, "myth://127.0.0.1:6543/1001_1.mpg"},
                           {MYTH_FIELD_FILESIZE, "0"},
                           {MYTH_FIELD_FILESIZE_LOW, "1"},
                           {MYTH_FIELD_STARTTS, "s"},
                           {MYTH_FIELD_ENDTS, "e"},
                           {MYTH_FIELD_HOSTNAME, "mythbox"},
                           {MYTH_FIELD_RECSTARTTS, "1000"},
                           {MYTH_FIELD_RECENDTS, "4600"}})
             .cut(28)});
    for (const Case &c : cases) {
        host_reset();
        if (c.b_load) {
            std::string error;
            ASSERT_EQ(zh_plugin_load(ZEM_PLUGIN_FILE, &error), 0) << c.name << ": " << error;
        } else {
            ASSERT_EQ(zh_plugin_register(zem_entry__1_1_0g, "access_myth"), 0) << c.name;
        }
        // Created in the rows without a URL as well, so that the end of the loop can check that
        // nothing connected to it.
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << c.name;
        if (c.b_backend) {
            // The conversation of connection 0, in order: version handshake, announcement, then
            // the query answered with the one recording.
            backend.script(0, {
                script::expect("MYTH_PROTO_VERSION 56", script::reply("ACCEPT[]:[]56")),
                script::expect("ANN Playback ZEM_127.0.0.1 0", script::reply("OK")),
                script::expect("QUERY_RECORDINGS Play", script::reply(list)),
            });
            // The port is known only once the backend exists, and the setting must be in place
            // before the discovery runs.
            std::string url = "myth://127.0.0.1:" + std::to_string(backend.port()) + "/";
            zh_setting_set_string("mythbackend-url", url.c_str());
        }
        zh_discovery_result result = zh_run_discovery(15 * 1000 * 1000);
        EXPECT_TRUE(result.b_opened) << c.name << ": " << result.error;
        EXPECT_TRUE(result.b_done) << c.name;
        ASSERT_EQ(result.items.size(), 1u) << c.name;
        const zh_item_view &item = result.items[0];
        if (c.b_backend) {
            // The port 6543 comes from the recording's path field, not from the port the scripted
            // backend listens on.
            EXPECT_EQ(item.uri, "myth://127.0.0.1:6543/1001_1.mpg") << c.name;
            EXPECT_EQ(item.name, "News: Evening") << c.name;
            // Recording end minus start, 4600 - 1000 = 3600 seconds, given in microseconds.
            EXPECT_EQ(item.duration, 3600000000LL) << c.name;
            // Compared as a whole vector, so order counts and an extra entry fails. The album
            // repeats the title, and the artwork address is the item's own with .png appended.
            std::vector<std::pair<int, std::string>> meta = {
                {zem_meta_Description, "About news"},
                {zem_meta_Genre, "Current"},
                {zem_meta_Album, "News"},
                {zem_meta_ArtworkURL, "myth://127.0.0.1:6543/1001_1.mpg.png"},
                {zem_meta_Publisher, "mythbox"},
            };
            EXPECT_EQ(item.meta, meta) << c.name;
            // Closing the discovery must also end its connection to the backend.
            EXPECT_TRUE(backend.wait_closed_by_client(0)) << c.name;
        } else {
            // With no URL set, the single item is a placeholder, and the count below shows that it
            // was made without any connection.
            EXPECT_EQ(item.uri, "mythnotavailable://localhost/") << c.name;
            EXPECT_EQ(backend.accepted(), 0) << c.name;
        }
    }
}
