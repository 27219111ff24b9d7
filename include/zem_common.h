/*
 * zem_common.h: the basic vocabulary of the ZEM host interface.
 *
 * Result codes, the host clock, the common header of every host object,
 * object lookup and references, messages, variables with their typed reads,
 * translation and percent-decoding. Every declaration here is implemented by
 * the host core library libzemcore; the inline routines are part of the
 * interface itself and are compiled into whoever includes this header.
 *
 * The header is self-contained and may be included from C and C++.
 */
#ifndef ZEM_COMMON_H
#define ZEM_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
#define ZEM_EXTERN_C_BEGIN extern "C" {
#define ZEM_EXTERN_C_END }
#else
#define ZEM_EXTERN_C_BEGIN
#define ZEM_EXTERN_C_END
#endif

#if defined(__GNUC__)
#define ZEM_FORMAT(x, y) __attribute__((format(printf, x, y)))
#define ZEM_API __attribute__((visibility("default")))
#else
#define ZEM_FORMAT(x, y)
#define ZEM_API
#endif

ZEM_EXTERN_C_BEGIN

/* Result codes shared by the host and every module. */
#define ZEM_SUCCESS 0
#define ZEM_ENOMEM (-1)
#define ZEM_EGENERIC (-666)

/* Host clock: microseconds, signed 64-bit. */
typedef int64_t mtime_t;

/* The common header of every host object. A host record that is an object
 * (access_t, services_discovery_t, input_thread_t, ...) starts with it, so a
 * pointer to the record and a pointer to its header convert into each other. */
typedef struct zem_object_t zem_object_t;
typedef struct zem_object_internals zem_object_internals_t;
struct zem_object_t {
    int i_object_kind;              /* ZEM_OBJECT_* */
    const char *psz_object_type;    /* "input", "access", ... (static text) */
    zem_object_t *p_parent;         /* null for a root object */
    zem_object_internals_t *p_internals; /* host core's private part */
};

#define ZEM_OBJECT(x) ((zem_object_t *)(x))

/* Object kinds, as given to zem_object_find. */
#define ZEM_OBJECT_ROOT (-1)
#define ZEM_OBJECT_MODULE (-2)
#define ZEM_OBJECT_INTF (-4)
#define ZEM_OBJECT_PLAYLIST (-5)
#define ZEM_OBJECT_INPUT (-7)
#define ZEM_OBJECT_ACCESS (-8)
#define ZEM_OBJECT_SERVICES_DISCOVERY (-9)
#define ZEM_OBJECT_PROBE (-10)
#define ZEM_OBJECT_GENERIC (-666)

/* Search modes of zem_object_find. */
#define FIND_PARENT 1
#define FIND_CHILD 2

/* Finds the nearest object of the given kind, starting with the object
 * itself and then its parents (FIND_PARENT). Returns it with a new reference,
 * or null. */
ZEM_API void *zem_object_find(zem_object_t *p_this, int i_kind, int i_mode);
/* Drops one reference of an object. */
ZEM_API void zem_object_release(zem_object_t *p_this);
#define zem_object_find(o, k, m) zem_object_find(ZEM_OBJECT(o), k, m)
#define zem_object_release(o) zem_object_release(ZEM_OBJECT(o))

/* Messages. Levels: */
#define ZEM_MSG_INFO 0
#define ZEM_MSG_ERR 1
#define ZEM_MSG_WARN 2
#define ZEM_MSG_DBG 3
ZEM_API void msg_Generic(zem_object_t *p_this, int i_level, const char *psz_module,
                         const char *psz_format, ...) ZEM_FORMAT(4, 5);
#define msg_Generic(o, l, m, ...) msg_Generic(ZEM_OBJECT(o), l, m, __VA_ARGS__)

/* Host clock and waits. mwait is a cancellation point. */
ZEM_API mtime_t mdate(void);
ZEM_API void mwait(mtime_t deadline);

/* Translation of a text; the result is not freed. */
ZEM_API const char *zem_gettext(const char *psz_text);
/* Percent-decoding in place; returns its argument (null stays null). */
ZEM_API char *decode_URI(char *psz);

/* A copy of a text in memory from malloc, or null on lack of memory. */
static inline char *zem_strdup(const char *psz)
{
    size_t i_len = strlen(psz) + 1;
    char *psz_copy = (char *)malloc(i_len);
    if (psz_copy != NULL)
        memcpy(psz_copy, psz, i_len);
    return psz_copy;
}

/* Variables. */
#define ZEM_VAR_BOOL 0x0020
#define ZEM_VAR_INTEGER 0x0030
#define ZEM_VAR_STRING 0x0040
#define ZEM_VAR_FLOAT 0x0050
#define ZEM_VAR_TYPE 0x00ff
#define ZEM_VAR_DOINHERIT 0x8000

typedef union {
    int64_t i_int;
    bool b_bool;
    double f_float;
    char *psz_string;  /* owned by the receiver of var_GetChecked */
    void *p_address;
} zem_value_t;

/* Creates a variable on an object; with ZEM_VAR_DOINHERIT it takes the value
 * of the setting of the same name (or of a parent's variable). 0 or an error. */
ZEM_API int var_Create(zem_object_t *p_this, const char *psz_name, int i_type);
/* Reads a variable of the given type. 0 when found with that type; a string
 * is a fresh copy that the caller frees. */
ZEM_API int var_GetChecked(zem_object_t *p_this, const char *psz_name, int i_type,
                           zem_value_t *p_val);
/* Sets a variable of the given type (creating it when missing). */
ZEM_API int var_SetChecked(zem_object_t *p_this, const char *psz_name, int i_type,
                           zem_value_t val);
#define var_Create(o, n, t) var_Create(ZEM_OBJECT(o), n, t)
#define var_GetChecked(o, n, t, v) var_GetChecked(ZEM_OBJECT(o), n, t, v)
#define var_SetChecked(o, n, t, v) var_SetChecked(ZEM_OBJECT(o), n, t, v)

/* The integer value of a variable, 0 when it is missing or of another type. */
static inline int64_t zem_var_GetInteger(zem_object_t *p_this, const char *psz_name)
{
    zem_value_t val;
    val.i_int = 0;
    if (var_GetChecked(p_this, psz_name, ZEM_VAR_INTEGER, &val) != 0)
        return 0;
    return val.i_int;
}
#define var_GetInteger(o, n) zem_var_GetInteger(ZEM_OBJECT(o), n)

/* The string value of a variable as a fresh copy, or null when it is missing,
 * of another type, or empty. */
static inline char *zem_var_GetNonEmptyString(zem_object_t *p_this, const char *psz_name)
{
    zem_value_t val;
    val.psz_string = NULL;
    if (var_GetChecked(p_this, psz_name, ZEM_VAR_STRING, &val) != 0)
        return NULL;
    if (val.psz_string != NULL && *val.psz_string != '\0')
        return val.psz_string;
    free(val.psz_string);
    return NULL;
}
#define var_GetNonEmptyString(o, n) zem_var_GetNonEmptyString(ZEM_OBJECT(o), n)

ZEM_EXTERN_C_END

#endif
