/*
 * sim_server.cpp: connections, commands and file transfers of the simulated
 * backend, in the forms of the release it emulates (0.23 to 29, protocols 56
 * to 91; 0.23's forms by default), with fault injection and the transcript.
 *
 * Every byte a peer sends is distrusted: frames are capped by sim_wire, a
 * block request never allocates more than one fixed chunk, numbers are parsed
 * strictly, and a malformed command gets what the emulated release gives it
 * (no reply up to 0.27, an "ERROR[]:[]Bad ..." reply from 0.28 on). It never
 * looks a name up: listen addresses are numeric.
 */
#include "sim_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_wire.h"

namespace sim {

namespace {

/* Bytes read from a recording and written to a data connection at a time. */
constexpr std::size_t kChunk = 256 * 1024;

/* A block requested at the current end of a growing recording waits up to
 * 40 x 60 ms for new data, as a 0.23 backend's file read does. */
constexpr int kGrowWaitTries = 40;
constexpr int kGrowWaitStepMs = 60;

/* Connections served at once; more are closed as soon as they are taken,
 * so a flood of connections cannot exhaust the threads. */
constexpr std::size_t kMaxConnections = 1000;

/* Longest delay a delay-MS fault may ask for. */
constexpr int kMaxDelayMs = 10 * 60 * 1000;

/* How long a backend from 0.28 on retries a file it cannot open before it
 * refuses the transfer. */
constexpr int kUnopenableWaitMs = 2000;

/* Mark types of a cut list, and of a bookmark. */

const char kSqlHead[] = "SELECT offset FROM recordedseek WHERE chanid=";
const char kSqlStart[] = " AND UNIX_TIMESTAMP(starttime)=";
const char kSqlMark[] = " AND mark <= ";
const char kSqlTail[] = " ORDER BY mark DESC LIMIT 1";

bool all_digits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

/* Cuts a leading literal off *s; false when s does not begin with it. */
bool eat(std::string *s, const char *lit)
{
    std::size_t n = std::strlen(lit);
    if (s->compare(0, n, lit) != 0)
        return false;
    s->erase(0, n);
    return true;
}

/* Takes the longest run of characters accepted by ok() off the front. */
template <class Pred> std::string take(std::string *s, Pred ok)
{
    std::size_t i = 0;
    while (i < s->size() && ok((*s)[i], i))
        i++;
    std::string out = s->substr(0, i);
    s->erase(0, i);
    return out;
}

/* A 64-bit value as the protocol in use sends it: two signed halves below
 * 66, one decimal from 66. */
std::vector<std::string> wide(int wire, int64_t v)
{
    if (wire < 66)
        return {hi_field(v), lo_field(v)};
    return {std::to_string(v)};
}

std::string basename_of(const std::string &p)
{
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

} // namespace

const char *proto_token(int proto)
{
    /* The tokens MythTV releases demand with their protocol versions. */
    static const struct { int v; const char *t; } k[] = {
        {62, "78B5631E"}, {63, "3875641D"}, {64, "8675309J"}, {65, "D2BB94C2"},
        {66, "0C0FFEE0"}, {67, "0G0G0G0"}, {68, "90094EAD"}, {69, "63835135"},
        {70, "53153836"}, {71, "05e82186"}, {72, "D78EFD6F"}, {73, "D7FE8D6F"},
        {74, "SingingPotato"}, {75, "SweetRock"}, {76, "FireWilde"}, {77, "WindMark"},
        {78, "IceBurns"}, {79, "BasaltGiant"}, {80, "TaDah!"}, {81, "MultiRecDos"},
        {82, "IdIdO"}, {83, "BreakingGlass"}, {84, "CanaryCoalmine"}, {85, "BluePool"},
        {86, "(\xe3\x83\x8e\xe0\xb2\xa0\xe7\x9b\x8a\xe0\xb2\xa0)\xe3\x83\x8e\xe5\xbd\xa1\xe2\x94\xbb\xe2\x94\x81\xe2\x94\xbb"},
        {87, "(\xe3\x83\x8e\xe0\xb2\xa0\xe7\x9b\x8a\xe0\xb2\xa0)\xe3\x83\x8e\xe5\xbd\xa1\xe2\x94\xbb\xe2\x94\x81\xe2\x94\xbb_No_entiendo!)"},
        {88, "XmasGift"}, {89, "BuzzKill"}, {90, "BuzzCut"}, {91, "BuzzOff"},
    };
    for (const auto &e : k)
        if (e.v == proto)
            return e.t;
    return nullptr;
}

bool parse_fault(const std::string &text, Fault *out, std::string *err)
{
    std::vector<std::string> p = split_at(text, ":");
    if (p.size() < 3 || p.size() > 4 || p[0].empty()) {
        *err = "--fault wants CMD:N:KIND[:WHERE], got '" + text + "'";
        return false;
    }
    Fault f;
    f.cmd = p[0];
    std::string n = p[1];
    if (!n.empty() && n.back() == '+') {
        f.from_n = true;
        n.pop_back();
    }
    int64_t v = 0;
    if (!parse_int64(n, &v, false) || v < 1 || v > 1000000000) {
        *err = "--fault: occurrence must be a number from 1, got '" + p[1] + "'";
        return false;
    }
    f.n = static_cast<long>(v);
    const std::string &k = p[2];
    if (k == "close-before-reply") f.kind = FaultKind::CloseBeforeReply;
    else if (k == "close-in-length") f.kind = FaultKind::CloseInLength;
    else if (k == "close-in-payload") f.kind = FaultKind::CloseInPayload;
    else if (k == "bad-length-negative") f.kind = FaultKind::BadLengthNegative;
    else if (k == "bad-length-nonnumeric") f.kind = FaultKind::BadLengthNonNumeric;
    else if (k == "bad-length-overlong") f.kind = FaultKind::BadLengthOverlong;
    else if (k == "silent") f.kind = FaultKind::Silent;
    else if (k.compare(0, 6, "delay-") == 0 && parse_int64(k.substr(6), &v, false) && v <= kMaxDelayMs) {
        f.kind = FaultKind::Delay;
        f.delay_ms = static_cast<int>(v);
    } else {
        *err = "--fault: unknown kind '" + k + "'";
        return false;
    }
    if (p.size() == 4) {
        const std::string &w = p[3];
        if (w == "any") f.where = FaultWhere::Any;
        else if (w == "playback") f.where = FaultWhere::Playback;
        else if (w == "filetransfer") f.where = FaultWhere::FileTransfer;
        else if (w == "unannounced") f.where = FaultWhere::Unannounced;
        else if (w.compare(0, 5, "conn=") == 0 && parse_int64(w.substr(5), &v, false) && v >= 1 &&
                 v <= 1000000000) {
            f.where = FaultWhere::Conn;
            f.conn = static_cast<int>(v);
        } else {
            *err = "--fault: unknown connection choice '" + w + "'";
            return false;
        }
    }
    *out = f;
    return true;
}

/* A socket closed when its last owner lets go, so a block being written to a
 * data connection never writes to a descriptor reused by another. */
struct Server::Sock {
    int fd;
    explicit Sock(int f) : fd(f) {}
    ~Sock() { close(fd); }
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
};

struct Server::Transfer {
    int id = 0;
    const Recording *rec = nullptr; /* null: the file was not found */
    int file_fd = -1;               /* open recording file, -1 for synthetic or missing */
    std::shared_ptr<Sock> data;     /* the data connection */
    std::mutex m;                   /* one request at a time; guards the fields below */
    int64_t pos = 0;
    bool stopped = false;           /* after QUERY_FILETRANSFER DONE */
    bool no_wait = false;           /* after SET_TIMEOUT 1 */
    int64_t sent_total = 0;         /* bytes written to the data connection */
    std::shared_ptr<LiveFile> live; /* a live chain's file instead of a recording */
    bool data_closed = false;       /* closed by --data-fault close-after */
    ~Transfer()
    {
        if (file_fd >= 0)
            close(file_fd);
    }
};

struct Server::Conn {
    std::shared_ptr<Sock> sock;
    int id = 0;
    Kind kind = Kind::None;
    std::string local_host; /* the address the client connected to, URL form */
    std::shared_ptr<Transfer> transfer; /* on a FileTransfer connection */
    bool monitor_pending = false;       /* an event connection, once its OK is sent */
};

Server::~Server()
{
    stop();
    if (master_fd_ >= 0)
        close(master_fd_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (transcript_)
        std::fclose(transcript_);
}

bool Server::start(std::string *err)
{
    if (!opt_.transcript.empty()) {
        transcript_ = std::fopen(opt_.transcript.c_str(), "w");
        if (!transcript_) {
            *err = "cannot write transcript " + opt_.transcript + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!listen_socket(opt_.listen_host, opt_.listen_port, &listen_fd_, &port_, err))
        return false;
    live_.start(opt_.wire, opt_.release);
    std::string host = opt_.listen_host == "localhost" ? "127.0.0.1" : opt_.listen_host;
    if (!unspecified_address(host))
        self_address_ = host;
    if (!opt_.master_host.empty()) {
        /* A slave announces itself (and its recordings) before it serves,
         * so its master lists them once its port line is out. */
        std::vector<std::vector<std::string>> records;
        for (const Recording &r : lib_.recordings())
            records.push_back(lib_.fields(r, r.basename));
        master_fd_ = announce_slave(opt_.master_host, opt_.master_port, opt_.proto, lib_.hostname(),
                                    self_address_, port_, records, &master_hostname_, err);
        if (master_fd_ < 0)
            return false;
    }
    return true;
}

bool listen_socket(const std::string &listen_host, int listen_port, int *fd_out, int *port_out,
                   std::string *err)
{
    std::string host = listen_host;
    if (host == "localhost")
        host = "127.0.0.1";
    sockaddr_storage ss{};
    socklen_t sl = 0;
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(listen_port));
        sl = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(listen_port));
        sl = sizeof *v6;
    } else {
        *err = "listen address must be numeric (or localhost): " + listen_host;
        return false;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    *fd_out = fd;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 || listen(fd, 128) != 0) {
        *err = "cannot listen on " + listen_host + ":" + std::to_string(listen_port) + ": " +
               std::strerror(errno);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t bl = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bl);
    *port_out = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                                 : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    return true;
}

void Server::run()
{
    while (!stop_.load()) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (stop_.load())
                break;
            /* Out of descriptors or similar: wait a little rather than spin. */
            sleep_ms(50, &stop_);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        /* A peer that stops reading is given up on as one that stops
         * sending: its connection ends, its thread is not held forever. */
        timeval tv{kFrameStallMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto c = std::make_shared<Conn>();
        c->sock = std::make_shared<Sock>(fd);

        /* The path names this connection is given use the address it reached. */
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        char buf[INET6_ADDRSTRLEN] = "127.0.0.1";
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
            if (ss.ss_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
                c->local_host = buf;
            } else if (ss.ss_family == AF_INET6) {
                const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr;
                if (IN6_IS_ADDR_V4MAPPED(&a)) {
                    inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
                    c->local_host = buf;
                } else {
                    inet_ntop(AF_INET6, &a, buf, sizeof buf);
                    c->local_host = std::string("[") + buf + "]";
                }
            }
        }
        if (c->local_host.empty())
            c->local_host = buf;

        std::lock_guard<std::mutex> g(mu_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        if (stop_.load()) /* stop() ran between accept and here */
            break;
        if (workers_.size() >= kMaxConnections)
            continue; /* c goes out of scope: the socket is closed */
        c->id = next_conn_++;
        auto done = std::make_shared<std::atomic<bool>>(false);
        Worker w;
        w.conn = c;
        w.done = done;
        w.thread = std::thread([this, c, done] {
            serve(c);
            done->store(true);
        });
        workers_.push_back(std::move(w));
    }
}

void Server::stop()
{
    std::list<Worker> ws;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stop_.exchange(true) && workers_.empty())
            return;
        if (listen_fd_ >= 0)
            shutdown(listen_fd_, SHUT_RDWR);
        for (auto &w : workers_)
            shutdown(w.conn->sock->fd, SHUT_RDWR);
        ws.swap(workers_);
    }
    for (auto &w : ws)
        w.thread.join();
    live_.stop();
}

void Server::log_frame(int conn, const std::string &what)
{
    if (!transcript_)
        return;
    std::lock_guard<std::mutex> g(log_mu_);
    std::fprintf(transcript_, "%d %s\n", conn, what.c_str());
    std::fflush(transcript_);
}

void Server::log_line(const std::string &what)
{
    if (!transcript_)
        return;
    std::lock_guard<std::mutex> g(log_mu_);
    std::fprintf(transcript_, "%s\n", what.c_str());
    std::fflush(transcript_);
}

std::string Server::url_prefix(const Conn &c) const
{
    /* From 0.28 the backend's host name, without the port when it is the
     * usual one; before, the address the client reached (0.23 and 0.24 put
     * an IPv6 address there without brackets). */
    if (opt_.release >= 28)
        return "myth://" + lib_.hostname() + (port_ == 6543 ? "" : ":" + std::to_string(port_)) + "/";
    std::string host = c.local_host;
    if ((opt_.release == 23 || opt_.release == 24) && host.size() > 2 && host[0] == '[')
        host = host.substr(1, host.size() - 2);
    return "myth://" + host + ":" + std::to_string(port_) + "/";
}

void Server::serve(std::shared_ptr<Conn> cp)
{
    Conn &c = *cp;
    try {
        for (;;) {
            std::string payload;
            ReadResult rr = read_frame(c.sock->fd, &payload);
            if (rr == ReadResult::Closed || stop_.load())
                break;
            if (rr == ReadResult::Truncated) {
                log_frame(c.id, "!truncated");
                break;
            }
            if (rr == ReadResult::BadLength) {
                /* A backend drops a stream whose length field it cannot use. */
                log_frame(c.id, "!bad-length " + escape(payload));
                break;
            }
            log_frame(c.id, escape(payload));
            bool fired = false;
            Fault which;
            Reply r = dispatch(c, payload, &fired, &which);
            if (!send_with_fault(c, r, fired, which))
                break;
            if (c.monitor_pending) {
                c.monitor_pending = false;
                live_.add_monitor(c.id, c.sock->fd);
            }
        }
    } catch (...) {
        /* Out of memory building a reply: drop this connection only. */
    }
    if (c.transfer) {
        std::lock_guard<std::mutex> g(mu_);
        transfers_.erase(c.transfer->id);
    }
    live_.conn_closed(c.id);
    shutdown(c.sock->fd, SHUT_RDWR);
}

bool Server::check_fault(const Conn &c, Kind kind, const std::string &cmd, const std::string &sub, Fault *out)
{
    std::lock_guard<std::mutex> g(mu_);
    bool fired = false;
    for (Fault &f : opt_.faults) {
        if (f.cmd != cmd && (sub.empty() || f.cmd != sub))
            continue;
        bool where = false;
        switch (f.where) {
        case FaultWhere::Any: where = true; break;
        case FaultWhere::Playback: where = kind == Kind::Playback; break;
        case FaultWhere::FileTransfer: where = kind == Kind::FileTransfer; break;
        case FaultWhere::Unannounced: where = kind == Kind::None; break;
        case FaultWhere::Conn: where = c.id == f.conn; break;
        }
        if (!where)
            continue;
        f.seen++;
        if (!fired && (f.seen == f.n || (f.from_n && f.seen > f.n))) {
            *out = f;
            fired = true;
        }
    }
    return fired;
}

bool Server::send_with_fault(Conn &c, const Reply &r, bool fired, const Fault &f)
{
    int fd = c.sock->fd;
    if (!fired || f.kind == FaultKind::Delay) {
        if (r.has && !write_frame(fd, r.payload))
            return false;
        return !r.close_after;
    }
    std::string len = length_field(r.payload.size());
    switch (f.kind) {
    case FaultKind::CloseBeforeReply:
        return false;
    case FaultKind::CloseInLength:
        write_all(fd, len.data(), 4);
        return false;
    case FaultKind::CloseInPayload:
        write_all(fd, len);
        write_all(fd, r.payload.data(), r.payload.size() / 2);
        return false;
    case FaultKind::Silent:
        return !r.close_after;
    case FaultKind::BadLengthNegative:
    case FaultKind::BadLengthNonNumeric:
    case FaultKind::BadLengthOverlong: {
        if (!r.has)
            return !r.close_after;
        std::string field;
        if (f.kind == FaultKind::BadLengthNegative)
            field = "-" + std::to_string(r.payload.size());
        else if (f.kind == FaultKind::BadLengthNonNumeric)
            field = "abcdefgh";
        else
            field = "99999999"; /* more than will ever follow */
        field.resize(8, ' ');
        if (!write_all(fd, field + r.payload))
            return false;
        return !r.close_after;
    }
    case FaultKind::Delay:
        break;
    }
    return !r.close_after;
}

Server::Reply Server::dispatch(Conn &c, const std::string &payload, bool *fired, Fault *which)
{
    std::vector<std::string> f = split_fields(payload);
    std::vector<std::string> words = split_words(f[0]);
    std::string cmd = words.empty() ? std::string() : words[0];
    std::string sub;
    Kind kind = c.kind;
    if ((cmd == "QUERY_FILETRANSFER" || cmd == "QUERY_RECORDER") && f.size() > 1)
        sub = f[1];
    if (cmd == "ANN" && words.size() > 1)
        kind = words[1] == "FileTransfer" ? Kind::FileTransfer
               : (words[1] == "Playback" || words[1] == "Monitor" || words[1] == "Frontend") ? Kind::Playback
                                                                                          : c.kind;
    *fired = check_fault(c, kind, cmd, sub, which);
    if (*fired && which->kind == FaultKind::Delay)
        sleep_ms(which->delay_ms, &stop_);

    Reply r;
    if (cmd == "MYTH_PROTO_VERSION")
        return on_version(c, words);
    if (cmd == "ANN")
        return on_ann(c, words, f);
    if (cmd == "DONE") {
        r.close_after = true;
        return r;
    }
    /* Everything else needs a playback-style announcement first; a socket
     * without one (or a data socket) is only logged by a backend. */
    if (c.kind != Kind::Playback)
        return r;
    if (cmd == "QUERY_RECORDINGS") {
        if (words.size() != 2)
            return bad_command("Bad QUERY_RECORDINGS query");
        r.has = true;
        r.payload = lib_.list_reply(words[1], url_prefix(c));
        /* A master lists its slaves' recordings after its own; none of them
         * counts as in progress. */
        if (words[1] != "Recording")
            add_peer_rows(&r.payload);
        return r;
    }
    if (cmd == "QUERY_FILETRANSFER")
        return on_filetransfer(c, words, f);
    if (Live::takes(cmd)) {
        std::string host = c.local_host;
        if (host.size() > 2 && host[0] == '[')
            host = host.substr(1, host.size() - 2);
        LiveReply lr = live_.command(c.id, words, f, host, port_);
        r.has = lr.has;
        r.payload = lr.payload;
        return r;
    }
    if (cmd == "QUERY_COMMBREAK")
        return on_marks(words, kMarkCommStart, kMarkCommEnd, "Bad QUERY_COMMBREAK");
    if (cmd == "QUERY_CUTLIST")
        return on_marks(words, kMarkCutStart, kMarkCutEnd, "Bad QUERY_CUTLIST");
    if (cmd == "QUERY_BOOKMARK")
        return on_bookmark(words);
    if (cmd == "SET_BOOKMARK")
        return on_set_bookmark(words);
    if (cmd == "QUERY_RECORDING")
        return on_query_recording(words);
    if (cmd == "QUERY_HOSTNAME") {
        r.has = true;
        r.payload = lib_.hostname();
        return r;
    }
    if (cmd == "QUERY_SETTING")
        return on_setting(words);
    if (cmd == "SQL_QUERY" && opt_.sql_query && words.size() == 1)
        return on_sql(f);
    if (cmd == "OK" || cmd == "UNKNOWN_COMMAND")
        return r; /* out of sequence: logged, no reply */
    r.has = true;
    r.payload = "UNKNOWN_COMMAND";
    return r;
}

Server::Reply Server::bad_command(const char *text) const
{
    Reply r;
    if (opt_.release >= 28) {
        r.has = true;
        r.payload = "ERROR" + std::string(kSep) + text;
    }
    return r;
}

Server::Reply Server::on_version(Conn &c, const std::vector<std::string> &words)
{
    (void)c;
    Reply r;
    if (words.size() < 2) {
        /* logged, no reply, up to 0.27 */
        return bad_command("Bad MYTH_PROTO_VERSION command");
    }
    r.has = true;
    const std::string ours = std::to_string(opt_.proto);
    bool refuse = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (opt_.refuse_first > 0) {
            opt_.refuse_first--;
            refuse = true;
        }
    }
    int64_t v = -1;
    if (!parse_int64(words[1], &v, false) || v != opt_.proto)
        refuse = true;
    if (!refuse && opt_.require_token) {
        const char *tok = proto_token(opt_.proto);
        if (words.size() < 3 || (tok && words[2] != tok))
            refuse = true;
    }
    if (refuse) {
        r.payload = "REJECT" + std::string(kSep) + ours;
        r.close_after = true;
    } else {
        r.payload = "ACCEPT" + std::string(kSep) + ours;
    }
    return r;
}

Server::Reply Server::on_ann(Conn &c, const std::vector<std::string> &words, const std::vector<std::string> &f)
{
    Reply r;
    r.has = true;
    if (words.size() < 3 || words.size() > 6) {
        r.payload = "ERROR" + std::string(kSep) + "malformed_ann_query";
        return r;
    }
    if (c.kind != Kind::None) {
        r.payload = "OK"; /* a second announcement changes nothing */
        return r;
    }
    const std::string &type = words[1];
    if (type == "Playback" || type == "Monitor" || (type == "Frontend" && opt_.proto >= 85)) {
        if (words.size() < 4) {
            r.payload = "ERROR" + std::string(kSep) + "malformed_ann_query";
            return r;
        }
        c.kind = Kind::Playback;
        c.monitor_pending = type == "Monitor" && words[3] != "0";
        r.payload = "OK";
        return r;
    }
    if (type == "SlaveBackend")
        return on_slave(c, words, f);
    if (type == "FileTransfer") {
        if (f.size() < 3) {
            r.payload = "ERROR" + std::string(kSep) + "malformed_filetransfer_command";
            return r;
        }
        auto t = std::make_shared<Transfer>();
        t->data = c.sock;
        /* Only its own files: a recording a slave holds is no file here,
         * as a real master finds no local path for it. */
        t->rec = lib_.find_basename(basename_of(f[1]));
        bool unopenable = false;
        if (t->rec && !t->rec->synthetic) {
            t->file_fd = open(t->rec->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (t->file_fd < 0) {
                t->rec = nullptr;
                unopenable = true;
            }
        }
        if (unopenable && opt_.release >= 28) {
            /* A name the storage group maps but that cannot be opened: the
             * backend retries for about 2 s first. */
            sleep_ms(kUnopenableWaitMs, &stop_);
            r.payload = "ERROR" + std::string(kSep) + "filetransfer_unable_to_open_file";
            return r;
        }
        if (!t->rec)
            t->live = live_.find_file(basename_of(f[1]));
        if (!t->rec && !t->live && opt_.release >= 25) {
            r.payload = "ERROR" + std::string(kSep) + "filetransfer_filename_empty";
            return r;
        }
        int64_t size = transfer_size(*t);
        {
            /* The lowest id no open transfer holds, as a backend's socket
             * numbers are re-used once a transfer has closed. */
            std::lock_guard<std::mutex> g(mu_);
            int id = 1;
            while (transfers_.count(id))
                id++;
            t->id = id;
            transfers_[t->id] = t;
        }
        c.kind = Kind::FileTransfer;
        c.transfer = t;
        /* Up to 0.24 (and by default) a file that is not there opens too,
         * with size 0. */
        std::vector<std::string> out{"OK", std::to_string(t->id)};
        for (std::string &x : wide(opt_.wire, size))
            out.push_back(std::move(x));
        r.payload = join_fields(out);
        return r;
    }
    r.payload = "ERROR" + std::string(kSep) + "malformed_ann_query";
    return r;
}

Server::Reply Server::on_filetransfer(Conn &c, const std::vector<std::string> &words,
                                      const std::vector<std::string> &f)
{
    (void)c;
    Reply r;
    if (words.size() != 2) {
        /* no reply up to 0.27 */
        return bad_command("Bad QUERY_FILETRANSFER");
    }
    /* "ok" up to 0.25, "OK" from 0.26 */
    const std::string ok = opt_.release >= 26 ? "OK" : "ok";
    const std::string sub = f.size() > 1 ? f[1] : std::string();
    std::shared_ptr<Transfer> t;
    int64_t id = 0;
    if (parse_int64(words[1], &id, false)) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = transfers_.find(static_cast<int>(std::min<int64_t>(id, INT32_MAX)));
        if (it != transfers_.end())
            t = it->second;
    }
    r.has = true;
    if (!t) {
        r.payload = sub == "DONE" ? ok : "ERROR: Unknown file transfer socket: " + words[1];
        return r;
    }
    if (sub == "REQUEST_BLOCK")
        return on_request_block(*t, f);
    if (sub == "SEEK")
        return on_seek(*t, f);
    std::lock_guard<std::mutex> g(t->m);
    if (sub == "DONE") {
        t->stopped = true;
        r.payload = ok;
    } else if (sub == "IS_OPEN") {
        r.payload = (t->rec || t->live) && !t->stopped ? "1" : "0";
    } else if (sub == "SET_TIMEOUT") {
        t->no_wait = f.size() > 2 && to_int(f[2]) != 0;
        r.payload = ok;
    } else if (sub == "REQUEST_SIZE" && opt_.proto >= 80) {
        int64_t size = transfer_size(*t);
        bool writing = transfer_growing(*t);
        r.payload = join_fields({std::to_string(size), writing ? "0" : "1"});
    } else {
        r.payload = opt_.release >= 28 ? "ERROR" + std::string(kSep) + "invalid_call" : ok;
    }
    return r;
}

Server::Reply Server::on_request_block(Transfer &t, const std::vector<std::string> &f)
{
    Reply r;
    r.has = true;
    std::lock_guard<std::mutex> g(t.m);
    if (t.stopped) {
        r.payload = "-1";
        return r;
    }
    int64_t want = f.size() > 2 ? to_int(f[2]) : 0;
    if (want <= 0 || (!t.rec && !t.live)) {
        r.payload = "0";
        return r;
    }
    /* At the current end of a growing recording, wait for the block to fill
     * (up to 0.27; later releases answer with what is there at once). */
    int tries = 0;
    const bool may_wait = opt_.release == 0 || opt_.release <= 27;
    while (may_wait && transfer_size(t) - t.pos < want && transfer_growing(t) && !t.no_wait &&
           tries < kGrowWaitTries && !stop_.load()) {
        sleep_ms(kGrowWaitStepMs, &stop_);
        tries++;
    }
    int64_t avail = transfer_size(t) - t.pos;
    int64_t total = std::max<int64_t>(0, std::min(want, avail));

    /* --data-fault short: the count stays, the tail of the block is not sent. */
    int64_t to_write = std::max<int64_t>(0, total - opt_.data_short);
    int64_t done = 0;
    bool failed = false;
    std::vector<char> buf(kChunk);
    while (done < total) {
        std::size_t n = static_cast<std::size_t>(std::min<int64_t>(total - done, static_cast<int64_t>(kChunk)));
        int64_t off = t.pos + done;
        if (t.live) {
            live_.fill(*t.live, off, buf.data(), n);
        } else if (t.rec->synthetic) {
            synthetic_fill(static_cast<uint64_t>(off), buf.data(), n);
        } else {
            ssize_t k = pread(t.file_fd, buf.data(), n, static_cast<off_t>(off));
            if (k <= 0)
                break; /* the file is shorter than it claimed: end the block here */
            n = static_cast<std::size_t>(k);
        }
        int64_t w = std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(n), to_write - done));
        if (opt_.data_close_after >= 0 && !t.data_closed)
            w = std::min(w, std::max<int64_t>(0, opt_.data_close_after - t.sent_total));
        if (t.data_closed)
            w = 0;
        if (opt_.data_trickle_ms > 0) {
            /* --data-fault trickle: a byte, then a pause, for the whole block. */
            for (int64_t i = 0; i < w && !failed && !stop_.load(); i++) {
                failed = !write_all(t.data->fd, buf.data() + i, 1);
                sleep_ms(opt_.data_trickle_ms, &stop_);
            }
            if (failed || stop_.load()) {
                failed = true;
                break;
            }
        } else if (w > 0 && !write_all(t.data->fd, buf.data(), static_cast<std::size_t>(w))) {
            failed = true;
            break;
        }
        t.sent_total += w;
        if (opt_.data_close_after >= 0 && !t.data_closed && t.sent_total >= opt_.data_close_after) {
            /* --data-fault close-after: the data connection ends mid-stream;
             * the count still claims the whole block. */
            shutdown(t.data->fd, SHUT_RDWR);
            t.data_closed = true;
        }
        done += static_cast<int64_t>(n);
    }
    t.pos += done;
    r.payload = failed ? "-1" : std::to_string(done);
    return r;
}

Server::Reply Server::on_seek(Transfer &t, const std::vector<std::string> &f)
{
    Reply r;
    r.has = true;
    auto field = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    int64_t pos = 0, cur = 0;
    int whence = 0;
    if (opt_.wire < 66) {
        pos = join_halves(field(2), field(3));
        whence = to_int(field(4));
        cur = join_halves(field(5), field(6));
    } else {
        /* one decimal each; text that is not a number reads as 0 */
        if (!parse_int64(field(2), &pos, true))
            pos = 0;
        whence = to_int(field(3));
        if (!parse_int64(field(4), &cur, true))
            cur = 0;
    }
    std::lock_guard<std::mutex> g(t.m);
    int64_t size = transfer_size(t);
    int64_t base = whence == 0 ? 0 : whence == 1 ? cur : whence == 2 ? size : -1;
    int64_t np = -1;
    /* Overflow-safe sum; a negative target fails as lseek does. */
    if (base >= 0 && !((pos > 0 && base > INT64_MAX - pos) || base + pos < 0))
        np = base + pos;
    if (np >= 0)
        t.pos = np;
    r.payload = join_fields(wide(opt_.wire, np));
    return r;
}

int64_t Server::transfer_size(const Transfer &t) const
{
    if (t.live)
        return live_.size_of(*t.live);
    return t.rec ? lib_.visible_size(*t.rec) : 0;
}

bool Server::transfer_growing(const Transfer &t) const
{
    if (t.live)
        return live_.writing(*t.live);
    return t.rec && lib_.still_growing(*t.rec);
}

Server::Reply Server::on_marks(const std::vector<std::string> &words, int start_type, int end_type,
                              const char *bad)
{
    Reply r;
    if (words.size() != 3)
        return bad_command(bad);
    r.has = true;
    int64_t start = 0;
    const Recording *rec = nullptr;
    if (parse_int64(words[2], &start, false))
        rec = lib_.find_chanid_start(words[1], start);
    /* Marks come as a map keyed by frame: ascending, one mark per frame. */
    std::map<int64_t, int> marks;
    if (rec)
        for (const auto &m : rec->marks)
            if (m.first == start_type || m.first == end_type)
                marks[m.second] = m.first;
    if (marks.empty()) {
        r.payload = "-1";
        return r;
    }
    std::vector<std::string> out{std::to_string(marks.size())};
    /* type, then the frame: in halves (3 fields a mark) below 66 */
    for (const auto &m : marks) {
        out.push_back(std::to_string(m.second));
        for (std::string &x : wide(opt_.wire, m.first))
            out.push_back(std::move(x));
    }
    r.payload = join_fields(out);
    return r;
}

Server::Reply Server::on_bookmark(const std::vector<std::string> &words)
{
    if (words.size() != 3)
        return bad_command("Bad QUERY_BOOKMARK");
    Reply r;
    r.has = true;
    int64_t start = 0;
    const Recording *rec = nullptr;
    if (parse_int64(words[2], &start, false))
        rec = lib_.find_chanid_start(words[1], start);
    /* The stored bookmark, else the last bookmark mark; 0 when none. */
    int64_t frame = rec ? lib_.bookmark(*rec) : 0;
    r.payload = join_fields(wide(opt_.wire, frame));
    return r;
}

Server::Reply Server::on_set_bookmark(const std::vector<std::string> &words)
{
    /* Up to 65 the frame in halves (5 words); 66 to 76 the frame and a word
     * that is ignored (5 words); from 77 the frame alone (4 words). A
     * command of another length gets no reply, as an old backend logs it. */
    std::size_t want = opt_.wire >= 77 ? 4 : 5;
    Reply r;
    if (words.size() != want)
        return opt_.release >= 28 ? bad_command("Bad SET_BOOKMARK") : r;
    r.has = true;
    int64_t start = 0, frame = 0;
    const Recording *rec = nullptr;
    if (parse_int64(words[2], &start, false))
        rec = lib_.find_chanid_start(words[1], start);
    bool ok = rec != nullptr;
    if (opt_.wire < 66)
        frame = join_halves(words[3], words[4]);
    else
        ok = ok && parse_int64(words[3], &frame, true);
    ok = ok && frame >= 0;
    if (ok)
        lib_.store_bookmark(*rec, frame);
    r.payload = ok ? "OK" : "FAILED";
    return r;
}

Server::Reply Server::on_setting(const std::vector<std::string> &words) const
{
    Reply r;
    /* "QUERY_SETTING <host> <name>"; any other form is only logged. */
    if (words.size() != 3)
        return r;
    r.has = true;
    r.payload = setting_of(words[1], words[2]);
    return r;
}

std::string Server::setting_of(const std::string &host, const std::string &name) const
{
    /* The Services port: this backend's own only. */
    if (name == "BackendStatusPort")
        return strcasecmp(host.c_str(), lib_.hostname().c_str()) == 0 && opt_.services_port > 0
                   ? std::to_string(opt_.services_port)
                   : "-1";
    std::string address;
    int port = 0;
    if (strcasecmp(host.c_str(), lib_.hostname().c_str()) == 0) {
        address = self_address_;
        port = port_;
    } else if (std::shared_ptr<const Peer> p = peers_.by_host(host)) {
        address = p->address;
        port = p->port;
    } else if (!master_hostname_.empty() && strcasecmp(host.c_str(), master_hostname_.c_str()) == 0) {
        address = opt_.master_host;
        port = opt_.master_port;
    } else {
        return "-1";
    }
    const bool v6 = address.find(':') != std::string::npos;
    /* BackendServerAddr, the one address a user sets, exists from 0.28;
     * before, an IPv4 and an IPv6 setting. */
    if (name == "BackendServerAddr")
        return opt_.release >= 28 && !address.empty() ? address : "-1";
    if (name == "BackendServerIP")
        return !v6 && !address.empty() ? address : "-1";
    if (name == "BackendServerIP6")
        return v6 ? address : "-1";
    if (name == "BackendServerPort")
        return std::to_string(port);
    return "-1";
}

Server::Reply Server::on_slave(Conn &c, const std::vector<std::string> &words,
                               const std::vector<std::string> &f)
{
    Reply r;
    r.has = true;
    const std::string malformed = "ERROR" + std::string(kSep) + "malformed_ann_query";
    /* "ANN SlaveBackend <host> <address> <port>", then whole records. */
    int64_t port = 0;
    const std::size_t per = static_cast<std::size_t>(fields_per_recording(lib_.flavor().layout));
    if (words.size() != 5 || !numeric_address(words[3]) || !parse_int64(words[4], &port, false) ||
        port < 1 || port > 65535 || (f.size() - 1) % per != 0) {
        r.payload = malformed;
        return r;
    }
    auto p = std::make_shared<Peer>();
    p->hostname = words[2];
    p->address = words[3];
    p->port = static_cast<int>(port);
    for (std::size_t i = 1; i < f.size(); i += per)
        p->records.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(i),
                                f.begin() + static_cast<std::ptrdiff_t>(i + per));
    peers_.add(std::move(p));
    c.kind = Kind::Playback;
    r.payload = "OK";
    return r;
}

std::string Server::peer_path(const Peer &p, const std::string &file) const
{
    /* As url_prefix: from 0.28 the slave's host name, before its address. */
    if (opt_.release >= 28)
        return "myth://" + p.hostname + (p.port == 6543 ? "" : ":" + std::to_string(p.port)) + "/" + file;
    std::string host = p.address;
    if (host.find(':') != std::string::npos && opt_.release != 23 && opt_.release != 24)
        host = "[" + host + "]";
    return "myth://" + host + ":" + std::to_string(p.port) + "/" + file;
}

void Server::add_peer_rows(std::string *list) const
{
    std::vector<std::shared_ptr<const Peer>> peers = peers_.all();
    if (peers.empty())
        return;
    const std::size_t path = static_cast<std::size_t>(lib_.pathname_index());
    std::size_t added = 0;
    std::string rows;
    for (const auto &p : peers) {
        for (const auto &rec : p->records) {
            for (std::size_t k = 0; k < rec.size(); k++) {
                rows += kSep;
                rows += k == path ? peer_path(*p, rec[k]) : rec[k];
            }
            added++;
        }
    }
    /* The count before the first separator grows by the rows added. */
    std::size_t end = list->find(kSep);
    int64_t count = 0;
    parse_int64(list->substr(0, end), &count, false);
    *list = std::to_string(count + static_cast<int64_t>(added)) +
            (end == std::string::npos ? std::string() : list->substr(end)) + rows;
}

Server::Reply Server::on_sql(const std::vector<std::string> &f)
{
    Reply r;
    r.has = true;
    r.payload = "UNKNOWN_COMMAND";
    if (f.size() != 2)
        return r;
    /* Only the one seek-table query, exactly as it is formatted. */
    std::string q = f[1];
    std::string chanid, start, mark;
    auto digit = [](char ch, std::size_t) { return ch >= '0' && ch <= '9'; };
    auto signed_digit = [](char ch, std::size_t i) { return (ch >= '0' && ch <= '9') || (i == 0 && ch == '-'); };
    if (!eat(&q, kSqlHead))
        return r;
    chanid = take(&q, digit);
    if (!eat(&q, kSqlStart))
        return r;
    start = take(&q, digit);
    if (!eat(&q, kSqlMark))
        return r;
    mark = take(&q, signed_digit);
    if (q != kSqlTail || !all_digits(chanid) || !all_digits(start))
        return r;
    int64_t st = 0, mk = 0;
    if (!parse_int64(start, &st, false) || !parse_int64(mark, &mk, true))
        return r;
    const Recording *rec = lib_.find_chanid_start(chanid, st);
    int64_t offset = rec ? seek_offset(*rec, mk) : -1;
    r.payload = offset < 0 ? "0" : "1" + std::string(kSep) + std::to_string(offset);
    return r;
}

Server::Reply Server::on_query_recording(const std::vector<std::string> &words)
{
    Reply r;
    if (words.size() < 3)
        return r;
    const Recording *rec = nullptr;
    if (words[1] == "BASENAME") {
        std::string name = basename_of(words[2]);
        rec = lib_.find_basename(name);
        /* From 0.24 a name that is not a recording is read as chanid_time. */
        std::string chanid;
        int64_t start = 0;
        if (!rec && opt_.release >= 24 && parse_myth_name(name, &chanid, &start))
            rec = lib_.find_chanid_start(chanid, start);
    } else if (words[1] == "TIMESLOT") {
        if (words.size() < 4)
            return r;
        /* TIMESLOT takes text: YYYYMMDDhhmmss or ISO. */
        std::string ts = words[3];
        int64_t t = 0;
        bool ok = false;
        if (ts.size() == 14 && all_digits(ts)) {
            std::string iso = ts.substr(0, 4) + "-" + ts.substr(4, 2) + "-" + ts.substr(6, 2) + "T" +
                              ts.substr(8, 2) + ":" + ts.substr(10, 2) + ":" + ts.substr(12, 2);
            ok = parse_time(iso, &t);
        } else if (!all_digits(ts)) {
            ok = parse_time(ts, &t);
        }
        if (ok)
            rec = lib_.find_chanid_start(words[2], t);
    }
    r.has = true;
    std::vector<std::string> out{"OK"};
    if (!rec && words[1] == "BASENAME") {
        /* A master knows its slaves' recordings too. */
        std::size_t i = 0;
        const std::size_t path = static_cast<std::size_t>(lib_.pathname_index());
        if (std::shared_ptr<const Peer> p = peers_.by_file(basename_of(words[2]), path, &i)) {
            out.insert(out.end(), p->records[i].begin(), p->records[i].end());
            r.payload = join_fields(out);
            return r;
        }
    }
    if (!rec) {
        r.payload = "ERROR";
        return r;
    }
    std::vector<std::string> fl = lib_.fields(*rec, rec->basename);
    out.insert(out.end(), fl.begin(), fl.end());
    r.payload = join_fields(out);
    return r;
}

} // namespace sim
