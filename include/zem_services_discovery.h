/*
 * zem_services_discovery.h: discovery modules and their probes.
 */
#ifndef ZEM_SERVICES_DISCOVERY_H
#define ZEM_SERVICES_DISCOVERY_H

#include "zem_common.h"
#include "zem_input.h"

ZEM_EXTERN_C_BEGIN

typedef struct services_discovery_t services_discovery_t;
typedef struct services_discovery_sys_t services_discovery_sys_t;

enum services_discovery_category_e {
    SD_CAT_DEVICES = 1,
    SD_CAT_LAN = 2,
    SD_CAT_INTERNET = 3,
    SD_CAT_MYCOMPUTER = 4,
};

struct services_discovery_t {
    zem_object_t obj;                 /* kind ZEM_OBJECT_SERVICES_DISCOVERY */
    char *psz_name;                   /* the name it was opened under (host's) */
    services_discovery_sys_t *p_sys;  /* the module's private state */
};

/* Hands an item to the host's list (the host takes its own reference). */
ZEM_API void services_discovery_AddItem(services_discovery_t *p_sd, input_item_t *p_item,
                                        const char *psz_category);

/* Announces a discovery from a probe callback: psz_name may carry a
 * configuration chain, "name{key=\"value\",...}". Returns 0 or an error. */
ZEM_API int zem_sd_probe_Add(zem_object_t *p_probe, const char *psz_name,
                             const char *psz_longname, int i_category);
#define zem_sd_probe_Add(o, n, l, c) zem_sd_probe_Add(ZEM_OBJECT(o), n, l, c)

ZEM_EXTERN_C_END

#endif
