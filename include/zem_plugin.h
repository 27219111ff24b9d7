/*
 * zem_plugin.h: how a plug-in describes its modules and settings.
 *
 * A plug-in exports three functions named with the host's interface version:
 * the entry function, which describes everything through zem_plugin_set,
 * and two that return its copyright and licence texts.
 */
#ifndef ZEM_PLUGIN_H
#define ZEM_PLUGIN_H

#include "zem_common.h"

ZEM_EXTERN_C_BEGIN

typedef struct module_t module_t;
typedef struct module_config_t module_config_t;

#define ZEM_MODULE_VERSION_SUFFIX "1_1_0g"
#define ZEM_ENTRY_NAME "zem_entry__1_1_0g"
#define ZEM_ENTRY_COPYRIGHT_NAME "zem_entry_copyright__1_1_0g"
#define ZEM_ENTRY_LICENSE_NAME "zem_entry_license__1_1_0g"

typedef int (*zem_entry_fn)(module_t *);
typedef const char *(*zem_text_fn)(void);

/* Property codes. Below 4096 they apply to a module, (module, NULL, ...);
 * from 4096 on to a configuration item, (NULL, config, ...).
 * Argument types:
 *   ZEM_SUBMODULE_CREATE   module_t **
 *   ZEM_CONFIG_CREATE      int type, module_config_t **
 *   ZEM_MODULE_SHORTCUT, _CAPABILITY, _NAME, _SHORTNAME, _DESCRIPTION   const char *
 *   ZEM_MODULE_SCORE       int
 *   ZEM_MODULE_CB_OPEN     int (*)(zem_object_t *)
 *   ZEM_MODULE_CB_CLOSE    void (*)(zem_object_t *), or null
 *   ZEM_CONFIG_NAME        const char *, then a change callback pointer (null)
 *   ZEM_CONFIG_VALUE       int64_t for integer items and hints; const char * for strings
 *   ZEM_CONFIG_DESC        const char *short, const char *long
 *   ZEM_CONFIG_ADVANCED, ZEM_CONFIG_PERSISTENT   nothing */
enum zem_module_properties {
    ZEM_SUBMODULE_CREATE = 0,
    ZEM_CONFIG_CREATE = 1,

    ZEM_MODULE_CPU_REQUIREMENT = 256,
    ZEM_MODULE_SHORTCUT = 257,
    ZEM_MODULE_CAPABILITY = 258,
    ZEM_MODULE_SCORE = 259,
    ZEM_MODULE_CB_OPEN = 260,
    ZEM_MODULE_CB_CLOSE = 261,
    ZEM_MODULE_NO_UNLOAD = 262,
    ZEM_MODULE_NAME = 263,
    ZEM_MODULE_SHORTNAME = 264,
    ZEM_MODULE_DESCRIPTION = 265,
    ZEM_MODULE_HELP = 266,

    ZEM_CONFIG_NAME = 4096,
    ZEM_CONFIG_VALUE = 4097,
    ZEM_CONFIG_RANGE = 4098,
    ZEM_CONFIG_ADVANCED = 4099,
    ZEM_CONFIG_VOLATILE = 4100,
    ZEM_CONFIG_PERSISTENT = 4101,
    ZEM_CONFIG_RESTART = 4102,
    ZEM_CONFIG_PRIVATE = 4103,
    ZEM_CONFIG_REMOVED = 4104,
    ZEM_CONFIG_CAPABILITY = 4105,
    ZEM_CONFIG_SHORTCUT = 4106,
    ZEM_CONFIG_OLDNAME = 4107,
    ZEM_CONFIG_SAFE = 4108,
    ZEM_CONFIG_DESC = 4109,
};

/* Configuration item types (a code space of their own, apart from variables). */
#define CONFIG_HINT_CATEGORY 0x0006
#define CONFIG_HINT_SUBCATEGORY 0x0007
#define CONFIG_ITEM_STRING 0x0010
#define CONFIG_ITEM_INTEGER 0x0040

/* Category numbers of the preferences. */
#define CAT_INPUT 4
#define SUBCAT_INPUT_ACCESS 402
#define CAT_PLAYLIST 7
#define SUBCAT_PLAYLIST_SD 702

/* Records one property. Returns 0 when it was taken, an error code otherwise. */
ZEM_API int zem_plugin_set(module_t *p_module, module_config_t *p_config, int i_property,
                           ...);

ZEM_EXTERN_C_END

#endif
