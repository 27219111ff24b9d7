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

#include "zem_host.h"

#include <cctype>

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

/* Writes all of buf to a non-blocking socket, waiting at most k_write_ms for
 * room each time, and appends what went out to *p_log; false when the peer
 * is gone or never makes room. */
bool send_all(int fd, const std::string &buf, std::string *p_log)
{
    size_t i_done = 0;
    while (i_done < buf.size()) {
        ssize_t i = send(fd, buf.data() + i_done, buf.size() - i_done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (i > 0) {
            p_log->append(buf, i_done, (size_t)i);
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

void check_sockets(int *p_baseline)
{
    int i_fds = open_sockets();
    if (*p_baseline < 0)
        *p_baseline = i_fds;
    FZ_CHECK(i_fds == *p_baseline, "sockets " + std::to_string(i_fds) + " vs " +
                                       std::to_string(*p_baseline) + ": " + fd_listing());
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
        case 'F': case 'R': case 'C': case 'S': case 'D': case 'E': case 'V':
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

std::vector<std::string> client_frames(const std::string &out)
{
    std::vector<std::string> frames;
    size_t p = 0;
    while (p + 8 <= out.size()) {
        long len = 0;
        if (!reference_length(out.data() + p, &len) || out.size() - p - 8 < (size_t)len)
            break;
        frames.push_back(out.substr(p + 8, (size_t)len));
        p += 8 + (size_t)len;
    }
    return frames;
}

namespace {

/* The versions and their tokens, written down here from the protocol's
 * history rather than taken from the plug-in's table. */
const char k_flip[] =
    "(\xe3\x83\x8e\xe0\xb2\xa0\xe7\x9b\x8a\xe0\xb2\xa0)\xe3\x83\x8e\xe5\xbd\xa1"
    "\xe2\x94\xbb\xe2\x94\x81\xe2\x94\xbb";
std::string version_token(int v)
{
    static const char *const tokens[] = {
        "78B5631E", "3875641D", "8675309J", "D2BB94C2", "0C0FFEE0",      /* 62-66 */
        "0G0G0G0", "90094EAD", "63835135", "53153836", "05e82186",       /* 67-71 */
        "D78EFD6F", "D7FE8D6F", "SingingPotato", "SweetRock",            /* 72-75 */
        "FireWilde", "WindMark", "IceBurns", "BasaltGiant", "TaDah!",    /* 76-80 */
        "MultiRecDos", "IdIdO", "BreakingGlass", "CanaryCoalmine",       /* 81-84 */
        "BluePool", nullptr, nullptr, "XmasGift", "BuzzKill", "BuzzCut", /* 85-90 */
        "BuzzOff",                                                       /* 91 */
    };
    if (v == 86)
        return k_flip;
    if (v == 87)
        return std::string(k_flip) + "_No_entiendo!)";
    if (v < 62 || v > 91)
        return std::string();
    return tokens[v - 62];
}

bool known_version(int v)
{
    return (v >= 56 && v <= 91) || v == 23056;
}

/* The version whose forms a settled version speaks: 23056 and versions
 * this client does not know speak 56's. */
int form_version(int v)
{
    return known_version(v) && v != 23056 ? v : 56;
}

}  // namespace

bool reply_token(const std::string &payload, size_t i, std::string *p_text)
{
    std::string marked = reference_mark(payload);
    ref_tokens t = reference_tokens(marked.data(), marked.size());
    if (i >= t.starts.size())
        return false;
    size_t from = (size_t)t.starts[i];
    size_t to = marked.find('\0', from);
    *p_text = marked.substr(from, to == std::string::npos ? std::string::npos : to - from);
    return true;
}

namespace {

/* atoi of a reply token: saturating like strtol, then the low 32 bits. A
 * missing token reads as 0. */
int reply_int(const std::string &payload, size_t i)
{
    std::string t;
    if (!reply_token(payload, i, &t))
        return 0;
    long long v = strtoll(t.c_str(), nullptr, 10);
    return (int)(uint32_t)(unsigned long long)v;
}

/* A decimal as printf writes it: digits without a leading zero (bar "0"
 * itself), with a minus sign only where b_sign allows and never on 0. */
bool printf_decimal(const std::string &s, bool b_sign)
{
    size_t i = 0;
    if (b_sign && !s.empty() && s[0] == '-')
        i = 1;
    if (!all_digits(s, i, s.size(), false))
        return false;
    if (s[i] == '0')
        return s.size() == i + 1 && i == 0;
    return true;
}

/* A decimal that fits the given range, as printf writes it. */
bool printf_in(const std::string &s, bool b_sign, long long lo, long long hi)
{
    if (!printf_decimal(s, b_sign) || s.size() > 20)
        return false;
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    return errno == 0 && v >= lo && v <= hi;
}

bool is_offer(const std::string &c)
{
    return starts_with(c, "MYTH_PROTO_VERSION ");
}

/* A MythTV host name as a command may carry it, written apart from the
 * plug-in's check: what a backend's owner set need not be a DNS name, so
 * any 1 to 255 bytes of letters, digits, '-', '_' and '.' that do not begin
 * with '-' (a backend's "-1", no value) or '.'. No blank, separator or
 * control byte: the name is one word of its command. */
bool reference_host_word(const std::string &h)
{
    if (h.empty() || h.size() > 255 || h[0] == '-' || h[0] == '.')
        return false;
    for (char c : h) {
        bool b_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        if (!b_ok)
            return false;
    }
    return true;
}

/* The connection of the run that received the latest announcement of the
 * given kind (prefix), or -1. */
long last_announced(const std::vector<ConnLog> &logs, const char *psz_kind)
{
    for (size_t j = logs.size(); j-- > 0;)
        if (logs[j].cmds.size() >= 2 && starts_with(logs[j].cmds[1], psz_kind))
            return (long)j;
    return -1;
}

/* The settled version of connection j: token 1 of its first reply, which
 * the announcement behind the offer shows the client took as "ACCEPT". */
int settled_version(const std::vector<ConnLog> &logs, size_t j)
{
    std::vector<std::string> f = client_frames(logs[j].out);
    FZ_CHECK(!f.empty() && f[0].compare(0, 6, "ACCEPT") == 0, "announcement without ACCEPT");
    return reply_int(f[0], 1);
}

/* The versions an announcement on connection j may be written in: the
 * settled one after an "ACCEPT" (*pi_accepted, with *pb_accepted), and the
 * offer's own, for a client that sent the announcement right behind an
 * offer of a version it knows the backend speaks (it cannot have read the
 * reply yet). */
int offered_version(const std::vector<ConnLog> &logs, size_t j, int *pi_accepted,
                    bool *pb_accepted)
{
    std::vector<std::string> f = client_frames(logs[j].out);
    *pb_accepted = !f.empty() && f[0].compare(0, 6, "ACCEPT") == 0;
    *pi_accepted = *pb_accepted ? reply_int(f[0], 1) : 0;
    const std::string &offer = logs[j].cmds[0];
    return atoi(offer.c_str() + strlen("MYTH_PROTO_VERSION "));
}

/* The version the client offers first on connection k: 56 on the run's
 * first offer, else what the reply to the previous offer left behind. A
 * refusal naming a version the client does not speak ends that
 * negotiation (the transfer it was for is given up): the next offer is
 * for another connection, in the version settled before it. */
int offer_due(const std::vector<ConnLog> &logs, size_t k)
{
    bool b_abandoned = false;
    for (size_t j = k; j-- > 0;) {
        if (logs[j].cmds.empty() || !is_offer(logs[j].cmds[0]))
            continue;
        std::vector<std::string> f = client_frames(logs[j].out);
        /* A negotiation whose reply never came whole was given up (a
         * stream connects again after a failed connection): it settled
         * nothing, and the one before it tells. */
        if (f.empty())
            continue;
        int v = reply_int(f[0], 1);
        /* Only an acceptance of the version offered settles it; one of
         * another version is a refusal naming that one. */
        int i_offered = atoi(logs[j].cmds[0].c_str() + strlen("MYTH_PROTO_VERSION "));
        if (f[0].compare(0, 6, "ACCEPT") == 0 && v == i_offered)
            return v;
        if (b_abandoned)
            continue;
        if (v >= 56 && known_version(v))
            return v;
        b_abandoned = true;
    }
    /* After a refusal naming a version it does not speak, with none
     * settled, a client starts afresh at 56 (a discovery pass asked once
     * more, a stream connecting again); how often is bounded elsewhere. */
    return 56;
}

void check_transfer_command(const std::vector<ConnLog> &logs, size_t k, const std::string &c)
{
    long d = last_announced(logs, "ANN FileTransfer ");
    FZ_CHECK(d >= 0 && (size_t)d != k, "a file-transfer command without a transfer: " + c);
    std::vector<std::string> f = client_frames(logs[(size_t)d].out);
    FZ_CHECK(f.size() >= 2 && f[1].compare(0, 2, "OK") == 0,
             "a file-transfer command after a refused announcement: " + c);
    std::string id = kept_transfer_id(f[1]);
    FZ_CHECK(usable_transfer_id(id),
             "a file-transfer command after the transfer id \"" + id + "\": " + c);
    std::string head = "QUERY_FILETRANSFER " + id + k_sep;
    FZ_CHECK(starts_with(c, head.c_str()), "transfer id " + id + ": " + c);
    int v = form_version(settled_version(logs, (size_t)d));
    std::vector<std::string> a = fields(c.substr(head.size()));
    if (a.size() == 2 && a[0] == "REQUEST_BLOCK") {
        FZ_CHECK(a[1] == "65536", c);
    } else if (a.size() == 1 && a[0] == "REQUEST_SIZE") {
        FZ_CHECK(v >= 80, "REQUEST_SIZE at " + std::to_string(v));
    } else if (v >= 66) {
        /* Position, whence 0, current position 0. */
        FZ_CHECK(a.size() == 4 && a[0] == "SEEK" && printf_in(a[1], false, 0, INT64_MAX) &&
                     a[2] == "0" && a[3] == "0",
                 "SEEK at " + std::to_string(v) + ": " + c);
    } else {
        /* The position's halves (a position is below 2^63, so the high half
         * is not negative), whence 0, the current position's halves 0. */
        FZ_CHECK(a.size() == 6 && a[0] == "SEEK" && printf_in(a[1], false, 0, INT32_MAX) &&
                     printf_in(a[2], true, INT32_MIN, INT32_MAX) && a[3] == "0" &&
                     a[4] == "0" && a[5] == "0",
                 "SEEK at " + std::to_string(v) + ": " + c);
    }
}

}  // namespace

std::string kept_transfer_id(const std::string &reply)
{
    std::string id;
    if (!reply_token(reply, 1, &id))
        id.clear();
    return id.substr(0, 9);
}

bool usable_transfer_id(const std::string &id)
{
    return id.size() <= 9 && strspn(id.c_str(), "0123456789") == id.size();
}

bool announced_transfer_id(const std::vector<ConnLog> &logs, std::string *p_id)
{
    long d = last_announced(logs, "ANN FileTransfer ");
    if (d < 0)
        return false;
    std::vector<std::string> f = client_frames(logs[(size_t)d].out);
    if (f.size() < 2)
        return false;
    *p_id = kept_transfer_id(f[1]);
    return true;
}

void check_command(const std::vector<ConnLog> &logs, size_t k, const std::string &c, int port)
{
    const ConnLog &me = logs[k];
    const std::string ip = "127.0.0.1";
    if (is_offer(c)) {
        FZ_CHECK(me.cmds.empty(), "an offer that is not a connection's first command: " + c);
        int v = offer_due(logs, k);
        std::string want = "MYTH_PROTO_VERSION " + std::to_string(v);
        std::string token = version_token(v);
        if (!token.empty())
            want += " " + token;
        /* After a negotiation that settled nothing (its connection failed
         * before the reply came whole, or the reply was no acceptance of the
         * version offered), a client that connects again (a discovery pass
         * asked once more, a stream made again) may also start afresh at its
         * first offer. */
        bool b_given_up = false;
        for (size_t j = k; j-- > 0;) {
            if (logs[j].cmds.empty() || !is_offer(logs[j].cmds[0]))
                continue;
            std::vector<std::string> f = client_frames(logs[j].out);
            int i_offered = atoi(logs[j].cmds[0].c_str() + strlen("MYTH_PROTO_VERSION "));
            b_given_up = f.empty() || f[0].compare(0, 6, "ACCEPT") != 0 ||
                         reply_int(f[0], 1) != i_offered;
            break;
        }
        FZ_CHECK(c == want || (b_given_up && c == "MYTH_PROTO_VERSION 56"),
                 "offer \"" + c + "\", due \"" + want + "\"");
        return;
    }
    FZ_CHECK(!me.cmds.empty() && is_offer(me.cmds[0]), "a command before the offer: " + c);
    if (me.cmds.size() == 1) {
        /* The announcement: after the reply to the offer said ACCEPT, in
         * the accepted version's form, or right behind the offer, in the
         * offered one's. */
        int i_accepted;
        bool b_accepted;
        int i_offered = form_version(offered_version(logs, k, &i_accepted, &b_accepted));
        if (starts_with(c, "ANN Playback ")) {
            FZ_CHECK(c == "ANN Playback ZEM_" + ip + " 0", c);
        } else {
            std::vector<std::string> f = fields(c);
            std::string url = "myth://" + ip + ":" + std::to_string(port) + "/";
            auto in_form = [&](int v) {
                std::string words = v >= 60 ? " 0 0 2000" : "";
                return f.size() == 3 && f[0] == "ANN FileTransfer ZEM_" + ip + words &&
                       starts_with(f[1], url.c_str()) && f[2] == "Default";
            };
            FZ_CHECK(in_form(i_offered) || (b_accepted && in_form(form_version(i_accepted))),
                     "announcement at " + std::to_string(i_offered) + ": " + c);
        }
        return;
    }
    /* Everything else goes on a playback connection whose announcement was
     * answered "OK". */
    std::vector<std::string> f = client_frames(me.out);
    FZ_CHECK(starts_with(me.cmds[1], "ANN Playback ") && f.size() >= 2 &&
                 f[1].compare(0, 2, "OK") == 0,
             "a command on a connection that is not an announced playback: " + c);
    /* "<command> <chanid> <start>" with both plain numbers. */
    auto keyed = [&](const char *psz_command) {
        size_t at = strlen(psz_command);
        size_t sp = c.find(' ', at);
        FZ_CHECK(sp != std::string::npos && all_digits(c, at, sp, false) &&
                     all_digits(c, sp + 1, c.size(), false),
                 c);
    };
    if (c == "QUERY_RECORDINGS Play") {
    } else if (starts_with(c, "QUERY_COMMBREAK ")) {
        keyed("QUERY_COMMBREAK ");
    } else if (starts_with(c, "QUERY_CUTLIST ")) {
        keyed("QUERY_CUTLIST ");
    } else if (starts_with(c, "QUERY_BOOKMARK ")) {
        keyed("QUERY_BOOKMARK ");
    } else if (starts_with(c, "SET_BOOKMARK ")) {
        /* The channel, the start, then the frame in the settled version's
         * form: two halves up to 65, a decimal and an ignored 0 up to 76,
         * a decimal alone from 77. */
        std::vector<std::string> w;
        for (size_t at = 0; at <= c.size();) {
            size_t sp = c.find(' ', at);
            if (sp == std::string::npos)
                sp = c.size();
            w.push_back(c.substr(at, sp - at));
            at = sp + 1;
        }
        int v = form_version(settled_version(logs, k));
        bool b_keys = w.size() >= 4 && all_digits(w[1], 0, w[1].size(), false) &&
                      all_digits(w[2], 0, w[2].size(), false);
        if (v < 66)
            FZ_CHECK(b_keys && w.size() == 5 && printf_in(w[3], false, 0, INT32_MAX) &&
                         printf_in(w[4], true, INT32_MIN, INT32_MAX),
                     "SET_BOOKMARK at " + std::to_string(v) + ": " + c);
        else if (v < 77)
            FZ_CHECK(b_keys && w.size() == 5 && printf_in(w[3], false, 0, INT64_MAX) && w[4] == "0",
                     "SET_BOOKMARK at " + std::to_string(v) + ": " + c);
        else
            FZ_CHECK(b_keys && w.size() == 4 && printf_in(w[3], false, 0, INT64_MAX),
                     "SET_BOOKMARK at " + std::to_string(v) + ": " + c);
        FZ_CHECK(field_count(c) == 1, c);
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
        FZ_CHECK(q != std::string::npos && printf_decimal(c.substr(p, q - p), true) &&
                     q + strlen(psz_tail) == c.size(),
                 c);
        FZ_CHECK(field_count(c) == 2, c);
        /* The query before it, when it was one too, was answered: every
         * reply on this connection was read whole up to here, one frame
         * each, so its reply is the frame of its own index. */
        size_t j = me.cmds.size() - 1;
        if (starts_with(me.cmds[j], k_sql_head)) {
            FZ_CHECK(f.size() > j, "a seek-table query after one whose reply was lost");
            std::string first;
            reply_token(f[j], 0, &first);
            FZ_CHECK(first != "UNKNOWN_COMMAND", "a seek-table query after UNKNOWN_COMMAND");
        }
    } else if (starts_with(c, "QUERY_FILETRANSFER ")) {
        check_transfer_command(logs, k, c);
    } else if (starts_with(c, "QUERY_RECORDING BASENAME ")) {
        FZ_CHECK(field_count(c) == 1, c);
    } else if (c == "QUERY_HOSTNAME") {
    } else if (starts_with(c, "QUERY_SETTING ")) {
        /* A host name and one of the settings that place a backend or its
         * Services port, as words of their own. */
        size_t sp = c.find(' ', 14);
        FZ_CHECK(sp != std::string::npos && field_count(c) == 1, c);
        std::string host = c.substr(14, sp - 14), name = c.substr(sp + 1);
        FZ_CHECK(reference_host_word(host), "QUERY_SETTING of \"" + host + "\"");
        FZ_CHECK(name == "BackendServerAddr" || name == "BackendServerIP" ||
                     name == "BackendServerIP6" || name == "BackendServerPort" ||
                     name == "BackendStatusPort",
                 c);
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

void Backend::start(std::vector<Record> records, std::vector<Record> handshakes)
{
    handshakes_ = std::move(handshakes);
    FZ_CHECK(!thread_.joinable(), "backend already running");
    /* Every input is a first contact: nothing the host remembers of the
     * last one (the version it settled, its Services) carries over. */
    zh_memo_clear();
    records_ = std::move(records);
    frames_.clear();
    logs_.clear();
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
    std::vector<Record>().swap(handshakes_);
    std::vector<std::string>().swap(frames_);
    std::vector<ConnLog>().swap(logs_);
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
    size_t i_handshake = 0;
    int fd_data = -1;
    size_t i_data = 0;
    int fd_event = -1;
    size_t i_event = 0;
    std::string chain;
    bool b_exhausted = false;

    auto close_conn = [&](conn &k) {
        if (k.fd < 0)
            return;
        if (k.fd == fd_data)
            fd_data = -1;
        if (k.fd == fd_event)
            fd_event = -1;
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
            logs_.push_back(ConnLog());
            if (b_exhausted)
                close_conn(conns.back());
        }
    };
    /* One command of the client on connection k: play records until one
     * answers it (or the records run out). */
    auto answer = [&](size_t i_conn, const std::string &payload) {
        conn &k = conns[i_conn];
        std::string &log = logs_[i_conn].out;
        frames_.push_back(payload);
        if (payload.compare(0, 16, "ANN FileTransfer") == 0) {
            fd_data = k.fd;
            i_data = i_conn;
        }
        if (payload.compare(0, 11, "ANN Monitor") == 0) {
            fd_event = k.fd;
            i_event = i_conn;
        }
        /* QUERY_RECORDER <n>[]:[]SPAWN_LIVETV[]:[]<chain>[]:[]... */
        size_t i_spawn = payload.find("[]:[]SPAWN_LIVETV[]:[]");
        if (i_spawn != std::string::npos) {
            size_t i_from = i_spawn + 22;
            chain = payload.substr(i_from, payload.find("[]:[]", i_from) - i_from);
        }
        bool b_handshake = i_handshake < handshakes_.size() &&
                           (is_offer(payload) || payload.compare(0, 4, "ANN ") == 0);
        while (b_handshake || i_next < records_.size()) {
            const Record &r = b_handshake ? handshakes_[i_handshake++] : records_[i_next++];
            b_handshake = false;
            switch (r.kind) {
            case 'D':
                if (fd_data >= 0) {
                    std::string &data_log = logs_[i_data].out;
                    size_t i_before = data_log.size();
                    send_all(fd_data, r.bytes, &data_log);
                    data_sent_.append(data_log, i_before, std::string::npos);
                }
                continue;
            case 'V':
                if (fd_event >= 0) {
                    std::string text = r.bytes;
                    for (size_t at; (at = text.find("%CHAIN%")) != std::string::npos;)
                        text.replace(at, 7, chain);
                    send_all(fd_event, frame(text), &logs_[i_event].out);
                }
                continue;
            case 'E':
                for (conn &d : conns)
                    if (d.fd >= 0 && d.fd == fd_data)
                        close_conn(d);
                continue;
            case 'F':
                if (verbose())
                    fprintf(stderr, "backend %zu -> %s\n", i_conn, r.bytes.substr(0, 200).c_str());
                send_all(k.fd, frame(r.bytes), &log);
                return;
            case 'R':
                send_all(k.fd, r.bytes, &log);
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
                size_t i_conn = i - 2;
                if (verbose())
                    fprintf(stderr, "backend %zu <- %s\n", i_conn, payload.c_str());
                checker_(logs_, i_conn, payload, port_);
                logs_[i_conn].cmds.push_back(payload);
                answer(i_conn, payload);
            }
        }
    }
    accept_all();
    close_all();
}

}  // namespace fz
