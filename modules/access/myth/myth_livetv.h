/*
 * myth_livetv.h: the records and prototypes of live TV, shared by the live
 * stream (myth_livetv.cpp), its command unit (myth_cmd_livetv.cpp) and the
 * stream access module (myth_access.cpp), which picks it as its source.
 *
 * A live stream holds a tuner (a recorder, or an input from 87 on) that
 * records one channel into a chain of files, one per programme; the host
 * sees the chain as one stream whose size is the sum of its files so far.
 * The commands here hand back plain values and keep no state; the live
 * stream keeps the chain, the event connection and the tuner.
 */
#ifndef MYTH_LIVETV_H
#define MYTH_LIVETV_H

#include <mutex>

#include "myth_transfer.h"

/* Bytes of a channel number at most: MythTV's are short texts ("5_1"). */
#define MYTH_CHANNUM_MAX 32
/* Bytes of a chain id at most (ours are shorter; a longer one in an event
 * cannot be ours). */
#define MYTH_CHAINID_MAX 95
/* Free tuners examined at most in one open. */
#define MYTH_MAX_TUNERS 64
/* Payload bytes of one backend message at most; a longer one is dropped. */
#define MYTH_MAX_EVENT_BYTES (1 << 20)
/* Bytes kept of a text field of a live record, with the terminator. */
#define MYTH_LIVE_TEXT 256
/* Chain entries a stream remembers at most; older ones are forgotten (a seek
 * can no longer reach them) and their bytes stay counted. */
#define MYTH_MAX_CHAIN 4096
/* New files the watcher keeps for the reader at most; older ones are
 * dropped first. */
#define MYTH_MAX_PENDING 64

/* ---- commands (myth_cmd_livetv.cpp) ----
 * Same contract as the commands of myth.h: fd is the caller's, 0 when the
 * exchange gave its answer, ZEM_EGENERIC otherwise; outputs are written on
 * success only. psz_channum is a channel number that myth_live_ChannelOK
 * accepted, psz_chainid a chain id of letters, digits, '-' and '.'; other
 * texts are never sent. */

/* The recorders (up to 86) or inputs (from 87) that are free now, as the
 * forms find them, into pi_tuners (at most i_max, in the backend's order;
 * none is success with *pi_count 0). */
int myth_cmd_FreeTuners(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms, int *pi_tuners,
                        int i_max, int *pi_count);
/* Whether tuner i_tuner can tune psz_channum (CHECK_CHANNEL): "1" is yes,
 * anything else no. */
int myth_cmd_CheckChannel(zem_object_t *p_obj, int fd, int i_tuner, const char *psz_channum,
                          bool *pb_can);
/* Where tuner i_tuner lives (GET_RECORDER_FROM_NUM): a numeric address
 * (IPv4 or IPv6, no brackets) into psz_host and its port. ZEM_EGENERIC also
 * for "nohost", an address that is not numeric, or a port outside 1-65535. */
int myth_cmd_RecorderAddress(zem_object_t *p_obj, int fd, int i_tuner, char *psz_host,
                             size_t i_size, int *pi_port);
/* Starts live TV of psz_channum on tuner i_tuner into chain psz_chainid
 * (SPAWN_LIVETV, no picture-in-picture). ZEM_EGENERIC unless "ok"/"OK". */
int myth_cmd_SpawnLiveTV(zem_object_t *p_obj, int fd, int i_tuner, const char *psz_chainid,
                         const char *psz_channum);

/* What GET_CURRENT_RECORDING says of a tuner's file. Texts are terminated
 * and cut to their arrays; a field the record lacks is empty. */
typedef struct myth_live_record_t {
    char sz_basename[MYTH_LIVE_TEXT]; /* last part of the path name; empty: nothing records */
    char sz_title[MYTH_LIVE_TEXT];
    char sz_subtitle[MYTH_LIVE_TEXT];
    char sz_channum[MYTH_CHANNUM_MAX + 1];
    char sz_callsign[MYTH_LIVE_TEXT];
    char sz_channame[MYTH_LIVE_TEXT];
    char sz_start[24];                /* show start, Unix seconds as sent */
    char sz_end[24];
    char sz_hostname[MYTH_LIVE_TEXT]; /* a host name (myth_IsHostName) or empty */
} myth_live_record_t;
/* The record of the file tuner i_tuner records now, in the forms' layout.
 * A base name that is not a plain file name (control bytes, empty after the
 * last '/', too long) is left empty. */
int myth_cmd_CurrentRecording(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                              int i_tuner, myth_live_record_t *p_rec);
/* Bytes the tuner has written to its current file (GET_FILE_POSITION); -1
 * when it records nothing. */
int myth_cmd_FilePosition(zem_object_t *p_obj, int fd, int i_tuner, int64_t *pi_pos);
/* Detaches this client from the tuner's live TV (STOP_LIVETV); the reply is
 * not examined. */
int myth_cmd_StopLiveTV(zem_object_t *p_obj, int fd, int i_tuner);
/* Says goodbye on a connection ("DONE"), which gets no reply. */
int myth_cmd_Done(zem_object_t *p_obj, int fd);

/* A backend message, as far as live TV reads it. */
enum myth_event_e {
    MYTH_EVENT_OTHER,          /* anything else, an unreadable or oversized one too */
    MYTH_EVENT_CHAIN_UPDATE,   /* LIVETV_CHAIN UPDATE <chainid> */
    MYTH_EVENT_DONE_RECORDING, /* DONE_RECORDING <recorder> <secs> <frames> */
    MYTH_EVENT_ASK_RECORDING,  /* ASK_RECORDING <recorder> ...: the scheduler wants it */
    MYTH_EVENT_QUIT_LIVETV,    /* QUIT_LIVETV <recorder>: the tuner is gone */
};
typedef struct myth_event_t {
    enum myth_event_e i_kind;
    int i_recorder;                        /* decimal word 1, -1 when it is none */
    bool b_taken;                          /* DONE_RECORDING with frames -1: another client took it */
    char sz_chainid[MYTH_CHAINID_MAX + 1]; /* of a chain update, else empty */
} myth_event_t;
/* Reads one backend message from the event connection fd (at most
 * MYTH_MAX_EVENT_BYTES, a longer one is dropped and reads as
 * MYTH_EVENT_OTHER). ZEM_EGENERIC when no whole frame could be read. */
int myth_cmd_ReadEvent(zem_object_t *p_obj, int fd, myth_event_t *p_event);

/* ---- the live stream (myth_livetv.cpp) ---- */

/* State of live TV of one stream. */
typedef struct myth_chain_file_t {
    char *psz_basename;   /* owned */
    uint64_t i_size;      /* bytes known, at least; exact once b_final */
    bool b_final;         /* no longer written and i_size is its whole size */
} myth_chain_file_t;

typedef struct myth_live_t {
    char sz_channum[MYTH_CHANNUM_MAX + 1]; /* as the URL gave it, decoded */
    char sz_chainid[MYTH_CHAINID_MAX + 1];
    int i_tuner;                /* recorder or input id, -1 before one is chosen */
    bool b_spawned;             /* SPAWN_LIVETV was answered: STOP_LIVETV is owed */
    int fd_event;               /* event connection, MYTH_NO_SOCKET while not open */
    myth_sys_t events;          /* its protocol state */
    char sz_host[MYTH_LIVE_TEXT]; /* backend holding the files: a host or numeric address */
    int i_port;                 /* its port */
    myth_chain_file_t *files;   /* owned, i_files entries */
    int i_files;
    int i_current;              /* index of the file being read, -1 while none */
    uint64_t i_forgotten;       /* bytes of the files dropped from the front */
    uint64_t i_base;            /* stream offset of the current file's byte 0 */
    mtime_t i_progress;         /* host clock of the last new byte or file */
    uint64_t i_pos_seen;        /* the stream position at the last look at the edge */

    /* The watcher: once the first file is open, a thread that owns the event
     * connection and, at each chain update of this stream (and every half
     * second), asks on a command connection of its own which file the tuner
     * records, so that no file of the chain is missed while the stream is
     * paused or read behind the live edge. Its fields are set before it
     * starts and not changed while it runs. */
    bool b_watching;            /* the thread runs; only the reader's */
    zem_thread_t watcher;
    access_t *p_access;         /* the stream's object, the watcher's host object */
    int fd_watch;               /* its command connection, MYTH_NO_SOCKET while not open */
    myth_sys_t watch;           /* its protocol state */
    char sz_last[MYTH_LIVE_TEXT]; /* the newest file it knows of; only the watcher's */
    /* Shared by the reader and the watcher, under lock. */
    std::mutex lock;
    char *pending[MYTH_MAX_PENDING]; /* owned base names of new files, oldest first */
    int i_pending;
    bool b_update;              /* a chain update came since the last look */
    bool b_asked;               /* the scheduler asked for the tuner */
    const char *psz_end;        /* static reason once the backend ended live TV, or null */
} myth_live_t;

/* True when the access object's URL is a mythlivetv:// URL naming a channel
 * (a file part without a recording's extension). */
bool myth_live_Wanted(const access_t *p_access);
/* True when psz (decoded) is a channel number this client sends: 1 to
 * MYTH_CHANNUM_MAX bytes of ASCII letters, digits, '_', '-' and '.'. */
bool myth_live_ChannelOK(const char *psz);
/* The live open of the channel url names (parsed): command and event
 * connections, tuner, spawn, the first file's transfer on t, information.
 * 0, or ZEM_EGENERIC with what it made (*pp_live) left for myth_live_Close;
 * ZEM_ENOMEM when the record could not be had. */
int myth_live_Open(access_t *p_access, myth_transfer_t *t, zem_url_t *url, myth_live_t **pp_live);
/* Ends live TV on the backend when it was started (STOP_LIVETV, the
 * transfer's DONE, DONE), closes the event connection and releases p_live
 * (null: nothing); the caller closes the transfer. Safe on any prefix of an
 * open. */
void myth_live_Close(zem_object_t *p_obj, myth_live_t *p_live, myth_transfer_t *t);
/* The read path's hook for a transfer that ended at the end of its file:
 * waits (bounded) until the file grew, or moves the transfer to the next
 * file of the chain. 0 when the transfer reads again; ZEM_EGENERIC when live
 * TV has ended (the reason logged once). */
int myth_live_Continue(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t);
/* The seek hook: moves to stream byte *pi_pos, clamped to the live edge
 * (written back), switching files as needed. 0 or ZEM_EGENERIC. */
int myth_live_Seek(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t, int64_t *pi_pos);
/* The stream's size when the current file holds i_file_size bytes: the
 * chain's files so far, the current one taken to be at least that long. */
uint64_t myth_live_Size(myth_live_t *p_live, uint64_t i_file_size);

#endif
