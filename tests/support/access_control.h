/*
 * access_control.h: the host's control call on an access object, for the
 * tests and fuzz targets that drive a stream the way the host does.
 *
 * control(p_access, i_query, ...) packs the arguments into a va_list and
 * calls the control callback the access object has installed (the plug-in's
 * Control once InOpen succeeded), then returns the callback's result. The
 * object must be open: the callback is called without a check.
 */
#ifndef ACCESS_CONTROL_H
#define ACCESS_CONTROL_H

#include "zem_access.h"

#include <cstdarg>

inline int control(access_t *p_access, int i_query, ...)
{
    va_list args;
    va_start(args, i_query);
    int i_ret = p_access->pf_control(p_access, i_query, args);
    va_end(args);
    return i_ret;
}

#endif
