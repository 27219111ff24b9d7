/*
 * zem_input.h: inputs, playlist items, titles and seekpoints.
 *
 * The title and seekpoint routines are part of the interface and live here as
 * inline functions; everything else is implemented by the host core.
 */
#ifndef ZEM_INPUT_H
#define ZEM_INPUT_H

#include "zem_common.h"

#include <string.h>

ZEM_EXTERN_C_BEGIN

/* Where a seekpoint's byte offset came from. */
typedef enum zem_seekpoint_source_e {
    ZEM_SEEKPOINT_UNSAID = 0,   /* the module does not say (the start of a stream) */
    ZEM_SEEKPOINT_INDEX,        /* the server's index of the stream, asked by the module */
    ZEM_SEEKPOINT_SERVER,       /* the server gave the byte position itself */
    ZEM_SEEKPOINT_INDEX_MAPPED, /* mapped by the module through the server's whole index */
    ZEM_SEEKPOINT_ESTIMATED,    /* estimated: may lie off the true position */
    ZEM_SEEKPOINT_TIMESTAMPS,   /* found by the module from the stream's own timestamps */
} zem_seekpoint_source_e;

/* A navigation point of a title. */
typedef struct seekpoint_t {
    int64_t i_byte_offset;  /* bytes from the start of the stream, -1 when unknown */
    int64_t i_time_offset;  /* microseconds, -1 when unknown */
    char *psz_name;         /* owned, or null */
    int i_level;            /* 0 for a top-level point */
    int i_source;           /* zem_seekpoint_source_e of i_byte_offset */
} seekpoint_t;

/* A title of a stream with its seekpoints. */
typedef struct input_title_t {
    char *psz_name;          /* owned, or null */
    bool b_menu;             /* the title is a menu */
    int64_t i_length;        /* microseconds, 0 when unknown */
    int64_t i_size;          /* bytes, 0 when unknown */
    int i_seekpoint;         /* entries of seekpoint */
    seekpoint_t **seekpoint; /* owned array of owned points, null when empty */
} input_title_t;

/* A fresh seekpoint: both offsets -1, level 0, no name, source unsaid. Null
 * on lack of memory. */
static inline seekpoint_t *zem_seekpoint_New(void)
{
    seekpoint_t *point = (seekpoint_t *)malloc(sizeof(*point));
    if (point == NULL)
        return NULL;
    point->i_byte_offset = -1;
    point->i_time_offset = -1;
    point->psz_name = NULL;
    point->i_level = 0;
    point->i_source = ZEM_SEEKPOINT_UNSAID;
    return point;
}

static inline void zem_seekpoint_Delete(seekpoint_t *point)
{
    if (point == NULL)
        return;
    free(point->psz_name);
    free(point);
}

/* A copy of a seekpoint: its name, time offset, byte offset and its source;
 * the level is not taken over. Null on lack of memory (nothing is left allocated). */
static inline seekpoint_t *zem_seekpoint_Duplicate(const seekpoint_t *src)
{
    seekpoint_t *point = zem_seekpoint_New();
    if (point == NULL)
        return NULL;
    if (src->psz_name != NULL) {
        point->psz_name = zem_strdup(src->psz_name);
        if (point->psz_name == NULL) {
            free(point);
            return NULL;
        }
    }
    point->i_time_offset = src->i_time_offset;
    point->i_byte_offset = src->i_byte_offset;
    point->i_source = src->i_source;
    return point;
}

/* A fresh title: no name, not a menu, length and size 0, no seekpoints. */
static inline input_title_t *zem_input_title_New(void)
{
    input_title_t *title = (input_title_t *)malloc(sizeof(*title));
    if (title == NULL)
        return NULL;
    title->psz_name = NULL;
    title->b_menu = false;
    title->i_length = 0;
    title->i_size = 0;
    title->i_seekpoint = 0;
    title->seekpoint = NULL;
    return title;
}

/* Releases a title with its name, its seekpoints and their array. */
static inline void zem_input_title_Delete(input_title_t *title)
{
    if (title == NULL)
        return;
    for (int i = 0; i < title->i_seekpoint; i++)
        zem_seekpoint_Delete(title->seekpoint[i]);
    free(title->seekpoint);
    free(title->psz_name);
    free(title);
}

/* A deep copy of a title. Null on lack of memory (nothing is left allocated). */
static inline input_title_t *zem_input_title_Duplicate(const input_title_t *src)
{
    input_title_t *dup = zem_input_title_New();
    if (dup == NULL)
        return NULL;
    if (src->psz_name != NULL) {
        dup->psz_name = zem_strdup(src->psz_name);
        if (dup->psz_name == NULL) {
            zem_input_title_Delete(dup);
            return NULL;
        }
    }
    dup->b_menu = src->b_menu;
    dup->i_length = src->i_length;
    dup->i_size = src->i_size;
    if (src->i_seekpoint > 0) {
        dup->seekpoint =
            (seekpoint_t **)calloc((size_t)src->i_seekpoint, sizeof(*dup->seekpoint));
        if (dup->seekpoint == NULL) {
            zem_input_title_Delete(dup);
            return NULL;
        }
        for (int i = 0; i < src->i_seekpoint; i++) {
            dup->seekpoint[i] = zem_seekpoint_Duplicate(src->seekpoint[i]);
            if (dup->seekpoint[i] == NULL) {
                dup->i_seekpoint = i;
                zem_input_title_Delete(dup);
                return NULL;
            }
        }
        dup->i_seekpoint = src->i_seekpoint;
    }
    return dup;
}

/* The input that an access object belongs to, and its playlist item. */
typedef struct input_thread_t input_thread_t;
typedef struct input_item_t input_item_t;

/* Item types. */
typedef enum input_item_type_e {
    ITEM_TYPE_UNKNOWN = 0,
    ITEM_TYPE_FILE,
    ITEM_TYPE_DIRECTORY,
    ITEM_TYPE_DISC,
    ITEM_TYPE_CDDA,
    ITEM_TYPE_CARD,
    ITEM_TYPE_NET,
    ITEM_TYPE_PLAYLIST,
    ITEM_TYPE_NODE,
    ITEM_TYPE_NUMBER
} input_item_type_e;

/* Meta types. */
typedef enum zem_meta_type_t {
    zem_meta_Title = 0,
    zem_meta_Artist = 1,
    zem_meta_Genre = 2,
    zem_meta_Copyright = 3,
    zem_meta_Album = 4,
    zem_meta_TrackNumber = 5,
    zem_meta_Description = 6,
    zem_meta_Rating = 7,
    zem_meta_Date = 8,
    zem_meta_Setting = 9,
    zem_meta_URL = 10,
    zem_meta_Language = 11,
    zem_meta_NowPlaying = 12,
    zem_meta_Publisher = 13,
    zem_meta_EncodedBy = 14,
    zem_meta_ArtworkURL = 15,
    zem_meta_TrackID = 16
} zem_meta_type_t;
#define ZEM_META_TYPE_COUNT 17

/* A new item with one reference for the caller; the host copies every text.
 * i_duration in microseconds, -1 when unknown. Null on failure. */
ZEM_API input_item_t *input_item_NewWithType(zem_object_t *p_this, const char *psz_uri,
                                             const char *psz_name, int i_options,
                                             const char *const *ppsz_options,
                                             unsigned i_option_flags, mtime_t i_duration,
                                             int i_type);
#define input_item_NewWithType(o, u, n, c, opts, f, d, t) \
    input_item_NewWithType(ZEM_OBJECT(o), u, n, c, opts, f, d, t)
ZEM_API void input_item_SetMeta(input_item_t *p_item, zem_meta_type_t meta,
                                const char *psz_value);
ZEM_API void input_item_SetDuration(input_item_t *p_item, mtime_t i_duration);
/* Adds an information entry to an item, shown with it in the playlist: the
 * category, the entry's name, and its value formatted from psz_format and
 * the values after it (as INPUT_ADD_INFO formats them). An entry of the
 * same category and name is replaced. 0, ZEM_ENOMEM, or ZEM_EGENERIC when
 * a text is null. */
ZEM_API int input_item_AddInfo(input_item_t *p_item, const char *psz_category,
                               const char *psz_name, const char *psz_format, ...);
/* Drops one reference of an item. */
ZEM_API void zem_release(input_item_t *p_item);

#define input_item_SetDescription(i, v) input_item_SetMeta(i, zem_meta_Description, v)
#define input_item_SetGenre(i, v) input_item_SetMeta(i, zem_meta_Genre, v)
#define input_item_SetAlbum(i, v) input_item_SetMeta(i, zem_meta_Album, v)
#define input_item_SetArtworkURL(i, v) input_item_SetMeta(i, zem_meta_ArtworkURL, v)
#define input_item_SetDate(i, v) input_item_SetMeta(i, zem_meta_Date, v)

/* The input's item; no new reference. */
ZEM_API input_item_t *input_GetItem(input_thread_t *p_input);

/* Queries of input_Control. Argument types:
 * INPUT_SET_POSITION: double, 0 to 1;
 * INPUT_ADD_INFO: const char *category, const char *name, const char *format, values;
 * INPUT_SET_NAME: const char *. */
enum input_query_e {
    INPUT_GET_POSITION = 0,
    INPUT_SET_POSITION = 1,
    INPUT_ADD_INFO = 13,
    INPUT_SET_NAME = 18,
};
ZEM_API int input_Control(input_thread_t *p_input, int i_query, ...);

ZEM_EXTERN_C_END

#endif
