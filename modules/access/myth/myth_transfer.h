/*
 * myth_transfer.h: one file transfer of a stream and its read engine
 * (myth_transfer.cpp).
 *
 * A transfer owns a stream's two connections to the backend (the playback
 * command connection and the file-transfer data connection), the protocol
 * state they settled, and the engine that reads the file: the blocks asked
 * for and not all in, the bytes owed, the pace they must keep, the run of
 * zero or thin grants of a recording still being written, and the size
 * refresh. Everything runs on the host's thread, inside the host's calls:
 * the engine has no thread of its own, and no socket ever changes owner.
 *
 * A recording (myth_access.cpp) and a live TV chain (myth_livetv.cpp) are
 * the two sources above it: they open its connections, run their own
 * exchanges on its command connection between reads (myth_transfer_Commands)
 * and move it to another file (myth_transfer_OpenFile) or byte
 * (myth_transfer_Seek); only this unit asks for blocks.
 */
#ifndef MYTH_TRANSFER_H
#define MYTH_TRANSFER_H

#include "myth_cmd.h"

/* Block sizes: the first request, and the bounds it adapts within from
 * the forms that read ahead (the backend keeps a buffer of the largest size
 * asked). Where a count comes only with the last bytes of its block, the
 * next request waits for it, and a block must last about nine round trips
 * for 0.9 of a link. */
#define MYTH_BLOCK_FIRST 65536
#define MYTH_BLOCK_MIN 65536
#define MYTH_BLOCK_MAX (32 * 1048576)
/* The most bytes owed at once: granted, or asked for by the block in
 * flight, and not read yet. What a seek has to read past. */
#define MYTH_OWED_MOST (2 * MYTH_BLOCK_MAX)
/* The most blocks asked for whose bytes are not all in. */
#define MYTH_PIPE_MOST 4
/* Requests go ahead of the bytes for at most this long (host clock,
 * microseconds) from the last point where the pipeline was empty and the
 * data connection held nothing beyond its grants. */
#define MYTH_PIPE_CHECK_US 30000000
/* A block that takes longer than this (host clock, microseconds) from when
 * the data connection was free for it to its last byte is slow: the next
 * one is smaller, and a block grows only while the larger one would stay
 * below it. It bounds how long a seek waits for the blocks in flight. */
#define MYTH_BLOCK_SLOW_US 1000000
/* A block grows while the wait for its first byte (the round trip) is more
 * than this share (1/N) of the block's whole time. */
#define MYTH_BLOCK_RTT_SHARE 20

/* The block-by-block cadence of the forms that do not read ahead: blocks of
 * this size, the next asked for once at most MYTH_REFILL_AT granted bytes
 * are unread, and each grant read before any byte of its block. */
#define MYTH_REQUEST_LEN 65536
#define MYTH_REFILL_AT 32768

/* The pause between block requests that got 0 on a recording still being
 * written (host clock, microseconds). */
#define MYTH_GROWTH_POLL_US 80000
/* How long a run of zero or thin grants may go without the recording
 * growing (what a backend that waits itself waits at the end of a file
 * being written: 40 x 60 ms), and the longest a run may last whatever
 * growth the backend claims. */
#define MYTH_GROWTH_PATIENCE_US 2400000
#define MYTH_GROWTH_MOST_US 24000000

/* A granted block must arrive at a pace: in each network time limit
 * (net_Deadline) from its request on, at least this many of its bytes or
 * the rest of it, or the wait for it times out. */
#define MYTH_PACE_LEAST 16384
/* A grant of fewer bytes than this on a recording still being written is
 * thin: it goes on a run of zero grants, which only grants that add up to
 * this many bytes end. */
#define MYTH_GRANT_THIN 16384

/* The size of a recording with a record is refreshed ("QUERY_RECORDING")
 * when more than this many microseconds of the host clock have passed
 * since the last refresh; while the link rather than the host sets the
 * pace, only after the longer interval (its round trip holds the next
 * request back, and its reply queues behind the bytes on their way). */
#define MYTH_SIZE_REFRESH_US 2000000
#define MYTH_SIZE_REFRESH_BUSY_US 10000000

/* Connecting again after a connection of a recording's stream failed: at
 * most this many attempts in a row without progress in between (at least
 * MYTH_AGAIN_PROGRESS bytes delivered since the latest attempt), the
 * first after MYTH_AGAIN_FIRST_US, each pause twice the one before up to
 * MYTH_AGAIN_LONGEST_US, and no attempt begun later than MYTH_AGAIN_MOST_US
 * after the first failure without progress (host clock, microseconds). */
#define MYTH_AGAIN_TRIES 5
#define MYTH_AGAIN_PROGRESS 1048576
#define MYTH_AGAIN_FIRST_US 500000
#define MYTH_AGAIN_LONGEST_US 8000000
#define MYTH_AGAIN_MOST_US 30000000

/* The pace of the bytes due: a window whose time limit runs from its
 * start. */
typedef struct myth_pace_t {
    int64_t i_deadline; /* net_Deadline of the window's start, 0: not started */
    int i_bytes;        /* bytes counted in the window */
} myth_pace_t;

/* Starts a window of the pace: the time limit runs from now. */
void myth_pace_Start(zem_object_t *p_obj, myth_pace_t *p_pace);
/* Counts i_bytes that came; a window that has its least starts anew. */
void myth_pace_Count(zem_object_t *p_obj, myth_pace_t *p_pace, size_t i_bytes);

/* One block as measured on the host clock. */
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

/* What the engine does next: its modes. Whether a reply is awaited on the
 * command connection is not a mode but i_await beside it.
 *
 *                  grant of 0 or thin (forms with REQUEST_SIZE)
 *      +-----------+ ------------------------------> +---------+
 *      | STREAMING |                                 | HOLDING |
 *      +-----------+ <------------------------------ +---------+
 *        |  ^   |     nothing owed, it still grows:     |
 *        |  |   |     pause, ask again; it stopped      |
 *        |  |   |     beyond the bytes granted          | nothing owed, it stopped
 *        |  |   | grant <= 0, command lost,             | growing or the run is over
 *        |  |   v bytes granted on an ended connection  v
 *        |  |  +----------+   nothing owed any more   +-------+
 *        |  |  | DRAINING | ------------------------> | ENDED |
 *        |  |  +----------+                           +-------+
 *        |  |                                             |
 *        |  +---- Seek, OpenFile, Restart, Again ---------+--- (every mode)
 *        | data connection failed, ended with bytes owed,
 *        v bytes beyond the grants, a grant beyond the asked
 *      +--------+
 *      | FAILED |
 *      +--------+
 *
 * STREAMING asks for blocks as the accounting allows; HOLDING and DRAINING
 * ask for none and read what is owed; ENDED and FAILED are ends that hold
 * nothing: no block, no byte owed, no reply awaited. The zero state (a
 * record from calloc) is STREAMING with nothing asked.
 *
 * Again: a recording's stream whose end came from a failed connection (the
 * command connection lost, the data connection closed, reset or timed out)
 * rather than from the backend connects both again, announces the file
 * again, seeks to the byte it had delivered and streams on from there; an
 * end the backend gave (a grant of 0, a recording that stopped growing) and
 * a backend that broke the protocol (bytes beyond the grants) stay ends. */
enum myth_mode_e {
    MYTH_MODE_STREAMING = 0,
    MYTH_MODE_HOLDING,
    MYTH_MODE_DRAINING,
    MYTH_MODE_ENDED,
    MYTH_MODE_FAILED,
};

/* The reply awaited on the command connection, at most one at a time: the
 * connection carries one command at a time. */
enum myth_await_e {
    MYTH_AWAIT_NONE = 0,
    MYTH_AWAIT_GRANT,   /* of the last block of the pipeline */
    MYTH_AWAIT_SIZE,    /* of a size refresh (QUERY_RECORDING) */
    MYTH_AWAIT_WRITTEN, /* of REQUEST_SIZE, asked on a grant of 0 or thin */
};

/* How a run of zero or thin grants goes on once nothing is owed. */
enum myth_hold_e {
    MYTH_HOLD_UNDECIDED = 0, /* REQUEST_SIZE not asked or not answered yet */
    MYTH_HOLD_GO_ON,         /* the recording grows: pause, then ask again */
    MYTH_HOLD_STOP,          /* it stopped growing, or the run lasted too long */
};

/* How a read of the transfer came to nothing more. */
enum myth_end_e {
    MYTH_END_NONE = 0, /* not ended */
    MYTH_END_ENDED,    /* the backend granted nothing more (or could not be asked) */
    MYTH_END_FAILED,   /* the data connection failed, ended or went out of step */
};

/* A block asked for whose bytes are not all in. */
typedef struct myth_pipe_block_t {
    int i_asked;
    int i_granted;   /* -1 until its grant comes (only the last block) */
    int i_got;       /* its bytes read */
    mtime_t i_start; /* when the data connection was free for it; -1 while a block before comes */
    mtime_t i_first; /* when its first byte was read; -1 before */
} myth_pipe_block_t;

/* One transfer. Its fields are this unit's: the sources above read the
 * sockets' states, the protocol state and the size through the functions
 * below. A record from calloc with both sockets MYTH_NO_SOCKET and its
 * version set is a transfer with nothing open. */
typedef struct myth_transfer_t {
    myth_sys_t myth;  /* protocol state of both connections */
    int fd_cmd;       /* command connection, MYTH_NO_SOCKET while not open */
    int fd_data;      /* data connection, MYTH_NO_SOCKET while not open */
    bool b_data_ahead; /* fd_data's handshake was sent and its replies are not read yet */
    uint64_t i_size;  /* the file's size as last known */
    bool b_size_new;  /* i_size changed since myth_transfer_NewSize */
    /* The recording whose record the size refresh reads (owned), or null:
     * no refresh. */
    char *psz_record;
    mtime_t i_size_asked; /* host clock of the last refresh, 0: none yet */
    /* An exchange on the command connection failed (no whole reply): no
     * command goes out on it again. Said once. */
    bool b_cmd_lost;

    /* ---- the engine ---- */
    enum myth_mode_e i_mode;
    enum myth_await_e i_await;
    enum myth_hold_e i_hold;
    myth_pipe_block_t pipe[MYTH_PIPE_MOST]; /* oldest first */
    int i_pipe;
    long long i_owed;      /* granted bytes of the pipeline not read yet */
    int i_next;            /* size of the next request, 0: the first */
    int i_sent;            /* size of the latest request */
    myth_pace_t pace;
    int64_t i_pace_left;   /* net_Deadline when the last read returned bytes, 0: none yet */
    ssize_t i_error;       /* what a read gives once FAILED */
    bool b_data_ended;     /* the data connection ended before a grant told how much was due */
    /* When the pipeline was last empty with no byte beyond its grants and
     * a request went from there (b_checked: there was such a point after
     * the first block). */
    mtime_t i_checked;
    bool b_checked;
    bool b_sent;           /* a request has gone */
    /* Block by block: a block was asked for in this read; the next waits
     * for the next read. */
    bool b_refilled;
    bool b_link_bound;     /* the last read waited for bytes: the link sets the pace */
    size_t i_since_look;   /* bytes read since the command connection was last looked at */
    /* The run of zero or thin grants of a recording still being written. */
    bool b_run;
    mtime_t i_run_start;   /* host clock of the run's start */
    mtime_t i_run_quiet;   /* of its start or the recording's last growth */
    int i_run_bytes;       /* bytes granted in the run, below MYTH_GRANT_THIN */
    bool b_size_grew;      /* the last size refresh found the file larger */
    /* The recording stopped growing beyond the bytes granted, and the
     * stream read on from i_tail_from (granted bytes at that point). */
    bool b_tail;
    uint64_t i_tail_from;

    /* ---- connecting again ---- */
    uint64_t i_pos;        /* the byte of the file the next read gives */
    bool b_again;          /* a failed connection is made again (myth_transfer_SetAgain) */
    bool b_in_again;       /* an attempt is under way: what fails in it fails the attempt */
    /* A connection failed (closed, reset, timed out) or the command
     * connection went out of step: the end is not the backend's. */
    bool b_link_failed;
    int i_tries;           /* attempts since the last progress */
    mtime_t i_tries_since; /* host clock of the first failure since then */
    uint64_t i_since_again; /* bytes delivered since the latest attempt */
    /* Where the command connection and the file transfer went (owned). */
    char *psz_cmd_host;
    int i_cmd_port;
    char *psz_file_host;
    int i_file_port;
    char *psz_file_path;
    char *psz_file_group;
    char sz_cause[256];    /* why the latest connection failed */
} myth_transfer_t;

/* A transfer with nothing open, speaking i_version next. */
void myth_transfer_Init(myth_transfer_t *t, int i_version);
/* Closes both connections (nothing is sent) and releases the record's
 * texts; the record is a transfer with nothing open afterwards, its
 * protocol state kept. */
void myth_transfer_Close(myth_transfer_t *t);

/* Whether a failed connection is made again (a recording's stream; live TV
 * ends instead). Off in a transfer from myth_transfer_Init. */
void myth_transfer_SetAgain(myth_transfer_t *t, bool b_again);

/* The forms of the version the connections settled. */
const myth_forms_t *myth_transfer_Forms(const myth_transfer_t *t);

/* Opens the command connection to url (connect, negotiate, announce
 * playback); an open one is closed first. 0, or ZEM_EGENERIC with none
 * open (told by myth_Connect). */
int myth_transfer_OpenCommands(myth_transfer_t *t, zem_object_t *p_obj, zem_url_t *url);
/* Moves the transfer to file psz_path of the backend psz_host:i_port in
 * storage group psz_group (null: "Default") at byte i_offset: the open
 * file transfer, if any, is ended (its DONE when b_done, once its replies
 * are in) and a new one announced on a data connection of its own; the
 * engine starts afresh there. 0, or ZEM_EGENERIC with no data connection
 * open. */
int myth_transfer_OpenFile(myth_transfer_t *t, zem_object_t *p_obj, const char *psz_host,
                           int i_port, const char *psz_path, const char *psz_group,
                           uint64_t i_offset, bool b_done);
/* The same move in two halves, for an open with other exchanges to make
 * meanwhile: StartFile connects and sends the data connection's handshake
 * (with no transfer open yet; nothing is read), FinishFile reads its
 * replies, or makes the move the plain way (OpenFile) when the handshake
 * was refused or could not start. The engine reads nothing in between. Both
 * take the same file. */
void myth_transfer_StartFile(myth_transfer_t *t, zem_object_t *p_obj, const char *psz_host,
                             int i_port, const char *psz_path, const char *psz_group);
int myth_transfer_FinishFile(myth_transfer_t *t, zem_object_t *p_obj, const char *psz_host,
                             int i_port, const char *psz_path, const char *psz_group);
/* Ends the open file transfer (its DONE when b_done, once its replies are
 * in) and closes the data connection. */
void myth_transfer_CloseFile(myth_transfer_t *t, zem_object_t *p_obj, bool b_done);
/* A transfer that ended at the end of its file asks again from where it
 * stands (the file has grown); any other mode is left as it is. */
void myth_transfer_GoOn(myth_transfer_t *t, zem_object_t *p_obj);
/* Sets the recording whose record the size refresh reads (copied; null: no
 * refresh); the first refresh comes an interval from now when b_later.
 * False on lack of memory, with no refresh. */
bool myth_transfer_SetRecord(myth_transfer_t *t, const char *psz_name, bool b_later);

/* Brings the transfer to a point where nothing is owed, for a caller that
 * moves it next (myth_transfer_Seek, myth_transfer_OpenFile) or closes it:
 * the reply awaited is taken and the bytes owed read and dropped. False
 * when the data connection ended or failed first (the transfer is FAILED). */
bool myth_transfer_Leave(myth_transfer_t *t, zem_object_t *p_obj);
/* The command connection, for an exchange of the caller's own between
 * reads: once the reply the engine awaits, if any, is in. MYTH_NO_SOCKET
 * when it is not open or has failed. */
int myth_transfer_Commands(myth_transfer_t *t, zem_object_t *p_obj);

/* An exchange of the caller's own on the command connection failed (its
 * reply did not come whole): the connection is out of step, and nothing is
 * sent on it again. Said once. */
void myth_transfer_CommandsLost(myth_transfer_t *t, zem_object_t *p_obj);

/* Up to i_len bytes of the file at the transfer's position into p_buffer.
 * The bytes read (1 or more); 0 or a negative value once nothing more
 * comes, with *pi_end saying why (an end that failed on a connection that
 * ended cleanly gives 0, one that failed a negative value). A read blocks
 * while bytes are awaited, each wait bounded by the pace, while a
 * recording still being written is waited on, and while the transfer
 * connects again (myth_transfer_SetAgain). */
ssize_t myth_transfer_Read(myth_transfer_t *t, zem_object_t *p_obj, uint8_t *p_buffer,
                           size_t i_len, enum myth_end_e *pi_end);
/* Moves the transfer to byte i_pos (0 or more) of its file: the replies
 * awaited are taken and the bytes owed read and dropped, then one SEEK;
 * the engine starts afresh. 0; ZEM_EGENERIC when the bytes owed could not
 * be read (the data connection is out of step: no SEEK is sent), the reply
 * to SEEK did not come, or the backend answers that it could not move.
 * Either failure leaves the transfer FAILED; one of a connection, where the
 * transfer connects again, moves the new transfer to i_pos instead, and
 * only the failure of that fails the seek. */
int myth_transfer_Seek(myth_transfer_t *t, zem_object_t *p_obj, int64_t i_pos);
/* A file size learnt since the last call (a refresh, REQUEST_SIZE), in
 * *pi_size; false when there is none. */
bool myth_transfer_NewSize(myth_transfer_t *t, uint64_t *pi_size);
/* What REQUEST_SIZE says of the open file, on forms that have it, once the
 * replies awaited are in; a size it gives is the file's. False when it
 * could not be asked or answered. */
bool myth_transfer_AskWritten(myth_transfer_t *t, zem_object_t *p_obj,
                              enum myth_written_e *pi_written, uint64_t *pi_size);

/* Reads up to i_len bytes from the start of file psz_path of the backend
 * the command connection is on, through a file transfer of its own,
 * opened and closed here (asked for on the command connection, once no
 * reply is awaited). The count read, 0 when nothing could be read. */
int myth_transfer_ReadHead(myth_transfer_t *t, zem_object_t *p_obj, zem_url_t *url,
                           uint8_t *p_buf, int i_len);

/* Up to i_len bytes at the transfer's position as one block asked for
 * exactly, with nothing asked ahead: for a reader whose next read is
 * elsewhere (the time map), which would otherwise wait for blocks it then
 * drops. What is owed is read and dropped first. The count, 0 when the
 * backend grants nothing (the end), -1 on failure (the transfer is FAILED
 * then). */
int myth_transfer_ReadBlock(myth_transfer_t *t, zem_object_t *p_obj, uint8_t *p_buf, int i_len);

/* ---- for tests of the read path ----
 * As though a block of i_owed bytes (0 or more) had been granted with none
 * of them read, and, with b_ending, the backend had then granted nothing
 * more. The bytes owed, and whether the engine asks for nothing more. */
void myth_transfer_Pretend(myth_transfer_t *t, int i_owed, bool b_ending);
long long myth_transfer_Owed(const myth_transfer_t *t);
bool myth_transfer_Ending(const myth_transfer_t *t);

#endif
