/*
 * myth_stream.cpp: the read-ahead reader of a stream.
 *
 * One thread per stream (zem_clone) that asks for blocks on the command
 * connection and reads their bytes from the data connection into a ring of
 * MYTH_RING_SIZE bytes, from which the host's thread takes them. A request
 * goes out only when the ring has room for all of it and for every byte
 * still owed, so the data connection is always drained at once. The
 * command connection carries one request at a time; once a grant has come
 * while its bytes are still on their way, the next request goes (a
 * pipeline of at most MYTH_PIPE_MOST blocks, oldest first), so that a link
 * whose counts run ahead of its data never idles for a round trip. While a
 * reply is awaited the reader waits on both connections and takes whatever
 * comes first; bytes that are there are read before a reply is taken, so a
 * grant counts every byte that has come. Every wait ends by the deadline of
 * its pace (myth_pace_t), and the data connection wakes the reader for
 * pieces of up to MYTH_WAKE_BYTES, not for every segment.
 *
 * Bytes are counted, not replies: bytes on the data connection belong to
 * the oldest block of the pipeline that has not all of its bytes, and
 * become the host's once that block's grant is known and covers them, so a
 * grant that arrives before its data and data that arrives before its
 * grant read alike. Where the pipeline is empty, bytes beyond the grants
 * (or with none) fail the stream without being handed on; the first block
 * is never asked past, and the pipeline empties at least every
 * MYTH_PIPE_CHECK_US, so a backend that writes more or fewer bytes than it
 * grants fails the stream within that. A size refresh that falls due while
 * blocks come goes between a grant and the next request, its reply read as
 * it comes.
 *
 * While the host's thread waits on an empty ring, the reader lends it the
 * data connection: the host reads the bytes due straight into its own
 * buffer (one copy, no hand-over per piece), the reader waits only for
 * replies (and looks every MYTH_LEND_LOOK_MS whether the host still
 * reads) and counts the host's bytes on its blocks; it takes the
 * connection back when the host stops reading, a seek parks it, the
 * accounting is due to be checked or the stream ends, and reads into the
 * ring again. One of the two reads the connection at any time.
 *
 * The ring, the end state, the park handshake, the loan and the sizes
 * learned are shared under one lock; everything else of the reader is its
 * thread's.
 * The reader formats no command itself (the command layer does), decides
 * nothing about growing recordings (the stream access does, through
 * myth_access_KeepWaiting) and never touches the host's access record.
 * Stopping cancels its thread, which wakes whatever host call it is in.
 */
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "myth_stream.h"

/* The host's thread waits for the reader in slices of this many
 * milliseconds, so that a cancellation of the host's thread is seen. */
#define MYTH_TAKE_SLICE_MS 50
/* While the host reads the data connection itself, the reader looks this
 * often (milliseconds) whether it still does. */
#define MYTH_LEND_LOOK_MS 50
/* The reader waits for at least this many bytes of a block on the data
 * connection (or the block's rest) before it wakes: fewer wake-ups and
 * reads, each hand-over of a size that is still in the cache. */
#define MYTH_WAKE_BYTES (512 * 1024)

/* The most bytes one read of the data connection takes: pieces that stay
 * in the caches from the socket to the host. */
#define MYTH_READ_MOST (1024 * 1024)

/* A block of the pipeline: asked for, perhaps granted, its bytes not all
 * in. Times on the host clock. */
typedef struct myth_pipe_block_t {
    int i_asked;
    int i_granted;     /* -1 until its grant comes */
    int i_got;         /* its bytes that have come */
    int i_direct;      /* of those, the bytes the host read itself (never in the ring) */
    mtime_t i_start;   /* when the data connection was free for it (its request, or the end of
                        * the block before); -1 while that block comes */
    mtime_t i_first;   /* when its first byte came; -1 before */
} myth_pipe_block_t;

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

    size_t i_early;             /* bytes behind those held whose grant has not come */
    /* While the reader lends the data connection to the host's thread,
     * the host reads the next i_lent bytes due straight into its own
     * buffer, without the ring; b_host_reading while it is inside such a
     * read (the connection is the host's until it returns). i_direct: the
     * bytes it read that the reader has not counted on its blocks yet, the
     * first of them at i_direct_first, the last at i_direct_last. The host
     * wakes the reader through fd_wake (an eventfd) when the loan runs out
     * or it wants the reader to park. */
    size_t i_lent;
    /* A direct read failed (i_host_error its result): the reader ends the
     * stream, and the host waits for that, so that nothing of the reader's
     * follows an end the host has seen. */
    bool b_host_failed;
    ssize_t i_host_error;
    size_t i_notify_lent;       /* a reader waiting on cv wants a word once i_lent is down to this */
    bool b_host_reading;
    size_t i_direct;
    mtime_t i_direct_first;
    mtime_t i_direct_last;
    myth_pace_t pace;           /* of the bytes due, whoever reads them */
    int fd_wake;                /* -1: the host never reads the data connection itself */
    /* The reader wakes a direct read of the host's through fd_host_wake
     * when the loan shrinks under it (a short grant, a reclaim, an end). */
    int fd_host_wake;

    /* ---- the thread's own ---- */
    int i_block;                /* size of the next request */
    int i_sent;                 /* size of the latest request */
    uint64_t i_known_size;      /* last size posted or known at start */
    /* The blocks asked for whose bytes are not all in, oldest first; only
     * the last may wait for its grant (b_pending). */
    myth_pipe_block_t pipe[MYTH_PIPE_MOST];
    int i_pipe;
    bool b_pending;
    bool b_query;               /* a size refresh waits for its reply */
    long long i_owed;           /* bytes granted and not in yet */
    bool b_hold;                /* a zero or thin grant: nothing more is asked until the pipeline is empty */
    int i_held;                 /* that grant */
    /* For a zero grant that came while bytes were still owed, the growth
     * of the recording was asked about at once: b_go_on is its answer. */
    bool b_decided;
    bool b_go_on;
    bool b_stop;                /* the command connection failed: the end once the pipeline is empty */
    bool b_data_ended;          /* the data connection has ended */
    /* When the pipeline was last empty with no byte beyond its grants and
     * a request went from there (b_checked: there was such a point after
     * the first block). */
    mtime_t i_checked;
    bool b_checked;
    bool b_sent;                /* a request has gone */
    bool b_lending;             /* the data connection is lent to the host */
    bool b_wake_failed;         /* a wait on fd_wake failed: nothing is lent again */
    int i_wake;                 /* the data connection's low-water mark, 0: not known */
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

/* The pace of the bytes due, which the host's direct reads keep too. */
static void PaceStart(myth_reader_t *r)
{
    std::lock_guard<std::mutex> guard(r->lock);
    myth_pace_Start(ZEM_OBJECT(r->p_access), &r->pace);
}

static void PaceCount(myth_reader_t *r, size_t i_bytes)
{
    std::lock_guard<std::mutex> guard(r->lock);
    myth_pace_Count(ZEM_OBJECT(r->p_access), &r->pace, i_bytes);
}

static int64_t PaceDeadline(myth_reader_t *r)
{
    std::lock_guard<std::mutex> guard(r->lock);
    return r->pace.i_deadline;
}

/* Makes an eventfd readable, or clears it. */
static void Signal(int fd)
{
    uint64_t i_one = 1;
    if (fd >= 0 && write(fd, &i_one, sizeof(i_one)) < 0) {
        /* Already readable as far as it can count: nothing is lost. */
    }
}

static void Clear(int fd)
{
    uint64_t i_count;
    while (fd >= 0 && read(fd, &i_count, sizeof(i_count)) > 0) {
    }
}


/* Ends the stream as the host will see it once the bytes held are read;
 * what the pipeline still expected is forgotten. */
static void End(myth_reader_t *r, enum myth_reader_end_e i_end, ssize_t i_error)
{
    r->i_pipe = 0;
    r->i_owed = 0;
    r->b_pending = false;
    r->b_query = false;
    r->b_hold = false;
    r->b_decided = false;
    r->b_stop = false;
    r->b_lending = false;
    std::lock_guard<std::mutex> guard(r->lock);
    r->i_early = 0;
    if (r->b_host_reading)
        Signal(r->fd_host_wake);
    r->i_lent = 0;
    r->b_host_failed = false;
    r->i_direct = 0;
    r->i_end = i_end;
    r->i_error = i_error;
    r->cv.notify_all();
}

/* Hands i_bytes more bytes, already in the ring behind those held, to the
 * host; i_early of them were the early bytes of a block whose grant has
 * just come. */
static void Commit(myth_reader_t *r, size_t i_bytes, size_t i_early)
{
    if (i_bytes == 0)
        return;
    std::lock_guard<std::mutex> guard(r->lock);
    r->i_fill += i_bytes;
    r->i_early -= i_early;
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

/* The command connection failed with a request in flight: its block is
 * lost as its reply is, the bytes already granted are still the host's,
 * and the stream ends once they are in ("SET EOF A"). */
static void RequestLost(myth_reader_t *r)
{
    LostCommand(r);
    if (r->b_pending) {
        r->b_pending = false;
        r->i_pipe--;
        std::lock_guard<std::mutex> guard(r->lock);
        r->i_early = 0;
    }
    r->b_stop = true;
}

/* Waits until the reader may send its next request with nothing in
 * flight: true with room in the ring for the whole block; false when the
 * thread is to return. Parks on the way when asked. *pb_waited tells
 * whether it had to wait (the host, not the link, set the pace). */
static bool WaitForRoom(myth_reader_t *r, bool *pb_waited)
{
    std::unique_lock<std::mutex> guard(r->lock);
    *pb_waited = false;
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
        *pb_waited = true;
    }
}

/* True while the accounting of the data connection was checked recently
 * enough to ask ahead of the bytes. A backend that writes fewer or more
 * bytes than it grants cannot be told from a slow one while requests go
 * ahead (its bytes would count for the next block): the first block is
 * never asked past, and the pipeline empties to be checked again every
 * MYTH_PIPE_CHECK_US, so such a backend fails the stream within that. */
static bool Checked(const myth_reader_t *r)
{
    if (!r->b_checked)
        return false;
    mtime_t i_now = mdate();
    return i_now >= r->i_checked && i_now - r->i_checked < MYTH_PIPE_CHECK_US;
}

/* True when the next request may go while blocks are still coming: no
 * grant is held, nothing waits for its reply, the stream is neither
 * ending, parking nor stopping, and the ring has room for what is owed and
 * the whole next block. */
static bool MayPipeline(myth_reader_t *r)
{
    if (r->b_pending || r->b_query || r->b_hold || r->b_stop || r->b_data_ended ||
        r->i_pipe >= MYTH_PIPE_MOST || r->p_sys->b_cmd_lost || !Checked(r))
        return false;
    std::lock_guard<std::mutex> guard(r->lock);
    return !r->b_quit && !r->b_park_wanted && r->i_end == MYTH_READER_STREAMING &&
           MYTH_RING_SIZE - r->i_fill >= (size_t)r->i_owed + (size_t)r->i_block;
}

/* Sends the request of the next block (after a size refresh when one is
 * due and b_refresh says so; b_busy as myth_access_AskSizeWhenDue takes
 * it) and puts the block at the back of the pipeline. False when the
 * command connection failed (nothing more is asked, "SET EOF A" once the
 * pipeline is empty). */
static bool SendRequest(myth_reader_t *r, bool b_refresh, bool b_busy)
{
    access_sys_t *p_sys = r->p_sys;
    zem_object_t *p_obj = ZEM_OBJECT(r->p_access);
    if (b_refresh && myth_access_AskSizeWhenDue(r->p_access, p_sys, b_busy))
        myth_access_SizeReply(r->p_access, p_sys);
    if (p_sys->b_cmd_lost) {
        r->b_stop = true;
        return false;
    }
    msg_Dbg(p_obj, "REQUEST_BLOCK %d", r->i_block);
    mtime_t i_now = mdate();
    if (myth_cmd_SendBlockRequest(p_obj, p_sys->fd_cmd, p_sys->myth.file_transfer_id,
                                  r->i_block) != 0) {
        LostCommand(r);
        r->b_stop = true;
        return false;
    }
    myth_pipe_block_t *b = &r->pipe[r->i_pipe];
    b->i_asked = r->i_block;
    r->i_sent = r->i_block;
    b->i_granted = -1;
    b->i_got = 0;
    b->i_direct = 0;
    /* The data connection is free for it now when nothing is ahead of it;
     * else from the end of the block before. */
    b->i_start = r->i_pipe == 0 ? i_now : -1;
    b->i_first = -1;
    r->i_pipe++;
    r->b_pending = true;
    PaceStart(r);
    return true;
}

/* The next request's size once a block of i_asked bytes has told that
 * i_next would follow it: the same change applied to i_current, the size
 * the next request has so far (which has followed the blocks before that
 * one already, when requests went while blocks were still coming), and
 * never more than four times i_sent, the size of the latest request. */
static int Rescaled(int i_current, int i_asked, int i_next, int i_sent)
{
    long long i_size = (long long)i_current * i_next / i_asked;
    if (i_size > 4LL * i_sent)
        i_size = 4LL * i_sent;
    if (i_size < MYTH_BLOCK_MIN)
        i_size = MYTH_BLOCK_MIN;
    if (i_size > MYTH_BLOCK_MAX)
        i_size = MYTH_BLOCK_MAX;
    return (int)i_size;
}

/* Takes the whole blocks off the front of the pipeline (their last bytes
 * came at i_now): each one's measures decide the size of the next
 * request. */
static void CompleteBlocks(myth_reader_t *r, mtime_t i_now)
{
    while (r->i_pipe > 0 && r->pipe[0].i_granted >= 0 && r->pipe[0].i_got == r->pipe[0].i_granted) {
        const myth_pipe_block_t *b = &r->pipe[0];
        myth_block_t block;
        block.i_asked = b->i_asked;
        block.i_granted = b->i_granted;
        mtime_t i_start = b->i_start >= 0 ? b->i_start : i_now;
        block.i_first_us = b->i_first >= i_start ? b->i_first - i_start : 0;
        block.i_total_us = i_now - i_start > block.i_first_us ? i_now - i_start : block.i_first_us;
        if (b->i_granted > 0)
            r->i_block = Rescaled(r->i_block, b->i_asked, myth_block_Next(&block), r->i_sent);
        memmove(&r->pipe[0], &r->pipe[1], (size_t)(r->i_pipe - 1) * sizeof(r->pipe[0]));
        r->i_pipe--;
        if (r->i_pipe > 0 && r->pipe[0].i_start < 0)
            r->pipe[0].i_start = i_now;
    }
}

/* A grant of i_granted bytes on the recording's growth: one that is not
 * thin ends a run of zero or thin grants; a thin one (on forms with
 * REQUEST_SIZE) or a zero, once the pipeline is empty, may pause the next
 * request or end the stream. False when the stream ends. */
static bool AfterGrant(myth_reader_t *r, int i_granted)
{
    access_sys_t *p_sys = r->p_sys;
    bool b_request_size = myth_forms_Spoken(p_sys->myth.myth_proto_version)->b_request_size;
    if (i_granted > 0) {
        bool b_wait = false;
        if (!b_request_size) {
            p_sys->b_zero_run = false;
        } else if (myth_access_ThinRunOver(r->p_access, p_sys, i_granted, &b_wait)) {
            msg_Dbg(r->p_access, "SET EOF A");
            End(r, MYTH_READER_ENDING, 0);
            return false;
        } else if (b_wait) {
            mwait(mdate() + MYTH_GROWTH_POLL_US);
        }
        return true;
    }
    if (b_request_size && myth_access_KeepWaiting(r->p_access, p_sys)) {
        /* A cancellation point: Stop ends the pause at once. */
        mwait(mdate() + MYTH_GROWTH_POLL_US);
        return true;
    }
    msg_Dbg(r->p_access, "SET EOF A");
    End(r, MYTH_READER_ENDING, 0);
    return false;
}

/* The grant of the block in flight came (the last of the pipeline): its
 * early bytes become the host's. False when the stream ends. */
static bool Granted(myth_reader_t *r, int i_grant)
{
    zem_object_t *p_obj = ZEM_OBJECT(r->p_access);
    myth_pipe_block_t *b = &r->pipe[r->i_pipe - 1];
    msg_Dbg(p_obj, "i_will_receive %d", i_grant);
    if (i_grant > b->i_asked) {
        msg_Err(p_obj, "the backend granted %d bytes of the %d asked for", i_grant, b->i_asked);
        End(r, MYTH_READER_FAILED, -1);
        return false;
    }
    int i_granted = i_grant > 0 ? i_grant : 0;
    if (b->i_got > i_granted) {
        Ungranted(r, (long long)b->i_got - i_granted);
        return false;
    }
    /* A grant that the growth of the recording has to look at waits until
     * the pipeline is empty (a thin one may pause the next request, a zero
     * may end the stream); any other is taken at once. */
    bool b_request_size = myth_forms_Spoken(r->p_sys->myth.myth_proto_version)->b_request_size;
    bool b_now = i_granted > 0 && (!b_request_size || i_granted >= MYTH_GRANT_THIN);
    if (!b_now) {
        r->b_hold = true;
        r->i_held = i_granted;
        /* The end of a recording (or its growing edge) while bytes still
         * come: whether it grows is asked now, its round trip hidden by
         * those bytes, not once they are in. */
        if (i_granted == 0 && b_request_size && r->i_owed > 0 && !r->p_sys->b_cmd_lost) {
            r->b_decided = true;
            r->b_go_on = myth_access_KeepWaiting(r->p_access, r->p_sys);
        }
    }
    r->b_pending = false;
    b->i_granted = i_granted;
    r->i_owed += i_granted - b->i_got;
    size_t i_in_ring = (size_t)(b->i_got - b->i_direct);
    Commit(r, i_in_ring, i_in_ring);
    if (b->i_got < i_granted && r->b_data_ended) {
        End(r, MYTH_READER_FAILED, 0);
        return false;
    }
    CompleteBlocks(r, mdate());
    return !b_now || AfterGrant(r, i_granted);
}

/* Puts i_read bytes on the blocks of the pipeline in order: bytes just
 * read into the ring behind those held and the early ones (at i_first),
 * or (b_direct) bytes the host read itself, the first at i_first and the
 * last at i_last, taken as evenly spread between the two (the times of a
 * block's first and last bytes among them follow from their places). */
static void Received(myth_reader_t *r, size_t i_read, bool b_direct, mtime_t i_first,
                     mtime_t i_last)
{
    const size_t i_all = i_read;
    mtime_t i_span = b_direct && i_last > i_first ? i_last - i_first : 0;
    /* The time of the byte i_done bytes into this batch. */
    auto at = [&](size_t i_done) {
        return i_span == 0 ? i_first : i_first + (mtime_t)((double)i_span * i_done / i_all);
    };
    size_t i_commit = 0;
    int k = 0;
    while (i_read > 0 && k < r->i_pipe) {
        myth_pipe_block_t *b = &r->pipe[k];
        int i_due = (b->i_granted >= 0 ? b->i_granted : b->i_asked) - b->i_got;
        size_t i_take = i_read < (size_t)i_due ? i_read : (size_t)i_due;
        if (i_take > 0 && b->i_first < 0)
            b->i_first = at(i_all - i_read);
        b->i_got += (int)i_take;
        i_read -= i_take;
        if (b_direct)
            b->i_direct += (int)i_take;
        if (b->i_granted >= 0) {
            r->i_owed -= (long long)i_take;
            if (!b_direct)
                i_commit += i_take;
        } else if (!b_direct) {
            std::lock_guard<std::mutex> guard(r->lock);
            r->i_early += i_take;
        }
        if (b->i_granted >= 0 && b->i_got == b->i_granted) {
            Commit(r, i_commit, 0);
            i_commit = 0;
            CompleteBlocks(r, b_direct ? at(i_all - i_read) : mdate());
            k = 0;
            continue;
        }
        k++;
    }
    Commit(r, i_commit, 0);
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

/* The bytes the data connection still owes the pipeline: those granted,
 * and as many as the block in flight asked for. */
static long long Due(const myth_reader_t *r)
{
    long long i_due = r->i_owed;
    if (r->b_pending)
        i_due += r->pipe[r->i_pipe - 1].i_asked - r->pipe[r->i_pipe - 1].i_got;
    return i_due;
}

/* Reads what the data connection has of the i_due bytes it owes (1 or
 * more) into the ring and puts them on the pipeline. False when the stream
 * ended. */
static bool ReadData(myth_reader_t *r, long long i_due)
{
    zem_object_t *p_obj = ZEM_OBJECT(r->p_access);
    size_t i_at, i_free;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        /* An empty ring starts again at its front: the bytes pass through
         * memory the caches still hold. */
        if (r->i_fill == 0 && r->i_early == 0)
            r->i_head = 0;
        i_at = (r->i_head + r->i_fill + r->i_early) % MYTH_RING_SIZE;
        i_free = MYTH_RING_SIZE - r->i_fill - r->i_early;
    }
    size_t i_want = i_due < (long long)MYTH_READ_MOST ? (size_t)i_due : MYTH_READ_MOST;
    if (i_want > MYTH_RING_SIZE - i_at)
        i_want = MYTH_RING_SIZE - i_at;
    if (i_want > i_free)
        i_want = i_free;
    ssize_t i_read = net_ReadBefore(p_obj, r->p_sys->fd_data, r->p_ring + i_at, i_want,
                                    PaceDeadline(r));
    if (i_read == 0 && r->i_owed == 0 && r->b_pending) {
        /* The data connection ended before the grant came: the grant still
         * tells whether the bytes that came were all of the block. */
        r->b_data_ended = true;
        return true;
    }
    if (i_read <= 0 || i_read > (ssize_t)i_want) {
        End(r, MYTH_READER_FAILED, i_read == 0 ? 0 : -1);
        return false;
    }
    PaceCount(r, (size_t)i_read);
    Received(r, (size_t)i_read, false, mdate(), 0);
    return true;
}

/* Takes the reply that has come on the command connection: the size
 * refresh's, or the grant of the request in flight. False when the stream
 * ended or the request was lost. */
static bool TakeReply(myth_reader_t *r)
{
    access_sys_t *p_sys = r->p_sys;
    if (r->b_query) {
        /* The command connection answers in order: the refresh went
         * before any request still waiting. */
        r->b_query = false;
        myth_access_SizeReply(r->p_access, p_sys);
        if (p_sys->b_cmd_lost)
            r->b_stop = true;
        return true;
    }
    if (!r->b_pending)
        return true;
    int i_grant = 0;
    if (myth_cmd_BlockGrant(ZEM_OBJECT(r->p_access), p_sys->fd_cmd, &i_grant) != 0) {
        RequestLost(r);
        return false;
    }
    return Granted(r, i_grant);
}

/* Grants that came before all of their bytes: a size refresh that is due,
 * and the next request once the ring has room for it, go while they come.
 * A pipeline whose bytes are all in is empty, and bytes beyond it are
 * found before the next request. */
static void GoAhead(myth_reader_t *r)
{
    access_sys_t *p_sys = r->p_sys;
    if (r->i_owed == 0 || r->b_pending || r->b_query || r->b_stop)
        return;
    bool b_room = MayPipeline(r);
    if (myth_access_AskSizeWhenDue(r->p_access, p_sys, b_room))
        r->b_query = true;
    else if (p_sys->b_cmd_lost)
        r->b_stop = true;
    else if (b_room)
        SendRequest(r, false, false);
}

/* A wait of the reader failed (its time limit passed): without bytes owed
 * the block in flight is lost as a lost reply is (the command connection
 * is out of step); with some, the data connection failed. */
static void WaitFailed(myth_reader_t *r)
{
    if (r->i_owed == 0) {
        LostCommand(r);
        msg_Dbg(r->p_access, "SET EOF A");
        End(r, MYTH_READER_ENDING, -1);
    } else {
        End(r, MYTH_READER_FAILED, -1);
    }
}

/* ---- the data connection lent to the host ---- */

/* Counts the bytes the host has read itself on the blocks; true when it
 * read any since the last call. */
static bool Settle(myth_reader_t *r)
{
    size_t i_bytes;
    mtime_t i_first, i_last;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        i_bytes = r->i_direct;
        i_first = r->i_direct_first;
        i_last = r->i_direct_last;
        r->i_direct = 0;
    }
    if (i_bytes > 0)
        Received(r, i_bytes, true, i_first, i_last);
    return i_bytes > 0;
}

/* Lends the data connection to the host's thread when that spares the
 * ring a copy: the host waits for bytes, the ring holds none, bytes are
 * due, and the accounting was checked recently enough (the host may take
 * bytes before their grant comes, as the pipeline counts them). True when
 * it did. */
static bool MaybeLend(myth_reader_t *r)
{
    if (r->fd_wake < 0 || r->fd_host_wake < 0 || r->b_wake_failed || r->b_lending ||
        r->b_data_ended || r->b_stop || !Checked(r))
        return false;
    long long i_due = Due(r);
    if (i_due <= 0)
        return false;
    std::lock_guard<std::mutex> guard(r->lock);
    if (!r->b_host_waits || r->i_fill != 0 || r->i_early != 0 || r->b_quit || r->b_park_wanted ||
        r->i_end != MYTH_READER_STREAMING)
        return false;
    /* The host reads as the bytes come, not in pieces of the wake mark. */
    r->i_wake = SetWakeBytes(r->p_sys->fd_data, 1);
    r->i_lent = (size_t)i_due;
    r->b_lending = true;
    r->cv.notify_all();
    return true;
}

/* A loan covers every byte now due (after a grant or a new request). */
static void ExtendLoan(myth_reader_t *r)
{
    if (!r->b_lending)
        return;
    std::lock_guard<std::mutex> guard(r->lock);
    long long i_left = Due(r) - (long long)r->i_direct;
    size_t i_lent = i_left > 0 ? (size_t)i_left : 0;
    /* A read inside what was lent before may wait for bytes that will not
     * come now. */
    if (i_lent < r->i_lent && r->b_host_reading)
        Signal(r->fd_host_wake);
    if (i_lent > r->i_lent && r->b_host_waits)
        r->cv.notify_all();
    r->i_lent = i_lent;
}

/* Takes the data connection back (after the read the host is in, if any)
 * and counts what the host read. */
static void Reclaim(myth_reader_t *r)
{
    if (!r->b_lending)
        return;
    {
        std::unique_lock<std::mutex> guard(r->lock);
        r->i_lent = 0;
        if (r->b_host_reading)
            Signal(r->fd_host_wake);
        while (r->b_host_reading) {
            r->b_reader_waits = true;
            r->cv.wait(guard);
            r->b_reader_waits = false;
        }
    }
    r->b_lending = false;
    Settle(r);
    /* The reader's waits for what is due start afresh. */
    PaceStart(r);
}

/* True when the loan should end: the reader is stopping, parking or
 * ending, the accounting is due to be checked, or the host no longer reads
 * (neither inside a read nor waiting for one, and nothing read since the
 * last look: b_read tells whether it read any). A failed direct read of
 * the host's ends the stream here. */
static bool LoanOver(myth_reader_t *r, bool b_read)
{
    bool b_failed, b_over;
    ssize_t i_error;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        b_failed = r->b_host_failed;
        i_error = r->i_host_error;
        b_over = r->b_quit || r->b_park_wanted || r->i_end != MYTH_READER_STREAMING ||
                 (!b_read && !r->b_host_reading && !r->b_host_waits);
    }
    if (b_failed) {
        Reclaim(r);
        End(r, MYTH_READER_FAILED, i_error);
        return true;
    }
    return b_over || !Checked(r);
}

/* One step while the host reads the data connection: waits for a reply
 * (and for the host's word on fd_wake) or, with none awaited, for the
 * host to use up the loan; takes what came and keeps the loan covering
 * what is due. */
static void LendingStep(myth_reader_t *r)
{
    access_sys_t *p_sys = r->p_sys;
    zem_object_t *p_obj = ZEM_OBJECT(r->p_access);
    bool b_read = Settle(r);
    if (LoanOver(r, b_read)) {
        Reclaim(r);
        return;
    }
    if (r->i_pipe == 0 && !r->b_query)
        return;
    /* The next request may go once the host's reads have made room. */
    GoAhead(r);
    ExtendLoan(r);
    if (!r->b_pending && !r->b_query) {
        /* Nothing awaited: a word from the host once it has read enough
         * for the ring to have room for the next block, or all it was lent. */
        size_t i_room = MYTH_RING_SIZE - (size_t)r->i_block;
        std::unique_lock<std::mutex> guard(r->lock);
        if (r->i_lent > 0 && !r->b_quit && !r->b_park_wanted) {
            r->i_notify_lent = r->i_owed > 0 && r->i_lent > i_room ? i_room : 0;
            r->b_reader_waits = true;
            r->cv.wait_for(guard, std::chrono::milliseconds(MYTH_TAKE_SLICE_MS));
            r->b_reader_waits = false;
            r->i_notify_lent = 0;
        }
        return;
    }
    /* The reply waits for the pace's deadline, which the host's reads
     * keep; the reader looks again every MYTH_LEND_LOOK_MS whether the
     * host still reads (a host that stopped would leave the bytes on the
     * connection, and a backend that blocks on its writes would never
     * send the reply). */
    const int fds[2] = {p_sys->fd_cmd, r->fd_wake};
    int i_ready = net_WaitAWhile(p_obj, fds, 2, PaceDeadline(r), MYTH_LEND_LOOK_MS);
    if (i_ready == 0)
        return;
    if (i_ready < 0) {
        r->b_wake_failed = true;
        Reclaim(r);
        WaitFailed(r);
        return;
    }
    if (i_ready & 2)
        Clear(r->fd_wake);
    if (!(i_ready & 1))
        return;
    {
        /* A failed direct read ends the stream before anything else. */
        std::lock_guard<std::mutex> guard(r->lock);
        if (r->b_host_failed)
            return;
    }
    Settle(r);
    if (!TakeReply(r))
        return;
    GoAhead(r);
    ExtendLoan(r);
}

/* ---- the reader's own reads ---- */

/* One step of a pipeline that is not empty: waits for the data connection
 * (while bytes are due) and for the grant in flight, whichever comes
 * first, and takes what came; sends the next request once a whole grant
 * lets it. Ends the stream when anything fails. While the data connection
 * is lent to the host, the step is the host's reads' (LendingStep). */
static void Step(myth_reader_t *r)
{
    if (r->b_lending || MaybeLend(r)) {
        LendingStep(r);
        return;
    }
    access_sys_t *p_sys = r->p_sys;
    zem_object_t *p_obj = ZEM_OBJECT(r->p_access);
    long long i_due = Due(r);
    int fds[2];
    int i_fds = 0, i_data = -1, i_cmd = -1;
    if (i_due > 0 && !r->b_data_ended) {
        int i_mark = i_due < MYTH_WAKE_BYTES ? (int)i_due : MYTH_WAKE_BYTES;
        if (i_mark != r->i_wake)
            r->i_wake = SetWakeBytes(p_sys->fd_data, i_mark);
        i_data = i_fds;
        fds[i_fds++] = p_sys->fd_data;
    }
    if (r->b_pending || r->b_query) {
        i_cmd = i_fds;
        fds[i_fds++] = p_sys->fd_cmd;
    }
    if (i_data < 0 && (r->i_owed > 0 || i_fds == 0)) {
        /* Bytes granted on a connection that has ended. */
        End(r, MYTH_READER_FAILED, 0);
        return;
    }
    /* Every wait ends by the pace's deadline: a backend that spaces its
     * bytes out cannot hold a block longer. */
    int i_ready = net_WaitBefore(p_obj, fds, i_fds, PaceDeadline(r));
    if (i_ready < 0) {
        WaitFailed(r);
        return;
    }
    /* The bytes there come first, also those below the wake mark when a
     * reply came: a grant then counts every byte that has arrived, and the
     * next request goes only for the bytes still on their way. A host that
     * waits for bytes meanwhile reads them itself. */
    bool b_data = i_data >= 0 && (i_ready & (1 << i_data));
    bool b_reply = i_cmd >= 0 && (i_ready & (1 << i_cmd));
    if (i_data >= 0 && !b_data && b_reply)
        b_data = myth_BytesWaiting(p_sys->fd_data);
    if (b_data && !b_reply && MaybeLend(r))
        return;
    if (b_data && !ReadData(r, i_due))
        return;
    if (b_reply && !TakeReply(r))
        return;
    GoAhead(r);
}

/* Readable data connection with nothing due: bytes no request asked for,
 * or its end. */
static bool DataInStep(myth_reader_t *r)
{
    if (!myth_BytesWaiting(r->p_sys->fd_data))
        return true;
    Ungranted(r, 0);
    return false;
}

static void *Run(void *p_data)
{
    myth_reader_t *r = (myth_reader_t *)p_data;
    for (;;) {
        if (r->i_pipe > 0 || r->b_query) {
            Step(r);
            continue;
        }
        /* The pipeline is empty: a safe point. Nothing is due, so nothing
         * stays lent. */
        ExtendLoan(r);
        r->i_wake = 0;
        SetWakeBytes(r->p_sys->fd_data, 1);
        if (r->b_stop) {
            msg_Dbg(r->p_access, "SET EOF A");
            End(r, MYTH_READER_ENDING, 0);
        } else if (r->b_hold && r->b_decided) {
            r->b_hold = false;
            r->b_decided = false;
            if (r->b_go_on) {
                /* A cancellation point: Stop ends the pause at once. */
                mwait(mdate() + MYTH_GROWTH_POLL_US);
            } else {
                msg_Dbg(r->p_access, "SET EOF A");
                End(r, MYTH_READER_ENDING, 0);
            }
        } else if (r->b_hold) {
            r->b_hold = false;
            AfterGrant(r, r->i_held);
        }
        bool b_waited;
        if (!WaitForRoom(r, &b_waited))
            return NULL;
        /* Bytes already waiting belong to no request. */
        if (!DataInStep(r))
            continue;
        if (r->b_sent) {
            r->i_checked = mdate();
            r->b_checked = true;
        }
        r->b_sent = true;
        /* A refresh here holds the request back by its round trip: while
         * the link sets the pace, one is due only seldom. */
        if (!SendRequest(r, true, !b_waited)) {
            msg_Dbg(r->p_access, "SET EOF A");
            End(r, MYTH_READER_ENDING, 0);
        }
    }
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
    /* Without it the host's thread never reads the data connection itself. */
    r->fd_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r->fd_host_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r->i_block = MYTH_BLOCK_FIRST;
    r->i_sent = MYTH_BLOCK_FIRST;
    r->i_known_size = p_access->info.i_size;
    /* Stored first: the thread's size posts go through it. */
    p_sys->p_reader = r;
    if (zem_clone(&r->thread, Run, r, 0) != 0) {
        p_sys->p_reader = NULL;
        if (r->fd_wake >= 0)
            close(r->fd_wake);
        if (r->fd_host_wake >= 0)
            close(r->fd_host_wake);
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
    if (r->fd_wake >= 0)
        close(r->fd_wake);
    if (r->fd_host_wake >= 0)
        close(r->fd_host_wake);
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

/* What ReadLent gives when the reader shrank the loan during its wait:
 * no byte, and the host looks again. */
#define MYTH_LENT_SHRUNK (-2)

/* A read of the host's own on the data connection the reader lends it:
 * up to i_len of the bytes lent, by the pace's deadline. Called and
 * returning with the lock held. A failed read (the connection ended with
 * bytes due, failed or timed out, or the host's thread was cancelled) is
 * the reader's to end the stream with: it gives MYTH_LENT_SHRUNK, and the
 * host waits for the end. */
static ssize_t ReadLent(myth_reader_t *r, std::unique_lock<std::mutex> &guard,
                        uint8_t *p_buffer, size_t i_len, enum myth_reader_end_e *pi_end)
{
    size_t i_want = i_len < r->i_lent ? i_len : r->i_lent;
    int64_t i_deadline = r->pace.i_deadline;
    r->b_host_reading = true;
    guard.unlock();
    /* Bytes that are there are read at once; else the wait ends with
     * bytes, or with the reader's word that the loan has shrunk. */
    ssize_t i_read = MYTH_LENT_SHRUNK;
    const int fds[2] = {r->p_sys->fd_data, r->fd_host_wake};
    int i_ready = myth_BytesWaiting(fds[0]) ? 1 : net_WaitBefore(r->p_access, fds, 2, i_deadline);
    if (i_ready < 0)
        i_read = -1;
    else if (i_ready & 1)
        i_read = net_ReadBefore(r->p_access, fds[0], p_buffer, i_want, i_deadline);
    else
        Clear(r->fd_host_wake);
    mtime_t i_now = mdate();
    guard.lock();
    r->b_host_reading = false;
    bool b_wake;
    ssize_t i_result;
    if (i_read == MYTH_LENT_SHRUNK) {
        b_wake = false;
        i_result = MYTH_LENT_SHRUNK;
    } else if (i_read > 0 && (size_t)i_read <= i_want) {
        /* A reclaim may have ended the loan meanwhile. */
        r->i_lent = r->i_lent > (size_t)i_read ? r->i_lent - (size_t)i_read : 0;
        if (r->i_direct == 0)
            r->i_direct_first = i_now;
        r->i_direct += (size_t)i_read;
        r->i_direct_last = i_now;
        myth_pace_Count(ZEM_OBJECT(r->p_access), &r->pace, (size_t)i_read);
        b_wake = r->i_lent == 0;
        *pi_end = MYTH_READER_STREAMING;
        i_result = i_read;
    } else {
        r->i_lent = 0;
        if (!r->b_host_failed) {
            r->b_host_failed = true;
            r->i_host_error = i_read == 0 ? 0 : -1;
        }
        b_wake = true;
        i_result = MYTH_LENT_SHRUNK;
    }
    if (r->b_reader_waits && (r->i_lent <= r->i_notify_lent || b_wake))
        r->cv.notify_all();
    if (b_wake)
        Signal(r->fd_wake);
    return i_result;
}

ssize_t myth_reader_Take(myth_reader_t *r, uint8_t *p_buffer, size_t i_len,
                         enum myth_reader_end_e *pi_end)
{
    std::unique_lock<std::mutex> guard(r->lock);
    while (r->i_fill == 0 && r->i_end == MYTH_READER_STREAMING) {
        if (r->i_lent > 0 && !r->b_host_reading) {
            ssize_t i_read = ReadLent(r, guard, p_buffer, i_len, pi_end);
            if (i_read != MYTH_LENT_SHRUNK)
                return i_read;
            continue;
        }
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
    /* A reader that lends the data connection may wait for a reply. */
    Signal(r->fd_wake);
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
    r->i_early = 0;
    r->i_lent = 0;
    r->i_direct = 0;
    r->b_host_failed = false;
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
