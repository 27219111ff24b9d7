/*
 * myth_livetv.h: the live stream (myth_livetv.cpp), a source of the stream
 * access module (myth_access.cpp), which picks it for a channel URL.
 *
 * A live stream holds a tuner (a recorder, or an input from 87 on) that
 * records one channel into a chain of files, one per programme; the host
 * sees the chain as one stream whose size is the sum of its files so far.
 * The live stream keeps the chain, the event connection and the tuner, and
 * moves the stream's transfer (myth_transfer.h) from file to file; its
 * exchanges with the backend are those of myth_cmd_livetv.h.
 */
#ifndef MYTH_LIVETV_H
#define MYTH_LIVETV_H

#include <mutex>

#include "myth_cmd_livetv.h"
#include "myth_transfer.h"

#include "zem_access.h"
#include "zem_threads.h"

/* Free tuners examined at most in one open. */
#define MYTH_MAX_TUNERS 64
/* Chain entries a stream remembers at most; older ones are forgotten (a seek
 * can no longer reach them) and their bytes stay counted. */
#define MYTH_MAX_CHAIN 4096
/* New files the watcher keeps for the reader at most; older ones are
 * dropped first. */
#define MYTH_MAX_PENDING 64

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
