/*
 * zem_memo.h: a small memory of facts the host keeps for its modules, by
 * key: what a server settled on, say, so that the next connection to it
 * starts from there. Process-wide; the host program may keep it across runs
 * (zem does, in the user's cache folder). Keys and values are texts of
 * printable ASCII without white space around them, at most ZEM_MEMO_TEXT - 1
 * bytes each; the memory holds at most ZEM_MEMO_MOST keys and forgets the
 * oldest first.
 */
#ifndef ZEM_MEMO_H
#define ZEM_MEMO_H

#include "zem_common.h"

#define ZEM_MEMO_TEXT 256
#define ZEM_MEMO_MOST 256

ZEM_EXTERN_C_BEGIN

/* The value remembered for psz_key into psz_value (i_size bytes,
 * terminated). 0, or -1 when there is none or it does not fit. */
ZEM_API int zem_memo_Get(const char *psz_key, char *psz_value, size_t i_size);
/* Remembers psz_value for psz_key (a null value forgets it). A key or value
 * that is too long or not printable is not kept. */
ZEM_API void zem_memo_Set(const char *psz_key, const char *psz_value);

ZEM_EXTERN_C_END

#endif
