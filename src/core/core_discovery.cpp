/*
 * core_discovery.cpp: what a discovery and a probe collect.
 *
 * A discovery object holds one reference on each item a module added to it;
 * a probe keeps the discoveries announced to it. Both are read back as
 * copies. Driving a discovery (probing, opening, waiting, closing) is the
 * player's business (src/host/zem_player.cpp), not this unit's.
 */
#include "core_internal.h"

void services_discovery_AddItem(services_discovery_t *p_sd, input_item_t *p_item,
                                const char *psz_category)
{
    if (p_sd == nullptr || p_item == nullptr ||
        p_sd->obj.i_object_kind != ZEM_OBJECT_SERVICES_DISCOVERY)
        return;
    /* The folder goes with the item: a player shows it as the node the item
     * hangs under. Lack of memory leaves the item at the top. */
    if (psz_category != nullptr) {
        std::lock_guard<std::mutex> guard(p_item->lock);
        try {
            p_item->category = psz_category;
            p_item->b_category = true;
        } catch (...) {
            p_item->b_category = false;
        }
    }
    zem_object_internals *p_int = p_sd->obj.p_internals;
    zc_item_hold(p_item);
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
            zc_item_hold(p_item);
    }
    std::vector<zh_item_view> views;
    views.reserve(items.size());
    for (input_item_t *p_item : items) {
        views.push_back(zc_item_view(p_item));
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
