/*
 * core_object.cpp: host objects, variables, settings, messages, playlist
 * items, input control, discovery items and probes, translation and
 * percent-decoding.
 *
 * Every object starts with one reference and holds one on its parent, so a
 * parent outlives its children. Variables live on their object; inheriting
 * ones take a setting or the nearest parent's variable when created and are
 * never linked to them afterwards. Every text a module hands over is copied.
 * Nothing here touches the network or the module registry.
 */
#include "core_internal.h"

#include <stdarg.h>
#include <stdio.h>

#include <new>

namespace {

/* ---- settings ---- */
struct setting {
    bool b_string;
    int64_t i_value;
    std::string str;
};
std::mutex g_settings_lock;
std::map<std::string, setting> g_settings;

/* ---- messages ---- */
std::mutex g_msg_lock;
int g_verbosity = 0;
FILE *g_log_file = nullptr;
bool g_capture = false;
std::vector<zh_message> g_captured;

const char *level_name(int i_level)
{
    switch (i_level) {
    case ZEM_MSG_INFO:
        return "info";
    case ZEM_MSG_ERR:
        return "error";
    case ZEM_MSG_WARN:
        return "warning";
    default:
        return "debug";
    }
}

bool level_shown(int i_level, int i_verbosity)
{
    switch (i_level) {
    case ZEM_MSG_ERR:
    case ZEM_MSG_WARN:
        return true;
    case ZEM_MSG_INFO:
        return i_verbosity >= 1;
    default:
        return i_verbosity >= 2;
    }
}

/* The formatted text, or false on lack of memory. */
bool format_text(std::string *p_out, const char *psz_fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char sz_small[256];
    int i_len = vsnprintf(sz_small, sizeof(sz_small), psz_fmt, copy);
    va_end(copy);
    if (i_len < 0)
        return false;
    try {
        if ((size_t)i_len < sizeof(sz_small)) {
            p_out->assign(sz_small, (size_t)i_len);
            return true;
        }
        p_out->resize((size_t)i_len);
        va_copy(copy, args);
        vsnprintf(&(*p_out)[0], (size_t)i_len + 1, psz_fmt, copy);
        va_end(copy);
    } catch (...) {
        return false;
    }
    return true;
}

/* True when some sink takes a message of that level: the terminal by the
 * verbosity, the log file, or the capture. A message nobody takes is never
 * formatted, so hidden debug lines cost no formatting on a stream's path. */
static bool message_wanted(int i_level)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    return level_shown(i_level, g_verbosity) || g_log_file != nullptr || g_capture;
}

void emit(int i_level, const char *psz_module, const std::string &text)
{
    if (psz_module == nullptr)
        psz_module = "core";
    std::lock_guard<std::mutex> guard(g_msg_lock);
    if (level_shown(i_level, g_verbosity))
        fprintf(stderr, "%s %s: %s\n", psz_module, level_name(i_level), text.c_str());
    if (g_log_file != nullptr) {
        fprintf(g_log_file, "%s %s: %s\n", psz_module, level_name(i_level), text.c_str());
        fflush(g_log_file);
    }
    if (g_capture) {
        try {
            g_captured.push_back(zh_message{psz_module, i_level, text});
        } catch (...) {
        }
    }
}

/* ---- objects ---- */

/* A fresh object record of i_size bytes (the header first) under p_parent
 * (may be null; it gains a reference). Null on lack of memory. */
zem_object_t *object_new(size_t i_size, int i_kind, const char *psz_type,
                         zem_object_t *p_parent)
{
    zem_object_t *p_obj = static_cast<zem_object_t *>(calloc(1, i_size));
    if (p_obj == nullptr)
        return nullptr;
    p_obj->p_internals = new (std::nothrow) zem_object_internals;
    if (p_obj->p_internals == nullptr) {
        free(p_obj);
        return nullptr;
    }
    p_obj->i_object_kind = i_kind;
    p_obj->psz_object_type = psz_type;
    p_obj->p_parent = p_parent;
    if (p_parent != nullptr)
        p_parent->p_internals->i_refs.fetch_add(1);
    return p_obj;
}

char *dup_or_null(const char *psz)
{
    return psz != nullptr ? strdup(psz) : nullptr;
}

input_item_t *item_new(const char *psz_uri, const char *psz_name, mtime_t i_duration,
                       int i_type)
{
    input_item_t *p_item = new (std::nothrow) input_item_t;
    if (p_item == nullptr)
        return nullptr;
    try {
        p_item->uri = psz_uri != nullptr ? psz_uri : "";
        p_item->name = psz_name != nullptr ? psz_name : p_item->uri;
    } catch (...) {
        delete p_item;
        return nullptr;
    }
    p_item->i_duration = i_duration;
    p_item->i_type = i_type;
    return p_item;
}

void item_hold(input_item_t *p_item)
{
    p_item->i_refs.fetch_add(1);
}

zh_item_view view_of(input_item_t *p_item)
{
    zh_item_view view;
    view.duration = -1;
    view.type = ITEM_TYPE_UNKNOWN;
    if (p_item == nullptr)
        return view;
    std::lock_guard<std::mutex> guard(p_item->lock);
    view.uri = p_item->uri;
    view.name = p_item->name;
    view.duration = p_item->i_duration;
    view.type = p_item->i_type;
    view.meta = p_item->meta;
    return view;
}

/* The input behind an object pointer, or null when it is not one. */
zem_object_internals *input_internals(input_thread_t *p_input)
{
    if (p_input == nullptr || p_input->obj.i_object_kind != ZEM_OBJECT_INPUT)
        return nullptr;
    return p_input->obj.p_internals;
}

} // namespace

/* ---- settings ---- */

bool zc_setting_get(const char *psz_name, int i_type, int64_t *pi_val, std::string *p_str)
{
    std::lock_guard<std::mutex> guard(g_settings_lock);
    auto it = g_settings.find(psz_name);
    if (it == g_settings.end())
        return false;
    const setting &s = it->second;
    switch (i_type) {
    case ZEM_VAR_STRING:
        if (!s.b_string)
            return false;
        try {
            *p_str = s.str;
        } catch (...) {
            return false;
        }
        return true;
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
        if (item.name.empty() || g_settings.count(item.name) != 0)
            continue;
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
    g_settings[psz_name] = setting{false, i_value, std::string()};
}

void zh_setting_set_string(const char *psz_name, const char *psz_value)
{
    if (psz_name == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_settings_lock);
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

/* ---- messages ---- */

void(msg_Generic)(zem_object_t *p_this, int i_level, const char *psz_module,
                  const char *psz_format, ...)
{
    (void)p_this;
    if (psz_format == nullptr || !message_wanted(i_level))
        return;
    std::string text;
    va_list args;
    va_start(args, psz_format);
    bool b_ok = format_text(&text, psz_format, args);
    va_end(args);
    if (b_ok)
        emit(i_level, psz_module, text);
}

void zc_log(zem_object_t *p_obj, int i_level, const char *psz_fmt, ...)
{
    (void)p_obj;
    std::string text;
    va_list args;
    va_start(args, psz_fmt);
    bool b_ok = format_text(&text, psz_fmt, args);
    va_end(args);
    if (b_ok)
        emit(i_level, "core", text);
}

void zh_messages_capture(bool b_on)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    g_capture = b_on;
}

std::vector<zh_message> zh_messages(void)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    return g_captured;
}

void zh_messages_clear(void)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    g_captured.clear();
}

void zh_set_verbosity(int i_verbosity)
{
    std::lock_guard<std::mutex> guard(g_msg_lock);
    g_verbosity = i_verbosity;
}

int zh_set_log_file(const char *psz_path)
{
    FILE *p_file = nullptr;
    if (psz_path != nullptr) {
        p_file = fopen(psz_path, "we");
        if (p_file == nullptr)
            return -1;
    }
    std::lock_guard<std::mutex> guard(g_msg_lock);
    if (g_log_file != nullptr)
        fclose(g_log_file);
    g_log_file = p_file;
    return 0;
}

/* ---- objects ---- */

void *(zem_object_find)(zem_object_t *p_this, int i_kind, int i_mode)
{
    if (p_this == nullptr || i_mode != FIND_PARENT)
        return nullptr;
    for (zem_object_t *p_obj = p_this; p_obj != nullptr; p_obj = p_obj->p_parent) {
        if (p_obj->i_object_kind == i_kind) {
            p_obj->p_internals->i_refs.fetch_add(1);
            return p_obj;
        }
    }
    return nullptr;
}

void(zem_object_release)(zem_object_t *p_this)
{
    /* a loop rather than recursion: releasing a child may end its parent */
    while (p_this != nullptr) {
        zem_object_internals *p_int = p_this->p_internals;
        if (p_int->i_refs.fetch_sub(1) != 1)
            return;
        zem_object_t *p_parent = p_this->p_parent;
        switch (p_this->i_object_kind) {
        case ZEM_OBJECT_ACCESS: {
            access_t *p_access = reinterpret_cast<access_t *>(p_this);
            free(p_access->psz_access);
            free(p_access->psz_path);
            break;
        }
        case ZEM_OBJECT_SERVICES_DISCOVERY:
            free(reinterpret_cast<services_discovery_t *>(p_this)->psz_name);
            break;
        default:
            break;
        }
        if (p_int->p_item != nullptr)
            zem_release(p_int->p_item);
        for (input_item_t *p_item : p_int->sd_items)
            zem_release(p_item);
        delete p_int;
        free(p_this);
        p_this = p_parent;
    }
}

input_thread_t *zh_input_new(const char *psz_uri)
{
    zem_object_t *p_obj = object_new(sizeof(input_thread_t), ZEM_OBJECT_INPUT, "input", nullptr);
    if (p_obj == nullptr)
        return nullptr;
    p_obj->p_internals->p_item = item_new(psz_uri, psz_uri, -1, ITEM_TYPE_FILE);
    if (p_obj->p_internals->p_item == nullptr) {
        zem_object_release(p_obj);
        return nullptr;
    }
    return reinterpret_cast<input_thread_t *>(p_obj);
}

access_t *zh_access_new(input_thread_t *p_input, const char *psz_access, const char *psz_path)
{
    zem_object_t *p_obj = object_new(sizeof(access_t), ZEM_OBJECT_ACCESS, "access",
                                     p_input != nullptr ? &p_input->obj : nullptr);
    if (p_obj == nullptr)
        return nullptr;
    access_t *p_access = reinterpret_cast<access_t *>(p_obj);
    p_access->psz_access = dup_or_null(psz_access);
    p_access->psz_path = dup_or_null(psz_path);
    if ((psz_access != nullptr && p_access->psz_access == nullptr) ||
        (psz_path != nullptr && p_access->psz_path == nullptr)) {
        zem_object_release(p_obj);
        return nullptr;
    }
    return p_access;
}

services_discovery_t *zh_sd_new(const char *psz_name)
{
    zem_object_t *p_obj = object_new(sizeof(services_discovery_t), ZEM_OBJECT_SERVICES_DISCOVERY,
                                     "services discovery", nullptr);
    if (p_obj == nullptr)
        return nullptr;
    services_discovery_t *p_sd = reinterpret_cast<services_discovery_t *>(p_obj);
    p_sd->psz_name = dup_or_null(psz_name);
    if (psz_name != nullptr && p_sd->psz_name == nullptr) {
        zem_object_release(p_obj);
        return nullptr;
    }
    return p_sd;
}

zem_object_t *zh_probe_new(void)
{
    return object_new(sizeof(zem_object_t), ZEM_OBJECT_PROBE, "probe", nullptr);
}

/* ---- variables ---- */

namespace {

/* True for the base types (i_type & ZEM_VAR_TYPE) a variable may hold. */
bool is_value_type(int i_base)
{
    return i_base == ZEM_VAR_BOOL || i_base == ZEM_VAR_INTEGER || i_base == ZEM_VAR_STRING ||
           i_base == ZEM_VAR_FLOAT;
}

} // namespace

int(var_Create)(zem_object_t *p_this, const char *psz_name, int i_type)
{
    if (p_this == nullptr || psz_name == nullptr)
        return ZEM_EGENERIC;
    int i_base = i_type & ZEM_VAR_TYPE;
    if (!is_value_type(i_base))
        return ZEM_EGENERIC;
    try {
        zc_var var{i_base, 0, false, 0.0, std::string(), nullptr};
        {
            std::lock_guard<std::mutex> guard(p_this->p_internals->lock);
            if (p_this->p_internals->vars.count(psz_name) != 0)
                return 0;  /* already there: it keeps its value */
        }
        if (i_type & ZEM_VAR_DOINHERIT) {
            int64_t i_val = 0;
            bool b_found = zc_setting_get(psz_name, i_base, &i_val, &var.str);
            if (b_found) {
                var.i_int = i_val;
                var.b_bool = i_val != 0;
            }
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
    if (p_this == nullptr || psz_name == nullptr)
        return ZEM_EGENERIC;
    int i_base = i_type & ZEM_VAR_TYPE;
    if (!is_value_type(i_base))
        return ZEM_EGENERIC;
    try {
        std::lock_guard<std::mutex> guard(p_this->p_internals->lock);
        auto it = p_this->p_internals->vars.find(psz_name);
        if (it == p_this->p_internals->vars.end())
            it = p_this->p_internals->vars
                     .emplace(psz_name, zc_var{i_base, 0, false, 0.0, std::string(), nullptr})
                     .first;
        zc_var &var = it->second;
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
        default:
            var.str = val.psz_string != nullptr ? val.psz_string : "";
            break;
        }
    } catch (...) {
        return ZEM_ENOMEM;
    }
    return 0;
}

/* ---- items ---- */

input_item_t *(input_item_NewWithType)(zem_object_t *p_this, const char *psz_uri,
                                       const char *psz_name, int i_options,
                                       const char *const *ppsz_options, unsigned i_option_flags,
                                       mtime_t i_duration, int i_type)
{
    (void)p_this;
    (void)i_option_flags;
    if (zc_alloc_fault())
        return nullptr;
    input_item_t *p_item = item_new(psz_uri, psz_name, i_duration, i_type);
    if (p_item == nullptr)
        return nullptr;
    try {
        for (int i = 0; ppsz_options != nullptr && i < i_options; i++)
            if (ppsz_options[i] != nullptr)
                p_item->options.emplace_back(ppsz_options[i]);
    } catch (...) {
        delete p_item;
        return nullptr;
    }
    return p_item;
}

void input_item_SetMeta(input_item_t *p_item, zem_meta_type_t meta, const char *psz_value)
{
    if (p_item == nullptr || (int)meta < 0 || (int)meta >= ZEM_META_TYPE_COUNT)
        return;
    std::lock_guard<std::mutex> guard(p_item->lock);
    auto it = p_item->meta.begin();
    while (it != p_item->meta.end() && it->first != (int)meta)
        ++it;
    try {
        if (psz_value == nullptr) {
            if (it != p_item->meta.end())
                p_item->meta.erase(it);
        } else if (it != p_item->meta.end()) {
            it->second = psz_value;
        } else {
            p_item->meta.emplace_back((int)meta, psz_value);
        }
    } catch (...) {
        /* lack of memory: the meta stays as it was */
    }
}

void input_item_SetDuration(input_item_t *p_item, mtime_t i_duration)
{
    if (p_item == nullptr)
        return;
    std::lock_guard<std::mutex> guard(p_item->lock);
    p_item->i_duration = i_duration;
}

void zem_release(input_item_t *p_item)
{
    if (p_item == nullptr)
        return;
    if (p_item->i_refs.fetch_sub(1) == 1)
        delete p_item;
}

input_item_t *input_GetItem(input_thread_t *p_input)
{
    zem_object_internals *p_int = input_internals(p_input);
    if (p_int == nullptr)
        return nullptr;
    return p_int->p_item;
}

int input_Control(input_thread_t *p_input, int i_query, ...)
{
    zem_object_internals *p_int = input_internals(p_input);
    if (p_int == nullptr)
        return ZEM_EGENERIC;
    int i_ret = 0;
    va_list args;
    va_start(args, i_query);
    switch (i_query) {
    case INPUT_ADD_INFO: {
        const char *psz_cat = va_arg(args, const char *);
        const char *psz_name = va_arg(args, const char *);
        const char *psz_fmt = va_arg(args, const char *);
        std::string value;
        if (psz_cat == nullptr || psz_name == nullptr || psz_fmt == nullptr) {
            i_ret = ZEM_EGENERIC;
            break;
        }
        if (!format_text(&value, psz_fmt, args)) {
            i_ret = ZEM_ENOMEM;
            break;
        }
        try {
            std::lock_guard<std::mutex> guard(p_int->lock);
            p_int->infos.push_back(zh_info_entry{psz_cat, psz_name, std::move(value)});
        } catch (...) {
            i_ret = ZEM_ENOMEM;
        }
        break;
    }
    case INPUT_SET_NAME: {
        const char *psz_name = va_arg(args, const char *);
        if (psz_name == nullptr || p_int->p_item == nullptr) {
            i_ret = ZEM_EGENERIC;
            break;
        }
        std::lock_guard<std::mutex> guard(p_int->p_item->lock);
        try {
            p_int->p_item->name = psz_name;
        } catch (...) {
            i_ret = ZEM_ENOMEM;
        }
        break;
    }
    case INPUT_SET_POSITION: {
        double f_pos = va_arg(args, double);
        try {
            std::lock_guard<std::mutex> guard(p_int->lock);
            p_int->positions.push_back(f_pos);
        } catch (...) {
            i_ret = ZEM_ENOMEM;
        }
        break;
    }
    case INPUT_GET_POSITION: {
        double *pf_pos = va_arg(args, double *);
        if (pf_pos == nullptr) {
            i_ret = ZEM_EGENERIC;
            break;
        }
        std::lock_guard<std::mutex> guard(p_int->lock);
        *pf_pos = p_int->f_position;
        break;
    }
    default:
        i_ret = ZEM_EGENERIC;
        break;
    }
    va_end(args);
    return i_ret;
}

std::vector<zh_info_entry> zh_input_infos(input_thread_t *p_input)
{
    zem_object_internals *p_int = input_internals(p_input);
    if (p_int == nullptr)
        return {};
    std::lock_guard<std::mutex> guard(p_int->lock);
    return p_int->infos;
}

input_item_t *zh_input_item(input_thread_t *p_input)
{
    return input_GetItem(p_input);
}

zh_item_view zh_item_view_of(input_item_t *p_item)
{
    return view_of(p_item);
}

std::string zh_item_meta(input_item_t *p_item, int i_meta, bool *pb_set)
{
    if (pb_set != nullptr)
        *pb_set = false;
    if (p_item == nullptr)
        return std::string();
    std::lock_guard<std::mutex> guard(p_item->lock);
    for (const auto &entry : p_item->meta) {
        if (entry.first == i_meta) {
            if (pb_set != nullptr)
                *pb_set = true;
            return entry.second;
        }
    }
    return std::string();
}

std::vector<double> zh_input_take_positions(input_thread_t *p_input)
{
    zem_object_internals *p_int = input_internals(p_input);
    if (p_int == nullptr)
        return {};
    std::lock_guard<std::mutex> guard(p_int->lock);
    std::vector<double> taken;
    taken.swap(p_int->positions);
    if (!taken.empty())
        p_int->f_position = taken.back();
    return taken;
}

/* ---- discovery ---- */

void services_discovery_AddItem(services_discovery_t *p_sd, input_item_t *p_item,
                                const char *psz_category)
{
    (void)psz_category;
    if (p_sd == nullptr || p_item == nullptr ||
        p_sd->obj.i_object_kind != ZEM_OBJECT_SERVICES_DISCOVERY)
        return;
    zem_object_internals *p_int = p_sd->obj.p_internals;
    item_hold(p_item);
    try {
        std::lock_guard<std::mutex> guard(p_int->lock);
        p_int->sd_items.push_back(p_item);
    } catch (...) {
        zem_release(p_item);
    }
}

std::vector<zh_item_view> zh_sd_items(services_discovery_t *p_sd)
{
    if (p_sd == nullptr)
        return {};
    std::vector<input_item_t *> items;
    {
        zem_object_internals *p_int = p_sd->obj.p_internals;
        std::lock_guard<std::mutex> guard(p_int->lock);
        items = p_int->sd_items;
        for (input_item_t *p_item : items)
            item_hold(p_item);
    }
    std::vector<zh_item_view> views;
    for (input_item_t *p_item : items) {
        views.push_back(view_of(p_item));
        zem_release(p_item);
    }
    return views;
}

int(zem_sd_probe_Add)(zem_object_t *p_probe, const char *psz_name, const char *psz_longname,
                      int i_category)
{
    if (p_probe == nullptr || psz_name == nullptr || p_probe->i_object_kind != ZEM_OBJECT_PROBE)
        return ZEM_EGENERIC;
    try {
        std::lock_guard<std::mutex> guard(p_probe->p_internals->lock);
        p_probe->p_internals->probe_entries.push_back(
            zh_probe_entry{psz_name, psz_longname != nullptr ? psz_longname : "", i_category});
    } catch (...) {
        return ZEM_ENOMEM;
    }
    return 0;
}

std::vector<zh_probe_entry> zh_probe_entries(zem_object_t *p_probe)
{
    if (p_probe == nullptr)
        return {};
    std::lock_guard<std::mutex> guard(p_probe->p_internals->lock);
    return p_probe->p_internals->probe_entries;
}

/* ---- texts ---- */

const char *zem_gettext(const char *psz_text)
{
    return psz_text;
}

namespace {
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

char *decode_URI(char *psz)
{
    if (psz == nullptr)
        return nullptr;
    char *p_in = psz, *p_out = psz;
    while (*p_in != '\0') {
        int i_hi, i_lo;
        /* an escape needs two hex digits; anything else stays as it is */
        if (p_in[0] == '%' && (i_hi = hex_value(p_in[1])) >= 0 &&
            (i_lo = hex_value(p_in[2])) >= 0) {
            *p_out++ = (char)(i_hi * 16 + i_lo);
            p_in += 3;
        } else {
            *p_out++ = *p_in++;
        }
    }
    *p_out = '\0';
    return psz;
}
