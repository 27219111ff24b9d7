/*
 * myth_stream.cpp: the read-ahead reader of a stream.
 *
 * One thread per stream (zem_clone) that asks for blocks on the command
 * connection and reads their bytes from the data connection into a ring of
 * MYTH_RING_SIZE bytes, from which the host's thread takes them. A request
 * goes out only when the ring has room for all of it, so the data
 * connection is always drained at once; while its grant is awaited the
 * reader waits on both connections and reads whatever comes first, once it
 * is known it reads the data connection alone. Every wait of a block ends
 * by the deadline of its pace (myth_pace_t), and the data connection wakes
 * the reader for pieces of up to MYTH_WAKE_BYTES, not for every segment. Bytes
 * are counted, not replies: the bytes of a block become the host's only
 * once its grant is known and covers them, so a grant that arrives before
 * its data and data that arrives before its grant read alike, and bytes
 * beyond a grant (or with none) fail the stream without being handed on.
 *
 * The ring, the end state, the park handshake and the sizes learned are
 * shared under one lock; everything else of the reader is its thread's.
 * The reader formats no command itself (the command layer does), decides
 * nothing about growing recordings (the stream access does, through
 * myth_access_KeepWaiting) and never touches the host's access record.
 * Stopping cancels its thread, which wakes whatever host call it is in.
 */
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "myth_stream.h"

/* The host's thread waits for the reader in slices of this many
 * milliseconds, so that a cancellation of the host's thread is seen. */
#define MYTH_TAKE_SLICE_MS 50
/* The reader waits for at least this many bytes of a block on the data
 * connection (or the block's rest) before it wakes: fewer wake-ups and
 * reads, each hand-over of a size that is still in the cache. */
#define MYTH_WAKE_BYTES (256 * 1024)

struct myth_reader_t {
    access_t *p_access;  /* the stream; only its object is used here */
    access_sys_t *p_sys; /* its state: sockets, transfer id, growth fields */
    zem_thread_t thread;

    std::mutex lock;
    std::condition_variable cv; /* any change of the fields below */
    /* ---- under lock ---- */
    uint8_t *p_ring;            /* MYTH_RING_SIZE bytes inside p_alloc */
    void *p_alloc;              /* owned */
    size_t i_head;              /* ring offset of the first byte held */
    size_t i_fill;              /* bytes held for the host */
    enum myth_reader_end_e i_end;
    ssize_t i_error;            /* the host's result once FAILED and drained */
    bool b_quit;                /* Stop: the thread returns */
    bool b_park_wanted;         /* Park: stop at the next safe point */
    bool b_parked;              /* the thread waits at its safe point */
    bool b_host_waits;          /* the host's thread waits for bytes or an end */
    bool b_reader_waits;        /* the reader waits for room or a word */
    uint64_t i_new_size;
    size_t i_room_wanted;       /* free bytes the waiting reader needs */
    /* i_new_size not taken by the host yet; read without the lock first. */
    std::atomic<bool> b_new_size{false};

    /* ---- the thread's own ---- */
    int i_block;                /* size of the next request */
    uint64_t i_known_size;      /* last size posted or known at start */
};

/* ---- block size ---- */

/* The time a block k times the size of p_block would take: the same wait
 * for its first byte, k times the rest. */
static mtime_t Predicted(const myth_block_t *p_block, int k)
{
    return k * p_block->i_total_us - (k - 1) * p_block->i_first_us;
}

int myth_block_Next(const myth_block_t *p_block)
{
    int i_size = p_block->i_asked;
    bool b_short = p_block->i_granted < p_block->i_asked;
    mtime_t i_total = p_block->i_total_us;
    mtime_t i_first = p_block->i_first_us;
    /* Mostly waiting (the round trip is more than half of the block's
     * time): four times the size, so that a long link fills sooner. */
    int k = i_first * 2 > i_total && Predicted(p_block, 4) < MYTH_BLOCK_SLOW_US ? 4 : 2;
    if (b_short || i_total > MYTH_BLOCK_SLOW_US)
        i_size /= 2;
    else if (i_first * MYTH_BLOCK_RTT_SHARE > i_total && Predicted(p_block, 2) < MYTH_BLOCK_SLOW_US)
        i_size = i_size <= MYTH_BLOCK_MAX / k ? i_size * k : MYTH_BLOCK_MAX;
    if (i_size < MYTH_BLOCK_MIN)
        i_size = MYTH_BLOCK_MIN;
    if (i_size > MYTH_BLOCK_MAX)
        i_size = MYTH_BLOCK_MAX;
    return i_size;
}

/* ---- pace ---- */

void myth_pace_Start(zem_object_t *p_obj, myth_pace_t *p_pace)
{
    p_pace->i_deadline = net_Deadline(p_obj);
    p_pace->i_bytes = 0;
}

void myth_pace_Count(zem_object_t *p_obj, myth_pace_t *p_pace, size_t i_bytes)
{
    if (i_bytes >= (size_t)(MYTH_PACE_LEAST - p_pace->i_bytes))
        myth_pace_Start(p_obj, p_pace);
    else
        p_pace->i_bytes += (int)i_bytes;
}

/* ---- the reader's thread ---- */

/* Ends the stream as the host will see it once the bytes held are read. */
static void End(myth_reader_t *r, enum myth_reader_end_e i_end, ssize_t i_error)
{
    std::lock_guard<std::mutex> guard(r->lock);
    r->i_end = i_end;
    r->i_error = i_error;
    r->cv.notify_all();
}

/* Hands i_bytes more bytes, already in the ring behind those held, to the
 * host. */
static void Commit(myth_reader_t *r, size_t i_bytes)
{
    if (i_bytes == 0)
        return;
    std::lock_guard<std::mutex> guard(r->lock);
    r->i_fill += i_bytes;
    if (r->b_host_waits)
        r->cv.notify_all();
}

/* Fails the stream over bytes on the data connection that no grant covers. */
static void Ungranted(myth_reader_t *r, long long i_beyond)
{
    if (i_beyond > 0)
        msg_Err(r->p_access, "the backend sent %lld bytes on the data connection beyond its grant",
                i_beyond);
    else
        msg_Err(r->p_access, "the backend sent bytes on the data connection that it had not granted");
    End(r, MYTH_READER_FAILED, -1);
}

/* The command connection failed, unless the reader is being stopped (its
 * waits then fail without the backend's doing). */
static void LostCommand(myth_reader_t *r)
{
    {
        std::lock_guard<std::mutex> guard(r->lock);
        if (r->b_quit)
            return;
    }
    myth_access_CommandLost(r->p_access, r->p_sys);
}

/* Waits until the reader may send its next request: true with room in the
 * ring for the whole block; false when the thread is to return. Parks on
 * the way when asked. */
static bool WaitForRoom(myth_reader_t *r)
{
    std::unique_lock<std::mutex> guard(r->lock);
    for (;;) {
        if (r->b_quit)
            return false;
        if (r->b_park_wanted) {
            r->b_parked = true;
            r->cv.notify_all();
        } else if (r->i_end == MYTH_READER_STREAMING &&
                   MYTH_RING_SIZE - r->i_fill >= (size_t)r->i_block) {
            return true;
        }
        r->i_room_wanted = (size_t)r->i_block;
        r->b_reader_waits = true;
        r->cv.wait(guard);
        r->b_reader_waits = false;
    }
}

/* Makes the data connection wake a wait once min(i_due, MYTH_WAKE_BYTES)
 * bytes are there (an end or an error wakes it at once); returns that mark.
 * A socket that refuses keeps waking at every byte, which costs only time. */
static int SetWakeBytes(int fd, int i_due)
{
    int i_mark = i_due < MYTH_WAKE_BYTES ? i_due : MYTH_WAKE_BYTES;
    if (i_mark < 1)
        i_mark = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &i_mark, sizeof(i_mark));
    return i_mark;
}

/* One block: the request, then the grant and the bytes in whatever order
 * they come, until every granted byte is in the ring. Ends the stream when
 * anything fails. On a whole block *p_block holds its measures and the
 * result is true. */
static bool TransferBlock(myth_reader_t *r, myth_block_t *p_block)
{
    access_sys_t *p_sys = r->p_sys;
    zem_object_t *p_obj = ZEM_OBJECT(r->p_access);
    const int i_asked = r->i_block;
    size_t i_write;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        i_write = (r->i_head + r->i_fill) % MYTH_RING_SIZE;
    }
    /* Bytes already waiting belong to no request. */
    if (myth_BytesWaiting(p_sys->fd_data)) {
        Ungranted(r, 0);
        return false;
    }
    msg_Dbg(p_obj, "REQUEST_BLOCK %d", i_asked);
    mtime_t i_start = mdate();
    myth_pace_t pace;
    myth_pace_Start(p_obj, &pace);
    if (myth_cmd_SendBlockRequest(p_obj, p_sys->fd_cmd, p_sys->myth.file_transfer_id, i_asked) !=
        0) {
        LostCommand(r);
        msg_Dbg(p_obj, "SET EOF A");
        End(r, MYTH_READER_ENDING, 0);
        return false;
    }

    int i_got = 0, i_granted = -1; /* -1: the grant has not come */
    mtime_t i_first = -1;
    int i_wake = 0; /* the data connection's low-water mark, 0: not set yet */
    /* The data connection ended before the grant came: the grant still
     * tells which of the bytes that came are the host's. */
    bool b_data_ended = false;
    while (i_granted < 0 || i_got < i_granted) {
        const int fds[2] = {p_sys->fd_data, p_sys->fd_cmd};
        /* Never more than the bytes due, so that the last ones wake it. */
        int i_left = (i_granted < 0 ? i_asked : i_granted) - i_got;
        if (i_left > 0 && (i_wake == 0 || i_left < i_wake))
            i_wake = SetWakeBytes(p_sys->fd_data, i_left);
        /* Every wait ends by the pace's deadline: a backend that spaces
         * its bytes out cannot hold the block longer. Once the grant is
         * known only the data connection is read, and its read waits. */
        int i_ready = i_granted >= 0 ? 1
                      : b_data_ended
                          ? (net_WaitBefore(p_obj, fds + 1, 1, pace.i_deadline) < 0 ? -1 : 2)
                          : net_WaitBefore(p_obj, fds, 2, pace.i_deadline);
        if (i_ready < 0) {
            /* Without a grant the block is lost as a lost reply is (the
             * command connection is out of step); with one, the data
             * connection failed. */
            if (i_granted < 0) {
                LostCommand(r);
                msg_Dbg(p_obj, "SET EOF A");
            }
            End(r, i_granted < 0 ? MYTH_READER_ENDING : MYTH_READER_FAILED, -1);
            return false;
        }
        if (i_granted < 0 && (i_ready & 2)) {
            int i_grant = 0;
            if (myth_cmd_BlockGrant(p_obj, p_sys->fd_cmd, &i_grant) != 0) {
                LostCommand(r);
                msg_Dbg(p_obj, "SET EOF A");
                End(r, MYTH_READER_ENDING, 0);
                return false;
            }
            msg_Dbg(p_obj, "i_will_receive %d", i_grant);
            if (i_grant > i_asked) {
                msg_Err(p_obj, "the backend granted %d bytes of the %d asked for", i_grant,
                        i_asked);
                End(r, MYTH_READER_FAILED, -1);
                return false;
            }
            i_granted = i_grant > 0 ? i_grant : 0;
            if (i_got > i_granted) {
                Ungranted(r, (long long)i_got - i_granted);
                return false;
            }
            Commit(r, (size_t)i_got);
            if (i_got == i_granted)
                break;
            if (b_data_ended) {
                End(r, MYTH_READER_FAILED, 0);
                return false;
            }
        }
        if (!(i_ready & 1))
            continue;
        int i_due = (i_granted < 0 ? i_asked : i_granted) - i_got;
        if (i_due == 0) {
            /* Readable with the whole request in and its grant awaited:
             * bytes beyond the request, or the connection's end. */
            if (myth_BytesWaiting(p_sys->fd_data))
                Ungranted(r, 0);
            else
                End(r, MYTH_READER_FAILED, 0);
            return false;
        }
        size_t i_at = (i_write + (size_t)i_got) % MYTH_RING_SIZE;
        size_t i_want = (size_t)i_due;
        if (i_want > MYTH_RING_SIZE - i_at)
            i_want = MYTH_RING_SIZE - i_at;
        ssize_t i_read =
            net_ReadBefore(p_obj, p_sys->fd_data, r->p_ring + i_at, i_want, pace.i_deadline);
        if (i_read == 0 && i_granted < 0) {
            b_data_ended = true;
            continue;
        }
        if (i_read <= 0 || i_read > (ssize_t)i_want) {
            End(r, MYTH_READER_FAILED, i_read == 0 ? 0 : -1);
            return false;
        }
        if (i_first < 0)
            i_first = mdate() - i_start;
        myth_pace_Count(p_obj, &pace, (size_t)i_read);
        i_got += (int)i_read;
        if (i_granted >= 0)
            Commit(r, (size_t)i_read);
    }
    SetWakeBytes(p_sys->fd_data, 1);
    mtime_t i_total = mdate() - i_start;
    p_block->i_asked = i_asked;
    p_block->i_granted = i_granted;
    p_block->i_first_us = i_first < 0 ? 0 : i_first;
    p_block->i_total_us = i_total < p_block->i_first_us ? p_block->i_first_us : i_total;
    return true;
}

/* After a whole block: a grant goes on streaming with the next size; a
 * grant of 0 on a recording still being written is waited out (one pause,
 * then the next request) on forms that answer 0 at once; any other 0 ends
 * the stream. */
static void AfterBlock(myth_reader_t *r, const myth_block_t *p_block)
{
    access_sys_t *p_sys = r->p_sys;
    bool b_request_size = myth_forms_Spoken(p_sys->myth.myth_proto_version)->b_request_size;
    if (p_block->i_granted > 0) {
        r->i_block = myth_block_Next(p_block);
        bool b_wait = false;
        if (!b_request_size) {
            p_sys->b_zero_run = false;
        } else if (myth_access_ThinRunOver(r->p_access, p_sys, p_block->i_granted, &b_wait)) {
            msg_Dbg(r->p_access, "SET EOF A");
            End(r, MYTH_READER_ENDING, 0);
        } else if (b_wait) {
            mwait(mdate() + MYTH_GROWTH_POLL_US);
        }
        return;
    }
    if (b_request_size && myth_access_KeepWaiting(r->p_access, p_sys)) {
        /* A cancellation point: Stop ends the pause at once. */
        mwait(mdate() + MYTH_GROWTH_POLL_US);
        return;
    }
    msg_Dbg(r->p_access, "SET EOF A");
    End(r, MYTH_READER_ENDING, 0);
}

static void *Run(void *p_data)
{
    myth_reader_t *r = (myth_reader_t *)p_data;
    while (WaitForRoom(r)) {
        myth_access_RefreshSize(r->p_access, r->p_sys);
        if (r->p_sys->b_cmd_lost) {
            msg_Dbg(r->p_access, "SET EOF A");
            End(r, MYTH_READER_ENDING, 0);
            continue;
        }
        myth_block_t block;
        if (TransferBlock(r, &block))
            AfterBlock(r, &block);
    }
    return NULL;
}

/* ---- the host's side ---- */

/* The ring starts at a boundary of this many bytes inside its allocation,
 * and is offered to the system as huge pages: a few faults and few TLB
 * misses for bytes that pass through it once. */
#define MYTH_RING_ALIGN (2 * 1048576)

bool myth_reader_Start(access_t *p_access, access_sys_t *p_sys)
{
    void *p_alloc = malloc(MYTH_RING_SIZE + MYTH_RING_ALIGN);
    if (p_alloc == NULL)
        return false;
    myth_reader_t *r = new (std::nothrow) myth_reader_t();
    if (r == NULL) {
        free(p_alloc);
        return false;
    }
    uintptr_t i_at = ((uintptr_t)p_alloc + MYTH_RING_ALIGN - 1) & ~(uintptr_t)(MYTH_RING_ALIGN - 1);
    uint8_t *p_ring = (uint8_t *)i_at;
#ifdef MADV_HUGEPAGE
    (void)madvise(p_ring, MYTH_RING_SIZE, MADV_HUGEPAGE);
#endif
    r->p_access = p_access;
    r->p_sys = p_sys;
    r->p_alloc = p_alloc;
    r->p_ring = p_ring;
    r->i_end = MYTH_READER_STREAMING;
    r->i_block = MYTH_BLOCK_FIRST;
    r->i_known_size = p_access->info.i_size;
    /* Stored first: the thread's size posts go through it. */
    p_sys->p_reader = r;
    if (zem_clone(&r->thread, Run, r, 0) != 0) {
        p_sys->p_reader = NULL;
        free(p_alloc);
        delete r;
        return false;
    }
    return true;
}

void myth_reader_Stop(access_sys_t *p_sys)
{
    myth_reader_t *r = p_sys->p_reader;
    if (r == NULL)
        return;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->b_quit = true;
        r->cv.notify_all();
    }
    zem_cancel(r->thread);
    zem_join(r->thread, NULL);
    free(r->p_alloc);
    delete r;
    p_sys->p_reader = NULL;
}

/* Waits on the reader's change signal for one slice; false when the
 * calling thread has been cancelled. */
static bool WaitSlice(myth_reader_t *r, std::unique_lock<std::mutex> &guard)
{
    if (zem_testcancel())
        return false;
    r->b_host_waits = true;
    r->cv.wait_for(guard, std::chrono::milliseconds(MYTH_TAKE_SLICE_MS));
    r->b_host_waits = false;
    return !zem_testcancel();
}

ssize_t myth_reader_Take(myth_reader_t *r, uint8_t *p_buffer, size_t i_len,
                         enum myth_reader_end_e *pi_end)
{
    std::unique_lock<std::mutex> guard(r->lock);
    while (r->i_fill == 0 && r->i_end == MYTH_READER_STREAMING) {
        if (!WaitSlice(r, guard)) {
            *pi_end = MYTH_READER_FAILED;
            return -1;
        }
    }
    *pi_end = r->i_end;
    if (r->i_fill == 0)
        return r->i_end == MYTH_READER_FAILED ? r->i_error : 0;
    size_t i_take = i_len < r->i_fill ? i_len : r->i_fill;
    size_t i_first = MYTH_RING_SIZE - r->i_head;
    if (i_first > i_take)
        i_first = i_take;
    memcpy(p_buffer, r->p_ring + r->i_head, i_first);
    memcpy(p_buffer + i_first, r->p_ring, i_take - i_first);
    r->i_head = (r->i_head + i_take) % MYTH_RING_SIZE;
    r->i_fill -= i_take;
    if (r->b_reader_waits && MYTH_RING_SIZE - r->i_fill >= r->i_room_wanted)
        r->cv.notify_all();
    *pi_end = MYTH_READER_STREAMING;
    return (ssize_t)i_take;
}

bool myth_reader_NewSize(myth_reader_t *r, uint64_t *pi_size)
{
    if (!r->b_new_size.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(r->lock);
    if (!r->b_new_size)
        return false;
    r->b_new_size = false;
    *pi_size = r->i_new_size;
    return true;
}

bool myth_reader_Park(myth_reader_t *r)
{
    std::unique_lock<std::mutex> guard(r->lock);
    r->b_park_wanted = true;
    r->cv.notify_all();
    while (!r->b_parked) {
        if (!WaitSlice(r, guard))
            return false;
    }
    return r->i_end != MYTH_READER_FAILED;
}

void myth_reader_Resume(myth_reader_t *r)
{
    std::lock_guard<std::mutex> guard(r->lock);
    r->i_head = 0;
    r->i_fill = 0;
    r->i_end = MYTH_READER_STREAMING;
    r->i_error = 0;
    r->b_park_wanted = false;
    r->b_parked = false;
    r->cv.notify_all();
}

void myth_reader_PostSize(myth_reader_t *r, uint64_t i_size)
{
    r->i_known_size = i_size;
    std::lock_guard<std::mutex> guard(r->lock);
    r->i_new_size = i_size;
    r->b_new_size.store(true, std::memory_order_release);
    r->cv.notify_all();
}

uint64_t myth_reader_KnownSize(const myth_reader_t *r)
{
    return r->i_known_size;
}
