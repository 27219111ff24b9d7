/*
 * fuzz_timemap.cpp: the time map on hostile bytes.
 *
 * Input: byte 0 holds flags (bit 0: reads give at most byte 2 + 1 bytes,
 * as a backend's short blocks do; bit 1: the reader fails at its read
 * number byte 3 + 1), byte 1 picks the times asked (a step in tenths of a
 * second), the rest is the recording. The reader serves the recording
 * from memory and says its size; the map's reads go through it and the
 * libavformat demuxer over it, as they go over a transfer in the plug-in.
 *
 * Checked: an open fails or gives a frame rate and a duration of -1 or
 * more; every answer lies in the recording at a time at or before the one
 * asked (or is the start); the key frame after a byte lies at or after
 * it; the reader is never asked beyond the size nor for more than asked;
 * what the map reads stays within its budgets (head, tail, a point each);
 * nothing leaks.
 */
#include "fuzz_support.h"
#include "myth_timemap.h"
#include "zem_host.h"

namespace {

struct Reader {
    const uint8_t *p_data;
    int64_t i_size;
    int64_t i_pos = 0;
    int i_reads = 0;
    int i_most = 0;      /* bytes a read gives at most, 0: any */
    int i_fail_at = 0;   /* the read that fails, 0: none */
};

int Seek(void *p_opaque, int64_t i_pos)
{
    Reader *r = (Reader *)p_opaque;
    FZ_CHECK(i_pos >= 0 && i_pos <= r->i_size, "seek to " + std::to_string(i_pos));
    r->i_pos = i_pos;
    return 0;
}

int Read(void *p_opaque, uint8_t *p_buf, int i_len)
{
    Reader *r = (Reader *)p_opaque;
    FZ_CHECK(i_len > 0, "read of " + std::to_string(i_len));
    if (++r->i_reads == r->i_fail_at)
        return -1;
    int64_t n = std::min<int64_t>(i_len, r->i_size - r->i_pos);
    if (r->i_most > 0 && n > r->i_most)
        n = r->i_most;
    memcpy(p_buf, r->p_data + r->i_pos, (size_t)n);
    r->i_pos += n;
    return (int)n;
}

access_t *g_access;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_access = zh_access_new(nullptr, "myth", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    Reader r;
    r.p_data = data + 4;
    r.i_size = (int64_t)(size - 4);
    if (data[0] & 1)
        r.i_most = data[2] + 1;
    if (data[0] & 2)
        r.i_fail_at = data[3] + 1;
    int64_t i_step = (int64_t)(data[1] + 1) * 100000;

    myth_tm_reader_t reader = {&r, Seek, Read, (uint64_t)r.i_size};
    zem_object_t *p_obj = ZEM_OBJECT(g_access);
    myth_timemap_t map;
    if (myth_timemap_Open(&map, p_obj, &reader) != 0) {
        FZ_CHECK(map.p_av == nullptr, "a failed open holds its demuxer");
        FZ_CHECK(map.i_bytes <= MYTH_TM_PROBE_BYTES + 2 * MYTH_TM_BLOCK, "head read " + std::to_string(map.i_bytes));
        myth_timemap_Close(&map);
        return 0;
    }
    FZ_CHECK(map.i_fps_num > 0 && map.i_fps_den > 0, "frame rate");
    FZ_CHECK(map.i_duration >= -1, "duration " + std::to_string(map.i_duration));
    int64_t i_budget =
        MYTH_TM_PROBE_BYTES + MYTH_TM_TAIL_BYTES + MYTH_TM_BLOCK + MYTH_TM_POINT_BYTES + 6 * MYTH_TM_BLOCK;
    FZ_CHECK(map.i_bytes <= i_budget, "open read " + std::to_string(map.i_bytes));
    map.i_scan_span = (data[0] & 4) ? 1 : 4096;
    for (int k = 0; k < 3; k++) {
        int64_t i_time = i_step * k;
        int64_t i_byte = -1, i_key_time = -1;
        int64_t i_before = map.i_bytes;
        if (myth_timemap_TimeToByte(&map, p_obj, i_time, &i_byte, &i_key_time) == 0) {
            FZ_CHECK(i_byte >= 0 && i_byte <= r.i_size, "byte " + std::to_string(i_byte));
            FZ_CHECK(i_key_time >= 0 && (i_key_time <= i_time || (i_byte == 0 && i_key_time == 0)),
                     "time " + std::to_string(i_key_time) + " for " + std::to_string(i_time));
        }
        FZ_CHECK(map.i_bytes - i_before <= MYTH_TM_POINT_BYTES + 2 * MYTH_TM_BLOCK, "point read");
        int64_t i_at = r.i_size * k / 3, i_t = -1, i_key = -1;
        i_before = map.i_bytes;
        if (myth_timemap_ByteToTime(&map, p_obj, i_at, &i_t, &i_key) == 0)
            FZ_CHECK(i_key >= i_at && i_key <= r.i_size && i_t >= 0, "key after " + std::to_string(i_at));
        FZ_CHECK(map.i_bytes - i_before <= MYTH_TM_POINT_BYTES + 2 * MYTH_TM_BLOCK, "byte read");
    }
    int64_t i_byte, i_time;
    myth_timemap_FrameToByte(&map, p_obj, INT64_MAX / 4, &i_byte, &i_time);
    myth_timemap_Close(&map);
    return 0;
}
