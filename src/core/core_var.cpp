/*
 * core_var.cpp: the variables of host objects and the settings they inherit.
 *
 * Settings are the process-wide values that inheriting variables take when
 * they are created; they start from the defaults of the registered
 * configuration items (core_registry.cpp hands those over). A variable lives
 * on its object; an inheriting one takes a setting or the nearest parent's
 * variable of the same type when created and is never linked to it
 * afterwards. Nothing here touches the network or the module registry.
 */
#include "core_internal.h"

namespace {

// One value of one of two kinds: b_string says whether str or i_value counts, and the other member
// stays at zero or empty. There is no form for a float.
struct setting {
    bool b_string;
    int64_t i_value;
    std::string str;
};
// Guards g_settings; each function that touches the map holds it throughout. It is separate from
// the per-object locks that protect variables.
std::mutex g_settings_lock;
std::map<std::string, setting> g_settings;

} // namespace

/* ---- settings ---- */

bool zc_setting_get(const char *psz_name, int i_type, int64_t *pi_val, std::string *p_str)
{
    std::lock_guard<std::mutex> guard(g_settings_lock);
    auto it = g_settings.find(psz_name);
    if (it == g_settings.end())
        return false;
    // A reference into the map, valid only while the lock is held, so the value is copied out
    // before returning.
    const setting &s = it->second;
    switch (i_type) {
    case ZEM_VAR_STRING:
        if (!s.b_string)
            return false;
        // Copying the string may allocate; a failure is reported like a setting that was not
        // found, and no exception reaches the caller.
        try {
            *p_str = s.str;
        } catch (...) {
            return false;
        }
        return true;
    // Both types read the same stored integer; var_Create derives the boolean from it, so a
    // setting of 5 gives i_int 5 and b_bool true.
    case ZEM_VAR_INTEGER:
    case ZEM_VAR_BOOL:
        if (s.b_string)
            return false;
        *pi_val = s.i_value;
        return true;
    default:
        return false;
    }
}

void zc_settings_fill(const std::vector<zh_config_item> &items)
{
    std::lock_guard<std::mutex> guard(g_settings_lock);
    for (const zh_config_item &item : items) {
        // Hints have no name and are skipped. A name already present keeps its value, so a setting
        // made before the defaults are loaded survives, and of two items with the same name the
        // first counts.
        if (item.name.empty() || g_settings.count(item.name) != 0)
            continue;
        // An integer item always yields a setting, a string item only when it has a default.
        // Without one the lookup fails, and an inheriting variable goes on to its parents.
        if (item.type == CONFIG_ITEM_INTEGER)
            g_settings[item.name] = setting{false, item.i_default, std::string()};
        else if (item.type == CONFIG_ITEM_STRING && item.b_has_default)
            g_settings[item.name] = setting{true, 0, item.psz_default};
    }
}

void zh_setting_set_int(const char *psz_name, int64_t i_value)
{
    if (psz_name == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_settings_lock);
    // Replaces the whole entry, its kind included: a string setting set here becomes an integer
    // one, and string lookups of it then fail.
    g_settings[psz_name] = setting{false, i_value, std::string()};
}

void zh_setting_set_string(const char *psz_name, const char *psz_value)
{
    if (psz_name == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_settings_lock);
    // Null removes the setting, while "" stores an empty string that lookups still find.
    if (psz_value == nullptr)
        g_settings.erase(psz_name);
    else
        g_settings[psz_name] = setting{true, 0, psz_value};
}

void zh_setting_unset(const char *psz_name)
{
    if (psz_name == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_settings_lock);
    g_settings.erase(psz_name);
}

void zh_settings_clear(void)
{
    std::lock_guard<std::mutex> guard(g_settings_lock);
    g_settings.clear();
}

/* ---- variables ---- */

namespace {

/* The base type (i_type & ZEM_VAR_TYPE) of a variable to create or set, or
 * -1 when the object or the name is missing or a variable cannot hold that
 * type. */
int value_base(const zem_object_t *p_this, const char *psz_name, int i_type)
{
    if (p_this == nullptr || psz_name == nullptr)
        return -1;
    // Masks off flags such as ZEM_VAR_DOINHERIT, so that only the type itself is compared and
    // stored.
    int i_base = i_type & ZEM_VAR_TYPE;
    bool b_value = i_base == ZEM_VAR_BOOL || i_base == ZEM_VAR_INTEGER ||
                   i_base == ZEM_VAR_STRING || i_base == ZEM_VAR_FLOAT;
    return b_value ? i_base : -1;
}

} // namespace

int(var_Create)(zem_object_t *p_this, const char *psz_name, int i_type)
{
    int i_base = value_base(p_this, psz_name, i_type);
    if (i_base < 0)
        return ZEM_EGENERIC;
    try {
        zc_var var{i_base, 0, false, 0.0, std::string(), nullptr};
        {
            // This lock is released before the search for a value, so the parents' locks are taken
            // one at a time and no two object locks are held together.
            std::lock_guard<std::mutex> guard(p_this->p_internals->lock);
            if (p_this->p_internals->vars.count(psz_name) != 0)
                return 0;  /* already there: it keeps its value */
        }
        if (i_type & ZEM_VAR_DOINHERIT) {
            int64_t i_val = 0;
            // A setting wins over every parent; the parents are searched only when this finds none
            // of a matching type.
            bool b_found = zc_setting_get(psz_name, i_base, &i_val, &var.str);
            if (b_found) {
                var.i_int = i_val;
                var.b_bool = i_val != 0;
            }
            // Walks from the nearest parent to the root. A variable of the same name but another
            // type does not end the search: with a string on the parent and an integer on the
            // grandparent, an integer variable takes the grandparent's.
            for (zem_object_t *p_up = p_this->p_parent; !b_found && p_up != nullptr;
                 p_up = p_up->p_parent) {
                std::lock_guard<std::mutex> guard(p_up->p_internals->lock);
                auto it = p_up->p_internals->vars.find(psz_name);
                if (it != p_up->p_internals->vars.end() && it->second.i_type == i_base) {
                    var = it->second;
                    b_found = true;
                }
            }
        }
        // Another thread may have created the variable since the first check; emplace then leaves
        // that one in place, and the call still succeeds.
        std::lock_guard<std::mutex> guard(p_this->p_internals->lock);
        p_this->p_internals->vars.emplace(psz_name, std::move(var));
    } catch (...) {
        return ZEM_ENOMEM;
    }
    return 0;
}

int(var_GetChecked)(zem_object_t *p_this, const char *psz_name, int i_type, zem_value_t *p_val)
{
    if (p_this == nullptr || psz_name == nullptr || p_val == nullptr)
        return ZEM_EGENERIC;
    int i_base = i_type & ZEM_VAR_TYPE;
    std::lock_guard<std::mutex> guard(p_this->p_internals->lock);
    auto it = p_this->p_internals->vars.find(psz_name);
    // A missing variable and one of another type fail alike, and *p_val is left untouched.
    if (it == p_this->p_internals->vars.end() || it->second.i_type != i_base)
        return ZEM_EGENERIC;
    const zc_var &var = it->second;
    switch (i_base) {
    case ZEM_VAR_INTEGER:
        p_val->i_int = var.i_int;
        break;
    case ZEM_VAR_BOOL:
        p_val->b_bool = var.b_bool;
        break;
    case ZEM_VAR_FLOAT:
        p_val->f_float = var.f_float;
        break;
    case ZEM_VAR_STRING:
        // The caller gets its own copy, to be released with free(), which later changes to the
        // variable do not affect.
        p_val->psz_string = strdup(var.str.c_str());
        if (p_val->psz_string == nullptr)
            return ZEM_ENOMEM;
        break;
    default:
        return ZEM_EGENERIC;
    }
    return 0;
}

int(var_SetChecked)(zem_object_t *p_this, const char *psz_name, int i_type, zem_value_t val)
{
    int i_base = value_base(p_this, psz_name, i_type);
    if (i_base < 0)
        return ZEM_EGENERIC;
    try {
        std::lock_guard<std::mutex> guard(p_this->p_internals->lock);
        auto it = p_this->p_internals->vars.find(psz_name);
        // Setting a missing variable creates it with the requested type, without consulting
        // settings or parents.
        if (it == p_this->p_internals->vars.end())
            it = p_this->p_internals->vars
                     .emplace(psz_name, zc_var{i_base, 0, false, 0.0, std::string(), nullptr})
                     .first;
        zc_var &var = it->second;
        // Only a variable that existed before can differ here; its type is fixed at creation and a
        // set never converts it.
        if (var.i_type != i_base)
            return ZEM_EGENERIC;
        switch (i_base) {
        case ZEM_VAR_INTEGER:
            var.i_int = val.i_int;
            break;
        case ZEM_VAR_BOOL:
            var.b_bool = val.b_bool;
            break;
        case ZEM_VAR_FLOAT:
            var.f_float = val.f_float;
            break;
        // Only strings arrive here, since value_base lets just four types through. Null is stored
        // as an empty string.
        default:
            var.str = val.psz_string != nullptr ? val.psz_string : "";
            break;
        }
    } catch (...) {
        return ZEM_ENOMEM;
    }
    return 0;
}
