/*
 * core_alloc.cpp: fault injection counters and the test allocator.
 *
 * Two counters, one for allocations and one for network calls, each counted
 * from the last time its target was set; the call whose number equals the
 * target fails. The zh_test_* functions are the allocator of the plug-in's
 * test build: each counts as one allocation and otherwise is the C library's.
 * Nothing here frees: memory from zh_test_* goes back with plain free.
 */
#include "core_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

namespace {

std::atomic<long> g_alloc_calls{0};
std::atomic<long> g_alloc_target{0};
std::atomic<long> g_net_calls{0};
std::atomic<long> g_net_target{0};

bool count_and_test(std::atomic<long> &calls, std::atomic<long> &target)
{
    long i_nth = calls.fetch_add(1) + 1;
    long i_target = target.load();
    return i_target > 0 && i_nth == i_target;
}

} // namespace

bool zc_alloc_fault(void)
{
    return count_and_test(g_alloc_calls, g_alloc_target);
}

bool zc_net_fault(void)
{
    return count_and_test(g_net_calls, g_net_target);
}

void zh_fault_alloc_at(long i_nth)
{
    g_alloc_target.store(i_nth > 0 ? i_nth : 0);
    g_alloc_calls.store(0);
}

long zh_alloc_calls(void)
{
    return g_alloc_calls.load();
}

void zh_fault_net_at(long i_nth)
{
    g_net_target.store(i_nth > 0 ? i_nth : 0);
    g_net_calls.store(0);
}

long zh_net_calls(void)
{
    return g_net_calls.load();
}

extern "C" {

void *zh_test_malloc(size_t i_size)
{
    if (zc_alloc_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    return malloc(i_size);
}

void *zh_test_calloc(size_t i_count, size_t i_size)
{
    if (zc_alloc_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    return calloc(i_count, i_size);
}

void *zh_test_realloc(void *p, size_t i_size)
{
    if (zc_alloc_fault()) {
        errno = ENOMEM;
        return nullptr;  /* p stays valid, as with a real failure */
    }
    return realloc(p, i_size);
}

char *zh_test_strdup(const char *psz)
{
    if (zc_alloc_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    return strdup(psz);
}

char *zh_test_strndup(const char *psz, size_t i_max)
{
    if (zc_alloc_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    return strndup(psz, i_max);
}

int zh_test_vasprintf(char **ppsz, const char *psz_fmt, va_list args)
{
    if (zc_alloc_fault()) {
        errno = ENOMEM;
        *ppsz = nullptr;
        return -1;
    }
    int i_ret = vasprintf(ppsz, psz_fmt, args);
    if (i_ret < 0)
        *ppsz = nullptr;
    return i_ret;
}

int zh_test_asprintf(char **ppsz, const char *psz_fmt, ...)
{
    va_list args;
    va_start(args, psz_fmt);
    int i_ret = zh_test_vasprintf(ppsz, psz_fmt, args);
    va_end(args);
    return i_ret;
}

} // extern "C"
