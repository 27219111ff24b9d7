/*
 * sim_livetv.h: live TV of the simulated backend.
 *
 * Channels with a source for their broadcast bytes (the synthetic byte
 * function of the session offset, or a sample file looped), a number of
 * tuners, and for every live session a chain of files recorded at a set byte
 * rate with a programme boundary every so many seconds. The bytes of a
 * session are a function of their offset in the session, so a client that
 * reads the chain from its start gets source bytes 0, 1, 2, ... across every
 * boundary. Sizes are computed from the clock; a clock thread only creates
 * the next file at a boundary and sends the backend messages (chain updates,
 * DONE_RECORDING, UPDATE_FILE_SIZE, and the faults' ASK_RECORDING and
 * QUIT_LIVETV) to every event connection, each through its own writer with a
 * bounded queue so a client that does not read cannot hold the recorders.
 *
 * It answers the recorder commands in the forms of the protocol it is given
 * (the free-recorder list up to 86, the free-input rows from 87, "ok" up to
 * 0.25). It knows nothing of framing beyond sim_wire and never reads a
 * socket.
 */
#ifndef MYTHSIM_SIM_LIVETV_H
#define MYTHSIM_SIM_LIVETV_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_library.h"

namespace sim {

struct Channel {
    std::string channum, name, callsign, chanid;
    std::string source; /* sample file looped; empty: the synthetic byte function */
    std::string data;   /* the sample's bytes, read at start */
};

struct LiveOptions {
    std::vector<Channel> channels;
    int tuners = 1;
    double rate = 200000;    /* bytes a second */
    double programme = 1800; /* seconds between programme boundaries */
    int tune_ms = 200;       /* from the spawn to the first file */
    /* faults */
    bool no_chain = false;   /* a spawn starts nothing: no file, no message */
    bool silent = false;     /* the tuner records nothing: every file stays empty */
    double take_after = -1;  /* seconds into a session: the scheduler takes the tuner */
    double quit_after = -1;  /* seconds into a session: the recorder quits */
};

/* Parses "NUM:NAME:CALLSIGN:CHANID[:SOURCE]"; false with *err set. */
bool parse_channel(const std::string &text, Channel *out, std::string *err);

/* One file of a chain. Immutable after creation except for its end. */
struct LiveFile {
    std::string basename;
    const Channel *channel = nullptr;
    int64_t first = 0;          /* session offset of its byte 0 */
    int64_t last = 0;           /* session offset where it ends at the latest */
    std::chrono::steady_clock::time_point t0; /* the session's first byte */
    double rate = 0;
    std::atomic<int64_t> end{-1}; /* final size once it is closed, else -1 */
    int64_t start_unix = 0, end_unix = 0;
    int index = 0;              /* place in its chain */
    int64_t recordedid = 0;
};

struct LiveReply {
    bool has = false;
    std::string payload;
};

class Live {
public:
    Live(const LiveOptions &o, const Library &lib) : opt_(o), lib_(lib) {}
    ~Live() { stop(); }

    /* proto and release as the server speaks them; starts the clock thread. */
    void start(int proto, int release);
    void stop();

    /* True for the commands answered here. */
    static bool takes(const std::string &cmd);
    /* The answer to one of them on connection conn; host and port are where
     * the client reached the backend (for GET_RECORDER_FROM_NUM). */
    LiveReply command(int conn, const std::vector<std::string> &words, const std::vector<std::string> &f,
                      const std::string &host, int port);

    /* An event connection: messages go to fd until conn_closed(conn). */
    void add_monitor(int conn, int fd);
    /* Connection conn ended: its monitor goes, and live TV it started ends. */
    void conn_closed(int conn);

    /* A file of a chain by base name, or null. */
    std::shared_ptr<LiveFile> find_file(const std::string &basename) const;
    /* Its size now and whether it is still being written. */
    int64_t size_of(const LiveFile &f) const;
    bool writing(const LiveFile &f) const { return f.end.load() < 0; }
    /* n bytes of it from offset off. */
    void fill(const LiveFile &f, int64_t off, char *buf, std::size_t n) const;

private:
    struct Session;
    struct Monitor;

    void tick();
    void broadcast(const std::string &payload);
    void begin_file(Session &s, std::chrono::steady_clock::time_point now);
    void end_session(Session &s, bool keep_tuner_busy);
    std::string chain_update(const Session &s) const;
    std::vector<std::string> record(const LiveFile *f) const;
    std::string ok() const { return release_ >= 26 ? "OK" : "ok"; }
    const Channel *channel(const std::string &channum) const;

    LiveOptions opt_;
    const Library &lib_;
    int proto_ = 56, release_ = 0;
    mutable std::mutex mu_; /* guards everything below */
    std::map<int, std::shared_ptr<Session>> sessions_; /* by tuner */
    std::vector<bool> scheduled_;                       /* tuners taken by the scheduler */
    std::map<std::string, std::shared_ptr<LiveFile>> files_;
    std::deque<std::string> file_order_;
    std::map<std::string, int64_t> last_unix_; /* by chanid: the newest name's time */
    int64_t next_recordedid_ = 100000;
    std::map<int, std::shared_ptr<Monitor>> monitors_;
    std::thread clock_;
    std::atomic<bool> stop_{false};
};

} // namespace sim

#endif
