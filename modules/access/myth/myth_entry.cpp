/*
 * myth_entry.cpp: the plug-in's entry function and its two texts.
 *
 * The entry function describes the four modules (stream access, library
 * discovery, discovery probe, channel list), their callbacks and the settings to the
 * host, one zem_plugin_set call per property. It makes no connection,
 * allocates nothing and keeps nothing: the host owns what the calls create.
 * These three functions are the only symbols the loadable library exports.
 */
#include "myth_access.h"
#include "myth_entry.h"
#include "myth_sd.h"

namespace {

typedef int (*open_cb)(zem_object_t *);
typedef void (*close_cb)(zem_object_t *);

/* The variadic arguments of zem_plugin_set travel with exactly these types;
 * the casts keep literals and callbacks from arriving as something else. */
inline const char *Text(const char *psz) { return psz; }
inline int64_t Value(int64_t i) { return i; }
inline open_cb Open(open_cb pf) { return pf; }
inline close_cb Close(close_cb pf) { return pf; }
const close_cb k_no_close = NULL;
const char *const k_no_default = NULL;
/* The change callback of a setting: none. */
void *const k_no_callback = NULL;

const char k_copyright[] = "Copyright (C) 2026 The ZEM MythTV plug-in developers";
const char k_license[] =
    "This plug-in is free software; you can redistribute it and/or modify it under "
    "the terms of the GNU Lesser General Public License as published by the Free "
    "Software Foundation; either version 2.1 of the License, or (at your option) "
    "any later version. It is distributed in the hope that it will be useful, but "
    "WITHOUT ANY WARRANTY; without even the implied warranty of MERCHANTABILITY or "
    "FITNESS FOR A PARTICULAR PURPOSE. See the GNU Lesser General Public License "
    "for more details.";

/* Creates a configuration item of type i_type (an int, as the call takes it)
 * on the plug-in's module: the item, or null when the host did not create
 * one, so that its properties are refused by the host instead of landing on
 * the item before it. */
module_config_t *NewConfig(module_t *p_module, int i_type)
{
    module_config_t *p_config = NULL;
    (void)zem_plugin_set(p_module, NULL, ZEM_CONFIG_CREATE, i_type, &p_config);
    return p_config;
}

/* The category and subcategory hints under which the next setting is shown;
 * results are not examined. */
void Hints(module_t *p_module, int64_t i_category, int64_t i_subcategory)
{
    (void)zem_plugin_set(NULL, NewConfig(p_module, CONFIG_HINT_CATEGORY), ZEM_CONFIG_VALUE,
                         Value(i_category));
    (void)zem_plugin_set(NULL, NewConfig(p_module, CONFIG_HINT_SUBCATEGORY), ZEM_CONFIG_VALUE,
                         Value(i_subcategory));
}

}  // namespace

/* A module property whose refusal ends the description. */
#define EXAMINED(call)                                                                        \
    do {                                                                                      \
        if ((call) != 0)                                                                      \
            return ZEM_EGENERIC;                                                              \
    } while (0)
/* A configuration call: the description goes on whatever it returns. */
#define UNEXAMINED(call) ((void)(call))

/* Describes the plug-in whose module the host passes. Module properties go to
 * p_submodule (first the plug-in's own module, then each new submodule);
 * item properties go to p_config, the item created last (NewConfig; creation
 * results are not examined). The settings are
 * created on the plug-in's module, so they belong to the plug-in as a whole.
 * Returns 0, or ZEM_EGENERIC at the first refused module property, with
 * nothing described after it. */
extern "C" ZEM_API int zem_entry__1_1_0g(module_t *p_module)
{
    module_t *p_submodule = p_module;
    module_config_t *p_config = NULL;

    /* The stream access module: the plug-in's own. */
    EXAMINED(zem_plugin_set(p_module, NULL, ZEM_MODULE_NAME, Text(MODULE_STRING)));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SHORTNAME, Text("MythTV")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_DESCRIPTION, Text("MythTV ZEM Plugin")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CAPABILITY, Text("access")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SCORE, 0));

    /* Input > Access modules: the caching delay. */
    Hints(p_module, CAT_INPUT, SUBCAT_INPUT_ACCESS);
    p_config = NewConfig(p_module, CONFIG_ITEM_INTEGER);
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_DESC, Text("Caching value in ms"),
                              Text("Caching value for MythTV streams. This value should be set "
                                   "in milliseconds.")));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_ADVANCED));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_NAME, Text("myth-caching"), k_no_callback));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_VALUE, Value(600)));

    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SHORTCUT, Text("myth")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SHORTCUT, Text("mythlivetv")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_OPEN, Open(InOpen)));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_CLOSE, Close(InClose)));

    /* Submodule 1: the library discovery, found under the plug-in's name. */
    EXAMINED(zem_plugin_set(p_module, NULL, ZEM_SUBMODULE_CREATE, &p_submodule));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SHORTNAME, Text("MythTV Library")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_DESCRIPTION, Text("MythTV Library")));

    /* Playlist > Services discovery: the backend URL. */
    Hints(p_module, CAT_PLAYLIST, SUBCAT_PLAYLIST_SD);
    p_config = NewConfig(p_module, CONFIG_ITEM_STRING);
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_DESC, Text("MythTV Backend Server URL"),
                              Text("Enter the URL of myth backend starting with eg. "
                                   "myth://localhost/")));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_NAME, Text("mythbackend-url"), k_no_callback));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_VALUE, k_no_default));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_PERSISTENT));

    /* Whether a recording's stream stores where it stopped as its bookmark. */
    p_config = NewConfig(p_module, CONFIG_ITEM_INTEGER);
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_DESC, Text("Save the play position"),
                              Text("When a recording's stream stops before its end, store "
                                   "where it stopped as the recording's bookmark (1), or "
                                   "leave the bookmark alone (0).")));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_NAME, Text("myth-save-position"),
                              k_no_callback));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_VALUE, Value(0)));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_PERSISTENT));
    /* The login some backends' Services API requires (MythTV 36,
     * APIAuthReqd); the password is private: the host never shows it. */
    p_config = NewConfig(p_module, CONFIG_ITEM_STRING);
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_DESC, Text("MythTV Services API user"),
                              Text("The user the backend's Services API logs in, where the "
                                   "backend requires a login.")));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_NAME, Text("myth-services-user"),
                              k_no_callback));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_VALUE, k_no_default));
    p_config = NewConfig(p_module, CONFIG_ITEM_STRING);
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_DESC,
                              Text("MythTV Services API password"),
                              Text("The password of that user.")));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_NAME, Text("myth-services-password"),
                              k_no_callback));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_VALUE, k_no_default));
    UNEXAMINED(zem_plugin_set(NULL, p_config, ZEM_CONFIG_PRIVATE));

    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CAPABILITY, Text("services_discovery")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SCORE, 0));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_OPEN, Open(SDOpen)));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_CLOSE, Close(SDClose)));

    /* Submodule 2: the probe that announces the discovery. */
    EXAMINED(zem_plugin_set(p_module, NULL, ZEM_SUBMODULE_CREATE, &p_submodule));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CAPABILITY, Text("services probe")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SCORE, 100));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_OPEN, Open(zem_sd_probe_Open)));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_CLOSE, k_no_close));

    /* Submodule 3: the channel list, a discovery no probe announces; it is
     * opened by its short name. */
    EXAMINED(zem_plugin_set(p_module, NULL, ZEM_SUBMODULE_CREATE, &p_submodule));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SHORTNAME, Text("MythTV Channels")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_DESCRIPTION, Text("MythTV Channels")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CAPABILITY, Text("services_discovery")));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_SCORE, 0));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_OPEN, Open(ChannelsOpen)));
    EXAMINED(zem_plugin_set(p_submodule, NULL, ZEM_MODULE_CB_CLOSE, Close(ChannelsClose)));

    return 0;
}

#undef EXAMINED
#undef UNEXAMINED

/* The plug-in's copyright line; static, never freed. */
extern "C" ZEM_API const char *zem_entry_copyright__1_1_0g(void)
{
    return k_copyright;
}

/* The plug-in's licence, LGPL 2.1 or later, in short; static, never freed. */
extern "C" ZEM_API const char *zem_entry_license__1_1_0g(void)
{
    return k_license;
}
