/*
 * myth_breaks.cpp: the byte offset of each commercial break of a
 * recording, from the best source the backend has.
 *
 * The breaks come as frame numbers over the protocol; their bytes are
 * looked up, in this order, in the protocol's seek-table query (which only
 * a backend like 0.23's answers), the recording's own timestamps (the time
 * map, read only when the seek table did not answer), the Services cut list
 * in bytes, the Services seek table mapped through the frames, and last an
 * estimate from the frame rate of the recording's first video sequence
 * header, its size and its duration. The Services come after the
 * timestamps: on some databases their byte lists come back empty, or a
 * frame number stands where a byte should. A break no source places gets
 * no offset at all rather than a false one. It builds no title and keeps
 * no state; every exchange is a call of the command layer.
 */
#include <math.h>

#include <algorithm>

#include "myth_services.h"
#include "myth_timemap.h"

#include "zem_input.h"
#include "zem_memo.h"

/* Bytes of the recording's head searched for a video sequence header. */
#define MYTH_HEAD_BYTES 65536

/* Frame rates of the MPEG video frame_rate_code 1 to 8, in frames per 1000 s. */
static const int64_t k_rates_milli[] = {0,     23976, 24000, 25000, 29970,
                                        30000, 50000, 59940, 60000};

int64_t myth_FrameRateMilli(const uint8_t *p_buf, size_t i_len)
{
    /* 00 00 01 B3, then width (12 bits), height (12), aspect (4), rate
     * code (4), bit rate (18) and a marker bit that is always 1. */
    for (size_t i = 0; p_buf != NULL && i + 11 <= i_len; i++) {
        if (p_buf[i] != 0 || p_buf[i + 1] != 0 || p_buf[i + 2] != 1 || p_buf[i + 3] != 0xB3)
            continue;
        const uint8_t *h = p_buf + i + 4;
        int i_width = (h[0] << 4) | (h[1] >> 4);
        int i_height = ((h[1] & 0x0F) << 8) | h[2];
        int i_code = h[3] & 0x0F;
        bool b_marker = (h[6] & 0x20) != 0;
        if (i_width > 0 && i_height > 0 && i_code >= 1 && i_code <= 8 && b_marker)
            return k_rates_milli[i_code];
    }
    return 0;
}

bool myth_EstimateOffset(int64_t i_frame, int64_t i_rate_milli, uint64_t i_size,
                         int64_t i_duration, int64_t *pi_offset)
{
    if (i_frame < 0 || i_rate_milli <= 0 || i_size == 0 || i_duration <= 0 ||
        i_size > (uint64_t)INT64_MAX)
        return false;
    /* bytes = frame / (rate / 1000) / duration * size; the share is taken
     * first, so no product can leave the range. */
    long double share = (long double)i_frame * 1000.0L / (long double)i_rate_milli /
                        (long double)i_duration;
    long double bytes = share * (long double)i_size;
    /* A break at or past the end lies on the last byte. */
    if (!(bytes < (long double)(i_size - 1)))
        *pi_offset = (int64_t)(i_size - 1);
    else
        *pi_offset = (int64_t)llroundl(bytes);
    return true;
}

/* Number of breaks still without an offset. */
static int Unplaced(const myth_place_t *p_places, int i_count)
{
    int n = 0;
    for (int i = 0; i < i_count; i++)
        n += p_places[i].i_source == ZEM_SEEKPOINT_UNSAID;
    return n;
}

/* The key under which the host remembers psz_what of the stream's backend
 * (by its address and protocol port); false when there is none to make. */
static bool BackendKey(const myth_breaks_ctx_t *p_ctx, const char *psz_what, char *psz_key,
                       size_t i_size)
{
    return myth_MemoKey(psz_what, p_ctx->psz_address, p_ctx->i_port, psz_key, i_size);
}

/* (a) The seek-table query, break by break, until the backend does not
 * answer it; not at all on a backend that did not know it before (the
 * host remembers that). False when the command connection is out of step
 * afterwards (a reply was lost), so that nothing more may be asked on it. */
static bool FromSeekTableQuery(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                               const myth_break_t *p_breaks, int i_count, myth_place_t *p_places)
{
    char sz_key[ZEM_MEMO_TEXT], sz_value[8];
    bool b_key = BackendKey(p_ctx, "no-seek-query", sz_key, sizeof(sz_key));
    if (b_key && zem_memo_Get(sz_key, sz_value, sizeof(sz_value)) == 0)
        return true;
    bool b_numbers = myth_IsDecimal(p_ctx->key.psz_chanid) && myth_IsDecimal(p_ctx->key.psz_recstart);
    for (int i = 0; i < i_count; i++) {
        int64_t i_offset = 0;
        bool b_in_step = true;
        if (myth_cmd_SeekTable(p_obj, p_ctx->fd_cmd, p_ctx->key.psz_chanid,
                               p_ctx->key.psz_recstart, p_breaks[i].i_mark, &i_offset,
                               &b_in_step) != 0) {
            /* Sent and answered, but not known: asking again would give the
             * same answer. */
            if (b_in_step && b_numbers && b_key)
                zem_memo_Set(sz_key, "1");
            return b_in_step;
        }
        p_places[i].i_offset = i_offset;
        p_places[i].i_source = ZEM_SEEKPOINT_INDEX;
    }
    return true;
}

/* (b) A Services list of marks in bytes (p_marks: Mark the type, i_start
 * the type that starts a range): used only when it lists exactly these
 * marks (the backend drops those its seek table cannot map, and then which
 * is which is not known). */
static void PlaceByMarkList(zem_object_t *p_obj, myth_mark_t *p_marks, int i_marks, int i_start,
                            const myth_break_t *p_breaks, int i_count, myth_place_t *p_places)
{
    bool b_same = i_marks == i_count;
    for (int i = 0; b_same && i < i_count; i++)
        b_same = (p_marks[i].i_mark == i_start) == p_breaks[i].b_commercial &&
                 p_marks[i].i_offset >= 0;
    if (!b_same)
        msg_Dbg(p_obj, "the Services cut list has %d entries for %d breaks: not used", i_marks,
                i_count);
    for (int i = 0; b_same && i < i_count; i++) {
        if (p_places[i].i_source != ZEM_SEEKPOINT_UNSAID)
            continue;
        p_places[i].i_offset = p_marks[i].i_offset;
        p_places[i].i_source = ZEM_SEEKPOINT_SERVER;
    }
}

/* The Services cut list of the breaks (4 starts one). */
static void PlaceByCutList(zem_object_t *p_obj, myth_mark_t *p_marks, int i_marks,
                           const myth_break_t *p_breaks, int i_count, myth_place_t *p_places)
{
    PlaceByMarkList(p_obj, p_marks, i_marks, 4, p_breaks, i_count, p_places);
}

/* The Services list of the user's cuts (1 starts one). */
static void PlaceByUserCuts(zem_object_t *p_obj, myth_mark_t *p_marks, int i_marks,
                            const myth_break_t *p_breaks, int i_count, myth_place_t *p_places)
{
    PlaceByMarkList(p_obj, p_marks, i_marks, 1, p_breaks, i_count, p_places);
}

/* (c) The Services seek table (p_rows: Mark the frame, sorted here): each
 * break at the last entry at or before its frame; a break before the first
 * entry stays unplaced. */
static void PlaceBySeekTable(zem_object_t *p_obj, myth_mark_t *p_rows, int i_rows,
                             const myth_break_t *p_breaks, int i_count, myth_place_t *p_places)
{
    (void)p_obj;
    auto by_frame = [](const myth_mark_t &a, const myth_mark_t &b) { return a.i_mark < b.i_mark; };
    std::sort(p_rows, p_rows + i_rows, by_frame);
    for (int i = 0; i < i_count; i++) {
        if (p_places[i].i_source != ZEM_SEEKPOINT_UNSAID)
            continue;
        myth_mark_t key = {p_breaks[i].i_mark, 0};
        const myth_mark_t *p_after = std::upper_bound(p_rows, p_rows + i_rows, key, by_frame);
        if (p_after == p_rows || p_after[-1].i_offset < 0)
            continue;
        p_places[i].i_offset = p_after[-1].i_offset;
        p_places[i].i_source = ZEM_SEEKPOINT_INDEX_MAPPED;
    }
}

/* A Services call of the recording that answers rows of marks, and what
 * places the breaks from its rows. */
typedef int (*marks_call_fn)(zem_object_t *, const myth_services_t *,
                             const myth_recording_key_t *, myth_mark_t **, int *, int *);
typedef void (*place_fn)(zem_object_t *, myth_mark_t *, int, const myth_break_t *, int,
                         myth_place_t *);

/* Asks pf_call and, on an answer, places the breaks still unplaced with
 * pf_place. */
static void FromServices(zem_object_t *p_obj, const myth_services_t *p_svc,
                         const myth_breaks_ctx_t *p_ctx, marks_call_fn pf_call, place_fn pf_place,
                         const myth_break_t *p_breaks, int i_count, myth_place_t *p_places,
                         int *pi_status = NULL)
{
    myth_mark_t *p_rows = NULL;
    int i_rows = 0;
    if (pf_call(p_obj, p_svc, &p_ctx->key, &p_rows, &i_rows, pi_status) != 0)
        return;
    pf_place(p_obj, p_rows, i_rows, p_breaks, i_count, p_places);
    free(p_rows);
}

/* (b) The recording's time map: each break at the key frame at or before
 * its frame, with that key frame's time. The map's frame rate in *pi_num /
 * *pi_den once it is open. */
static void FromTimeMap(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                        const myth_break_t *p_breaks, int i_count, myth_place_t *p_places,
                        int *pi_num, int *pi_den)
{
    myth_timemap_t *p_map = p_ctx->pf_timemap != NULL ? p_ctx->pf_timemap(p_ctx->p_opaque) : NULL;
    if (p_map == NULL)
        return;
    *pi_num = p_map->i_fps_num;
    *pi_den = p_map->i_fps_den;
    for (int i = 0; i < i_count; i++) {
        int64_t i_byte, i_time;
        if (p_places[i].i_source != ZEM_SEEKPOINT_UNSAID ||
            myth_timemap_FrameToByte(p_map, p_obj, p_breaks[i].i_mark, &i_byte, &i_time) != 0)
            continue;
        p_places[i].i_offset = i_byte;
        p_places[i].i_source = ZEM_SEEKPOINT_TIMESTAMPS;
        p_places[i].i_time = i_time;
    }
}

/* The frame rate of the recording's head (frames per 1000 s), 0 when it
 * cannot be read or has none. */
static int64_t HeadRate(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx)
{
    if (p_ctx->pf_read_head == NULL)
        return 0;
    uint8_t *p_head = (uint8_t *)malloc(MYTH_HEAD_BYTES);
    if (p_head == NULL)
        return 0;
    int i_head = p_ctx->pf_read_head(p_ctx->p_opaque, p_head, MYTH_HEAD_BYTES);
    int64_t i_rate = i_head > 0 ? myth_FrameRateMilli(p_head, (size_t)i_head) : 0;
    free(p_head);
    if (i_rate == 0)
        msg_Dbg(p_obj, "no frame rate in the recording's first %d bytes",
                i_head > 0 ? i_head : 0);
    return i_rate;
}

/* (d) Estimates from the frame rate of the recording's head (which goes to
 * *pi_num / *pi_den when it is found). */
static void FromEstimate(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                         const myth_break_t *p_breaks, int i_count, myth_place_t *p_places,
                         int *pi_num, int *pi_den)
{
    if (p_ctx->pf_read_head == NULL || p_ctx->i_size == 0 || p_ctx->i_duration <= 0)
        return;
    uint8_t *p_head = (uint8_t *)malloc(MYTH_HEAD_BYTES);
    if (p_head == NULL)
        return;
    int i_head = p_ctx->pf_read_head(p_ctx->p_opaque, p_head, MYTH_HEAD_BYTES);
    int64_t i_rate = i_head > 0 ? myth_FrameRateMilli(p_head, (size_t)i_head) : 0;
    free(p_head);
    if (i_rate == 0) {
        msg_Dbg(p_obj, "no frame rate in the recording's first %d bytes: breaks not estimated",
                i_head > 0 ? i_head : 0);
        return;
    }
    *pi_num = (int)i_rate;
    *pi_den = 1000;
    for (int i = 0; i < i_count; i++) {
        int64_t i_offset;
        if (p_places[i].i_source != ZEM_SEEKPOINT_UNSAID ||
            !myth_EstimateOffset(p_breaks[i].i_mark, i_rate, p_ctx->i_size, p_ctx->i_duration,
                                 &i_offset))
            continue;
        p_places[i].i_offset = i_offset;
        p_places[i].i_source = ZEM_SEEKPOINT_ESTIMATED;
    }
}

/* Where the stream's backend's Services listen: where the host remembers
 * them for this backend unless b_ask (*pb_remembered true), else asked of
 * the backend (myth_services_Locate) and remembered. 0 or ZEM_EGENERIC. */
static int LocateServices(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                          myth_services_t *p_svc, bool b_ask, bool *pb_remembered)
{
    char sz_key[ZEM_MEMO_TEXT], sz_value[8];
    bool b_key = BackendKey(p_ctx, "services-port", sz_key, sizeof(sz_key));
    *pb_remembered = false;
    if (b_key && !b_ask && zem_memo_Get(sz_key, sz_value, sizeof(sz_value)) == 0 &&
        myth_IsDecimal(sz_value) && myth_services_At(p_ctx->psz_address, myth_atoi(sz_value), p_svc) == 0) {
        *pb_remembered = true;
        myth_services_Newer(p_svc, p_ctx->p_forms->i_last);
        return 0;
    }
    if (myth_services_Locate(p_obj, p_ctx->fd_cmd, p_ctx->psz_address, p_ctx->psz_hostname,
                             p_svc) != 0)
        return ZEM_EGENERIC;
    myth_services_Newer(p_svc, p_ctx->p_forms->i_last);
    if (b_key) {
        snprintf(sz_value, sizeof(sz_value), "%d", p_svc->i_port);
        zem_memo_Set(sz_key, sz_value);
    }
    return 0;
}

void myth_breaks_Place(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                       const myth_break_t *p_breaks, int i_count, myth_place_t *p_places)
{
    for (int i = 0; i < i_count; i++) {
        p_places[i].i_offset = 0;
        p_places[i].i_source = ZEM_SEEKPOINT_UNSAID;
        p_places[i].i_time = -1;
    }
    if (i_count <= 0)
        return;
    int i_num = 0, i_den = 0;
    /* The other sources ask on the command connection too (the Services'
     * port, the recording's head). */
    if (!FromSeekTableQuery(p_obj, p_ctx, p_breaks, i_count, p_places)) {
        msg_Dbg(p_obj, "the command connection is out of step: no other source is asked");
        return;
    }
    if (Unplaced(p_places, i_count) > 0) {
        FromTimeMap(p_obj, p_ctx, p_breaks, i_count, p_places, &i_num, &i_den);
        if (p_ctx->pf_timemap_done != NULL)
            p_ctx->pf_timemap_done(p_ctx->p_opaque);
    }
    myth_services_t svc;
    bool b_remembered = false;
    /* The Services list that holds these marks in bytes, if any. */
    marks_call_fn pf_list = p_ctx->i_marks == MYTH_MARKS_BREAKS    ? myth_svc_CommBreakBytes
                            : p_ctx->i_marks == MYTH_MARKS_CUTLIST ? myth_svc_CutListBytes
                                                                   : NULL;
    place_fn pf_list_place = p_ctx->i_marks == MYTH_MARKS_CUTLIST ? PlaceByUserCuts
                                                                  : PlaceByCutList;
    if (Unplaced(p_places, i_count) > 0 && p_ctx->p_forms->b_services_bytes &&
        LocateServices(p_obj, p_ctx, &svc, false, &b_remembered) == 0) {
        int i_status = 0;
        if (pf_list != NULL)
            FromServices(p_obj, &svc, p_ctx, pf_list, pf_list_place, p_breaks, i_count,
                         p_places, &i_status);
        /* Where the host remembered them no server answered: they moved,
         * so the backend is asked where they are now. */
        if (pf_list != NULL && i_status == 0 && b_remembered &&
            LocateServices(p_obj, p_ctx, &svc, true, &b_remembered) == 0)
            FromServices(p_obj, &svc, p_ctx, pf_list, pf_list_place, p_breaks, i_count,
                         p_places);
        if (Unplaced(p_places, i_count) > 0)
            FromServices(p_obj, &svc, p_ctx, myth_svc_SeekBytes, PlaceBySeekTable, p_breaks,
                         i_count, p_places);
    }
    if (Unplaced(p_places, i_count) > 0)
        FromEstimate(p_obj, p_ctx, p_breaks, i_count, p_places, &i_num, &i_den);
    /* The time of each break the map did not place: its frame at the rate
     * known. */
    for (int i = 0; i < i_count; i++)
        if (p_places[i].i_source != ZEM_SEEKPOINT_UNSAID && p_places[i].i_time < 0)
            p_places[i].i_time = myth_FrameTime(p_breaks[i].i_mark, i_num, i_den);
    int i_left = Unplaced(p_places, i_count);
    if (i_left > 0)
        msg_Dbg(p_obj, "%d of %d breaks have no byte offset", i_left, i_count);
}

unsigned myth_breaks_StoreMarkup(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx,
                                 int64_t i_frame, unsigned i_want)
{
    /* The markup calls came with the byte offsets, in 0.28. */
    if (i_want == 0 || !p_ctx->p_forms->b_services_bytes)
        return 0;
    myth_services_t svc;
    bool b_remembered = false;
    if (LocateServices(p_obj, p_ctx, &svc, false, &b_remembered) != 0)
        return 0;
    unsigned i_done = 0;
    int i_status = 0;
    if (i_want & MYTH_MARKUP_WATCHED) {
        bool b_done = myth_svc_SetWatched(p_obj, &svc, &p_ctx->key, true, &i_status) == 0;
        /* Where the host remembered them no server answered: they moved. */
        if (!b_done && i_status == 0 && b_remembered &&
            LocateServices(p_obj, p_ctx, &svc, true, &b_remembered) == 0)
            b_done = myth_svc_SetWatched(p_obj, &svc, &p_ctx->key, true, &i_status) == 0;
        b_remembered = false;
        if (b_done)
            i_done |= MYTH_MARKUP_WATCHED;
    }
    if (i_want & MYTH_MARKUP_BOOKMARK) {
        bool b_done = myth_svc_SetBookmark(p_obj, &svc, &p_ctx->key, i_frame, &i_status) == 0;
        if (!b_done && i_status == 0 && b_remembered &&
            LocateServices(p_obj, p_ctx, &svc, true, &b_remembered) == 0)
            b_done = myth_svc_SetBookmark(p_obj, &svc, &p_ctx->key, i_frame, &i_status) == 0;
        b_remembered = false;
        if (b_done)
            i_done |= MYTH_MARKUP_BOOKMARK;
    }
    if ((i_want & MYTH_MARKUP_LASTPLAYPOS) &&
        myth_svc_SetLastPlayPos(p_obj, &svc, &p_ctx->key, i_frame, NULL) == 0)
        i_done |= MYTH_MARKUP_LASTPLAYPOS;
    return i_done;
}

bool myth_breaks_FrameOf(zem_object_t *p_obj, const myth_breaks_ctx_t *p_ctx, int64_t i_byte,
                         int64_t *pi_frame)
{
    if (i_byte < 0)
        return false;
    myth_services_t svc;
    bool b_remembered = false;
    if (p_ctx->p_forms->b_services_bytes &&
        LocateServices(p_obj, p_ctx, &svc, false, &b_remembered) == 0) {
        myth_mark_t *p_rows = NULL;
        int i_rows = 0;
        if (myth_svc_SeekBytes(p_obj, &svc, &p_ctx->key, &p_rows, &i_rows, NULL) == 0) {
            /* The entry with the largest offset at or before the byte. */
            const myth_mark_t *p_best = NULL;
            for (int i = 0; i < i_rows; i++)
                if (p_rows[i].i_offset >= 0 && p_rows[i].i_offset <= i_byte && p_rows[i].i_mark >= 0 &&
                    (p_best == NULL || p_rows[i].i_offset > p_best->i_offset))
                    p_best = &p_rows[i];
            bool b_found = p_best != NULL;
            if (b_found)
                *pi_frame = p_best->i_mark;
            free(p_rows);
            if (b_found)
                return true;
        }
    }
    if (p_ctx->i_size == 0 || p_ctx->i_size > (uint64_t)INT64_MAX || p_ctx->i_duration <= 0)
        return false;
    int64_t i_rate = HeadRate(p_obj, p_ctx);
    if (i_rate <= 0)
        return false;
    /* frame = byte / size * duration * rate / 1000, the share first. */
    long double share = (long double)i_byte / (long double)p_ctx->i_size;
    long double frames = share * (long double)p_ctx->i_duration * (long double)i_rate / 1000.0L;
    if (!(frames >= 0 && frames < 9.0e18L))
        return false;
    *pi_frame = (int64_t)frames;
    return true;
}
