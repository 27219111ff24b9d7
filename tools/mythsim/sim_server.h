/*
 * sim_server.h: the simulated MythTV backend: a TCP listener, one thread per
 * connection, the command handlers of the releases it emulates (0.23 to 29,
 * protocols 56 to 91), file transfers and the fault injection that tests ask
 * for; as a master it also serves the recordings of the slaves that announced
 * themselves, and as a slave it announces itself to its master at start.
 *
 * It reads its recordings from a Library built before it starts and never
 * changes them. It does not parse the command line (main.cpp does) and has no
 * framing of its own beyond sim_wire.
 */
#ifndef MYTHSIM_SIM_SERVER_H
#define MYTHSIM_SIM_SERVER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_backends.h"
#include "sim_library.h"
#include "sim_livetv.h"

namespace sim {

enum class FaultKind {
    CloseBeforeReply,
    CloseInLength,
    CloseInPayload,
    BadLengthNegative,
    BadLengthNonNumeric,
    BadLengthOverlong,
    Silent,
    Delay,
};

/* Which connections a fault watches. */
enum class FaultWhere { Any, Playback, FileTransfer, Unannounced, Conn };

struct Fault {
    std::string cmd;      /* command word, or a QUERY_FILETRANSFER sub-command */
    long n = 1;           /* the occurrence that fires */
    bool from_n = false;  /* "N+": every occurrence from the Nth on */
    FaultKind kind = FaultKind::Silent;
    int delay_ms = 0;
    FaultWhere where = FaultWhere::Any;
    int conn = 0;         /* for FaultWhere::Conn: connection number */
    long seen = 0;        /* occurrences so far (guarded by the server's lock) */
};

struct ServerOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 0;
    int proto = 56;
    bool require_token = false;
    long refuse_first = 0;     /* offers refused before any is judged */
    bool sql_query = true;     /* answer the seek-table query (false: as real releases) */
    /* --release: 0 for the default backend, else the release emulated as
     * 23, 24, ..., 28 for 0.23 ... 0.28 and 29 for 29. */
    int release = 0;
    /* The Services port that QUERY_SETTING <host> BackendStatusPort
     * answers; 0: none is served ("-1", unset). */
    int services_port = 0;
    /* The protocol whose encodings are used (64-bit values in two halves
     * below 66); --proto alone leaves it at 56. */
    int wire = 56;
    std::vector<Fault> faults;
    int64_t data_close_after = -1; /* close a data connection after this many bytes */
    int64_t data_short = 0;        /* write each block this many bytes short */
    int data_trickle_ms = 0;       /* 0, or write each block a byte at a time this far apart */
    std::string transcript;        /* file, or empty */
    /* --master: the master this backend is a slave of (numeric address),
     * empty for a master. */
    std::string master_host;
    int master_port = 0;
    LiveOptions live;              /* channels and tuners of live TV */
};

/* The token a backend of the given protocol version demands, or null when
 * the version has none. */
const char *proto_token(int proto);

/* Opens a listening TCP socket on a numeric host (or localhost) and port
 * (0: a free one): its descriptor in *fd (also on a failure after the
 * socket was made, for the caller to close) and the port bound in *port.
 * False with *err set. */
bool listen_socket(const std::string &host, int port, int *fd, int *bound_port, std::string *err);

/* Parses "CMD:N[+]:KIND[:WHERE]"; false with *err set. */
bool parse_fault(const std::string &text, Fault *out, std::string *err);

class Server {
public:
    Server(const ServerOptions &o, const Library &lib) : opt_(o), lib_(lib), live_(o.live, lib) {}
    ~Server();

    /* Binds and listens; false with *err set. */
    bool start(std::string *err);
    int port() const { return port_; }
    /* Accepts until stop() is called (from another thread). */
    void run();
    /* Wakes run(), ends every connection and joins every thread. */
    void stop();
    /* One line of another server of this backend (its Services) in the
     * transcript, when there is one. */
    void log_line(const std::string &what);

private:
    struct Sock;
    struct Transfer;
    struct Conn;
    enum class Kind { None, Playback, FileTransfer };
    struct Reply {
        bool has = false;        /* a frame to send */
        std::string payload;
        bool close_after = false; /* close the connection after it (or instead) */
    };

    void serve(std::shared_ptr<Conn> c);
    Reply dispatch(Conn &c, const std::string &payload, bool *fired, Fault *which);
    Reply on_version(Conn &c, const std::vector<std::string> &words);
    Reply on_ann(Conn &c, const std::vector<std::string> &words, const std::vector<std::string> &f);
    Reply on_filetransfer(Conn &c, const std::vector<std::string> &words, const std::vector<std::string> &f);
    Reply on_request_block(Transfer &t, const std::vector<std::string> &f);
    Reply on_seek(Transfer &t, const std::vector<std::string> &f);
    /* QUERY_COMMBREAK (marks 4 and 5) and QUERY_CUTLIST (1 and 0). */
    Reply on_marks(const std::vector<std::string> &words, int start_type, int end_type, const char *bad);
    Reply on_bookmark(const std::vector<std::string> &words);
    Reply on_set_bookmark(const std::vector<std::string> &words);
    Reply on_sql(const std::vector<std::string> &f);
    Reply on_query_recording(const std::vector<std::string> &words);
    Reply on_setting(const std::vector<std::string> &words) const;
    /* "ANN SlaveBackend": a slave announces itself and its recordings. */
    Reply on_slave(Conn &c, const std::vector<std::string> &words, const std::vector<std::string> &f);
    /* The value of per-host setting `name` of backend `host`, "-1" when it
     * has none (or the host is not known). */
    std::string setting_of(const std::string &host, const std::string &name) const;
    /* The path name of a slave's recording in this master's list. */
    std::string peer_path(const Peer &p, const std::string &file) const;
    /* Appends the rows of the slaves' recordings to a recording list. */
    void add_peer_rows(std::string *list) const;
    /* The answer to a command with the wrong number of words: nothing up to
     * 0.27, "ERROR[]:[]" + text from 0.28. */
    Reply bad_command(const char *text) const;
    bool check_fault(const Conn &c, Kind kind, const std::string &cmd, const std::string &sub, Fault *out);
    bool send_with_fault(Conn &c, const Reply &r, bool fired, const Fault &f);
    void log_frame(int conn, const std::string &what);
    std::string url_prefix(const Conn &c) const;
    /* A transfer's file, a recording's or a live chain's: its size now and
     * whether it is still being written. */
    int64_t transfer_size(const Transfer &t) const;
    bool transfer_growing(const Transfer &t) const;

    ServerOptions opt_;
    const Library &lib_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::string self_address_; /* the numeric address it listens on; empty when unspecified */
    Peers peers_;              /* the slaves that announced themselves (a master) */
    int master_fd_ = -1;       /* the connection to the master (a slave), kept open */
    std::string master_hostname_;
    std::mutex mu_; /* guards everything below, the faults and refuse_first */
    int next_conn_ = 1;
    std::map<int, std::shared_ptr<Transfer>> transfers_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<Conn> conn;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers_;
    std::mutex log_mu_;
    FILE *transcript_ = nullptr;
    Live live_;
};

} // namespace sim

#endif
