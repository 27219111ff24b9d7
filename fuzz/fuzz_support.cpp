/*
 * fuzz_support.cpp: the quiet message sink, the reference token walk, the
 * record parser, the command check and the loopback backend of the fuzz
 * targets (see fuzz_support.h).
 *
 * The message sink replaces the host core's msg_Generic inside the fuzz
 * programs only: the host core prints every error and warning, and a fuzzer
 * that prints a line per input runs at a fraction of its speed and buries
 * its own report. Nothing here changes what the plug-in does.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "zem_common.h"

#undef msg_Generic
/* Formats like the host (vsnprintf reads every argument the format names),
 * then drops the text unless FUZZ_VERBOSE is set. */
extern "C" void msg_Generic(zem_object_t *p_this, int i_level, const char *psz_module,
                            const char *psz_format, ...)
{
    (void)p_this;
    char sz_text[512];
    va_list args;
    va_start(args, psz_format);
    int i_len = vsnprintf(sz_text, sizeof(sz_text), psz_format, args);
    va_end(args);
    if (i_len >= 0 && fz::verbose())
        fprintf(stderr, "%s %d: %s\n", psz_module != nullptr ? psz_module : "?", i_level, sz_text);
}

namespace fz {

namespace {

/* Separator of reply tokens and command fields. */
const char k_sep[] = "[]:[]";
const size_t k_sep_len = 5;
/* The seek-table query up to the channel number. */
const char k_sql_head[] = "SQL_QUERY[]:[]SELECT offset FROM recordedseek WHERE chanid=";
/* How long the backend waits for a write to drain before dropping the rest,
 * and at most between two events of one run (a client that neither sends nor
 * closes for that long is stuck; the run then ends on its own). */
const int k_write_ms = 500;
const int k_idle_ms = 5000;

bool all_digits(const std::string &s, size_t from, size_t to, bool b_sign)
{
    if (b_sign && from < to && s[from] == '-')
        from++;
    if (from >= to)
        return false;
    for (size_t i = from; i < to; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

/* Fields of a command as a backend splits it: non-overlapping separators,
 * left to right. */
size_t field_count(const std::string &s)
{
    size_t n = 1;
    for (size_t p = s.find(k_sep); p != std::string::npos; p = s.find(k_sep, p + k_sep_len))
        n++;
    return n;
}

/* The fields themselves, split the same way. */
std::vector<std::string> fields(const std::string &s)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t p = s.find(k_sep); p != std::string::npos; p = s.find(k_sep, from)) {
        out.push_back(s.substr(from, p - from));
        from = p + k_sep_len;
    }
    out.push_back(s.substr(from));
    return out;
}

bool starts_with(const std::string &s, const char *psz)
{
    return s.compare(0, strlen(psz), psz) == 0;
}

bool ends_with(const std::string &s, const char *psz)
{
    size_t n = strlen(psz);
    return s.size() >= n && s.compare(s.size() - n, n, psz) == 0;
}

/* Writes all of buf to a non-blocking socket, waiting at most k_write_ms for
 * room each time; false when the peer is gone or never makes room. */
bool send_all(int fd, const std::string &buf)
{
    size_t i_done = 0;
    while (i_done < buf.size()) {
        ssize_t i = send(fd, buf.data() + i_done, buf.size() - i_done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (i > 0) {
            i_done += (size_t)i;
            continue;
        }
        if (i < 0 && errno == EINTR)
            continue;
        if (i < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, k_write_ms) <= 0)
            return false;
    }
    return true;
}

}  // namespace

void fail(const char *psz_what, const std::string &detail)
{
    fprintf(stderr, "fuzz invariant broken: %s %s\n", psz_what, detail.c_str());
    abort();
}

bool verbose()
{
    static const bool b = getenv("FUZZ_VERBOSE") != nullptr;
    return b;
}

int open_sockets()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char sz_target[64];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t i = readlink(link.c_str(), sz_target, sizeof(sz_target) - 1);
        if (i > 7 && memcmp(sz_target, "socket:", 7) == 0)
            n++;
    }
    closedir(dir);
    return n;
}

std::string fd_listing()
{
    std::string out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return out;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char sz_target[256];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), sz_target, sizeof(sz_target) - 1);
        sz_target[n > 0 ? n : 0] = '\0';
        out += std::string(e->d_name) + "=" + sz_target + " ";
    }
    closedir(dir);
    return out;
}

/* ---- reference token walk ---- */

ref_tokens reference_tokens(const char *buf, size_t n)
{
    ref_tokens r;
    r.count = 1;
    for (size_t i = 0; i < n; i++)
        if (buf[i] == '\0')
            r.count++;
    /* Token 0 always exists; every zero byte passed adds the token behind its
     * five bytes, as long as that start is at most n. */
    r.starts.push_back(0);
    size_t p = 0;
    while (p < n) {
        if (buf[p] == '\0') {
            p += k_sep_len;
            if (p > n)
                break;
            r.starts.push_back((int64_t)p);
        } else {
            p++;
        }
    }
    return r;
}

std::string reference_mark(const std::string &payload)
{
    std::string out = payload;
    for (size_t p = 0; p + k_sep_len <= payload.size(); p++)
        if (payload.compare(p, k_sep_len, k_sep) == 0)
            out[p] = '\0';
    return out;
}

bool reference_length(const char *field8, long *pn)
{
    size_t i = 0;
    while (i < 8 && (field8[i] == ' ' || (field8[i] >= '\t' && field8[i] <= '\r')))
        i++;
    bool b_neg = false;
    if (i < 8 && (field8[i] == '+' || field8[i] == '-')) {
        b_neg = field8[i] == '-';
        i++;
    }
    long n = 0;
    for (; i < 8 && field8[i] >= '0' && field8[i] <= '9'; i++)
        n = n * 10 + (field8[i] - '0');
    if (b_neg && n > 0)
        return false;
    *pn = n;
    return true;
}

/* ---- records ---- */

std::vector<Record> parse_records(const uint8_t *data, size_t size, Options *p_opt)
{
    std::vector<Record> out;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    bool b_first = true;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (b_first && !line.empty() && line[0] == '#') {
            p_opt->plan = line.substr(1);
            for (size_t i = 1; i < line.size(); i++) {
                if (line[i] == 'a' || line[i] == 'n') {
                    long v = strtol(line.c_str() + i + 1, nullptr, 10);
                    if (v < 0 || v > 100000)
                        v = 0;
                    (line[i] == 'a' ? p_opt->alloc_fault : p_opt->net_fault) = v;
                }
            }
            b_first = false;
            continue;
        }
        b_first = false;
        if (end == text.size() && line.empty())
            break; /* no record behind a final newline */
        Record r;
        char c = line.empty() ? '\0' : line[0];
        switch (c) {
        case 'F': case 'R': case 'C': case 'S': case 'D': case 'E':
            r.kind = c;
            r.bytes = line.substr(1);
            break;
        default:
            r.kind = 'F';
            r.bytes = line;
            break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string frame(const std::string &payload)
{
    char sz_len[16];
    snprintf(sz_len, sizeof(sz_len), "%-8zu", payload.size());
    return std::string(sz_len, 8) + payload;
}

/* ---- commands ---- */

void check_command(const std::string &c)
{
    if (starts_with(c, "MYTH_PROTO_VERSION ")) {
        /* The number, and from some versions on the version's token: one
         * word (not always of letters), never a separator. */
        size_t sp = c.find(' ', 19);
        FZ_CHECK(all_digits(c, 19, sp == std::string::npos ? c.size() : sp, true), c);
        FZ_CHECK(sp == std::string::npos ||
                     (sp + 1 < c.size() && c.find(' ', sp + 1) == std::string::npos),
                 c);
        FZ_CHECK(field_count(c) == 1, c);
    } else if (starts_with(c, "ANN Playback ZEM_")) {
        FZ_CHECK(field_count(c) == 1 && ends_with(c, " 0"), c);
    } else if (c == "QUERY_RECORDINGS Play") {
    } else if (starts_with(c, "QUERY_COMMBREAK ")) {
        size_t sp = c.find(' ', 16);
        FZ_CHECK(sp != std::string::npos && all_digits(c, 16, sp, false) &&
                     all_digits(c, sp + 1, c.size(), false),
                 c);
    } else if (starts_with(c, k_sql_head)) {
        /* Only numbers may reach the database query. */
        const char *psz_start = " AND UNIX_TIMESTAMP(starttime)=";
        const char *psz_mark = " AND mark <= ";
        const char *psz_tail = " ORDER BY mark DESC LIMIT 1";
        size_t p = strlen(k_sql_head);
        size_t q = c.find(psz_start, p);
        FZ_CHECK(q != std::string::npos && all_digits(c, p, q, false), c);
        p = q + strlen(psz_start);
        q = c.find(psz_mark, p);
        FZ_CHECK(q != std::string::npos && all_digits(c, p, q, false), c);
        p = q + strlen(psz_mark);
        q = c.find(psz_tail, p);
        FZ_CHECK(q != std::string::npos && all_digits(c, p, q, true) &&
                     q + strlen(psz_tail) == c.size(),
                 c);
        FZ_CHECK(field_count(c) == 2, c);
    } else if (starts_with(c, "ANN FileTransfer ZEM_")) {
        std::vector<std::string> f = fields(c);
        FZ_CHECK(f.size() == 3 && starts_with(f[1], "myth://") && f[2] == "Default", c);
    } else if (starts_with(c, "QUERY_FILETRANSFER ")) {
        /* The transfer id is the backend's own text, kept as it came (at most
         * nine characters); the fields behind it must be the ones this
         * client wrote, and no whole separator may lie inside the id. An id
         * ending in "[]:" overlaps the separator behind it, so a backend
         * splits such a command elsewhere; that takes a backend which sends
         * such an id and is not refused here. */
        const char *psz_block = "[]:[]REQUEST_BLOCK[]:[]65536";
        size_t i_id_end = std::string::npos;
        if (ends_with(c, psz_block)) {
            i_id_end = c.size() - strlen(psz_block);
        } else {
            size_t p = c.rfind("[]:[]SEEK[]:[]");
            if (p != std::string::npos && p >= 19) {
                std::vector<std::string> f = fields(c.substr(p + k_sep_len));
                FZ_CHECK(f.size() == 6 && f[0] == "SEEK" && all_digits(f[1], 0, f[1].size(), true) &&
                             all_digits(f[2], 0, f[2].size(), true) && f[3] == "0" &&
                             f[4] == "0" && f[5] == "0",
                         c);
                i_id_end = p;
            }
        }
        FZ_CHECK(i_id_end != std::string::npos, c);
        std::string id = c.substr(19, i_id_end - 19);
        FZ_CHECK(id.size() <= 9 && id.find(k_sep) == std::string::npos, c);
    } else if (starts_with(c, "QUERY_RECORDING BASENAME ")) {
        FZ_CHECK(field_count(c) == 1, c);
    } else {
        fail("unknown command", c);
    }
}

/* ---- backend ---- */

Backend::Backend()
{
    fd_listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FZ_CHECK(fd_listen_ >= 0, strerror(errno));
    int one = 1;
    setsockopt(fd_listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    FZ_CHECK(bind(fd_listen_, (struct sockaddr *)&sa, sizeof(sa)) == 0, strerror(errno));
    FZ_CHECK(listen(fd_listen_, 64) == 0, strerror(errno));
    socklen_t len = sizeof(sa);
    FZ_CHECK(getsockname(fd_listen_, (struct sockaddr *)&sa, &len) == 0, strerror(errno));
    port_ = ntohs(sa.sin_port);
    FZ_CHECK(pipe2(fd_wake_, O_CLOEXEC | O_NONBLOCK) == 0, strerror(errno));
}

Backend::~Backend()
{
    if (thread_.joinable())
        stop();
    close(fd_listen_);
    close(fd_wake_[0]);
    close(fd_wake_[1]);
}

void Backend::start(std::vector<Record> records)
{
    FZ_CHECK(!thread_.joinable(), "backend already running");
    records_ = std::move(records);
    frames_.clear();
    data_sent_.clear();
    accepted_ = 0;
    char c;
    while (read(fd_wake_[0], &c, 1) == 1) {
    }
    thread_ = std::thread([this] { serve(); });
}

void Backend::stop()
{
    char c = 'x';
    ssize_t i = write(fd_wake_[1], &c, 1);
    (void)i;
    thread_.join();
}

void Backend::reset()
{
    std::vector<Record>().swap(records_);
    std::vector<std::string>().swap(frames_);
    std::string().swap(data_sent_);
}

void Backend::serve()
{
    struct conn {
        int fd;
        std::string in;
    };
    std::vector<conn> conns;
    size_t i_next = 0;
    int fd_data = -1;
    bool b_exhausted = false;

    auto close_conn = [&](conn &k) {
        if (k.fd < 0)
            return;
        if (k.fd == fd_data)
            fd_data = -1;
        close(k.fd);
        k.fd = -1;
    };
    auto close_all = [&] {
        for (conn &k : conns)
            close_conn(k);
    };
    auto accept_all = [&] {
        for (;;) {
            int fd = accept4(fd_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            accepted_++;
            /* Replies and data go out as written: with Nagle's rule a second
             * small write waits for the peer's delayed acknowledgement. */
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            conns.push_back(conn{fd, std::string()});
            if (b_exhausted)
                close_conn(conns.back());
        }
    };
    /* One command of the client on connection k: play records until one
     * answers it (or the records run out). */
    auto answer = [&](conn &k, const std::string &payload) {
        frames_.push_back(payload);
        if (payload.compare(0, 16, "ANN FileTransfer") == 0)
            fd_data = k.fd;
        while (i_next < records_.size()) {
            const Record &r = records_[i_next++];
            switch (r.kind) {
            case 'D':
                if (fd_data >= 0) {
                    data_sent_ += r.bytes;
                    send_all(fd_data, r.bytes);
                }
                continue;
            case 'E':
                for (conn &d : conns)
                    if (d.fd >= 0 && d.fd == fd_data)
                        close_conn(d);
                continue;
            case 'F':
                send_all(k.fd, frame(r.bytes));
                return;
            case 'R':
                send_all(k.fd, r.bytes);
                return;
            case 'C':
                close_conn(k);
                return;
            default: /* 'S': no answer */
                return;
            }
        }
        b_exhausted = true;
        close_all();
    };

    for (;;) {
        std::vector<struct pollfd> pfds;
        pfds.push_back({fd_wake_[0], POLLIN, 0});
        pfds.push_back({fd_listen_, POLLIN, 0});
        for (const conn &k : conns)
            pfds.push_back({k.fd, (short)(k.fd >= 0 ? POLLIN : 0), 0});
        int i_ready = poll(pfds.data(), pfds.size(), k_idle_ms);
        if (i_ready < 0 && errno == EINTR)
            continue;
        if (i_ready <= 0 || (pfds[0].revents & POLLIN))
            break;
        if (pfds[1].revents & POLLIN)
            accept_all();
        for (size_t i = 2; i < pfds.size(); i++) {
            conn &k = conns[i - 2];
            if (k.fd < 0 || pfds[i].fd != k.fd || pfds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = recv(k.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                close_conn(k);
                continue;
            }
            k.in.append(buf, (size_t)n);
            /* The client's frames: 8-byte length field, digits first. */
            while (k.fd >= 0 && k.in.size() >= 8) {
                long len = 0;
                FZ_CHECK(reference_length(k.in.data(), &len), k.in.substr(0, 8));
                FZ_CHECK(k.in[0] >= '1' && k.in[0] <= '9', "length field " + k.in.substr(0, 8));
                if (k.in.size() < 8 + (size_t)len)
                    break;
                std::string payload = k.in.substr(8, (size_t)len);
                k.in.erase(0, 8 + (size_t)len);
                check_command(payload);
                answer(k, payload);
            }
        }
    }
    accept_all();
    close_all();
}

}  // namespace fz
