/*
 * fake_plugin.cpp: tiny loadable libraries for the loader tests.
 *
 * Built several times with different definitions: a whole plug-in (one
 * access module with two settings), one whose entry function fails after
 * describing a module, one without the licence function, and a library
 * without any entry function. They only describe; they never open anything.
 */
#include "zem_plugin.h"

#ifndef FAKE_NO_ENTRY
namespace {
int fake_open(zem_object_t *)
{
    return 0;
}
} // namespace
#endif

extern "C" {

#ifndef FAKE_NO_ENTRY
ZEM_API int zem_entry__1_1_0g(module_t *p_module)
{
    module_config_t *p_config = nullptr;
    if (zem_plugin_set(p_module, nullptr, ZEM_MODULE_NAME, "fake_loaded") != 0)
        return ZEM_EGENERIC;
    if (zem_plugin_set(p_module, nullptr, ZEM_MODULE_CAPABILITY, "access") != 0)
        return ZEM_EGENERIC;
    if (zem_plugin_set(p_module, nullptr, ZEM_MODULE_SHORTCUT, "fake") != 0)
        return ZEM_EGENERIC;
#ifdef FAKE_ENTRY_FAILS
    return ZEM_EGENERIC;
#endif
    if (zem_plugin_set(p_module, nullptr, ZEM_MODULE_CB_OPEN, fake_open) != 0)
        return ZEM_EGENERIC;
    zem_plugin_set(p_module, nullptr, ZEM_CONFIG_CREATE, CONFIG_ITEM_INTEGER, &p_config);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_NAME, "fake-int", (void *)nullptr);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_VALUE, (int64_t)77);
    zem_plugin_set(p_module, nullptr, ZEM_CONFIG_CREATE, CONFIG_ITEM_STRING, &p_config);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_NAME, "fake-str", (void *)nullptr);
    zem_plugin_set(nullptr, p_config, ZEM_CONFIG_VALUE, "dflt");
    return 0;
}
#endif

ZEM_API const char *zem_entry_copyright__1_1_0g(void)
{
    return "Copyright (C) the fake plug-in's authors";
}

#ifndef FAKE_NO_LICENSE
ZEM_API const char *zem_entry_license__1_1_0g(void)
{
    return "LGPLv2.1 or later";
}
#endif
}
