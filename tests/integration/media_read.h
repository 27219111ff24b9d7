/*
 * media_read.h: what libavformat reads in a played file, for tests that
 * check a remuxed stream by its packets rather than its bytes.
 */
#ifndef ZTEST_MEDIA_READ_H
#define ZTEST_MEDIA_READ_H

#include <cstdint>
#include <string>
#include <vector>

namespace ztest {

struct media_packet {
    char kind;            /* 'v' video, 'a' audio, 's' subtitle, '?' other */
    int64_t pts, dts;     /* microseconds, INT64_MIN when unset */
    std::string data;
};

struct media_read {
    bool b_ok = false;    /* libavformat read it as a container */
    std::string format;   /* the demuxer's name */
    std::vector<media_packet> packets;

    /* The packets of one kind, in order. */
    std::vector<media_packet> of(char kind) const;
    /* Their pts from the smallest to the largest, microseconds (0 when none). */
    int64_t span(char kind) const;
    /* The largest step between the dts of one packet of the kind and the
     * next, microseconds: what a player waits at a gap. */
    int64_t largest_step(char kind) const;
};

/* Where the packets of got and want differ, "" when they do not: the
 * video packets must be the same, in order and unchanged; so must the
 * audio packets, but for i_dropped of want's that got may lack. */
std::string packets_differ(const media_read &got, const media_read &want, size_t i_dropped);

/* The count of packets that zem play -v says its remux left out. */
size_t remux_dropped(const std::string &err);

/* Demuxes bytes held in memory (every packet, to the end). */
media_read read_media(const std::string &bytes);

} // namespace ztest

#endif
