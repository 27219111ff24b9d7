/*
 * myth_timemap.h: the time map of a recording (myth_timemap.cpp).
 *
 * What time a byte of a recording holds and which byte a time starts at,
 * read from the recording's own timestamps: the head gives the streams,
 * the frame rate and the first timestamp, the tail the duration, and a
 * time is found by an interpolation search from the constant-rate guess,
 * each step a short read at a chosen byte. Every answer lies on a video
 * key frame: the one at or before the time asked. A key frame the
 * container gives no presentation time or byte of its own (a program
 * stream stamps only some frames) takes its decoding time shifted as the
 * last stamped key frame's was, else the time of the last stamped frame
 * and the frames since, and the byte of the packet before it: within a
 * few frames, and never past it. The containers are
 * read with libavformat (MPEG-2 program and transport streams, H.264 in
 * transport streams, the NuppelVideo files of old transcoders) over the
 * reader the caller gives, which is the stream's transfer in the plug-in
 * and a buffer in the tests. What it may read and allocate is bounded:
 * the head's probe, the tail and each point have a byte budget of their
 * own, and a reader that gives no media at all ends the open there.
 */
#ifndef MYTH_TIMEMAP_H
#define MYTH_TIMEMAP_H

#include "myth_common.h"

/* Bytes the head's probe may read (the streams and their parameters). */
#define MYTH_TM_PROBE_BYTES (1024 * 1024)
/* Bytes read from the end for the duration: the last block first, then
 * up to this many when it holds no video timestamp. */
#define MYTH_TM_TAIL_BYTES (256 * 1024)
/* Bytes one answer (a point of the search and its last scan) may read. */
#define MYTH_TM_POINT_BYTES (4 * 1024 * 1024)
/* The map reads the recording in blocks of this size, from a multiple of
 * it, and keeps the last MYTH_TM_BLOCKS it read. */
#define MYTH_TM_BLOCK 65536
#define MYTH_TM_BLOCKS 8
/* Steps of the interpolation search at most, and the span below which the
 * last step scans forward rather than guessing. */
#define MYTH_TM_STEPS 16
#define MYTH_TM_SCAN_SPAN (256 * 1024)

/* Where the map reads the recording. */
typedef struct myth_tm_reader_t {
    void *p_opaque;
    /* Moves to byte i_pos (0 or more, below the size): 0, or non-zero
     * when it could not. */
    int (*pf_seek)(void *p_opaque, int64_t i_pos);
    /* Up to i_len bytes at the position: the count, 0 at the end, less on
     * failure. */
    int (*pf_read)(void *p_opaque, uint8_t *p_buf, int i_len);
    uint64_t i_size; /* bytes of the recording, 0 when unknown */
} myth_tm_reader_t;

/* The facts of the recording's first video and audio streams. */
typedef struct myth_media_t {
    bool b_video;
    char sz_vcodec[32]; /* libavcodec's name: "mpeg2video", "h264", ... */
    int i_width, i_height;
    int i_fps_num, i_fps_den; /* 0/0 when unknown */
    bool b_audio;
    char sz_acodec[32];
    int i_rate;     /* samples per second, 0 when unknown */
    int i_channels; /* 0 when unknown */
} myth_media_t;

struct myth_tm_av_t;

/* One open time map. Its fields are this unit's; the caller reads them. */
typedef struct myth_timemap_t {
    myth_media_t media;
    int i_fps_num, i_fps_den; /* the frame rate, both > 0 */
    int64_t i_duration;       /* microseconds from the first frame, -1 when unknown */
    /* What it read: the reader's bytes, seeks and reads (a read per
     * reader call), for the measures of an open and for its budgets (the
     * blocks kept are not read again). */
    int64_t i_bytes;
    int i_seeks;
    int i_reads;
    /* The span below which a point is scanned for rather than searched
     * (MYTH_TM_SCAN_SPAN; tests lower it to search within small files). */
    int64_t i_scan_span;
    struct myth_tm_av_t *p_av; /* the demuxer and its state */
} myth_timemap_t;

/* Opens the map of the recording p_reader reads (copied): its streams, its
 * frame rate and first timestamp from the head, its duration from the end.
 * 0, or ZEM_EGENERIC with *p_map closed when it is no recording the map
 * reads (no container, no video stream, no frame rate, no timestamp), told
 * with msg_Dbg. */
int myth_timemap_Open(myth_timemap_t *p_map, zem_object_t *p_obj,
                      const myth_tm_reader_t *p_reader);
/* Releases the map; a map closed or zeroed is left as it is. */
void myth_timemap_Close(myth_timemap_t *p_map);

/* The video key frame at or before time i_time (microseconds from the
 * first frame): its byte in *pi_byte and its time in *pi_time; the first
 * key frame, and a time before it, give byte 0 (the start, with what
 * precedes that key frame) and its time. 0, or ZEM_EGENERIC when
 * the reads failed or ran out of their budget. */
int myth_timemap_TimeToByte(myth_timemap_t *p_map, zem_object_t *p_obj, int64_t i_time,
                            int64_t *pi_byte, int64_t *pi_time);
/* The same for frame i_frame (0: the first frame) at the map's frame rate:
 * what a backend's marks, bookmarks and cut lists count in. */
int myth_timemap_FrameToByte(myth_timemap_t *p_map, zem_object_t *p_obj, int64_t i_frame,
                             int64_t *pi_byte, int64_t *pi_time);
/* The time of the first video key frame at or after byte i_byte (its byte
 * in *pi_key when not null). 0, or ZEM_EGENERIC when none was found within
 * the budget. */
int myth_timemap_ByteToTime(myth_timemap_t *p_map, zem_object_t *p_obj, int64_t i_byte,
                            int64_t *pi_time, int64_t *pi_key);

/* The microseconds of frame i_frame at i_num/i_den frames per second,
 * rounded to the nearest; -1 for a negative frame or a rate that is not
 * positive, and saturated far past any recording. */
int64_t myth_FrameTime(int64_t i_frame, int i_num, int i_den);

#endif
