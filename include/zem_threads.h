/*
 * zem_threads.h: threads of the host core.
 *
 * Cancellation is cooperative: zem_cancel marks the thread and wakes the host
 * call it is blocked in; from then on every blocking host call of that thread
 * (connect, read, write, name lookup, mwait) fails at once, so the thread's
 * code unwinds along its normal failure paths. Nothing is unwound by force.
 */
#ifndef ZEM_THREADS_H
#define ZEM_THREADS_H

#include "zem_common.h"

ZEM_EXTERN_C_BEGIN

typedef struct zem_thread *zem_thread_t;

/* Starts a thread running pf_entry(p_data). 0 once started, with the handle
 * stored in *p_handle; an error code otherwise (nothing is stored). */
ZEM_API int zem_clone(zem_thread_t *p_handle, void *(*pf_entry)(void *), void *p_data,
                      int i_priority);
/* Asks the thread to stop at its next (or current) host cancellation point. */
ZEM_API void zem_cancel(zem_thread_t thread);
/* Waits for the thread to end and releases its handle. */
ZEM_API void zem_join(zem_thread_t thread, void **pp_result);
/* True when the calling thread has been cancelled. */
ZEM_API bool zem_testcancel(void);

ZEM_EXTERN_C_END

#endif
