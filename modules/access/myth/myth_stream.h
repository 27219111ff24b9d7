/*
 * myth_stream.h: the read-ahead reader of a stream (myth_stream.cpp), and
 * what it asks of the stream access (myth_access.cpp) on its own thread.
 *
 * A stream whose forms read ahead (b_read_ahead) has a reader: a thread of
 * its own that keeps one block request in flight on the command connection
 * while the host consumes (the next one goes as soon as a grant has come,
 * while its bytes still arrive), drains the data connection while a grant
 * is awaited, counts the bytes of each block against its grant, adapts the
 * block size to the link, and hands the bytes over through one bounded ring
 * under one lock, or lets the host's thread read them from the data
 * connection itself while it waits for them. While the reader runs it owns both sockets; the host's
 * thread uses them only while the reader is parked. The pace of a granted
 * block and the bound on thin grants hold on the host's thread too, for
 * streams that read block by block.
 */
#ifndef MYTH_STREAM_H
#define MYTH_STREAM_H

#include "myth.h"

/* Block sizes of the reader: the first request, and the bounds its size
 * adapts within (the backend keeps a buffer of the largest size asked).
 * Where a count comes only with the last bytes of its block, the next
 * request waits for it, and a block must last about nine round trips for
 * 0.9 of a link: 8 MiB fills 100 Mbit/s at 40 ms and 1 Gbit/s at 10 ms to
 * about that share. Where counts run ahead of the bytes, the next request
 * goes while they come and hides the round trip. */
#define MYTH_BLOCK_FIRST 65536
#define MYTH_BLOCK_MIN 65536
#define MYTH_BLOCK_MAX (8 * 1048576)
/* Bytes the reader holds for the host: a whole block of the largest size
 * can be asked for while as many are owed or wait unread. */
#define MYTH_RING_SIZE (2 * MYTH_BLOCK_MAX)
/* The most blocks asked for whose bytes are not all in: requests go one
 * at a time, each once the grant before it has come, so while grants come
 * before their bytes a few blocks can be owed at once. */
#define MYTH_PIPE_MOST 4
/* Requests go ahead of the bytes for at most this long (host clock,
 * microseconds) from the last point where the pipeline was empty and the
 * data connection held nothing beyond its grants. */
#define MYTH_PIPE_CHECK_US 30000000
/* A block that takes longer than this (host clock, microseconds) from its
 * request (or the last byte of the block before, when that came later) to
 * its last byte is slow: the next one is smaller, and a block
 * grows only while the larger one would stay below it. It bounds how long
 * a seek waits for the block in flight (8 MiB at 100 Mbit/s: 0.7 s). */
#define MYTH_BLOCK_SLOW_US 1000000
/* A block grows while the wait for its first byte (the round trip) is more
 * than this share (1/N) of the block's whole time. */
#define MYTH_BLOCK_RTT_SHARE 20

/* The pause between block requests that got 0 on a recording still being
 * written, on either thread (host clock, microseconds). */
#define MYTH_GROWTH_POLL_US 80000

/* A granted block must arrive at a pace: in each network time limit
 * (net_Deadline) from its request on, at least this many of its bytes or
 * the rest of it, or the wait for it times out, however the backend spaces
 * its bytes. */
#define MYTH_PACE_LEAST 16384
/* A grant of fewer bytes than this on a recording still being written is
 * thin: it goes on a run of zero grants, which only grants that add up to
 * this many bytes end (myth_access_KeepWaiting bounds the run). */
#define MYTH_GRANT_THIN 16384

/* Starts a window of the pace: the time limit runs from now. */
void myth_pace_Start(zem_object_t *p_obj, myth_pace_t *p_pace);
/* Counts i_bytes that came; a window that has its least starts anew. */
void myth_pace_Count(zem_object_t *p_obj, myth_pace_t *p_pace, size_t i_bytes);

/* One block as the reader measured it on the host clock. */
typedef struct myth_block_t {
    int i_asked;        /* bytes requested, MYTH_BLOCK_MIN to MYTH_BLOCK_MAX */
    int i_granted;      /* bytes granted and received, 0 to i_asked */
    mtime_t i_first_us; /* from the request to the first byte, 0 or more */
    mtime_t i_total_us; /* from the request to the block's end, i_first_us or more */
} myth_block_t;

/* The size of the request after that block: half of it (not below the
 * minimum) when it came back short or slow; twice it (not above the
 * maximum) while the round trip rather than the link limited it, four
 * times when the round trip was more than half of its time and the larger
 * block would not be slow; else the same. */
int myth_block_Next(const myth_block_t *p_block);

/* How a reader's stream has ended, as the host sees it once the bytes held
 * before the end are read. */
enum myth_reader_end_e {
    MYTH_READER_STREAMING, /* not ended */
    MYTH_READER_ENDING,    /* the backend granted nothing more, or its grant was lost */
    MYTH_READER_FAILED,    /* the data connection failed, ended or carried ungranted bytes */
};

/* Starts the reader of the open stream p_access (both sockets open, the
 * transfer at byte 0) and stores it in p_sys->p_reader. False, with nothing
 * started or stored, when memory or a thread is short: the stream then
 * reads on the host's thread. */
bool myth_reader_Start(access_t *p_access, access_sys_t *p_sys);
/* Stops the reader (at once, whatever it waits for), joins its thread and
 * frees it; p_sys->p_reader is null afterwards. The sockets stay open. */
void myth_reader_Stop(access_sys_t *p_sys);

/* Up to i_len bytes of the stream into p_buffer, waiting while the reader
 * has none and goes on (or reading them from the data connection itself
 * while the reader lends it). Returns the bytes stored; 0 or a negative
 * value once nothing more comes, with *pi_end saying why (a failed
 * connection that ended cleanly gives 0, one that failed a negative value;
 * a cancelled caller gets -1 with *pi_end FAILED: the reader goes on when
 * it was waiting, and the stream has failed when it was inside a read of
 * its own). */
ssize_t myth_reader_Take(myth_reader_t *p_reader, uint8_t *p_buffer, size_t i_len,
                         enum myth_reader_end_e *pi_end);
/* A file size the reader learned since the last call, in *pi_size; false
 * when there is none. */
bool myth_reader_NewSize(myth_reader_t *p_reader, uint64_t *pi_size);

/* Stops the reader at its next safe point (no request in flight, every
 * granted byte read) and waits for it: until myth_reader_Resume the
 * sockets and the growth fields of p_sys are the caller's. False when the
 * data connection is out of step (the reader failed), or the caller was
 * cancelled while waiting. */
bool myth_reader_Park(myth_reader_t *p_reader);
/* Discards the bytes held, forgets how the stream ended and lets a parked
 * reader go on from the transfer's position. */
void myth_reader_Resume(myth_reader_t *p_reader);

/* ---- asked of the stream access, on the reader's thread ---- */

/* Refreshes the size of a recording found in the list in two halves, for
 * a caller that reads the command connection's replies as they come (or
 * waits for the reply at once): sends its query when it is due (true
 * when it went; a failed send is a lost command connection), then takes
 * its reply once it is there. While b_busy (a block request could go at
 * once, so the link rather than the host sets the pace) it is due only
 * after MYTH_SIZE_REFRESH_BUSY_US: its round trip would hold the next
 * request back, and the reply queues behind the bytes on the way. */
#define MYTH_SIZE_REFRESH_BUSY_US 10000000
bool myth_access_AskSizeWhenDue(access_t *p_access, access_sys_t *p_sys, bool b_busy);
void myth_access_SizeReply(access_t *p_access, access_sys_t *p_sys);
/* After a grant of 0 on forms with b_request_size: true when the stream
 * should wait and ask again, false when it ends (logs as the host's thread
 * does). */
bool myth_access_KeepWaiting(access_t *p_access, access_sys_t *p_sys);
/* After a grant of i_granted (1 or more) bytes on those forms: true when
 * it is thin and the run it goes on has lasted too long (KeepWaiting said
 * so): the stream ends after these bytes. A grant that is not thin, or
 * that brings the run's bytes to MYTH_GRANT_THIN, ends the run. The first
 * thin grant starts a run without asking the backend anything; *pb_wait
 * tells whether to pause before the next request (a later one of the run). */
bool myth_access_ThinRunOver(access_t *p_access, access_sys_t *p_sys, int i_granted,
                             bool *pb_wait);
/* The command connection failed: the stream sends nothing on it again and
 * says so once. */
void myth_access_CommandLost(access_t *p_access, access_sys_t *p_sys);
/* Gives a size the stream learned to the reader (on its thread): the
 * host sees it at its next read. The last size given or known at start. */
void myth_reader_PostSize(myth_reader_t *p_reader, uint64_t i_size);
uint64_t myth_reader_KnownSize(const myth_reader_t *p_reader);

#endif
