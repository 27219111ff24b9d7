/*
 * myth_transfer.cpp: one file transfer of a stream and its read engine.
 *
 * The engine runs inside the host's calls on the host's thread: a read
 * looks at both connections without waiting, takes the replies that have
 * come, sends the next command as soon as the accounting allows, and reads
 * the bytes due straight into the host's buffer. The command connection
 * carries one command at a time (a real backend answers a second request
 * sent before the first reply late or out of order); from the forms that
 * read ahead on, the next block request goes as soon as a grant has come
 * while its bytes are still on their way, so a pipeline of a few blocks
 * keeps the link busy, and block sizes follow the link (myth_block_Next).
 * The forms that do not read ahead keep the block-by-block cadence: blocks
 * of MYTH_REQUEST_LEN, the next asked for once at most MYTH_REFILL_AT
 * granted bytes are unread, each grant read as soon as it is asked for.
 *
 * Bytes are counted, not replies: bytes on the data connection belong to
 * the oldest block of the pipeline that lacks bytes, up to its grant, or,
 * for the block in flight, up to what it asked for. A grant smaller than
 * the bytes already counted for its block, and bytes on the data
 * connection while the pipeline is empty, are bytes beyond the grants: the
 * stream fails. The first block is never asked past, and the pipeline
 * empties at least every MYTH_PIPE_CHECK_US, so such a backend is found
 * within that.
 *
 * The modes and their transitions are drawn in myth_transfer.h; SetMode is
 * the one place that changes them, and CheckInvariants (assertions of the
 * debug and sanitizer builds) states what holds between the fields after
 * every step.
 */
#include <assert.h>
#include <stdarg.h>

#include <climits>

#include "myth_transfer.h"

#include "zem_threads.h"

/* Bytes read while a reply is awaited before the command connection is
 * looked at again: often enough that the next request goes soon after its
 * grant, seldom enough that the look costs nothing beside the reads. */
#define MYTH_LOOK_BYTES (256 * 1024)
/* Bytes read per call while discarding the bytes owed of the old position. */
#define MYTH_DRAIN_CHUNK 65536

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

/* ---- modes and invariants ---- */

static const char *ModeLine(enum myth_mode_e i_mode)
{
    switch (i_mode) {
    case MYTH_MODE_STREAMING:
        return "SET STREAMING";
    case MYTH_MODE_HOLDING:
        return "SET HOLDING";
    case MYTH_MODE_DRAINING:
        return "SET EOF A";
    case MYTH_MODE_ENDED:
        return "SET EOF B";
    case MYTH_MODE_FAILED:
        return "SET EOF C";
    }
    return "SET ?";
}

/* What holds between the engine's fields after every step. */
static void CheckInvariants(const myth_transfer_t *t)
{
#ifndef NDEBUG
    assert(t->i_pipe >= 0 && t->i_pipe <= MYTH_PIPE_MOST);
    long long i_owed = 0;
    for (int k = 0; k < t->i_pipe; k++) {
        const myth_pipe_block_t *b = &t->pipe[k];
        /* Only the last block may wait for its grant, and only while its
         * grant is the reply awaited. */
        assert(b->i_granted >= 0 || (k == t->i_pipe - 1 && t->i_await == MYTH_AWAIT_GRANT));
        assert(b->i_got >= 0 && b->i_got <= (b->i_granted >= 0 ? b->i_granted : b->i_asked));
        /* A granted block with all its bytes is off the pipeline. */
        assert(b->i_granted < 0 || b->i_got < b->i_granted);
        if (b->i_granted >= 0)
            i_owed += b->i_granted - b->i_got;
    }
    assert(i_owed == t->i_owed);
    assert(t->i_await != MYTH_AWAIT_GRANT ||
           (t->i_pipe > 0 && t->pipe[t->i_pipe - 1].i_granted < 0));
    /* The ends hold nothing. */
    if (t->i_mode == MYTH_MODE_ENDED || t->i_mode == MYTH_MODE_FAILED)
        assert(t->i_pipe == 0 && t->i_owed == 0 && t->i_await == MYTH_AWAIT_NONE);
    assert(t->i_hold == MYTH_HOLD_UNDECIDED || t->i_mode == MYTH_MODE_HOLDING);
#else
    (void)t;
#endif
}

/* The one setter of the mode: logs each change. An end forgets what the
 * pipeline still expected. */
static void SetMode(myth_transfer_t *t, zem_object_t *p_obj, enum myth_mode_e i_mode)
{
    if (t->i_mode == i_mode)
        return;
    msg_Dbg(p_obj, "%s", ModeLine(i_mode));
    t->i_mode = i_mode;
    t->i_hold = MYTH_HOLD_UNDECIDED;
    if (i_mode == MYTH_MODE_ENDED || i_mode == MYTH_MODE_FAILED) {
        t->i_pipe = 0;
        t->i_owed = 0;
        t->i_await = MYTH_AWAIT_NONE;
    }
}

static void Fail(myth_transfer_t *t, zem_object_t *p_obj, ssize_t i_error)
{
    t->i_error = i_error;
    SetMode(t, p_obj, MYTH_MODE_FAILED);
}

/* The engine starts afresh at the transfer's position: nothing asked,
 * nothing owed, no run. */
static void Restart(myth_transfer_t *t, zem_object_t *p_obj)
{
    SetMode(t, p_obj, MYTH_MODE_STREAMING);
    t->i_pipe = 0;
    t->i_owed = 0;
    t->i_await = MYTH_AWAIT_NONE;
    t->i_error = 0;
    t->b_data_ended = false;
    t->b_link_failed = false;
    t->b_tail = false;
    t->b_run = false;
    t->i_run_bytes = 0;
    t->pace.i_deadline = 0;
}

/* A new file transfer at the start of its file: the engine starts afresh,
 * with the first block's size, and that block is read only after its grant
 * (nothing has checked the accounting of this data connection yet; a
 * backend writes a block before its grant, so a larger first block would
 * wait on the data connection for a reader that waits for the grant). */
static void NewFile(myth_transfer_t *t, zem_object_t *p_obj, uint64_t i_size)
{
    Restart(t, p_obj);
    t->i_pos = 0;
    t->i_next = 0;
    t->b_sent = false;
    t->b_checked = false;
    t->b_size_grew = false;
    t->i_size = i_size;
    t->b_size_new = true;
}

static bool ReadsAhead(const myth_transfer_t *t)
{
    return myth_transfer_Forms(t)->b_read_ahead;
}

/* True while a failure of a connection is made good by connecting again:
 * the transfer connects again and no attempt is under way. */
static bool GoesAgain(const myth_transfer_t *t)
{
    return t->b_again && !t->b_in_again;
}

/* Why a connection failed, kept for the line that tells of connecting
 * again or of giving up; said at once as an error where nothing connects
 * again. */
static void Cause(myth_transfer_t *t, zem_object_t *p_obj, bool b_tell, const char *psz_fmt, ...)
    ZEM_FORMAT(4, 5);
static void Cause(myth_transfer_t *t, zem_object_t *p_obj, bool b_tell, const char *psz_fmt, ...)
{
    va_list ap;
    va_start(ap, psz_fmt);
    vsnprintf(t->sz_cause, sizeof(t->sz_cause), psz_fmt, ap);
    va_end(ap);
    t->b_link_failed = true;
    if (GoesAgain(t))
        msg_Dbg(p_obj, "%s", t->sz_cause);
    else if (b_tell)
        msg_Err(p_obj, "%s", t->sz_cause);
}

/* ---- the command connection ---- */

/* The command connection failed: nothing is sent on it again; said once. */
static void CommandLost(myth_transfer_t *t, zem_object_t *p_obj)
{
    if (t->b_cmd_lost)
        return;
    t->b_cmd_lost = true;
    if (GoesAgain(t))
        Cause(t, p_obj, true, "the command connection to the backend failed");
    else
        Cause(t, p_obj, true, "the command connection to the backend failed: the stream ends after "
                        "the bytes already granted");
}

/* Takes i_size as the file's size: a larger one is growth, which restarts
 * the patience of a run of zero grants. */
static void TakeSize(myth_transfer_t *t, uint64_t i_size)
{
    if (i_size == t->i_size)
        return;
    if (i_size > t->i_size) {
        t->b_size_grew = true;
        t->i_run_quiet = mdate();
    }
    t->i_size = i_size;
    t->b_size_new = true;
}

/* True, with the time of this refresh noted, when a size refresh is due:
 * only a recording with a record has one, only while the command
 * connection is in step, and only once more than its interval has passed
 * since the last. */
static bool RefreshDue(myth_transfer_t *t)
{
    if (t->psz_record == NULL || t->b_cmd_lost)
        return false;
    mtime_t i_interval = ReadsAhead(t) && t->i_pipe > 0 ? MYTH_SIZE_REFRESH_BUSY_US
                                                        : MYTH_SIZE_REFRESH_US;
    mtime_t i_now = mdate();
    mtime_t i_last = t->i_size_asked;
    /* now - last > interval, without the subtraction overflowing. */
    if (i_now <= i_last || (uint64_t)i_now - (uint64_t)i_last <= (uint64_t)i_interval)
        return false;
    t->i_size_asked = i_now;
    return true;
}

/* After the reply to REQUEST_SIZE on a run of zero or thin grants: the run
 * goes on while the recording is being written (as REQUEST_SIZE says; when
 * it gives no usable answer, while its size grew at the last refresh), has
 * grown within the patience, and is not older than its hard limit. */
static void Decide(myth_transfer_t *t, zem_object_t *p_obj, enum myth_written_e i_written)
{
    bool b_written = i_written == MYTH_WRITTEN_YES ||
                     (i_written == MYTH_WRITTEN_UNKNOWN && t->b_size_grew);
    mtime_t i_now = mdate();
    /* A clock that went back counts as no time passed. */
    mtime_t i_quiet = i_now > t->i_run_quiet ? i_now - t->i_run_quiet : 0;
    mtime_t i_run = i_now > t->i_run_start ? i_now - t->i_run_start : 0;
    if (b_written && i_quiet < MYTH_GROWTH_PATIENCE_US && i_run < MYTH_GROWTH_MOST_US) {
        t->i_hold = MYTH_HOLD_GO_ON;
        return;
    }
    /* A recording that was written to its end while the stream waited at
     * an earlier one has bytes beyond the grants: they are read before the
     * end, once for each place the stream stood (a backend that keeps
     * granting nothing there ends it). */
    uint64_t i_end = t->i_pos + (uint64_t)t->i_owed;
    if (i_written == MYTH_WRITTEN_NO && t->i_size > i_end &&
        (!t->b_tail || t->i_tail_from != i_end)) {
        msg_Dbg(p_obj, "the recording has stopped growing at %llu bytes: reading on to its end",
                (unsigned long long)t->i_size);
        t->b_tail = true;
        t->i_tail_from = i_end;
        t->b_run = false;
        SetMode(t, p_obj, MYTH_MODE_STREAMING);
        return;
    }
    msg_Dbg(p_obj, "the recording has stopped growing");
    t->b_run = false;
    /* The bytes owed are the last. */
    SetMode(t, p_obj, MYTH_MODE_DRAINING);
}

static void StartRun(myth_transfer_t *t, int i_bytes)
{
    t->b_run = true;
    t->i_run_start = t->i_run_quiet = mdate();
    t->i_run_bytes = i_bytes;
}

/* A whole block (its last byte at i_now, host clock): where blocks are
 * read ahead, its measures decide the size of the next request. */
static void Measured(myth_transfer_t *t, const myth_pipe_block_t *b, mtime_t i_now)
{
    if (!ReadsAhead(t))
        return;
    myth_block_t block;
    mtime_t i_start = b->i_start >= 0 ? b->i_start : i_now;
    block.i_asked = b->i_asked;
    block.i_granted = b->i_granted;
    block.i_first_us = b->i_first >= i_start ? b->i_first - i_start : 0;
    block.i_total_us = i_now - i_start > block.i_first_us ? i_now - i_start : block.i_first_us;
    t->i_next = Rescaled(t->i_next, b->i_asked, myth_block_Next(&block), t->i_sent);
}

/* The data connection ended with i_owing granted bytes still to come: a
 * short stream, not its end. */
static void ClosedOwing(myth_transfer_t *t, zem_object_t *p_obj, long long i_owing)
{
    Cause(t, p_obj, true, "the backend closed the data connection with %lld granted bytes still to come",
          i_owing);
    Fail(t, p_obj, -1);
}

/* A grant of i_grant bytes for the block in flight (the last of the
 * pipeline) came. */
static void Granted(myth_transfer_t *t, zem_object_t *p_obj, int i_grant)
{
    myth_pipe_block_t *b = &t->pipe[t->i_pipe - 1];
    const myth_forms_t *f = myth_transfer_Forms(t);
    msg_Dbg(p_obj, "i_will_receive %d", i_grant);
    t->i_await = MYTH_AWAIT_NONE;
    if (i_grant > b->i_asked) {
        msg_Err(p_obj, "the backend granted %d bytes of the %d asked for", i_grant, b->i_asked);
        Fail(t, p_obj, -1);
        return;
    }
    int i_granted = i_grant > 0 ? i_grant : 0;
    if (b->i_got > i_granted) {
        msg_Err(p_obj, "the backend sent %d bytes on the data connection beyond its grant",
                b->i_got - i_granted);
        Fail(t, p_obj, -1);
        return;
    }
    b->i_granted = i_granted;
    t->i_owed += i_granted - b->i_got;
    if (b->i_got == i_granted) {
        /* Complete already (or empty): its measures are those of now. */
        if (i_granted > 0)
            Measured(t, b, mdate());
        t->i_pipe--;
    }
    if (t->b_data_ended && t->i_owed > 0) {
        ClosedOwing(t, p_obj, t->i_owed);
        return;
    }

    /* The recording's growth: a grant that is not thin ends a run of zero
     * or thin grants; a zero or a thin one on a run holds the next request
     * until what REQUEST_SIZE says is known and nothing is owed. */
    if (i_grant <= 0 && !f->b_request_size) {
        SetMode(t, p_obj, MYTH_MODE_DRAINING);
        return;
    }
    if (i_grant < 0) {
        SetMode(t, p_obj, MYTH_MODE_DRAINING);
        return;
    }
    if (!f->b_request_size) {
        t->b_run = false;
        return;
    }
    int i_run = t->b_run ? t->i_run_bytes : 0;
    if (i_granted > 0 && i_granted >= MYTH_GRANT_THIN - i_run) {
        t->b_run = false;
        t->i_run_bytes = 0;
        return;
    }
    if (i_granted > 0 && !t->b_run) {
        /* The first thin grant starts a run without asking anything. */
        StartRun(t, i_granted);
        return;
    }
    if (!t->b_run)
        StartRun(t, 0);
    else
        t->i_run_bytes += i_granted;
    if (t->i_mode == MYTH_MODE_STREAMING)
        SetMode(t, p_obj, MYTH_MODE_HOLDING);
}

/* Reads the awaited reply, which is there or comes within the pace. */
static void TakeReply(myth_transfer_t *t, zem_object_t *p_obj)
{
    enum myth_await_e i_await = t->i_await;
    t->i_await = MYTH_AWAIT_NONE;
    switch (i_await) {
    case MYTH_AWAIT_NONE:
        return;
    case MYTH_AWAIT_GRANT: {
        int i_grant = 0;
        t->i_await = MYTH_AWAIT_GRANT;
        if (myth_cmd_BlockGrant(p_obj, t->fd_cmd, &i_grant) != 0) {
            /* The block is lost as its reply is; the bytes already
             * granted are still the host's. */
            CommandLost(t, p_obj);
            msg_Dbg(p_obj, "i_will_receive 0");
            myth_pipe_block_t *b = &t->pipe[t->i_pipe - 1];
            t->i_await = MYTH_AWAIT_NONE;
            if (b->i_got > 0) {
                /* Bytes of a block whose grant never came: nothing says
                 * they were the file's. */
                Cause(t, p_obj, true, "the grant of %d bytes already read did not come",
                      b->i_got);
                Fail(t, p_obj, -1);
                return;
            }
            t->i_pipe--;
            SetMode(t, p_obj, MYTH_MODE_DRAINING);
            return;
        }
        Granted(t, p_obj, i_grant);
        return;
    }
    case MYTH_AWAIT_SIZE: {
        uint64_t i_size = 0;
        int i_ret = myth_cmd_RecordingSizeReply(p_obj, t->fd_cmd, myth_transfer_Forms(t), &i_size);
        if (i_ret < 0) {
            CommandLost(t, p_obj);
            if (t->i_mode == MYTH_MODE_STREAMING)
                SetMode(t, p_obj, MYTH_MODE_DRAINING);
        }
        if (i_ret != 0)
            return;
        t->b_size_grew = false;
        TakeSize(t, i_size);
        return;
    }
    case MYTH_AWAIT_WRITTEN: {
        enum myth_written_e i_written = MYTH_WRITTEN_UNKNOWN;
        uint64_t i_size = 0;
        if (myth_cmd_SizeRequestReply(p_obj, t->fd_cmd, &i_written, &i_size) != 0) {
            CommandLost(t, p_obj);
            i_written = MYTH_WRITTEN_UNKNOWN;
        } else if (i_size > 0) {
            TakeSize(t, i_size);
        }
        if (t->i_mode == MYTH_MODE_HOLDING)
            Decide(t, p_obj, i_written);
        return;
    }
    }
}

/* Waits for the awaited reply (by the pace's deadline) and takes it. A
 * reply that does not come in time is a lost one. */
static void AwaitReply(myth_transfer_t *t, zem_object_t *p_obj)
{
    if (t->i_await == MYTH_AWAIT_NONE)
        return;
    if (t->pace.i_deadline == 0)
        myth_pace_Start(p_obj, &t->pace);
    const int fds[1] = {t->fd_cmd};
    if (net_WaitBefore(p_obj, fds, 1, t->pace.i_deadline) < 0 && zem_testcancel()) {
        /* The thread is being cancelled: the read fails. */
        Fail(t, p_obj, -1);
        return;
    }
    /* A reply that did not come in time is lost: the socket is marked
     * failed, so its read fails at once. */
    TakeReply(t, p_obj);
}

/* Sends one block request of i_size bytes and puts the block at the back
 * of the pipeline. False when the command connection failed. */
static bool SendRequest(myth_transfer_t *t, zem_object_t *p_obj, int i_size)
{
    msg_Dbg(p_obj, "REQUEST_BLOCK %d", i_size);
    if (myth_cmd_SendBlockRequest(p_obj, t->fd_cmd, t->myth.file_transfer_id, i_size) != 0) {
        CommandLost(t, p_obj);
        return false;
    }
    myth_pipe_block_t *b = &t->pipe[t->i_pipe];
    b->i_asked = i_size;
    b->i_granted = -1;
    b->i_got = 0;
    /* The data connection is free for it now when nothing is ahead of it;
     * else from the end of the block before. */
    b->i_start = t->i_pipe == 0 ? mdate() : -1;
    b->i_first = -1;
    t->i_pipe++;
    t->i_sent = i_size;
    t->i_await = MYTH_AWAIT_GRANT;
    t->b_sent = true;
    /* The window of the pace runs on across requests: a backend that
     * answers each one just inside the time limit with a few bytes does not
     * keep a stream alive below the floor. */
    if (t->pace.i_deadline == 0)
        myth_pace_Start(p_obj, &t->pace);
    return true;
}

/* True while the accounting of the data connection was checked recently
 * enough to ask ahead of the bytes. */
static bool Checked(const myth_transfer_t *t)
{
    if (!t->b_checked)
        return false;
    mtime_t i_now = mdate();
    return i_now >= t->i_checked && i_now - t->i_checked < MYTH_PIPE_CHECK_US;
}

/* True when the next block request may go now (no reply awaited). */
static bool MayAsk(const myth_transfer_t *t)
{
    if (t->i_mode != MYTH_MODE_STREAMING || t->b_cmd_lost || t->b_data_ended)
        return false;
    if (t->i_pipe == 0)
        return true;
    if (t->i_pipe >= MYTH_PIPE_MOST)
        return false;
    if (!ReadsAhead(t))
        return t->i_owed <= MYTH_REFILL_AT && !t->b_refilled;
    return Checked(t) && t->i_owed + t->i_next <= MYTH_OWED_MOST;
}

/* Sends the size refresh that is due; the forms that do not read ahead
 * take its reply at once. As Advance returns. */
static bool SendRefresh(myth_transfer_t *t, zem_object_t *p_obj)
{
    if (myth_cmd_SendRecordingQuery(p_obj, t->fd_cmd, t->psz_record) != 0) {
        CommandLost(t, p_obj);
        if (t->i_mode == MYTH_MODE_STREAMING)
            SetMode(t, p_obj, MYTH_MODE_DRAINING);
        return false;
    }
    t->i_await = MYTH_AWAIT_SIZE;
    if (ReadsAhead(t))
        return true;
    AwaitReply(t, p_obj);
    return false;
}

/* Sends what the accounting allows while no reply is awaited: the next
 * block request, a size refresh that is due, REQUEST_SIZE on a run, the
 * pause of a run, the end of a drain. The forms that do not read ahead
 * take each reply at once. False when the mode changed (the caller looks
 * again). */
static bool Advance(myth_transfer_t *t, zem_object_t *p_obj)
{
    if (t->i_await != MYTH_AWAIT_NONE)
        return true;
    enum myth_mode_e i_mode = t->i_mode;
    /* Where blocks are asked ahead, a refresh that is due goes first: the
     * next request may always go, and would starve it. */
    if (ReadsAhead(t) && t->i_mode != MYTH_MODE_HOLDING && RefreshDue(t))
        return SendRefresh(t, p_obj);
    if (MayAsk(t)) {
        if (t->i_pipe == 0) {
            /* Bytes already waiting belong to no request. */
            if (!t->b_cmd_lost && myth_BytesWaiting(t->fd_data)) {
                msg_Err(p_obj, "the backend sent bytes on the data connection that it had not "
                               "granted");
                Fail(t, p_obj, -1);
                return false;
            }
            if (t->b_sent) {
                t->i_checked = mdate();
                t->b_checked = true;
            }
        }
        if (t->i_next == 0)
            t->i_next = MYTH_BLOCK_FIRST;
        int i_size = ReadsAhead(t) ? t->i_next : MYTH_REQUEST_LEN;
        t->b_refilled = true;
        if (!SendRequest(t, p_obj, i_size)) {
            if (t->i_pipe == 0 || !ReadsAhead(t))
                msg_Dbg(p_obj, "i_will_receive 0");
            SetMode(t, p_obj, MYTH_MODE_DRAINING);
            return false;
        }
        if (ReadsAhead(t))
            return true;
        /* Block by block: the grant first, then a refresh that is due. */
        AwaitReply(t, p_obj);
        if (t->i_mode != i_mode)
            return false;
    }
    if (t->i_mode == MYTH_MODE_HOLDING) {
        if (t->i_hold == MYTH_HOLD_UNDECIDED) {
            if (t->b_cmd_lost ||
                myth_cmd_SendSizeRequest(p_obj, t->fd_cmd, t->myth.file_transfer_id) != 0) {
                CommandLost(t, p_obj);
                Decide(t, p_obj, MYTH_WRITTEN_UNKNOWN);
                return false;
            }
            t->i_await = MYTH_AWAIT_WRITTEN;
            if (!ReadsAhead(t))
                AwaitReply(t, p_obj);
            return t->i_mode == i_mode;
        }
        if (t->i_pipe == 0) {
            /* A cancellation point: once the thread is cancelled the wait
             * returns at once and the next request fails. */
            mwait(mdate() + MYTH_GROWTH_POLL_US);
            SetMode(t, p_obj, MYTH_MODE_STREAMING);
            /* The pause waited for the recording, not for bytes due. */
            t->pace.i_deadline = 0;
            return false;
        }
    }
    if (t->i_pipe == 0 && t->i_mode == MYTH_MODE_DRAINING) {
        /* Every granted byte is read and nothing more is asked: a byte
         * still on the data connection is beyond the grants, and the bytes
         * before it were the file's shifted by as many. */
        if (!t->b_data_ended && !t->b_link_failed && t->fd_data != MYTH_NO_SOCKET &&
            myth_BytesWaiting(t->fd_data)) {
            msg_Err(p_obj, "the backend sent bytes on the data connection beyond its grants");
            Fail(t, p_obj, -1);
            return false;
        }
        SetMode(t, p_obj, MYTH_MODE_ENDED);
        return false;
    }
    if (t->i_pipe == 0 && t->i_mode == MYTH_MODE_STREAMING) {
        /* Nothing can be asked (the command connection failed, or the data
         * connection ended): the end. */
        if (t->b_data_ended) {
            Cause(t, p_obj, true, "the backend closed the data connection");
            Fail(t, p_obj, 0);
        } else {
            SetMode(t, p_obj, MYTH_MODE_DRAINING);
        }
        return false;
    }
    if (RefreshDue(t))
        return SendRefresh(t, p_obj);
    return true;
}

/* ---- connecting again ---- */

/* True when the transfer's end came from a failed connection that it
 * connects again for. */
static bool MayGoAgain(const myth_transfer_t *t)
{
    return GoesAgain(t) && (t->b_link_failed || t->b_cmd_lost) && t->psz_cmd_host != NULL &&
           t->psz_file_host != NULL && t->psz_file_path != NULL && !zem_testcancel();
}

/* Takes a copy of psz (null: none) into *ppsz, unless it is that text
 * already. False on lack of memory (*ppsz is then null). */
static bool Keep(char **ppsz, const char *psz)
{
    if (*ppsz == psz)
        return true;
    char *psz_copy = psz != NULL ? strdup(psz) : NULL;
    free(*ppsz);
    *ppsz = psz_copy;
    return psz == NULL || psz_copy != NULL;
}

static void KeepFile(myth_transfer_t *t, const char *psz_host, int i_port, const char *psz_path,
                     const char *psz_group)
{
    if (!Keep(&t->psz_file_host, psz_host) || !Keep(&t->psz_file_path, psz_path) ||
        !Keep(&t->psz_file_group, psz_group)) {
        /* Without all of them there is no connecting again. */
        Keep(&t->psz_file_host, NULL);
    }
    t->i_file_port = i_port;
}

/* Closes both connections without a word: what they carried is lost. */
static void Drop(myth_transfer_t *t)
{
    if (t->fd_data != MYTH_NO_SOCKET)
        closesocket(t->fd_data);
    if (t->fd_cmd != MYTH_NO_SOCKET)
        closesocket(t->fd_cmd);
    t->fd_data = MYTH_NO_SOCKET;
    t->fd_cmd = MYTH_NO_SOCKET;
    t->b_data_ahead = false;
}

/* Connects both connections again, announces the file again and moves the
 * new transfer to byte i_pos: attempts with a growing pause before each,
 * within the bounds of MYTH_AGAIN_* counted from the last byte delivered.
 * The first attempt since then is told as a warning, a failure at the
 * bounds as an error; the transfer is FAILED then. True once the new
 * transfer stands at i_pos. */
static bool Again(myth_transfer_t *t, zem_object_t *p_obj, uint64_t i_pos)
{
    /* The texts of the places are the transfer's own, which the moves
     * below keep as they are. */
    zem_url_t url;
    memset(&url, 0, sizeof(url));
    url.psz_host = t->psz_cmd_host;
    url.i_port = t->i_cmd_port;
    t->b_in_again = true;
    bool b_back = false;
    mtime_t i_now = mdate();
    if (t->i_tries == 0)
        t->i_tries_since = i_now;
    for (bool b_first = true; !b_back && t->i_tries < MYTH_AGAIN_TRIES && !zem_testcancel();
         b_first = false) {
        mtime_t i_spent = i_now > t->i_tries_since ? i_now - t->i_tries_since : 0;
        if (i_spent >= MYTH_AGAIN_MOST_US)
            break;
        if (b_first)
            msg_Warn(p_obj, "%s: connecting to %s:%d again to go on at byte %llu", t->sz_cause,
                     t->psz_cmd_host, t->i_cmd_port, (unsigned long long)i_pos);
        mtime_t i_pause = MYTH_AGAIN_FIRST_US << t->i_tries;
        if (i_pause > MYTH_AGAIN_LONGEST_US)
            i_pause = MYTH_AGAIN_LONGEST_US;
        if (i_pause > MYTH_AGAIN_MOST_US - i_spent)
            i_pause = MYTH_AGAIN_MOST_US - i_spent;
        t->i_tries++;
        Drop(t);
        /* A cancellation point: a cancelled thread goes on at once and
         * every connect fails. */
        mwait(i_now + i_pause);
        msg_Dbg(p_obj, "connecting again (attempt %d of %d)", t->i_tries, MYTH_AGAIN_TRIES);
        b_back = !zem_testcancel() && myth_transfer_OpenCommands(t, p_obj, &url) == 0 &&
                 myth_transfer_OpenFile(t, p_obj, t->psz_file_host, t->i_file_port,
                                        t->psz_file_path, t->psz_file_group, i_pos, false) == 0;
        i_now = mdate();
    }
    t->b_in_again = false;
    if (b_back) {
        t->i_pos = i_pos;
        t->i_since_again = 0;
        msg_Dbg(p_obj, "connected again at byte %llu", (unsigned long long)i_pos);
        return true;
    }
    mtime_t i_spent = i_now > t->i_tries_since ? i_now - t->i_tries_since : 0;
    msg_Err(p_obj, "the backend at %s:%d could not be reached again (%d attempts in %lld s): %s",
            t->psz_cmd_host, t->i_cmd_port, t->i_tries, (long long)(i_spent / 1000000),
            t->sz_cause);
    Drop(t);
    Fail(t, p_obj, -1);
    /* No attempt follows this failure: the stream ends here. */
    t->b_again = false;
    return false;
}

/* ---- the data connection ---- */

/* Puts i_read bytes just read on the blocks of the pipeline in order. */
static void Received(myth_transfer_t *t, size_t i_read)
{
    mtime_t i_now = 0;
    int k = 0;
    while (i_read > 0 && k < t->i_pipe) {
        myth_pipe_block_t *b = &t->pipe[k];
        int i_due = (b->i_granted >= 0 ? b->i_granted : b->i_asked) - b->i_got;
        size_t i_take = i_read < (size_t)i_due ? i_read : (size_t)i_due;
        if (i_take > 0 && b->i_first < 0 && ReadsAhead(t)) {
            if (i_now == 0)
                i_now = mdate();
            b->i_first = i_now;
        }
        b->i_got += (int)i_take;
        i_read -= i_take;
        if (b->i_granted >= 0) {
            t->i_owed -= (long long)i_take;
            if (b->i_got == b->i_granted) {
                if (ReadsAhead(t)) {
                    if (i_now == 0)
                        i_now = mdate();
                    Measured(t, b, i_now);
                }
                memmove(&t->pipe[k], &t->pipe[k + 1], (size_t)(t->i_pipe - k - 1) * sizeof(*b));
                t->i_pipe--;
                if (k < t->i_pipe && t->pipe[k].i_start < 0)
                    t->pipe[k].i_start = i_now != 0 ? i_now : mdate();
                continue;
            }
        }
        k++;
    }
}

/* The bytes the data connection may be read for now: those granted, and,
 * from the forms that read ahead on, as many as the block in flight asked
 * for (a backend may send them before their grant, and some stall until
 * they are read) once the accounting has been checked: the first block's
 * bytes are read only after its grant. */
static long long Readable(const myth_transfer_t *t)
{
    long long i_can = t->i_owed;
    if (t->i_await == MYTH_AWAIT_GRANT && ReadsAhead(t) && Checked(t) && !t->b_data_ended) {
        const myth_pipe_block_t *b = &t->pipe[t->i_pipe - 1];
        i_can += b->i_asked - b->i_got;
    }
    return i_can;
}

/* One read of the data connection for up to i_len of the i_can bytes it
 * may give, into p_buffer, waiting on the command connection too while a
 * reply is awaited and no granted byte is owed. The bytes read; 0 when a
 * reply came first (taken) or the stream's mode changed. */
static ssize_t ReadData(myth_transfer_t *t, zem_object_t *p_obj, uint8_t *p_buffer, size_t i_len,
                        long long i_can)
{
    size_t i_want = i_len < (unsigned long long)i_can ? i_len : (size_t)i_can;
    if (t->pace.i_deadline == 0)
        myth_pace_Start(p_obj, &t->pace);
    if (t->i_await != MYTH_AWAIT_NONE) {
        /* A reply looked at every MYTH_LOOK_BYTES, and whenever the data
         * connection has nothing now. */
        bool b_look = t->i_since_look >= MYTH_LOOK_BYTES || t->i_await != MYTH_AWAIT_GRANT;
        if (!b_look && t->i_owed == 0 && !myth_BytesWaiting(t->fd_data))
            b_look = true;
        if (b_look) {
            t->i_since_look = 0;
            if (myth_Pending(t->fd_cmd)) {
                TakeReply(t, p_obj);
                return 0;
            }
            if (t->i_owed == 0) {
                /* Only early bytes: whichever comes first. */
                const int fds[2] = {t->fd_data, t->fd_cmd};
                int i_ready = net_WaitBefore(p_obj, fds, 2, t->pace.i_deadline);
                if (i_ready < 0) {
                    /* Nothing came in time: the grant is lost as a lost
                     * reply is. */
                    TakeReply(t, p_obj);
                    return 0;
                }
                if (i_ready & 2) {
                    TakeReply(t, p_obj);
                    return 0;
                }
            }
        }
    }
    ssize_t i_read = net_ReadBefore(p_obj, t->fd_data, p_buffer, i_want, t->pace.i_deadline);
    if (i_read > (ssize_t)i_want)
        i_read = -1; /* a host read that claims more than asked is a failure */
    if (!ReadsAhead(t))
        msg_Dbg(p_obj, "i_read %d", (int)i_read);
    if (i_read == 0 && t->i_owed == 0 && t->i_await == MYTH_AWAIT_GRANT) {
        /* The data connection ended before the grant came: the grant still
         * tells whether the bytes that came were all of the block. */
        t->b_data_ended = true;
        return 0;
    }
    if (i_read <= 0) {
        if (i_read == 0) {
            ClosedOwing(t, p_obj, t->i_owed);
        } else {
            Cause(t, p_obj, false, "the data connection to the backend failed");
            Fail(t, p_obj, -1);
        }
        return 0;
    }
    myth_pace_Count(p_obj, &t->pace, (size_t)i_read);
    t->i_since_look += (size_t)i_read;
    Received(t, (size_t)i_read);
    return i_read;
}

ssize_t myth_transfer_Read(myth_transfer_t *t, zem_object_t *p_obj, uint8_t *p_buffer,
                           size_t i_len, enum myth_end_e *pi_end)
{
    *pi_end = MYTH_END_NONE;
    if (i_len == 0)
        return 0;
    t->b_refilled = false;
    /* The pace counts the time the engine waits, not the time the host
     * spent away between reads: its window moves on by that. */
    if (t->pace.i_deadline != 0 && t->i_pace_left != 0)
        t->pace.i_deadline += net_Deadline(p_obj) - t->i_pace_left;
    for (;;) {
        CheckInvariants(t);
        bool b_end = t->i_mode == MYTH_MODE_FAILED || t->i_mode == MYTH_MODE_ENDED;
        if (b_end && MayGoAgain(t) && Again(t, p_obj, t->i_pos))
            continue;
        if (t->i_mode == MYTH_MODE_FAILED) {
            *pi_end = MYTH_END_FAILED;
            return t->i_error;
        }
        if (t->i_mode == MYTH_MODE_ENDED) {
            *pi_end = MYTH_END_ENDED;
            return 0;
        }
        if (!Advance(t, p_obj))
            continue;
        long long i_can = Readable(t);
        if (i_can > 0) {
            ssize_t i_read = ReadData(t, p_obj, p_buffer, i_len, i_can);
            if (i_read > 0) {
                if (!ReadsAhead(t))
                    msg_Dbg(p_obj, "i_data_to_be_read %lld", t->i_owed);
                CheckInvariants(t);
                t->i_pos += (uint64_t)i_read;
                /* Progress is MYTH_AGAIN_PROGRESS bytes since the latest
                 * attempt: a trickle, or a backend that falls short of
                 * every other grant, fails each new connection again. */
                t->i_since_again += (uint64_t)i_read;
                if (t->i_since_again >= MYTH_AGAIN_PROGRESS)
                    t->i_tries = 0;
                t->i_pace_left = net_Deadline(p_obj);
                return i_read;
            }
            continue;
        }
        if (t->i_await != MYTH_AWAIT_NONE) {
            AwaitReply(t, p_obj);
            continue;
        }
        /* Nothing owed, nothing awaited: Advance always sends something
         * or changes the mode then, so this is never reached. */
        assert(false);
        Fail(t, p_obj, -1);
    }
}

/* ---- moving ---- */

/* Takes the awaited reply, if any, and reads and drops every byte owed,
 * so that the next byte on the data connection follows what comes next.
 * False when the data connection ended or failed first (the transfer is
 * then FAILED). */
static bool Settle(myth_transfer_t *t, zem_object_t *p_obj, bool b_drop)
{
    uint8_t buf[MYTH_DRAIN_CHUNK];
    while (t->i_mode != MYTH_MODE_FAILED) {
        if (t->i_await != MYTH_AWAIT_NONE) {
            long long i_can = Readable(t);
            if (b_drop && i_can > 0) {
                ReadData(t, p_obj, buf, sizeof(buf), i_can);
                continue;
            }
            AwaitReply(t, p_obj);
            continue;
        }
        if (!b_drop || t->i_owed == 0)
            break;
        ReadData(t, p_obj, buf, sizeof(buf), t->i_owed);
    }
    CheckInvariants(t);
    return t->i_mode != MYTH_MODE_FAILED;
}

int myth_transfer_Seek(myth_transfer_t *t, zem_object_t *p_obj, int64_t i_pos)
{
    if (i_pos < 0)
        return ZEM_EGENERIC;
    /* A transfer whose connection failed moves by connecting again. */
    if (t->i_mode == MYTH_MODE_FAILED || t->i_mode == MYTH_MODE_ENDED) {
        if (MayGoAgain(t))
            return Again(t, p_obj, (uint64_t)i_pos) ? 0 : ZEM_EGENERIC;
    }
    if (!myth_transfer_Leave(t, p_obj)) {
        if (MayGoAgain(t))
            return Again(t, p_obj, (uint64_t)i_pos) ? 0 : ZEM_EGENERIC;
        msg_Err(p_obj, "the data connection ended before the old position was left");
        Fail(t, p_obj, -1);
        return ZEM_EGENERIC;
    }
    int i_seek = t->b_cmd_lost ? MYTH_SEEK_LOST
                               : myth_cmd_Seek(p_obj, t->fd_cmd, myth_transfer_Forms(t),
                                               t->myth.file_transfer_id, i_pos);
    if (i_seek != 0) {
        /* A reply that did not come says nothing of where the transfer
         * stands: the seek fails as a refused one does, unless a new
         * transfer can be moved there instead. */
        if (i_seek == MYTH_SEEK_LOST) {
            CommandLost(t, p_obj);
            if (MayGoAgain(t))
                return Again(t, p_obj, (uint64_t)i_pos) ? 0 : ZEM_EGENERIC;
        }
        msg_Err(p_obj, "the backend could not seek to %lld", (long long)i_pos);
        Fail(t, p_obj, -1);
        return ZEM_EGENERIC;
    }
    t->i_pos = (uint64_t)i_pos;
    Restart(t, p_obj);
    return 0;
}

void myth_transfer_CommandsLost(myth_transfer_t *t, zem_object_t *p_obj)
{
    CommandLost(t, p_obj);
}

bool myth_transfer_Leave(myth_transfer_t *t, zem_object_t *p_obj)
{
    if (t->i_mode == MYTH_MODE_FAILED)
        return false;
    myth_pace_Start(p_obj, &t->pace);
    return Settle(t, p_obj, true);
}

int myth_transfer_Commands(myth_transfer_t *t, zem_object_t *p_obj)
{
    if (t->fd_cmd == MYTH_NO_SOCKET)
        return MYTH_NO_SOCKET;
    Settle(t, p_obj, false);
    return t->b_cmd_lost ? MYTH_NO_SOCKET : t->fd_cmd;
}

bool myth_transfer_AskWritten(myth_transfer_t *t, zem_object_t *p_obj,
                              enum myth_written_e *pi_written, uint64_t *pi_size)
{
    int fd = myth_transfer_Commands(t, p_obj);
    if (fd == MYTH_NO_SOCKET || t->fd_data == MYTH_NO_SOCKET ||
        !myth_transfer_Forms(t)->b_request_size)
        return false;
    if (myth_cmd_RequestSize(p_obj, fd, t->myth.file_transfer_id, pi_written, pi_size) != 0) {
        CommandLost(t, p_obj);
        return false;
    }
    if (*pi_size > 0)
        TakeSize(t, *pi_size);
    return true;
}

bool myth_transfer_NewSize(myth_transfer_t *t, uint64_t *pi_size)
{
    if (!t->b_size_new)
        return false;
    t->b_size_new = false;
    *pi_size = t->i_size;
    return true;
}

/* ---- connections ---- */

/* A url record of the file (borrowed texts). */
static zem_url_t FileUrl(const char *psz_host, int i_port, const char *psz_path)
{
    zem_url_t url;
    memset(&url, 0, sizeof(url));
    url.psz_host = (char *)psz_host;
    url.i_port = i_port;
    url.psz_path = (char *)psz_path;
    return url;
}


void myth_transfer_Init(myth_transfer_t *t, int i_version)
{
    memset(t, 0, sizeof(*t));
    t->myth.myth_proto_version = i_version;
    t->fd_cmd = MYTH_NO_SOCKET;
    t->fd_data = MYTH_NO_SOCKET;
}

void myth_transfer_SetAgain(myth_transfer_t *t, bool b_again)
{
    t->b_again = b_again;
}

void myth_transfer_Close(myth_transfer_t *t)
{
    Drop(t);
    free(t->psz_record);
    t->psz_record = NULL;
    Keep(&t->psz_cmd_host, NULL);
    Keep(&t->psz_file_host, NULL);
    Keep(&t->psz_file_path, NULL);
    Keep(&t->psz_file_group, NULL);
    t->b_again = false;
    t->i_mode = MYTH_MODE_STREAMING;
    t->i_pipe = 0;
    t->i_owed = 0;
    t->i_await = MYTH_AWAIT_NONE;
}

const myth_forms_t *myth_transfer_Forms(const myth_transfer_t *t)
{
    return myth_forms_Spoken(t->myth.myth_proto_version);
}

int myth_transfer_OpenCommands(myth_transfer_t *t, zem_object_t *p_obj, zem_url_t *url)
{
    int fd = myth_Connect(p_obj, &t->myth, url, false);
    if (fd == MYTH_NO_SOCKET)
        return ZEM_EGENERIC;
    if (t->fd_cmd != MYTH_NO_SOCKET)
        closesocket(t->fd_cmd);
    t->fd_cmd = fd;
    t->b_cmd_lost = false;
    if (!Keep(&t->psz_cmd_host, url->psz_host))
        msg_Warn(p_obj, "out of memory: a failed connection will not be made again");
    t->i_cmd_port = url->i_port;
    return 0;
}

void myth_transfer_CloseFile(myth_transfer_t *t, zem_object_t *p_obj, bool b_done)
{
    if (t->fd_data == MYTH_NO_SOCKET)
        return;
    /* The command connection stays in step: its awaited reply is taken,
     * the bytes owed go with the data connection. */
    Settle(t, p_obj, false);
    if (b_done && !t->b_cmd_lost)
        myth_cmd_TransferDone(p_obj, t->fd_cmd, t->myth.file_transfer_id);
    closesocket(t->fd_data);
    t->fd_data = MYTH_NO_SOCKET;
    Restart(t, p_obj);
}

int myth_transfer_OpenFile(myth_transfer_t *t, zem_object_t *p_obj, const char *psz_host,
                           int i_port, const char *psz_path, const char *psz_group,
                           uint64_t i_offset, bool b_done)
{
    myth_transfer_CloseFile(t, p_obj, b_done);
    zem_url_t url = FileUrl(psz_host, i_port, psz_path);
    uint64_t i_size = 0;
    int fd = myth_ConnectAs(p_obj, &t->myth, &url, MYTH_ROLE_TRANSFER, psz_group, &i_size);
    if (fd == MYTH_NO_SOCKET)
        return ZEM_EGENERIC;
    t->fd_data = fd;
    KeepFile(t, psz_host, i_port, psz_path, psz_group);
    NewFile(t, p_obj, i_size);
    if (i_offset > 0 && myth_transfer_Seek(t, p_obj, (int64_t)i_offset) != 0)
        return ZEM_EGENERIC;
    return 0;
}

void myth_transfer_GoOn(myth_transfer_t *t, zem_object_t *p_obj)
{
    if (t->i_mode == MYTH_MODE_ENDED)
        Restart(t, p_obj);
}

void myth_transfer_StartFile(myth_transfer_t *t, zem_object_t *p_obj, const char *psz_host,
                             int i_port, const char *psz_path, const char *psz_group)
{
    if (t->fd_data != MYTH_NO_SOCKET)
        return;
    zem_url_t url = FileUrl(psz_host, i_port, psz_path);
    t->fd_data = myth_ConnectTransferAhead(p_obj, &t->myth, &url, psz_group);
    t->b_data_ahead = t->fd_data != MYTH_NO_SOCKET;
}

int myth_transfer_FinishFile(myth_transfer_t *t, zem_object_t *p_obj, const char *psz_host,
                             int i_port, const char *psz_path, const char *psz_group)
{
    if (t->b_data_ahead) {
        t->b_data_ahead = false;
        zem_url_t url = FileUrl(psz_host, i_port, psz_path);
        uint64_t i_size = 0;
        int i_ret = myth_ConnectTransferFinish(p_obj, &t->myth, &url, t->fd_data, &i_size);
        if (i_ret == 0) {
            KeepFile(t, psz_host, i_port, psz_path, psz_group);
            NewFile(t, p_obj, i_size);
            return 0;
        }
        closesocket(t->fd_data);
        t->fd_data = MYTH_NO_SOCKET;
        /* Only a refusal is answered the plain way, with the version the
         * backend named; a handshake that failed fails the move. */
        if (i_ret < 0)
            return ZEM_EGENERIC;
    }
    return myth_transfer_OpenFile(t, p_obj, psz_host, i_port, psz_path, psz_group, 0, false);
}

bool myth_transfer_SetRecord(myth_transfer_t *t, const char *psz_name, bool b_later)
{
    free(t->psz_record);
    t->psz_record = psz_name != NULL ? strdup(psz_name) : NULL;
    t->i_size_asked = b_later ? mdate() : 0;
    return psz_name == NULL || t->psz_record != NULL;
}

int myth_transfer_ReadHead(myth_transfer_t *t, zem_object_t *p_obj, zem_url_t *url,
                           uint8_t *p_buf, int i_len)
{
    int fd_cmd = myth_transfer_Commands(t, p_obj);
    if (fd_cmd == MYTH_NO_SOCKET)
        return 0;
    /* The copy keeps the transfer's own id and version untouched. */
    myth_sys_t head = t->myth;
    myth_socket_guard fd(myth_Connect(p_obj, &head, url, true));
    if (fd.fd == MYTH_NO_SOCKET)
        return 0;
    int i_granted = 0;
    if (myth_cmd_RequestBlock(p_obj, fd_cmd, head.file_transfer_id, i_len, &i_granted) != 0 ||
        i_granted <= 0)
        return 0;
    if (i_granted > i_len)
        i_granted = i_len;
    ssize_t i_read = net_Read(p_obj, fd.fd, NULL, p_buf, (size_t)i_granted, true);
    return i_read > 0 && i_read <= i_granted ? (int)i_read : 0;
}

/* ---- for tests ---- */

void myth_transfer_Pretend(myth_transfer_t *t, int i_owed, bool b_ending)
{
    t->i_pipe = 0;
    t->i_owed = 0;
    t->i_await = MYTH_AWAIT_NONE;
    if (i_owed > 0) {
        myth_pipe_block_t *b = &t->pipe[0];
        b->i_asked = i_owed;
        b->i_granted = i_owed;
        b->i_got = 0;
        b->i_start = -1;
        b->i_first = -1;
        t->i_pipe = 1;
        t->i_owed = i_owed;
    }
    t->i_mode = b_ending ? MYTH_MODE_DRAINING : MYTH_MODE_STREAMING;
    t->i_hold = MYTH_HOLD_UNDECIDED;
}

long long myth_transfer_Owed(const myth_transfer_t *t)
{
    return t->i_owed;
}

bool myth_transfer_Ending(const myth_transfer_t *t)
{
    return t->i_mode == MYTH_MODE_DRAINING || t->i_mode == MYTH_MODE_ENDED;
}

/* ---- one exact block, for a reader that jumps ---- */

int myth_transfer_ReadBlock(myth_transfer_t *t, zem_object_t *p_obj, uint8_t *p_buf, int i_len)
{
    if (i_len <= 0 || t->fd_data == MYTH_NO_SOCKET || !myth_transfer_Leave(t, p_obj))
        return -1;
    if (t->b_cmd_lost)
        return -1;
    /* Never past the size known: a backend that waits at the end of a
     * recording still being written would hold each such block. */
    if (t->i_size > 0) {
        if (t->i_pos >= t->i_size)
            return 0;
        if ((uint64_t)i_len > t->i_size - t->i_pos)
            i_len = (int)(t->i_size - t->i_pos);
    }
    int i_granted = 0;
    if (myth_cmd_RequestBlock(p_obj, t->fd_cmd, t->myth.file_transfer_id, i_len, &i_granted) !=
        0) {
        CommandLost(t, p_obj);
        Fail(t, p_obj, -1);
        return -1;
    }
    if (i_granted <= 0)
        return 0;
    ssize_t i_read = i_granted <= i_len
                         ? net_Read(p_obj, t->fd_data, NULL, p_buf, (size_t)i_granted, true)
                         : -1;
    if (i_read != i_granted) {
        /* A read of the stream, or a move, connects again from here. */
        if (i_granted <= i_len)
            Cause(t, p_obj, false, "the data connection to the backend failed");
        Fail(t, p_obj, -1);
        return -1;
    }
    /* Where the next read, or a connection made again, goes on from. */
    t->i_pos += (uint64_t)i_granted;
    return i_granted;
}
