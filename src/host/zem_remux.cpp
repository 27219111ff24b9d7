/*****************************************************************************
 * zem_remux.cpp: the remux of what zem play --skip keeps
 *
 * Bytes copied over a left-out range keep the timestamps they had, so the
 * result still spans the whole recording: a player waits out the gap, and a
 * reader of the container reports the recording's length. The kept bytes go
 * through libavformat instead: demuxed from the pipe the copy writes, each
 * packet moved back by the time left out before it, and muxed again into
 * the same container, its streams copied as they are.
 *****************************************************************************/
#include "zem_remux.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include <unistd.h>

namespace zem {

/* What the demuxer may read before it says what the streams are, and what
 * it may allocate for them: a recording names its streams in its first
 * megabyte. */
static const int64_t REMUX_PROBE_BYTES = 2 * 1024 * 1024;
static const int64_t REMUX_ANALYZE_US = 2 * 1000000;
static const int REMUX_MAX_STREAMS = 32;
static const int REMUX_IO_BUFFER = 64 * 1024;
/* Packets held after a join while the first of the reference stream has
 * not come yet (it says how long the gap was). */
static const size_t REMUX_MAX_HELD = 512;
/* The containers MythTV records that have a muxer of the same kind. */
static const char *const REMUX_FORMATS = "mpeg,mpegts";

std::vector<uint64_t> kept_joins(const std::vector<byte_range> &skips, uint64_t i_start,
                                 uint64_t i_size)
{
    std::vector<uint64_t> joins;
    uint64_t i_at = i_start, i_kept = 0;
    for (const byte_range &r : skips) {
        if (r.i_to <= i_at)
            continue;
        if (r.i_to >= i_size)
            break; /* the copy ends there */
        if (r.i_from > i_at)
            i_kept += r.i_from - i_at;
        i_at = r.i_to;
        if (i_kept > 0 && (joins.empty() || joins.back() != i_kept))
            joins.push_back(i_kept);
    }
    return joins;
}

namespace {

struct remux_io {
    int fd_in = -1, fd_out = -1;
    /* What the demuxer read before the output began: written as it came
     * when the bytes turn out to be no container to remux. */
    std::string head;
    bool b_keep_head = true;
    bool b_head_lost = false;
    uint64_t i_out = 0;
    int i_out_errno = 0;
};

int read_in(void *opaque, uint8_t *p_buf, int i_size)
{
    remux_io *io = (remux_io *)opaque;
    for (;;) {
        ssize_t n = read(io->fd_in, p_buf, (size_t)i_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR_EOF;
        if (io->b_keep_head) {
            if (io->head.size() + (size_t)n <= (size_t)(2 * REMUX_PROBE_BYTES + 4 * REMUX_IO_BUFFER))
                io->head.append((const char *)p_buf, (size_t)n);
            else
                io->b_head_lost = true;
        }
        return (int)n;
    }
}

/* The write callback's buffer became const in libavformat 61. */
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_out(void *opaque, const uint8_t *p_buf, int i_size)
#else
int write_out(void *opaque, uint8_t *p_buf, int i_size)
#endif
{
    remux_io *io = (remux_io *)opaque;
    if (io->i_out_errno != 0)
        return AVERROR(io->i_out_errno);
    if (!zem::write_all(io->fd_out, p_buf, (size_t)i_size)) {
        io->i_out_errno = errno != 0 ? errno : EIO;
        return AVERROR(io->i_out_errno);
    }
    io->i_out += (uint64_t)i_size;
    return i_size;
}

struct io_deleter {
    void operator()(AVIOContext *p) const
    {
        if (p != nullptr) {
            av_freep(&p->buffer);
            avio_context_free(&p);
        }
    }
};
using io_ptr = std::unique_ptr<AVIOContext, io_deleter>;

io_ptr make_io(remux_io *io, bool b_write)
{
    uint8_t *p_buffer = (uint8_t *)av_malloc(REMUX_IO_BUFFER);
    if (p_buffer == nullptr)
        return nullptr;
    AVIOContext *p = avio_alloc_context(p_buffer, REMUX_IO_BUFFER, b_write ? 1 : 0, io,
                                        b_write ? nullptr : read_in,
                                        b_write ? write_out : nullptr, nullptr);
    if (p == nullptr) {
        av_free(p_buffer);
        return nullptr;
    }
    p->seekable = 0;
    return io_ptr(p);
}

struct input_deleter {
    void operator()(AVFormatContext *p) const { avformat_close_input(&p); }
};
struct output_deleter {
    void operator()(AVFormatContext *p) const { avformat_free_context(p); }
};
struct packet_deleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;

/* Copies what is left of fd_in to fd_out after the head already read. */
bool copy_rest(remux_io *io, remux_result *r, const std::string &out_name)
{
    auto fail_write = [&]() {
        int e = errno != 0 ? errno : EIO;
        r->b_ok = false;
        r->b_reader_gone = e == EPIPE;
        r->error = "cannot write " + out_name + ": " + strerror(e);
        return false;
    };
    if (!zem::write_all(io->fd_out, (const uint8_t *)io->head.data(), io->head.size()))
        return fail_write();
    io->head.clear();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[REMUX_IO_BUFFER]);
    for (;;) {
        ssize_t n = read(io->fd_in, buf.get(), REMUX_IO_BUFFER);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        if (!zem::write_all(io->fd_out, buf.get(), (size_t)n))
            return fail_write();
    }
}

/* A packet that lies past a join whose gap is not measured yet. */
struct held_packet {
    AVPacket *p;
    size_t i_join; /* the joins at or before it */
};

/* The timestamps of a packet after k joins move back by shifts[k] (in the
 * reference stream's time base): the gaps of those joins added up. Each
 * gap is measured by the first packet of the reference stream past it,
 * as how much later it comes than its stream's next packet was due; the
 * packets of other streams past it wait for that. A packet that would then
 * run back behind what its stream already wrote is left out. */
struct timeline {
    std::vector<uint64_t> joins;
    int i_ref = 0;           /* the stream that measures each gap */
    AVRational ref_tb{1, 90000};
    std::vector<int64_t> shifts{0};
    std::deque<held_packet> held;
    std::vector<int64_t> next_dts; /* per input stream: where its next packet is due */
    std::vector<size_t> last_join; /* per input stream: the joins before its last packet */
    std::vector<int64_t> last_out; /* per output stream: the last dts written */

    size_t measured() const { return shifts.size() - 1; }
    /* The joins at or before byte i_pos of the kept bytes. */
    size_t joins_before(int64_t i_pos) const
    {
        return (size_t)(std::upper_bound(joins.begin(), joins.end(), (uint64_t)i_pos) -
                        joins.begin());
    }
    ~timeline()
    {
        for (held_packet &h : held)
            av_packet_free(&h.p);
    }
};

int64_t packet_time(const AVPacket *p)
{
    return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
}

} // namespace

remux_result remux_kept(int fd_in, int fd_out, const std::string &out_name,
                        const std::vector<uint64_t> &joins)
{
    remux_result r;
    remux_io io;
    io.fd_in = fd_in;
    io.fd_out = fd_out;
    struct fd_closer {
        int fd;
        ~fd_closer() { ::close(fd); }
    } in_closer{fd_in};
    static const bool b_quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)b_quiet;

    auto copy_instead = [&](const std::string &why) {
        r.b_copied = true;
        r.why_copied = why;
        if (io.b_head_lost || io.i_out > 0) {
            r.b_ok = false;
            r.error = "the kept bytes of " + out_name + " cannot be remuxed: " + why;
            return r;
        }
        io.b_keep_head = false;
        copy_rest(&io, &r, out_name);
        return r;
    };

    io_ptr in_io = make_io(&io, false), out_io = make_io(&io, true);
    packet_ptr pkt(av_packet_alloc());
    AVFormatContext *p_in = avformat_alloc_context();
    if (in_io == nullptr || out_io == nullptr || pkt == nullptr || p_in == nullptr) {
        avformat_free_context(p_in);
        return copy_instead("out of memory for the remux");
    }
    p_in->pb = in_io.get();
    p_in->flags |= AVFMT_FLAG_CUSTOM_IO;
    p_in->probesize = REMUX_PROBE_BYTES;
    p_in->max_analyze_duration = REMUX_ANALYZE_US;
    p_in->max_streams = REMUX_MAX_STREAMS;
    p_in->max_index_size = 65536;
    p_in->format_whitelist = av_strdup(REMUX_FORMATS);
    if (p_in->format_whitelist == nullptr || avformat_open_input(&p_in, nullptr, nullptr, nullptr) < 0)
        return copy_instead("no MPEG program or transport stream"); /* p_in freed on failure */
    std::unique_ptr<AVFormatContext, input_deleter> in(p_in);
    if (avformat_find_stream_info(p_in, nullptr) < 0)
        return copy_instead("its streams cannot be read");

    /* The same container: mpegts for a transport stream; a program stream
     * of MPEG-2 video as MPEG-2 (vob), else MPEG-1 system. */
    int i_ref = -1;
    for (unsigned i = 0; i < p_in->nb_streams; i++)
        if (p_in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            i_ref = (int)i;
            break;
        }
    const char *psz_mux = "mpegts";
    if (strcmp(p_in->iformat->name, "mpeg") == 0)
        psz_mux = i_ref >= 0 && p_in->streams[i_ref]->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO
                        ? "vob"
                        : "mpeg";
    AVFormatContext *p_out = nullptr;
    if (avformat_alloc_output_context2(&p_out, nullptr, psz_mux, nullptr) < 0 || p_out == nullptr)
        return copy_instead(std::string("no muxer for ") + psz_mux);
    std::unique_ptr<AVFormatContext, output_deleter> out(p_out);
    p_out->pb = out_io.get();
    p_out->flags |= AVFMT_FLAG_CUSTOM_IO;

    /* Video, audio and subtitles are copied; what else the input carries
     * (data, streams met only later) is left out. */
    std::vector<int> map(p_in->nb_streams, -1);
    for (unsigned i = 0; i < p_in->nb_streams; i++) {
        AVCodecParameters *par = p_in->streams[i]->codecpar;
        if ((par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO &&
             par->codec_type != AVMEDIA_TYPE_SUBTITLE) ||
            par->codec_id == AV_CODEC_ID_NONE)
            continue;
        AVStream *o = avformat_new_stream(p_out, nullptr);
        if (o == nullptr || avcodec_parameters_copy(o->codecpar, par) < 0)
            return copy_instead("out of memory for the remux");
        o->codecpar->codec_tag = 0;
        o->time_base = p_in->streams[i]->time_base;
        map[i] = o->index;
    }
    if (p_out->nb_streams == 0)
        return copy_instead("it holds no stream to copy");
    if (i_ref < 0 || map[i_ref] < 0)
        for (unsigned i = 0; i < map.size(); i++)
            if (map[i] >= 0) {
                i_ref = (int)i;
                break;
            }
    if (avformat_write_header(p_out, nullptr) < 0)
        return copy_instead(std::string("the ") + psz_mux + " muxer takes none of its streams");
    /* The output has begun: what the demuxer reads from here on is not
     * kept for a copy. */
    io.b_keep_head = false;
    io.head.clear();
    io.head.shrink_to_fit();

    timeline tl;
    tl.joins = joins;
    tl.i_ref = i_ref;
    tl.ref_tb = p_in->streams[i_ref]->time_base;
    tl.next_dts.assign(map.size(), AV_NOPTS_VALUE);
    tl.last_join.assign(map.size(), 0);
    tl.last_out.assign(p_out->nb_streams, AV_NOPTS_VALUE);

    auto fail_out = [&](int i_err) {
        r.b_ok = false;
        if (io.i_out_errno != 0) {
            r.b_reader_gone = io.i_out_errno == EPIPE;
            r.error = "cannot write " + out_name + ": " + strerror(io.i_out_errno);
        } else {
            char sz[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(i_err, sz, sizeof(sz));
            r.error = "the remux of " + out_name + " failed: " + sz;
        }
        return r;
    };

    /* Moves a packet back by the gaps of the i_join joins before it and
     * writes it; one that would run back in time in its stream is left out. */
    auto emit = [&](AVPacket *p, size_t i_join) -> int {
        AVStream *s_in = p_in->streams[p->stream_index];
        int i_out = map[p->stream_index];
        int64_t i_t = packet_time(p);
        if (i_t != AV_NOPTS_VALUE)
            tl.next_dts[p->stream_index] = i_t + (p->duration > 0 ? p->duration : 0);
        int64_t i_shift = av_rescale_q(tl.shifts[i_join], tl.ref_tb, s_in->time_base);
        if (p->pts != AV_NOPTS_VALUE)
            p->pts -= i_shift;
        if (p->dts != AV_NOPTS_VALUE)
            p->dts -= i_shift;
        AVStream *s_out = p_out->streams[i_out];
        av_packet_rescale_ts(p, s_in->time_base, s_out->time_base);
        p->stream_index = i_out;
        p->pos = -1;
        if (p->dts != AV_NOPTS_VALUE) {
            if ((tl.last_out[i_out] != AV_NOPTS_VALUE && p->dts <= tl.last_out[i_out]) ||
                (p->pts != AV_NOPTS_VALUE && p->pts < p->dts)) {
                r.i_dropped++;
                av_packet_unref(p);
                return 0;
            }
            tl.last_out[i_out] = p->dts;
        }
        int i_ret = av_write_frame(p_out, p);
        av_packet_unref(p);
        if (i_ret >= 0)
            r.i_packets++;
        /* A packet the muxer refuses (hostile bytes can make one) is left
         * out; only a failed write ends the remux. */
        if (i_ret < 0 && io.i_out_errno == 0) {
            r.i_dropped++;
            return 0;
        }
        return i_ret;
    };
    /* The gaps of the joins up to i_join, from p, the first packet past
     * them that measures: how much later it comes than its stream's next
     * packet was due (the joins it passed at once count as one). */
    auto measure = [&](const AVPacket *p, size_t i_join) {
        int64_t i_due = tl.next_dts[p->stream_index], i_t = packet_time(p), i_gap = 0;
        if (i_due != AV_NOPTS_VALUE && i_t != AV_NOPTS_VALUE) {
            AVRational tb = p_in->streams[p->stream_index]->time_base;
            i_gap = std::max<int64_t>(0, av_rescale_q(i_t - i_due, tb, tl.ref_tb));
            r.i_joins++;
        }
        while (tl.measured() < i_join)
            tl.shifts.push_back(tl.shifts.back() + (tl.measured() + 1 == i_join ? i_gap : 0));
    };
    /* The held packets whose joins are all measured, in order. */
    /* Keeps a reference to the packet (taken off pkt) until its join is
     * measured; false on lack of memory. */
    auto hold = [&](AVPacket *p, size_t i_join) {
        AVPacket *p_copy = av_packet_alloc();
        if (p_copy == nullptr || av_packet_ref(p_copy, p) < 0) {
            av_packet_free(&p_copy);
            return false;
        }
        av_packet_unref(p);
        tl.held.push_back({p_copy, i_join});
        return true;
    };
    auto release_held = [&]() -> int {
        while (!tl.held.empty() && tl.held.front().i_join <= tl.measured()) {
            held_packet h = tl.held.front();
            tl.held.pop_front();
            int i_ret = emit(h.p, h.i_join);
            av_packet_free(&h.p);
            if (i_ret < 0)
                return i_ret;
        }
        return 0;
    };

    for (;;) {
        int i_ret = av_read_frame(p_in, pkt.get());
        if (i_ret < 0)
            break; /* the end of the kept bytes (or bytes past reading) */
        int i_stream = pkt->stream_index;
        if (i_stream < 0 || (size_t)i_stream >= map.size() || map[i_stream] < 0) {
            av_packet_unref(pkt.get());
            continue;
        }
        /* Where the packet starts says which joins lie before it; one that
         * does not say lies where its stream's last one did. */
        size_t i_join = pkt->pos >= 0 ? tl.joins_before(pkt->pos) : tl.last_join[i_stream];
        i_join = std::max(i_join, tl.last_join[i_stream]);
        tl.last_join[i_stream] = i_join;
        if (i_join > tl.measured()) {
            if (i_stream == tl.i_ref) {
                measure(pkt.get(), i_join);
            } else if (tl.held.size() >= REMUX_MAX_HELD) {
                /* no packet of the reference stream comes: the oldest
                 * held one measures by its own stream */
                measure(tl.held.front().p, tl.held.front().i_join);
            } else {
                if (!hold(pkt.get(), i_join))
                    return fail_out(AVERROR(ENOMEM));
                continue;
            }
            if ((i_ret = release_held()) < 0)
                return fail_out(i_ret);
            if (i_join > tl.measured()) { /* still held for a later join */
                if (!hold(pkt.get(), i_join))
                    return fail_out(AVERROR(ENOMEM));
                continue;
            }
        }
        if ((i_ret = emit(pkt.get(), i_join)) < 0)
            return fail_out(i_ret);
    }
    /* The end came before a packet measured the last gaps: what is held
     * goes out with what was measured. */
    while (!tl.held.empty()) {
        measure(tl.held.front().p, tl.held.front().i_join);
        int i_ret = release_held();
        if (i_ret < 0)
            return fail_out(i_ret);
    }
    int i_ret = 0;
    if ((i_ret = av_write_trailer(p_out)) < 0)
        return fail_out(i_ret);
    avio_flush(out_io.get());
    if (io.i_out_errno != 0)
        return fail_out(AVERROR(io.i_out_errno));
    return r;
}

} // namespace zem
