/*
 * core_net.cpp: TCP connections, reads and writes with time limits and
 * cancellation, name lookups that can be abandoned, numeric address text.
 *
 * Sockets are non-blocking from birth; every read, write and connect waits in
 * zc_wait, which also watches the calling thread's cancellation event. A read
 * or write that timed out or was cancelled marks its socket failed so that a
 * late answer is never taken for the next one. System name lookups run on a
 * detached helper thread whose result the caller may abandon. Time-outs and
 * connections the peer closed are counted for the program, which has no
 * other way to say why a module gave up silently. Nothing here speaks any
 * protocol above TCP, and no lookup ever runs for numeric text.
 */
#include "core_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <set>

namespace {

const int DEFAULT_READ_MS = 30000;
const int DEFAULT_CONNECT_MS = 10000;
std::atomic<int> g_read_ms{DEFAULT_READ_MS};
std::atomic<int> g_connect_ms{DEFAULT_CONNECT_MS};

std::mutex g_failed_lock;
std::set<int> g_failed_fds;

/* What the network calls met since the program last took the record. */
std::atomic<long> g_timeouts{0};
std::atomic<long> g_peer_closes{0};
std::atomic<int> g_timeout_ms{0};   /* the limit that expired last */

std::mutex g_connect_error_lock;
std::string g_connect_error;        /* why the last failed connect did */

/* Causes of a failed connect that are no errno of the attempt. */
const int k_fail_port_range = -1; /* the port is outside 1-65535 */
const int k_fail_no_scope = -2;   /* an IPv6 link-local address without its interface */

/* Records why a connect to host and port failed: i_err 0 for a name that
 * does not resolve, one of the k_fail_ causes, else the errno of the last
 * attempt. */
void note_connect_failure(const std::string &host, int i_port, int i_err)
{
    try {
        std::string where = host + " port " + std::to_string(i_port);
        std::string text =
            i_err == 0                   ? "the name " + host + " does not resolve"
            : i_err == k_fail_port_range ? "port " + std::to_string(i_port) + " is not a TCP port"
            : i_err == k_fail_no_scope
                ? host + " is a link-local address, which needs the interface it is on: " +
                      "write it with that interface's name, as in [" + host + "%eth0]"
            : i_err == ECONNREFUSED ? where + " refused the connection"
            : i_err == ETIMEDOUT    ? where + " did not accept the connection within " +
                                       std::to_string(g_connect_ms.load()) + " ms"
                                    : "cannot connect to " + where + ": " + strerror(i_err);
        std::lock_guard<std::mutex> guard(g_connect_error_lock);
        g_connect_error.swap(text);
    } catch (...) {
    }
}

void note_timeout(int i_limit_ms)
{
    g_timeout_ms.store(i_limit_ms);
    g_timeouts.fetch_add(1);
}

/* A reset or a broken pipe is the peer going away as much as an orderly
 * end of the stream is. */
void note_peer_error(int i_errno)
{
    if (i_errno == ECONNRESET || i_errno == EPIPE)
        g_peer_closes.fetch_add(1);
}

std::mutex g_resolver_lock;
std::function<bool(const std::string &)> g_filter;
std::function<std::vector<std::string>(const std::string &)> g_replace;
std::function<bool(const std::string &, int)> g_connect_filter; /* under g_resolver_lock */

void mark_failed(int fd)
{
    std::lock_guard<std::mutex> guard(g_failed_lock);
    try {
        g_failed_fds.insert(fd);
    } catch (...) {
    }
}

void clear_failed(int fd)
{
    std::lock_guard<std::mutex> guard(g_failed_lock);
    g_failed_fds.erase(fd);
}

bool is_failed(int fd)
{
    std::lock_guard<std::mutex> guard(g_failed_lock);
    return g_failed_fds.count(fd) != 0;
}

struct address {
    struct sockaddr_storage ss;
    socklen_t i_len;
    int i_family;
};

/* Appends every address of a getaddrinfo list (may be null) that fits a
 * sockaddr_storage; stops at the first one the vector cannot take. */
void append_addresses(const struct addrinfo *p_res, std::vector<address> *p_out)
{
    for (const struct addrinfo *p = p_res; p != nullptr; p = p->ai_next) {
        if (p->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        address a;
        memset(&a, 0, sizeof(a));
        memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
        a.i_len = p->ai_addrlen;
        a.i_family = p->ai_family;
        try {
            p_out->push_back(a);
        } catch (...) {
            break;
        }
    }
}

/* Appends the addresses of a numeric text; false when it is not numeric. */
bool numeric_addresses(const char *psz_host, int i_port, std::vector<address> *p_out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    char sz_port[16];
    snprintf(sz_port, sizeof(sz_port), "%d", i_port);
    struct addrinfo *p_res = nullptr;
    if (getaddrinfo(psz_host, sz_port, &hints, &p_res) != 0)
        return false;
    append_addresses(p_res, p_out);
    freeaddrinfo(p_res);
    return true;
}

/* Work handed to a detached helper thread. The caller waits for fd_done
 * with a time limit and may give up; whoever lets go of the job last frees
 * it, so everything the work touches must be owned by the job (or by what
 * its closure holds), never by the caller's stack. */
struct background_job {
    std::function<void()> work;
    int fd_done = -1;  /* eventfd, readable once the work has ended */
    ~background_job()
    {
        if (fd_done >= 0)
            close(fd_done);
    }
};

void *background_body(void *p_arg)
{
    std::shared_ptr<background_job> *p_holder = static_cast<std::shared_ptr<background_job> *>(p_arg);
    std::shared_ptr<background_job> job = std::move(*p_holder);
    delete p_holder;
    job->work();
    uint64_t i_one = 1;
    ssize_t i_ret = write(job->fd_done, &i_one, sizeof(i_one));
    (void)i_ret;
    return nullptr;
}

/* Runs work on a detached helper and waits at most i_timeout_ms for it,
 * waking at once when the calling thread is cancelled. True when the work
 * ended in time; false when it could not start, timed out or was cancelled
 * (it then finishes alone and its result is dropped). */
bool run_abandonable(std::function<void()> work, int i_timeout_ms)
{
    std::shared_ptr<background_job> job;
    try {
        job = std::make_shared<background_job>();
        job->work = std::move(work);
    } catch (...) {
        return false;
    }
    job->fd_done = zc_fd_above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (job->fd_done < 0)
        return false;
    auto *p_holder = new (std::nothrow) std::shared_ptr<background_job>(job);
    if (p_holder == nullptr)
        return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int i_err = pthread_create(&th, &attr, background_body, p_holder);
    pthread_attr_destroy(&attr);
    if (i_err != 0) {
        delete p_holder;
        return false;
    }
    return zc_wait(job->fd_done, POLLIN, i_timeout_ms, nullptr) == 1;
}

/* What a system lookup gives back; freed by its last holder. */
struct lookup_result {
    std::mutex lock;
    int i_rc = EAI_FAIL;
    struct addrinfo *p_res = nullptr;
    ~lookup_result()
    {
        if (p_res != nullptr)
            freeaddrinfo(p_res);
    }
};

/* The system's lookup of a name, given up after i_timeout_ms or when the
 * calling thread is cancelled. True with the addresses appended. */
bool system_lookup(const char *psz_host, int i_port, int i_timeout_ms, std::vector<address> *p_out)
{
    std::shared_ptr<lookup_result> result;
    std::function<void()> work;
    try {
        result = std::make_shared<lookup_result>();
        std::string host = psz_host, port = std::to_string(i_port);
        work = [result, host, port] {
            struct addrinfo hints;
            memset(&hints, 0, sizeof(hints));
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            hints.ai_flags = AI_NUMERICSERV;
            struct addrinfo *p_res = nullptr;
            int i_rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &p_res);
            std::lock_guard<std::mutex> guard(result->lock);
            result->i_rc = i_rc;
            result->p_res = i_rc == 0 ? p_res : nullptr;
        };
    } catch (...) {
        return false;
    }
    if (!run_abandonable(std::move(work), i_timeout_ms))
        return false;
    std::lock_guard<std::mutex> guard(result->lock);
    if (result->i_rc != 0 || result->p_res == nullptr)
        return false;
    append_addresses(result->p_res, p_out);
    return !p_out->empty();
}

/* The text of a host without the brackets of an IPv6 literal. */
std::string bare_host(const char *psz_host)
{
    size_t i_len = strlen(psz_host);
    if (i_len >= 2 && psz_host[0] == '[' && psz_host[i_len - 1] == ']')
        return std::string(psz_host + 1, i_len - 2);
    return psz_host;
}

/* Every address of a host: numeric text directly, names through the
 * replacement, the filter and the system resolver. A cancellation point. */
bool resolve(const std::string &host, int i_port, std::vector<address> *p_out)
{
    if (zc_cancelled())
        return false;
    if (numeric_addresses(host.c_str(), i_port, p_out))
        return !p_out->empty();
    std::function<bool(const std::string &)> filter;
    std::function<std::vector<std::string>(const std::string &)> replace;
    {
        std::lock_guard<std::mutex> guard(g_resolver_lock);
        filter = g_filter;
        replace = g_replace;
    }
    if (replace) {
        std::vector<std::string> texts = replace(host);
        if (zc_cancelled())
            return false;
        for (const std::string &text : texts)
            numeric_addresses(text.c_str(), i_port, p_out);
        return !p_out->empty();
    }
    if (filter && !filter(host))
        return false;
    return system_lookup(host.c_str(), i_port, g_connect_ms.load(), p_out);
}

/* A socket always at 3 or above, close-on-exec and non-blocking, or -1. */
int new_socket(int i_family)
{
    return zc_fd_above_stdio(
        socket(i_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
}

/* An IPv6 link-local address without the interface it is on, which the
 * system refuses to connect to (EINVAL): fe80::/10 exists on every link. */
bool no_scope(const address &a)
{
    if (a.i_family != AF_INET6)
        return false;
    const struct sockaddr_in6 *p_sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&a.ss);
    return IN6_IS_ADDR_LINKLOCAL(&p_sin6->sin6_addr) && p_sin6->sin6_scope_id == 0;
}

enum attempt_result { ATTEMPT_OK, ATTEMPT_FAILED, ATTEMPT_STOP };

/* One connect to one address within the connect time limit. */
attempt_result connect_one(const address &a, int *p_fd, int *pi_err)
{
    int fd = new_socket(a.i_family);
    if (fd < 0) {
        *pi_err = errno;
        return ATTEMPT_FAILED;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&a.ss), a.i_len) == 0) {
        *p_fd = fd;
        return ATTEMPT_OK;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        *pi_err = errno;
        close(fd);
        return ATTEMPT_FAILED;
    }
    int i_limit_ms = g_connect_ms.load();
    int i_wait = zc_wait(fd, POLLOUT, i_limit_ms, nullptr);
    if (i_wait == 0)
        note_timeout(i_limit_ms);
    if (i_wait != 1) {
        *pi_err = i_wait == 0 ? ETIMEDOUT : ECANCELED;
        close(fd);
        return i_wait == -2 ? ATTEMPT_STOP : ATTEMPT_FAILED;
    }
    int i_soerr = 0;
    socklen_t i_soerr_len = sizeof(i_soerr);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &i_soerr, &i_soerr_len) != 0)
        i_soerr = errno;
    if (i_soerr != 0) {
        *pi_err = i_soerr;
        close(fd);
        return ATTEMPT_FAILED;
    }
    *p_fd = fd;
    return ATTEMPT_OK;
}

/* Milliseconds of the network's own monotonic clock (deadlines of
 * net_Deadline; not mdate's clock, which tests may replace). */
int64_t network_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* No deadline beyond the read time limit of each wait. */
const int64_t k_no_deadline = INT64_MAX;

/* Waits, within the read time limit and not past i_deadline (network
 * clock), until fd is ready for i_events. True when it is; false when the
 * wait ran out (the time-out is recorded and fd marked failed), was
 * cancelled (fd marked failed) or failed otherwise. */
bool wait_ready(int fd, short i_events, int64_t i_deadline = k_no_deadline)
{
    int i_limit_ms = g_read_ms.load();
    if (i_deadline != k_no_deadline) {
        int64_t i_left = i_deadline - network_now_ms();
        if (i_left < i_limit_ms)
            i_limit_ms = i_left > 0 ? (int)i_left : 0;
    }
    int i_wait = i_limit_ms > 0 ? zc_wait(fd, i_events, i_limit_ms, nullptr) : 0;
    /* A deadline is the time limit of a whole exchange: the note names the
     * limit, not what was left of it. */
    if (i_wait == 0)
        note_timeout(g_read_ms.load());
    if (i_wait == 0 || i_wait == -2) {
        mark_failed(fd);
        return false;
    }
    return i_wait > 0;
}

/* Sends all of a buffer within the time limit; the caller counted the call. */
ssize_t write_all(int fd, const void *p_buf, size_t i_len)
{
    if (is_failed(fd))
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(p_buf);
    size_t i_done = 0;
    while (i_done < i_len) {
        if (zc_cancelled()) {
            mark_failed(fd);
            return -1;
        }
        ssize_t i_sent = send(fd, p + i_done, i_len - i_done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (i_sent > 0) {
            i_done += (size_t)i_sent;
            continue;
        }
        if (i_sent < 0 && errno == EINTR)
            continue;
        if (i_sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            note_peer_error(errno);
            return -1;
        }
        if (!wait_ready(fd, POLLOUT))
            return -1;
    }
    return (ssize_t)i_done;
}

} // namespace

int zc_fd_above_stdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    /* The duplicate shares the open file, so its status flags come along. */
    int fd_high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int i_err = errno;
    close(fd);
    errno = i_err;
    return fd_high;
}

bool zc_resolve_texts(const char *psz_host, int i_port, std::vector<std::string> *p_texts)
{
    std::vector<address> addresses;
    try {
        if (!resolve(bare_host(psz_host), i_port, &addresses))
            return false;
        for (const address &a : addresses) {
            char sz_host[ZEM_NI_MAXNUMERICHOST];
            if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&a.ss), a.i_len, sz_host,
                            sizeof(sz_host), nullptr, 0, NI_NUMERICHOST) == 0)
                p_texts->push_back(sz_host);
        }
    } catch (...) {
        return false;
    }
    return !p_texts->empty();
}

void zc_note_timeout(int i_limit_ms)
{
    note_timeout(i_limit_ms);
}

void zc_note_peer_close(void)
{
    g_peer_closes.fetch_add(1);
}

int zc_read_limit_ms(void)
{
    return g_read_ms.load();
}

int zc_connect_limit_ms(void)
{
    return g_connect_ms.load();
}

int(net_Connect)(zem_object_t *p_this, const char *psz_host, int i_port, int i_type,
                 int i_protocol)
{
    if (zc_net_fault())
        return -1;
    if (zc_cancelled())
        return -1;
    if (psz_host == nullptr || *psz_host == '\0')
        return -1;
    if (i_type != ZEM_SOCK_STREAM || (i_protocol != ZEM_IPPROTO_TCP && i_protocol != 0)) {
        zc_log(p_this, ZEM_MSG_DBG, "only TCP streams are supported");
        return -1;
    }
    if (i_port < 1 || i_port > 65535) {
        zc_log(p_this, ZEM_MSG_DBG, "port %d is out of range", i_port);
        note_connect_failure(psz_host, i_port, k_fail_port_range);
        return -1;
    }
    std::vector<address> addresses;
    std::string host;
    bool b_resolved;
    try {
        host = bare_host(psz_host);
        b_resolved = resolve(host, i_port, &addresses);
    } catch (...) {
        /* nothing may leave a host call: a test resolver that throws fails it */
        return -1;
    }
    if (!b_resolved) {
        zc_log(p_this, ZEM_MSG_DBG, "cannot resolve %s", host.c_str());
        if (!zc_cancelled())
            note_connect_failure(host, i_port, 0);
        return -1;
    }
    std::function<bool(const std::string &, int)> connect_filter;
    {
        std::lock_guard<std::mutex> guard(g_resolver_lock);
        connect_filter = g_connect_filter;
    }
    for (const address &a : addresses) {
        int fd = -1, i_err = 0;
        if (connect_filter) {
            char sz_numeric[NI_MAXHOST] = "";
            bool b_let = getnameinfo((const struct sockaddr *)&a.ss, a.i_len, sz_numeric,
                                     sizeof(sz_numeric), nullptr, 0, NI_NUMERICHOST) == 0;
            try {
                b_let = b_let && connect_filter(sz_numeric, i_port);
            } catch (...) {
                b_let = false;
            }
            if (!b_let) {
                zc_log(p_this, ZEM_MSG_DBG, "connection to %s port %d not let through", sz_numeric,
                       i_port);
                continue;
            }
        }
        attempt_result r = connect_one(a, &fd, &i_err);
        if (r == ATTEMPT_OK) {
            clear_failed(fd);
            return fd;
        }
        zc_log(p_this, ZEM_MSG_DBG, "connection to %s port %d failed: %s", host.c_str(), i_port,
               strerror(i_err));
        if (r == ATTEMPT_STOP)
            break;
        note_connect_failure(host, i_port, no_scope(a) ? k_fail_no_scope : i_err);
    }
    return -1;
}

namespace {

/* The reads of net_Read and net_ReadBefore: the caller counted the call. */
ssize_t read_until(int fd, void *p_buf, size_t i_len, bool b_waitall, int64_t i_deadline)
{
    if (fd < 0 || is_failed(fd))
        return -1;
    if (zc_cancelled()) {
        mark_failed(fd);
        return -1;
    }
    if (p_buf == nullptr && i_len > 0)
        return -1;
    if (i_len > (size_t)SSIZE_MAX)
        i_len = (size_t)SSIZE_MAX;
    uint8_t *p = static_cast<uint8_t *>(p_buf);
    size_t i_done = 0;
    /* Try the socket first and wait only when nothing has arrived: a block
     * that is already there costs one system call, not a poll and a recv. */
    while (i_done < i_len) {
        ssize_t i_got = recv(fd, p + i_done, i_len - i_done, MSG_DONTWAIT);
        if (i_got > 0) {
            i_done += (size_t)i_got;
            if (!b_waitall)
                break;
            continue;
        }
        if (i_got == 0) {
            g_peer_closes.fetch_add(1);
            break;  /* end of the stream: what has arrived so far */
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            note_peer_error(errno);
            return -1;
        }
        if (!wait_ready(fd, POLLIN, i_deadline))
            return -1;
    }
    return (ssize_t)i_done;
}

} // namespace

ssize_t(net_Read)(zem_object_t *p_this, int fd, zem_tls_t *p_tls, void *p_buf, size_t i_len,
                  bool b_waitall)
{
    (void)p_this;
    (void)p_tls;
    if (zc_net_fault())
        return -1;
    return read_until(fd, p_buf, i_len, b_waitall, k_no_deadline);
}

int64_t(net_Deadline)(zem_object_t *p_this)
{
    (void)p_this;
    return network_now_ms() + g_read_ms.load();
}

ssize_t(net_ReadBefore)(zem_object_t *p_this, int fd, void *p_buf, size_t i_len,
                        int64_t i_deadline)
{
    (void)p_this;
    if (zc_net_fault())
        return -1;
    return read_until(fd, p_buf, i_len, false, i_deadline);
}

namespace {

/* The waits of net_Wait, net_WaitBefore and net_WaitAWhile: the caller
 * counted the call. i_quiet_ms >= 0: after that long without a ready
 * socket it returns 0 and marks nothing (the deadline still comes first
 * when it is nearer). */
int wait_many(const int *pi_fds, int i_fds, int64_t i_before, int i_quiet_ms = -1)
{
    enum { MOST = 8 };
    if (pi_fds == nullptr || i_fds < 1 || i_fds > MOST)
        return -1;
    struct pollfd fds[MOST + 1];
    for (int i = 0; i < i_fds; i++) {
        if (pi_fds[i] < 0 || is_failed(pi_fds[i]))
            return -1;
        fds[i].fd = pi_fds[i];
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    auto mark_all = [pi_fds, i_fds] {
        for (int i = 0; i < i_fds; i++)
            mark_failed(pi_fds[i]);
    };
    nfds_t n = (nfds_t)i_fds;
    int fd_cancel = zc_cancel_fd();
    if (fd_cancel >= 0) {
        fds[n].fd = fd_cancel;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        n++;
    }
    int i_limit_ms = g_read_ms.load();
    mtime_t i_deadline = zc_real_now() + (mtime_t)i_limit_ms * 1000;
    mtime_t i_quiet_deadline = zc_real_now() + (mtime_t)(i_quiet_ms > 0 ? i_quiet_ms : 0) * 1000;
    if (i_before != k_no_deadline) {
        /* The deadline of the exchange, on the network clock, as a
         * deadline of this wait on the real clock. */
        int64_t i_left_ms = i_before - network_now_ms();
        if (i_left_ms < i_limit_ms)
            i_deadline = zc_real_now() + (mtime_t)(i_left_ms > 0 ? i_left_ms : 0) * 1000;
    }
    for (;;) {
        if (zc_cancelled()) {
            mark_all();
            return -1;
        }
        mtime_t i_left = i_deadline - zc_real_now();
        if (i_left < 0)
            i_left = 0;
        bool b_quiet = i_quiet_ms >= 0 && i_quiet_deadline < i_deadline;
        if (b_quiet) {
            i_left = i_quiet_deadline - zc_real_now();
            if (i_left < 0)
                i_left = 0;
        }
        /* rounded up so that the wait never ends before its deadline */
        int i_ret = poll(fds, n, (int)((i_left + 999) / 1000));
        if (i_ret < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fd_cancel >= 0 && fds[i_fds].revents != 0) {
            mark_all();
            return -1;
        }
        int i_mask = 0;
        for (int i = 0; i < i_fds; i++)
            if (fds[i].revents != 0)
                i_mask |= 1 << i;
        if (i_mask != 0)
            return i_mask;
        if (i_ret == 0 && b_quiet && zc_real_now() >= i_quiet_deadline)
            return 0;
        if (i_ret == 0 && zc_real_now() >= i_deadline) {
            note_timeout(i_limit_ms);
            mark_all();
            return -1;
        }
    }
}

} // namespace

int(net_Wait)(zem_object_t *p_this, const int *pi_fds, int i_fds)
{
    (void)p_this;
    if (zc_net_fault())
        return -1;
    return wait_many(pi_fds, i_fds, k_no_deadline);
}

int(net_WaitBefore)(zem_object_t *p_this, const int *pi_fds, int i_fds, int64_t i_deadline)
{
    (void)p_this;
    if (zc_net_fault())
        return -1;
    return wait_many(pi_fds, i_fds, i_deadline);
}

int(net_WaitAWhile)(zem_object_t *p_this, const int *pi_fds, int i_fds, int64_t i_deadline,
                    int i_ms)
{
    (void)p_this;
    if (zc_net_fault())
        return -1;
    return wait_many(pi_fds, i_fds, i_deadline, i_ms < 0 ? 0 : i_ms);
}

ssize_t(net_Write)(zem_object_t *p_this, int fd, zem_tls_t *p_tls, const void *p_buf,
                   size_t i_len)
{
    (void)p_this;
    (void)p_tls;
    if (zc_net_fault())
        return -1;
    if (fd < 0 || (p_buf == nullptr && i_len > 0) || i_len > (size_t)SSIZE_MAX)
        return -1;
    return write_all(fd, p_buf, i_len);
}

ssize_t(net_Printf)(zem_object_t *p_this, int fd, zem_tls_t *p_tls, const char *psz_fmt, ...)
{
    (void)p_this;
    (void)p_tls;
    if (zc_net_fault())
        return -1;
    if (fd < 0 || psz_fmt == nullptr)
        return -1;
    char *psz_text = nullptr;
    va_list args;
    va_start(args, psz_fmt);
    int i_len = vasprintf(&psz_text, psz_fmt, args);
    va_end(args);
    if (i_len < 0)
        return -1;
    ssize_t i_ret = write_all(fd, psz_text, (size_t)i_len);
    free(psz_text);
    return i_ret;
}

int zem_getnameinfo(const struct sockaddr *p_sa, int i_salen, char *psz_host, int i_hostlen,
                    int *pi_port, int i_flags)
{
    if (zc_net_fault())
        return EAI_FAIL;
    if (p_sa == nullptr || psz_host == nullptr || i_hostlen <= 0 || i_salen <= 0)
        return EAI_FAIL;
    int i_port = 0;
    if (p_sa->sa_family == AF_INET && (size_t)i_salen >= sizeof(struct sockaddr_in))
        i_port = ntohs(reinterpret_cast<const struct sockaddr_in *>(p_sa)->sin_port);
    else if (p_sa->sa_family == AF_INET6 && (size_t)i_salen >= sizeof(struct sockaddr_in6))
        i_port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(p_sa)->sin6_port);
    else
        return EAI_FAMILY;
    /* the host's numeric flag is its own value; the system's differs */
    if (i_flags & ZEM_NI_NUMERICHOST) {
        int i_rc = getnameinfo(p_sa, (socklen_t)i_salen, psz_host, (socklen_t)i_hostlen, nullptr,
                               0, NI_NUMERICHOST | NI_NUMERICSERV);
        if (i_rc != 0)
            return i_rc;
    } else {
        /* a reverse lookup may wait on the network: time-limited and
         * cancellable like every other lookup */
        if (zc_cancelled() || (size_t)i_salen > sizeof(struct sockaddr_storage))
            return EAI_AGAIN;
        struct reverse {
            struct sockaddr_storage ss;
            socklen_t i_len;
            std::vector<char> text;
            int i_rc = EAI_FAIL;
            std::mutex lock;
        };
        std::shared_ptr<reverse> rev;
        try {
            rev = std::make_shared<reverse>();
            rev->text.resize((size_t)i_hostlen);
        } catch (...) {
            return EAI_MEMORY;
        }
        memcpy(&rev->ss, p_sa, (size_t)i_salen);
        rev->i_len = (socklen_t)i_salen;
        bool b_done = run_abandonable(
            [rev] {
                std::lock_guard<std::mutex> guard(rev->lock);
                rev->i_rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&rev->ss), rev->i_len,
                                        rev->text.data(), (socklen_t)rev->text.size(), nullptr, 0,
                                        NI_NUMERICSERV);
            },
            g_connect_ms.load());
        if (!b_done)
            return EAI_AGAIN;
        std::lock_guard<std::mutex> guard(rev->lock);
        if (rev->i_rc != 0)
            return rev->i_rc;
        memcpy(psz_host, rev->text.data(), (size_t)i_hostlen);
        psz_host[i_hostlen - 1] = '\0';
    }
    if (pi_port != nullptr)
        *pi_port = i_port;
    return 0;
}

int(net_Resolves)(zem_object_t *p_this, const char *psz_host)
{
    (void)p_this;
    if (psz_host == nullptr || *psz_host == '\0' || zc_cancelled())
        return ZEM_EGENERIC;
    std::vector<address> addresses;
    try {
        /* any valid port will do: only the host part is looked up */
        if (!resolve(bare_host(psz_host), 1, &addresses))
            return ZEM_EGENERIC;
    } catch (...) {
        return ZEM_EGENERIC;
    }
    return 0;
}

int closesocket(int fd)
{
    if (fd < 0)
        return -1;
    clear_failed(fd);
    return close(fd);
}

void zh_resolver_filter(std::function<bool(const std::string &)> filter)
{
    std::lock_guard<std::mutex> guard(g_resolver_lock);
    g_filter = std::move(filter);
}

void zh_connect_filter(std::function<bool(const std::string &, int)> filter)
{
    std::lock_guard<std::mutex> guard(g_resolver_lock);
    g_connect_filter = std::move(filter);
}

void zh_resolver_replace(std::function<std::vector<std::string>(const std::string &)> resolver)
{
    std::lock_guard<std::mutex> guard(g_resolver_lock);
    g_replace = std::move(resolver);
}

void zh_network_timeout(int i_read_ms, int i_connect_ms)
{
    if (i_read_ms > 0)
        g_read_ms.store(i_read_ms);
    if (i_connect_ms > 0)
        g_connect_ms.store(i_connect_ms);
}

void zc_network_defaults(void)
{
    g_read_ms.store(DEFAULT_READ_MS);
    g_connect_ms.store(DEFAULT_CONNECT_MS);
}

zh_net_events zh_net_events_take(void)
{
    zh_net_events e;
    e.i_timeouts = g_timeouts.exchange(0);
    e.i_peer_closes = g_peer_closes.exchange(0);
    e.i_timeout_ms = g_timeout_ms.exchange(0);
    std::lock_guard<std::mutex> guard(g_connect_error_lock);
    e.connect_error.swap(g_connect_error);
    return e;
}
