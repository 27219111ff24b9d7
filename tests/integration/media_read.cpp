/*
 * media_read.cpp: a plain read of every packet of a file held in memory.
 */
#include "media_read.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ztest {

namespace {

// Demuxes a file held in a string and reduces it to packets that tests can measure and compare.
// read_media hands libavformat a custom input whose callback, read_memory, copies from the string
// and moves a position forward. Each packet becomes a kind, two times in microseconds and its own
// copy of the payload. The remaining functions work on that list alone: they filter it by kind,
// measure its times, or match one list against another.
struct memory_in {
    const std::string *bytes;
    size_t at;
};

int read_memory(void *opaque, uint8_t *p_buf, int i_size)
{
    memory_in *m = (memory_in *)opaque;
    // The position never passes the end, so the subtraction cannot wrap. Asked for 32768 bytes at
    // a time, 70000 bytes come as 32768, 32768 and 4464, then AVERROR_EOF.
    size_t n = std::min((size_t)i_size, m->bytes->size() - m->at);
    if (n == 0)
        return AVERROR_EOF;
    memcpy(p_buf, m->bytes->data() + m->at, n);
    m->at += n;
    return (int)n;
}

} // namespace

std::vector<media_packet> media_read::of(char kind) const
{
    std::vector<media_packet> out;
    for (const media_packet &p : packets)
        if (p.kind == kind)
            out.push_back(p);
    return out;
}

int64_t media_read::span(char kind) const
{
    // The limits start crossed, so with no timed packet the maximum stays below the minimum and
    // the result is 0. Both are tracked because pts need not rise in packet order.
    int64_t i_min = INT64_MAX, i_max = INT64_MIN;
    for (const media_packet &p : packets)
        if (p.kind == kind && p.pts != INT64_MIN) {
            i_min = std::min(i_min, p.pts);
            i_max = std::max(i_max, p.pts);
        }
    return i_max >= i_min ? i_max - i_min : 0;
}

int64_t media_read::largest_step(char kind) const
{
    int64_t i_last = INT64_MIN, i_step = 0;
    for (const media_packet &p : packets) {
        // A packet without dts is skipped without breaking the chain: 0, unset, 80000 gives a step
        // of 80000.
        if (p.kind != kind || p.dts == INT64_MIN)
            continue;
        if (i_last != INT64_MIN)
            i_step = std::max(i_step, p.dts - i_last);
        i_last = p.dts;
    }
    return i_step;
}

std::string packets_differ(const media_read &got, const media_read &want, size_t i_dropped)
{
    std::vector<media_packet> g = got.of('v'), w = want.of('v');
    if (g.size() != w.size())
        return std::to_string(g.size()) + " video packets, not " + std::to_string(w.size());
    for (size_t i = 0; i < g.size(); i++)
        if (g[i].data != w[i].data)
            return "video packet " + std::to_string(i) + " changed";
    g = got.of('a');
    w = want.of('a');
    if (g.size() + i_dropped != w.size())
        return std::to_string(g.size()) + " audio packets and " + std::to_string(i_dropped) +
               " left out, of " + std::to_string(w.size());
    size_t j = 0;
    // Looks for got's packets in want in order, moving j on only at a match. With want A B C D,
    // got A C D reaches 3 and passes; got A D C stops at 2 and reports audio packet 2.
    for (size_t i = 0; i < w.size() && j < g.size(); i++)
        j += w[i].data == g[j].data;
    if (j != g.size())
        return "audio packet " + std::to_string(j) + " changed or out of order";
    return "";
}

size_t remux_dropped(const std::string &err)
{
    size_t at = err.find(" joins (");
    // The searched text is 8 characters long, so the number is read from just after the
    // parenthesis.
    return at == std::string::npos ? 0 : (size_t)strtoul(err.c_str() + at + 8, nullptr, 10);
}

media_read read_media(const std::string &bytes)
{
    media_read out;
    av_log_set_level(AV_LOG_QUIET);
    memory_in m{&bytes, 0};
    const int i_buffer = 32768;
    // Must come from av_malloc, since libavformat may free or replace this buffer.
    uint8_t *p_buffer = (uint8_t *)av_malloc(i_buffer);
    AVIOContext *p_io =
          p_buffer ? avio_alloc_context(p_buffer, i_buffer, 0, &m, read_memory, nullptr, nullptr)
                   : nullptr;
    AVFormatContext *p_fmt = p_io ? avformat_alloc_context() : nullptr;
    AVPacket *p_pkt = av_packet_alloc();
    if (p_fmt != nullptr) {
        p_fmt->pb = p_io;
        p_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Failure here leaves p_io alone, so it is still freed below.
        if (avformat_open_input(&p_fmt, nullptr, nullptr, nullptr) < 0)
            p_fmt = nullptr; /* freed by the failed open */
    }
    if (p_fmt != nullptr && p_pkt != nullptr && avformat_find_stream_info(p_fmt, nullptr) >= 0) {
        out.b_ok = true;
        out.format = p_fmt->iformat->name;
        auto us = [](int64_t t, AVRational tb) {
            return t == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(t, tb, AVRational{1, 1000000});
        };
        while (av_read_frame(p_fmt, p_pkt) >= 0) {
            AVStream *s = p_fmt->streams[p_pkt->stream_index];
            enum AVMediaType t = s->codecpar->codec_type;
            media_packet p;
            p.kind = t == AVMEDIA_TYPE_VIDEO      ? 'v'
                     : t == AVMEDIA_TYPE_AUDIO    ? 'a'
                     : t == AVMEDIA_TYPE_SUBTITLE ? 's'
                                                  : '?';
            p.pts = us(p_pkt->pts, s->time_base);
            p.dts = us(p_pkt->dts, s->time_base);
            // Copied, because av_packet_unref releases the packet's data.
            p.data.assign((const char *)p_pkt->data, (size_t)p_pkt->size);
            out.packets.push_back(std::move(p));
            av_packet_unref(p_pkt);
        }
    }
    av_packet_free(&p_pkt);
    // Closed before p_io, which it may still use; custom input is left to the caller.
    avformat_close_input(&p_fmt);
    if (p_io != nullptr) {
        // Frees the context's current buffer, which may no longer be p_buffer.
        av_freep(&p_io->buffer);
        avio_context_free(&p_io);
    } else {
        av_free(p_buffer);
    }
    return out;
}

} // namespace ztest
