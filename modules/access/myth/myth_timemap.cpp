/*
 * myth_timemap.cpp: the time map of a recording, read from its timestamps
 * with libavformat over the caller's reader.
 *
 * The demuxer stays open for the life of the map, reading through a
 * custom I/O context whose reads and seeks go to the reader: a seek only
 * moves the position, and the reader is moved at the next read, so the
 * demuxer's many small seeks inside what it has cost nothing. Every read
 * counts against the budget of the operation under way (the head, the
 * tail, one point); a read past it fails, and so does the operation. Only
 * the video stream is demuxed once the head is read.
 *
 * A point is found by an interpolation search over bytes: between the last
 * key frame known to lie at or before the time and the first byte known to
 * hold only later key frames, the byte the constant rate puts the time at
 * is read for its first key frame; a step moves one bound, and at least a
 * sixteenth of the span. Once the span is short, the key frames are read
 * in order from the lower bound.
 */
#include <math.h>

#include <climits>
#include <vector>

#include "myth_timemap.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

/* The I/O context's buffer. */
#define MYTH_TM_IO_BUFFER 32768
/* Packets one pass may take at most, whatever their size. */
#define MYTH_TM_PACKETS_MOST 200000
/* The longest the head's analysis may cover (microseconds). */
#define MYTH_TM_ANALYZE_US 500000
/* The containers read, and the decoders the head's analysis may open. */
#define MYTH_TM_FORMATS "mpeg,mpegts,nuv"
#define MYTH_TM_CODECS                                                                          \
    "mpeg1video,mpeg2video,h264,hevc,mpeg4,mp2,mp2float,mp3,mp3float,ac3,ac3_fixed,eac3,aac,"  \
    "aac_fixed,aac_latm"

/* A key frame: its byte and its time from the first frame (microseconds). */
typedef struct tm_key_t {
    int64_t i_pos;
    int64_t i_time;
} tm_key_t;

/* A block of the recording the map read: MYTH_TM_BLOCK bytes from a
 * multiple of it (fewer at the end). */
typedef struct tm_block_t {
    int64_t i_index;   /* i_pos / MYTH_TM_BLOCK, -1: empty */
    int i_len;
    uint64_t i_used;   /* when it was last used, for the eviction */
    uint8_t *p_data;   /* MYTH_TM_BLOCK bytes */
} tm_block_t;

struct myth_tm_av_t {
    myth_tm_reader_t reader;
    /* The blocks read so far, the least recently used one replaced: the
     * steps of a search and the points near each other read the same
     * bytes again. */
    tm_block_t blocks[MYTH_TM_BLOCKS];
    uint64_t i_uses;
    myth_timemap_t *p_map;   /* its counters */
    AVFormatContext *p_fmt;
    AVIOContext *p_io;
    AVPacket *p_pkt;
    int i_video;             /* the video stream's index */
    AVRational tb;           /* its time base */
    int i_wrap_bits;         /* the bits of its timestamps, 64 when they do not wrap */
    int64_t i_first;         /* the first timestamp, in tb */
    int64_t i_pos;           /* the position the demuxer stands at */
    int64_t i_at;            /* the reader's, -1 when not known */
    int64_t i_budget;        /* bytes the operation under way may still read */
    bool b_fault;            /* a read failed or ran out of the budget */
    /* Since the last seek: the byte of the latest video packet that had
     * one, the time of the latest that had a timestamp and the packets
     * after it. A program stream stamps and places only some frames: a
     * key frame without either takes them from there. */
    int64_t i_run_pos, i_run_time;
    int i_run_frames;
    /* How much later than it is decoded the last key frame with both
     * timestamps was shown (in tb): what a key frame with only its
     * decoding time is shown after it. */
    int64_t i_key_delay;
    tm_key_t key0;           /* the first key frame */
};

/* ---- the reader under the demuxer ---- */

/* Block i_index of the recording, from the blocks kept or read now
 * through the reader (moved there first when it stands elsewhere); null
 * when the reader failed. */
static const tm_block_t *Block(myth_tm_av_t *av, int64_t i_index)
{
    tm_block_t *p_old = &av->blocks[0];
    for (tm_block_t &b : av->blocks) {
        if (b.i_index == i_index) {
            b.i_used = ++av->i_uses;
            return &b;
        }
        if (b.i_used < p_old->i_used)
            p_old = &b;
    }
    const myth_tm_reader_t *r = &av->reader;
    if (p_old->p_data == NULL)
        p_old->p_data = (uint8_t *)malloc(MYTH_TM_BLOCK);
    if (p_old->p_data == NULL)
        return NULL;
    p_old->i_index = -1;
    int64_t i_start = i_index * MYTH_TM_BLOCK;
    if (av->i_at != i_start) {
        av->p_map->i_seeks++;
        if (r->pf_seek(r->p_opaque, i_start) != 0) {
            av->i_at = -1;
            return NULL;
        }
        av->i_at = i_start;
    }
    /* The reader may give less than asked: the block is asked for until
     * it is whole or the recording ends. */
    int i_len = 0;
    while (i_len < MYTH_TM_BLOCK) {
        int i_read = r->pf_read(r->p_opaque, p_old->p_data + i_len, MYTH_TM_BLOCK - i_len);
        av->p_map->i_reads++;
        if (i_read == 0)
            break;
        if (i_read < 0 || i_read > MYTH_TM_BLOCK - i_len) {
            av->i_at = -1;
            return NULL;
        }
        i_len += i_read;
        av->i_at += i_read;
        av->p_map->i_bytes += i_read;
    }
    p_old->i_index = i_index;
    p_old->i_len = i_len;
    p_old->i_used = ++av->i_uses;
    return p_old;
}

static int IoRead(void *p_opaque, uint8_t *p_buf, int i_len)
{
    myth_tm_av_t *av = (myth_tm_av_t *)p_opaque;
    const myth_tm_reader_t *r = &av->reader;
    if (r->i_size > 0 && (uint64_t)av->i_pos >= r->i_size)
        return AVERROR_EOF;
    if (av->i_budget <= 0 || i_len <= 0) {
        av->b_fault = true;
        return AVERROR_EXIT;
    }
    if ((int64_t)i_len > av->i_budget)
        i_len = (int)av->i_budget;
    const tm_block_t *b = Block(av, av->i_pos / MYTH_TM_BLOCK);
    if (b == NULL) {
        av->b_fault = true;
        return AVERROR(EIO);
    }
    int i_off = (int)(av->i_pos % MYTH_TM_BLOCK);
    if (i_off >= b->i_len)
        return AVERROR_EOF;
    if (i_len > b->i_len - i_off)
        i_len = b->i_len - i_off;
    memcpy(p_buf, b->p_data + i_off, (size_t)i_len);
    av->i_pos += i_len;
    av->i_budget -= i_len;
    return i_len;
}

static int64_t IoSeek(void *p_opaque, int64_t i_offset, int i_whence)
{
    myth_tm_av_t *av = (myth_tm_av_t *)p_opaque;
    int64_t i_size = av->reader.i_size > (uint64_t)INT64_MAX ? INT64_MAX
                                                              : (int64_t)av->reader.i_size;
    i_whence &= ~AVSEEK_FORCE;
    if (i_whence == AVSEEK_SIZE)
        return i_size > 0 ? i_size : AVERROR(ENOSYS);
    int64_t i_base;
    if (i_whence == SEEK_SET)
        i_base = 0;
    else if (i_whence == SEEK_CUR)
        i_base = av->i_pos;
    else if (i_whence == SEEK_END && i_size > 0)
        i_base = i_size;
    else
        return AVERROR(EINVAL);
    int64_t i_target;
    if (__builtin_add_overflow(i_base, i_offset, &i_target) || i_target < 0 ||
        (i_size > 0 && i_target > i_size))
        return AVERROR(EINVAL);
    av->i_pos = i_target;
    return i_target;
}

/* ---- timestamps ---- */

int64_t myth_FrameTime(int64_t i_frame, int i_num, int i_den)
{
    if (i_frame < 0 || i_num <= 0 || i_den <= 0)
        return -1;
    long double f = (long double)i_frame * 1000000.0L * (long double)i_den / (long double)i_num;
    if (!(f < (long double)(INT64_MAX / 2)))
        return INT64_MAX / 2;
    return (int64_t)llroundl(f);
}

/* The time of timestamp i_ts from the first, in microseconds; a stream
 * whose timestamps wrap (33 bits in MPEG) is read across the wrap. */
static int64_t RelTime(const myth_tm_av_t *av, int64_t i_ts)
{
    int64_t i_rel;
    if (__builtin_sub_overflow(i_ts, av->i_first, &i_rel))
        return INT64_MIN;
    if (av->i_wrap_bits > 0 && av->i_wrap_bits < 63) {
        int64_t i_mod = INT64_C(1) << av->i_wrap_bits;
        i_rel %= i_mod;
        if (i_rel < -(i_mod / 2))
            i_rel += i_mod;
        else if (i_rel >= i_mod / 2)
            i_rel -= i_mod;
    }
    return av_rescale_q(i_rel, av->tb, AV_TIME_BASE_Q);
}

/* The timestamp of a packet of the video stream: its presentation time,
 * else its decoding time; AV_NOPTS_VALUE when it has neither. */
static int64_t PacketTs(const AVPacket *p_pkt)
{
    return p_pkt->pts != AV_NOPTS_VALUE ? p_pkt->pts : p_pkt->dts;
}

/* A new operation of at most i_bytes. Between operations the reader may
 * have been moved by others: the first read moves it back. */
static void Budget(myth_tm_av_t *av, int64_t i_bytes)
{
    av->i_at = -1;
    av->i_budget = i_bytes;
    av->b_fault = false;
    av->p_io->eof_reached = 0;
    av->p_io->error = 0;
}

/* Points the demuxer at byte i_pos, its parsers and buffers flushed. */
static bool SeekByte(myth_tm_av_t *av, int64_t i_pos)
{
    av->i_run_pos = -1;
    av->i_run_time = INT64_MIN;
    av->i_run_frames = 0;
    av->p_io->eof_reached = 0;
    av->p_io->error = 0;
    return av_seek_frame(av->p_fmt, -1, i_pos, AVSEEK_FLAG_BYTE) >= 0;
}

/* What a pass over packets met. */
enum tm_next_e { TM_KEY, TM_END, TM_FAULT };

/* The next key frame of the video stream at byte i_from or later, from
 * where the demuxer stands; every video timestamp on the way raises
 * *pi_last (when not null). TM_END at the end of the file, TM_FAULT when
 * a read failed or the budget ran out. */
static enum tm_next_e NextKey(myth_tm_av_t *av, int64_t i_from, tm_key_t *p_key,
                              int64_t *pi_last)
{
    for (int i = 0; i < MYTH_TM_PACKETS_MOST; i++) {
        int i_ret = av_read_frame(av->p_fmt, av->p_pkt);
        if (i_ret < 0)
            return av->b_fault || i_ret != AVERROR_EOF ? TM_FAULT : TM_END;
        const AVPacket *p = av->p_pkt;
        int64_t i_ts = PacketTs(p);
        bool b_key = false;
        if (p->stream_index == av->i_video) {
            if (p->pos >= 0)
                av->i_run_pos = p->pos;
            int64_t i_time = INT64_MIN;
            bool b_keyframe = (p->flags & AV_PKT_FLAG_KEY) != 0;
            if (b_keyframe && p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE &&
                p->pts >= p->dts && p->pts - p->dts < av->tb.den)
                av->i_key_delay = p->pts - p->dts;
            else if (b_keyframe && p->pts == AV_NOPTS_VALUE && i_ts != AV_NOPTS_VALUE)
                i_ts += av->i_key_delay;
            if (i_ts != AV_NOPTS_VALUE) {
                i_time = RelTime(av, i_ts);
                av->i_run_time = i_time;
                av->i_run_frames = 0;
                if (pi_last != NULL && i_time > *pi_last)
                    *pi_last = i_time;
            } else if (av->i_run_time != INT64_MIN && av->i_run_frames < INT_MAX) {
                /* In decoding order, a frame after the one stamped: close
                 * to its time (within the frames it is shown out of order). */
                av->i_run_frames++;
                i_time = av->i_run_time + myth_FrameTime(av->i_run_frames, av->p_map->i_fps_num,
                                                         av->p_map->i_fps_den);
            }
            /* Placed where the frame or an earlier one of it began. */
            int64_t i_pos = p->pos >= 0 ? p->pos : av->i_run_pos;
            if (b_keyframe && i_time != INT64_MIN && i_pos >= i_from && p_key != NULL) {
                p_key->i_pos = i_pos;
                /* A key frame stamped before the first (a stream whose
                 * clock jumped back) is taken as at the start. */
                p_key->i_time = i_time > 0 ? i_time : 0;
                b_key = true;
            }
        }
        av_packet_unref(av->p_pkt);
        if (b_key)
            return TM_KEY;
    }
    return TM_FAULT;
}

/* The first key frame at or after byte i_pos. */
static enum tm_next_e KeyAtOrAfter(myth_tm_av_t *av, int64_t i_pos, tm_key_t *p_key)
{
    if (!SeekByte(av, i_pos))
        return TM_FAULT;
    return NextKey(av, i_pos, p_key, NULL);
}

/* ---- open and close ---- */

static void FreeAv(myth_tm_av_t *av)
{
    if (av == NULL)
        return;
    for (tm_block_t &b : av->blocks)
        free(b.p_data);
    av_packet_free(&av->p_pkt);
    avformat_close_input(&av->p_fmt);
    if (av->p_io != NULL) {
        av_freep(&av->p_io->buffer);
        avio_context_free(&av->p_io);
    }
    free(av);
}

void myth_timemap_Close(myth_timemap_t *p_map)
{
    FreeAv(p_map->p_av);
    p_map->p_av = NULL;
}

/* Copies libavcodec's name of codec id into psz (i_size bytes). */
static void CodecName(enum AVCodecID id, char *psz, size_t i_size)
{
    snprintf(psz, i_size, "%s", avcodec_get_name(id));
}

/* The streams' facts, the video stream and its rate; false when there is
 * no video stream with a frame rate the map can use. */
static bool ReadStreams(zem_object_t *p_obj, myth_timemap_t *p_map, myth_tm_av_t *av)
{
    AVFormatContext *fmt = av->p_fmt;
    av->i_video = -1;
    int i_audio = -1;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVCodecParameters *par = fmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && av->i_video < 0 &&
            par->codec_id != AV_CODEC_ID_NONE)
            av->i_video = (int)i;
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO && i_audio < 0 &&
                 par->codec_id != AV_CODEC_ID_NONE)
            i_audio = (int)i;
    }
    myth_media_t *m = &p_map->media;
    if (i_audio >= 0) {
        const AVCodecParameters *par = fmt->streams[i_audio]->codecpar;
        m->b_audio = true;
        CodecName(par->codec_id, m->sz_acodec, sizeof(m->sz_acodec));
        m->i_rate = par->sample_rate > 0 ? par->sample_rate : 0;
        m->i_channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 0;
    }
    if (av->i_video < 0) {
        msg_Dbg(p_obj, "time map: no video stream in the recording's head");
        return false;
    }
    const AVStream *st = fmt->streams[av->i_video];
    const AVCodecParameters *par = st->codecpar;
    m->b_video = true;
    CodecName(par->codec_id, m->sz_vcodec, sizeof(m->sz_vcodec));
    m->i_width = par->width > 0 ? par->width : 0;
    m->i_height = par->height > 0 ? par->height : 0;
    AVRational fps = st->avg_frame_rate;
    if (fps.num <= 0 || fps.den <= 0)
        fps = st->r_frame_rate;
    /* From one frame in 1000 s to 1000 frames a second: anything else is no
     * rate of a broadcast. */
    if (fps.num <= 0 || fps.den <= 0 || (int64_t)fps.num > (int64_t)fps.den * 1000 ||
        (int64_t)fps.num * 1000 < (int64_t)fps.den) {
        msg_Dbg(p_obj, "time map: the video stream has no frame rate");
        return false;
    }
    av_reduce(&fps.num, &fps.den, fps.num, fps.den, INT_MAX);
    p_map->i_fps_num = m->i_fps_num = fps.num;
    p_map->i_fps_den = m->i_fps_den = fps.den;
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        msg_Dbg(p_obj, "time map: the video stream has no time base");
        return false;
    }
    av->tb = st->time_base;
    av->i_wrap_bits = st->pts_wrap_bits > 0 && st->pts_wrap_bits < 63 ? st->pts_wrap_bits : 64;
    av->i_first = st->start_time;
    /* Only the video stream is read from here on. */
    for (unsigned i = 0; i < fmt->nb_streams; i++)
        if ((int)i != av->i_video)
            fmt->streams[i]->discard = AVDISCARD_ALL;
    return true;
}

/* The streams' parameters from the head, the analysis's decoders on this
 * thread only. */
static bool Analyze(myth_tm_av_t *av)
{
    unsigned n = av->p_fmt->nb_streams;
    std::vector<AVDictionary *> opts(n > 0 ? n : 1, nullptr);
    for (unsigned i = 0; i < n; i++)
        av_dict_set(&opts[i], "threads", "1", 0);
    int i_ret = avformat_find_stream_info(av->p_fmt, n > 0 ? opts.data() : NULL);
    for (AVDictionary *&d : opts)
        av_dict_free(&d);
    return i_ret >= 0;
}

/* The duration: the latest video timestamp of the last bytes and one frame
 * more. -1 when the end holds none. */
static int64_t ReadDuration(myth_timemap_t *p_map, myth_tm_av_t *av)
{
    int64_t i_size = av->reader.i_size > (uint64_t)INT64_MAX ? INT64_MAX
                                                              : (int64_t)av->reader.i_size;
    if (i_size <= 0)
        return -1;
    /* From the last block (with the one before when it is short), then
     * from further back. */
    int64_t i_last = INT64_MIN;
    for (int64_t i_back : {(int64_t)MYTH_TM_BLOCK / 4, (int64_t)MYTH_TM_TAIL_BYTES}) {
        int64_t i_from = i_size > i_back ? (i_size - i_back) / MYTH_TM_BLOCK * MYTH_TM_BLOCK : 0;
        Budget(av, i_size - i_from + MYTH_TM_IO_BUFFER);
        if (!SeekByte(av, i_from))
            return -1;
        while (NextKey(av, INT64_MAX, NULL, &i_last) == TM_KEY) {
        }
        if (i_last != INT64_MIN || i_from == 0)
            break;
    }
    if (i_last == INT64_MIN || i_last < av->key0.i_time)
        return -1;
    int64_t i_frame = myth_FrameTime(1, p_map->i_fps_num, p_map->i_fps_den);
    return i_last + i_frame;
}

int myth_timemap_Open(myth_timemap_t *p_map, zem_object_t *p_obj,
                      const myth_tm_reader_t *p_reader)
{
    memset(p_map, 0, sizeof(*p_map));
    p_map->i_duration = -1;
    /* The library's own messages would go to stderr, past the host's. Set
     * once, whatever the threads opening streams at the same time. */
    static const bool b_quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)b_quiet;

    myth_tm_av_t *av = (myth_tm_av_t *)calloc(1, sizeof(*av));
    if (av == NULL)
        return ZEM_EGENERIC;
    av->reader = *p_reader;
    av->p_map = p_map;
    for (tm_block_t &b : av->blocks)
        b.i_index = -1;
    av->i_at = -1;
    av->i_video = -1;
    uint8_t *p_buffer = (uint8_t *)av_malloc(MYTH_TM_IO_BUFFER);
    if (p_buffer != NULL)
        av->p_io = avio_alloc_context(p_buffer, MYTH_TM_IO_BUFFER, 0, av, IoRead, NULL, IoSeek);
    if (av->p_io == NULL)
        av_free(p_buffer);
    av->p_fmt = av->p_io != NULL ? avformat_alloc_context() : NULL;
    av->p_pkt = av_packet_alloc();
    if (av->p_fmt == NULL || av->p_pkt == NULL) {
        FreeAv(av);
        return ZEM_EGENERIC;
    }
    AVFormatContext *fmt = av->p_fmt;
    fmt->pb = av->p_io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->probesize = MYTH_TM_PROBE_BYTES;
    fmt->format_probesize = 65536;
    fmt->max_analyze_duration = MYTH_TM_ANALYZE_US;
    fmt->max_index_size = 65536;
    fmt->max_streams = 32;
    /* The duration is the map's own read of the end, within its budget. */
    fmt->skip_estimate_duration_from_pts = 1;
    fmt->format_whitelist = av_strdup(MYTH_TM_FORMATS);
    fmt->codec_whitelist = av_strdup(MYTH_TM_CODECS);
    Budget(av, MYTH_TM_PROBE_BYTES + MYTH_TM_IO_BUFFER);
    if (fmt->format_whitelist == NULL || fmt->codec_whitelist == NULL ||
        avformat_open_input(&av->p_fmt, NULL, NULL, NULL) < 0) {
        msg_Dbg(p_obj, "time map: the recording's head is no container it reads");
        FreeAv(av);
        return ZEM_EGENERIC;
    }
    if (!Analyze(av) || !ReadStreams(p_obj, p_map, av)) {
        FreeAv(av);
        memset(&p_map->media, 0, sizeof(p_map->media));
        return ZEM_EGENERIC;
    }
    /* The first key frame, and the first timestamp where the analysis gave
     * none. */
    Budget(av, MYTH_TM_POINT_BYTES);
    int64_t i_start = av->i_first;
    if (i_start == AV_NOPTS_VALUE)
        av->i_first = 0;
    tm_key_t key;
    if (KeyAtOrAfter(av, 0, &key) != TM_KEY) {
        msg_Dbg(p_obj, "time map: no video key frame with a timestamp in the recording's head");
        FreeAv(av);
        return ZEM_EGENERIC;
    }
    if (i_start == AV_NOPTS_VALUE) {
        av->i_first = av_rescale_q(key.i_time, AV_TIME_BASE_Q, av->tb);
        key.i_time = 0;
    }
    /* Leading frames shown before the first key frame leave it after 0. */
    if (key.i_time < 0)
        key.i_time = 0;
    av->key0 = key;
    p_map->i_scan_span = MYTH_TM_SCAN_SPAN;
    p_map->p_av = av;
    p_map->i_duration = ReadDuration(p_map, av);
    msg_Dbg(p_obj,
            "time map: %s %dx%d at %d/%d fps, first key frame at byte %lld, duration %lld us "
            "(%lld bytes in %d reads, %d seeks)",
            p_map->media.sz_vcodec, p_map->media.i_width, p_map->media.i_height,
            p_map->i_fps_num, p_map->i_fps_den, (long long)key.i_pos,
            (long long)p_map->i_duration, (long long)p_map->i_bytes, p_map->i_reads,
            p_map->i_seeks);
    return 0;
}

/* ---- points ---- */

int myth_timemap_TimeToByte(myth_timemap_t *p_map, zem_object_t *p_obj, int64_t i_time,
                            int64_t *pi_byte, int64_t *pi_time)
{
    myth_tm_av_t *av = p_map->p_av;
    if (av == NULL || i_time < 0)
        return ZEM_EGENERIC;
    if (i_time < av->key0.i_time) {
        *pi_byte = 0;
        *pi_time = 0;
        return 0;
    }
    Budget(av, MYTH_TM_POINT_BYTES);
    tm_key_t lo = av->key0;
    int64_t i_size = av->reader.i_size > (uint64_t)INT64_MAX ? INT64_MAX
                                                              : (int64_t)av->reader.i_size;
    /* The upper bound: no key frame at or after it is at or before the
     * time; its time where one is known past it. */
    int64_t i_hi = i_size > 0 ? i_size : INT64_MAX;
    int64_t i_hi_time = p_map->i_duration;
    for (int i_step = 0; i_step < MYTH_TM_STEPS && i_size > 0 && i_hi - lo.i_pos > p_map->i_scan_span;
         i_step++) {
        int64_t i_span = i_hi - lo.i_pos;
        int64_t i_guess = lo.i_pos + i_span / 2;
        if (i_hi_time > lo.i_time) {
            /* In long double throughout, and within the span: the times
             * come off the recording and may lie anywhere. */
            long double f = ((long double)i_time - (long double)lo.i_time) /
                            ((long double)i_hi_time - (long double)lo.i_time);
            if (!(f >= 0))
                f = 0;
            if (f > 1)
                f = 1;
            i_guess = lo.i_pos + (int64_t)(f * (long double)i_span);
        }
        int64_t i_margin = i_span / 16;
        if (i_guess < lo.i_pos + i_margin)
            i_guess = lo.i_pos + i_margin;
        if (i_guess > i_hi - i_margin)
            i_guess = i_hi - i_margin;
        tm_key_t k;
        enum tm_next_e i_next = KeyAtOrAfter(av, i_guess, &k);
        if (i_next == TM_FAULT) {
            msg_Dbg(p_obj, "time map: the read at byte %lld failed", (long long)i_guess);
            return ZEM_EGENERIC;
        }
        if (i_next == TM_END || k.i_time > i_time) {
            i_hi = i_guess;
            if (i_next == TM_KEY)
                i_hi_time = k.i_time;
        } else if (k.i_pos > lo.i_pos) {
            lo = k;
        } else {
            break;
        }
    }
    /* The key frames in order from the lower bound, up to the first later
     * than the time or at the upper bound. */
    if (!SeekByte(av, lo.i_pos))
        return ZEM_EGENERIC;
    tm_key_t best = lo;
    for (;;) {
        tm_key_t k;
        enum tm_next_e i_next = NextKey(av, lo.i_pos, &k, NULL);
        if (i_next == TM_FAULT) {
            msg_Dbg(p_obj, "time map: the scan from byte %lld failed", (long long)lo.i_pos);
            return ZEM_EGENERIC;
        }
        if (i_next == TM_END || k.i_time > i_time || k.i_pos >= i_hi)
            break;
        if (k.i_pos >= best.i_pos)
            best = k;
    }
    /* From the first key frame on is the recording from its start: what
     * lies before it (the tables of a transport stream, a pack header) is
     * kept. */
    *pi_byte = best.i_pos == av->key0.i_pos ? 0 : best.i_pos;
    *pi_time = best.i_time;
    return 0;
}

int myth_timemap_FrameToByte(myth_timemap_t *p_map, zem_object_t *p_obj, int64_t i_frame,
                             int64_t *pi_byte, int64_t *pi_time)
{
    int64_t i_time = myth_FrameTime(i_frame, p_map->i_fps_num, p_map->i_fps_den);
    if (i_time < 0)
        return ZEM_EGENERIC;
    return myth_timemap_TimeToByte(p_map, p_obj, i_time, pi_byte, pi_time);
}

int myth_timemap_ByteToTime(myth_timemap_t *p_map, zem_object_t *p_obj, int64_t i_byte,
                            int64_t *pi_time, int64_t *pi_key)
{
    myth_tm_av_t *av = p_map->p_av;
    if (av == NULL || i_byte < 0)
        return ZEM_EGENERIC;
    Budget(av, MYTH_TM_POINT_BYTES);
    tm_key_t k;
    if (KeyAtOrAfter(av, i_byte, &k) != TM_KEY) {
        msg_Dbg(p_obj, "time map: no key frame at or after byte %lld", (long long)i_byte);
        return ZEM_EGENERIC;
    }
    *pi_time = k.i_time < 0 ? 0 : k.i_time;
    if (pi_key != NULL)
        *pi_key = k.i_pos;
    return 0;
}
