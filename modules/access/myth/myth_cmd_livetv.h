/*
 * myth_cmd_livetv.h: the live TV exchanges (myth_cmd_livetv.cpp): the free
 * tuners, the recorder's address, its current file and position, spawning
 * and stopping live TV, and the backend messages of an event connection.
 * They hand back plain values and keep no state; the live stream
 * (myth_livetv.h) keeps the chain, the event connection and the tuner.
 */
#ifndef MYTH_CMD_LIVETV_H
#define MYTH_CMD_LIVETV_H

#include "myth_cmd.h"

/* Bytes of a channel number at most: MythTV's are short texts ("5_1"). */
#define MYTH_CHANNUM_MAX 32
/* Bytes of a chain id at most (ours are shorter; a longer one in an event
 * cannot be ours). */
#define MYTH_CHAINID_MAX 95
/* Payload bytes of one backend message at most; a longer one is dropped. */
#define MYTH_MAX_EVENT_BYTES (1 << 20)
/* Bytes kept of a text field of a live record, with the terminator. */
#define MYTH_LIVE_TEXT 256

/* ---- commands (myth_cmd_livetv.cpp) ----
 * Same contract as the commands of myth_cmd.h: fd is the caller's, 0 when the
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

#endif
