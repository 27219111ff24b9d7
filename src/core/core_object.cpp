/*
 * core_object.cpp: host objects: their creation, the search up the parent
 * chain and the release.
 *
 * Every object starts with one reference and holds one on its parent, so a
 * parent outlives its children. Releasing the last reference frees what the
 * object's kind owns (an access's names, a discovery's name, an input's item,
 * a discovery's items) and then drops the reference on the parent. Every text
 * handed over is copied. Variables (core_var.cpp), items (core_item.cpp) and
 * the lists of discoveries and probes (core_discovery.cpp) live elsewhere.
 */
#include "core_internal.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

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

} // namespace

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
    p_obj->p_internals->p_item = zc_item_new(psz_uri, psz_uri, -1, ITEM_TYPE_FILE);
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
