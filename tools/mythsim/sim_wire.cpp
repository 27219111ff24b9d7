/*
 * sim_wire.cpp: frames, field lists and number forms of the simulator.
 * See sim_wire.h; no state, no socket is ever opened or closed here.
 */
#include "sim_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be private to this unit.
const char kSep[] = "[]:[]";

namespace {

enum class Got { Ok, Closed, Stalled };

/* Reads exactly n bytes. When first_wait_forever is set the wait for the
 * first byte has no limit (the gap between two commands); every other wait
 * is limited to kFrameStallMs. */
Got read_exact(int fd, char *buf, std::size_t n, bool first_wait_forever)
{
    // The stall limit applies to each wait, not to the whole read: every chunk that arrives starts
    // a new kFrameStallMs.
    std::size_t have = 0;
    while (have < n) {
        // Skipping poll leaves the wait for the first byte to recv itself, so an idle client
        // between commands is not timed out.
        if (!(first_wait_forever && have == 0)) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, kFrameStallMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0)
                return Got::Stalled;
            if (r < 0)
                return Got::Closed;
        }
        ssize_t k = recv(fd, buf + have, n - have, 0);
        if (k < 0 && errno == EINTR)
            continue;
        // An end before the first byte is a clean close between frames; after that the data is cut
        // short. read_frame makes this distinction only for the length field, as a missing payload
        // is Truncated either way.
        if (k <= 0)
            return have == 0 ? Got::Closed : Got::Stalled;
        have += static_cast<std::size_t>(k);
    }
    return Got::Ok;
}

} // namespace

ReadResult read_frame(int fd, std::string *payload)
{
    char len[8];
    Got g = read_exact(fd, len, sizeof len, true);
    if (g == Got::Closed)
        return ReadResult::Closed;
    if (g != Got::Ok)
        return ReadResult::Truncated;

    /* The field is trimmed on both sides before it is read, so right-aligned
     * lengths are taken too; what remains must be plain digits. */
    std::size_t b = 0, e = sizeof len;
    while (b < e && len[b] == ' ')
        b++;
    while (e > b && len[e - 1] == ' ')
        e--;
    std::size_t n = 0;
    // A field of eight spaces leaves nothing after trimming and is refused here; a space between
    // digits fails the digit test below.
    bool ok = b < e;
    for (std::size_t i = b; i < e && ok; i++) {
        if (len[i] < '0' || len[i] > '9')
            ok = false;
        else
            n = n * 10 + static_cast<std::size_t>(len[i] - '0'); /* at most 8 digits: no overflow */
    }
    // The bound is checked before the payload buffer is allocated, so a client cannot make it
    // larger than kMaxCommandBytes. On BadLength only the 8 bytes have been consumed.
    if (!ok || n < 1 || n > kMaxCommandBytes) {
        payload->assign(len, sizeof len);
        return ReadResult::BadLength;
    }
    payload->assign(n, '\0');
    g = read_exact(fd, &(*payload)[0], n, false);
    if (g != Got::Ok)
        return ReadResult::Truncated;
    return ReadResult::Ok;
}

std::string length_field(std::size_t n)
{
    // 42 gives "42" and six spaces. A number of more than 8 digits would come out longer than the
    // field, which is why write_frame checks the size first.
    std::string s = std::to_string(n);
    if (s.size() < 8)
        s.append(8 - s.size(), ' ');
    return s;
}

bool write_all(int fd, const char *buf, std::size_t n)
{
    // On false, part of the buffer may already have been sent, so the peer can be left with an
    // incomplete frame.
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false; /* failed, or the send time limit passed (EAGAIN) */
        done += static_cast<std::size_t>(k);
    }
    return true;
}

bool write_frame(int fd, const std::string &payload)
{
    if (payload.size() > kMaxPayloadBytes)
        return false;
    std::string frame = length_field(payload.size());
    frame += payload;
    return write_all(fd, frame);
}

std::vector<std::string> split_at(const std::string &s, const std::string &sep)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        // sep must not be empty, or start would never advance and the loop would not end. For
        // "a[]:[]" start becomes 6, the size of s, and the next round adds the empty last part.
        start = p + sep.size();
    }
}

std::vector<std::string> split_fields(const std::string &payload) { return split_at(payload, kSep); }

std::string join_fields(const std::vector<std::string> &fields)
{
    std::string out;
    for (std::size_t i = 0; i < fields.size(); i++) {
        if (i)
            out += kSep;
        out += fields[i];
    }
    return out;
}

std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                                s[i] == '\v' || s[i] == '\f'))
            i++;
        std::size_t b = i;
        while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                                 s[i] == '\v' || s[i] == '\f'))
            i++;
        // Trailing white space brings both indexes to the end, and this test keeps it from adding
        // an empty word.
        if (i > b)
            out.push_back(s.substr(b, i - b));
    }
    return out;
}

std::string hi_field(int64_t v)
{
    /* Arithmetic shift of the two's-complement value: -1 gives -1. */
    return std::to_string(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
}

std::string lo_field(int64_t v)
{
    // 3000000000 has the low half -1294967296 and the high half 0.
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))));
}

int64_t join_halves(const std::string &hi, const std::string &lo)
{
    // Going through uint32_t stops sign extension: a low half of -1294967296 would otherwise fill
    // the upper 32 bits with ones and overwrite the high half in the OR.
    uint64_t h = static_cast<uint32_t>(to_int(hi));
    uint64_t l = static_cast<uint32_t>(to_int(lo));
    return static_cast<int64_t>((h << 32) | l);
}

bool parse_int64(const std::string &s, int64_t *out, bool allow_negative)
{
    std::size_t i = 0;
    bool neg = false;
    if (allow_negative && i < s.size() && s[i] == '-') {
        neg = true;
        i++;
    }
    if (i >= s.size())
        return false;
    uint64_t v = 0;
    // The negative range reaches one further than the positive one, so the limit depends on the
    // sign.
    const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests v * 10 + d > limit without overflowing. With v = 922337203685477580 and the
        // positive limit, d = 7 passes and d = 8 fails.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    /* v <= 2^63 here; negate in unsigned arithmetic to reach INT64_MIN. */
    *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return true;
}

int to_int(const std::string &s)
{
    int64_t v = 0;
    // An out-of-range value becomes 0 and is not clamped: "2147483648" gives 0.
    if (!parse_int64(s, &v, true) || v < INT32_MIN || v > INT32_MAX)
        return 0;
    return static_cast<int>(v);
}

std::string escape(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    // The bytes must be unsigned: where char is signed, those from 0x80 up would compare below
    // 0x20 and index hex with a negative number.
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool sleep_ms(int ms, const std::atomic<bool> *stop)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The flag is tested before the time, so a stop already set returns false even for ms = 0.
        // A null stop means the full sleep.
        if (stop && stop->load())
            return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        // Steps of at most 20 ms bound how long a stop goes unnoticed; the last step is only the
        // remainder, so 50 ms is slept as about 20, 20 and 10.
        auto step = std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20));
        std::this_thread::sleep_for(step);
    }
}

} // namespace sim
