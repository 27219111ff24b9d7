/*
 * myth.h: the plug-in's private records and the prototypes its units share.
 *
 * Units, from the wire up:
 *   myth_proto.cpp   frames, reply tokens, the list walk, numbers and 64-bit
 *                    halves from the wire, counted arrays, the URL split
 *   myth_forms.cpp   the versions this client speaks: their tokens and one
 *                    record of forms per version band (commands, replies,
 *                    record layout)
 *   myth_cmd.cpp     one function per backend exchange, in the settled
 *                    version's forms, and myth_Connect (connect, negotiate,
 *                    announce)
 *   myth_backends.cpp where the backends of an installation are, by their
 *                    MythTV host names, and what a listed path name names
 *                    (myth_backends.h)
 *   myth_cmd_services.cpp, myth_breaks.cpp
 *                    the Services API and the byte offsets of breaks
 *                    (myth_services.h)
 *   myth_transfer.cpp one file transfer of a stream: both connections,
 *                    the settled forms and the one read engine that asks
 *                    for blocks (myth_transfer.h)
 *   myth_cmd_livetv.cpp  the live TV exchanges (tuners, the recorder, the
 *                    event connection's messages)
 *   myth_livetv.cpp  live TV: the tuner, the chain of files and the event
 *                    connection, a source that moves the transfer from file
 *                    to file (myth_livetv.h)
 *   myth_access.cpp  the stream access module: picks the source, keeps a
 *                    recording's facts (myth_access.h)
 *   myth_sd.cpp      the library discovery and its probe
 *   myth_entry.cpp   the entry function
 * Only the entry functions leave the library. No unit above myth_cmd.cpp
 * formats a command, reads a reply's bytes or compares a version number:
 * the stream and the discovery ask the forms by meaning and the commands
 * for plain values.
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

/* Backend port when a URL names none. */
#define MYTH_DEFAULT_PORT 6543
/* The longest payload the 8-digit length field can carry, plus one. */
#define MYTH_MAX_PAYLOAD 100000000
/* The separator of the fields of a command and the tokens of a reply. Text
 * of ours that goes into a command must not carry it, or it would add
 * fields of its own. */
#define MYTH_SEP "[]:[]"
/* No socket: what every socket field and guard holds while not open. */
#define MYTH_NO_SOCKET (-1)

/* Protocol state of one module instance; first member of both private records. */
typedef struct myth_sys_t {
    int myth_proto_version;    /* offered next; after a handshake, the one settled */
    char file_transfer_id[10]; /* backend's transfer id, at most 9 digits, terminated */
    char sz_remote_ip[64];     /* numeric address of the peer of the last connection */
    char sz_local_ip[64];      /* numeric address of this end of the last connection */
    /* For messages: the MythTV host name of the backend the connections go
     * to when it is not the one its URL was given for (a slave that holds
     * the recording); null otherwise. Borrowed. */
    const char *psz_backend;
} myth_sys_t;

/* State of one opening of the discovery, the discovery object's p_sys. */
struct services_discovery_sys_t {
    myth_sys_t myth;      /* protocol state of the pass's connection */
    zem_thread_t thread;  /* the worker running SDRun */
};

/* ---- guards: one owner for a socket, one for a reply buffer ----
 * Stack-only, move-free helpers of the units' functions; they never appear
 * in a record or in a signature. */

/* A socket this function owns: closed when the guard goes, unless it was
 * handed over with release(). */
struct myth_socket_guard {
    int fd = MYTH_NO_SOCKET;
    myth_socket_guard() = default;
    explicit myth_socket_guard(int fd_owned) : fd(fd_owned) {}
    myth_socket_guard(const myth_socket_guard &) = delete;
    myth_socket_guard &operator=(const myth_socket_guard &) = delete;
    ~myth_socket_guard()
    {
        if (fd != MYTH_NO_SOCKET)
            closesocket(fd);
    }
    /* The socket, now the caller's; the guard holds none afterwards. */
    int release()
    {
        int fd_owned = fd;
        fd = MYTH_NO_SOCKET;
        return fd_owned;
    }
};

/* A reply buffer from myth_ReadCommand (or a command that hands one over),
 * freed when the guard goes. */
struct myth_reply_guard {
    char *psz = NULL; /* marked reply buffer, or null */
    int i_len = 0;    /* its payload length */
    myth_reply_guard() = default;
    myth_reply_guard(const myth_reply_guard &) = delete;
    myth_reply_guard &operator=(const myth_reply_guard &) = delete;
    ~myth_reply_guard() { free(psz); }
};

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

/* ---- protocol versions and their forms (myth_forms.cpp) ----
 * The versions this client can speak: 56 (0.23), 23056 (0.23.1, numbered
 * apart, with 56's forms), and every version from 57 to 91 (91 is what every
 * backend from 29 on speaks). */
#define MYTH_PROTO_FIRST 56   /* the oldest version spoken, offered first */
#define MYTH_PROTO_NEWEST 91
/* True for 56 to 91 and 23056. */
bool myth_proto_Known(int i_version);
/* True for a version older than every version spoken (below 56): a backend
 * that names one is not asked again. */
bool myth_proto_TooOld(int i_version);
/* The token a backend of that version demands after the number in its
 * offer ("MYTH_PROTO_VERSION 91 BuzzOff"), a static text (UTF-8 at 86 and
 * 87); null for a version that has none (56, 23056, 57 to 61) and for a
 * version this client does not know. */
const char *myth_proto_Token(int i_version);

/* How a version writes the mark (a frame number) of a commercial-break
 * entry, the field after the entry's type. */
enum myth_mark_form_e {
    MYTH_MARK_LOW_ONLY, /* two halves, of which only the low one is read (atoi) */
    MYTH_MARK_HALVES,   /* two halves, high first, joined */
    MYTH_MARK_WHOLE,    /* one decimal */
};

/* A recording travels as a run of fields (a row of the recording list, the
 * record after the first token of the reply to QUERY_RECORDING). Which
 * field sits where changed with the protocol; a version's forms give a
 * field's index by meaning. */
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
    MYTH_FIELD_FILESIZE,     /* two-half sizes: the high half; else the whole size */
    MYTH_FIELD_FILESIZE_LOW, /* the low half of a two-half size; absent otherwise */
    MYTH_FIELD_STARTTS,      /* the show's scheduled start, Unix seconds */
    MYTH_FIELD_ENDTS,
    MYTH_FIELD_HOSTNAME,     /* the MythTV host name of the recording's backend */
    MYTH_FIELD_RECSTARTTS,   /* the recording's own start, Unix seconds */
    MYTH_FIELD_RECENDTS,
    MYTH_FIELD_RECORDEDID,   /* the backend's id of the recording, from 82 */
    MYTH_FIELD_MAX           /* number of meanings; not a field */
};

/* How a version lets a client find a free tuner for live TV. */
enum myth_tuners_e {
    /* GET_FREE_RECORDER_LIST names the free recorders; QUERY_RECORDER takes
     * a recorder number. */
    MYTH_TUNERS_RECORDERS,
    /* GET_FREE_INPUT_INFO describes the free inputs, one row each;
     * QUERY_RECORDER and GET_RECORDER_FROM_NUM take an input id. */
    MYTH_TUNERS_INPUTS,
};

/* The forms of one band of versions: what a consumer asks instead of
 * comparing version numbers. Static, never freed. */
typedef struct myth_forms_t {
    int i_first, i_last;        /* versions served, inclusive */
    /* The file-transfer announcement carries write mode, read-ahead and
     * timeout words after the client name. */
    bool b_ann_words;
    /* A 64-bit value (the announced file size, the SEEK position) travels
     * as one decimal rather than as two halves. */
    bool b_whole_64;
    /* SEEK is answered with the new position, -1 when the backend could
     * not move; otherwise its reply carries nothing to examine. */
    bool b_seek_answered;
    /* A QUERY_RECORDING reply starts with "OK" before the record ("ERROR"
     * carries none); otherwise its first token is not examined. */
    bool b_record_ok;
    /* REQUEST_SIZE exists, and a block request at the current end of a
     * recording still being written is granted 0 at once rather than after
     * the backend's own wait. */
    bool b_request_size;
    /* Path names may name the backend by its MythTV host name rather than
     * by its address. */
    bool b_path_host_names;
    /* The backend serves its Services API (HTTP) with the channel list. */
    bool b_services;
    /* The Services give byte offsets: the cut list in bytes
     * (Dvr/GetRecordedCommBreak) and, from some releases of the band on,
     * the whole seek table (Dvr/GetRecordedSeek). */
    bool b_services_bytes;
    /* A stream asks for the next block while the bytes of those granted
     * still come, in blocks whose size adapts to the link
     * (myth_transfer.cpp); otherwise it asks for blocks of 65536 bytes one
     * at a time, refilling at 32768. */
    bool b_read_ahead;
    enum myth_mark_form_e i_marks; /* the break entries' mark */
    int i_fields;                  /* fields of a recording's record */
    signed char fields[MYTH_FIELD_MAX]; /* index of each meaning, -1: absent */
    enum myth_tuners_e i_tuners;   /* how live TV finds a free tuner */
    /* Fields of each free input's row in the reply to GET_FREE_INPUT_INFO
     * (MYTH_TUNERS_INPUTS); 0 otherwise. */
    int i_input_fields;
} myth_forms_t;

/* The forms of a known version; null for one this client does not know. */
const myth_forms_t *myth_forms_Of(int i_version);
/* The forms to speak on a connection that settled i_version: its own, or,
 * for a version this client does not know (only a backend that accepted
 * something it was not offered can settle one), the first version's. Never
 * null. */
const myth_forms_t *myth_forms_Spoken(int i_version);
/* The 0-based index of a field meaning in a record of those forms; -1 when
 * the forms lack it or the meaning is out of range. */
int myth_forms_Field(const myth_forms_t *p_forms, enum myth_field_e i_field);
/* The same by version: -1 also for a version this client does not know. */
int myth_layout_Field(int i_version, enum myth_field_e i_field);
/* The number of fields in a record of that version; 0 when it is not known. */
int myth_layout_Count(int i_version);
/* Field i_field of row i_row of a recording list in those forms' layout;
 * never null, the empty text when the layout or the row lacks it. */
char *myth_row_Field(myth_list_t *p_list, int i_row, const myth_forms_t *p_forms,
                     enum myth_field_e i_field);
/* The file size of row i_row of a recording list in those forms: two halves
 * joined, or one decimal (read as atoll reads it; a negative value reads as
 * 0). A list that lacks the row or field and text without digits give 0. */
uint64_t myth_row_FileSize(myth_list_t *p_list, int i_row, const myth_forms_t *p_forms);
/* The same by version: p_list may be null (0); an unknown version gives 0. */
uint64_t myth_list_FileSize(myth_list_t *p_list, int i_row, int i_version);
/* The file size of a record in those forms that starts at token i_first of a
 * marked reply buffer, e.g. 1 in the reply to QUERY_RECORDING. False, with
 * nothing written, when the buffer is null, i_first is negative or the
 * record lacks its size field (either half). */
bool myth_record_Size(char *psz_params, int i_len, int i_first, const myth_forms_t *p_forms,
                      uint64_t *pi_size);
/* The size by version, 0 where myth_record_Size finds none; an absent low
 * half reads as 0. */
uint64_t myth_record_FileSize(char *psz_params, int i_len, int i_first, int i_version);

/* ---- commands (myth_cmd.cpp) ----
 * One function per exchange on a connection (fd, owned by the caller, never
 * closed here) whose version settled on the forms p_forms. Each formats its
 * command in those forms, sends it, reads the reply through one reply guard
 * and decodes it into plain values. A command that could not be sent gets no
 * reply read. None keeps or changes a stream's or a discovery's state.
 * Results: 0 when the exchange gave its answer; ZEM_EGENERIC when the
 * command could not be sent, its reply could not be read (the connection is
 * then out of step or gone) or the backend said no, as each function says;
 * outputs are written on success only unless said otherwise. Each function
 * logs what it found wrong itself; callers do not log it again. */

/* Offers i_offer (with its token where it has one) on a fresh connection.
 * MYTH_VERDICT_ACCEPTED with the version the backend accepted (atoi of its
 * second token) in *pi_version; MYTH_VERDICT_REFUSED with the version the
 * refusal names in *pi_version; MYTH_VERDICT_LOST when the offer could not
 * be sent or no verdict read. The refusal is logged at information level
 * when the negotiation goes on with the named version (not b_last_offer, the
 * version known and not too old), at error level otherwise. */
enum myth_verdict_e { MYTH_VERDICT_ACCEPTED, MYTH_VERDICT_REFUSED, MYTH_VERDICT_LOST };
enum myth_verdict_e myth_cmd_Version(zem_object_t *p_obj, int fd, int i_offer, bool b_last_offer,
                                     int *pi_version);
/* Announces a playback client named after psz_local_ip. ZEM_EGENERIC unless
 * the backend answers "OK". */
int myth_cmd_AnnouncePlayback(zem_object_t *p_obj, int fd, const char *psz_local_ip);
/* Announces an event listener (a monitor that takes the normal backend
 * messages) named after psz_local_ip. ZEM_EGENERIC unless the backend
 * answers "OK". */
int myth_cmd_AnnounceMonitor(zem_object_t *p_obj, int fd, const char *psz_local_ip);
/* Announces a file transfer of psz_path (null: the empty name) of the
 * backend psz_host:i_port in storage group psz_group (null: "Default"). On success the transfer id (1 to 9 digits) goes
 * to psz_id and the file size to *pi_size. ZEM_EGENERIC unless the backend
 * answers "OK" with an id of digits. */
int myth_cmd_AnnounceFileTransfer(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                                  const char *psz_local_ip, const char *psz_host, int i_port,
                                  const char *psz_path, const char *psz_group, char psz_id[10],
                                  uint64_t *pi_size);
/* The backend's recording list ("QUERY_RECORDINGS Play"): on success the
 * marked reply buffer (from malloc, the caller frees it) and its payload
 * length, for myth_list_Init. */
int myth_cmd_Recordings(zem_object_t *p_obj, int fd, char **ppsz_list, int *pi_len);
/* The backend's record of the recording psz_basename ("QUERY_RECORDING
 * BASENAME <name>"), for myth_list_InitRecord: 0 with the marked reply
 * buffer (from malloc, the caller frees it) and its payload length when the
 * reply holds a record, that is the forms' "OK" where they have one and at
 * least the forms' fields after the first token; 1 when the backend has no
 * such record ("ERROR", or any other reply without a whole record) or the
 * name could not travel as one word of the command (empty, a blank or a
 * control byte, the separator: nothing is sent); ZEM_EGENERIC when the query
 * could not be sent or its reply read. */
int myth_cmd_Recording(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                       const char *psz_basename, char **ppsz_record, int *pi_len);
/* The file size in the backend's record of the recording psz_basename, in
 * two halves: the query (0, or ZEM_EGENERIC when it was not sent), and
 * its reply: ZEM_EGENERIC when it could not be read; 1 when the forms'
 * "OK" is missing or the record lacks its size field (either half); 0 with
 * the file size in *pi_size. */
int myth_cmd_SendRecordingQuery(zem_object_t *p_obj, int fd, const char *psz_basename);
int myth_cmd_RecordingSizeReply(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                                uint64_t *pi_size);
/* One entry of a commercial-break list. */
typedef struct myth_break_t {
    bool b_commercial; /* type "4" exactly: a break starts; else the show resumes */
    int64_t i_mark;    /* frame number */
} myth_break_t;
/* The commercial-break list of the recording of channel psz_chanid that
 * started at psz_starttime (Unix seconds), both decimal digits only (else
 * nothing is sent). On success *pp_breaks holds *pi_count entries in the
 * reply's order, at most i_max (from malloc, the caller frees it; null when
 * there are none); a reply without entries is success with none, and so is
 * one whose entries lack the fields of the forms' entry (logged once).
 * Entries beyond i_max are dropped, with a message that says how many.
 * ZEM_ENOMEM when the entries cannot be stored. */
int myth_cmd_CommBreaks(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                        const char *psz_chanid, const char *psz_starttime, int i_max,
                        myth_break_t **pp_breaks, int *pi_count);
/* The byte offset of the last seek-table entry at or before frame i_mark of
 * that recording, 0 when the table has none. ZEM_EGENERIC also when the
 * backend does not know the query ("UNKNOWN_COMMAND"): asking again would
 * give the same answer. *pb_in_step (may be null) tells whether the
 * connection is still in step: nothing was sent, or the reply was read. */
int myth_cmd_SeekTable(zem_object_t *p_obj, int fd, const char *psz_chanid,
                       const char *psz_starttime, int64_t i_mark, int64_t *pi_offset,
                       bool *pb_in_step);
/* Asks for i_want bytes of transfer psz_id; the grant (what atoi reads of the
 * reply: 0 or less is none) goes to *pi_granted. */
int myth_cmd_RequestBlock(zem_object_t *p_obj, int fd, const char *psz_id, int i_want,
                          int *pi_granted);
/* The two halves of that exchange, for a caller that drains the data
 * connection while the grant is on its way: the request alone, and the
 * reading of its grant (as myth_cmd_RequestBlock reads it). */
int myth_cmd_SendBlockRequest(zem_object_t *p_obj, int fd, const char *psz_id, int i_want);
int myth_cmd_BlockGrant(zem_object_t *p_obj, int fd, int *pi_granted);
/* What REQUEST_SIZE says of a recording. */
enum myth_written_e { MYTH_WRITTEN_YES, MYTH_WRITTEN_NO, MYTH_WRITTEN_UNKNOWN };
/* The current size of transfer psz_id and whether its file is still being
 * written. On a reply: *pi_written (unknown for a flag other than 0 or 1),
 * and *pi_size the size when the flag is known and the size is decimal and
 * positive, else 0. */
int myth_cmd_RequestSize(zem_object_t *p_obj, int fd, const char *psz_id,
                         enum myth_written_e *pi_written, uint64_t *pi_size);
/* The two halves of that exchange, for a caller that reads replies as they
 * come: the request alone, and the reading of its reply. */
int myth_cmd_SendSizeRequest(zem_object_t *p_obj, int fd, const char *psz_id);
int myth_cmd_SizeRequestReply(zem_object_t *p_obj, int fd, enum myth_written_e *pi_written,
                              uint64_t *pi_size);
/* Ends transfer psz_id (QUERY_FILETRANSFER DONE); the reply is not examined. */
int myth_cmd_TransferDone(zem_object_t *p_obj, int fd, const char *psz_id);
/* Moves transfer psz_id to byte i_pos (0 or more) from the start.
 * ZEM_EGENERIC when the backend answers that it could not move (forms
 * b_seek_answered); a reply that could not be read is no such answer. */
int myth_cmd_Seek(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms, const char *psz_id,
                  int64_t i_pos);

/* The MythTV host name of the backend on the other end ("QUERY_HOSTNAME")
 * into psz_host (i_size bytes, terminated). ZEM_EGENERIC also when the
 * answer is not a host word (myth_IsHostWord), is "UNKNOWN_COMMAND" or does
 * not fit. */
int myth_cmd_QueryHostname(zem_object_t *p_obj, int fd, char *psz_host, size_t i_size);
/* The value of the per-host setting psz_name of backend psz_host
 * ("QUERY_SETTING <host> <name>") into psz_value (i_size bytes,
 * terminated). psz_host must be a host name and psz_name letters and digits
 * only, else nothing is sent. ZEM_EGENERIC also when the backend has no
 * such setting ("-1"), answers nothing, or the value does not fit. */
int myth_cmd_QuerySetting(zem_object_t *p_obj, int fd, const char *psz_host, const char *psz_name,
                          char *psz_value, size_t i_size);

/* Sends one command (printf-style, fields joined by MYTH_SEP) on fd and reads
 * its reply into *p_reply. False when the command could not be sent (no
 * reply is waited for) or its reply could not be read. For the command
 * units only. */
bool myth_cmd_Exchange(zem_object_t *p_obj, int fd, myth_reply_guard *p_reply,
                       const char *psz_fmt, ...) ZEM_FORMAT(4, 5);

/* ---- connection (myth_cmd.cpp) ----
 * Connects, negotiates and announces. Returns the socket, or MYTH_NO_SOCKET. */
int myth_Connect(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url, bool b_fd_data);
/* What a connection announces itself as. */
enum myth_role_e {
    MYTH_ROLE_PLAYBACK, /* "ANN Playback <host> 0": commands, no events */
    MYTH_ROLE_TRANSFER, /* "ANN FileTransfer": the data of url's path */
    MYTH_ROLE_MONITOR,  /* "ANN Monitor <host> 1": backend messages, no commands */
};
/* myth_Connect for any role. A transfer is announced in storage group
 * psz_group (null: "Default"); with pi_size non-null its announced size goes
 * there, else to an access object's info.i_size. */
int myth_ConnectAs(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url,
                   enum myth_role_e i_role, const char *psz_group, uint64_t *pi_size);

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
