/*
 * core_item.cpp: playlist items, their metadata, and an input's control.
 *
 * An item is reference counted on its own (zem_release drops one). An input
 * keeps one item, the information entries and position requests a module
 * made on it, and the position the host last took; the zh_ functions read
 * them back as copies. Nothing here touches the network or the registry.
 */
#include "core_internal.h"

#include <stdarg.h>
#include <string.h>

#include <new>

namespace {

/* The input behind an object pointer, or null when it is not one. */
zem_object_internals *input_internals(input_thread_t *p_input)
{
    // The kind is checked before the private part is handed out, so an object of another kind
    // counts as no input. Callers test the result for null and turn it into their own failure
    // value.
    if (p_input == nullptr || p_input->obj.i_object_kind != ZEM_OBJECT_INPUT)
        return nullptr;
    return p_input->obj.p_internals;
}

} // namespace

input_item_t *zc_item_new(const char *psz_uri, const char *psz_name, mtime_t i_duration,
                          int i_type)
{
    // The nothrow form gives null rather than throwing. Only the string and vector work below can
    // still throw, and the catch there turns that into null as well.
    input_item_t *p_item = new (std::nothrow) input_item_t;
    if (p_item == nullptr)
        return nullptr;
    try {
        p_item->uri = psz_uri != nullptr ? psz_uri : "";
        p_item->name = psz_name != nullptr ? psz_name : p_item->uri;
        /* Room for the handful of meta a discovered item carries, so that
         * the list of many thousands does not regrow each item's. */
        p_item->meta.reserve(5);
    } catch (...) {
        // Deleted directly rather than through zem_release, since no other holder can have the
        // pointer yet.
        delete p_item;
        return nullptr;
    }
    p_item->i_duration = i_duration;
    p_item->i_type = i_type;
    return p_item;
}

// The pointer must not be null, and the caller must already be sure the item is alive, for
// instance through a reference of its own. Each hold is paired with one zem_release.
void zc_item_hold(input_item_t *p_item)
{
    p_item->i_refs.fetch_add(1);
}

zh_item_view zc_item_view(input_item_t *p_item)
{
    zh_item_view view;
    view.duration = -1;
    view.type = ITEM_TYPE_UNKNOWN;
    if (p_item == nullptr)
        return view;
    // One lock spans all the copying, so the view shows the item at a single moment, and the
    // caller can read it afterwards without locking.
    std::lock_guard<std::mutex> guard(p_item->lock);
    view.uri = p_item->uri;
    view.name = p_item->name;
    view.duration = p_item->i_duration;
    view.type = p_item->i_type;
    view.meta = p_item->meta;
    view.infos = p_item->infos;
    view.b_category = p_item->b_category;
    view.category = p_item->category;
    return view;
}

// The parentheses round the name keep a function-like macro of the same name from expanding here.
// The caller owns the one reference the new item starts with.
input_item_t *(input_item_NewWithType)(zem_object_t *p_this, const char *psz_uri,
                                       const char *psz_name, int i_options,
                                       const char *const *ppsz_options, unsigned i_option_flags,
                                       mtime_t i_duration, int i_type)
{
    (void)p_this;
    (void)i_option_flags;
    // Asked before anything is allocated, so a simulated failure leaves nothing to free.
    if (zc_alloc_fault())
        return nullptr;
    input_item_t *p_item = zc_item_new(psz_uri, psz_name, i_duration, i_type);
    if (p_item == nullptr)
        return nullptr;
    try {
        // A null list or a count of zero or less adds no options, and null entries within the list
        // are skipped.
        for (int i = 0; ppsz_options != nullptr && i < i_options; i++)
            if (ppsz_options[i] != nullptr)
                p_item->options.emplace_back(ppsz_options[i]);
    } catch (...) {
        delete p_item;
        return nullptr;
    }
    return p_item;
}

// Sets, replaces or (with a null value) removes one kind of metadata. An empty string is a value
// and stays set. Kinds outside 0 to ZEM_META_TYPE_COUNT - 1 are ignored.
void input_item_SetMeta(input_item_t *p_item, zem_meta_type_t meta, const char *psz_value)
{
    if (p_item == nullptr || (int)meta < 0 || (int)meta >= ZEM_META_TYPE_COUNT)
        return;
    std::lock_guard<std::mutex> guard(p_item->lock);
    auto it = p_item->meta.begin();
    // Searching first keeps one entry per kind. A replaced value stays in its place: setting kinds
    // 0, 1 and then 0 again leaves the order 0, 1. Removing 0 and setting it again gives 1, 0.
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

// An entry is identified by category and name together, and adding the same pair again overwrites
// its value. Returns 0 on success.
int input_item_AddInfo(input_item_t *p_item, const char *psz_category, const char *psz_name,
                       const char *psz_format, ...)
{
    if (p_item == nullptr || psz_category == nullptr || psz_name == nullptr ||
        psz_format == nullptr)
        return ZEM_EGENERIC;
    std::string value;
    va_list args;
    va_start(args, psz_format);
    bool b_formatted = true;
    /* A discovery adds a few plain texts to each of many thousands of
     * items: "%s" is taken as it is. */
    if (strcmp(psz_format, "%s") == 0) {
        // A null argument is given a fixed text here, because building a std::string from a null
        // pointer is undefined.
        const char *psz_value = va_arg(args, const char *);
        try {
            value = psz_value != nullptr ? psz_value : "(null)";
        } catch (...) {
            b_formatted = false;
        }
    } else {
        b_formatted = zc_format(&value, psz_format, args);
    }
    // Comes before the failure return, so that both outcomes close the argument list.
    va_end(args);
    if (!b_formatted)
        return ZEM_ENOMEM;
    // Taken only once the text is ready, so formatting never holds up other users of the item.
    std::lock_guard<std::mutex> guard(p_item->lock);
    try {
        for (zh_info_entry &entry : p_item->infos) {
            if (entry.category == psz_category && entry.name == psz_name) {
                entry.value = std::move(value);
                return 0;
            }
        }
        /* A discovered item carries a couple: room for them at once. */
        if (p_item->infos.empty())
            p_item->infos.reserve(2);
        p_item->infos.push_back(zh_info_entry{psz_category, psz_name, std::move(value)});
    } catch (...) {
        return ZEM_ENOMEM;
    }
    return 0;
}

void zem_release(input_item_t *p_item)
{
    if (p_item == nullptr)
        return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // With two holders, the first release sees 2 and leaves the item alone.
    if (p_item->i_refs.fetch_sub(1) == 1)
        delete p_item;
}

input_item_t *input_GetItem(input_thread_t *p_input)
{
    zem_object_internals *p_int = input_internals(p_input);
    if (p_int == nullptr)
        return nullptr;
    // No reference is added: the pointer is borrowed from the input. A caller that keeps it longer
    // needs zc_item_hold, and must not release it otherwise.
    return p_int->p_item;
}

// The query decides which arguments are read and as what types, so the caller must pass exactly
// those. Cases leave by break rather than return, so that va_end is always reached.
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
        // The three fixed arguments have been consumed, so args now stands at the first value for
        // the format.
        if (!zc_format(&value, psz_fmt, args)) {
            i_ret = ZEM_ENOMEM;
            break;
        }
        try {
            std::lock_guard<std::mutex> guard(p_int->lock);
            // Unlike input_item_AddInfo, this appends without looking for an equal category and
            // name, so repeated calls are all kept in order.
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
        // The name belongs to the item, so the item's lock is taken here, not the input's.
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
            // Only queues the request; f_position changes when zh_input_take_positions runs. After
            // requests for 0.25 and 0.5 on a new input, INPUT_GET_POSITION still gives 0.0.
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
    // The copy to be returned is made before the guard unlocks.
    return p_int->infos;
}

input_item_t *zh_input_item(input_thread_t *p_input)
{
    return input_GetItem(p_input);
}

zh_item_view zh_item_view_of(input_item_t *p_item)
{
    return zc_item_view(p_item);
}

std::string zh_item_meta(input_item_t *p_item, int i_meta, bool *pb_set)
{
    // Cleared first, so every path that finds nothing reports false. The flag is what tells
    // metadata set to an empty string from metadata not set.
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
    // Swapping with an empty vector hands over all the requests and empties the queue in one step,
    // so none is returned twice.
    taken.swap(p_int->positions);
    // The last request wins: taking 0.25 and 0.5 makes the position 0.5. When nothing is queued
    // the earlier position stands.
    if (!taken.empty())
        p_int->f_position = taken.back();
    return taken;
}
