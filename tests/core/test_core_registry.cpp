/*
 * test_core_registry.cpp: the module registry filled through
 * zem_plugin_set, its test knobs, settings loaded from configuration
 * defaults, the loader with small libraries built beside this test, and the
 * discovery runner with a fake probe and discovery registered in-process.
 */
#include "core_test.h"
#include "zem_player.h"

#include <atomic>

#ifndef FAKE_PLUGIN_DIR
#error FAKE_PLUGIN_DIR must name the folder of the fake plug-ins
#endif

namespace {

// Plug-in entry functions are run against the registry, and the tests then compare the modules,
// configuration items, settings and discovery results that come out. full_entry feeds the registry
// tests, while sd_entry registers a probe and a discovery module whose callbacks act out the row
// held in g_scenario. A test writes g_scenario before a run, the callbacks and the worker thread
// read it, and g_longname_seen and g_closes carry back what happened. Several tests count modules
// exactly, so they depend on an empty registry at their start and clear it between phases.
class RegistryTest : public CoreTest {};

int open_a(zem_object_t *)
{
    return 0;
}
void close_a(zem_object_t *)
{
}
// Kept separate from open_a so that the address stored for the first submodule can be told from
// the main module's.
int open_b(zem_object_t *)
{
    return 0;
}

/* A description of the shape the real plug-in uses: main module, two
 * submodules, configuration items before and after the first submodule. */
int full_entry(module_t *p_module)
{
    // p_sub starts as the main module itself, so the properties set before the first
    // ZEM_SUBMODULE_CREATE land on the main module.
    module_t *p_sub = p_module;
    module_config_t *p_config = nullptr;
// The first nonzero result leaves full_entry with ZEM_EGENERIC, whatever the code was, and what
// was set before it stays set. The configuration calls are not wrapped, so their results do not
// stop the entry.
#define EXAMINED(call) \
    if ((call) != 0)   \
        return ZEM_EGENERIC;
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_NAME, "fake_plugin"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_SHORTNAME, "Fake"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_DESCRIPTION, "Fake plug-in"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CAPABILITY, "access"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_SCORE, 0));
    zem_plugin_set(p_module, nullptr, ZEM_CONFIG_CREATE, CONFIG_HINT_CATEGORY, &p_config);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_VALUE, (int64_t)CAT_INPUT);
    // Creation stores the new item in p_config, so the property calls that follow apply to this
    // item and no longer to the category hint.
    zem_plugin_set(p_module, nullptr, ZEM_CONFIG_CREATE, CONFIG_ITEM_INTEGER, &p_config);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_DESC, "Short", "Long text");
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_ADVANCED);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_NAME, "fake-caching", (void *)nullptr);
    // The cast passes 64 bits, where a bare 600 would go as an int. The tests expect this value
    // back both as i_default and through an inheriting variable.
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_VALUE, (int64_t)600);
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_SHORTCUT, "fake"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_SHORTCUT, "fakelive"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_OPEN, open_a));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_CLOSE, close_a));
    // From here p_sub names the new submodule. Its own name is never set, yet the test expects
    // "fake_plugin", so a submodule must take the main module's name; the short name is not passed
    // on in the same way.
    EXAMINED(zem_plugin_set(p_module, nullptr, ZEM_SUBMODULE_CREATE, &p_sub));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_SHORTNAME, "Fake Library"));
    // The item is created on p_module although a submodule is being described, and it becomes the
    // third entry of the one item list, after the hint and "fake-caching".
    zem_plugin_set(p_module, nullptr, ZEM_CONFIG_CREATE, CONFIG_ITEM_STRING, &p_config);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_NAME, "fake-url", (void *)nullptr);
    // A null string counts as no default, so b_has_default must stay false for this item.
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_VALUE, (const char *)nullptr);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_PERSISTENT);
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CAPABILITY, "services_discovery"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_OPEN, open_b));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_CLOSE, close_a));
    EXAMINED(zem_plugin_set(p_module, nullptr, ZEM_SUBMODULE_CREATE, &p_sub));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CAPABILITY, "services probe"));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_SCORE, 100));
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_OPEN, open_a));
    // An explicit null callback must be accepted with result 0. The cast gives the null the same
    // pointer type as a real close function.
    EXAMINED(zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_CLOSE, (void (*)(zem_object_t *))nullptr));
#undef EXAMINED
    return 0;
}

TEST_F(RegistryTest, EntryFillsModulesAndSettingsInOrder)
{
    ASSERT_EQ(zh_plugin_register(full_entry, "fake"), 0);
    std::vector<zh_module> mods = zh_modules();
    // This has to be an ASSERT, because the loop below indexes three entries and would read past
    // the end of a shorter list.
    ASSERT_EQ(mods.size(), 3u);
    struct row {
        const char *name, *shortname, *capability;
        int score;
        std::vector<std::string> shortcuts;
        bool submodule;
        // Callbacks are held as void pointers so that the table can compare them by address and
        // use nullptr for a module without a close function.
        void *open;
        void *close;
    } rows[] = {
        {"fake_plugin", "Fake", "access", 0, {"fake", "fakelive"}, false, (void *)open_a,
         (void *)close_a},
        {"fake_plugin", "Fake Library", "services_discovery", 0, {}, true, (void *)open_b,
         (void *)close_a},
        {"fake_plugin", "", "services probe", 100, {}, true, (void *)open_a, nullptr},
    };
    for (size_t i = 0; i < 3; i++) {
        const zh_module &m = mods[i];
        const row &r = rows[i];
        EXPECT_EQ(m.name, r.name) << "module " << i;
        EXPECT_EQ(m.shortname, r.shortname) << "module " << i;
        EXPECT_EQ(m.capability, r.capability) << "module " << i;
        EXPECT_EQ(m.score, r.score) << "module " << i;
        EXPECT_EQ(m.shortcuts, r.shortcuts) << "module " << i;
        EXPECT_EQ(m.b_submodule, r.submodule) << "module " << i;
        EXPECT_EQ((void *)m.pf_open, r.open) << "module " << i;
        EXPECT_EQ((void *)m.pf_close, r.close) << "module " << i;
    }
    EXPECT_EQ(mods[0].description, "Fake plug-in");

    std::vector<zh_config_item> items = zh_config_items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].type, CONFIG_HINT_CATEGORY);
    EXPECT_EQ(items[0].name, "");
    EXPECT_EQ(items[0].i_default, CAT_INPUT);
    EXPECT_EQ(items[1].type, CONFIG_ITEM_INTEGER);
    EXPECT_EQ(items[1].name, "fake-caching");
    EXPECT_TRUE(items[1].b_has_default);
    EXPECT_EQ(items[1].i_default, 600);
    EXPECT_EQ(items[1].short_text, "Short");
    EXPECT_EQ(items[1].long_text, "Long text");
    EXPECT_TRUE(items[1].b_advanced);
    EXPECT_FALSE(items[1].b_persistent);
    EXPECT_EQ(items[2].type, CONFIG_ITEM_STRING);
    EXPECT_EQ(items[2].name, "fake-url");
    EXPECT_FALSE(items[2].b_has_default);
    EXPECT_TRUE(items[2].b_persistent);
    EXPECT_FALSE(items[2].b_advanced);

    /* lookups: access by shortcut, submodules under the plug-in's name */
    const zh_module *p_access = zh_find_access("fakelive");
    ASSERT_NE(p_access, nullptr);
    EXPECT_EQ(p_access->capability, "access");
    EXPECT_EQ(zh_find_access("other"), nullptr);
    const zh_module *p_sd = zh_find_module("services_discovery", "fake_plugin");
    ASSERT_NE(p_sd, nullptr);
    EXPECT_EQ((void *)p_sd->pf_open, (void *)open_b);
    // The second argument is matched against the module's name, not its short name: "Fake Library"
    // is the short name of this very submodule and still finds nothing.
    EXPECT_EQ(zh_find_module("services_discovery", "Fake Library"), nullptr);

    /* defaults became settings that inheriting variables take */
    services_discovery_t *p_obj = zh_sd_new("x");
    // Registration has to be enough to make the defaults available here, as this test does not
    // call zh_settings_load_defaults() itself.
    var_Create(p_obj, "fake-caching", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
    var_Create(p_obj, "fake-url", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT);
    EXPECT_EQ(var_GetInteger(p_obj, "fake-caching"), 600);
    // "fake-url" has no default, so the inherited string is empty and the getter returns null,
    // which leaves nothing to free.
    EXPECT_EQ(var_GetNonEmptyString(p_obj, "fake-url"), nullptr);
    zem_object_release(p_obj);

    zh_registry_clear();
    EXPECT_TRUE(zh_modules().empty());
    EXPECT_TRUE(zh_config_items().empty());
}

TEST_F(RegistryTest, DefaultsNeverOverrideASettingAlreadyMade)
{
    // The setting must exist before registration for the test to mean anything: 1500 has to
    // survive both the registration of an item whose default is 600 and the explicit loading of
    // defaults.
    zh_setting_set_int("fake-caching", 1500);
    ASSERT_EQ(zh_plugin_register(full_entry, "fake"), 0);
    zh_settings_load_defaults();
    input_thread_t *p_input = zh_input_new("x://y");
    var_Create(p_input, "fake-caching", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
    EXPECT_EQ(var_GetInteger(p_input, "fake-caching"), 1500);
    zem_object_release(p_input);
}

TEST_F(RegistryTest, RefusalsAndFaults)
{
    /* a refused shortcut ends the entry there: no callbacks, no submodules */
    zh_refuse_shortcut("fakelive");
    EXPECT_EQ(zh_plugin_register(full_entry, "fake"), ZEM_EGENERIC);
    std::vector<zh_module> mods = zh_modules();
    // A failed zh_plugin_register() keeps what the entry had already set, unlike a failed library
    // load, which must leave no module. That is why the registry is cleared before the next phase.
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].shortcuts, std::vector<std::string>{"fake"});
    EXPECT_EQ(mods[0].pf_open, nullptr);
    // The category hint and "fake-caching" come before the shortcuts in full_entry; "fake-url"
    // comes after the first submodule and is never reached.
    EXPECT_EQ(zh_config_items().size(), 2u);
    // Null switches the refusal off; left on, it would also stop later registrations that use this
    // shortcut.
    zh_refuse_shortcut(nullptr);
    zh_registry_clear();

    /* the Nth call fails, counted from when the knob was set */
    zh_fault_plugin_set_at(2);
    EXPECT_EQ(zh_plugin_register(full_entry, "fake"), ZEM_EGENERIC);
    mods = zh_modules();
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].name, "fake_plugin");
    // Call 1 sets the name and succeeds, call 2 would set the short name and fails, so the module
    // is left with a name and an empty short name.
    EXPECT_EQ(mods[0].shortname, "");
    // Zero turns the fault off, so the refusals checked next come from the registry itself.
    zh_fault_plugin_set_at(0);
    zh_registry_clear();

    /* what the registry itself refuses */
    ASSERT_EQ(zh_plugin_register([](module_t *p_module) -> int {
                  module_config_t *p_config = nullptr;
                  // The calls run while the table is being filled, in row order, and each row
                  // keeps its result. The last row uses the comma operator: it first creates a
                  // valid item in p_config, then keeps only the result of setting property 5000 on
                  // it.
                  struct {
                      const char *name;
                      int result;
                  } rows[] = {
                      {"unknown module property", zem_plugin_set(p_module, nullptr, 999, 1)},
                      {"module property without a module",
                       zem_plugin_set(nullptr, nullptr, ZEM_MODULE_SCORE, 1)},
                      {"config property without an item",
                       zem_plugin_set(nullptr, nullptr, ZEM_CONFIG_ADVANCED)},
                      {"unknown item type",
                       zem_plugin_set(p_module, nullptr, ZEM_CONFIG_CREATE, 0x7777, &p_config)},
                      {"null text", zem_plugin_set(p_module, nullptr, ZEM_MODULE_SHORTCUT,
                                                   (const char *)nullptr)},
                      {"unknown config property",
                       (zem_plugin_set(p_module, nullptr, ZEM_CONFIG_CREATE, CONFIG_ITEM_INTEGER,
                                       &p_config),
                        zem_plugin_set(nullptr, p_config, 5000))},
                  };
                  // A result of 0 means the registry accepted a bad call. The lambda then names
                  // the row and returns 1, so the enclosing assertion on zh_plugin_register()
                  // fails as well.
                  for (const auto &r : rows)
                      if (r.result == 0) {
                          ADD_FAILURE() << r.name << " was accepted";
                          return 1;
                      }
                  return 0;
              },
                                 "refusals"),
              0);
}

/* ---- the discovery runner ---- */

struct sd_scenario {
    const char *announce;       /* what the probe announces, null: nothing */
    // Any nonzero value makes sd_open return it before a thread or private data exists.
    int open_result;
    bool worker_blocks;         /* the worker waits until cancelled */
    int items;
};
// Shared without a lock between the test and the worker. This holds because sd_close joins the
// worker, so no worker is still reading when the next row is written.
sd_scenario g_scenario;
std::string g_longname_seen;
// Grows across rows and tests, so callers compare the difference over one run, not the absolute
// value.
std::atomic<int> g_closes{0};

// Allocated by sd_open and reached through p_sd->p_sys. sd_close deletes it, or sd_open itself
// does when the thread cannot be started.
struct fake_sd_sys {
    zem_thread_t thread;
};

int probe_open(zem_object_t *p_probe)
{
    // Announcing nothing still returns success, so the runner has to notice by itself that no
    // discovery was offered and report an error.
    if (g_scenario.announce == nullptr)
        return 0;
    return zem_sd_probe_Add(p_probe, g_scenario.announce, "Fake Library", SD_CAT_LAN);
}

void *fake_worker(void *p)
{
    services_discovery_t *p_sd = static_cast<services_discovery_t *>(p);
    for (int i = 0; i < g_scenario.items; i++) {
        std::string uri = "fake://item/" + std::to_string(i);
        input_item_t *p_item = input_item_NewWithType(p_sd, uri.c_str(), uri.c_str(), 0, nullptr, 0,
                                                      -1, ITEM_TYPE_FILE);
        services_discovery_AddItem(p_sd, p_item, nullptr);
        // Drops the reference the worker got when it created the item; the worker does not touch
        // the item afterwards.
        zem_release(p_item);
    }
    // The deadline lies 3,600,000,000 ticks ahead, a product that needs the 64-bit constant
    // because it does not fit a 32-bit int. Against a runner wait of 50000, in practice only the
    // cancel in sd_close ends this sleep.
    if (g_scenario.worker_blocks)
        mwait(mdate() + 3600 * INT64_C(1000000));
    return nullptr;
}

int sd_open(zem_object_t *p_this)
{
    services_discovery_t *p_sd = reinterpret_cast<services_discovery_t *>(p_this);
    char *psz = var_GetNonEmptyString(p_sd, "longname");
    // Recorded before open_result is looked at, so a failing open still shows that it ran. An
    // absent longname is stored as an empty string.
    g_longname_seen = psz != nullptr ? psz : "";
    free(psz);
    if (g_scenario.open_result != 0)
        return g_scenario.open_result;
    fake_sd_sys *p_sys = new fake_sd_sys;
    p_sd->p_sys = reinterpret_cast<services_discovery_sys_t *>(p_sys);
    // The private data must exist before this call, because the new thread's handle is written
    // into it.
    if (zem_clone(&p_sys->thread, fake_worker, p_sd, 0) != 0) {
        // The runner does not close a discovery whose open failed, so the allocation has to be
        // undone here.
        delete p_sys;
        return ZEM_EGENERIC;
    }
    return 0;
}

void sd_close(zem_object_t *p_this)
{
    services_discovery_t *p_sd = reinterpret_cast<services_discovery_t *>(p_this);
    fake_sd_sys *p_sys = reinterpret_cast<fake_sd_sys *>(p_sd->p_sys);
    // Cancel must come before join, or a blocked worker would hold the join until its long
    // deadline. The delete and the count follow the join, when the thread has ended and no longer
    // uses p_sd.
    zem_cancel(p_sys->thread);
    zem_join(p_sys->thread, nullptr);
    delete p_sys;
    g_closes++;
}

// The access module comes first and is left without callbacks; the two submodules do the work.
// p_sub is reused, so each submodule's properties must be set before the next one is created.
int sd_entry(module_t *p_module)
{
    module_t *p_sub = nullptr;
    zem_plugin_set(p_module, nullptr, ZEM_MODULE_NAME, "fakesd");
    zem_plugin_set(p_module, nullptr, ZEM_MODULE_CAPABILITY, "access");
    zem_plugin_set(p_module, nullptr, ZEM_SUBMODULE_CREATE, &p_sub);
    zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CAPABILITY, "services_discovery");
    zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_OPEN, sd_open);
    zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_CLOSE, sd_close);
    zem_plugin_set(p_module, nullptr, ZEM_SUBMODULE_CREATE, &p_sub);
    zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CAPABILITY, "services probe");
    zem_plugin_set(p_sub, nullptr, ZEM_MODULE_CB_OPEN, probe_open);
    return 0;
}

TEST_F(RegistryTest, DiscoveryRunner)
{
    struct row {
        const char *name;
        sd_scenario scenario;
        // The busy-worker row uses a short 50000, so that the wait runs out while the worker is
        // still asleep; the other rows allow 10000000.
        mtime_t wait;
        // The two differ only in the busy-worker row, where the discovery opened and delivered its
        // item but had not finished when the wait ended.
        bool opened, done;
        size_t items;
        // Null skips the check, for rows where sd_open is not reached. An empty string means that
        // it ran and found no longname, as in the failing open.
        const char *longname;
        bool has_error;
    } rows[] = {
        {"one pass with a chain", {"fakesd{longname=\"Fake Library\"}", 0, false, 3}, 10000000,
         true, true, 3, "Fake Library", false},
        {"plain name, empty library", {"fakesd", 0, false, 0}, 10000000, true, true, 0, "", false},
        {"worker still busy when the wait ends", {"fakesd", 0, true, 1}, 50000, true, false, 1, "",
         false},
        {"nothing announced", {nullptr, 0, false, 0}, 10000000, false, false, 0, nullptr, true},
        {"unknown name", {"other{longname=\"x\"}", 0, false, 0}, 10000000, false, false, 0, nullptr,
         true},
        {"open fails", {"fakesd", ZEM_EGENERIC, false, 0}, 10000000, false, false, 0, "", true},
    };
    ASSERT_EQ(zh_plugin_register(sd_entry, "fakesd"), 0);
    for (const row &r : rows) {
        g_scenario = r.scenario;
        // A marker that no row expects, so a value left from the previous row cannot pass for a
        // fresh one.
        g_longname_seen = "(not opened)";
        int closes_before = g_closes.load();
        zh_discovery_result res = zh_run_discovery(r.wait);
        EXPECT_EQ(res.b_opened, r.opened) << r.name;
        EXPECT_EQ(res.b_done, r.done) << r.name;
        EXPECT_EQ(res.items.size(), r.items) << r.name;
        EXPECT_EQ(!res.error.empty(), r.has_error) << r.name << ": " << res.error;
        if (r.longname != nullptr) {
            EXPECT_EQ(g_longname_seen, r.longname) << r.name;
        }
        // A successful open must be paired with exactly one close before the runner returns, even
        // when the worker was still busy; a failed or missing open must have none.
        EXPECT_EQ(g_closes.load() - closes_before, r.opened ? 1 : 0) << r.name;
        for (size_t i = 0; i < res.items.size(); i++)
            EXPECT_EQ(res.items[i].uri, "fake://item/" + std::to_string(i)) << r.name;
    }
}

TEST_F(RegistryTest, DiscoveryRunnerReadsOddChains)
{
    struct row {
        // The odd chains must still open "fakesd", and only the longname read from them varies. An
        // escaped quote yields a"b, an unterminated quote keeps "Half", and empty pairs or the
        // unrelated x=1 do not hide longname=bare.
        const char *name, *announce, *longname;
    } rows[] = {
        {"open brace only", "fakesd{", ""},
        {"key without value", "fakesd{longname}", ""},
        {"unterminated quote", "fakesd{longname=\"Half", "Half"},
        {"escaped quote", "fakesd{longname=\"a\\\"b\"}", "a\"b"},
        {"empty pairs and a bare value", "fakesd{,,x=1,longname=bare}", "bare"},
        {"stray bytes", "fakesd{=,=\"\",}}}", ""},
    };
    ASSERT_EQ(zh_plugin_register(sd_entry, "fakesd"), 0);
    for (const row &r : rows) {
        g_scenario = sd_scenario{r.announce, 0, false, 0};
        // Several rows expect an empty longname, so the marker is what separates an open that read
        // nothing from one that never ran.
        g_longname_seen = "(not opened)";
        zh_discovery_result res = zh_run_discovery(10000000);
        EXPECT_TRUE(res.b_opened) << r.name << ": " << res.error;
        EXPECT_EQ(g_longname_seen, r.longname) << r.name;
    }
}

/* ---- the loader ---- */

std::string fake_lib(const char *name)
{
    return std::string(FAKE_PLUGIN_DIR) + "/" + name;
}

TEST_F(RegistryTest, LoaderFindsTheThreeFunctions)
{
    struct row {
        const char *name, *lib;
        bool ok;
        // A fragment the error text must contain: the missing function's full name, the library's
        // file name, or the word "failed". It is null for the good library, whose error text is
        // not searched.
        const char *error_mentions;
    } rows[] = {
        {"whole plug-in", "libfake_good.so", true, nullptr},
        {"no licence function", "libfake_nolicense.so", false, "zem_entry_license__1_1_0g"},
        {"no entry function", "libfake_noentry.so", false, "zem_entry__1_1_0g"},
        {"entry fails", "libfake_fails.so", false, "failed"},
        {"no such file", "libfake_missing.so", false, "libfake_missing.so"},
    };
    for (const row &r : rows) {
        // Clearing before each row lets the counts and emptiness checks below speak for this
        // library alone.
        zh_registry_clear();
        std::string error;
        int rc = zh_plugin_load(fake_lib(r.lib).c_str(), &error);
        EXPECT_EQ(rc == 0, r.ok) << r.name << ": " << error;
        if (r.ok) {
            std::vector<zh_plugin> plugins = zh_plugins();
            ASSERT_EQ(plugins.size(), 1u) << r.name;
            EXPECT_NE(plugins[0].p_handle, nullptr);
            EXPECT_EQ(plugins[0].license, "LGPLv2.1 or later");
            EXPECT_EQ(plugins[0].copyright, "Copyright (C) the fake plug-in's authors");
            ASSERT_NE(zh_find_access("fake"), nullptr) << r.name;
            /* defaults of a loaded plug-in become settings */
            input_thread_t *p_input = zh_input_new("fake://x");
            var_Create(p_input, "fake-int", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
            var_Create(p_input, "fake-str", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT);
            EXPECT_EQ(var_GetInteger(p_input, "fake-int"), 77);
            char *psz = var_GetNonEmptyString(p_input, "fake-str");
            EXPECT_STREQ(psz, "dflt");
            // The caller owns the string returned by var_GetNonEmptyString() and has to free it.
            free(psz);
            zem_object_release(p_input);
        } else {
            EXPECT_NE(error.find(r.error_mentions), std::string::npos) << r.name << ": " << error;
            /* a library that failed leaves nothing behind */
            EXPECT_TRUE(zh_modules().empty()) << r.name;
            EXPECT_TRUE(zh_plugins().empty()) << r.name;
        }
    }
}

TEST_F(RegistryTest, LoaderTakesAFolder)
{
    std::string error;
    /* good is loaded; the no-entry library is no plug-in and is skipped; the
     * other two are reported */
    EXPECT_EQ(zh_plugin_load_dir(FAKE_PLUGIN_DIR, &error), 1);
    // One string has to hold both reports, so a later failure must add to the text and not replace
    // it.
    EXPECT_NE(error.find("libfake_nolicense.so"), std::string::npos) << error;
    EXPECT_NE(error.find("libfake_fails.so"), std::string::npos) << error;
    EXPECT_EQ(error.find("libfake_noentry.so"), std::string::npos) << error;
    EXPECT_EQ(zh_modules().size(), 1u);
    /* loading the same library again adds nothing */
    EXPECT_EQ(zh_plugin_load(fake_lib("libfake_good.so").c_str(), &error), 0);
    // The count stays at one although the load returned 0: repeating a load is a success, not an
    // error.
    EXPECT_EQ(zh_modules().size(), 1u);
    // zh_plugin_load_dir() returns how many plug-ins it loaded, so 0 here means none, whereas 0
    // from zh_plugin_load() means success.
    EXPECT_EQ(zh_plugin_load_dir("/nonexistent-folder", &error), 0);
}

} // namespace
