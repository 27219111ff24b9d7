/*
 * script_backend.h: a scripted MythTV backend for the plug-in's unit tests.
 *
 * A loopback listener (127.0.0.1 or ::1, ephemeral port) with a thread that
 * accepts connections and a thread per connection. Connections are numbered
 * in the order they are accepted (0, 1, ...). Each connection is served by a
 * script of steps: expect a frame (exactly, by prefix, or any), then act on it
 * (reply, reply with a right-aligned length field, write raw bytes, close
 * before the reply or in the middle of it, stay silent, reply and close, and
 * optionally write bytes to another connection first, as a backend writes a
 * granted block to the data socket before it answers on the command socket).
 * A handler function can serve unscripted connections and frames beyond the
 * end of a script, so a test can run a small file-serving backend.
 *
 * Every frame received is validated (length field: 1 to 8 decimal digits
 * without leading zeros, then spaces up to 8 bytes) and kept in a per
 * connection transcript. The backend notices when the client closes a
 * connection. Every wait has a deadline; a violation (bad length field, a
 * frame other than the one expected, no frame in time, a frame nobody serves)
 * is recorded in errors() and ends that connection. The destructor stops every
 * thread and closes every socket.
 *
 * It does its own framing and shares no code with the plug-in. It never looks
 * a name up and never talks to anything but loopback.
 */
#ifndef SCRIPT_BACKEND_H
#define SCRIPT_BACKEND_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace script {

/* What a step expects of the next frame the client sends. */
enum class Match { Exact, Prefix, Any };

enum class ActionKind {
    Reply,          /* a frame with the normal length field: digits first, spaces after */
    ReplyRight,     /* a frame whose length field has the spaces first */
    Raw,            /* the bytes of `payload` as they are: the test gives length field and payload */
    CloseBefore,    /* close without answering */
    CloseInLength,  /* write the first `cut` bytes (< 8) of the length field, then close */
    CloseInPayload, /* write the length field of the whole payload and `cut` bytes of it, then close */
    Silent,         /* never answer; the connection stays open */
};

struct Action {
    ActionKind kind = ActionKind::Silent;
    std::string payload;  /* reply payload, or raw bytes for Raw */
    std::size_t cut = 0;  /* for CloseInLength / CloseInPayload */
    bool close_after = false; /* close the connection once the reply is written */
    std::size_t chunk = 0;    /* 0: the reply in one write; else pieces of this many bytes */
    /* Written, in order, to other connections (by index) before the reply. A
     * connection not accepted yet is waited for (with the deadline). */
    std::vector<std::pair<int, std::string>> side;
    /* The side writes come after the reply instead, as a backend whose
     * sockets buffer their writes may deliver a count before its data. */
    bool side_after = false;
    /* 0: the side writes in one piece each; else one byte at a time with a
     * pause of this many milliseconds after each, as a backend that holds
     * its client with a trickle (a client that goes away ends it quietly). */
    int side_pause_ms = 0;

    /* Builder helpers: reply("OK").then_close(), reply(x).also_write(1, bytes). */
    Action &then_close() { close_after = true; return *this; }
    Action &in_chunks(std::size_t n) { chunk = n; return *this; }
    Action &also_write(int conn, std::string bytes)
    {
        side.emplace_back(conn, std::move(bytes));
        return *this;
    }
    Action &reply_first() { side_after = true; return *this; }
    Action &trickle_sides(int ms) { side_pause_ms = ms; return *this; }
};

Action reply(std::string payload);
Action reply_right(std::string payload);
Action raw(std::string bytes);
Action close_before();
Action close_in_length(std::size_t n_bytes);
Action close_in_payload(std::string payload, std::size_t n_bytes);
Action silent();
/* Reply, then close: how a backend turns a client away. */
Action refuse(std::string payload);

struct Step {
    Match match = Match::Any;
    std::string text;  /* the payload (Exact) or its start (Prefix) */
    Action action;
};
Step expect(std::string payload, Action action);
Step expect_prefix(std::string prefix, Action action);
Step expect_any(Action action);

/* Serves a frame that no script step covers: gets the connection index and
 * the payload, returns what to do. */
using Handler = std::function<Action(int conn, const std::string &payload)>;

/* The length field a well-behaved peer writes: digits first, spaces after. */
std::string length_field(std::size_t n);
/* A whole frame with that length field. */
std::string frame(const std::string &payload);
/* True when `field` (8 bytes) is a valid length field; its value in *pn. */
bool parse_length_field(const std::string &field, std::size_t *pn);

class Backend {
public:
    /* Listens on 127.0.0.1 (or ::1 when ipv6) on an ephemeral port. Each wait
     * of the backend and of the wait_* calls defaults to deadline_ms. */
    explicit Backend(bool ipv6 = false, int deadline_ms = 5000);
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    bool ok() const;            /* the listener is up */
    int port() const;
    std::string host() const;   /* "127.0.0.1" or "::1" */
    std::string url_host() const; /* "127.0.0.1" or "[::1]", as written in a URL */

    /* The script of connection `conn`; may be set before or after it is
     * accepted, as long as it is set before its first frame arrives. */
    void script(int conn, std::vector<Step> steps);
    void handler(Handler h);
    /* The send buffer of every connection accepted from now on (0: the
     * system's, which grows as it likes), so that a test can make a block
     * larger than what the sockets can hold. */
    void send_buffer(int bytes);

    int accepted() const;
    bool wait_accepted(int n, int ms = -1) const;

    /* Frames received on a connection, in order (also those that arrived after
     * the backend closed its side). */
    std::vector<std::string> transcript(int conn) const;
    bool wait_frames(int conn, std::size_t n, int ms = -1) const;

    /* The client closed (or reset) the connection. */
    bool closed_by_client(int conn) const;
    bool wait_closed_by_client(int conn, int ms = -1) const;
    /* Waits until every accepted connection is closed by the client. */
    bool wait_all_closed_by_client(int ms = -1) const;

    /* Every scripted step of every connection has been played; false at once
     * when a violation has been recorded. */
    bool wait_scripts_done(int ms = -1) const;

    std::vector<std::string> errors() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace script

#endif
