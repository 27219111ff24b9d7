/*
 * myth.h: the plug-in's private records and the prototypes its units share.
 *
 * Units: myth_proto.cpp (framing, tokens, list walk, numbers, URL parse,
 * connect and handshake), myth_access.cpp (the stream access module),
 * myth_sd.cpp (the library discovery and its probe), myth_entry.cpp (the
 * entry function). Only the entry functions leave the library.
 *
 * The protocol version a connection settled decides the forms of what goes
 * over it: the version tables and record layouts live in myth_proto.cpp,
 * and every consumer asks them by meaning rather than by position.
 */
#ifndef MYTH_H
#define MYTH_H

/* System headers first: the test build reroutes the allocator below them. */
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef MYTH_TEST_ALLOC
#include "myth_test_alloc.h"
#endif

#include "zem_access.h"
#include "zem_common.h"
#include "zem_input.h"
#include "zem_network.h"
#include "zem_plugin.h"
#include "zem_services_discovery.h"
#include "zem_threads.h"
#include "zem_url.h"

#define MODULE_STRING "access_myth"

#define msg_Info(o, ...) msg_Generic(o, ZEM_MSG_INFO, MODULE_STRING, __VA_ARGS__)
#define msg_Err(o, ...) msg_Generic(o, ZEM_MSG_ERR, MODULE_STRING, __VA_ARGS__)
#define msg_Warn(o, ...) msg_Generic(o, ZEM_MSG_WARN, MODULE_STRING, __VA_ARGS__)
#define msg_Dbg(o, ...) msg_Generic(o, ZEM_MSG_DBG, MODULE_STRING, __VA_ARGS__)

/* Protocol version offered first by every module instance. */
#define MYTH_PROTO_FIRST 56
/* Backend port when a URL names none. */
#define MYTH_DEFAULT_PORT 6543
/* The longest payload the 8-digit length field can carry, plus one. */
#define MYTH_MAX_PAYLOAD 100000000

/* Protocol state of one module instance; first member of both private records. */
typedef struct myth_sys_t {
    int myth_proto_version;    /* offered next; after a handshake, the one settled */
    char file_transfer_id[10]; /* backend's transfer id, at most 9 chars, terminated */
    char sz_remote_ip[64];     /* numeric address of the peer of the last connection */
    char sz_local_ip[64];      /* numeric address of this end of the last connection */
} myth_sys_t;

/* State of one open stream, the access object's p_sys. */
struct access_sys_t {
    myth_sys_t myth;                  /* shared by both connections */
    zem_url_t url;                    /* parsed backend URL, owns its copies */
    int fd_cmd;                       /* command connection, -1 while not open */
    int fd_data;                      /* data connection, -1 while not open */
    int i_data_to_be_read;            /* granted bytes not read yet, >= 0 */
    mtime_t i_filesize_last_updated;  /* host clock of the last size refresh, 0 at open */
    char *psz_basename;               /* owned path name of the recording's row, or null */
    bool b_eofing;                    /* the backend granted nothing: drain and end */
    /* A recording still being written (protocols from 80): grants of 0 are
     * waited out instead of ending the stream. */
    bool b_size_grew;                 /* the last size refresh found it larger */
    bool b_zero_run;                  /* the last grant was 0 and the stream goes on */
    mtime_t i_zero_since;             /* host clock of the run's start or its last growth */
    mtime_t i_zero_start;             /* host clock of the run's start */
    int i_titles;                     /* entries of titles */
    input_title_t **titles;           /* owned; null when i_titles is 0 */
};

/* State of one opening of the discovery, the discovery object's p_sys. */
struct services_discovery_sys_t {
    myth_sys_t myth;      /* protocol state of the pass's connection */
    zem_thread_t thread;  /* the worker running SDRun */
};

/* ---- numbers from the wire (myth_proto.cpp) ----
 * What atoi and atoll give on this platform, without undefined behaviour:
 * leading white space, an optional sign, decimal digits up to the first other
 * byte; out-of-range text saturates, then the int keeps the low 32 bits. */
int myth_atoi(const char *psz);
int64_t myth_atoll(const char *psz);

/* ---- framing and tokens (myth_proto.cpp) ---- */
int myth_WriteCommand(zem_object_t *p_access, void *p_sys, int fd, const char *psz_fmt, ...)
    ZEM_FORMAT(4, 5);
int myth_ReadCommand(zem_object_t *p_access, void *p_sys, int fd, int *pi_len,
                     char **ppsz_answer);
char *myth_token(char *psz_params, int i_len, int i_index);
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
/* Field k of row r: never null; a field the reply lacks is the empty text. */
char *myth_list_Field(myth_list_t *p_list, int i_row, int i_field);

/* ---- protocol versions (myth_proto.cpp) ----
 * The versions this client can speak: 56 (0.23), 23056 (0.23.1, numbered
 * apart), and every version from 57 to 91 (91 is what every backend from 29
 * on speaks). From 62 on a backend takes an offer only with the version's
 * token: "MYTH_PROTO_VERSION 91 BuzzOff". */
#define MYTH_PROTO_NEWEST 91
#define MYTH_PROTO_0_23_1 23056
/* True for 56 to 91 and 23056. */
bool myth_proto_Known(int i_version);
/* The token a backend of that version demands after the number, a static
 * text (UTF-8 at 86 and 87); null for a version that has none (56, 23056,
 * 57 to 61) and for a version this client does not know. */
const char *myth_proto_Token(int i_version);

/* ---- recording record layouts (myth_proto.cpp) ----
 * A recording travels as a run of fields (a row of the recording list, the
 * record after "OK" in the reply to QUERY_RECORDING). Which field sits where
 * changed with the protocol; these calls give a field's index by meaning for
 * a negotiated version. Layouts: 56 and 23056; 57-66; 67-75; 76-77; 78;
 * 79-81; 82-85; 86-91. */
enum myth_field_e {
    MYTH_FIELD_TITLE,
    MYTH_FIELD_SUBTITLE,
    MYTH_FIELD_DESCRIPTION,
    MYTH_FIELD_CATEGORY,
    MYTH_FIELD_CHANID,
    MYTH_FIELD_CHANNUM,      /* the channel number as the user dials it */
    MYTH_FIELD_CALLSIGN,
    MYTH_FIELD_CHANNAME,
    MYTH_FIELD_PATHNAME,
    MYTH_FIELD_FILESIZE,     /* at 56 and 23056 the high half; else the whole size */
    MYTH_FIELD_FILESIZE_LOW, /* the low half, at 56 and 23056 only */
    MYTH_FIELD_STARTTS,      /* the show's scheduled start, Unix seconds */
    MYTH_FIELD_ENDTS,
    MYTH_FIELD_HOSTNAME,     /* the MythTV host name of the recording's backend */
    MYTH_FIELD_RECSTARTTS,   /* the recording's own start, Unix seconds */
    MYTH_FIELD_RECENDTS,
    MYTH_FIELD_MAX           /* number of meanings; not a field */
};
/* The 0-based index of the field within a record of that version; -1 when
 * the version is not known, the field is out of range, or that layout has no
 * such field (the low size half from 57 on). */
int myth_layout_Field(int i_version, enum myth_field_e i_field);
/* The number of fields in a record of that version; 0 when it is not known. */
int myth_layout_Count(int i_version);
/* The file size of row i_row of a recording list in that version's layout:
 * two signed 32-bit halves joined with the low half's bit pattern at 56 and
 * 23056, one decimal field from 57 (read as atoll reads it; a negative value
 * reads as 0). A list that lacks the row or field, text without digits and an
 * unknown version give 0. p_list may be null (0). Never writes. */
uint64_t myth_list_FileSize(myth_list_t *p_list, int i_row, int i_version);
/* The same for a record that starts at token i_first of a marked reply
 * buffer, e.g. 1 in the reply to QUERY_RECORDING ("OK" first). A null buffer
 * or a negative i_first gives 0. */
uint64_t myth_record_FileSize(char *psz_params, int i_len, int i_first, int i_version);

/* ---- URL and connection (myth_proto.cpp) ---- */
int parseURL(zem_url_t *url, const char *path);
/* Connects, negotiates and announces. Returns the socket (never 0), or 0. */
int myth_Connect(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url, bool b_fd_data);

/* ---- stream access (myth_access.cpp) ---- */
int InOpen(zem_object_t *p_this);
void InClose(zem_object_t *p_this);
int ConnectFD(zem_object_t *p_access, access_sys_t *p_sys, bool b_fd_data);
void GetCutList(access_t *p_access, access_sys_t *p_sys, char *psz_channel,
                char *psz_starttime);
ssize_t Read(access_t *p_access, uint8_t *p_buffer, size_t i_len);
int Seek(access_t *p_access, int64_t i_pos);
int _Seek(zem_object_t *p_access, access_sys_t *p_sys, int64_t i_pos);
int Control(access_t *p_access, int i_query, va_list args);

/* ---- library discovery (myth_sd.cpp) ---- */
int zem_sd_probe_Open(zem_object_t *p_this);
int SDOpen(zem_object_t *p_this);
void SDClose(zem_object_t *p_this);
void *SDRun(void *data);

/* ---- entry (myth_entry.cpp) ---- */
extern "C" {
ZEM_API int zem_entry__1_1_0g(module_t *p_module);
ZEM_API const char *zem_entry_copyright__1_1_0g(void);
ZEM_API const char *zem_entry_license__1_1_0g(void);
}

#endif
