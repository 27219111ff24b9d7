/*
 * myth_cmd.cpp: the command layer of the plug-in's MythTV protocol client.
 *
 * One small function per backend exchange: the version offer, the playback
 * and file-transfer announcements, the recording list, a recording's record
 * and its size, the commercial-break list, a seek-table row, a block
 * request, the size request, SEEK, the backend's host name and its per-host
 * settings. Each formats its command in the forms of the version the
 * connection settled (myth_forms.cpp), sends it, reads the reply through one
 * reply guard and hands back plain values; none keeps or changes the state
 * of a stream or a discovery. On top of them, myth_Connect: TCP connect,
 * version negotiation and announcement of one connection.
 *
 * Sockets: only myth_Connect opens one, and it closes what it opened when it
 * fails; the commands use the caller's socket and never close it.
 *
 * A new exchange goes here as one more function of this shape, with what
 * differs between versions added to the forms record rather than tested by
 * number.
 */
#include <sys/socket.h>

#include "myth_cmd.h"

#include "zem_access.h"
#include "zem_memo.h"

/* Connection attempts of one myth_Connect: the first offer, then the version
 * the backend named when it refused. */
#define MYTH_CONNECT_ATTEMPTS 2
/* Socket address record handed to getpeername/getsockname. */
#define MYTH_SOCKADDR_LEN 128

static_assert(sizeof(struct sockaddr_storage) >= MYTH_SOCKADDR_LEN, "address record fits");

/* ---- the exchange ---- */

/* Sends one command. False when it could not be sent (the framing has
 * logged why where it knows). */
static bool Send(zem_object_t *p_obj, int fd, const char *psz_fmt, ...) ZEM_FORMAT(3, 4);
static bool Send(zem_object_t *p_obj, int fd, const char *psz_fmt, ...)
{
    va_list args;
    va_start(args, psz_fmt);
    int i_sent = myth_vWriteCommand(p_obj, fd, psz_fmt, args);
    va_end(args);
    return i_sent == 0;
}

/* Reads one reply into *p_reply. False when it could not be read. */
static bool Receive(zem_object_t *p_obj, int fd, myth_reply_guard *p_reply)
{
    return myth_ReadCommand(p_obj, fd, &p_reply->i_len, &p_reply->psz) == 0;
}

/* Sends one command and reads its reply. False when the command could not
 * be sent (no reply is waited for: none can come) or its reply could not be
 * read. */
#define EXCHANGE(p_obj, fd, p_reply, ...) \
    (Send(p_obj, fd, __VA_ARGS__) && Receive(p_obj, fd, p_reply))

bool myth_cmd_Exchange(zem_object_t *p_obj, int fd, myth_reply_guard *p_reply,
                       const char *psz_fmt, ...)
{
    va_list args;
    va_start(args, psz_fmt);
    int i_sent = myth_vWriteCommand(p_obj, fd, psz_fmt, args);
    va_end(args);
    return i_sent == 0 && Receive(p_obj, fd, p_reply);
}

/* Token i of the reply; null when it has none. */
static const char *Token(myth_reply_guard *p_reply, int i)
{
    return myth_token(p_reply->psz, p_reply->i_len, i);
}

/* The reply's first token begins with the bytes of psz_word. */
static bool StartsWith(const myth_reply_guard *p_reply, const char *psz_word)
{
    return strncmp(p_reply->psz, psz_word, strlen(psz_word)) == 0;
}

/* ---- handshake ---- */

/* The offer alone; false when it could not be sent (said). */
static bool SendVersion(zem_object_t *p_obj, int fd, int i_offer)
{
    /* A version without a token (an unknown one that a backend accepted
     * goes this way too) is offered alone. */
    const char *psz_token = myth_proto_Token(i_offer);
    bool b_sent = psz_token == NULL
                      ? Send(p_obj, fd, "MYTH_PROTO_VERSION %d", i_offer)
                      : Send(p_obj, fd, "MYTH_PROTO_VERSION %d %s", i_offer, psz_token);
    if (!b_sent)
        msg_Err(p_obj, "failed to introduce ourselves");
    return b_sent;
}

static enum myth_verdict_e Verdict(zem_object_t *p_obj, int fd, int i_offer, bool b_last_offer,
                                   int *pi_version, bool b_ahead = false);

enum myth_verdict_e myth_cmd_Version(zem_object_t *p_obj, int fd, int i_offer, bool b_last_offer,
                                     int *pi_version)
{
    if (!SendVersion(p_obj, fd, i_offer))
        return MYTH_VERDICT_LOST;
    return Verdict(p_obj, fd, i_offer, b_last_offer, pi_version);
}

/* The verdict on offer i_offer, as myth_cmd_Version reads it. With
 * b_ahead (the announcement went behind the offer) a reply that is neither
 * an acceptance nor a refusal is the announcement's: the offer got none. */
static enum myth_verdict_e Verdict(zem_object_t *p_obj, int fd, int i_offer, bool b_last_offer,
                                   int *pi_version, bool b_ahead)
{
    myth_reply_guard reply;
    if (!Receive(p_obj, fd, &reply))
        return MYTH_VERDICT_LOST;
    if (b_ahead && !StartsWith(&reply, "ACCEPT") && !StartsWith(&reply, "REJECT")) {
        msg_Err(p_obj, "MythBackend gave no verdict on protocol version %d", i_offer);
        return MYTH_VERDICT_LOST;
    }

    /* "ACCEPT" is compared on its six bytes, so longer words agree too. */
    const char *psz_version = Token(&reply, 1);
    *pi_version = myth_atoi(psz_version);
    bool b_accept = StartsWith(&reply, "ACCEPT");
    if (b_accept && *pi_version == i_offer) {
        msg_Info(p_obj, "MythBackend is Protocol Version %d", *pi_version);
        return MYTH_VERDICT_ACCEPTED;
    }
    /* A refusal that the negotiation answers with the server's version is
     * the normal course of it, not an error. */
    bool b_answered = !b_last_offer && !myth_proto_TooOld(*pi_version) &&
                      myth_proto_Known(*pi_version);
    int i_level = b_answered ? ZEM_MSG_INFO : ZEM_MSG_ERR;
    /* An acceptance of a version that was not offered (or of none) is no
     * agreement: the backend did not check the token of what it names, and
     * the forms of the connection would be chosen by a word this client
     * never sent. It counts as a refusal naming that version, so only an
     * offer of it, token and all, that the backend accepts as such settles
     * the version. */
    if (b_accept)
        msg_Generic(p_obj, i_level, MODULE_STRING,
                    "MythBackend accepted protocol version %s, not the %d offered",
                    psz_version != NULL ? psz_version : "", i_offer);
    else
        msg_Generic(p_obj, i_level, MODULE_STRING,
                    "MythBackend Protocol mismatch, server is %s, we are expecting %d",
                    psz_version != NULL ? psz_version : "", i_offer);
    return MYTH_VERDICT_REFUSED;
}

/* A client's announcement alone ("Playback", "Monitor", with the given
 * events word); false when it could not be sent. */
static bool SendClientAnn(zem_object_t *p_obj, int fd, const char *psz_type,
                          const char *psz_local_ip, int i_events)
{
    return Send(p_obj, fd, "ANN %s ZEM_%s %d", psz_type, psz_local_ip, i_events);
}

/* The reply to a client's announcement: ZEM_EGENERIC unless "OK". */
static int ClientAnnReply(zem_object_t *p_obj, int fd)
{
    myth_reply_guard reply;
    if (!Receive(p_obj, fd, &reply))
        return ZEM_EGENERIC;
    if (!StartsWith(&reply, "OK")) {
        msg_Err(p_obj, "Some error occured while announcing");
        return ZEM_EGENERIC;
    }
    return 0;
}

/* Announces a client of the given type with the given events word;
 * ZEM_EGENERIC unless the backend answers "OK". */
static int AnnounceClient(zem_object_t *p_obj, int fd, const char *psz_type,
                          const char *psz_local_ip, int i_events)
{
    if (!SendClientAnn(p_obj, fd, psz_type, psz_local_ip, i_events))
        return ZEM_EGENERIC;
    return ClientAnnReply(p_obj, fd);
}

int myth_cmd_AnnouncePlayback(zem_object_t *p_obj, int fd, const char *psz_local_ip)
{
    return AnnounceClient(p_obj, fd, "Playback", psz_local_ip, 0);
}

int myth_cmd_AnnounceMonitor(zem_object_t *p_obj, int fd, const char *psz_local_ip)
{
    /* 1: the normal backend messages, live TV's chain updates among them. */
    return AnnounceClient(p_obj, fd, "Monitor", psz_local_ip, 1);
}

/* The file-transfer announcement alone; false when it could not be sent. */
static bool SendFileTransferAnn(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                                const char *psz_local_ip, const char *psz_host, int i_port,
                                const char *psz_path, const char *psz_group)
{
    /* The words are write mode, read-ahead and a timeout in milliseconds.
     * Read-ahead off: with it on, a backend from 0.25 on answers a block
     * request with only what its buffer already holds, cutting grants
     * short. */
    const char *psz_words = p_forms->b_ann_words ? " 0 0 2000" : "";
    return Send(p_obj, fd, "ANN FileTransfer ZEM_%s%s" MYTH_SEP "myth://%s:%d/%s" MYTH_SEP "%s",
                psz_local_ip, psz_words, psz_host, i_port, psz_path != NULL ? psz_path : "",
                psz_group != NULL ? psz_group : "Default");
}

static int FileTransferAnnReply(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                                const char *psz_path, char psz_id[10], uint64_t *pi_size);

int myth_cmd_AnnounceFileTransfer(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                                  const char *psz_local_ip, const char *psz_host, int i_port,
                                  const char *psz_path, const char *psz_group, char psz_id[10],
                                  uint64_t *pi_size)
{
    if (!SendFileTransferAnn(p_obj, fd, p_forms, psz_local_ip, psz_host, i_port, psz_path,
                             psz_group))
        return ZEM_EGENERIC;
    return FileTransferAnnReply(p_obj, fd, p_forms, psz_path, psz_id, pi_size);
}

/* The reply to the file-transfer announcement of psz_path: the transfer id
 * and the file size, as myth_cmd_AnnounceFileTransfer reads them. */
static int FileTransferAnnReply(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                                const char *psz_path, char psz_id[10], uint64_t *pi_size)
{
    myth_reply_guard reply;
    if (!Receive(p_obj, fd, &reply))
        return ZEM_EGENERIC;
    if (!StartsWith(&reply, "OK")) {
        msg_Err(p_obj, "Some error occured while trying to stream");
        const char *psz_why = Token(&reply, 1);
        if (psz_why != NULL && strcmp(psz_why, "filetransfer_filename_empty") == 0)
            msg_Err(p_obj, "the backend has no recording %s", psz_path != NULL ? psz_path : "");
        return ZEM_EGENERIC;
    }

    /* At most nine characters; strncpy fills the rest with zero bytes. The
     * id goes back into every file-transfer command, so it must be what a
     * backend sends (its socket number): decimal digits. Anything else could
     * add words or separators of its own to those commands. */
    const char *psz_token = Token(&reply, 1);
    char sz_id[10];
    strncpy(sz_id, psz_token != NULL ? psz_token : "", sizeof(sz_id) - 1);
    sz_id[sizeof(sz_id) - 1] = '\0';
    if (strspn(sz_id, "0123456789") != strlen(sz_id)) {
        msg_Err(p_obj, "the backend's file transfer id is not a number");
        return ZEM_EGENERIC;
    }

    /* One decimal, or two halves: the low one's absence reads as 0. */
    const char *psz_low = Token(&reply, 3);
    *pi_size = myth_SizeFromText(Token(&reply, 2),
                                 p_forms->b_whole_64 ? NULL : (psz_low != NULL ? psz_low : ""));
    memcpy(psz_id, sz_id, sizeof(sz_id));
    return 0;
}

/* ---- recordings ---- */

int myth_cmd_Recordings(zem_object_t *p_obj, int fd, char **ppsz_list, int *pi_len)
{
    myth_reply_guard reply;
    if (!EXCHANGE(p_obj, fd, &reply, "QUERY_RECORDINGS Play"))
        return ZEM_EGENERIC;
    *pi_len = reply.i_len;
    *ppsz_list = reply.psz;
    reply.psz = NULL;
    return 0;
}

int myth_cmd_Recording(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                       const char *psz_basename, char **ppsz_record, int *pi_len)
{
    /* The backend splits the command's first element on blanks: the name
     * must be one word of it. */
    if (psz_basename == NULL || psz_basename[0] == '\0' || strstr(psz_basename, MYTH_SEP) != NULL)
        return 1;
    for (const char *p = psz_basename; *p != '\0'; p++)
        if ((unsigned char)*p <= ' ' || *p == 0x7f)
            return 1;
    myth_reply_guard reply;
    if (!EXCHANGE(p_obj, fd, &reply, "QUERY_RECORDING BASENAME %s", psz_basename))
        return ZEM_EGENERIC;
    /* "ERROR" is one token; a record is at least the forms' fields behind
     * the first. Where the forms have no "OK" the first token is not
     * examined. */
    if (p_forms->b_record_ok && strcmp(reply.psz, "OK") != 0)
        return 1;
    if (myth_count_tokens(reply.psz, reply.i_len) - 1 < p_forms->i_fields)
        return 1;
    *pi_len = reply.i_len;
    *ppsz_record = reply.psz;
    reply.psz = NULL;
    return 0;
}

int myth_cmd_SendRecordingQuery(zem_object_t *p_obj, int fd, const char *psz_basename)
{
    return Send(p_obj, fd, "QUERY_RECORDING BASENAME %s", psz_basename) ? 0 : ZEM_EGENERIC;
}

int myth_cmd_RecordingSizeReply(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                                uint64_t *pi_size)
{
    myth_reply_guard reply;
    if (!Receive(p_obj, fd, &reply))
        return ZEM_EGENERIC;
    /* Where the forms say so the record follows "OK" ("ERROR" carries
     * none); elsewhere the first token is not examined. */
    if (p_forms->b_record_ok && strcmp(reply.psz, "OK") != 0)
        return 1;
    /* The record starts at token 1. */
    return myth_record_Size(reply.psz, reply.i_len, 1, p_forms, pi_size) ? 0 : 1;
}

/* ---- commercial breaks ---- */

/* Fields of a commercial-break entry: the type, then the mark in the forms'
 * way (two halves, high first, or one decimal). */
enum {
    BREAK_TYPE = 0,
    BREAK_MARK_HIGH = 1,
    BREAK_MARK_LOW = 2,
    BREAK_MARK_WHOLE = 1,
};

/* The frame of mark entry i of a mark list in the forms' entry form. */
static int64_t MarkFrame(myth_list_t *p_list, int i, enum myth_mark_form_e i_form)
{
    switch (i_form) {
    case MYTH_MARK_WHOLE:
        return myth_atoll(myth_list_Field(p_list, i, BREAK_MARK_WHOLE));
    case MYTH_MARK_HALVES:
        return (int64_t)myth_JoinHalves(myth_list_Field(p_list, i, BREAK_MARK_HIGH),
                                        myth_list_Field(p_list, i, BREAK_MARK_LOW));
    case MYTH_MARK_LOW_ONLY:
        break;
    }
    return (int64_t)myth_atoi(myth_list_Field(p_list, i, BREAK_MARK_LOW));
}

/* A mark list (QUERY_COMMBREAK, QUERY_CUTLIST: psz_command) of a recording:
 * its entries whose type is psz_start (b_commercial) or psz_end, in the
 * reply's order; entries of other types (a cut list's placeholder) are
 * left out. psz_what names the entries in messages. */
static int MarkList(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                    const char *psz_command, const char *psz_start, const char *psz_end,
                    const char *psz_what, const char *psz_chanid, const char *psz_starttime,
                    int i_max, myth_break_t **pp_breaks, int *pi_count)
{
    /* Both texts go into the command: only plain numbers. */
    if (!myth_IsDecimal(psz_chanid) || !myth_IsDecimal(psz_starttime))
        return ZEM_EGENERIC;
    myth_reply_guard reply;
    if (!EXCHANGE(p_obj, fd, &reply, "%s %s %s", psz_command, psz_chanid, psz_starttime))
        return ZEM_EGENERIC;

    /* A count of 0 or less, or one the reply holds no field for, is a list
     * without entries; the walk never gives more rows than the reply holds
     * tokens. Entries that lack a field of their form (the mark's low half
     * sits last) are no entries at all: a count inflated that way must not
     * turn every separator into a seekpoint. */
    myth_list_t list;
    myth_list_Init(&list, reply.psz, reply.i_len);
    int i_needed = p_forms->i_marks == MYTH_MARK_WHOLE ? BREAK_MARK_WHOLE + 1 : BREAK_MARK_LOW + 1;
    int i_rows = list.i_rows;
    if (i_rows > 0 && list.i_fields < i_needed) {
        msg_Warn(p_obj, "the %d %s entries have %d fields, fewer than %d: none is used",
                 i_rows, psz_what, list.i_fields, i_needed);
        i_rows = 0;
    }
    if (i_rows > i_max) {
        msg_Warn(p_obj, "%d %s entries beyond the first %d are dropped", i_rows - i_max,
                 psz_what, i_max);
        i_rows = i_max > 0 ? i_max : 0;
    }
    myth_break_t *p_breaks = NULL;
    if (i_rows > 0) {
        p_breaks = (myth_break_t *)malloc(sizeof(*p_breaks) * (size_t)i_rows);
        if (p_breaks == NULL)
            return ZEM_ENOMEM;
    }
    int i_kept = 0;
    for (int i = 0; i < i_rows; i++) {
        /* Only the type exactly, nothing behind it, is a start. */
        const char *psz_type = myth_list_Field(&list, i, BREAK_TYPE);
        bool b_start = strcmp(psz_type, psz_start) == 0;
        if (!b_start && psz_end != NULL && strcmp(psz_type, psz_end) != 0)
            continue;
        p_breaks[i_kept].b_commercial = b_start;
        p_breaks[i_kept].i_mark = MarkFrame(&list, i, p_forms->i_marks);
        i_kept++;
    }
    if (i_kept == 0) {
        free(p_breaks);
        p_breaks = NULL;
    }
    *pp_breaks = p_breaks;
    *pi_count = i_kept;
    return 0;
}

int myth_cmd_CommBreaks(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                        const char *psz_chanid, const char *psz_starttime, int i_max,
                        myth_break_t **pp_breaks, int *pi_count)
{
    /* Every entry that is not a start counts as the show's return. */
    return MarkList(p_obj, fd, p_forms, "QUERY_COMMBREAK", "4", NULL, "commercial-break",
                    psz_chanid, psz_starttime, i_max, pp_breaks, pi_count);
}

int myth_cmd_CutList(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                     const char *psz_chanid, const char *psz_starttime, int i_max,
                     myth_break_t **pp_cuts, int *pi_count)
{
    return MarkList(p_obj, fd, p_forms, "QUERY_CUTLIST", "1", "0", "cut-list", psz_chanid,
                    psz_starttime, i_max, pp_cuts, pi_count);
}

int myth_cmd_Bookmark(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                      const char *psz_chanid, const char *psz_starttime, int64_t *pi_frame)
{
    if (!myth_IsDecimal(psz_chanid) || !myth_IsDecimal(psz_starttime))
        return ZEM_EGENERIC;
    myth_reply_guard reply;
    if (!EXCHANGE(p_obj, fd, &reply, "QUERY_BOOKMARK %s %s", psz_chanid, psz_starttime))
        return ZEM_EGENERIC;
    /* Up to 65 the frame comes in two halves, high first; anything but a
     * frame above 0 is no bookmark. */
    const char *psz_first = myth_token(reply.psz, reply.i_len, 0);
    int64_t i_frame = 0;
    if (p_forms->i_marks == MYTH_MARK_WHOLE) {
        if (myth_IsDecimal(psz_first))
            i_frame = myth_atoll(psz_first);
    } else if (psz_first != NULL) {
        i_frame = (int64_t)myth_JoinHalves(psz_first, myth_token(reply.psz, reply.i_len, 1));
    }
    *pi_frame = i_frame > 0 ? i_frame : 0;
    return 0;
}

int myth_cmd_SetBookmark(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                         const char *psz_chanid, const char *psz_starttime, int64_t i_frame)
{
    if (!myth_IsDecimal(psz_chanid) || !myth_IsDecimal(psz_starttime) || i_frame < 0)
        return ZEM_EGENERIC;
    myth_reply_guard reply;
    bool b_read;
    switch (p_forms->i_set_bookmark) {
    case MYTH_SET_BOOKMARK_HALVES:
    {
        int i_high, i_low;
        myth_SplitHalves((uint64_t)i_frame, &i_high, &i_low);
        b_read = EXCHANGE(p_obj, fd, &reply, "SET_BOOKMARK %s %s %d %d", psz_chanid,
                          psz_starttime, i_high, i_low);
        break;
    }
    case MYTH_SET_BOOKMARK_PADDED:
        b_read = EXCHANGE(p_obj, fd, &reply, "SET_BOOKMARK %s %s %lld 0", psz_chanid,
                          psz_starttime, (long long)i_frame);
        break;
    default:
        b_read = EXCHANGE(p_obj, fd, &reply, "SET_BOOKMARK %s %s %lld", psz_chanid,
                          psz_starttime, (long long)i_frame);
        break;
    }
    if (!b_read)
        return ZEM_EGENERIC;
    if (strcmp(reply.psz, "OK") != 0) {
        msg_Warn(p_obj, "the backend did not store the bookmark");
        return 1;
    }
    return 0;
}

int myth_cmd_SeekTable(zem_object_t *p_obj, int fd, const char *psz_chanid,
                       const char *psz_starttime, int64_t i_mark, int64_t *pi_offset,
                       bool *pb_in_step)
{
    bool b_in_step = true;
    if (pb_in_step == NULL)
        pb_in_step = &b_in_step;
    *pb_in_step = true;
    /* Both texts go into a database query: only plain numbers. */
    if (!myth_IsDecimal(psz_chanid) || !myth_IsDecimal(psz_starttime))
        return ZEM_EGENERIC;
    myth_reply_guard reply;
    if (!EXCHANGE(p_obj, fd, &reply,
                  "SQL_QUERY" MYTH_SEP
                  "SELECT offset FROM recordedseek WHERE chanid=%s AND "
                  "UNIX_TIMESTAMP(starttime)=%s AND mark <= %lld ORDER BY mark DESC LIMIT 1",
                  psz_chanid, psz_starttime, (long long)i_mark)) {
        *pb_in_step = false;
        return ZEM_EGENERIC;
    }
    if (strcmp(reply.psz, "UNKNOWN_COMMAND") == 0) {
        msg_Dbg(p_obj, "the backend has no seek table query");
        return ZEM_EGENERIC;
    }
    /* A row count, then the offset of the one row asked for. */
    *pi_offset = myth_atoi(reply.psz) > 0 ? myth_atoll(Token(&reply, 1)) : 0;
    return 0;
}

/* ---- file transfer ---- */

int myth_cmd_SendBlockRequest(zem_object_t *p_obj, int fd, const char *psz_id, int i_want)
{
    return Send(p_obj, fd, "QUERY_FILETRANSFER %s" MYTH_SEP "REQUEST_BLOCK" MYTH_SEP "%d", psz_id,
                i_want)
               ? 0
               : ZEM_EGENERIC;
}

int myth_cmd_BlockGrant(zem_object_t *p_obj, int fd, int *pi_granted)
{
    myth_reply_guard reply;
    if (!Receive(p_obj, fd, &reply))
        return ZEM_EGENERIC;
    *pi_granted = myth_atoi(reply.psz);
    return 0;
}

int myth_cmd_RequestBlock(zem_object_t *p_obj, int fd, const char *psz_id, int i_want,
                          int *pi_granted)
{
    if (myth_cmd_SendBlockRequest(p_obj, fd, psz_id, i_want) != 0)
        return ZEM_EGENERIC;
    return myth_cmd_BlockGrant(p_obj, fd, pi_granted);
}

int myth_cmd_SendSizeRequest(zem_object_t *p_obj, int fd, const char *psz_id)
{
    return Send(p_obj, fd, "QUERY_FILETRANSFER %s" MYTH_SEP "REQUEST_SIZE", psz_id) ? 0
                                                                                  : ZEM_EGENERIC;
}

int myth_cmd_SizeRequestReply(zem_object_t *p_obj, int fd, enum myth_written_e *pi_written,
                              uint64_t *pi_size)
{
    myth_reply_guard reply;
    if (!Receive(p_obj, fd, &reply))
        return ZEM_EGENERIC;
    /* "<size>[]:[]<0 while written, 1 once finished>" */
    const char *psz_flag = Token(&reply, 1);
    enum myth_written_e i_written = MYTH_WRITTEN_UNKNOWN;
    if (psz_flag != NULL && strcmp(psz_flag, "0") == 0)
        i_written = MYTH_WRITTEN_YES;
    else if (psz_flag != NULL && strcmp(psz_flag, "1") == 0)
        i_written = MYTH_WRITTEN_NO;
    int64_t i_size = 0;
    if (i_written != MYTH_WRITTEN_UNKNOWN && myth_IsDecimal(reply.psz))
        i_size = myth_atoll(reply.psz);
    *pi_written = i_written;
    *pi_size = i_size > 0 ? (uint64_t)i_size : 0;
    return 0;
}

int myth_cmd_RequestSize(zem_object_t *p_obj, int fd, const char *psz_id,
                         enum myth_written_e *pi_written, uint64_t *pi_size)
{
    if (myth_cmd_SendSizeRequest(p_obj, fd, psz_id) != 0)
        return ZEM_EGENERIC;
    return myth_cmd_SizeRequestReply(p_obj, fd, pi_written, pi_size);
}

int myth_cmd_TransferDone(zem_object_t *p_obj, int fd, const char *psz_id)
{
    myth_reply_guard reply;
    return EXCHANGE(p_obj, fd, &reply, "QUERY_FILETRANSFER %s" MYTH_SEP "DONE", psz_id)
               ? 0
               : ZEM_EGENERIC;
}

int myth_cmd_Seek(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms, const char *psz_id,
                  int64_t i_pos)
{
    myth_reply_guard reply;
    if (p_forms->b_whole_64) {
        /* Position, whence (0: from the start) and the client's current
         * position, one decimal each. */
        if (!EXCHANGE(p_obj, fd, &reply,
                      "QUERY_FILETRANSFER %s" MYTH_SEP "SEEK" MYTH_SEP "%lld" MYTH_SEP
                      "0" MYTH_SEP "0",
                      psz_id, (long long)i_pos))
            return MYTH_SEEK_LOST;
    } else {
        /* The position's two halves, whence, and the current position's two
         * halves. */
        int i_high, i_low;
        myth_SplitHalves((uint64_t)i_pos, &i_high, &i_low);
        if (!EXCHANGE(p_obj, fd, &reply,
                      "QUERY_FILETRANSFER %s" MYTH_SEP "SEEK" MYTH_SEP "%d" MYTH_SEP
                      "%d" MYTH_SEP "0" MYTH_SEP "0" MYTH_SEP "0",
                      psz_id, i_high, i_low))
            return MYTH_SEEK_LOST;
    }
    /* The new position, or -1 when the backend could not move. */
    if (p_forms->b_seek_answered && strcmp(reply.psz, "-1") == 0)
        return ZEM_EGENERIC;
    return 0;
}

/* ---- settings ---- */

/* Copies a reply's first token into psz_out (i_size bytes); false when it
 * does not fit. */
static bool CopyAnswer(const myth_reply_guard *p_reply, char *psz_out, size_t i_size)
{
    size_t i_len = strlen(p_reply->psz);
    if (i_size == 0 || i_len >= i_size)
        return false;
    memcpy(psz_out, p_reply->psz, i_len + 1);
    return true;
}

int myth_cmd_QueryHostname(zem_object_t *p_obj, int fd, char *psz_host, size_t i_size)
{
    myth_reply_guard reply;
    if (!EXCHANGE(p_obj, fd, &reply, "QUERY_HOSTNAME"))
        return ZEM_EGENERIC;
    /* A backend without the command names no host, though the word would
     * pass for one. */
    if (strcmp(reply.psz, "UNKNOWN_COMMAND") == 0)
        return ZEM_EGENERIC;
    if (!myth_IsHostWord(reply.psz)) {
        msg_Warn(p_obj, "the backend's host name is not one");
        return ZEM_EGENERIC;
    }
    return CopyAnswer(&reply, psz_host, i_size) ? 0 : ZEM_EGENERIC;
}

int myth_cmd_QuerySetting(zem_object_t *p_obj, int fd, const char *psz_host, const char *psz_name,
                          char *psz_value, size_t i_size)
{
    /* Both go into the command as words of their own. */
    if (!myth_IsHostWord(psz_host) || psz_name == NULL || *psz_name == '\0' ||
        strspn(psz_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") !=
            strlen(psz_name))
        return ZEM_EGENERIC;
    myth_reply_guard reply;
    if (!EXCHANGE(p_obj, fd, &reply, "QUERY_SETTING %s %s", psz_host, psz_name))
        return ZEM_EGENERIC;
    if (strcmp(reply.psz, "-1") == 0)
        return ZEM_EGENERIC;
    return CopyAnswer(&reply, psz_value, i_size) ? 0 : ZEM_EGENERIC;
}

/* ---- connection ---- */

/* Numeric text of one end of fd into psz (i_size bytes, always terminated).
 * 0, or -1 when the system or the host call fails. */
static int AddressText(int fd, bool b_peer, char *psz, int i_size)
{
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t i_addrlen = MYTH_SOCKADDR_LEN;
    int i_ret = b_peer ? getpeername(fd, (struct sockaddr *)&addr, &i_addrlen)
                       : getsockname(fd, (struct sockaddr *)&addr, &i_addrlen);
    if (i_ret != 0 || i_addrlen > MYTH_SOCKADDR_LEN)
        return -1;
    i_ret = zem_getnameinfo((struct sockaddr *)&addr, (int)i_addrlen, psz, i_size, NULL,
                            ZEM_NI_NUMERICHOST);
    psz[i_size - 1] = '\0';
    return i_ret == 0 ? 0 : -1;
}

/* What one version negotiation ended with. */
enum myth_nego_e {
    MYTH_NEGO_ACCEPTED, /* the socket is ready for the announcement */
    MYTH_NEGO_RETRY,    /* refused; the server's version (known) is to be offered next */
    MYTH_NEGO_FAILED,   /* the call ends with failure */
    MYTH_NEGO_LOST,     /* no verdict came: the call ends with failure */
};

/* Offers p_sys->myth_proto_version on fd and judges the verdict: an
 * accepted version is stored; a refusal that names a version below the
 * first, or one this client does not know, fails; a known one is stored
 * for the next attempt. fd stays the caller's. */
static enum myth_nego_e Judge(zem_object_t *p_access, myth_sys_t *p_sys,
                              enum myth_verdict_e i_verdict, int i_server);

static enum myth_nego_e Negotiate(zem_object_t *p_access, myth_sys_t *p_sys, int fd,
                                  bool b_last_offer)
{
    int i_server = 0;
    enum myth_verdict_e i_verdict =
        myth_cmd_Version(p_access, fd, p_sys->myth_proto_version, b_last_offer, &i_server);
    return Judge(p_access, p_sys, i_verdict, i_server);
}

/* Negotiate for a playback connection of a version remembered or settled
 * before: the offer and the announcement go at once (the backend reads the
 * announcement only once it has accepted). MYTH_NEGO_ACCEPTED means
 * announced too. */
static enum myth_nego_e NegotiateAhead(zem_object_t *p_access, myth_sys_t *p_sys, int fd)
{
    int i_offer = p_sys->myth_proto_version;
    if (!SendVersion(p_access, fd, i_offer) ||
        !SendClientAnn(p_access, fd, "Playback", p_sys->sz_local_ip, 0))
        return MYTH_NEGO_LOST;
    int i_server = 0;
    enum myth_verdict_e i_verdict = Verdict(p_access, fd, i_offer, false, &i_server, true);
    enum myth_nego_e i_nego = Judge(p_access, p_sys, i_verdict, i_server);
    if (i_nego == MYTH_NEGO_ACCEPTED && ClientAnnReply(p_access, fd) != 0)
        return MYTH_NEGO_FAILED;
    return i_nego;
}

/* What a verdict on the offer of p_sys's version makes of the
 * negotiation. */
static enum myth_nego_e Judge(zem_object_t *p_access, myth_sys_t *p_sys,
                              enum myth_verdict_e i_verdict, int i_server)
{
    switch (i_verdict) {
    case MYTH_VERDICT_LOST:
        return MYTH_NEGO_LOST;
    case MYTH_VERDICT_ACCEPTED:
        p_sys->myth_proto_version = i_server;
        return MYTH_NEGO_ACCEPTED;
    case MYTH_VERDICT_REFUSED:
        break;
    }
    if (myth_proto_TooOld(i_server))
        return MYTH_NEGO_FAILED;
    if (!myth_proto_Known(i_server)) {
        /* Its token cannot be known, so another attempt would only be
         * refused again; the offered version stays for the next call. */
        msg_Err(p_access,
                "MythBackend speaks protocol version %d, which is newer than this plug-in "
                "knows (it speaks up to %d)",
                i_server, MYTH_PROTO_NEWEST);
        return MYTH_NEGO_FAILED;
    }
    msg_Info(p_access, "Changing version to %d", i_server);
    p_sys->myth_proto_version = i_server;
    return MYTH_NEGO_RETRY;
}

/* Announces a file transfer of url's path in storage group psz_group on fd
 * in the settled version's forms; on success the file size goes to
 * *pi_size when it is not null, else to the access object's info.i_size
 * (when p_access is an access object), and the transfer id to
 * p_sys->file_transfer_id. */
static int AnnounceFileTransfer(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url,
                                int fd, const char *psz_group, uint64_t *pi_size)
{
    uint64_t i_size = 0;
    if (myth_cmd_AnnounceFileTransfer(p_access, fd, myth_forms_Spoken(p_sys->myth_proto_version),
                                      p_sys->sz_local_ip, url->psz_host, url->i_port,
                                      url->psz_path, psz_group, p_sys->file_transfer_id,
                                      &i_size) != 0)
        return ZEM_EGENERIC;
    if (pi_size != NULL)
        *pi_size = i_size;
    else if (p_access->i_object_kind == ZEM_OBJECT_ACCESS)
        ((access_t *)p_access)->info.i_size = i_size;
    msg_Info(p_access, "Stream starting %lld B", (long long)i_size);
    return 0;
}

/* Connects to url's host and port, agrees on a protocol version (starting at
 * p_sys->myth_proto_version, and a second time at the version a refusing
 * backend names when it is 56 or more and known to this client, each offer
 * with its token where it has one) and announces a playback client or,
 * with b_fd_data, a file transfer of url's path. p_access is the caller's
 * host object (an access object when b_fd_data). p_sys is updated: version,
 * both addresses, and the transfer id. Returns the socket, which the caller
 * owns; MYTH_NO_SOCKET on every failure, with no socket left open.
 * When p_sys names the backend (psz_backend), a connection that cannot be
 * made and a version offer that gets no verdict are told as that backend
 * not answering. */
int myth_Connect(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url, bool b_fd_data)
{
    return myth_ConnectAs(p_access, p_sys, url, b_fd_data ? MYTH_ROLE_TRANSFER : MYTH_ROLE_PLAYBACK,
                          NULL, NULL);
}

/* Announces fd in its role; 0 or ZEM_EGENERIC. */
static int Announce(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url, int fd,
                    enum myth_role_e i_role, const char *psz_group, uint64_t *pi_size)
{
    switch (i_role) {
    case MYTH_ROLE_TRANSFER:
        return AnnounceFileTransfer(p_access, p_sys, url, fd, psz_group, pi_size);
    case MYTH_ROLE_MONITOR:
        return myth_cmd_AnnounceMonitor(p_access, fd, p_sys->sz_local_ip);
    case MYTH_ROLE_PLAYBACK:
        break;
    }
    return myth_cmd_AnnouncePlayback(p_access, fd, p_sys->sz_local_ip);
}

bool myth_MemoKey(const char *psz_what, const char *psz_host, int i_port, char *psz_key,
                  size_t i_size)
{
    if (psz_host == NULL || psz_host[0] == '\0' || i_port <= 0)
        return false;
    int n = snprintf(psz_key, i_size, "myth-%s:%s:%d", psz_what, psz_host, i_port);
    return n > 0 && (size_t)n < i_size;
}

/* The key under which the host remembers the version a backend settled
 * on; false when the host's name does not make one. */
static bool VersionKey(const zem_url_t *url, char *psz_key, size_t i_size)
{
    return myth_MemoKey("version", url->psz_host, url->i_port, psz_key, i_size);
}

/* The version to offer first: the one the backend settled on last time
 * (the host remembers it, across runs where the host program keeps its
 * memory), for a connection that has settled nothing yet and would offer
 * the oldest version; the oldest on a first contact. True when the version
 * to offer is the one this backend settled on last time. */
static bool RecallVersion(myth_sys_t *p_sys, const zem_url_t *url)
{
    char sz_key[ZEM_MEMO_TEXT], sz_value[16];
    if (!VersionKey(url, sz_key, sizeof(sz_key)) ||
        zem_memo_Get(sz_key, sz_value, sizeof(sz_value)) != 0 || !myth_IsDecimal(sz_value))
        return false;
    int i_version = myth_atoi(sz_value);
    if (!myth_proto_Known(i_version))
        return false;
    /* A connection that settled a version with another backend keeps
     * offering that one; this backend's is known only when it is the same. */
    if (p_sys->b_settled || p_sys->myth_proto_version != MYTH_PROTO_FIRST)
        return p_sys->myth_proto_version == i_version;
    p_sys->myth_proto_version = i_version;
    return true;
}

static void RememberVersion(myth_sys_t *p_sys, const zem_url_t *url)
{
    char sz_key[ZEM_MEMO_TEXT], sz_value[16];
    p_sys->b_settled = true;
    if (!myth_proto_Known(p_sys->myth_proto_version) || !VersionKey(url, sz_key, sizeof(sz_key)))
        return;
    snprintf(sz_value, sizeof(sz_value), "%d", p_sys->myth_proto_version);
    zem_memo_Set(sz_key, sz_value);
}

/* A TCP connection to url's host and port, its two numeric addresses noted
 * in p_sys; MYTH_NO_SOCKET when it could not be made (said with b_say). */
static int Dial(zem_object_t *p_access, myth_sys_t *p_sys, const zem_url_t *url, bool b_say)
{
    msg_Dbg(p_access, "Connecting to %s:%d...", url->psz_host, url->i_port);
    myth_socket_guard fd(net_ConnectTCP(p_access, url->psz_host, url->i_port));
    if (fd.fd == MYTH_NO_SOCKET) {
        if (b_say && p_sys->psz_backend != NULL)
            msg_Err(p_access, "backend %s at %s:%d does not answer", p_sys->psz_backend,
                    url->psz_host, url->i_port);
        else if (b_say)
            msg_Err(p_access, "Connection failed");
        return MYTH_NO_SOCKET;
    }
    msg_Dbg(p_access, "Connected");
    if (AddressText(fd.fd, true, p_sys->sz_remote_ip, sizeof(p_sys->sz_remote_ip)) != 0 ||
        AddressText(fd.fd, false, p_sys->sz_local_ip, sizeof(p_sys->sz_local_ip)) != 0)
        return MYTH_NO_SOCKET;
    return fd.release();
}

int myth_ConnectAs(zem_object_t *p_access, myth_sys_t *p_sys, zem_url_t *url,
                   enum myth_role_e i_role, const char *psz_group, uint64_t *pi_size)
{
    if (p_access == NULL || p_sys == NULL || url == NULL || url->psz_host == NULL)
        return MYTH_NO_SOCKET;
    /* A version known to be the backend's is offered with the playback
     * announcement behind it, a round trip less. */
    bool b_known = RecallVersion(p_sys, url);

    for (int i_attempt = 0; i_attempt < MYTH_CONNECT_ATTEMPTS; i_attempt++) {
        myth_socket_guard fd(Dial(p_access, p_sys, url, true));
        if (fd.fd == MYTH_NO_SOCKET)
            return MYTH_NO_SOCKET;

        bool b_ahead = b_known && i_attempt == 0 && i_role == MYTH_ROLE_PLAYBACK;
        switch (b_ahead ? NegotiateAhead(p_access, p_sys, fd.fd)
                        : Negotiate(p_access, p_sys, fd.fd, i_attempt + 1 == MYTH_CONNECT_ATTEMPTS)) {
        case MYTH_NEGO_ACCEPTED:
            RememberVersion(p_sys, url);
            if (b_ahead)
                return fd.release();
            return Announce(p_access, p_sys, url, fd.fd, i_role, psz_group, pi_size) == 0
                       ? fd.release()
                       : MYTH_NO_SOCKET;
        case MYTH_NEGO_RETRY:
            continue;
        case MYTH_NEGO_LOST:
            if (p_sys->psz_backend != NULL)
                msg_Err(p_access, "backend %s at %s:%d does not answer", p_sys->psz_backend,
                        url->psz_host, url->i_port);
            return MYTH_NO_SOCKET;
        case MYTH_NEGO_FAILED:
            return MYTH_NO_SOCKET;
        }
    }
    return MYTH_NO_SOCKET;
}

int myth_ConnectTransferAhead(zem_object_t *p_obj, myth_sys_t *p_sys, zem_url_t *url,
                              const char *psz_group)
{
    if (p_obj == NULL || p_sys == NULL || url == NULL || url->psz_host == NULL ||
        !p_sys->b_settled)
        return MYTH_NO_SOCKET;
    /* Said by the plain connection that follows a failure here. */
    myth_socket_guard fd(Dial(p_obj, p_sys, url, false));
    if (fd.fd == MYTH_NO_SOCKET)
        return MYTH_NO_SOCKET;
    /* The backend reads the announcement only once it has accepted the
     * offer; after a refusal it closes the connection unread. */
    if (!SendVersion(p_obj, fd.fd, p_sys->myth_proto_version) ||
        !SendFileTransferAnn(p_obj, fd.fd, myth_forms_Spoken(p_sys->myth_proto_version),
                             p_sys->sz_local_ip, url->psz_host, url->i_port, url->psz_path,
                             psz_group))
        return MYTH_NO_SOCKET;
    return fd.release();
}

int myth_ConnectTransferFinish(zem_object_t *p_obj, myth_sys_t *p_sys, zem_url_t *url, int fd,
                               uint64_t *pi_size)
{
    int i_version = 0;
    int i_offer = p_sys->myth_proto_version;
    switch (Verdict(p_obj, fd, i_offer, false, &i_version, true)) {
    case MYTH_VERDICT_LOST:
        return ZEM_EGENERIC;
    case MYTH_VERDICT_REFUSED:
        /* Only a refusal that names another version this client speaks
         * is answered with a new offer. */
        if (i_version == i_offer || myth_proto_TooOld(i_version) || !myth_proto_Known(i_version))
            return ZEM_EGENERIC;
        msg_Info(p_obj, "Changing version to %d", i_version);
        p_sys->myth_proto_version = i_version;
        return 1;
    case MYTH_VERDICT_ACCEPTED:
        break;
    }
    const myth_forms_t *p_forms = myth_forms_Spoken(i_offer);
    if (FileTransferAnnReply(p_obj, fd, p_forms, url->psz_path, p_sys->file_transfer_id,
                             pi_size) != 0)
        return ZEM_EGENERIC;
    msg_Info(p_obj, "Stream starting %lld B", (long long)*pi_size);
    return 0;
}
