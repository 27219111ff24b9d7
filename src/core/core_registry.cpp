/*
 * core_registry.cpp: the module registry and the plug-in loader.
 *
 * A plug-in's entry function fills a plug-in record through zem_plugin_set:
 * its main module, the submodules (which have no name of their own and are
 * found under the plug-in's), and its configuration items in the order they
 * were created. Loaded libraries stay loaded until the registry is cleared.
 * The registry never calls a module's callbacks: opening modules is the
 * player's business.
 */
#include "core_internal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <new>

// Declared ahead because a module and a configuration item both point back to the plug-in record
// that owns them.
struct plugin_rec;

// Plug-ins hold the address of this struct as their module handle. Each one is allocated on its
// own and owned by its plug-in's list, so the address stays valid while the list grows.
struct module_t {
    zh_module view;         /* what zh_modules shows; name kept current */
    bool b_own_name;        /* the name was given to this module itself */
    plugin_rec *p_plugin;
};

// The item's type is fixed at creation and later decides how a default value is read from the
// argument list.
struct module_config_t {
    zh_config_item item;
    plugin_rec *p_plugin;
};

// Owns everything one entry function described. Erasing the record frees its modules and
// configuration items, and with them every handle the plug-in was given.
struct plugin_rec {
    zh_plugin info;
    std::vector<std::unique_ptr<module_t>> modules;         /* the main module first */
    std::vector<std::unique_ptr<module_config_t>> configs;  /* in creation order */
};

namespace {

/* The registry lock is recursive because an entry function run under it
 * calls zem_plugin_set. */
std::recursive_mutex g_registry_lock;
// Guarded by g_registry_lock. The order is that of registration, and the lookups below rely on it
// to settle ties.
std::vector<std::unique_ptr<plugin_rec>> g_plugins;

// Number of zem_plugin_set calls since the last zh_fault_plugin_set_at. Atomic because it is
// counted before the registry lock is taken.
std::atomic<long> g_set_calls{0};
// The call that has to fail, counted from 1; 0 turns the fault off.
std::atomic<long> g_set_target{0};
// Guards the refused shortcut and its flag, which have to change together.
std::mutex g_refuse_lock;
std::string g_refused_shortcut;
bool g_refuse = false;

// Appends a module to the plug-in and returns its handle. The main module has to be created first,
// since a submodule copies the name of the list's front entry. If the main module has no name yet,
// ZEM_MODULE_NAME hands it down later.
module_t *new_module(plugin_rec *p_plugin, bool b_submodule)
{
    std::unique_ptr<module_t> p_mod(new module_t);
    p_mod->view.p_module = p_mod.get();
    p_mod->view.score = 0;
    p_mod->view.pf_open = nullptr;
    p_mod->view.pf_close = nullptr;
    p_mod->view.b_submodule = b_submodule;
    p_mod->b_own_name = false;
    p_mod->p_plugin = p_plugin;
    if (b_submodule && !p_plugin->modules.empty())
        p_mod->view.name = p_plugin->modules.front()->view.name;
    p_plugin->modules.push_back(std::move(p_mod));
    return p_plugin->modules.back().get();
}

// Checked before an item is created, so no item of another type enters the registry.
bool known_config_type(int i_type)
{
    return i_type == CONFIG_HINT_CATEGORY || i_type == CONFIG_HINT_SUBCATEGORY ||
           i_type == CONFIG_ITEM_STRING || i_type == CONFIG_ITEM_INTEGER;
}

int set_module_property(module_t *p_module, int i_property, va_list args)
{
    plugin_rec *p_plugin = p_module->p_plugin;
    zh_module &view = p_module->view;
    switch (i_property) {
    case ZEM_SUBMODULE_CREATE: {
        module_t **pp_sub = va_arg(args, module_t **);
        if (pp_sub == nullptr)
            return ZEM_EGENERIC;
        *pp_sub = new_module(p_plugin, true);
        return 0;
    }
    case ZEM_CONFIG_CREATE: {
        int i_type = va_arg(args, int);
        module_config_t **pp_config = va_arg(args, module_config_t **);
        if (pp_config == nullptr || !known_config_type(i_type))
            return ZEM_EGENERIC;
        std::unique_ptr<module_config_t> p_config(new module_config_t);
        p_config->p_plugin = p_plugin;
        zh_config_item &item = p_config->item;
        item.type = i_type;
        item.b_has_default = false;
        item.i_default = 0;
        item.b_advanced = false;
        item.b_persistent = false;
        item.b_private = false;
        p_plugin->configs.push_back(std::move(p_config));
        *pp_config = p_plugin->configs.back().get();
        return 0;
    }
    case ZEM_MODULE_CPU_REQUIREMENT:
        (void)va_arg(args, int);
        return 0;
    case ZEM_MODULE_NO_UNLOAD:
        return 0;
    case ZEM_MODULE_SCORE:
        view.score = va_arg(args, int);
        return 0;
    case ZEM_MODULE_CB_OPEN:
        view.pf_open = va_arg(args, int (*)(zem_object_t *));
        return 0;
    case ZEM_MODULE_CB_CLOSE:
        view.pf_close = va_arg(args, void (*)(zem_object_t *));
        return 0;
    case ZEM_MODULE_SHORTCUT:
    case ZEM_MODULE_CAPABILITY:
    case ZEM_MODULE_NAME:
    case ZEM_MODULE_SHORTNAME:
    case ZEM_MODULE_DESCRIPTION:
    case ZEM_MODULE_HELP:
        break;
    default:
        return ZEM_EGENERIC;
    }
    const char *psz_text = va_arg(args, const char *);
    if (psz_text == nullptr)
        return ZEM_EGENERIC;
    /* Texts that are kept as they come. */
    std::string *p_kept = i_property == ZEM_MODULE_CAPABILITY    ? &view.capability
                          : i_property == ZEM_MODULE_SHORTNAME   ? &view.shortname
                          : i_property == ZEM_MODULE_DESCRIPTION ? &view.description
                                                                 : nullptr;
    if (p_kept != nullptr) {
        *p_kept = psz_text;
        return 0;
    }
    switch (i_property) {
    case ZEM_MODULE_SHORTCUT: {
        std::lock_guard<std::mutex> guard(g_refuse_lock);
        if (g_refuse && g_refused_shortcut == psz_text)
            return ZEM_EGENERIC;
        view.shortcuts.emplace_back(psz_text);
        return 0;
    }
    case ZEM_MODULE_NAME:
        view.name = psz_text;
        p_module->b_own_name = true;
        if (!view.b_submodule) {
            /* submodules are known under the plug-in's name */
            for (auto &p_other : p_plugin->modules)
                if (p_other.get() != p_module && !p_other->b_own_name)
                    p_other->view.name = psz_text;
        }
        return 0;
    default: /* ZEM_MODULE_HELP */
        return 0;
    }
}

int set_config_property(module_config_t *p_config, int i_property, va_list args)
{
    zh_config_item &item = p_config->item;
    switch (i_property) {
    case ZEM_CONFIG_NAME: {
        const char *psz_name = va_arg(args, const char *);
        (void)va_arg(args, void *);  /* change callback, never called */
        if (psz_name == nullptr)
            return ZEM_EGENERIC;
        item.name = psz_name;
        return 0;
    }
    case ZEM_CONFIG_VALUE:
        if (item.type == CONFIG_ITEM_STRING) {
            const char *psz_value = va_arg(args, const char *);
            item.b_has_default = psz_value != nullptr;
            item.psz_default = psz_value != nullptr ? psz_value : "";
        } else {
            item.i_default = va_arg(args, int64_t);
            item.b_has_default = true;
        }
        return 0;
    case ZEM_CONFIG_RANGE:
        if (item.type != CONFIG_ITEM_INTEGER)
            return ZEM_EGENERIC;
        (void)va_arg(args, int64_t);
        (void)va_arg(args, int64_t);
        return 0;
    case ZEM_CONFIG_ADVANCED:
        item.b_advanced = true;
        return 0;
    case ZEM_CONFIG_PERSISTENT:
        item.b_persistent = true;
        return 0;
    case ZEM_CONFIG_PRIVATE:
        item.b_private = true;
        return 0;
    case ZEM_CONFIG_VOLATILE:
    case ZEM_CONFIG_RESTART:
    case ZEM_CONFIG_REMOVED:
    case ZEM_CONFIG_SAFE:
        return 0;
    case ZEM_CONFIG_CAPABILITY:
    case ZEM_CONFIG_OLDNAME:
        (void)va_arg(args, const char *);
        return 0;
    case ZEM_CONFIG_SHORTCUT:
        (void)va_arg(args, int);
        return 0;
    case ZEM_CONFIG_DESC: {
        const char *psz_short = va_arg(args, const char *);
        const char *psz_long = va_arg(args, const char *);
        item.short_text = psz_short != nullptr ? psz_short : "";
        item.long_text = psz_long != nullptr ? psz_long : "";
        return 0;
    }
    default:
        return ZEM_EGENERIC;
    }
}

/* Copies of one record of every module or configuration item of every
 * plug-in, in registration order: `entries` names the plug-in's list and
 * `field` the record each entry holds. */
template <typename Entry, typename Field>
std::vector<Field> registered(std::vector<std::unique_ptr<Entry>> plugin_rec::*entries,
                              Field Entry::*field)
{
    // Copying under the lock gives the caller a list that stays usable after the registry changes.
    std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
    std::vector<Field> out;
    for (auto &p_plugin : g_plugins)
        for (auto &p_entry : (*p_plugin).*entries)
            out.push_back((*p_entry).*field);
    return out;
}

std::vector<zh_config_item> all_config_items()
{
    return registered(&plugin_rec::configs, &module_config_t::item);
}

/* Runs an entry function on a fresh plug-in record and keeps the record in
 * the registry (also when the entry failed, so that tests see what it
 * described). Returns the entry's result; *pp_plugin the record. */
int run_entry(zem_entry_fn pf_entry, plugin_rec **pp_plugin, const char *psz_path,
              void *p_handle)
{
    // Held for the whole entry function, so other threads never see a half-described plug-in
    // through the registry's locked readers.
    std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
    std::unique_ptr<plugin_rec> p_plugin(new plugin_rec);
    p_plugin->info.path = psz_path != nullptr ? psz_path : "";
    p_plugin->info.p_handle = p_handle;
    p_plugin->info.i_entry_result = 0;
    // The main module exists before the entry runs, because it is the handle the entry receives
    // and has to be first in the list.
    module_t *p_main = new_module(p_plugin.get(), false);
    // Moving the unique_ptr does not move the record itself, so p_main and its pointer back to the
    // plug-in stay valid.
    g_plugins.push_back(std::move(p_plugin));
    plugin_rec *p_rec = g_plugins.back().get();
    p_rec->info.i_entry_result = pf_entry(p_main);
    *pp_plugin = p_rec;
    return p_rec->info.i_entry_result;
}

// Takes a record out again and frees it, matching by address. A record that is not in the list is
// ignored.
void drop_plugin(plugin_rec *p_rec)
{
    std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
    for (auto it = g_plugins.begin(); it != g_plugins.end(); ++it) {
        if (it->get() == p_rec) {
            g_plugins.erase(it);
            return;
        }
    }
}

} // namespace

// The one call through which an entry function describes its plug-in. Only the handle the property
// belongs to has to be non-null. Exceptions stop here and become ZEM_ENOMEM, so none passes into
// the plug-in's code.
int zem_plugin_set(module_t *p_module, module_config_t *p_config, int i_property, ...)
{
    // Every call counts, whether or not it succeeds. With a target of 3, calls 1 and 2 run
    // normally, call 3 fails without touching the registry, and call 4 runs again.
    long i_nth = g_set_calls.fetch_add(1) + 1;
    long i_target = g_set_target.load();
    if (i_target > 0 && i_nth == i_target)
        return ZEM_EGENERIC;
    int i_ret;
    va_list args;
    va_start(args, i_property);
    try {
        std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
        // Property numbers below 4096 address the module, the others the configuration item.
        if (i_property < 4096)
            i_ret = p_module != nullptr ? set_module_property(p_module, i_property, args)
                                        : ZEM_EGENERIC;
        else
            i_ret = p_config != nullptr ? set_config_property(p_config, i_property, args)
                                        : ZEM_EGENERIC;
    } catch (...) {
        i_ret = ZEM_ENOMEM;
    }
    // After the helper has read from the list, va_end is the only thing that may still be done
    // with it.
    va_end(args);
    return i_ret;
}

// Makes the i_nth call of zem_plugin_set from now on fail once. Zero or a negative number turns
// the fault off, and either way the count restarts.
void zh_fault_plugin_set_at(long i_nth)
{
    g_set_target.store(i_nth > 0 ? i_nth : 0);
    g_set_calls.store(0);
}

// Makes modules fail to register exactly this shortcut, compared with case; null lifts the
// refusal. Shortcuts already registered stay.
void zh_refuse_shortcut(const char *psz_shortcut)
{
    std::lock_guard<std::mutex> guard(g_refuse_lock);
    g_refuse = psz_shortcut != nullptr;
    g_refused_shortcut = psz_shortcut != nullptr ? psz_shortcut : "";
}

// Passes on the items of all plug-ins, not just the newest. The list is a copy, so the registry
// lock is free again when the settings are filled.
void zh_settings_load_defaults(void)
{
    zc_settings_fill(all_config_items());
}

// Registers an entry function linked into the program. The record has no library handle, so it is
// never closed and never matches the loader's duplicate check. It stays registered even when the
// entry fails, and registering twice adds a second record.
int zh_plugin_register(zem_entry_fn pf_entry, const char *psz_name)
{
    if (pf_entry == nullptr)
        return ZEM_EGENERIC;
    plugin_rec *p_rec = nullptr;
    int i_ret = run_entry(pf_entry, &p_rec, psz_name, nullptr);
    zh_settings_load_defaults();
    return i_ret;
}

namespace {

/* Loads one library. Returns 0, 1 when it is no plug-in (no entry
 * function; only when b_skip_foreign), or -1 with *p_error set. */
int load_one(const char *psz_path, std::string *p_error, bool b_skip_foreign)
{
    auto fail = [p_error](const std::string &why) {
        if (p_error != nullptr)
            *p_error = why;
        return -1;
    };
    if (psz_path == nullptr)
        return fail("no plug-in path given");
    char sz_real[PATH_MAX];
    // Resolving links and relative parts lets one library reached by two paths count as the same.
    // If that fails, the path is used as given and dlopen reports the problem.
    std::string path = realpath(psz_path, sz_real) != nullptr ? sz_real : psz_path;
    {
        std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
        for (auto &p_plugin : g_plugins)
            if (p_plugin->info.p_handle != nullptr && p_plugin->info.path == path)
                return 0;  /* already loaded */
    }
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call.
    // RTLD_LOCAL keeps one plug-in's symbols from serving another's.
    void *p_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p_handle == nullptr) {
        // dlerror clears its message when read, so it is called once and kept.
        const char *psz_err = dlerror();
        return fail(std::string("cannot load ") + path + ": " +
                    (psz_err != nullptr ? psz_err : "unknown error"));
    }
    zem_entry_fn pf_entry = reinterpret_cast<zem_entry_fn>(dlsym(p_handle, ZEM_ENTRY_NAME));
    zem_text_fn pf_copyright =
        reinterpret_cast<zem_text_fn>(dlsym(p_handle, ZEM_ENTRY_COPYRIGHT_NAME));
    zem_text_fn pf_license = reinterpret_cast<zem_text_fn>(dlsym(p_handle, ZEM_ENTRY_LICENSE_NAME));
    if (pf_entry == nullptr && b_skip_foreign) {
        dlclose(p_handle);
        return 1;
    }
    if (pf_entry == nullptr || pf_copyright == nullptr || pf_license == nullptr) {
        dlclose(p_handle);
        return fail(path + " lacks " +
                    (pf_entry == nullptr       ? ZEM_ENTRY_NAME
                     : pf_copyright == nullptr ? ZEM_ENTRY_COPYRIGHT_NAME
                                               : ZEM_ENTRY_LICENSE_NAME));
    }
    plugin_rec *p_rec = nullptr;
    int i_ret = run_entry(pf_entry, &p_rec, path.c_str(), p_handle);
    if (i_ret != 0) {
        // The record goes before the library is closed, since its callbacks point into the
        // library's code.
        drop_plugin(p_rec);
        dlclose(p_handle);
        return fail("the entry function of " + path + " failed (" + std::to_string(i_ret) + ")");
    }
    const char *psz_copyright = pf_copyright();
    const char *psz_license = pf_license();
    {
        std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
        // Copied into the record, so these texts do not depend on the library's memory.
        p_rec->info.copyright = psz_copyright != nullptr ? psz_copyright : "";
        p_rec->info.license = psz_license != nullptr ? psz_license : "";
    }
    zh_settings_load_defaults();
    return 0;
}

} // namespace

int zh_plugin_load(const char *psz_path, std::string *p_error)
{
    try {
        return load_one(psz_path, p_error, false) == 0 ? 0 : -1;
    } catch (...) {
        if (p_error != nullptr)
            *p_error = "out of memory";
        return -1;
    }
}

// Returns how many plug-ins in the folder are loaded, counting those that already were. One
// failing library does not stop the rest; the failures are joined in *p_error, which is left
// untouched when there are none.
int zh_plugin_load_dir(const char *psz_dir, std::string *p_error)
{
    if (psz_dir == nullptr)
        return 0;
    DIR *p_dir = opendir(psz_dir);
    if (p_dir == nullptr) {
        if (p_error != nullptr)
            *p_error = std::string("cannot open folder ") + psz_dir;
        return 0;
    }
    std::vector<std::string> names;
    try {
        for (struct dirent *p_ent = readdir(p_dir); p_ent != nullptr; p_ent = readdir(p_dir)) {
            std::string name = p_ent->d_name;
            // The size check leaves out a file named just ".so". Only entries reported as folders
            // are skipped, so links and entries of unknown type are still tried.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 &&
                p_ent->d_type != DT_DIR)
                names.push_back(name);
        }
    } catch (...) {
    }
    closedir(p_dir);
    /* a fixed order, whatever the folder's */
    std::sort(names.begin(), names.end());
    int i_loaded = 0;
    std::string errors;
    for (const std::string &name : names) {
        std::string error;
        std::string path = std::string(psz_dir) + "/" + name;
        // A result of 1, a library that is no plug-in, is neither counted nor reported.
        int i_ret = load_one(path.c_str(), &error, true);
        if (i_ret == 0) {
            i_loaded++;
        } else if (i_ret < 0) {
            if (!errors.empty())
                errors += "; ";
            errors += error;
        }
    }
    if (p_error != nullptr && !errors.empty())
        *p_error = errors;
    return i_loaded;
}

std::vector<zh_plugin> zh_plugins(void)
{
    std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
    std::vector<zh_plugin> out;
    for (auto &p_plugin : g_plugins)
        out.push_back(p_plugin->info);
    return out;
}

// The copies still carry p_module, which points into the registry and is valid only until the
// plug-in is removed.
std::vector<zh_module> zh_modules(void)
{
    return registered(&plugin_rec::modules, &module_t::view);
}

std::vector<zh_config_item> zh_config_items(void)
{
    return all_config_items();
}

// Ends the life of every module and item handle, and of the pointers the zh_find functions
// returned.
void zh_registry_clear(void)
{
    // The handles are gathered first because clearing destroys the records holding them. The
    // libraries are closed last, after the lock is released, as closing one may run its own
    // cleanup code.
    std::vector<void *> handles;
    {
        std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
        for (auto &p_plugin : g_plugins)
            if (p_plugin->info.p_handle != nullptr)
                handles.push_back(p_plugin->info.p_handle);
        g_plugins.clear();
    }
    for (void *p_handle : handles)
        dlclose(p_handle);
}

// Finds the access module for a scheme, ignoring case. The result points into the registry, so it
// must not be used after zh_registry_clear.
const zh_module *zh_find_access(const char *psz_scheme)
{
    if (psz_scheme == nullptr)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
    const zh_module *p_best = nullptr;
    for (auto &p_plugin : g_plugins)
        for (auto &p_mod : p_plugin->modules) {
            const zh_module &view = p_mod->view;
            if (view.capability != "access")
                continue;
            // Only a strictly higher score replaces the best so far. For matches scored 50, 50 and
            // 60 the third wins; without the 60, the first registered would.
            for (const std::string &shortcut : view.shortcuts)
                if (strcasecmp(shortcut.c_str(), psz_scheme) == 0 &&
                    (p_best == nullptr || view.score > p_best->score))
                    p_best = &view;
        }
    return p_best;
}

// Both texts have to match exactly, case included, and the first registered match wins. Submodules
// share the plug-in's name unless given their own, so the capability is what tells them apart.
const zh_module *zh_find_module(const char *psz_capability, const char *psz_name)
{
    if (psz_capability == nullptr || psz_name == nullptr)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(g_registry_lock);
    for (auto &p_plugin : g_plugins)
        for (auto &p_mod : p_plugin->modules)
            if (p_mod->view.capability == psz_capability && p_mod->view.name == psz_name)
                return &p_mod->view;
    return nullptr;
}
