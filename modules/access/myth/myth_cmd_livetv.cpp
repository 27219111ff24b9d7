/*
 * myth_cmd_livetv.cpp: the live TV exchanges of the plug-in's MythTV
 * protocol client.
 *
 * One function per exchange: the free tuners (the free-recorder list up to
 * 86, the free-input rows from 87, as the forms say), CHECK_CHANNEL,
 * GET_RECORDER_FROM_NUM, SPAWN_LIVETV, GET_CURRENT_RECORDING,
 * GET_FILE_POSITION, STOP_LIVETV, a transfer's DONE, the connection's DONE,
 * and the reading of one backend message on an event connection. Each
 * formats its command in the settled version's forms, sends it, reads the
 * reply through one reply guard and hands back plain values; none keeps
 * state, opens or closes a socket.
 */
#include <arpa/inet.h>

#include <climits>

#include "myth_cmd_livetv.h"

/* The field of a free input's row that holds its input id, in every form. */
#define MYTH_INPUT_ID_FIELD 2

/* Token i of a reply; null when it has none. */
static const char *Tok(const myth_reply_guard *p_reply, int i)
{
    return myth_token(p_reply->psz, p_reply->i_len, i);
}

/* A tuner number from text: decimal digits only, 1 to INT_MAX; else -1. */
static int TunerNumber(const char *psz)
{
    if (!myth_IsDecimal(psz) || strlen(psz) > 9)
        return -1;
    int i = myth_atoi(psz);
    return i >= 1 ? i : -1;
}

/* Appends i_tuner to the list unless it is full; false when it is full. */
static bool AddTuner(int *pi_tuners, int i_max, int *pi_count, int i_tuner)
{
    if (*pi_count >= i_max)
        return false;
    pi_tuners[(*pi_count)++] = i_tuner;
    return true;
}

int myth_cmd_FreeTuners(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms, int *pi_tuners,
                        int i_max, int *pi_count)
{
    myth_reply_guard reply;
    int i_count = 0;
    if (p_forms->i_tuners == MYTH_TUNERS_RECORDERS) {
        if (!myth_cmd_Exchange(p_obj, fd, &reply, "GET_FREE_RECORDER_LIST"))
            return ZEM_EGENERIC;
        /* Each token a recorder number; "0" or "-1" mean none. */
        int i_tokens = myth_count_tokens(reply.psz, reply.i_len);
        for (int i = 0; i < i_tokens; i++) {
            int i_tuner = TunerNumber(Tok(&reply, i));
            if (i_tuner > 0 && !AddTuner(pi_tuners, i_max, &i_count, i_tuner))
                break;
        }
    } else {
        /* Space separated: the number is an input to leave out, 0 none. */
        if (!myth_cmd_Exchange(p_obj, fd, &reply, "GET_FREE_INPUT_INFO 0"))
            return ZEM_EGENERIC;
        /* Rows of the forms' width without a count; "OK" alone when none is
         * free. A trailing partial row is no row. */
        int i_fields = p_forms->i_input_fields;
        int i_tokens = myth_count_tokens(reply.psz, reply.i_len);
        int i_rows = i_fields > MYTH_INPUT_ID_FIELD ? i_tokens / i_fields : 0;
        for (int r = 0; r < i_rows; r++) {
            int i_tuner = TunerNumber(Tok(&reply, r * i_fields + MYTH_INPUT_ID_FIELD));
            if (i_tuner > 0 && !AddTuner(pi_tuners, i_max, &i_count, i_tuner))
                break;
        }
    }
    *pi_count = i_count;
    return 0;
}

int myth_cmd_CheckChannel(zem_object_t *p_obj, int fd, int i_tuner, const char *psz_channum,
                          bool *pb_can)
{
    myth_reply_guard reply;
    if (!myth_cmd_Exchange(p_obj, fd, &reply,
                           "QUERY_RECORDER %d" MYTH_SEP "CHECK_CHANNEL" MYTH_SEP "%s", i_tuner,
                           psz_channum))
        return ZEM_EGENERIC;
    *pb_can = strcmp(reply.psz, "1") == 0;
    return 0;
}

int myth_cmd_RecorderAddress(zem_object_t *p_obj, int fd, int i_tuner, char *psz_host,
                             size_t i_size, int *pi_port)
{
    myth_reply_guard reply;
    if (!myth_cmd_Exchange(p_obj, fd, &reply, "GET_RECORDER_FROM_NUM" MYTH_SEP "%d", i_tuner))
        return ZEM_EGENERIC;
    const char *psz_port = Tok(&reply, 1);
    unsigned char addr[16];
    /* Numeric only: the answer is never looked up. */
    if (inet_pton(AF_INET, reply.psz, addr) != 1 && inet_pton(AF_INET6, reply.psz, addr) != 1)
        return ZEM_EGENERIC;
    if (!myth_IsDecimal(psz_port) || strlen(psz_port) > 5)
        return ZEM_EGENERIC;
    int i_port = myth_atoi(psz_port);
    size_t i_len = strlen(reply.psz);
    if (i_port < 1 || i_port > 65535 || i_len >= i_size)
        return ZEM_EGENERIC;
    memcpy(psz_host, reply.psz, i_len + 1);
    *pi_port = i_port;
    return 0;
}

/* The answer of a command that says "ok" up to 0.25 and "OK" later. */
static bool SaysOk(const myth_reply_guard *p_reply)
{
    return strcmp(p_reply->psz, "OK") == 0 || strcmp(p_reply->psz, "ok") == 0;
}

int myth_cmd_SpawnLiveTV(zem_object_t *p_obj, int fd, int i_tuner, const char *psz_chainid,
                         const char *psz_channum)
{
    myth_reply_guard reply;
    /* The 0 is picture-in-picture; the channel element is always sent. */
    if (!myth_cmd_Exchange(p_obj, fd, &reply,
                           "QUERY_RECORDER %d" MYTH_SEP "SPAWN_LIVETV" MYTH_SEP "%s" MYTH_SEP
                           "0" MYTH_SEP "%s",
                           i_tuner, psz_chainid, psz_channum))
        return ZEM_EGENERIC;
    if (!SaysOk(&reply)) {
        msg_Err(p_obj, "the backend did not start live TV on tuner %d: %s", i_tuner, reply.psz);
        return ZEM_EGENERIC;
    }
    return 0;
}

/* Copies psz (null: empty) into psz_out of i_size bytes, cut and
 * terminated. */
static void CopyCut(char *psz_out, size_t i_size, const char *psz)
{
    if (psz == NULL)
        psz = "";
    size_t i_len = strlen(psz);
    if (i_len >= i_size)
        i_len = i_size - 1;
    memcpy(psz_out, psz, i_len);
    psz_out[i_len] = '\0';
}

/* The token of field i_field of a record that starts at token 0. */
static const char *RecordField(const myth_reply_guard *p_reply, const myth_forms_t *p_forms,
                               enum myth_field_e i_field)
{
    int i = myth_forms_Field(p_forms, i_field);
    return i >= 0 ? Tok(p_reply, i) : NULL;
}

/* The last part of a path name into psz_out when it is a plain file name:
 * not empty, shorter than i_size, no byte below 0x20 or 0x7f and no '[' or
 * ']' (the name goes into a command in front of a separator, which such a
 * byte could run into); else empty. */
static void BaseName(char *psz_out, size_t i_size, const char *psz_path)
{
    psz_out[0] = '\0';
    if (psz_path == NULL)
        return;
    const char *psz_slash = strrchr(psz_path, '/');
    const char *psz_base = psz_slash != NULL ? psz_slash + 1 : psz_path;
    size_t i_len = strlen(psz_base);
    if (i_len == 0 || i_len >= i_size)
        return;
    for (size_t i = 0; i < i_len; i++)
        if ((unsigned char)psz_base[i] < 0x20 || psz_base[i] == 0x7f || psz_base[i] == '[' ||
            psz_base[i] == ']')
            return;
    memcpy(psz_out, psz_base, i_len + 1);
}

int myth_cmd_CurrentRecording(zem_object_t *p_obj, int fd, const myth_forms_t *p_forms,
                              int i_tuner, myth_live_record_t *p_rec)
{
    myth_reply_guard reply;
    if (!myth_cmd_Exchange(p_obj, fd, &reply,
                           "QUERY_RECORDER %d" MYTH_SEP "GET_CURRENT_RECORDING", i_tuner))
        return ZEM_EGENERIC;
    memset(p_rec, 0, sizeof(*p_rec));
    BaseName(p_rec->sz_basename, sizeof(p_rec->sz_basename),
             RecordField(&reply, p_forms, MYTH_FIELD_PATHNAME));
    CopyCut(p_rec->sz_title, sizeof(p_rec->sz_title), RecordField(&reply, p_forms, MYTH_FIELD_TITLE));
    CopyCut(p_rec->sz_subtitle, sizeof(p_rec->sz_subtitle),
            RecordField(&reply, p_forms, MYTH_FIELD_SUBTITLE));
    CopyCut(p_rec->sz_channum, sizeof(p_rec->sz_channum),
            RecordField(&reply, p_forms, MYTH_FIELD_CHANNUM));
    CopyCut(p_rec->sz_callsign, sizeof(p_rec->sz_callsign),
            RecordField(&reply, p_forms, MYTH_FIELD_CALLSIGN));
    CopyCut(p_rec->sz_channame, sizeof(p_rec->sz_channame),
            RecordField(&reply, p_forms, MYTH_FIELD_CHANNAME));
    CopyCut(p_rec->sz_start, sizeof(p_rec->sz_start), RecordField(&reply, p_forms, MYTH_FIELD_STARTTS));
    CopyCut(p_rec->sz_end, sizeof(p_rec->sz_end), RecordField(&reply, p_forms, MYTH_FIELD_ENDTS));
    const char *psz_host = RecordField(&reply, p_forms, MYTH_FIELD_HOSTNAME);
    if (myth_IsHostName(psz_host))
        CopyCut(p_rec->sz_hostname, sizeof(p_rec->sz_hostname), psz_host);
    return 0;
}

int myth_cmd_FilePosition(zem_object_t *p_obj, int fd, int i_tuner, int64_t *pi_pos)
{
    myth_reply_guard reply;
    if (!myth_cmd_Exchange(p_obj, fd, &reply, "QUERY_RECORDER %d" MYTH_SEP "GET_FILE_POSITION",
                           i_tuner))
        return ZEM_EGENERIC;
    /* One decimal in every form; anything else is no position. */
    *pi_pos = myth_IsDecimal(reply.psz) ? myth_atoll(reply.psz) : -1;
    return 0;
}

int myth_cmd_StopLiveTV(zem_object_t *p_obj, int fd, int i_tuner)
{
    myth_reply_guard reply;
    return myth_cmd_Exchange(p_obj, fd, &reply, "QUERY_RECORDER %d" MYTH_SEP "STOP_LIVETV",
                             i_tuner)
               ? 0
               : ZEM_EGENERIC;
}

int myth_cmd_Done(zem_object_t *p_obj, int fd)
{
    return myth_WriteCommand(p_obj, fd, "DONE") == 0 ? 0 : ZEM_EGENERIC;
}

/* The word after psz_word in psz_text ("DONE_RECORDING 3 120 -1"), copied
 * into psz_out (i_size bytes); empty when there is none or it does not fit. */
static void WordAfter(const char *psz_text, size_t i_skip, char *psz_out, size_t i_size)
{
    psz_out[0] = '\0';
    const char *p = psz_text + i_skip;
    while (*p == ' ')
        p++;
    size_t i_len = strcspn(p, " ");
    if (i_len == 0 || i_len >= i_size)
        return;
    memcpy(psz_out, p, i_len);
    psz_out[i_len] = '\0';
}

int myth_cmd_ReadEvent(zem_object_t *p_obj, int fd, myth_event_t *p_event)
{
    myth_reply_guard reply;
    if (myth_ReadFrameAtMost(p_obj, fd, MYTH_MAX_EVENT_BYTES, &reply.i_len, &reply.psz) != 0)
        return ZEM_EGENERIC;
    memset(p_event, 0, sizeof(*p_event));
    p_event->i_kind = MYTH_EVENT_OTHER;
    p_event->i_recorder = -1;
    if (reply.psz == NULL || strcmp(reply.psz, "BACKEND_MESSAGE") != 0)
        return 0;
    const char *psz_text = Tok(&reply, 1);
    if (psz_text == NULL)
        return 0;

    static const struct {
        const char *psz_word;
        enum myth_event_e i_kind;
    } k_events[] = {
        {"LIVETV_CHAIN UPDATE ", MYTH_EVENT_CHAIN_UPDATE},
        {"DONE_RECORDING ", MYTH_EVENT_DONE_RECORDING},
        {"ASK_RECORDING ", MYTH_EVENT_ASK_RECORDING},
        {"QUIT_LIVETV ", MYTH_EVENT_QUIT_LIVETV},
    };
    for (const auto &e : k_events) {
        size_t i_word = strlen(e.psz_word);
        if (strncmp(psz_text, e.psz_word, i_word) != 0)
            continue;
        char sz_word[MYTH_CHAINID_MAX + 1];
        WordAfter(psz_text, i_word, sz_word, sizeof(sz_word));
        if (e.i_kind == MYTH_EVENT_CHAIN_UPDATE) {
            if (sz_word[0] == '\0')
                return 0;
            memcpy(p_event->sz_chainid, sz_word, sizeof(sz_word));
        } else {
            p_event->i_recorder = TunerNumber(sz_word);
            if (p_event->i_recorder < 0)
                return 0;
        }
        if (e.i_kind == MYTH_EVENT_DONE_RECORDING) {
            /* "<recorder> <seconds> <frames>": frames -1 when another client's
             * spawn took the session away. */
            const char *psz_rest = strstr(psz_text + i_word, " ");
            char sz_secs[24], sz_frames[24];
            sz_secs[0] = sz_frames[0] = '\0';
            if (psz_rest != NULL) {
                WordAfter(psz_rest, 0, sz_secs, sizeof(sz_secs));
                const char *psz_after = strstr(psz_rest + 1, " ");
                if (psz_after != NULL)
                    WordAfter(psz_after, 0, sz_frames, sizeof(sz_frames));
            }
            p_event->b_taken = strcmp(sz_frames, "-1") == 0;
        }
        p_event->i_kind = e.i_kind;
        return 0;
    }
    return 0;
}
