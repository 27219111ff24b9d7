/*
 * myth_access.h: the stream access module (myth_access.cpp): its record and
 * its callbacks.
 *
 * A stream reads one source through one transfer (myth_transfer.h): a
 * recording, whose facts (its record's path name, the backend that holds
 * it, the titles, the seekpoint tracking) are kept here, or a live TV chain
 * (myth_livetv.h), which moves the transfer from file to file.
 */
#ifndef MYTH_ACCESS_H
#define MYTH_ACCESS_H

#include "myth_timemap.h"
#include "myth_transfer.h"

#include "zem_access.h"
#include "zem_input.h"

struct myth_live_t;

/* State of one open stream, the access object's p_sys. */
struct access_sys_t {
    myth_transfer_t xfer;             /* both connections and the read engine */
    zem_url_t url;                    /* parsed backend URL, owns its copies */
    char *psz_basename;               /* owned path name of the recording's row, or null */
    bool b_unlisted;                  /* the recording list was read and has no row of the path */
    bool b_unplaced;                  /* the row names a backend no address was found for */
    char *psz_holder;                 /* owned MythTV host name of the backend the stream moved
                                         to (xfer.myth.psz_backend), or null */
    char *psz_self;                   /* owned MythTV host name of the backend the command
                                         connection is on, once known; or null */
    int i_titles;                     /* entries of titles */
    input_title_t **titles;           /* owned; null when i_titles is 0 */
    /* The last seekpoint tracking: its result for position i_track_pos of
     * title i_track_title (0, 0 and 0 at open, which is that result). */
    int i_track_title;
    int i_track_point;
    uint64_t i_track_pos;
    /* Live TV of a mythlivetv:// channel URL (myth_livetv.h), owned; null
     * for a recording. */
    struct myth_live_t *p_live;
    /* The recording's keys for its bookmark (owned copies, null when its
     * record was not read), its recorded id (owned or null), size and
     * length (seconds) as the record tells them, and its flags. */
    char *psz_chanid;
    char *psz_recstart;
    char *psz_recordedid;
    uint64_t i_record_size;
    int64_t i_record_duration;
    int64_t i_flags;
    bool b_read; /* a read gave bytes: the position is where a viewer stopped */
    /* Where the viewer stopped, when the backend keeps it (i_resume_source
     * a zem_resume_source_e, 0: none): its byte and time (-1: unknown). */
    int i_resume_source;
    int64_t i_resume_byte;
    int64_t i_resume_time;
    /* The data connection: 0 while its handshake's replies are still to be
     * read, 1 open, -1 failed. */
    int i_data;
    /* The recording's time map, opened when first needed: i_map 0 not
     * tried yet, 1 open, -1 there is none. Its reads move the transfer
     * (b_map_moved) until the stream is put back at info.i_pos. */
    myth_timemap_t map;
    int i_map;
    bool b_map_moved;
    /* The byte the transfer stands at with nothing asked or owed, where
     * that is known (the data connection just opened, the map's own
     * reads, a seek); -1 once a read of the stream asks ahead. */
    int64_t i_xfer_at;
    access_t *p_access; /* the access object whose state this is */
};

int InOpen(zem_object_t *p_this);
void InClose(zem_object_t *p_this);
void GetCutList(access_t *p_access, access_sys_t *p_sys, char *psz_channel,
                char *psz_starttime);
ssize_t Read(access_t *p_access, uint8_t *p_buffer, size_t i_len);
int Seek(access_t *p_access, int64_t i_pos);
int Control(access_t *p_access, int i_query, va_list args);
/* The byte of the key frame at or before frame i_frame of the stream's
 * recording (0: its first frame), by its time map, and that key frame's
 * time in microseconds: what a bookmark or a cut list's frame is played
 * from. The stream stays where it was. 0, or ZEM_EGENERIC when there is no
 * time map (live TV, no timestamps) or the reads failed. */
int myth_access_FrameToByte(access_t *p_access, int64_t i_frame, int64_t *pi_byte,
                            int64_t *pi_time);
/* The time (microseconds) of the first key frame at or after byte i_byte
 * of the stream's recording, by its time map, and that key frame's byte in
 * *pi_key (when not null): what a position given in bytes shows. The
 * stream stays where it was. 0, or ZEM_EGENERIC as above. */
int myth_access_ByteToTime(access_t *p_access, int64_t i_byte, int64_t *pi_time,
                           int64_t *pi_key);

#endif
