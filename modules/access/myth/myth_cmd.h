/*
 * myth_cmd.h: the command layer (myth_cmd.cpp): one function per backend
 * exchange in the forms of the version a connection settled, and
 * myth_Connect, which makes such a connection.
 */
#ifndef MYTH_CMD_H
#define MYTH_CMD_H

#include "myth_forms.h"

/* The protocol state myth_Connect reads and settles: the version to offer,
 * the addresses and the transfer id of the last connection it made. */
typedef struct myth_sys_t {
    int myth_proto_version;    /* offered next; after a handshake, the one settled */
    bool b_settled;            /* a handshake settled myth_proto_version */
    char file_transfer_id[10]; /* backend's transfer id, at most 9 digits, terminated */
    char sz_remote_ip[64];     /* numeric address of the peer of the last connection */
    char sz_local_ip[64];      /* numeric address of this end of the last connection */
    /* For messages: the MythTV host name of the backend the connections go
     * to when it is not the one its URL was given for (a slave that holds
     * the recording); null otherwise. Borrowed. */
    const char *psz_backend;
} myth_sys_t;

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
 * MYTH_VERDICT_ACCEPTED with i_offer in *pi_version when the backend
 * accepted that very version; MYTH_VERDICT_REFUSED with the version the
 * refusal names (atoi of its second token) in *pi_version, an acceptance
 * of another version (or of none) counting as a refusal naming it; MYTH_VERDICT_LOST when the offer could not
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
/* The user's cut list of that recording (QUERY_CUTLIST), as myth_cmd_CommBreaks
 * gives its breaks: b_commercial for an entry of type "1" (a cut starts),
 * false for "0" (the cut ends); entries of any other type (the placeholder
 * of newer releases) are left out. */
int myth_cmd_CutList(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                     const char *psz_chanid, const char *psz_starttime, int i_max,
                     myth_break_t **pp_cuts, int *pi_count);
/* The bookmark of that recording (QUERY_BOOKMARK) as a frame in *pi_frame,
 * 0 when it has none (or the answer is no frame above 0). */
int myth_cmd_Bookmark(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                      const char *psz_chanid, const char *psz_starttime, int64_t *pi_frame);
/* Stores frame i_frame (0 or more; 0 clears it) as the bookmark of that
 * recording (SET_BOOKMARK in the forms' shape). 0 when the backend
 * answers "OK", 1 when it answers anything else (said), ZEM_EGENERIC when
 * nothing was sent or no reply read. */
int myth_cmd_SetBookmark(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                         const char *psz_chanid, const char *psz_starttime, int64_t i_frame);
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
 * b_seek_answered); MYTH_SEEK_LOST when the command could not be sent or
 * its reply read (the transfer's position is not known then, and the
 * connection is out of step). */
#define MYTH_SEEK_LOST (-2)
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

/* The key under which the host remembers (zem_memo.h) the fact psz_what of
 * the backend at psz_host:i_port: "myth-<what>:<host>:<port>". False when
 * there is none to make (no host, no port, too long for i_size). */
bool myth_MemoKey(const char *psz_what, const char *psz_host, int i_port, char *psz_key,
                  size_t i_size);

/* A file transfer of url's path whose handshake goes ahead of its
 * replies, for a caller with other exchanges meanwhile: on a connection of
 * a version p_sys has settled already, the offer of that version and the
 * announcement are sent at once (the socket, or MYTH_NO_SOCKET); their
 * replies are read later: 0, with the transfer id in p_sys and the size in
 * *pi_size; 1 when the backend refused the offer naming another version
 * this client speaks, which p_sys offers next (the caller closes fd and
 * connects the plain way); ZEM_EGENERIC on any other failure (said). */
int myth_ConnectTransferAhead(zem_object_t *p_obj, myth_sys_t *p_sys, zem_url_t *url,
                              const char *psz_group);
int myth_ConnectTransferFinish(zem_object_t *p_obj, myth_sys_t *p_sys, zem_url_t *url, int fd,
                               uint64_t *pi_size);


#endif
