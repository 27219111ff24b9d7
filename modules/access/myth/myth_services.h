/*
 * myth_services.h: the backend's Services API (HTTP and JSON) and the byte
 * offsets of commercial breaks.
 *
 * Units:
 *   myth_cmd_services.cpp  where the Services listen (asked over the
 *                          protocol), one function per Services call, and
 *                          the JSON readers of their answers
 *   myth_breaks.cpp        the byte offset of each break, best source first
 * Their users: the stream access module (the breaks of a recording) and the
 * channel list discovery (myth_channels.cpp, declared in myth_sd.h).
 */
#ifndef MYTH_SERVICES_H
#define MYTH_SERVICES_H

#include "myth_cmd.h"

/* Services port when the backend does not say (its BackendStatusPort). */
#define MYTH_SERVICES_DEFAULT_PORT 6544
/* The largest Services answer read: a cut list or seek table of a long
 * recording and a channel list of a large installation fit well below. */
#define MYTH_SERVICES_MAX_BODY (2 * 1024 * 1024)
/* Entries of one answer kept at most (cuttings, seek-table rows, channels);
 * the rest is dropped. */
#define MYTH_SERVICES_MAX_ENTRIES 100000

/* Where a backend's Services listen. */
typedef struct myth_services_t {
    char sz_host[ZEM_NI_MAXNUMERICHOST + 2]; /* numeric address, IPv6 in brackets */
    int i_port;                              /* 1 to 65535 */
} myth_services_t;

/* One row of a cut list or a seek table: Mark (a mark type for a cut list,
 * a frame for a seek table) and Offset (bytes). */
typedef struct myth_mark_t {
    int64_t i_mark;
    int64_t i_offset;
} myth_mark_t;

/* One channel of the backend; every text owned, never null. */
typedef struct myth_channel_t {
    char *psz_chanid;
    char *psz_channum;
    char *psz_callsign;
    char *psz_name;
} myth_channel_t;

/* The recording a Services call is about: its recorded id (empty or null
 * when the record has none), else its channel id and recording start (Unix
 * seconds). Texts borrowed; only decimal digits ever go into a URL. */
typedef struct myth_recording_key_t {
    const char *psz_recordedid;
    const char *psz_chanid;
    const char *psz_recstart;
} myth_recording_key_t;

/* ---- JSON readers (myth_cmd_services.cpp) ----
 * Pure functions of an answer's bytes (p_json, i_len; need not be
 * terminated). Numbers are read both bare and quoted; a number that is not
 * an integer, or does not fit 64 bits, makes its entry none. Entries beyond
 * i_max are dropped. On success the array (from malloc; the caller frees it,
 * channels with myth_channels_Free; null when empty) and its count. 0, or
 * ZEM_EGENERIC for text that is not JSON of the answer's shape (nothing
 * written), ZEM_ENOMEM on lack of memory (nothing left allocated). */

/* {"CutList":{"Cuttings":[{"Mark":…,"Offset":…},…]}} */
int myth_json_Marks(const char *p_json, size_t i_len, int i_max, myth_mark_t **pp_marks,
                    int *pi_count);
/* {"ChannelInfoList":{"ChannelInfos":[{"ChanId","ChanNum","CallSign",
 * "ChannelName"},…]}}; an entry without a channel id is none. */
int myth_json_Channels(const char *p_json, size_t i_len, int i_max,
                       myth_channel_t **pp_channels, int *pi_count);
void myth_channels_Free(myth_channel_t *p_channels, int i_count);

/* ---- Services calls (myth_cmd_services.cpp) ----
 * Each asks one call of the Services of p_svc, in JSON, and reads the
 * answer with the readers above. 0 on an answer of the call's shape;
 * ZEM_EGENERIC when the call failed (no answer, an HTTP error, a body over
 * MYTH_SERVICES_MAX_BODY) or the answer is not of its shape, each logged at
 * debug level; ZEM_ENOMEM. *pi_status (may be null) gets the HTTP status, 0
 * when none came. */

/* The Services at port i_port of the backend at psz_address (numeric
 * text; IPv6 goes in brackets). ZEM_EGENERIC for an address that is not
 * numeric text or a port outside 1-65535. */
int myth_services_At(const char *psz_address, int i_port, myth_services_t *p_svc);
/* Where the Services of the backend on fd listen: its host name
 * (QUERY_HOSTNAME), then that host's BackendStatusPort (QUERY_SETTING);
 * MYTH_SERVICES_DEFAULT_PORT when the setting is not answered or is not a
 * port. psz_address is the backend's numeric address (the peer of fd);
 * psz_hostname its host name when the caller knows it already (null: it is
 * asked). ZEM_EGENERIC for an address that is not numeric text and when the
 * backend does not answer its host name. */
int myth_services_Locate(zem_object_t *p_obj, int fd, const char *psz_address,
                         const char *psz_hostname, myth_services_t *p_svc);
/* Dvr/GetRecordedCommBreak with OffsetType=Position: Mark the type (4, 5),
 * Offset bytes, in the backend's order. */
int myth_svc_CommBreakBytes(zem_object_t *p_obj, const myth_services_t *p_svc,
                            const myth_recording_key_t *p_key, myth_mark_t **pp_marks,
                            int *pi_count, int *pi_status);
/* Dvr/GetRecordedSeek with OffsetType=BYTES: Mark a frame, Offset bytes.
 * Needs the recorded id (ZEM_EGENERIC without one, nothing asked). */
int myth_svc_SeekBytes(zem_object_t *p_obj, const myth_services_t *p_svc,
                       const myth_recording_key_t *p_key, myth_mark_t **pp_marks, int *pi_count,
                       int *pi_status);
/* Channel/GetChannelInfoList. */
int myth_svc_Channels(zem_object_t *p_obj, const myth_services_t *p_svc,
                      myth_channel_t **pp_channels, int *pi_count, int *pi_status);

/* ---- break offsets (myth_breaks.cpp) ---- */

/* What the byte offsets of a recording's breaks are placed from. */
typedef struct myth_breaks_ctx_t {
    int fd_cmd;                   /* the stream's command connection */
    const myth_forms_t *p_forms;  /* its settled forms */
    myth_recording_key_t key;     /* the recording */
    uint64_t i_size;              /* bytes, 0 when unknown */
    int64_t i_duration;           /* seconds (recording end - start), 0 or less when unknown */
    /* Reads the first bytes of the recording into p_buf (i_len bytes at
     * most); the count read, 0 or less when none. Null: the head cannot be
     * read (no frame rate, so no estimate). */
    int (*pf_read_head)(void *p_opaque, uint8_t *p_buf, int i_len);
    /* The recording's time map, opened on the first call (null: there is
     * none to be had, or no such callback). Null: no time map. */
    struct myth_timemap_t *(*pf_timemap)(void *p_opaque);
    /* Called once the time map's reads are over: the stream's transfer
     * goes back where it was, with no reply awaited on the command
     * connection (the other sources ask on it). Null: nothing to do. */
    void (*pf_timemap_done)(void *p_opaque);
    void *p_opaque;
    const char *psz_address;      /* the backend's numeric address */
    const char *psz_hostname;     /* its MythTV host name when known, else null (asked) */
    int i_port;                   /* the port of its protocol, 0 when unknown */
} myth_breaks_ctx_t;

/* Where one break's offset came from; the values are the host's. */
typedef struct myth_place_t {
    int64_t i_offset; /* bytes; meaningless when i_source is ZEM_SEEKPOINT_UNSAID */
    int i_source;     /* zem_seekpoint_source_e; UNSAID: no offset could be had */
    int64_t i_time;   /* microseconds from the start, -1 when no frame rate is known */
} myth_place_t;

/* Places each of the i_count breaks (in their order) into p_places (the
 * caller's array of i_count entries), best source first: the protocol's
 * seek-table query (while the backend answers it); the recording's time map
 * (the key frame at or before the break's frame, by its timestamps); the
 * Services cut list in bytes where the forms have it and it lists exactly
 * these breaks; the Services seek table mapped through the frames; an
 * estimate from the frame, the frame rate of the first video sequence
 * header, the size and the duration. A break none of them places is UNSAID.
 * Once a seek-table reply was lost (the command connection is out of step),
 * no other source is asked. Each break's time is that of its key frame where
 * the time map placed it, else its frame at the rate the map or the head
 * gave. */
void myth_breaks_Place(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                       const myth_break_t *p_breaks, int i_count, myth_place_t *p_places);

/* The frame rate of the first MPEG video sequence header in p_buf (any
 * container: the bytes are searched), in frames per 1000 s; 0 when there is
 * none with a valid rate. */
int64_t myth_FrameRateMilli(const uint8_t *p_buf, size_t i_len);
/* The estimated byte of frame i_frame: i_frame / rate as a share of
 * i_duration seconds of i_size bytes, clamped to the recording. False when
 * a figure is unknown (0) or negative. */
bool myth_EstimateOffset(int64_t i_frame, int64_t i_rate_milli, uint64_t i_size,
                         int64_t i_duration, int64_t *pi_offset);

#endif
