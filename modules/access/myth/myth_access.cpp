/*
 * myth_access.cpp: the stream access module of the MythTV plug-in.
 *
 * One open stream of a recording: the open and close callbacks, the two
 * backend connections (a playback command connection and a file-transfer data
 * connection), the lookup of the recording (its record, else the backend's
 * recording list) that fills the information panel and names the playlist
 * item, the title
 * "Cuts" built from the commercial-break list and the seek table, block
 * reading with the three end states and the size refresh of a growing
 * recording (on the host's thread, or taken from the stream's reader,
 * myth_stream.cpp, where the forms read ahead), seeking, and the host's
 * control queries.
 *
 * The recording may be held by another backend than the one its URL
 * names (a master lists the recordings of its slaves): the stream then
 * moves to that backend, which the master's settings place
 * (myth_backends.h), and streams from it.
 *
 * It keeps the stream's state in its access_sys_t and talks to the host;
 * every exchange with the backend is one call of the command layer
 * (myth_cmd.cpp), and what differs between protocol versions is asked of
 * the forms of the version the command connection settled. It sends nothing
 * when a stream of a recording closes: closing the two sockets ends the
 * exchange. A mythlivetv:// channel URL is live TV (myth_livetv.cpp): the
 * open, the exhausted end of a file, the seek and the close hand over to it.
 */
#include <errno.h>
#include <time.h>

#include <climits>

#include "myth_backends.h"
#include "myth_livetv.h"
#include "myth_services.h"
#include "myth_stream.h"

/* Bytes asked for in every block request. */
#define MYTH_REQUEST_LEN 65536
/* A block is requested while at most this many granted bytes are unread. */
#define MYTH_REFILL_AT 32768
/* The size of a growing recording is refreshed when more than this many
 * microseconds of the host clock have passed since the last refresh. */
#define MYTH_SIZE_REFRESH_US 2000000
/* Bytes read per call while discarding the data of the old position. */
#define MYTH_DRAIN_CHUNK 16384
/* Seekpoints of the title "Cuts" at most ("Start" and the breaks): a real
 * recording has a few dozen breaks; a list of millions is not one. */
#define MYTH_MAX_SEEKPOINTS 10000

/* A growing recording on a backend that grants 0 at once at its current
 * end: how long a run of such grants may go without the recording growing
 * (what a backend that waits itself waits at the end of a file being
 * written: 40 x 60 ms), and the longest a run may last whatever growth the
 * backend claims, so that a peer reporting ever larger sizes cannot hold a
 * read call forever. The pause between such requests is
 * MYTH_GROWTH_POLL_US (myth_stream.h). */
#define MYTH_GROWTH_PATIENCE_US 2400000
#define MYTH_GROWTH_MOST_US 24000000

/* The forms the stream speaks: those of the version its command connection
 * settled. */
static const myth_forms_t *Forms(const access_sys_t *p_sys)
{
    return myth_forms_Spoken(p_sys->myth.myth_proto_version);
}

/* Marks the stream ended when p_access is an access object. */
static void MarkEnded(zem_object_t *p_access)
{
    if (p_access->i_object_kind == ZEM_OBJECT_ACCESS)
        ((access_t *)p_access)->info.b_eof = true;
}

/* ---- the cut list ---- */

/* A new seekpoint with the given byte offset and its source, no time
 * offset, level 0 and a copy of psz_name, appended to the title (whose array
 * only this unit grows). False on lack of memory, with the title unchanged
 * and nothing left allocated. */
static bool AddSeekpoint(input_title_t *p_title, int64_t i_offset, int i_source,
                         const char *psz_name)
{
    seekpoint_t *p_point = zem_seekpoint_New();
    if (p_point == NULL)
        return false;
    p_point->psz_name = strdup(psz_name);
    p_point->i_byte_offset = i_offset;
    p_point->i_time_offset = -1;
    p_point->i_level = 0;
    p_point->i_source = i_source;
    if (p_point->psz_name == NULL || !myth_Grow(&p_title->seekpoint, p_title->i_seekpoint)) {
        zem_seekpoint_Delete(p_point);
        return false;
    }
    p_title->seekpoint[p_title->i_seekpoint++] = p_point;
    return true;
}

/* A new, empty title "Cuts" for the menu; null on lack of memory. */
static input_title_t *NewCutsTitle(void)
{
    input_title_t *p_title = zem_input_title_New();
    if (p_title == NULL)
        return NULL;
    p_title->psz_name = strdup("Cuts");
    if (p_title->psz_name == NULL) {
        zem_input_title_Delete(p_title);
        return NULL;
    }
    p_title->b_menu = true;
    p_title->i_length = 0;
    p_title->i_size = 0;
    return p_title;
}

/* The stream whose recording's head ReadHead reads. */
typedef struct head_reader_t {
    access_t *p_access;
    access_sys_t *p_sys;
} head_reader_t;

/* Reads up to i_len bytes from the start of the stream's recording through
 * a file transfer of its own, opened and closed here (the stream's data
 * connection is not open yet), asked for on the command connection. The
 * count read, 0 when nothing could be read. */
static int ReadHead(void *p_opaque, uint8_t *p_buf, int i_len)
{
    head_reader_t *p_reader = (head_reader_t *)p_opaque;
    access_sys_t *p_sys = p_reader->p_sys;
    zem_object_t *p_obj = ZEM_OBJECT(p_reader->p_access);
    /* The copy keeps the stream's own transfer id and version untouched;
     * the announcement reports the same size the stream's own will. */
    myth_sys_t head = p_sys->myth;
    int fd_new = myth_Connect(p_obj, &head, &p_sys->url, true);
    myth_socket_guard fd(fd_new != 0 ? fd_new : MYTH_NO_SOCKET);
    if (fd.fd == MYTH_NO_SOCKET)
        return 0;
    int i_granted = 0;
    if (myth_cmd_RequestBlock(p_obj, p_sys->fd_cmd, head.file_transfer_id, i_len, &i_granted) != 0 ||
        i_granted <= 0)
        return 0;
    if (i_granted > i_len)
        i_granted = i_len;
    ssize_t i_read = net_Read(p_obj, fd.fd, NULL, p_buf, (size_t)i_granted, true);
    return i_read > 0 && i_read <= i_granted ? (int)i_read : 0;
}

/* Builds the title "Cuts" of the recording p_ctx names and appends it to
 * p_sys->titles. Its seekpoints: "Start" at byte 0, then one per entry of
 * the backend's commercial-break list that has a byte offset
 * (myth_breaks_Place), in the reply's order, named "Commercial" for a
 * commercial and "Show" for any other entry, each saying where its offset
 * came from. An entry without an offset gets no seekpoint.
 *
 * Lack of memory: a title that cannot be created or named, or that the
 * stream's title array cannot take, is dropped (no title); a seekpoint that
 * cannot be made ends the build, and the title keeps the seekpoints appended
 * so far. A count and its array never disagree. */
static void BuildCuts(access_t *p_access, access_sys_t *p_sys, const myth_breaks_ctx_t *p_ctx)
{
    input_title_t *p_title = NewCutsTitle();
    if (p_title == NULL)
        return;

    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    myth_break_t *p_breaks = NULL;
    int i_breaks = 0;
    bool b_memory = AddSeekpoint(p_title, 0, ZEM_SEEKPOINT_UNSAID, "Start");
    /* A list that could not be had is a list without entries. */
    if (b_memory && myth_cmd_CommBreaks(p_obj, p_sys->fd_cmd, Forms(p_sys), p_ctx->key.psz_chanid,
                                        p_ctx->key.psz_recstart, MYTH_MAX_SEEKPOINTS - 1,
                                        &p_breaks, &i_breaks) != 0)
        i_breaks = 0;

    myth_place_t *p_places = NULL;
    if (i_breaks > 0) {
        p_places = (myth_place_t *)malloc(sizeof(*p_places) * (size_t)i_breaks);
        b_memory = b_memory && p_places != NULL;
    }
    if (b_memory && i_breaks > 0)
        myth_breaks_Place(p_obj, p_ctx, p_breaks, i_breaks, p_places);
    for (int i = 0; b_memory && i < i_breaks; i++) {
        if (p_places[i].i_source == ZEM_SEEKPOINT_UNSAID)
            continue;
        b_memory = AddSeekpoint(p_title, p_places[i].i_offset, p_places[i].i_source,
                                p_breaks[i].b_commercial ? "Commercial" : "Show");
    }
    free(p_places);
    free(p_breaks);

    if (!myth_Grow(&p_sys->titles, p_sys->i_titles)) {
        zem_input_title_Delete(p_title);
        return;
    }
    p_sys->titles[p_sys->i_titles++] = p_title;
}

/* The facts of a recording known by its channel and recording start only
 * (both borrowed): no recorded id, size or duration, so no estimate. */
static void InitBreaksCtx(access_sys_t *p_sys, myth_breaks_ctx_t *p_ctx, const char *psz_channel,
                          const char *psz_starttime)
{
    memset(p_ctx, 0, sizeof(*p_ctx));
    p_ctx->fd_cmd = p_sys->fd_cmd;
    p_ctx->p_forms = Forms(p_sys);
    p_ctx->key.psz_chanid = psz_channel;
    p_ctx->key.psz_recstart = psz_starttime;
    p_ctx->psz_address = p_sys->myth.sz_remote_ip;
}

/* Builds the title "Cuts" (BuildCuts) of the recording of channel
 * psz_channel that started at psz_starttime (both texts borrowed, valid for
 * the call; only plain numbers are ever sent), with nothing else known of
 * it: its breaks are placed from the backend's seek tables only. */
void GetCutList(access_t *p_access, access_sys_t *p_sys, char *psz_channel, char *psz_starttime)
{
    myth_breaks_ctx_t ctx;
    InitBreaksCtx(p_sys, &ctx, psz_channel, psz_starttime);
    BuildCuts(p_access, p_sys, &ctx);
}

/* ---- open and close ---- */

/* Sets the item's date to the show start psz_start (Unix seconds, decimal,
 * optionally negative) as YYYY-MM-DD in local time. A start that is not such
 * a number, is out of range, or has no local date leaves the date unset. */
static void SetShowDate(input_item_t *p_item, const char *psz_start)
{
    if (p_item == NULL || psz_start == NULL)
        return;
    const char *psz_digits = psz_start[0] == '-' ? psz_start + 1 : psz_start;
    if (!myth_IsDecimal(psz_digits))
        return;
    errno = 0;
    long long i_secs = strtoll(psz_start, NULL, 10);
    if (errno != 0)
        return;
    time_t t = (time_t)i_secs;
    if ((long long)t != i_secs)
        return;
    struct tm tm_local;
    if (localtime_r(&t, &tm_local) == NULL)
        return;
    char sz_date[64];
    if (strftime(sz_date, sizeof(sz_date), "%Y-%m-%d", &tm_local) == 0)
        return;
    input_item_SetMeta(p_item, zem_meta_Date, sz_date);
}

/* Fills the information panel, the item's name, date and description, the
 * stream's basename and its cut-list title from the matched row r of list,
 * whose fields are read by meaning in the stream's forms. The cut list is
 * asked for with the channel id and the recording's own start; the date is
 * the show's start. Lack of memory leaves the basename absent or the name
 * unset; the rest goes on. */
static void FillInformation(access_t *p_access, access_sys_t *p_sys, input_thread_t *p_input,
                            myth_list_t *p_list, int r)
{
    const myth_forms_t *f = Forms(p_sys);
    char *psz_title = myth_row_Field(p_list, r, f, MYTH_FIELD_TITLE);
    char *psz_subtitle = myth_row_Field(p_list, r, f, MYTH_FIELD_SUBTITLE);
    char *psz_description = myth_row_Field(p_list, r, f, MYTH_FIELD_DESCRIPTION);
    char *psz_category = myth_row_Field(p_list, r, f, MYTH_FIELD_CATEGORY);
    char *psz_chanid = myth_row_Field(p_list, r, f, MYTH_FIELD_CHANID);
    char *psz_channel = myth_row_Field(p_list, r, f, MYTH_FIELD_CHANNAME);
    char *psz_pathname = myth_row_Field(p_list, r, f, MYTH_FIELD_PATHNAME);
    char *psz_start = myth_row_Field(p_list, r, f, MYTH_FIELD_STARTTS);
    char *psz_end = myth_row_Field(p_list, r, f, MYTH_FIELD_ENDTS);
    char *psz_recstart = myth_row_Field(p_list, r, f, MYTH_FIELD_RECSTARTTS);

    /* Below 2^63 for every text (a whole size saturates there). */
    int64_t i_size = (int64_t)myth_row_FileSize(p_list, r, f);

    const char *psz_cat = zem_gettext("MythTV");
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Myth Protocol"), "%d",
                  p_sys->myth.myth_proto_version);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Title"), "%s", psz_title);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Sub title"), "%s",
                  psz_subtitle);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Description"), "%s",
                  psz_description);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Category"), "%s",
                  psz_category);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Channel"), "%s", psz_channel);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Show start"), "%s", psz_start);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Show end"), "%s", psz_end);
    /* Decimal megabytes, truncated toward zero. */
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("File size"), "%lld MB",
                  (long long)(i_size / 1000000));

    free(p_sys->psz_basename);
    p_sys->psz_basename = strdup(psz_pathname);

    input_item_t *p_item = input_GetItem(p_input);
    SetShowDate(p_item, psz_start);

    char *psz_name = NULL;
    if (asprintf(&psz_name, "%s: %s", psz_title, psz_subtitle) >= 0 && psz_name != NULL) {
        input_Control(p_input, INPUT_SET_NAME, psz_name);
        free(psz_name);
    }

    if (p_item != NULL)
        input_item_SetMeta(p_item, zem_meta_Description, psz_description);

    /* The cut list, with what the record tells of the recording for the
     * break offsets: its id, size and length. */
    myth_breaks_ctx_t ctx;
    InitBreaksCtx(p_sys, &ctx, psz_chanid, psz_recstart);
    ctx.key.psz_recordedid = myth_row_Field(p_list, r, f, MYTH_FIELD_RECORDEDID);
    ctx.i_size = (uint64_t)i_size;
    const char *psz_recend = myth_row_Field(p_list, r, f, MYTH_FIELD_RECENDTS);
    if (myth_IsDecimal(psz_recstart) && myth_IsDecimal(psz_recend))
        ctx.i_duration = myth_atoll(psz_recend) - myth_atoll(psz_recstart);
    head_reader_t reader = {p_access, p_sys};
    ctx.pf_read_head = ReadHead;
    ctx.p_opaque = &reader;
    BuildCuts(p_access, p_sys, &ctx);
}

/* Moves the stream to the backend that holds the recording of row r of the
 * list (a recording list, or the one record of QUERY_RECORDING) when that is
 * another backend than the one the URL names: a master
 * lists the recordings of its slaves, but only the backend that holds a
 * file transfers it. The row names its backend by its MythTV host name;
 * the stream moves only when the connected backend says its own name is
 * another one (a row that names none, or a backend that cannot say, leaves
 * it where it is), and only to an address found for that name
 * (myth_backends_Find, asking the connected backend): when none is found,
 * the connected backend is asked for the file all the same. Moving opens a
 * command connection to the holder, which replaces the first one, and
 * points the URL's host and port at it, so the data connection follows.
 * The port a listed path name gives goes with the holder's name to the
 * look-up; a bare file name (the path name of QUERY_RECORDING's record)
 * gives none, and the URL's port stands in for it when b_record.
 * Returns 0; ZEM_EGENERIC when the holder does not answer (told by
 * myth_Connect, naming it), on lack of memory, or when the thread was
 * cancelled during a question. */
static int MoveToHolder(zem_object_t *p_access, access_sys_t *p_sys, myth_list_t *p_list, int r,
                        bool b_record)
{
    const myth_forms_t *f = Forms(p_sys);
    const char *psz_holder = myth_row_Field(p_list, r, f, MYTH_FIELD_HOSTNAME);
    if (!myth_IsHostName(psz_holder))
        return 0;
    myth_backends_t backends;
    myth_backends_Init(&backends, p_access, p_sys->fd_cmd, p_sys->url.psz_host,
                       p_sys->url.i_port);
    if (myth_backends_Self(&backends, psz_holder) != MYTH_SELF_NO)
        return 0;

    myth_path_t path;
    myth_SplitPathName(myth_row_Field(p_list, r, f, MYTH_FIELD_PATHNAME), &path);
    int i_port_hint = path.i_port;
    if (b_record && path.i_kind == MYTH_PATH_FILE)
        i_port_hint = p_sys->url.i_port;
    myth_backend_t where;
    if (myth_backends_Find(&backends, psz_holder, i_port_hint, &where) != 0)
        return ZEM_EGENERIC;
    if (where.i_via == MYTH_VIA_CONFIGURED) {
        msg_Warn(p_access,
                 "the recording is held by backend %s, whose address is not known: %s:%d is "
                 "asked for it",
                 psz_holder, p_sys->url.psz_host, p_sys->url.i_port);
        p_sys->b_unplaced = true;
        return 0;
    }
    char *psz_name = strdup(psz_holder);
    char *psz_host = strdup(where.sz_host);
    if (psz_name == NULL || psz_host == NULL) {
        free(psz_name);
        free(psz_host);
        return ZEM_EGENERIC;
    }
    msg_Info(p_access, "the recording is held by backend %s, at %s:%d", psz_holder, psz_host,
             where.i_port);
    free(p_sys->url.psz_host);
    p_sys->url.psz_host = psz_host;
    p_sys->url.i_port = where.i_port;
    free(p_sys->psz_holder);
    p_sys->psz_holder = psz_name;
    p_sys->myth.psz_backend = psz_name;

    int fd = myth_Connect(p_access, &p_sys->myth, &p_sys->url, false);
    if (fd == 0)
        return ZEM_EGENERIC;
    closesocket(p_sys->fd_cmd);
    p_sys->fd_cmd = fd;
    return 0;
}

/* What the backend's one record of the URL's file tells (LookUpRecord). */
enum record_lookup_e {
    RECORD_FOUND,   /* the record is the stream's: the stream has its information */
    RECORD_NONE,    /* no record of this file: the list may still have it */
    RECORD_FAILED,  /* the move to the holder failed */
    RECORD_LOST,    /* the query or its reply did not travel: the connection is out of step */
};

/* Asks the backend for its record of the URL's path psz_file, a plain file
 * name, on the command connection (QUERY_RECORDING BASENAME), rather than
 * for its whole list. The record is the stream's only when its path name
 * ends in that same file name: from 0.24 a backend that has no such file
 * reads the name as chanid_time and may answer with another recording's
 * record. The stream's record goes through MoveToHolder and
 * FillInformation as a one-row list. */
static enum record_lookup_e LookUpRecord(zem_object_t *p_access, access_sys_t *p_sys,
                                         input_thread_t *p_input, const char *psz_file)
{
    myth_reply_guard reply;
    int i_got = myth_cmd_Recording(p_access, p_sys->fd_cmd, Forms(p_sys), psz_file, &reply.psz,
                                   &reply.i_len);
    if (i_got < 0)
        return RECORD_LOST;
    if (i_got != 0)
        return RECORD_NONE;
    myth_list_t record;
    myth_list_InitRecord(&record, reply.psz, reply.i_len);
    myth_path_t path;
    myth_SplitPathName(myth_row_Field(&record, 0, Forms(p_sys), MYTH_FIELD_PATHNAME), &path);
    if (path.psz_file == NULL || strcmp(path.psz_file, psz_file) != 0) {
        msg_Dbg(p_access, "the backend's record of %s is another recording's", psz_file);
        return RECORD_NONE;
    }
    if (MoveToHolder(p_access, p_sys, &record, 0, true) != 0)
        return RECORD_FAILED;
    FillInformation((access_t *)p_access, p_sys, p_input, &record, 0);
    return RECORD_FOUND;
}

/* Looks the stream's recording up on the command connection. A URL path
 * that is a plain file name (no '/', a name a command can carry) is asked
 * for by its record (LookUpRecord); otherwise, or when the backend has no
 * record of it, the backend's recording list is read: the first row whose
 * path name contains the URL's path is the recording's. The stream moves to
 * the backend that holds it (MoveToHolder), and the record or row fills the
 * information (FillInformation). No input object, no reply and no matching
 * row leave the stream without information; a record query whose reply did
 * not come leaves it so too, without the list (the connection is out of
 * step). A row whose path-name field lies beyond the row's fields never
 * matches; a URL without a path matches nothing. Returns 0, or the failure
 * of MoveToHolder. */
static int LookUpRecording(zem_object_t *p_access, access_sys_t *p_sys)
{
    input_thread_t *p_input =
        (input_thread_t *)zem_object_find(p_access, ZEM_OBJECT_INPUT, FIND_PARENT);
    if (p_input == NULL) {
        msg_Err(p_access, "unable to find input (internal error)");
        return 0;
    }
    const char *psz_path = p_sys->url.psz_path;
    if (myth_IsFileName(psz_path)) {
        enum record_lookup_e i_found = LookUpRecord(p_access, p_sys, p_input, psz_path);
        if (i_found != RECORD_NONE) {
            zem_object_release(p_input);
            return i_found == RECORD_FAILED ? ZEM_EGENERIC : 0;
        }
    }

    /* No reply is a list without rows. */
    myth_reply_guard reply;
    bool b_read = myth_cmd_Recordings(p_access, p_sys->fd_cmd, &reply.psz, &reply.i_len) == 0;
    myth_list_t list;
    myth_list_Init(&list, reply.psz, reply.i_len);
    int i_pathname = myth_forms_Field(Forms(p_sys), MYTH_FIELD_PATHNAME);
    p_sys->b_unlisted = b_read;
    int i_ret = 0;
    if (psz_path != NULL && i_pathname >= 0 && list.i_fields > i_pathname) {
        for (int r = 0; r < list.i_rows; r++) {
            if (strstr(myth_list_Field(&list, r, i_pathname), psz_path) != NULL) {
                p_sys->b_unlisted = false;
                i_ret = MoveToHolder(p_access, p_sys, &list, r, false);
                if (i_ret == 0)
                    FillInformation((access_t *)p_access, p_sys, p_input, &list, r);
                break;
            }
        }
    }
    zem_object_release(p_input);
    return i_ret;
}

/* Opens the command connection (b_fd_data false) or the data connection of
 * the stream and stores its socket; after the command connection it looks
 * the recording up (LookUpRecording), which may move the stream to the
 * backend that holds the recording; its other failures do not fail the
 * open. Returns 0, or ZEM_EGENERIC when a connection could not be made
 * (myth_Connect has closed its own; a command connection that was made
 * stays stored for the close). */
int ConnectFD(zem_object_t *p_access, access_sys_t *p_sys, bool b_fd_data)
{
    int fd = myth_Connect(p_access, &p_sys->myth, &p_sys->url, b_fd_data);
    if (fd == 0)
        return ZEM_EGENERIC;
    if (b_fd_data) {
        p_sys->fd_data = fd;
        return 0;
    }
    p_sys->fd_cmd = fd;
    return LookUpRecording(p_access, p_sys) == 0 ? 0 : ZEM_EGENERIC;
}

/* The close step: logs "stopping stream", closes the data and then the
 * command socket when open, cleans the URL record and releases the basename,
 * the titles and the state itself. Safe on any prefix of an open; p_sys may
 * be null (nothing but the message then). */
static void Close(zem_object_t *p_access, access_sys_t *p_sys)
{
    msg_Info(p_access, "stopping stream");
    if (p_sys == NULL)
        return;
    /* The reader goes first: it may be inside a call on either socket. */
    myth_reader_Stop(p_sys);
    myth_live_Close(p_access, p_sys);
    if (p_sys->fd_data != MYTH_NO_SOCKET)
        closesocket(p_sys->fd_data);
    if (p_sys->fd_cmd != MYTH_NO_SOCKET)
        closesocket(p_sys->fd_cmd);
    zem_UrlClean(&p_sys->url);
    free(p_sys->psz_basename);
    free(p_sys->psz_holder);
    for (int i = 0; i < p_sys->i_titles; i++)
        zem_input_title_Delete(p_sys->titles[i]);
    free(p_sys->titles);
    free(p_sys);
}

void InClose(zem_object_t *p_this)
{
    access_t *p_access = (access_t *)p_this;
    access_sys_t *p_sys = p_access->p_sys;
    p_access->p_sys = NULL;
    Close(p_this, p_sys);
}

/* The steps of an open once the state exists: parse, command connection
 * with the lookup, data connection, then the "myth-caching" variable. 0, or
 * ZEM_EGENERIC at the first step that fails (what it made stays in p_sys
 * for the close step). */
static int OpenStream(access_t *p_access, access_sys_t *p_sys)
{
    if (parseURL(&p_sys->url, p_access->psz_path) != 0)
        return ZEM_EGENERIC;
    /* The path is written into the file-transfer announcement as it stands;
     * a separator in it would add fields of its own to that command. */
    if (p_sys->url.psz_path != NULL && strstr(p_sys->url.psz_path, MYTH_SEP) != NULL) {
        msg_Err(p_access, "refusing the path \"%s\": it contains the protocol separator \"%s\"",
                p_sys->url.psz_path, MYTH_SEP);
        return ZEM_EGENERIC;
    }
    /* The backend would take an empty name for its first recording. */
    const char *psz_path = p_sys->url.psz_path;
    if (psz_path == NULL || psz_path[0] == '\0' || psz_path[strlen(psz_path) - 1] == '/') {
        msg_Err(p_access, "the URL names no recording (it is myth://HOST[:PORT]/FILE)");
        return ZEM_EGENERIC;
    }
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    if (myth_live_Wanted(p_access)) {
        if (myth_live_Open(p_access, p_sys) != 0)
            return ZEM_EGENERIC;
    } else if (ConnectFD(p_obj, p_sys, false) != 0 || ConnectFD(p_obj, p_sys, true) != 0) {
        return ZEM_EGENERIC;
    }
    /* A backend of the oldest releases opens a file it does not have, with
     * size 0; its recording list tells, or the row names another backend
     * that could not be found. */
    if ((p_sys->b_unlisted || p_sys->b_unplaced) && p_access->info.i_size == 0) {
        msg_Err(p_access, "the backend has no recording %s", psz_path);
        return ZEM_EGENERIC;
    }
    var_Create(p_access, "myth-caching", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
    /* Live TV reads its chain of files on the host's thread. A reader's
     * first size refresh is due a refresh interval from now: the transfer's
     * announcement has just told the size. */
    if (p_sys->p_live == NULL && Forms(p_sys)->b_read_ahead)
        p_sys->i_filesize_last_updated = mdate();
    if (p_sys->p_live == NULL && Forms(p_sys)->b_read_ahead && !myth_reader_Start(p_access, p_sys))
        msg_Warn(p_access, "no read-ahead for this stream (out of memory or threads): it reads "
                           "block by block");
    return 0;
}

/* Opens the stream of the access object's path. Returns 0; ZEM_ENOMEM when
 * the state cannot be allocated (nothing else done); ZEM_EGENERIC on every
 * other failure, after the close step. */
int InOpen(zem_object_t *p_this)
{
    access_t *p_access = (access_t *)p_this;

    p_access->pf_read = Read;
    p_access->pf_block = NULL;
    p_access->pf_seek = Seek;
    p_access->pf_control = Control;
    p_access->info.i_update = 0;
    p_access->info.i_size = 0;
    p_access->info.i_pos = 0;
    p_access->info.b_eof = false;
    p_access->info.i_title = 0;
    p_access->info.i_seekpoint = 0;

    /* Everything else starts zero, false or absent. */
    access_sys_t *p_sys = (access_sys_t *)calloc(1, sizeof(*p_sys));
    p_access->p_sys = p_sys;
    if (p_sys == NULL)
        return ZEM_ENOMEM;
    p_sys->fd_cmd = MYTH_NO_SOCKET;
    p_sys->fd_data = MYTH_NO_SOCKET;
    p_sys->myth.myth_proto_version = MYTH_PROTO_FIRST;

    if (OpenStream(p_access, p_sys) != 0) {
        InClose(p_this);
        return ZEM_EGENERIC;
    }
    return 0;
}

/* ---- reading ---- */

/* Stores a new size of the recording in the access record and tells the
 * host (on the host's thread). */
static void SetInfoSize(access_t *p_access, uint64_t i_size)
{
    if (i_size == p_access->info.i_size)
        return;
    p_access->info.i_size = i_size;
    p_access->info.i_update |= INPUT_UPDATE_SIZE;
    msg_Dbg(p_access, "new file size %lld", (long long)i_size);
}

/* Takes i_size as the recording's size, on the thread that owns the
 * sockets: a larger one is growth, which restarts the patience of a run of
 * zero grants; a new one goes to the host (through the reader, when the
 * stream has one). */
static void TakeSize(access_t *p_access, access_sys_t *p_sys, uint64_t i_size)
{
    /* Live TV: the size of the current file, behind the chain before it. */
    i_size = myth_live_Size(p_sys, i_size);
    uint64_t i_old = p_sys->p_reader != NULL ? myth_reader_KnownSize(p_sys->p_reader)
                                             : p_access->info.i_size;
    if (i_size == i_old)
        return;
    if (i_size > i_old) {
        p_sys->b_size_grew = true;
        p_sys->i_zero_since = mdate();
    }
    if (p_sys->p_reader != NULL)
        myth_reader_PostSize(p_sys->p_reader, i_size);
    else
        SetInfoSize(p_access, i_size);
}

/* True, with the time of this refresh noted, when a refresh of the size is
 * due: only a recording found in the list has a record to ask about, only
 * while the command connection is in step, and only once more than
 * i_interval (host clock) has passed since the last refresh. */
static bool SizeDue(access_sys_t *p_sys, mtime_t i_interval)
{
    if (p_sys->psz_basename == NULL || p_sys->b_cmd_lost)
        return false;
    mtime_t i_now = mdate();
    mtime_t i_last = p_sys->i_filesize_last_updated;
    /* now - last > interval, without the subtraction overflowing. */
    if (i_now <= i_last || (uint64_t)i_now - (uint64_t)i_last <= (uint64_t)i_interval)
        return false;
    p_sys->i_filesize_last_updated = i_now;
    return true;
}

bool myth_access_AskSizeWhenDue(access_t *p_access, access_sys_t *p_sys, bool b_busy)
{
    if (!SizeDue(p_sys, b_busy ? MYTH_SIZE_REFRESH_BUSY_US : MYTH_SIZE_REFRESH_US))
        return false;
    if (myth_cmd_SendRecordingQuery(ZEM_OBJECT(p_access), p_sys->fd_cmd, p_sys->psz_basename) != 0) {
        myth_access_CommandLost(p_access, p_sys);
        return false;
    }
    return true;
}

/* A reply that was not read fails the command connection, one that holds
 * no size leaves the size as it is. */
void myth_access_SizeReply(access_t *p_access, access_sys_t *p_sys)
{
    uint64_t i_size = 0;
    int i_ret = myth_cmd_RecordingSizeReply(ZEM_OBJECT(p_access), p_sys->fd_cmd, Forms(p_sys),
                                            &i_size);
    if (i_ret < 0)
        myth_access_CommandLost(p_access, p_sys);
    if (i_ret != 0)
        return;
    p_sys->b_size_grew = false;
    TakeSize(p_access, p_sys, i_size);
}

/* Refreshes the size of a recording found in the list when it is due, on
 * the host's thread. */
static void RefreshSize(access_t *p_access, access_sys_t *p_sys)
{
    if (myth_access_AskSizeWhenDue(p_access, p_sys, false))
        myth_access_SizeReply(p_access, p_sys);
}

void myth_access_CommandLost(access_t *p_access, access_sys_t *p_sys)
{
    if (p_sys->b_cmd_lost)
        return;
    p_sys->b_cmd_lost = true;
    msg_Err(p_access, "the command connection to the backend failed: the stream ends after the "
                      "bytes already granted");
}

/* Points info.i_seekpoint at the last seekpoint of the current title that
 * starts before the position (0 when none does), and tells the host: the
 * seekpoints from index 1 on are passed while their offsets lie below the
 * position. Offsets are compared as unsigned values, so an unknown offset
 * (-1) lies beyond every position. The answer only grows with the
 * position, so a read after the last one resumes where that tracking
 * stopped; a position behind it (after a seek) starts again from 0. */
static void TrackSeekpoint(access_t *p_access, access_sys_t *p_sys)
{
    int i_title = p_access->info.i_title;
    if (i_title < 0 || i_title >= p_sys->i_titles)
        return;
    const input_title_t *t = p_sys->titles[i_title];
    uint64_t i_pos = p_access->info.i_pos;
    int i = 0;
    if (i_title == p_sys->i_track_title && i_pos >= p_sys->i_track_pos &&
        p_sys->i_track_point < t->i_seekpoint)
        i = p_sys->i_track_point;
    while (i + 1 < t->i_seekpoint && (uint64_t)t->seekpoint[i + 1]->i_byte_offset < i_pos)
        i++;
    p_sys->i_track_title = i_title;
    p_sys->i_track_point = i;
    p_sys->i_track_pos = i_pos;
    p_access->info.i_seekpoint = i;
    p_access->info.i_update |= INPUT_UPDATE_SEEKPOINT;
}

/* Sends one block request and reads its grant. *pb_replied tells whether
 * the reply was read; the grant is 0 when it was not. Nothing is sent once
 * the command connection has failed. */
static int RequestBlock(access_t *p_access, access_sys_t *p_sys, bool *pb_replied)
{
    *pb_replied = false;
    if (p_sys->b_cmd_lost)
        return 0;
    msg_Dbg(p_access, "REQUEST_BLOCK %d", MYTH_REQUEST_LEN);
    int i_granted = 0;
    *pb_replied = myth_cmd_RequestBlock(ZEM_OBJECT(p_access), p_sys->fd_cmd,
                                        p_sys->myth.file_transfer_id, MYTH_REQUEST_LEN,
                                        &i_granted) == 0;
    if (!*pb_replied)
        myth_access_CommandLost(p_access, p_sys);
    msg_Dbg(p_access, "i_will_receive %d", i_granted);
    return i_granted;
}

/* What REQUEST_SIZE says of the recording; a size it gives is taken as the
 * recording's (TakeSize). Unknown when there is no usable answer. */
static enum myth_written_e AskWritten(access_t *p_access, access_sys_t *p_sys)
{
    enum myth_written_e i_written = MYTH_WRITTEN_UNKNOWN;
    uint64_t i_size = 0;
    if (p_sys->b_cmd_lost)
        return MYTH_WRITTEN_UNKNOWN;
    if (myth_cmd_RequestSize(ZEM_OBJECT(p_access), p_sys->fd_cmd, p_sys->myth.file_transfer_id,
                             &i_written, &i_size) != 0) {
        myth_access_CommandLost(p_access, p_sys);
        return MYTH_WRITTEN_UNKNOWN;
    }
    if (i_size > 0)
        TakeSize(p_access, p_sys, i_size);
    return i_written;
}

/* After a grant of 0 on a backend that answers 0 at once at the end of a
 * file still being written: true when the stream should wait and ask again,
 * false when it ends. It goes on while the recording is being written (as
 * REQUEST_SIZE says; when that gives no usable answer, while its size grew
 * at the last refresh) and has grown within the patience, and the run of
 * zero grants is not older than its hard limit. The first call of a run
 * starts it. */
bool myth_access_KeepWaiting(access_t *p_access, access_sys_t *p_sys)
{
    if (!p_sys->b_zero_run) {
        p_sys->b_zero_run = true;
        p_sys->i_zero_start = p_sys->i_zero_since = mdate();
        p_sys->i_run_bytes = 0;
    }
    enum myth_written_e i_written = AskWritten(p_access, p_sys);
    bool b_written = i_written == MYTH_WRITTEN_YES ||
                     (i_written == MYTH_WRITTEN_UNKNOWN && p_sys->b_size_grew);
    mtime_t i_now = mdate();
    /* A clock that went back counts as no time passed. */
    mtime_t i_quiet = i_now > p_sys->i_zero_since ? i_now - p_sys->i_zero_since : 0;
    mtime_t i_run = i_now > p_sys->i_zero_start ? i_now - p_sys->i_zero_start : 0;
    if (b_written && i_quiet < MYTH_GROWTH_PATIENCE_US && i_run < MYTH_GROWTH_MOST_US)
        return true;
    msg_Dbg(p_access, "the recording has stopped growing");
    p_sys->b_zero_run = false;
    return false;
}

bool myth_access_ThinRunOver(access_t *p_access, access_sys_t *p_sys, int i_granted,
                             bool *pb_wait)
{
    *pb_wait = false;
    int i_run = p_sys->b_zero_run ? p_sys->i_run_bytes : 0;
    if (i_granted >= MYTH_GRANT_THIN - i_run) {
        p_sys->b_zero_run = false;
        p_sys->i_run_bytes = 0;
        return false;
    }
    if (!p_sys->b_zero_run) {
        p_sys->b_zero_run = true;
        p_sys->i_zero_start = p_sys->i_zero_since = mdate();
        p_sys->i_run_bytes = i_granted;
        return false;
    }
    p_sys->i_run_bytes += i_granted;
    if (!myth_access_KeepWaiting(p_access, p_sys))
        return true;
    *pb_wait = true;
    return false;
}

/* Asks for the next block and adds its grant to the unread count. A grant
 * below 1, a lost reply, or a grant that cannot be added without overflow
 * starts the end ("SET EOF A"). On a backend that grants 0 at once at the
 * current end of a recording still being written (forms b_request_size), an
 * answered 0 is waited out instead (myth_access_KeepWaiting): with granted
 * bytes in hand the caller reads them and a later call asks again; with
 * none, this waits on the host clock and asks again until a grant comes or
 * the recording has stopped growing. A thin grant on those forms goes on
 * the run (myth_access_ThinRunOver): a pause after it, and the end after
 * its bytes once the run has lasted too long. Nothing is asked once the
 * command connection has failed. */
static void Refill(access_t *p_access, access_sys_t *p_sys)
{
    bool b_replied = false;
    int i_will_receive = RequestBlock(p_access, p_sys, &b_replied);
    bool b_go_on = false;
    if (b_replied && i_will_receive == 0 && Forms(p_sys)->b_request_size) {
        b_go_on = myth_access_KeepWaiting(p_access, p_sys);
        while (b_go_on && p_sys->i_data_to_be_read == 0) {
            /* A cancellation point: once the thread is cancelled the wait
             * returns at once and the next request fails. */
            mwait(mdate() + MYTH_GROWTH_POLL_US);
            i_will_receive = RequestBlock(p_access, p_sys, &b_replied);
            if (!b_replied)
                b_go_on = false;
            else if (i_will_receive == 0)
                b_go_on = myth_access_KeepWaiting(p_access, p_sys);
            else
                break;
        }
    }
    if (i_will_receive >= 1 && i_will_receive <= INT_MAX - p_sys->i_data_to_be_read) {
        p_sys->i_data_to_be_read += i_will_receive;
        myth_pace_Start(ZEM_OBJECT(p_access), &p_sys->pace);
        bool b_wait = false;
        if (!Forms(p_sys)->b_request_size) {
            p_sys->b_zero_run = false;
        } else if (myth_access_ThinRunOver(p_access, p_sys, i_will_receive, &b_wait)) {
            msg_Dbg(p_access, "SET EOF A");
            p_sys->b_eofing = true;
        } else if (b_wait) {
            /* A cancellation point, as the pause between zero grants. */
            mwait(mdate() + MYTH_GROWTH_POLL_US);
        }
    } else if (!(b_go_on && i_will_receive == 0)) {
        msg_Dbg(p_access, "SET EOF A");
        p_sys->b_eofing = true;
        p_sys->b_zero_run = false;
    }
}

/* Moves the position past i_read (1 or more) bytes handed to the host and
 * tracks the seekpoint; returns i_read. */
static ssize_t Delivered(access_t *p_access, access_sys_t *p_sys, ssize_t i_read)
{
    p_access->info.i_pos += (uint64_t)i_read;
    if (p_sys->i_titles > 0)
        TrackSeekpoint(p_access, p_sys);
    return i_read;
}

/* Read on a stream with a reader: the bytes it holds (waiting while it
 * has none and goes on), and a size it learned. Once it holds nothing more
 * the stream ends: "SET EOF B" when the backend granted nothing more,
 * "SET EOF C" with the failure's result when the data connection failed. */
static ssize_t ReadAhead(access_t *p_access, access_sys_t *p_sys, uint8_t *p_buffer,
                         size_t i_len)
{
    enum myth_reader_end_e i_end;
    ssize_t i_read = myth_reader_Take(p_sys->p_reader, p_buffer, i_len, &i_end);
    uint64_t i_size;
    if (myth_reader_NewSize(p_sys->p_reader, &i_size))
        SetInfoSize(p_access, i_size);
    if (i_read > 0)
        return Delivered(p_access, p_sys, i_read);
    msg_Dbg(p_access, i_end == MYTH_READER_ENDING ? "SET EOF B" : "SET EOF C");
    p_access->info.b_eof = true;
    return i_read;
}

/* The read callback: up to i_len bytes of the recording into p_buffer.
 * A stream with a reader takes them from it (ReadAhead). Otherwise it asks
 * for a block of 65536 bytes while at most 32768 granted bytes are unread
 * (Refill); once the end has started it comes when the granted bytes are
 * read ("SET EOF B"); a failed network read ends at once ("SET EOF C"), and
 * so do bytes on the data connection while no granted byte is unread. The
 * size of a recording found in the list is refreshed (RefreshSize).
 * The granted bytes must keep their pace (myth_pace_t, from the grant on),
 * or the read times out. A read never asks the data connection for more
 * than the granted bytes, so the count stays in step with the socket. Returns the bytes stored, 0 once
 * the stream has ended, or the negative result of a failed network read. */
ssize_t Read(access_t *p_access, uint8_t *p_buffer, size_t i_len)
{
    access_sys_t *p_sys = p_access->p_sys;

    if (p_access->info.b_eof)
        return 0;

    msg_Dbg(p_access, "Read %d", (int)(i_len > (size_t)INT_MAX ? INT_MAX : i_len));

    if (p_sys->p_reader != NULL)
        return ReadAhead(p_access, p_sys, p_buffer, i_len);

    if (!p_sys->b_eofing && p_sys->i_data_to_be_read <= MYTH_REFILL_AT) {
        /* With every granted byte read, bytes on the data connection have
         * no grant: they are not the next block's. */
        if (p_sys->i_data_to_be_read == 0 && myth_BytesWaiting(p_sys->fd_data)) {
            msg_Err(p_access, "the backend sent bytes on the data connection that it had not "
                              "granted");
            msg_Dbg(p_access, "SET EOF C");
            p_access->info.b_eof = true;
            return -1;
        }
        Refill(p_access, p_sys);
    }

    /* Live TV: the current file is exhausted; the live unit waits for it to
     * grow or moves the data connection to the chain's next file. */
    while (p_sys->p_live != NULL && p_sys->b_eofing && p_sys->i_data_to_be_read == 0) {
        if (myth_live_Continue(p_access, p_sys) != 0) {
            p_access->info.b_eof = true;
            return -1;
        }
        p_sys->b_eofing = false;
        Refill(p_access, p_sys);
    }

    if (p_sys->b_eofing && p_sys->i_data_to_be_read == 0) {
        msg_Dbg(p_access, "SET EOF B");
        p_access->info.b_eof = true;
        return 0;
    }
    RefreshSize(p_access, p_sys);

    /* Never more than the backend granted: bytes beyond it would be taken
     * for the next block's and could not be discarded at a seek. */
    size_t i_want = i_len;
    if (p_sys->i_data_to_be_read > 0 && i_want > (size_t)p_sys->i_data_to_be_read)
        i_want = (size_t)p_sys->i_data_to_be_read;
    /* The granted bytes come at the pace, or the read times out. */
    if (p_sys->pace.i_deadline == 0)
        myth_pace_Start(ZEM_OBJECT(p_access), &p_sys->pace);
    ssize_t i_read =
        net_ReadBefore(p_access, p_sys->fd_data, p_buffer, i_want, p_sys->pace.i_deadline);
    if (i_read > (ssize_t)i_want)
        i_read = -1; /* a host read that claims more than asked is a failure */
    if (i_read > 0)
        myth_pace_Count(ZEM_OBJECT(p_access), &p_sys->pace, (size_t)i_read);
    msg_Dbg(p_access, "i_read %d", (int)i_read);
    if (i_read <= 0) {
        msg_Dbg(p_access, "SET EOF C");
        p_access->info.b_eof = true;
        return i_read;
    }

    /* i_read is at most the count when the count is positive; a count that is
     * not (no grant was ever added) is left at 0 rather than going negative. */
    if ((ssize_t)p_sys->i_data_to_be_read >= i_read)
        p_sys->i_data_to_be_read -= (int)i_read;
    else
        p_sys->i_data_to_be_read = 0;
    msg_Dbg(p_access, "i_data_to_be_read %d", p_sys->i_data_to_be_read);
    return Delivered(p_access, p_sys, i_read);
}

/* ---- seeking ---- */

/* Reads and discards the granted bytes still on the data connection, so that
 * the next byte read follows the SEEK. The count is 0 afterwards, whatever
 * happens. False when the connection ended or failed first. */
static bool DrainGranted(zem_object_t *p_access, access_sys_t *p_sys)
{
    uint8_t buf[MYTH_DRAIN_CHUNK];
    myth_pace_Start(p_access, &p_sys->pace);
    while (p_sys->i_data_to_be_read > 0) {
        size_t i_want = (size_t)p_sys->i_data_to_be_read;
        if (i_want > sizeof(buf))
            i_want = sizeof(buf);
        ssize_t i_read =
            net_ReadBefore(p_access, p_sys->fd_data, buf, i_want, p_sys->pace.i_deadline);
        if (i_read <= 0 || i_read > (ssize_t)i_want) {
            p_sys->i_data_to_be_read = 0;
            return false;
        }
        myth_pace_Count(p_access, &p_sys->pace, (size_t)i_read);
        p_sys->i_data_to_be_read -= (int)i_read;
    }
    p_sys->i_data_to_be_read = 0;
    return true;
}

/* The part of a seek that talks to the backend: discards the bytes granted
 * for the old position, then moves the transfer to i_pos with one SEEK on
 * the command connection. Returns 0; ZEM_EGENERIC for a negative position
 * (nothing done or logged), when the backend answers that it could not
 * move, or when the old bytes could not be discarded (the data connection
 * is then out of step and no SEEK is sent). The last two end the stream (on
 * an access object): its transfer no longer stands where the host's
 * position says, and reading on would hand out bytes from the wrong place. */
int _Seek(zem_object_t *p_access, access_sys_t *p_sys, int64_t i_pos)
{
    if (i_pos < 0)
        return ZEM_EGENERIC;

    uint64_t i_size = 0;
    if (p_access->i_object_kind == ZEM_OBJECT_ACCESS)
        i_size = ((access_t *)p_access)->info.i_size;
    msg_Info(p_access, "seeking to %lld / %lld", (long long)i_pos, (long long)i_size);

    /* With a reader, its safe point: every granted byte read. */
    bool b_in_step = p_sys->p_reader != NULL ? myth_reader_Park(p_sys->p_reader)
                                             : DrainGranted(p_access, p_sys);
    if (!b_in_step) {
        msg_Err(p_access, "the data connection ended before the old position was left");
        MarkEnded(p_access);
        return ZEM_EGENERIC;
    }
    if (myth_cmd_Seek(p_access, p_sys->fd_cmd, Forms(p_sys), p_sys->myth.file_transfer_id,
                      i_pos) != 0) {
        msg_Err(p_access, "the backend could not seek to %lld", (long long)i_pos);
        MarkEnded(p_access);
        return ZEM_EGENERIC;
    }
    if (p_sys->p_reader != NULL) {
        /* Still the caller's while the reader is parked. */
        p_sys->b_zero_run = false;
        myth_reader_Resume(p_sys->p_reader);
    }
    return 0;
}

/* The seek callback: moves the stream to byte i_pos and puts the reading
 * side back into streaming. Returns 0 or the failure of _Seek. */
int Seek(access_t *p_access, int64_t i_pos)
{
    access_sys_t *p_sys = p_access->p_sys;
    /* Live TV maps the position onto a file of the chain, up to the live edge. */
    int i_ret = p_sys->p_live != NULL ? myth_live_Seek(p_access, p_sys, &i_pos)
                                      : _Seek(ZEM_OBJECT(p_access), p_sys, i_pos);
    if (i_ret != 0)
        return i_ret;
    /* A reader's state went back to streaming in _Seek. */
    if (p_sys->p_reader == NULL) {
        p_sys->b_eofing = false;
        p_sys->b_zero_run = false;
    }
    p_access->info.b_eof = false;
    p_access->info.i_pos = (uint64_t)i_pos;
    return 0;
}

/* ---- control ---- */

/* Deep copies of the stream's titles for ACCESS_GET_TITLE_INFO. The array
 * (at least one entry long, so that a null array always means failure) and
 * every copy belong to the caller. On lack of memory the result is
 * ZEM_ENOMEM with a null array stored and nothing left allocated: when the
 * array itself could not be had the count stays stored; when a copy could
 * not be made the copies made so far are released and the count is 0. */
static int CopyTitles(access_sys_t *p_sys, input_title_t ***ppp_title, int *pi_int)
{
    *pi_int = p_sys->i_titles;
    size_t i_entries = p_sys->i_titles > 0 ? (size_t)p_sys->i_titles : 1;
    input_title_t **pp = (input_title_t **)malloc(sizeof(*pp) * i_entries);
    *ppp_title = pp;
    if (pp == NULL)
        return ZEM_ENOMEM;
    for (int i = 0; i < p_sys->i_titles; i++) {
        pp[i] = zem_input_title_Duplicate(p_sys->titles[i]);
        if (pp[i] == NULL) {
            for (int j = 0; j < i; j++)
                zem_input_title_Delete(pp[j]);
            free(pp);
            *ppp_title = NULL;
            *pi_int = 0;
            return ZEM_ENOMEM;
        }
    }
    return 0;
}

/* Asks the input to move to seekpoint i_skp of title 0, as the share of the
 * file at which it starts. ZEM_EGENERIC without a title, for an index out of
 * range, for a stream of unknown size (0) or without an input object. */
static int SetSeekpoint(access_t *p_access, access_sys_t *p_sys, int i_skp)
{
    msg_Dbg(p_access, "ACCESS_SET_SEEKPOINT %d", i_skp);
    if (p_sys->i_titles <= 0)
        return ZEM_EGENERIC;
    const input_title_t *t = p_sys->titles[0];
    if (i_skp < 0 || i_skp >= t->i_seekpoint)
        return ZEM_EGENERIC;
    if (p_access->info.i_size == 0)
        return ZEM_EGENERIC;
    input_thread_t *p_input =
        (input_thread_t *)zem_object_find(p_access, ZEM_OBJECT_INPUT, FIND_PARENT);
    if (p_input == NULL)
        return ZEM_EGENERIC;
    double f = (double)t->seekpoint[i_skp]->i_byte_offset / (double)p_access->info.i_size;
    input_Control(p_input, INPUT_SET_POSITION, f);
    zem_object_release(p_input);
    return 0;
}

/* The control callback: what the stream can do, the caching delay, copies of
 * the titles, pause and resume, seekpoint selection. Every other query is
 * refused with ZEM_EGENERIC. */
int Control(access_t *p_access, int i_query, va_list args)
{
    access_sys_t *p_sys = p_access->p_sys;

    switch (i_query) {
    case ACCESS_CAN_SEEK:
    case ACCESS_CAN_PAUSE:
    case ACCESS_CAN_CONTROL_PACE:
        *va_arg(args, bool *) = true;
        return 0;
    case ACCESS_CAN_FASTSEEK:
        *va_arg(args, bool *) = false;
        return 0;

    case ACCESS_GET_PTS_DELAY: {
        int64_t *pi_64 = va_arg(args, int64_t *);
        /* The setting is in milliseconds, the delay in microseconds; a
         * hostile setting must not overflow the product. */
        int64_t i_ms = var_GetInteger(p_access, "myth-caching");
        int64_t i_us;
        if (__builtin_mul_overflow(i_ms, (int64_t)1000, &i_us))
            i_us = i_ms < 0 ? INT64_MIN : INT64_MAX;
        *pi_64 = i_us;
        return 0;
    }

    case ACCESS_GET_TITLE_INFO: {
        input_title_t ***ppp_title = va_arg(args, input_title_t ***);
        int *pi_int = va_arg(args, int *);
        int *pi_title_offset = va_arg(args, int *);
        int *pi_seekpoint_offset = va_arg(args, int *);
        *pi_title_offset = 0;
        *pi_seekpoint_offset = 1;
        return CopyTitles(p_sys, ppp_title, pi_int);
    }

    case ACCESS_GET_META:
    case ACCESS_GET_CONTENT_TYPE:
    case ACCESS_SET_PRIVATE_ID_STATE:
        return ZEM_EGENERIC;

    case ACCESS_SET_PAUSE_STATE: {
        bool b_pause = va_arg(args, int) != 0;
        if (b_pause)
            return 0;
        /* Resuming: the backend's transfer has run ahead while paused. */
        return Seek(p_access, (int64_t)p_access->info.i_pos);
    }

    case ACCESS_SET_TITLE: {
        int i_title = va_arg(args, int);
        msg_Err(p_access, "ACCESS_SET_TITLE %d", i_title);
        return ZEM_EGENERIC;
    }

    case ACCESS_SET_SEEKPOINT:
        return SetSeekpoint(p_access, p_sys, va_arg(args, int));

    default:
        msg_Warn(p_access, "unimplemented query in control: %d", i_query);
        return ZEM_EGENERIC;
    }
}
