/*
 * script_backend.cpp: the scripted backend of the unit tests (see the header).
 *
 * One thread accepts, one thread per connection reads frames and plays the
 * connection's script. All shared state sits behind one mutex; writes to a
 * socket (the connection's own replies and bytes other connections send it)
 * are serialised by the connection's write mutex. Waits are done with poll()
 * in short slices so that the destructor can stop every thread promptly.
 *
 * A "close" by the backend is a shutdown of its sending side: the client sees
 * the end of the stream, while the backend still sees whether (and when) the
 * client closes its socket, which is what the tests of the failure paths check.
 */
#include "script_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace script {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound in milliseconds on one poll() call. Loops built on it look at the stop flag between
// slices, so a thread waiting on a socket notices shutdown after about 20 ms even when its own
// deadline is seconds away.
constexpr int kSliceMs = 20;
constexpr std::size_t kFieldLen = 8;
/* Largest payload the 8-digit field can announce. */
constexpr std::size_t kMaxPayload = 99999999;

// Outcome of a socket wait or transfer. Eof also covers a reset or broken pipe, since both mean
// the client has gone. Stopped is kept apart from Timeout so that serve() can end quietly at
// shutdown and record an error only for a missed deadline.
enum class Io { Ok, Eof, Timeout, Stopped, Error };

}  // namespace

Action reply(std::string payload)
{
    Action a;
    a.kind = ActionKind::Reply;
    a.payload = std::move(payload);
    return a;
}
Action reply_right(std::string payload)
{
    Action a;
    a.kind = ActionKind::ReplyRight;
    a.payload = std::move(payload);
    return a;
}
Action raw(std::string bytes)
{
    Action a;
    a.kind = ActionKind::Raw;
    a.payload = std::move(bytes);
    return a;
}
// The payload stays empty, so perform() writes nothing and goes straight to shutting the sending
// side.
Action close_before()
{
    Action a;
    a.kind = ActionKind::CloseBefore;
    return a;
}
Action close_in_length(std::size_t n_bytes)
{
    Action a;
    a.kind = ActionKind::CloseInLength;
    a.payload = "12345678"; /* stands for a long reply that never comes */
    // The cut is held to at most 7 so that the field can't arrive whole: 3 sends "123", while 8 or
    // more sends "1234567".
    a.cut = n_bytes < kFieldLen ? n_bytes : kFieldLen - 1;
    return a;
}
Action close_in_payload(std::string payload, std::size_t n_bytes)
{
    Action a;
    a.kind = ActionKind::CloseInPayload;
    // Computed before the payload is moved away on the next line, because it needs the size. At
    // least one byte is held back: with a 10-byte payload, 4 stays 4 and 50 becomes 9. The empty
    // case is separate because size() - 1 would wrap around.
    a.cut = n_bytes < payload.size() ? n_bytes : (payload.empty() ? 0 : payload.size() - 1);
    a.payload = std::move(payload);
    return a;
}
Action silent()
{
    return Action();
}
Action refuse(std::string payload)
{
    // then_close() returns a reference to the temporary, and the return copies the Action out
    // before that temporary dies.
    return reply(std::move(payload)).then_close();
}

Step expect(std::string payload, Action action)
{
    return Step{Match::Exact, std::move(payload), std::move(action)};
}
Step expect_prefix(std::string prefix, Action action)
{
    return Step{Match::Prefix, std::move(prefix), std::move(action)};
}
Step expect_any(Action action)
{
    return Step{Match::Any, std::string(), std::move(action)};
}

// Pads on the right: 42 becomes "42" and six spaces. A number of more than eight digits is
// returned unpadded and longer than the field, so callers must keep n within kMaxPayload.
std::string length_field(std::size_t n)
{
    std::string s = std::to_string(n);
    if (s.size() < kFieldLen)
        s.append(kFieldLen - s.size(), ' ');
    return s;
}

std::string frame(const std::string &payload)
{
    return length_field(payload.size()) + payload;
}

// Reads leading digits, then insists that the rest is spaces. "12" plus six spaces gives 12 and
// "0" plus seven spaces gives 0. "00000012" fails on its leading zero, and a right-aligned field
// fails because no digit comes first. *pn is written only on success.
bool parse_length_field(const std::string &field, std::size_t *pn)
{
    if (field.size() != kFieldLen)
        return false;
    std::size_t i = 0, n = 0;
    while (i < kFieldLen && field[i] >= '0' && field[i] <= '9') {
        // Eight digits at most reach this line, so n can't exceed 99999999 and doesn't overflow.
        n = n * 10 + (std::size_t)(field[i] - '0');
        i++;
    }
    if (i == 0)
        return false;
    if (i > 1 && field[0] == '0')
        return false; /* a writer using "%d" never pads with zeros */
    for (std::size_t j = i; j < kFieldLen; j++)
        if (field[j] != ' ')
            return false;
    *pn = n;
    return true;
}

namespace {

// State of one accepted connection. It holds a mutex, which can't be moved, and other threads keep
// plain pointers to it, so it lives behind a unique_ptr and stays in conns until the Backend is
// destroyed.
struct Conn {
    int index = 0;
    int fd = -1;                 /* guarded by write_mu once the thread runs */
    std::mutex write_mu;
    std::thread thread;
    /* guarded by Impl::mu */
    std::vector<std::string> transcript;
    bool client_closed = false;
    bool server_closed = false;
    bool ended = false;          /* the connection's thread is done with it */
    std::size_t step = 0;        /* next script step */
};

}  // namespace

// State shared by the test's thread, the acceptor and the connection threads. The constructor sets
// ipv6, deadline_ms, listen_fd and port before it starts the acceptor and nothing changes them
// later, so they are read without a lock. The two atomics stand alone; scripts, handler, conns and
// errs need mu.
struct Backend::Impl {
    bool ipv6 = false;
    int deadline_ms = 5000;
    std::atomic<int> send_buffer{0};
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;

    mutable std::mutex mu;
    // One condition variable serves waits on different things (frames, closes, script steps,
    // errors), which is why changes use notify_all: waking a single waiter could pick one whose
    // condition has not changed.
    mutable std::condition_variable cv;
    std::map<int, std::vector<Step>> scripts;
    Handler handler;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::string> errs;

    // Takes mu itself, so it must not be called with mu held; the mutex is not recursive and the
    // thread would deadlock.
    void error(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mu);
        errs.push_back(text);
        cv.notify_all();
    }

    Clock::time_point deadline() const
    {
        return Clock::now() + std::chrono::milliseconds(deadline_ms);
    }

    /* Waits for fd to become ready for `events`. No deadline when `until` is
     * the epoch (waits until the backend stops). */
    Io wait_ready(int fd, short events, Clock::time_point until)
    {
        for (;;) {
            if (stop.load())
                return Io::Stopped;
            if (until != Clock::time_point() && Clock::now() >= until)
                return Io::Timeout;
            // A hang-up or socket error also makes poll() return a positive count, whatever was
            // asked for. That is reported as Ok, and the recv() or send() that follows finds out
            // what happened.
            struct pollfd pfd = {fd, events, 0};
            int r = poll(&pfd, 1, kSliceMs);
            if (r < 0 && errno != EINTR)
                return Io::Error;
            if (r > 0)
                return Io::Ok;
        }
    }

    // Collects exactly n bytes across as many recv() calls as it takes. The deadline covers the
    // whole run and is not renewed when some bytes arrive. An end of stream gives Eof even if part
    // of the data has already been read.
    Io read_exact(int fd, char *buf, std::size_t n, Clock::time_point until)
    {
        std::size_t got = 0;
        while (got < n) {
            Io w = wait_ready(fd, POLLIN, until);
            if (w != Io::Ok)
                return w;
            ssize_t r = recv(fd, buf + got, n - got, 0);
            if (r == 0)
                return Io::Eof;
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                // A client that closes with unread data in its socket may send a reset instead of
                // an orderly end, so a reset counts as the client closing.
                return errno == ECONNRESET ? Io::Eof : Io::Error;
            }
            got += (std::size_t)r;
        }
        return Io::Ok;
    }

    Io write_all(int fd, const char *buf, std::size_t n)
    {
        // The deadline is taken per call, so a reply sent in chunks gets a fresh one for each
        // piece.
        Clock::time_point until = deadline();
        std::size_t put = 0;
        while (put < n) {
            Io w = wait_ready(fd, POLLOUT, until);
            if (w != Io::Ok)
                return w;
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that
            // would end the test process. MSG_DONTWAIT matters because "writable" promises only
            // some room: a blocking send of a large block could hang here and miss both the
            // deadline and the stop flag.
            ssize_t r = send(fd, buf + put, n - put, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                /* the client has gone: what it does not read is its business */
                return errno == EPIPE || errno == ECONNRESET ? Io::Eof : Io::Error;
            }
            put += (std::size_t)r;
        }
        return Io::Ok;
    }

    /* Writes to connection `c` under its write mutex; in pieces of `chunk`
     * bytes with a short pause between, so the client sees separate reads. */
    Io write_conn(Conn &c, const std::string &bytes, std::size_t chunk)
    {
        // Held across every piece, including the pauses, so bytes another connection sends to this
        // socket can't land in the middle of a chunked reply.
        std::lock_guard<std::mutex> lock(c.write_mu);
        // The connection's thread has finished and closed the socket; the number may already
        // belong to another descriptor.
        if (c.fd < 0)
            return Io::Error;
        if (chunk == 0 || chunk >= bytes.size())
            return write_all(c.fd, bytes.data(), bytes.size());
        for (std::size_t off = 0; off < bytes.size(); off += chunk) {
            // The last piece takes what is left: 10 bytes in chunks of 4 go out as 4, 4 and 2.
            std::size_t n = bytes.size() - off < chunk ? bytes.size() - off : chunk;
            Io r = write_all(c.fd, bytes.data() + off, n);
            if (r != Io::Ok)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return Io::Ok;
    }

    // Blocks until connection `index` has been accepted and returns null on the deadline or on
    // stop. The pointer stays valid after mu is released, because entries of conns are not removed
    // while threads run and growth of the vector moves only the unique_ptrs.
    Conn *wait_conn(int index)
    {
        std::unique_lock<std::mutex> lock(mu);
        bool found = cv.wait_until(lock, deadline(), [&] {
            return stop.load() || (index >= 0 && (std::size_t)index < conns.size());
        });
        if (!found || stop.load())
            return nullptr;
        return conns[(std::size_t)index].get();
    }

    void shut_send(Conn &c)
    {
        {
            // The inner scope releases write_mu before mu is taken. No path here holds both at
            // once, so the two locks can't deadlock against each other; keep it that way.
            std::lock_guard<std::mutex> lock(c.write_mu);
            if (c.fd >= 0)
                shutdown(c.fd, SHUT_WR);
        }
        std::lock_guard<std::mutex> lock(mu);
        c.server_closed = true;
        cv.notify_all();
    }

    /* Writes the bytes to c one at a time with a pause of ms after each,
     * until they are written, the client has gone or the backend stops.
     * True when they were all written. */
    bool trickle(Conn &c, const std::string &bytes, int ms)
    {
        for (char b : bytes) {
            // write_mu is taken anew for each byte, so the target's own replies can go out between
            // bytes instead of waiting for the whole trickle. 100 bytes at 50 ms would otherwise
            // block them for 5 seconds.
            if (stop.load() || write_conn(c, std::string(1, b), 0) != Io::Ok)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        return true;
    }

    /* Plays one action on connection c. False when the connection must end. */
    bool write_sides(Conn &c, const Action &a)
    {
        // Runs on the thread of c while writing to other sockets, so c reads no further frames
        // until this is done. A trickle that stops early ends c without an error, whereas a failed
        // single write, or a target that was not accepted in time, is recorded.
        for (const auto &side : a.side) {
            Conn *other = wait_conn(side.first);
            if (other != nullptr && a.side_pause_ms > 0) {
                if (!trickle(*other, side.second, a.side_pause_ms))
                    return false;
                continue;
            }
            if (other == nullptr || write_conn(*other, side.second, 0) != Io::Ok) {
                error("conn " + std::to_string(c.index) + ": could not write to conn " +
                      std::to_string(side.first));
                return false;
            }
        }
        return true;
    }

    // Builds the bytes for the action's kind, writes them, then shuts the sending side if asked.
    // The side writes run before or after all of that, depending on side_after. After a planned
    // close it still returns true, so that serve() keeps reading and can see when the client
    // closes.
    bool perform(Conn &c, const Action &a)
    {
        if (!a.side_after && !write_sides(c, a))
            return false;
        std::string bytes;
        bool close = a.close_after;
        switch (a.kind) {
        case ActionKind::Reply:
            bytes = frame(a.payload);
            break;
        case ActionKind::ReplyRight: {
            // The spaces come first: a 12-byte payload is announced as six spaces and "12".
            std::string digits = std::to_string(a.payload.size());
            bytes = std::string(digits.size() < kFieldLen ? kFieldLen - digits.size() : 0, ' ') +
                    digits + a.payload;
            break;
        }
        case ActionKind::Raw:
            bytes = a.payload;
            break;
        case ActionKind::CloseBefore:
            close = true;
            break;
        case ActionKind::CloseInLength:
            bytes = a.payload.substr(0, a.cut);
            close = true;
            break;
        case ActionKind::CloseInPayload:
            // The field announces the full size while only part follows: 10 bytes with a cut of 4
            // sends "10" padded to eight, then 4 bytes, leaving the client waiting for 6 more when
            // the stream ends.
            bytes = length_field(a.payload.size()) + a.payload.substr(0, a.cut);
            close = true;
            break;
        case ActionKind::Silent:
            break;
        }
        // Silent and CloseBefore leave bytes empty, and so skip the write.
        Io w = bytes.empty() ? Io::Ok : write_conn(c, bytes, a.chunk);
        if (w == Io::Eof) {
            /* A client that closes before it reads its reply (one that gave
             * up on its own side) has closed the connection. */
            std::lock_guard<std::mutex> lock(mu);
            c.client_closed = true;
            cv.notify_all();
            return false;
        }
        if (w != Io::Ok) {
            error("conn " + std::to_string(c.index) + ": reply could not be written");
            return false;
        }
        if (close)
            shut_send(c);
        return !a.side_after || write_sides(c, a);
    }

    /* Chooses the action for a frame; false (with an error recorded) when
     * the frame is not the one expected or nobody serves it. */
    bool choose(Conn &c, const std::string &payload, Action *out)
    {
        // Filled under the lock and called after it is released, so a handler may use Backend
        // methods that lock mu, and a slow one doesn't hold up other connections. Connections on
        // different threads can be inside the handler at the same time.
        Handler h;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto it = scripts.find(c.index);
            if (it != scripts.end() && c.step < it->second.size()) {
                const Step &s = it->second[c.step];
                // compare() looks at no more than the first text.size() bytes, so a payload
                // shorter than the prefix doesn't match, and an empty prefix matches any frame.
                bool match = s.match == Match::Any ||
                             (s.match == Match::Exact && payload == s.text) ||
                             (s.match == Match::Prefix && payload.compare(0, s.text.size(), s.text) == 0);
                if (!match) {
                    // Appends directly instead of calling error(), which would lock mu a second
                    // time.
                    errs.push_back("conn " + std::to_string(c.index) + " step " +
                                   std::to_string(c.step) + ": expected " +
                                   (s.match == Match::Prefix ? "a frame starting with '" : "'") +
                                   s.text + "', got '" + payload + "'");
                    cv.notify_all();
                    return false;
                }
                *out = s.action;
                // The step counts as done once its frame matches, before the action is performed.
                // A test woken by wait_scripts_done() may therefore run while the last reply is
                // still being written.
                c.step++;
                cv.notify_all();
                return true;
            }
            h = handler;
        }
        if (!h) {
            error("conn " + std::to_string(c.index) + ": unexpected frame '" + payload + "'");
            return false;
        }
        *out = h(c.index, payload);
        return true;
    }

    // Decides whether the next frame is owed by a deadline. Once the backend has shut its side,
    // remaining steps no longer count, because serve() does not play them.
    bool step_pending(const Conn &c)
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = scripts.find(c.index);
        return !c.server_closed && it != scripts.end() && c.step < it->second.size();
    }

    // Body of a connection's thread: read a length field, read that many bytes, record the frame,
    // then choose and perform an action, until the client closes, something fails or the backend
    // stops. Each exit from the loop passes through the cleanup at the end.
    void serve(Conn &c)
    {
        std::string who = "conn " + std::to_string(c.index);
        for (;;) {
            /* A pending step has a deadline; otherwise wait for the client's
             * next frame or its close for as long as the backend runs. */
            Clock::time_point until = step_pending(c) ? deadline() : Clock::time_point();
            char field[kFieldLen];
            Io r = read_exact(c.fd, field, kFieldLen, until);
            if (r == Io::Eof) {
                std::lock_guard<std::mutex> lock(mu);
                c.client_closed = true;
                cv.notify_all();
                break;
            }
            if (r == Io::Timeout) {
                error(who + ": no frame within the deadline");
                break;
            }
            if (r != Io::Ok)
                break;
            std::size_t n = 0;
            if (!parse_length_field(std::string(field, kFieldLen), &n) || n > kMaxPayload) {
                error(who + ": malformed length field '" + std::string(field, kFieldLen) + "'");
                break;
            }
            std::string payload(n, '\0');
            if (n > 0) {
                // The payload gets a deadline of its own even when the field had none: a client
                // may stay idle between frames, but not in the middle of one.
                r = read_exact(c.fd, &payload[0], n, deadline());
                if (r != Io::Ok) {
                    error(who + ": frame cut short");
                    if (r == Io::Eof) {
                        std::lock_guard<std::mutex> lock(mu);
                        c.client_closed = true;
                        cv.notify_all();
                    }
                    break;
                }
            }
            bool closed;
            {
                std::lock_guard<std::mutex> lock(mu);
                // Recorded before the reply is chosen, so a test can see a frame in the transcript
                // even if it turns out to be unexpected.
                c.transcript.push_back(payload);
                closed = c.server_closed;
                cv.notify_all();
            }
            if (closed)
                continue; /* only listening for the client's close now */
            Action a;
            if (!choose(c, payload, &a) || !perform(c, a))
                break;
        }
        {
            // Closing and resetting fd under write_mu keeps a side write from another connection
            // off a descriptor that is closed or reused; a later one sees -1 and fails.
            std::lock_guard<std::mutex> lock(c.write_mu);
            close(c.fd);
            c.fd = -1;
        }
        std::lock_guard<std::mutex> lock(mu);
        c.server_closed = true;
        c.ended = true;
        cv.notify_all();
    }

    // Polls before accepting so that stop is noticed between slices. An error or timeout simply
    // leads to another look at the flag.
    void accept_loop()
    {
        while (!stop.load()) {
            struct pollfd pfd = {listen_fd, POLLIN, 0};
            int r = poll(&pfd, 1, kSliceMs);
            if (r <= 0)
                continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            // Without this the kernel could hold back small writes and merge them, which would
            // undo chunked and trickled replies.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int sndbuf = send_buffer.load();
            if (sndbuf > 0)
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            // Held until the thread object is stored. The new thread needs mu early in serve(), so
            // it can't get past that before its Conn is fully set up. The index is the size before
            // the push, which gives 0, 1, 2 in order of acceptance.
            std::lock_guard<std::mutex> lock(mu);
            auto c = std::make_unique<Conn>();
            c->index = (int)conns.size();
            c->fd = fd;
            Conn *pc = c.get();
            conns.push_back(std::move(c));
            pc->thread = std::thread([this, pc] { serve(*pc); });
            cv.notify_all();
        }
    }

    int wait_ms(int ms) const { return ms < 0 ? deadline_ms : ms; }

    // Waits on the shared condition until pred holds, and returns its last result. A negative ms
    // means the backend's default; 0 checks without waiting. pred runs with mu held, so it must
    // use Impl::conn() and the fields directly, not the public methods that lock.
    template <typename Pred>
    bool wait_for(int ms, Pred pred) const
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(wait_ms(ms)), pred);
    }

    // Looks a connection up without locking, so the caller must hold mu. Gives null for a negative
    // index or one not accepted yet.
    const Conn *conn(int index) const
    {
        return index >= 0 && (std::size_t)index < conns.size() ? conns[(std::size_t)index].get()
                                                              : nullptr;
    }
};

// On any failure listen_fd stays -1 and no thread is started, so ok() reports false and the
// destructor has nothing to join.
Backend::Backend(bool ipv6, int deadline_ms) : impl_(new Impl)
{
    impl_->ipv6 = ipv6;
    impl_->deadline_ms = deadline_ms;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_storage ss;
    // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname()
    // below reads back which port it gave.
    std::memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (ipv6) {
        auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_loopback;
        len = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *s4;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
        close(fd);
        return;
    }
    impl_->port = ntohs(ipv6 ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                             : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    // Must be set before the acceptor starts, as its loop reads listen_fd without a lock.
    impl_->listen_fd = fd;
    Impl *p = impl_.get();
    impl_->acceptor = std::thread([p] { p->accept_loop(); });
}

// Stops in a fixed order: raise the flag, wake sleepers, join the acceptor so conns can't grow,
// join the connection threads, then close the listener. Joins happen without mu, since the
// finishing threads need it themselves.
Backend::~Backend()
{
    impl_->stop.store(true);
    {
        // Taking mu closes a gap: a thread in wait_conn() could have checked the flag just before
        // it was set and not yet be asleep. With the lock, it either sees the flag or is already
        // waiting when the notification comes.
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->cv.notify_all();
    }
    if (impl_->acceptor.joinable())
        impl_->acceptor.join();
    /* No new connection can appear now; conns is stable. */
    for (auto &c : impl_->conns)
        if (c->thread.joinable())
            c->thread.join();
    if (impl_->listen_fd >= 0)
        close(impl_->listen_fd);
}

bool Backend::ok() const
{
    return impl_->listen_fd >= 0;
}
int Backend::port() const
{
    return impl_->port;
}
std::string Backend::host() const
{
    return impl_->ipv6 ? "::1" : "127.0.0.1";
}
std::string Backend::url_host() const
{
    return impl_->ipv6 ? "[::1]" : "127.0.0.1";
}

// Replaces the list but not the connection's position in it: if two steps were already played, the
// new script continues from its third step.
void Backend::script(int conn, std::vector<Step> steps)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->scripts[conn] = std::move(steps);
    impl_->cv.notify_all();
}

void Backend::send_buffer(int bytes)
{
    impl_->send_buffer.store(bytes);
}

void Backend::handler(Handler h)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->handler = std::move(h);
}

// Counts connections accepted since the start, including those that have ended.
int Backend::accepted() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return (int)impl_->conns.size();
}

bool Backend::wait_accepted(int n, int ms) const
{
    return impl_->wait_for(ms, [&] { return (int)impl_->conns.size() >= n; });
}

std::vector<std::string> Backend::transcript(int conn) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Conn *c = impl_->conn(conn);
    return c != nullptr ? c->transcript : std::vector<std::string>();
}

bool Backend::wait_frames(int conn, std::size_t n, int ms) const
{
    return impl_->wait_for(ms, [&] {
        const Conn *c = impl_->conn(conn);
        return c != nullptr && c->transcript.size() >= n;
    });
}

bool Backend::closed_by_client(int conn) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Conn *c = impl_->conn(conn);
    return c != nullptr && c->client_closed;
}

bool Backend::wait_closed_by_client(int conn, int ms) const
{
    return impl_->wait_for(ms, [&] {
        const Conn *c = impl_->conn(conn);
        return c != nullptr && c->client_closed;
    });
}

// With no connection accepted yet this is true at once, so a test should first wait for the ones
// it expects.
bool Backend::wait_all_closed_by_client(int ms) const
{
    return impl_->wait_for(ms, [&] {
        for (const auto &c : impl_->conns)
            if (!c->client_closed)
                return false;
        return true;
    });
}

bool Backend::wait_scripts_done(int ms) const
{
    /* A recorded violation ends its connection, so its script cannot finish:
     * stop waiting at once. */
    bool b_done = false;
    // The wait's own result is ignored because it is also true when an error cut it short; only
    // b_done tells the two apart.
    impl_->wait_for(ms, [&] {
        if (!impl_->errs.empty())
            return true;
        for (const auto &s : impl_->scripts) {
            // A script for a connection that has not been accepted counts as unfinished, unlike an
            // absent script, which is not looked at.
            const Conn *c = impl_->conn(s.first);
            if (c == nullptr || c->step < s.second.size())
                return false;
        }
        b_done = true;
        return true;
    });
    return b_done;
}

std::vector<std::string> Backend::errors() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->errs;
}

}  // namespace script
