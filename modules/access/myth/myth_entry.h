/*
 * myth_entry.h: the plug-in's three entry functions (myth_entry.cpp), the
 * only symbols its loadable library exports (exports.map).
 */
#ifndef MYTH_ENTRY_H
#define MYTH_ENTRY_H

#include "myth_common.h"

#include "zem_plugin.h"

extern "C" {
ZEM_API int zem_entry__1_1_0g(module_t *p_module);
ZEM_API const char *zem_entry_copyright__1_1_0g(void);
ZEM_API const char *zem_entry_license__1_1_0g(void);
}

#endif
