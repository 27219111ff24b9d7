/*
 * myth_proto.h: the bottom layer (myth_proto.cpp): frames and reply
 * tokens, the list walk, numbers, host names and 64-bit halves from the
 * wire, counted arrays, and the split of a backend URL.
 */
#ifndef MYTH_PROTO_H
#define MYTH_PROTO_H

#include "myth_common.h"

#include "zem_url.h"

/* Backend port when a URL names none. */
#define MYTH_DEFAULT_PORT 6543
/* The longest payload the 8-digit length field can carry, plus one. */
#define MYTH_MAX_PAYLOAD 100000000
/* The separator of the fields of a command and the tokens of a reply. Text
 * of ours that goes into a command must not carry it, or it would add
 * fields of its own. */
#define MYTH_SEP "[]:[]"

/* ---- numbers from the wire (myth_proto.cpp) ----
 * What atoi and atoll give on this platform, without undefined behaviour:
 * leading white space, an optional sign, decimal digits up to the first other
 * byte; out-of-range text saturates, then the int keeps the low 32 bits. A
 * null text reads as 0. */
int myth_atoi(const char *psz);
int64_t myth_atoll(const char *psz);
/* True when psz is one or more decimal digits and nothing else (no sign, no
 * white space); false for null. */
bool myth_IsDecimal(const char *psz);

/* True when psz is a host name a resolver may be asked about and a command
 * may carry as one word: 1 to 253 bytes of ASCII letters, digits, '-', '_'
 * and '.', in labels of 1 to 63 bytes that neither begin nor end with '-';
 * false for null. */
bool myth_IsHostName(const char *psz);
/* True when psz is a MythTV host name a command may carry as one word,
 * whether or not a resolver would take it: 1 to 255 bytes of ASCII letters,
 * digits, '-', '_' and '.', not beginning with '-' or '.'; false for null. A backend's own name is what
 * its owner set, which need not be a DNS name. */
bool myth_IsHostWord(const char *psz);

/* ---- 64-bit values as two 32-bit halves (myth_proto.cpp) ----
 * Older versions send a 64-bit value as two decimal fields, high half
 * first, each the signed reading of its 32 bits: 3000000000 travels as 0 and
 * -1294967296. */
/* The signed 32-bit reading of a bit pattern, without an out-of-range
 * conversion. */
int myth_SignedHalf(uint32_t u);
/* The value of two half texts (read as atoi reads them; null reads as 0),
 * each half keeping its bit pattern. */
uint64_t myth_JoinHalves(const char *psz_high, const char *psz_low);
/* The two halves of u as they are sent. */
void myth_SplitHalves(uint64_t u, int *pi_high, int *pi_low);
/* A file size from its text: one decimal when psz_low is null (read as
 * atoll reads it; a size is never negative, so negative text reads as 0),
 * else the halves psz_size (high) and psz_low joined. */
uint64_t myth_SizeFromText(const char *psz_size, const char *psz_low);

/* ---- counted arrays (myth_proto.cpp) ----
 * Makes room for entry i_count of an array of i_count entries of i_size
 * bytes that this routine grew from empty (null): the capacity doubles each
 * time the count reaches a power of two, so appending n entries costs
 * O(n). False, with the array untouched, when the count is negative or
 * INT_MAX, the bytes would overflow, or memory is short. */
bool myth_GrowArray(void **pp_array, int i_count, size_t i_size);
template <typename T> static inline bool myth_Grow(T **pp_array, int i_count)
{
    void *p = *pp_array;
    if (!myth_GrowArray(&p, i_count, sizeof(T)))
        return false;
    *pp_array = (T *)p;
    return true;
}

/* ---- framing and tokens (myth_proto.cpp) ---- */
int myth_WriteCommand(zem_object_t *p_access, int fd, const char *psz_fmt, ...)
    ZEM_FORMAT(3, 4);
int myth_vWriteCommand(zem_object_t *p_access, int fd, const char *psz_fmt, va_list args)
    ZEM_FORMAT(3, 0);
int myth_ReadCommand(zem_object_t *p_access, int fd, int *pi_len, char **ppsz_answer);
/* myth_ReadCommand for a frame of at most i_max payload bytes: a longer one
 * is read and dropped in small pieces, within the same time limit, and gives
 * 0 with a null *ppsz_answer and *pi_len set to its length, so the
 * connection stays in step while nothing large is allocated. */
int myth_ReadFrameAtMost(zem_object_t *p_access, int fd, int i_max, int *pi_len,
                         char **ppsz_answer);
/* True when fd has bytes (or its end) waiting to be read now; never blocks
 * and is not a host call. */
bool myth_Pending(int fd);
char *myth_token(char *psz_params, int i_len, int i_index);
/* True when bytes wait to be read on fd now (never waits, reads nothing):
 * on a data connection with every granted byte read, bytes the backend had
 * no grant for. */
bool myth_BytesWaiting(int fd);
int myth_count_tokens(char *psz_params, int i_len);

/* ---- list replies (myth_proto.cpp) ----
 * A list reply: token 0 the row count R, then R rows of F fields, F = (token
 * count - 1) / R. A count of 0 or less, or one so large that F is 0, is a list
 * without rows. Fields are read through a forward cursor, so reading a row's
 * fields in any order and the rows in order costs one pass over the reply. */
typedef struct myth_list_t {
    char *psz_params;  /* the reply buffer, not owned */
    int i_len;         /* its payload length */
    int i_rows;        /* rows, 0 when none */
    int i_fields;      /* fields per row, 0 when there are no rows */
    int i_row_tok;     /* cursor: first token of the row last entered */
    int i_row_pos;     /*   and its byte offset (-1: cursor not set) */
    int i_cur_tok;     /* cursor: last token reached */
    int i_cur_pos;     /*   and its byte offset */
} myth_list_t;
void myth_list_Init(myth_list_t *p_list, char *psz_params, int i_len);
/* The walk over one record that follows the reply's first token (the reply
 * to QUERY_RECORDING, "OK" and the record's fields): a list of one row of
 * every token after the first, or without rows when there are none. */
void myth_list_InitRecord(myth_list_t *p_list, char *psz_params, int i_len);
/* Field k of row r: never null; a field the reply lacks is the empty text. */
char *myth_list_Field(myth_list_t *p_list, int i_row, int i_field);

/* ---- URL (myth_proto.cpp) ---- */
int parseURL(zem_url_t *url, const char *path);

#endif
