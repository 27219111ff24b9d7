/*
 * zem_access.h: the access object through which the host reads a stream.
 */
#ifndef ZEM_ACCESS_H
#define ZEM_ACCESS_H

#include "zem_common.h"
#include "zem_input.h"

#include <stdarg.h>

ZEM_EXTERN_C_BEGIN

typedef struct access_t access_t;
typedef struct access_sys_t access_sys_t;
typedef struct block_t block_t;
typedef struct module_t module_t;

/* Bits of info.i_update. */
#define INPUT_UPDATE_SIZE 0x0001
#define INPUT_UPDATE_TITLE 0x0010
#define INPUT_UPDATE_SEEKPOINT 0x0020
#define INPUT_UPDATE_META 0x0040

/* Queries of pf_control; the arguments each takes from the list:
 * ACCESS_CAN_*: bool *;  ACCESS_GET_PTS_DELAY: int64_t *;
 * ACCESS_GET_TITLE_INFO: input_title_t ***, int *, int *, int *;
 * ACCESS_GET_RESUME: int64_t * (byte), int64_t * (microseconds, -1 when unknown),
 *   int * (zem_resume_source_e); refused when the stream has no resume position;
 * ACCESS_SET_PAUSE_STATE: int (read as bool);  ACCESS_SET_TITLE, ACCESS_SET_SEEKPOINT: int;
 * ACCESS_GET_LENGTH: int64_t * (microseconds);  ACCESS_GET_MEDIA: zem_media_t *;
 * ACCESS_GET_TIME_BYTE: int64_t (microseconds from the start), int64_t * (the byte of the
 * key frame at or before that time), int64_t * (its time, microseconds). A module that
 * cannot answer the last says why in an error message. */
enum access_query_e {
    ACCESS_CAN_SEEK = 0,
    ACCESS_CAN_FASTSEEK = 1,
    ACCESS_CAN_PAUSE = 2,
    ACCESS_CAN_CONTROL_PACE = 3,
    ACCESS_GET_PTS_DELAY = 257,
    ACCESS_GET_TITLE_INFO = 258,
    ACCESS_GET_META = 259,
    ACCESS_GET_CONTENT_TYPE = 260,
    ACCESS_GET_SIGNAL = 261,
    ACCESS_GET_RESUME = 262,
    ACCESS_GET_LENGTH = 263,
    ACCESS_GET_MEDIA = 264,
    ACCESS_GET_TIME_BYTE = 265,
    ACCESS_SET_PAUSE_STATE = 512,
    ACCESS_SET_TITLE = 513,
    ACCESS_SET_SEEKPOINT = 514,
    ACCESS_SET_PRIVATE_ID_STATE = 4096,
    ACCESS_SET_PRIVATE_ID_CA = 4097,
    ACCESS_GET_PRIVATE_ID_STATE = 4098,
};

/* Where a stream's resume position comes from. */
enum zem_resume_source_e {
    ZEM_RESUME_LASTPLAYPOS = 1, /* where the backend's player last stopped */
    ZEM_RESUME_BOOKMARK = 2,    /* the bookmark the viewer (or a client) set */
};

/* What a stream holds, for ACCESS_GET_MEDIA: its first video and audio
 * streams; a member that is not known is 0 (a name: empty). */
typedef struct zem_media_t {
    bool b_video;
    char psz_vcodec[32];
    int i_width, i_height;
    int i_fps_num, i_fps_den;
    bool b_audio;
    char psz_acodec[32];
    int i_rate, i_channels;
} zem_media_t;

struct access_t {
    zem_object_t obj;       /* kind ZEM_OBJECT_ACCESS; its parent is the input */

    module_t *p_module;     /* the module that opened it (host's) */
    char *psz_access;       /* the shortcut the input was opened through (host's) */
    char *psz_path;         /* the text after "scheme://" (host's), may be null */

    ssize_t (*pf_read)(access_t *, uint8_t *, size_t); /* bytes, 0 at the end, <0 on failure */
    block_t *(*pf_block)(access_t *);                  /* null when pf_read is used */
    int (*pf_seek)(access_t *, int64_t);               /* byte position; 0 or an error */
    int (*pf_control)(access_t *, int, va_list);       /* access_query_e */

    struct {
        unsigned int i_update;  /* INPUT_UPDATE_* bits the module set */
        uint64_t i_size;        /* bytes, 0 when unknown */
        uint64_t i_pos;         /* bytes returned so far from the start */
        bool b_eof;             /* the stream has ended */
        int i_title;            /* current title */
        int i_seekpoint;        /* current seekpoint of the current title */
    } info;

    access_sys_t *p_sys;    /* the module's private state */
};

ZEM_EXTERN_C_END

#endif
