/*
 * myth_access.cpp: the stream access module of the MythTV plug-in.
 *
 * One open stream of a recording: the open and close callbacks, the lookup
 * of the recording (its record, else the backend's recording list) that
 * fills the information panel and names the playlist item, the title "Cuts"
 * built from the commercial-break list, the read callback over the stream's
 * transfer (myth_transfer.cpp, which owns both connections and reads the
 * file), seeking, and the host's control queries.
 *
 * The recording may be held by another backend than the one its URL
 * names (a master lists the recordings of its slaves): the stream then
 * moves to that backend, which the master's settings place
 * (myth_backends.h), and streams from it.
 *
 * What differs between protocol versions is asked of the forms of the
 * version the command connection settled. It sends nothing when a stream
 * of a recording closes: closing the two sockets ends the exchange. A
 * mythlivetv:// channel URL is live TV (myth_livetv.cpp): the open picks
 * that source once, and the exhausted end of a file, the seek and the close
 * go to it.
 */
#include <errno.h>
#include <time.h>

#include <climits>

#include "myth_access.h"
#include "myth_backends.h"
#include "myth_livetv.h"
#include "myth_services.h"

/* Seekpoints of the title "Cuts" at most ("Start" and the breaks): a real
 * recording has a few dozen breaks; a list of millions is not one. */
#define MYTH_MAX_SEEKPOINTS 10000

/* The forms the stream speaks: those of the version its command connection
 * settled. */
static const myth_forms_t *Forms(const access_sys_t *p_sys)
{
    return myth_transfer_Forms(&p_sys->xfer);
}

/* ---- the cut list ---- */

/* A new seekpoint with the given byte offset, its source, its time offset
 * (microseconds, -1: unknown), level 0 and a copy of psz_name, appended to
 * the title (whose array only this unit grows). False on lack of memory,
 * with the title unchanged and nothing left allocated. */
static bool AddSeekpoint(input_title_t *p_title, int64_t i_offset, int i_source,
                         int64_t i_time, const char *psz_name)
{
    seekpoint_t *p_point = zem_seekpoint_New();
    if (p_point == NULL)
        return false;
    p_point->psz_name = strdup(psz_name);
    p_point->i_byte_offset = i_offset;
    p_point->i_time_offset = i_time;
    p_point->i_level = 0;
    p_point->i_source = i_source;
    if (p_point->psz_name == NULL || !myth_Grow(&p_title->seekpoint, p_title->i_seekpoint)) {
        zem_seekpoint_Delete(p_point);
        return false;
    }
    p_title->seekpoint[p_title->i_seekpoint++] = p_point;
    return true;
}

/* A new, empty title psz_name for the menu; null on lack of memory. */
static input_title_t *NewTitle(const char *psz_name)
{
    input_title_t *p_title = zem_input_title_New();
    if (p_title == NULL)
        return NULL;
    p_title->psz_name = strdup(psz_name);
    if (p_title->psz_name == NULL) {
        zem_input_title_Delete(p_title);
        return NULL;
    }
    p_title->b_menu = true;
    p_title->i_length = 0;
    p_title->i_size = 0;
    return p_title;
}

/* The stream whose recording's head ReadHead reads, and what the first
 * read gave (p_head, from malloc, i_head bytes; null before it or when it
 * could not be kept), so that the breaks, the cut list and the resume
 * position of one open read the head once. */
typedef struct head_reader_t {
    access_t *p_access;
    access_sys_t *p_sys;
    uint8_t *p_head;
    int i_head;
} head_reader_t;

/* Reads up to i_len bytes from the start of the stream's recording through
 * a file transfer of its own (the stream's data connection is not open
 * yet), or from what an earlier read of this reader kept when that was
 * as long. The count read, 0 when nothing could be read. */
static int ReadHead(void *p_opaque, uint8_t *p_buf, int i_len)
{
    head_reader_t *p_reader = (head_reader_t *)p_opaque;
    access_sys_t *p_sys = p_reader->p_sys;
    if (p_reader->p_head != NULL && p_reader->i_head >= i_len) {
        memcpy(p_buf, p_reader->p_head, (size_t)i_len);
        return i_len;
    }
    int i_read = myth_transfer_ReadHead(&p_sys->xfer, ZEM_OBJECT(p_reader->p_access), &p_sys->url,
                                        p_buf, i_len);
    if (i_read > 0 && p_reader->p_head == NULL) {
        p_reader->p_head = (uint8_t *)malloc((size_t)i_read);
        if (p_reader->p_head != NULL) {
            memcpy(p_reader->p_head, p_buf, (size_t)i_read);
            p_reader->i_head = i_read;
        }
    }
    return i_read;
}

/* The data connection of the stream's recording, once the backend that
 * holds it is known: its handshake goes while the command connection
 * looks up the rest of the information (the open reads its replies last,
 * or the time map when it is needed first). */
static void StartData(zem_object_t *p_access, access_sys_t *p_sys)
{
    myth_transfer_StartFile(&p_sys->xfer, p_access, p_sys->url.psz_host, p_sys->url.i_port,
                            p_sys->url.psz_path, NULL);
}

/* Reads the replies of the data connection's handshake, once. 0, or
 * ZEM_EGENERIC when it could not be opened (then and every time after). */
static int FinishData(zem_object_t *p_access, access_sys_t *p_sys)
{
    if (p_sys->i_data == 0) {
        p_sys->i_data = myth_transfer_FinishFile(&p_sys->xfer, p_access, p_sys->url.psz_host,
                                                 p_sys->url.i_port, p_sys->url.psz_path,
                                                 NULL) == 0
                            ? 1
                            : -1;
        p_sys->i_xfer_at = p_sys->i_data > 0 ? 0 : -1;
    }
    return p_sys->i_data > 0 ? 0 : ZEM_EGENERIC;
}

/* ---- the time map ---- */

/* The map reads the recording through the stream's own transfer. */
static int MapSeek(void *p_opaque, int64_t i_pos)
{
    access_sys_t *p_sys = (access_sys_t *)p_opaque;
    p_sys->b_map_moved = true;
    if (i_pos == p_sys->i_xfer_at)
        return 0;
    p_sys->i_xfer_at = -1;
    if (myth_transfer_Seek(&p_sys->xfer, ZEM_OBJECT(p_sys->p_access), i_pos) != 0)
        return ZEM_EGENERIC;
    p_sys->i_xfer_at = i_pos;
    return 0;
}

/* One block asked for exactly: the map's next read is mostly elsewhere, so
 * nothing is asked ahead of it. */
static int MapRead(void *p_opaque, uint8_t *p_buf, int i_len)
{
    access_sys_t *p_sys = (access_sys_t *)p_opaque;
    p_sys->b_map_moved = true;
    int i_read = myth_transfer_ReadBlock(&p_sys->xfer, ZEM_OBJECT(p_sys->p_access), p_buf, i_len);
    p_sys->i_xfer_at = i_read >= 0 && p_sys->i_xfer_at >= 0 ? p_sys->i_xfer_at + i_read : -1;
    return i_read;
}

/* The recording's time map, opened on the first call over the stream's
 * transfer (whose data connection it finishes opening when the open has
 * not yet); null for live TV, or when the recording has none (said once).
 * Its reads leave the transfer elsewhere: RestorePosition puts it back. */
static myth_timemap_t *TimeMap(access_t *p_access, access_sys_t *p_sys)
{
    if (p_sys->i_map != 0 || p_sys->p_live != NULL)
        return p_sys->i_map > 0 ? &p_sys->map : NULL;
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    p_sys->i_map = -1;
    if (FinishData(p_obj, p_sys) != 0)
        return NULL;
    myth_tm_reader_t reader;
    reader.p_opaque = p_sys;
    reader.pf_seek = MapSeek;
    reader.pf_read = MapRead;
    /* What the data connection's announcement told, else the record's. */
    reader.i_size = p_sys->xfer.i_size > 0 ? p_sys->xfer.i_size : p_access->info.i_size;
    mtime_t i_start = mdate();
    if (myth_timemap_Open(&p_sys->map, p_obj, &reader) != 0) {
        msg_Dbg(p_access, "the recording has no time map");
        return NULL;
    }
    p_sys->i_map = 1;
    msg_Dbg(p_access, "time map opened in %lld ms", (long long)((mdate() - i_start) / 1000));
    return &p_sys->map;
}

/* Puts the transfer back at the stream's position after the time map's
 * reads moved it. A seek that fails leaves the transfer failed, and the
 * next read ends the stream. */
static void RestorePosition(access_t *p_access, access_sys_t *p_sys)
{
    if (!p_sys->b_map_moved)
        return;
    p_sys->b_map_moved = false;
    if (p_sys->i_map > 0)
        msg_Dbg(p_access, "time map: %lld bytes in %d reads and %d seeks so far",
                (long long)p_sys->map.i_bytes, p_sys->map.i_reads, p_sys->map.i_seeks);
    if (p_sys->i_xfer_at == (int64_t)p_access->info.i_pos)
        return;
    p_sys->i_xfer_at = -1;
    if (myth_transfer_Seek(&p_sys->xfer, ZEM_OBJECT(p_access), (int64_t)p_access->info.i_pos) != 0)
        msg_Warn(p_access, "the stream could not go back to byte %llu after reading its time map",
                 (unsigned long long)p_access->info.i_pos);
    else
        p_sys->i_xfer_at = (int64_t)p_access->info.i_pos;
}

int myth_access_FrameToByte(access_t *p_access, int64_t i_frame, int64_t *pi_byte,
                            int64_t *pi_time)
{
    access_sys_t *p_sys = p_access->p_sys;
    myth_timemap_t *p_map = TimeMap(p_access, p_sys);
    int i_ret = p_map != NULL ? myth_timemap_FrameToByte(p_map, ZEM_OBJECT(p_access), i_frame,
                                                         pi_byte, pi_time)
                              : ZEM_EGENERIC;
    RestorePosition(p_access, p_sys);
    return i_ret;
}

int myth_access_ByteToTime(access_t *p_access, int64_t i_byte, int64_t *pi_time,
                           int64_t *pi_key)
{
    access_sys_t *p_sys = p_access->p_sys;
    myth_timemap_t *p_map = TimeMap(p_access, p_sys);
    int i_ret = p_map != NULL ? myth_timemap_ByteToTime(p_map, ZEM_OBJECT(p_access), i_byte,
                                                        pi_time, pi_key)
                              : ZEM_EGENERIC;
    RestorePosition(p_access, p_sys);
    return i_ret;
}

/* The time map of the stream whose breaks are placed (ctx's opaque). */
static myth_timemap_t *BreaksTimeMap(void *p_opaque)
{
    head_reader_t *p_reader = (head_reader_t *)p_opaque;
    return TimeMap(p_reader->p_access, p_reader->p_sys);
}

static void BreaksTimeMapDone(void *p_opaque)
{
    head_reader_t *p_reader = (head_reader_t *)p_opaque;
    RestorePosition(p_reader->p_access, p_reader->p_sys);
}

/* Appends p_title to the stream's titles; on lack of memory the title is
 * dropped (no title). */
static void KeepTitle(access_sys_t *p_sys, input_title_t *p_title)
{
    if (!myth_Grow(&p_sys->titles, p_sys->i_titles)) {
        zem_input_title_Delete(p_title);
        return;
    }
    p_sys->titles[p_sys->i_titles++] = p_title;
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
    input_title_t *p_title = NewTitle("Cuts");
    if (p_title == NULL)
        return;

    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    myth_break_t *p_breaks = NULL;
    int i_breaks = 0;
    bool b_memory = AddSeekpoint(p_title, 0, ZEM_SEEKPOINT_UNSAID, -1, "Start");
    /* A list that could not be had is a list without entries. */
    if (b_memory && myth_cmd_CommBreaks(p_obj, p_sys->xfer.fd_cmd, Forms(p_sys), p_ctx->key.psz_chanid,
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
    /* Where times are known, "Start" is at time 0 too. */
    for (int i = 0; b_memory && i < i_breaks; i++)
        if (p_places[i].i_source != ZEM_SEEKPOINT_UNSAID && p_places[i].i_time >= 0)
            p_title->seekpoint[0]->i_time_offset = 0;
    for (int i = 0; b_memory && i < i_breaks; i++) {
        if (p_places[i].i_source == ZEM_SEEKPOINT_UNSAID)
            continue;
        b_memory = AddSeekpoint(p_title, p_places[i].i_offset, p_places[i].i_source,
                                p_places[i].i_time,
                                p_breaks[i].b_commercial ? "Commercial" : "Show");
    }
    free(p_places);
    free(p_breaks);
    RestorePosition(p_access, p_sys);

    KeepTitle(p_sys, p_title);
}

/* Builds the title "Cut list" of the recording p_ctx names from the
 * backend's cut list and appends it to p_sys->titles when the list has
 * an entry with a byte offset: one seekpoint per entry placed
 * (myth_breaks_Place, through the Services cut list in bytes where it
 * answers), "Cut" where a cut starts and "Keep" where it ends. Lack of
 * memory drops the title or ends it early, as BuildCuts does. */
static void BuildCutList(access_t *p_access, access_sys_t *p_sys, const myth_breaks_ctx_t *p_ctx)
{
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    myth_break_t *p_cuts = NULL;
    int i_cuts = 0;
    if (myth_cmd_CutList(p_obj, p_sys->xfer.fd_cmd, Forms(p_sys), p_ctx->key.psz_chanid,
                         p_ctx->key.psz_recstart, MYTH_MAX_SEEKPOINTS, &p_cuts, &i_cuts) != 0 ||
        i_cuts == 0)
        return;
    myth_place_t *p_places = (myth_place_t *)malloc(sizeof(*p_places) * (size_t)i_cuts);
    if (p_places == NULL) {
        free(p_cuts);
        return;
    }
    myth_breaks_ctx_t ctx = *p_ctx;
    ctx.i_marks = MYTH_MARKS_CUTLIST;
    myth_breaks_Place(p_obj, &ctx, p_cuts, i_cuts, p_places);

    input_title_t *p_title = NULL;
    bool b_memory = true;
    for (int i = 0; b_memory && i < i_cuts; i++) {
        if (p_places[i].i_source == ZEM_SEEKPOINT_UNSAID)
            continue;
        if (p_title == NULL) {
            p_title = NewTitle("Cut list");
            b_memory = p_title != NULL;
        }
        b_memory = b_memory && AddSeekpoint(p_title, p_places[i].i_offset, p_places[i].i_source,
                                            p_places[i].i_time,
                                            p_cuts[i].b_commercial ? "Cut" : "Keep");
    }
    free(p_places);
    free(p_cuts);
    if (p_title == NULL)
        return;
    KeepTitle(p_sys, p_title);
}

/* Finds where the viewer stopped: the last play position where the flags
 * say there is one and the Services answer it, else the bookmark where the
 * flags say there is one (QUERY_BOOKMARK, in frames on every release); the
 * frame goes to a byte through the one conversion the breaks use. A frame
 * no source places is no resume position. */
static void FindResume(access_t *p_access, access_sys_t *p_sys, const myth_breaks_ctx_t *p_ctx)
{
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    int64_t i_frame = 0;
    int i_source = 0;
    if ((p_sys->i_flags & MYTH_PROGFLAG_LASTPLAYPOS) && Forms(p_sys)->b_services) {
        myth_services_t svc;
        bool b_located = myth_services_Locate(p_obj, p_sys->xfer.fd_cmd, p_ctx->psz_address,
                                              p_ctx->psz_hostname, &svc) == 0;
        /* Only the newer server has last play positions: on 32 and 33 it
         * is not at the status port. */
        if (b_located)
            myth_services_Newer(&svc, Forms(p_sys)->i_last);
        if (b_located &&
            myth_svc_LastPlayPos(p_obj, &svc, &p_ctx->key, &i_frame, NULL) == 0 && i_frame > 0)
            i_source = ZEM_RESUME_LASTPLAYPOS;
    }
    if (i_source == 0 && (p_sys->i_flags & MYTH_PROGFLAG_BOOKMARK) &&
        myth_cmd_Bookmark(p_obj, p_sys->xfer.fd_cmd, Forms(p_sys), p_ctx->key.psz_chanid,
                          p_ctx->key.psz_recstart, &i_frame) == 0 && i_frame > 0)
        i_source = ZEM_RESUME_BOOKMARK;
    if (i_source == 0)
        return;
    myth_breaks_ctx_t ctx = *p_ctx;
    ctx.i_marks = MYTH_MARKS_FRAMES;
    myth_break_t at = {false, i_frame};
    myth_place_t place;
    myth_breaks_Place(p_obj, &ctx, &at, 1, &place);
    /* A frame past the recording (a hostile or stale answer) is none. */
    if (place.i_source == ZEM_SEEKPOINT_UNSAID || place.i_offset < 0 ||
        (p_ctx->i_size > 0 && (uint64_t)place.i_offset >= p_ctx->i_size)) {
        msg_Dbg(p_access, "the resume position (frame %lld) lies at no byte of the recording",
                (long long)i_frame);
        return;
    }
    p_sys->i_resume_source = i_source;
    p_sys->i_resume_byte = place.i_offset;
    /* The time of that byte, where the placing knew the frame rate. */
    p_sys->i_resume_time = place.i_time;
    msg_Dbg(p_access, "resume position: frame %lld, byte %lld (%s)", (long long)i_frame,
            (long long)place.i_offset,
            i_source == ZEM_RESUME_LASTPLAYPOS ? "last play position" : "bookmark");
}

/* The facts of a recording known by its channel and recording start only
 * (both borrowed): no recorded id, size or duration, so no estimate. */
static void InitBreaksCtx(access_sys_t *p_sys, myth_breaks_ctx_t *p_ctx, const char *psz_channel,
                          const char *psz_starttime)
{
    memset(p_ctx, 0, sizeof(*p_ctx));
    p_ctx->fd_cmd = p_sys->xfer.fd_cmd;
    p_ctx->p_forms = Forms(p_sys);
    p_ctx->key.psz_chanid = psz_channel;
    p_ctx->key.psz_recstart = psz_starttime;
    p_ctx->psz_address = p_sys->xfer.myth.sz_remote_ip;
    p_ctx->psz_hostname = p_sys->psz_self;
    p_ctx->i_port = p_sys->url.i_port;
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
                  p_sys->xfer.myth.myth_proto_version);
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

    /* What a household sorts by, apart from the nine entries above: the
     * recording group and the flags, read by the version's bits. */
    const char *psz_rec_cat = zem_gettext("MythTV Recording");
    char sz_flags[MYTH_FLAGS_TEXT_SIZE];
    myth_flags_Text(myth_forms_Flags(f, myth_row_Field(p_list, r, f, MYTH_FIELD_PROGRAMFLAGS)),
                    sz_flags);
    input_Control(p_input, INPUT_ADD_INFO, psz_rec_cat, zem_gettext("Group"), "%s",
                  myth_row_Field(p_list, r, f, MYTH_FIELD_RECGROUP));
    input_Control(p_input, INPUT_ADD_INFO, psz_rec_cat, zem_gettext("Flags"), "%s", sz_flags);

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
    head_reader_t reader = {p_access, p_sys, NULL, 0};
    ctx.pf_read_head = ReadHead;
    ctx.pf_timemap = BreaksTimeMap;
    ctx.pf_timemap_done = BreaksTimeMapDone;
    ctx.p_opaque = &reader;
    BuildCuts(p_access, p_sys, &ctx);

    /* The user's cut list and the resume position, asked only when the
     * flags say the backend keeps them. */
    const char *psz_flags = myth_row_Field(p_list, r, f, MYTH_FIELD_PROGRAMFLAGS);
    p_sys->i_flags = myth_IsDecimal(psz_flags) ? myth_atoll(psz_flags) : 0;
    if (p_sys->i_flags & MYTH_PROGFLAG_CUTLIST)
        BuildCutList(p_access, p_sys, &ctx);
    FindResume(p_access, p_sys, &ctx);

    /* What storing the position at the close needs. */
    p_sys->psz_chanid = strdup(psz_chanid);
    p_sys->psz_recstart = strdup(psz_recstart);
    p_sys->psz_recordedid = strdup(ctx.key.psz_recordedid);
    p_sys->i_record_size = ctx.i_size;
    p_sys->i_record_duration = ctx.i_duration;
    free(reader.p_head);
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
    if (!myth_IsHostWord(psz_holder))
        return 0;
    myth_backends_t backends;
    myth_backends_Init(&backends, p_access, p_sys->xfer.fd_cmd, p_sys->url.psz_host,
                       p_sys->url.i_port);
    enum myth_self_e i_self = myth_backends_Self(&backends, psz_holder);
    /* The name the backend told is the Services locator's too. */
    if (backends.i_self == MYTH_SELF_YES && p_sys->psz_self == NULL)
        p_sys->psz_self = strdup(backends.sz_self);
    if (i_self != MYTH_SELF_NO)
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
    p_sys->xfer.myth.psz_backend = psz_name;
    /* The command connection goes to the holder, whose name the row told. */
    free(p_sys->psz_self);
    p_sys->psz_self = strdup(psz_name);
    return myth_transfer_OpenCommands(&p_sys->xfer, p_access, &p_sys->url);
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
    int i_got = myth_cmd_Recording(p_access, p_sys->xfer.fd_cmd, Forms(p_sys), psz_file, &reply.psz,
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
    StartData(p_access, p_sys);
    FillInformation((access_t *)p_access, p_sys, p_input, &record, 0);
    return RECORD_FOUND;
}

/* Looks the stream's recording up on the command connection. A URL path
 * that is a plain file name (no '/', a name a command can carry) is asked
 * for by its record (LookUpRecord); otherwise, or when the backend has no
 * record of it, the backend's recording list is read: the first row whose
 * path name contains the URL's path is the recording's. The stream moves to
 * the backend that holds it (MoveToHolder), and the record or row fills the
 * information (FillInformation). No input object and no matching row leave
 * the stream without information; a record query whose reply did not come
 * leaves it so too, without the list (the connection is out of step). A row
 * whose path-name field lies beyond the row's fields never matches; a URL
 * without a path matches nothing. Returns 0, or ZEM_EGENERIC when the list
 * did not arrive or MoveToHolder failed. */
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
        /* A block request on a connection out of step would read another
         * reply as its grant. */
        if (i_found == RECORD_LOST)
            myth_transfer_CommandsLost(&p_sys->xfer, p_access);
        if (i_found != RECORD_NONE) {
            zem_object_release(p_input);
            return i_found == RECORD_FAILED ? ZEM_EGENERIC : 0;
        }
    }

    /* A list that did not come (closed, or not within the time limit)
     * fails the open: the file would play unlisted, without its
     * information, on a connection out of step. */
    myth_reply_guard reply;
    bool b_read =
        myth_cmd_Recordings(p_access, p_sys->xfer.fd_cmd, &reply.psz, &reply.i_len) == 0;
    if (!b_read) {
        msg_Err(p_access, "the backend's recording list did not arrive");
        zem_object_release(p_input);
        return ZEM_EGENERIC;
    }
    myth_list_t list;
    myth_list_Init(&list, reply.psz, reply.i_len);
    int i_pathname = myth_forms_Field(Forms(p_sys), MYTH_FIELD_PATHNAME);
    p_sys->b_unlisted = true;
    int i_ret = 0;
    if (psz_path != NULL && i_pathname >= 0 && list.i_fields > i_pathname) {
        for (int r = 0; r < list.i_rows; r++) {
            if (strstr(myth_list_Field(&list, r, i_pathname), psz_path) != NULL) {
                p_sys->b_unlisted = false;
                i_ret = MoveToHolder(p_access, p_sys, &list, r, false);
                if (i_ret == 0)
                {
                    StartData(p_access, p_sys);
                    FillInformation((access_t *)p_access, p_sys, p_input, &list, r);
                }
                break;
            }
        }
    }
    zem_object_release(p_input);
    return i_ret;
}

/* With the setting myth-save-position on, stores where a recording's
 * stream stopped as its bookmark when it stopped before its end, or, when
 * it was read to its end, marks the recording watched and clears the
 * bookmark (the host closes the stream either way; its position is where
 * reading stopped). Nothing is sent for live TV, a stream whose record was
 * not read, one that gave no byte (it was only looked at, as zem info
 * does), or on a command connection out of step. The frame comes from the
 * byte through myth_breaks_FrameOf; a stop that maps to frame 0 clears the
 * bookmark too. A bookmark or last play position is cleared only where the
 * record flagged one.
 *
 * What goes where follows what a MythTV frontend of the release keeps:
 * before 0.28 the bookmark by SET_BOOKMARK, and nothing marks a recording
 * watched (no protocol command does). From 0.28 the Services mark it
 * watched (Dvr/UpdateRecordedWatchedStatus) and take the bookmark
 * (Dvr/SetSavedBookmark, by frame: the byte form fails on the databases
 * some releases meet), with SET_BOOKMARK where that fails (0.28.0 lacks
 * the call). From 32 the frontend stores where it stopped as the last play
 * position and resumes from it before the bookmark, so the newer server
 * gets it too (Dvr/SetLastPlayPos): a stale one would otherwise win over
 * the bookmark just stored. Releases of protocol 91 before 32 lack that
 * call, which is said only where the record flagged a last play position.
 * Whatever fails is one warning; the close goes on. */
static void SavePosition(access_t *p_access, access_sys_t *p_sys)
{
    if (p_sys->p_live != NULL || p_sys->psz_chanid == NULL || p_sys->psz_recstart == NULL ||
        !p_sys->b_read || var_GetInteger(p_access, "myth-save-position") != 1)
        return;
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    uint64_t i_pos = p_access->info.i_pos, i_size = p_access->info.i_size;
    bool b_end = i_size != 0 && i_pos >= i_size;
    myth_breaks_ctx_t ctx;
    InitBreaksCtx(p_sys, &ctx, p_sys->psz_chanid, p_sys->psz_recstart);
    ctx.key.psz_recordedid = p_sys->psz_recordedid;
    ctx.i_size = p_sys->i_record_size != 0 ? p_sys->i_record_size : i_size;
    ctx.i_duration = p_sys->i_record_duration;
    head_reader_t reader = {p_access, p_sys, NULL, 0};
    ctx.pf_read_head = ReadHead;
    ctx.p_opaque = &reader;
    /* The head is read and the Services asked on the command connection,
     * once the engine's replies are in. */
    ctx.fd_cmd = myth_transfer_Commands(&p_sys->xfer, p_obj);
    int64_t i_frame = 0;
    if (!b_end && (ctx.fd_cmd == MYTH_NO_SOCKET ||
                   !myth_breaks_FrameOf(p_obj, &ctx, (int64_t)i_pos, &i_frame))) {
        free(reader.p_head);
        msg_Warn(p_access, "the position %llu has no frame: the bookmark is not stored",
                 (unsigned long long)i_pos);
        return;
    }
    const int64_t i_flags = p_sys->i_flags;
    unsigned i_want = 0;
    if (b_end && Forms(p_sys)->b_services_bytes && !(i_flags & MYTH_PROGFLAG_WATCHED))
        i_want |= MYTH_MARKUP_WATCHED;
    if (i_frame > 0 || (i_flags & MYTH_PROGFLAG_BOOKMARK))
        i_want |= MYTH_MARKUP_BOOKMARK;
    if (Forms(p_sys)->i_last >= MYTH_SERVICES_NEWER_FROM &&
        (i_frame > 0 || (i_flags & MYTH_PROGFLAG_LASTPLAYPOS)))
        i_want |= MYTH_MARKUP_LASTPLAYPOS;
    unsigned i_done = ctx.fd_cmd != MYTH_NO_SOCKET && i_want != 0
                          ? myth_breaks_StoreMarkup(p_obj, &ctx, i_frame, i_want)
                          : 0;
    free(reader.p_head);
    if ((i_want & MYTH_MARKUP_BOOKMARK) && !(i_done & MYTH_MARKUP_BOOKMARK)) {
        int fd = myth_transfer_Commands(&p_sys->xfer, p_obj);
        int i_ret = fd == MYTH_NO_SOCKET ? ZEM_EGENERIC
                                         : myth_cmd_SetBookmark(p_obj, fd, Forms(p_sys),
                                                                p_sys->psz_chanid,
                                                                p_sys->psz_recstart, i_frame);
        if (i_ret < 0 && fd != MYTH_NO_SOCKET)
            myth_transfer_CommandsLost(&p_sys->xfer, p_obj);
        if (i_ret == 0)
            i_done |= MYTH_MARKUP_BOOKMARK;
    }
    unsigned i_failed = i_want & ~i_done;
    if (!(i_flags & MYTH_PROGFLAG_LASTPLAYPOS))
        i_failed &= ~(unsigned)MYTH_MARKUP_LASTPLAYPOS;
    if (i_failed != 0)
        msg_Warn(p_access, "the backend did not store%s%s%s of the recording",
                 (i_failed & MYTH_MARKUP_WATCHED) ? " the watched status" : "",
                 (i_failed & MYTH_MARKUP_BOOKMARK) ? (i_frame > 0 ? " the bookmark"
                                                                  : " the cleared bookmark")
                                                   : "",
                 (i_failed & MYTH_MARKUP_LASTPLAYPOS) ? " the last play position" : "");
    if (i_done != 0)
        msg_Dbg(p_access, "at frame %lld (byte %llu) stored:%s%s%s", (long long)i_frame,
                (unsigned long long)i_pos, (i_done & MYTH_MARKUP_WATCHED) ? " watched" : "",
                (i_done & MYTH_MARKUP_BOOKMARK) ? " bookmark" : "",
                (i_done & MYTH_MARKUP_LASTPLAYPOS) ? " last play position" : "");
}

/* The close step: logs "stopping stream", ends live TV, closes the
 * transfer's connections, cleans the URL record and releases the basename,
 * the titles and the state itself. Safe on any prefix of an open; p_sys may
 * be null (nothing but the message then). */
static void Close(zem_object_t *p_access, access_sys_t *p_sys)
{
    msg_Info(p_access, "stopping stream");
    if (p_sys == NULL)
        return;
    SavePosition((access_t *)p_access, p_sys);
    myth_live_Close(p_access, p_sys->p_live, &p_sys->xfer);
    p_sys->p_live = NULL;
    myth_timemap_Close(&p_sys->map);
    myth_transfer_Close(&p_sys->xfer);
    zem_UrlClean(&p_sys->url);
    free(p_sys->psz_basename);
    free(p_sys->psz_holder);
    free(p_sys->psz_self);
    free(p_sys->psz_chanid);
    free(p_sys->psz_recstart);
    free(p_sys->psz_recordedid);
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
    if (myth_live_Wanted(p_access))
        return myth_live_Open(p_access, &p_sys->xfer, &p_sys->url, &p_sys->p_live);

    /* The command connection and the lookup, which may move the stream to
     * the backend that holds the recording, then the data connection. A
     * connection of a recording's stream that fails is made again. */
    myth_transfer_SetAgain(&p_sys->xfer, true);
    if (myth_transfer_OpenCommands(&p_sys->xfer, p_obj, &p_sys->url) != 0 ||
        LookUpRecording(p_obj, p_sys) != 0)
        return ZEM_EGENERIC;
    if (FinishData(p_obj, p_sys) != 0)
        return ZEM_EGENERIC;
    uint64_t i_size = 0;
    if (myth_transfer_NewSize(&p_sys->xfer, &i_size))
        p_access->info.i_size = i_size;
    /* A backend of the oldest releases opens a file it does not have, with
     * size 0; its recording list tells, or the row names another backend
     * that could not be found. */
    if ((p_sys->b_unlisted || p_sys->b_unplaced) && p_access->info.i_size == 0) {
        msg_Err(p_access, "the backend has no recording %s", psz_path);
        return ZEM_EGENERIC;
    }
    var_Create(p_access, "myth-caching", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
    var_Create(p_access, "myth-save-position", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
    /* The size of a recording with a record is refreshed from it; where
     * blocks are read ahead the first refresh comes an interval from now
     * (the announcement has just told the size). */
    if (p_sys->psz_basename != NULL &&
        !myth_transfer_SetRecord(&p_sys->xfer, p_sys->psz_basename, Forms(p_sys)->b_read_ahead))
        msg_Warn(p_access, "out of memory: the recording's size is not refreshed");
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
    myth_transfer_Init(&p_sys->xfer, MYTH_PROTO_FIRST);
    p_sys->p_access = p_access;
    p_sys->i_xfer_at = -1;

    if (OpenStream(p_access, p_sys) != 0) {
        InClose(p_this);
        return ZEM_EGENERIC;
    }
    return 0;
}

/* ---- reading ---- */

/* Stores a new size of the stream in the access record and tells the host. */
static void SetInfoSize(access_t *p_access, uint64_t i_size)
{
    if (i_size == p_access->info.i_size)
        return;
    p_access->info.i_size = i_size;
    p_access->info.i_update |= INPUT_UPDATE_SIZE;
    msg_Dbg(p_access, "new file size %lld", (long long)i_size);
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

/* The read callback: up to i_len bytes of the stream into p_buffer, from
 * its transfer (which asks for the blocks, follows a growing recording and
 * refreshes its size). A size the transfer learnt goes to the host (for
 * live TV, the chain's). Once the transfer gives nothing more the stream
 * ends, unless live TV goes on with the next file of its chain. Returns the
 * bytes stored, 0 once the stream has ended, or the negative result of a
 * failed network read. */
ssize_t Read(access_t *p_access, uint8_t *p_buffer, size_t i_len)
{
    access_sys_t *p_sys = p_access->p_sys;

    if (p_access->info.b_eof)
        return 0;
    /* The engine asks ahead from here on. */
    p_sys->i_xfer_at = -1;

    msg_Dbg(p_access, "Read %d", (int)(i_len > (size_t)INT_MAX ? INT_MAX : i_len));

    for (;;) {
        enum myth_end_e i_end;
        ssize_t i_read = myth_transfer_Read(&p_sys->xfer, ZEM_OBJECT(p_access), p_buffer, i_len,
                                            &i_end);
        uint64_t i_size;
        if (myth_transfer_NewSize(&p_sys->xfer, &i_size))
            SetInfoSize(p_access, p_sys->p_live != NULL
                                      ? myth_live_Size(p_sys->p_live, i_size)
                                      : i_size);
        if (i_read > 0) {
            p_sys->b_read = true;
            p_access->info.i_pos += (uint64_t)i_read;
            if (p_sys->i_titles > 0)
                TrackSeekpoint(p_access, p_sys);
            return i_read;
        }
        /* Live TV: the current file is exhausted; the live unit waits for
         * it to grow or moves the transfer to the chain's next file. */
        if (p_sys->p_live != NULL && i_end == MYTH_END_ENDED) {
            if (myth_live_Continue(p_access, p_sys->p_live, &p_sys->xfer) != 0) {
                p_access->info.b_eof = true;
                return -1;
            }
            continue;
        }
        p_access->info.b_eof = true;
        return i_read;
    }
}

/* ---- seeking ---- */

/* The seek callback: moves the stream to byte i_pos and puts the reading
 * side back into streaming. Returns 0; ZEM_EGENERIC for a negative position
 * (nothing done or logged), or when the transfer could not move (the
 * stream then ends: its transfer no longer stands where the host's
 * position says). */
int Seek(access_t *p_access, int64_t i_pos)
{
    access_sys_t *p_sys = p_access->p_sys;
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    int i_ret;
    if (p_sys->p_live != NULL) {
        /* Live TV maps the position onto a file of the chain, up to the
         * live edge. */
        i_ret = myth_live_Seek(p_access, p_sys->p_live, &p_sys->xfer, &i_pos);
    } else {
        if (i_pos < 0)
            return ZEM_EGENERIC;
        msg_Info(p_access, "seeking to %lld / %lld", (long long)i_pos,
                 (long long)p_access->info.i_size);
        i_ret = myth_transfer_Seek(&p_sys->xfer, p_obj, i_pos);
    }
    if (i_ret != 0) {
        p_access->info.b_eof = true;
        return i_ret;
    }
    p_access->info.b_eof = false;
    p_access->info.i_pos = (uint64_t)i_pos;
    p_sys->i_xfer_at = p_sys->p_live == NULL ? i_pos : -1;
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

/* The stream's media facts, from its time map. */
static int GetMedia(access_t *p_access, access_sys_t *p_sys, zem_media_t *p_media)
{
    myth_timemap_t *p_map = TimeMap(p_access, p_sys);
    RestorePosition(p_access, p_sys);
    if (p_map == NULL)
        return ZEM_EGENERIC;
    const myth_media_t *m = &p_map->media;
    memset(p_media, 0, sizeof(*p_media));
    p_media->b_video = m->b_video;
    snprintf(p_media->psz_vcodec, sizeof(p_media->psz_vcodec), "%s", m->sz_vcodec);
    p_media->i_width = m->i_width;
    p_media->i_height = m->i_height;
    p_media->i_fps_num = m->i_fps_num;
    p_media->i_fps_den = m->i_fps_den;
    p_media->b_audio = m->b_audio;
    snprintf(p_media->psz_acodec, sizeof(p_media->psz_acodec), "%s", m->sz_acodec);
    p_media->i_rate = m->i_rate;
    p_media->i_channels = m->i_channels;
    return 0;
}

/* The key frame at or before time i_time of the recording, by its time
 * map; an error message says why when there is none. */
static int TimeToByte(access_t *p_access, access_sys_t *p_sys, int64_t i_time, int64_t *pi_byte,
                      int64_t *pi_time)
{
    if (p_sys->p_live != NULL) {
        msg_Err(p_access, "live TV has no time map: a time cannot be mapped to a byte");
        return ZEM_EGENERIC;
    }
    if (i_time < 0) {
        msg_Err(p_access, "a negative time cannot be mapped to a byte");
        return ZEM_EGENERIC;
    }
    myth_timemap_t *p_map = TimeMap(p_access, p_sys);
    int i_ret = ZEM_EGENERIC;
    if (p_map == NULL)
        msg_Err(p_access, "the recording's timestamps could not be read (no container, video "
                          "stream, frame rate or key frame in its first bytes)");
    else if (p_map->i_duration >= 0 && i_time >= p_map->i_duration)
        msg_Err(p_access, "time %lld.%06lld s lies past the recording's end (%lld.%06lld s)",
                (long long)(i_time / 1000000), (long long)(i_time % 1000000),
                (long long)(p_map->i_duration / 1000000),
                (long long)(p_map->i_duration % 1000000));
    else if ((i_ret = myth_timemap_TimeToByte(p_map, ZEM_OBJECT(p_access), i_time, pi_byte,
                                              pi_time)) != 0)
        msg_Err(p_access, "the reads of the recording's timestamps for time %lld.%06lld s failed",
                (long long)(i_time / 1000000), (long long)(i_time % 1000000));
    RestorePosition(p_access, p_sys);
    return i_ret;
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

    case ACCESS_GET_RESUME: {
        int64_t *pi_byte = va_arg(args, int64_t *);
        int64_t *pi_time = va_arg(args, int64_t *);
        int *pi_source = va_arg(args, int *);
        if (p_sys->i_resume_source == 0)
            return ZEM_EGENERIC;
        *pi_byte = p_sys->i_resume_byte;
        *pi_time = p_sys->i_resume_time;
        *pi_source = p_sys->i_resume_source;
        return 0;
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

    case ACCESS_GET_LENGTH: {
        int64_t *pi_64 = va_arg(args, int64_t *);
        myth_timemap_t *p_map = TimeMap(p_access, p_sys);
        RestorePosition(p_access, p_sys);
        if (p_map == NULL || p_map->i_duration < 0)
            return ZEM_EGENERIC;
        *pi_64 = p_map->i_duration;
        return 0;
    }

    case ACCESS_GET_MEDIA:
        return GetMedia(p_access, p_sys, va_arg(args, zem_media_t *));

    case ACCESS_GET_TIME_BYTE: {
        int64_t i_time = va_arg(args, int64_t);
        int64_t *pi_byte = va_arg(args, int64_t *);
        int64_t *pi_time = va_arg(args, int64_t *);
        return TimeToByte(p_access, p_sys, i_time, pi_byte, pi_time);
    }

    default:
        msg_Warn(p_access, "unimplemented query in control: %d", i_query);
        return ZEM_EGENERIC;
    }
}
