/*****************************************************************************
 * zem_remux.h: the remux of what zem play --skip keeps, so that the stream
 * it writes plays on without the time the left-out ranges took
 *****************************************************************************/
#ifndef ZEM_REMUX_H
#define ZEM_REMUX_H

#include "zem_player.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zem {

/* The offsets, in the bytes a copy from i_start keeps, where the bytes
 * after a left-out range follow those before it. A range at the start or
 * one that runs to i_size joins nothing. */
std::vector<uint64_t> kept_joins(const std::vector<byte_range> &skips, uint64_t i_start,
                                 uint64_t i_size);

/* How a remux ended. */
struct remux_result {
    bool b_ok = true;          /* false: see error */
    bool b_reader_gone = false; /* fd_out's reader went away */
    bool b_copied = false;     /* the bytes were no container to remux: copied as read */
    std::string why_copied;    /* why, for -v */
    std::string error;
    uint64_t i_packets = 0;    /* packets written */
    uint64_t i_dropped = 0;    /* packets left out at a join (they would run back in time) */
    uint64_t i_joins = 0;      /* joins whose gap was closed */
};

/* Reads fd_in (the kept bytes, a pipe) to its end and writes to fd_out
 * (named out_name) the same container with its streams copied and the
 * timestamps after each join in joins (offsets in fd_in's bytes) moved back
 * by the gap there, so the stream plays on. Bytes that libavformat does not
 * read as a container are written as they came. Closes fd_in before it
 * returns, so a writer into the pipe learns that it stopped. */
remux_result remux_kept(int fd_in, int fd_out, const std::string &out_name,
                        const std::vector<uint64_t> &joins);

} // namespace zem

#endif
