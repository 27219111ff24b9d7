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

/* Releases that speak this protocol version or a later one may serve a
 * newer Services server beside the old one, at the status port + this
 * (MythTV 32 and 33 do; from 34 the newer server is on the status port
 * itself, and at + this again). */
#define MYTH_SERVICES_NEWER_FROM 91
#define MYTH_SERVICES_NEWER_OFFSET 200

/* Where a backend's Services listen. */
typedef struct myth_services_t {
    char sz_host[ZEM_NI_MAXNUMERICHOST + 2]; /* numeric address, IPv6 in brackets */
    int i_port;                              /* 1 to 65535: the status port */
    /* Where a call the status port lacks is asked next, 0: nowhere. */
    int i_newer_port;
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

/* The scalar member psz_name of the answer's top object, as text
 * ({"String":"…"}, {"long":"…"} or bare, {"bool":true} or "true"): a string
 * as it is, an integer as its decimal, a boolean as "true" or "false"; into
 * *ppsz_text (from malloc; the caller frees it). ZEM_EGENERIC when the
 * member is absent, of another kind or holds a NUL. */
int myth_json_Value(const char *p_json, size_t i_len, const char *psz_name, char **ppsz_text);
/* {"CutList":{"Cuttings":[{"Mark":…,"Offset":…},…]}} */
int myth_json_Marks(const char *p_json, size_t i_len, int i_max, myth_mark_t **pp_marks,
                    int *pi_count);
/* {"ChannelInfoList":{"ChannelInfos":[{"ChanId","ChanNum","CallSign",
 * "ChannelName"},…]}}; an entry without a channel id is none. */
int myth_json_Channels(const char *p_json, size_t i_len, int i_max,
                       myth_channel_t **pp_channels, int *pi_count);
void myth_channels_Free(myth_channel_t *p_channels, int i_count);
/* {"long":N}, N bare or quoted, into *pi_value. */
int myth_json_Long(const char *p_json, size_t i_len, int64_t *pi_value);

/* ---- Services calls (myth_cmd_services.cpp) ----
 * Each asks one call of the Services of p_svc, in JSON, and reads the
 * answer with the readers above. 0 on an answer of the call's shape;
 * ZEM_EGENERIC when the call failed (no answer, an HTTP error, a body over
 * MYTH_SERVICES_MAX_BODY) or the answer is not of its shape, each logged at
 * debug level; ZEM_ENOMEM. *pi_status (may be null) gets the HTTP status, 0
 * when none came. */

/* The Services at port i_port of the backend at psz_address (numeric
 * text; IPv6 goes in brackets), no newer server. ZEM_EGENERIC for an
 * address that is not numeric text or a port outside 1-65535. */
int myth_services_At(const char *psz_address, int i_port, myth_services_t *p_svc);
/* Sets where the newer server may be for a backend that settled protocol
 * i_version: the status port + MYTH_SERVICES_NEWER_OFFSET from
 * MYTH_SERVICES_NEWER_FROM on, else none. */
void myth_services_Newer(myth_services_t *p_svc, int i_version);
/* What an error answer's body says, as one line of printable ASCII into
 * psz_out (i_size bytes, at least 1; empty when it says nothing): the old
 * server's XML <errorDescription>, the newer server's HTML <title>, else
 * its first <p>. */
void myth_services_Reason(const char *p_body, size_t i_len, char *psz_out, size_t i_size);
/* Where the Services of the backend on fd listen: its host name
 * (QUERY_HOSTNAME), then that host's BackendStatusPort (QUERY_SETTING);
 * MYTH_SERVICES_DEFAULT_PORT when the setting is not answered or is not a
 * port. psz_address is the backend's numeric address (the peer of fd);
 * psz_hostname its host name when the caller knows it already (null: it is
 * asked). ZEM_EGENERIC for an address that is not numeric text and when the
 * backend does not answer its host name. */
int myth_services_Locate(zem_object_t *p_obj, int fd, const char *psz_address,
                         const char *psz_hostname, myth_services_t *p_svc);
/* One call psz_path ("Dvr/GetRecordedCommBreak") with the parameters
 * psz_params ("A=1&B=2", already in form encoding; may be null): GET with
 * them as the query for a call whose name starts with "Get", else POST with
 * them as the form. When the status port answers that it lacks the call
 * (404, 405, 501) or, with pf_fits (may be null), an answer of status 2xx
 * that pf_fits does not take, the newer server is asked (i_newer_port). A
 * 401 makes one login for the process to that server (Myth/LoginUser with
 * the settings myth-services-user and myth-services-password) and the call
 * again with its token in Authorization; without a user, or when the login
 * is refused, one warning says so for the process, and the call fails with
 * *pi_status 401. 0 with the body of a 2xx answer in *pp_body (*pi_body
 * bytes and a zero byte; the caller frees it); ZEM_EGENERIC (the reason of
 * an error answer logged at debug level), ZEM_ENOMEM. */
int myth_svc_Call(zem_object_t *p_obj, const myth_services_t *p_svc, const char *psz_path,
                  const char *psz_params, bool (*pf_fits)(const char *, size_t),
                  char **pp_body, size_t *pi_body, int *pi_status);
/* Whether a login to the Services of p_svc (either server) failed in this
 * process. */
bool myth_svc_LoginFailed(const myth_services_t *p_svc);
/* Forgets every login of the process (tests start afresh with it). */
void myth_svc_ForgetLogins(void);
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
/* Dvr/GetRecordedCutList with OffsetType=Position: Mark the type (1, 0),
 * Offset bytes, in the backend's order. */
int myth_svc_CutListBytes(zem_object_t *p_obj, const myth_services_t *p_svc,
                          const myth_recording_key_t *p_key, myth_mark_t **pp_marks,
                          int *pi_count, int *pi_status);
/* Dvr/GetLastPlayPos in frames: *pi_frame the frame, 0 when the recording
 * has none (a negative answer too). */
int myth_svc_LastPlayPos(zem_object_t *p_obj, const myth_services_t *p_svc,
                         const myth_recording_key_t *p_key, int64_t *pi_frame, int *pi_status);
/* The markup a client writes, each a POST that answers a boolean (false
 * or another answer: ZEM_EGENERIC): Dvr/SetSavedBookmark and
 * Dvr/SetLastPlayPos with the frame i_frame (0 clears it; a negative one
 * is not sent), Dvr/UpdateRecordedWatchedStatus with Watched. */
int myth_svc_SetBookmark(zem_object_t *p_obj, const myth_services_t *p_svc,
                         const myth_recording_key_t *p_key, int64_t i_frame, int *pi_status);
int myth_svc_SetLastPlayPos(zem_object_t *p_obj, const myth_services_t *p_svc,
                            const myth_recording_key_t *p_key, int64_t i_frame, int *pi_status);
int myth_svc_SetWatched(zem_object_t *p_obj, const myth_services_t *p_svc,
                        const myth_recording_key_t *p_key, bool b_watched, int *pi_status);
/* Channel/GetChannelInfoList. */
int myth_svc_Channels(zem_object_t *p_obj, const myth_services_t *p_svc,
                      myth_channel_t **pp_channels, int *pi_count, int *pi_status);

/* ---- break offsets (myth_breaks.cpp) ---- */

/* What the marks being placed are, which says which Services list gives
 * them in bytes: the commercial breaks (the default, 0), the user's cut
 * list, or bare frames that no list holds (a bookmark, a play position). */
enum myth_marks_e { MYTH_MARKS_BREAKS, MYTH_MARKS_CUTLIST, MYTH_MARKS_FRAMES };

/* What the byte offsets of a recording's breaks are placed from. */
typedef struct myth_breaks_ctx_t {
    enum myth_marks_e i_marks;    /* what is placed */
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

/* The frame at or before byte i_byte of the recording, for a position to
 * store: the Services seek table's last entry at or before the byte where
 * the forms have byte offsets, else the estimate's inverse; false when no
 * source tells. */
bool myth_breaks_FrameOf(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx, int64_t i_byte,
                         int64_t *pi_frame);

/* What a stream writes of its recording's markup when it stops. */
#define MYTH_MARKUP_WATCHED 0x1     /* the watched status, set */
#define MYTH_MARKUP_BOOKMARK 0x2    /* the bookmark, at the frame */
#define MYTH_MARKUP_LASTPLAYPOS 0x4 /* the last play position, at the frame */

/* Writes the markup of i_want (MYTH_MARKUP_*) through the Services where
 * the forms have those calls (0.28 on), the bookmark and the last play
 * position at frame i_frame (0 clears them). Returns the bits of what the
 * backend took; whatever failed is logged at debug level only, so the
 * caller says it once or takes another way. */
unsigned myth_breaks_StoreMarkup(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                                 int64_t i_frame, unsigned i_want);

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
