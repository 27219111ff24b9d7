/*
 * sim_services.cpp: the Services API of the simulated backend (see
 * sim_services.h).
 */
#include "sim_services.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_server.h"
#include "sim_wire.h"

namespace sim {

namespace {

/* The longest request read, and how long it may take to come. */
constexpr std::size_t kMaxRequest = 16 * 1024;
// The wait is counted in idle polls of 100 ms, so only time in which nothing arrives is charged;
// serve() gives up once the count passes this, after the 101st idle poll.
constexpr int kRequestMs = 10 * 1000;
/* Seek-table rows listed at most. */
constexpr std::size_t kMaxSeekRows = 1000000;
/* Size of a "huge" answer. */
constexpr std::size_t kHugeBytes = 8 * 1024 * 1024;

// Returns the text as a JSON string with its quotes included. Bytes from 0x80 up pass through
// unchanged, so UTF-8 input stays UTF-8.
std::string json_string(const std::string &s)
{
    std::string out = "\"";
    // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be
    // negative, pass the test for control characters and come out as broken escapes.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

/* The parameters of a query string or form, percent-decoded, in order. */
std::vector<std::pair<std::string, std::string>> parameters(const std::string &query)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &pair : split_at(query, "&")) {
        if (pair.empty())
            continue;
        std::size_t eq = pair.find('=');
        // A pair without '=' is taken whole as a name with an empty value, since substr(0, npos)
        // is the entire pair.
        std::string name = pair.substr(0, eq), raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); i++) {
            // An escape counts only with two hex digits after the '%': "%41" becomes "A", while
            // "%4" at the end or "%zz" is kept as it was sent.
            if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
                value += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                value += raw[i] == '+' ? ' ' : raw[i];
            }
        }
        out.emplace_back(name, value);
    }
    return out;
}

// With any_case set the comparison ignores case. Callers mostly pass opt_.newer, so that the newer
// server accepts "position" where the old one needs "Position".
bool same_text(const std::string &a, const std::string &b, bool any_case)
{
    return any_case ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
}

/* A header's value in a request head, or empty. */
std::string header(const std::string &head, const char *name)
{
    // The request line is scanned as well, but the text before a colon in it does not equal a
    // header name. The first matching header wins, and a missing header looks the same as one with
    // an empty value.
    for (const std::string &line : split_at(head, "\r\n")) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || strcasecmp(line.substr(0, colon).c_str(), name) != 0)
            continue;
        std::size_t v = line.find_first_not_of(" \t", colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
    }
    return "";
}

bool loopback_peer(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return false;
    if (ss.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr) >> 24) == 127;
    if (ss.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// The title goes into the markup unescaped, so it must be text that is valid HTML already; the
// callers here pass fixed strings.
std::string html_page(int status, const std::string &title)
{
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" +
           std::to_string(status) + " " + title + "</h1><p>" + title + "</p></body></html>\n";
}

// A status-NNN fault can ask for a status that has no case here; 503, for instance, is sent as
// "503 Error".
const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Error";
    }
}

} // namespace

// The error text is set before anything is checked, so each early return leaves it in place, and
// *out is written only on success. For example "GetRecordedSeek:2+:status-503" gives the call
// GetRecordedSeek, n 2 with from_n set, and the kind Status with status 503.
bool parse_services_fault(const std::string &text, ServicesFault *out, std::string *err)
{
    std::vector<std::string> p = split_at(text, ":");
    *err = "--services-fault needs CALL:N[+]:KIND (KIND: silent cut malformed huge empty status-NNN "
           "redirect-away)";
    if (p.size() != 3 || p[0].empty() || p[1].empty())
        return false;
    ServicesFault f;
    f.call = p[0];
    std::string n = p[1];
    if (n.back() == '+') {
        f.from_n = true;
        n.pop_back();
    }
    int64_t v = 0;
    if (!parse_int64(n, &v, false) || v < 1)
        return false;
    // The count must be stored before the kinds are compared, because the status-NNN branch parses
    // its number into the same v.
    f.n = static_cast<long>(v);
    const std::string &k = p[2];
    if (k == "silent")
        f.kind = ServicesFaultKind::Silent;
    else if (k == "cut")
        f.kind = ServicesFaultKind::Cut;
    else if (k == "malformed")
        f.kind = ServicesFaultKind::Malformed;
    else if (k == "huge")
        f.kind = ServicesFaultKind::Huge;
    else if (k == "empty")
        f.kind = ServicesFaultKind::Empty;
    else if (k == "redirect-away")
        f.kind = ServicesFaultKind::RedirectAway;
    else if (k.compare(0, 7, "status-") == 0 && parse_int64(k.substr(7), &v, false) && v >= 100 && v <= 599) {
        f.kind = ServicesFaultKind::Status;
        f.status = static_cast<int>(v);
    } else
        return false;
    *out = f;
    return true;
}

// Four random 32-bit values of 8 digits each and a counter padded to 8 digits make the 40. The
// counter is what keeps two tokens apart even if the random parts were equal. The lock covers the
// counter and the set that valid() reads.
std::string Logins::issue()
{
    std::lock_guard<std::mutex> g(lock_);
    /* 40 hex digits, as the backend's tokens are; unique within the run. */
    static std::random_device rd;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x%08llx", rd(), rd(), rd(), rd(),
                  ++next_ & 0xffffffffULL);
    tokens_.insert(buf);
    return buf;
}

bool Logins::valid(const std::string &token) const
{
    std::lock_guard<std::mutex> g(lock_);
    return tokens_.count(token) > 0;
}

// Neither this nor stop() waits for run() to return, so the thread in run() must have ended before
// the object is destroyed. The listening descriptor is closed only here; stop() merely shuts it
// down, so its number cannot be reused while run() may still be accepting on it.
Services::~Services()
{
    stop();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

// After a failure listen_fd_ may hold a socket all the same; the destructor closes it.
bool Services::start(std::string *err)
{
    return listen_socket(opt_.listen_host, opt_.listen_port, &listen_fd_, &port_, err);
}

// Serves one connection at a time on the calling thread. A Silent fault therefore holds up later
// clients until its own client leaves or stop() is called.
void Services::run()
{
    while (!stop_.load()) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // An accept that fails because stop() shut the socket down ends the loop. After other
        // lasting errors, such as running out of descriptors, the short sleep keeps the loop from
        // spinning.
        if (fd < 0) {
            if (stop_.load())
                break;
            if (errno != EINTR && errno != ECONNABORTED)
                sleep_ms(50, &stop_);
            continue;
        }
        // The descriptor is published before stop_ is tested, while stop() sets stop_ before it
        // reads conn_fd_. Whichever comes first, either stop() sees the connection and shuts it
        // down or this thread sees the flag and skips serve(). Swapping the two steps would leave
        // a gap where neither happens.
        conn_fd_.store(fd);
        if (!stop_.load()) {
            try {
                serve(fd);
            } catch (...) {
                /* Out of memory building an answer: drop this request only. */
            }
        }
        // Cleared before the close, so a stop() that reads it from here on does not shut down a
        // descriptor number that the system has given to something else.
        conn_fd_.store(-1);
        close(fd);
    }
}

// May be called from another thread and more than once: the exchange lets only the first call act,
// so the destructor can follow an explicit stop(). Shutting the sockets down wakes a blocked
// accept, poll or recv in run().
void Services::stop()
{
    if (stop_.exchange(true))
        return;
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    int fd = conn_fd_.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

bool Services::has_call(const std::string &call) const
{
    /* The first release of each call; the default backend has them all
     * but the login. */
    static const std::map<std::string, int> first = {
        {"Myth/GetHostName", 25},         {"Channel/GetChannelInfoList", 25},
        {"Dvr/GetRecordedCommBreak", 28}, {"Dvr/GetRecordedSeek", 29},
        {"Myth/LoginUser", 36},
        /* the user's markup: the cut list from 0.28, the bookmark from
         * 0.28.1 (29 here), the last play position from 32 */
        {"Dvr/GetRecordedCutList", 28}, {"Dvr/GetSavedBookmark", 29},
        {"Dvr/GetLastPlayPos", 32},
        /* and what a client writes of it */
        {"Dvr/UpdateRecordedWatchedStatus", 28}, {"Dvr/SetSavedBookmark", 29},
        {"Dvr/SetLastPlayPos", 32},
    };
    auto it = first.find(call);
    if (it == first.end())
        return false;
    // The login is the one call that release 0 lacks: it needs both the newer server and release
    // 36 or later.
    if (call == "Myth/LoginUser")
        return opt_.newer && opt_.release >= 36;
    /* Last play positions are the newer server's alone (on 32 and 33 not
     * at the status port). */
    if (call == "Dvr/GetLastPlayPos" || call == "Dvr/SetLastPlayPos")
        return opt_.release == 0 || (opt_.newer && opt_.release >= it->second);
    // Release 28, for example, has Dvr/GetRecordedCommBreak (28) but not Dvr/GetRecordedSeek (29),
    // which is then answered with 404.
    return opt_.release == 0 || opt_.release >= it->second;
}

// A mark of 4 is written as "4" in quotes for releases 1 to 28, and as a bare 4 for release 0 and
// from 29 on.
std::string Services::number(int64_t v) const
{
    /* Releases up to 0.28 quote every scalar. */
    bool quoted = opt_.release != 0 && opt_.release <= 28;
    return quoted ? "\"" + std::to_string(v) + "\"" : std::to_string(v);
}

std::string Services::boolean(bool b) const
{
    /* The old server quotes it, the newer one does not. */
    std::string v = b ? "true" : "false";
    return "{\"bool\":" + (opt_.newer ? v : "\"" + v + "\"") + "}";
}

// Handles the three calls that write, after route_request() has found the recording. Every
// parameter is checked before a store call, so a refused request changes nothing in the library.
Services::Answer Services::set_markup(const Request &q, const std::string &call,
                                      const Recording &r) const
{
    Answer a;
    if (call == "Dvr/UpdateRecordedWatchedStatus") {
        std::string w = param(q, "Watched");
        bool yes = same_text(w, "true", true) || w == "1";
        if (!yes && !same_text(w, "false", true) && w != "0")
            return error(500, 400, "Watched is true or false");
        lib_.store_watched(r, yes);
        a.body = boolean(true);
        return a;
    }
    /* Dvr/SetSavedBookmark, Dvr/SetLastPlayPos: Offset a frame, or with
     * OffsetType=Position the byte of a seek-table entry (its frame is
     * stored), Duration milliseconds; the seek-table lookup is what the
     * offset fault breaks, which answers false. */
    int64_t offset = 0;
    if (!parse_int64(param(q, "Offset"), &offset, false) || offset < 0)
        return error(500, 400, "Offset is a number of at least 0");
    std::string offset_type = param(q, "OffsetType");
    int64_t frame = offset;
    if (same_text(offset_type, "Position", opt_.newer) || same_text(offset_type, "Duration", opt_.newer)) {
        if (opt_.offset_fault) {
            a.body = boolean(false);
            return a;
        }
        if (same_text(offset_type, "Duration", opt_.newer)) {
            // The division rounds down to the frame being shown: 1000 ms gives frame 25, and so
            // does 1039 ms.
            frame = offset / 40; /* 25 frames a second */
        } else {
            // Keeps the last entry whose byte is not past the offset, which relies on the entries
            // coming in ascending order. With entries at frame 0 byte 0, frame 12 byte 50000 and
            // frame 24 byte 100000, offset 60000 stores frame 12. An offset before the first entry
            // stores frame 0.
            frame = 0;
            for (const auto &e : seek_entries(r, kMaxSeekRows))
                if (e.second <= offset)
                    frame = e.first;
        }
    } else if (!offset_type.empty()) {
        return error(500, 400, "unknown OffsetType");
    }
    if (call == "Dvr/SetSavedBookmark")
        lib_.store_bookmark(r, frame);
    else
        lib_.store_last_play_pos(r, frame);
    a.body = boolean(true);
    return a;
}

// Each row is a Mark and an Offset, in the order given. The seek table uses the same shape with
// the frame as Mark, and no rows give an empty Cuttings array.
std::string Services::marks_json(const std::vector<std::pair<int64_t, int64_t>> &rows) const
{
    std::string out = "{\"CutList\":{\"Cuttings\":[";
    for (std::size_t i = 0; i < rows.size(); i++)
        out += std::string(i ? "," : "") + "{\"Mark\":" + number(rows[i].first) +
               ",\"Offset\":" + number(rows[i].second) + "}";
    return out + "]}}";
}

std::string Services::param(const Request &q, const std::string &name) const
{
    /* The newer server takes names in any case; the first of a name wins. */
    for (const auto &p : q.params)
        if (same_text(p.first, name, opt_.newer))
            return p.second;
    return "";
}

// A RecordedId that is present decides alone: if it is malformed or unknown, ChanId and StartTime
// are not tried. The pointer returned refers to an entry of the library and is not the caller's to
// free.
const Recording *Services::find(const Request &q) const
{
    int64_t v = 0;
    std::string id = param(q, "RecordedId");
    if (!id.empty()) {
        if (!parse_int64(id, &v, false))
            return nullptr;
        for (const Recording &r : lib_.recordings())
            if (r.recordedid == v)
                return &r;
        return nullptr;
    }
    std::string chanid = param(q, "ChanId"), start = param(q, "StartTime");
    if (!chanid.empty() && !start.empty() && parse_time(start, &v))
        return lib_.find_chanid_start(chanid, v);
    return nullptr;
}

// The two servers differ in both status and body: a missing recording is 500 with an XML detail on
// the old one and 400 with an HTML page on the newer one.
Services::Answer Services::error(int old_status, int new_status, const std::string &text) const
{
    Answer a;
    if (opt_.newer) {
        a.status = new_status;
        a.type = "text/html";
        a.body = html_page(new_status, text);
    } else {
        a.status = old_status;
        a.type = "text/xml";
        a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<detail><errorCode>" +
                 std::to_string(old_status) + "</errorCode><errorDescription>" + text +
                 "</errorDescription></detail>\n";
    }
    return a;
}

// The checks run in a fixed order: unknown call (404), wrong method (405), token (401), then the
// call's own parameters. An unknown call thus gets 404 even from a client without a token. The
// method is checked on the newer server only, and tokens only there from release 36.
Services::Answer Services::route_request(const Request &q)
{
    Answer a;
    const std::string &path = q.path;
    std::string call = path.size() > 1 ? path.substr(1) : "";
    if (!has_call(call))
        return error(404, 404, "no such call");
    std::string name = call.substr(call.rfind('/') + 1);
    if (opt_.newer) {
        bool get = name.compare(0, 3, "Get") == 0;
        if (q.method != (get ? "GET" : "POST"))
            return error(405, 405, get ? "this call takes GET only" : "this call takes POST only");
    }
    if (opt_.newer && opt_.release >= 36) {
        /* A token sent is checked whatever APIAuthReqd says. */
        std::string token = !q.authorization.empty() ? q.authorization : param(q, "authorization");
        bool valid = !token.empty() && opt_.logins && opt_.logins->valid(token);
        bool free_call = call == "Myth/LoginUser" || call == "Myth/GetConnectionInfo" || name == "version";
        bool needed = opt_.auth == ApiAuth::All || (opt_.auth == ApiAuth::Remote && !q.loopback);
        // A wrong token is refused even where none is needed. With ApiAuth::Remote, a loopback
        // client passes without a token but gets 401 if it sends a bad one.
        if ((!token.empty() && !valid) || (needed && !free_call && !valid)) {
            Answer d;
            d.status = 401;
            d.type = "text/html";
            d.body = html_page(401, " Invalid authorization token");
            return d;
        }
    }
    if (call == "Myth/LoginUser") {
        // With no password configured every login is refused. A refused login is reported as an
        // empty String, not through error(), and ok also covers a null logins pointer, so issue()
        // is not reached without one.
        bool ok = !opt_.password.empty() && param(q, "UserName") == opt_.user &&
                  param(q, "Password") == opt_.password && opt_.logins;
        a.body = "{\"String\":" + json_string(ok ? opt_.logins->issue() : "") + "}";
        return a;
    }
    if (call == "Myth/GetHostName") {
        a.body = "{\"String\":" + json_string(lib_.hostname()) + "}";
        return a;
    }
    if (call == "Channel/GetChannelInfoList") {
        // The channels are derived from the recordings: one entry per numeric ChanId, in ascending
        // order, with names from the first recording found for it. A recording whose chanid is not
        // a number adds no channel.
        std::map<int64_t, const Recording *> channels;
        for (const Recording &r : lib_.recordings()) {
            int64_t id = 0;
            if (parse_int64(r.chanid, &id, false))
                channels.emplace(id, &r);
        }
        a.body = "{\"ChannelInfoList\":{\"StartIndex\":" + number(0) + ",\"Count\":" +
                 number(static_cast<int64_t>(channels.size())) + ",\"ChannelInfos\":[";
        bool first = true;
        for (const auto &c : channels) {
            a.body += std::string(first ? "" : ",") + "{\"ChanId\":" + number(c.first) +
                      ",\"ChanNum\":" + json_string(c.second->channum) + ",\"CallSign\":" +
                      json_string(c.second->callsign) + ",\"ChannelName\":" +
                      json_string(c.second->channame) + "}";
            first = false;
        }
        a.body += "]}}";
        return a;
    }
    const Recording *r = find(q);
    if (!r)
        return error(500, 400, "no such recording");
    if (call == "Dvr/UpdateRecordedWatchedStatus" || call == "Dvr/SetSavedBookmark" ||
        call == "Dvr/SetLastPlayPos")
        return set_markup(q, call, *r);
    std::string offset_type = param(q, "OffsetType");
    if (call == "Dvr/GetSavedBookmark" || call == "Dvr/GetLastPlayPos") {
        /* {"long":"N"}, quoted on every server: the frame, or with
         * OffsetType=Position the byte of the seek-table entry at or before
         * it (0: none). */
        int64_t frame = call == "Dvr/GetSavedBookmark" ? lib_.bookmark(*r) : lib_.last_play_pos(*r);
        int64_t v = frame;
        // A negative result from seek_offset() means that no entry maps the frame, and is reported
        // as 0. In the Duration case below, frame 250 becomes 10000.
        if (frame > 0 && same_text(offset_type, "Position", opt_.newer))
            v = std::max<int64_t>(seek_offset(*r, frame), 0);
        else if (frame > 0 && same_text(offset_type, "Duration", opt_.newer))
            v = frame * 40; /* milliseconds at 25 frames a second */
        a.body = "{\"long\":\"" + std::to_string(v) + "\"}";
        return a;
    }
    /* The seek-table query that the offset fault breaks: every byte or
     * millisecond lookup; frames still come. */
    bool lookup = !same_text(offset_type, "", true);
    if (opt_.offset_fault && lookup) {
        a.body = marks_json({});
        return a;
    }
    std::vector<std::pair<int64_t, int64_t>> rows;
    if (call == "Dvr/GetRecordedCommBreak" || call == "Dvr/GetRecordedCutList") {
        /* By ascending frame, one mark a frame, as QUERY_COMMBREAK and
         * QUERY_CUTLIST list them; in bytes each maps through the seek
         * table, and a mark it cannot map is dropped. */
        bool cuts = call == "Dvr/GetRecordedCutList";
        // Keyed by frame, so the map both sorts the marks and keeps one per frame; where two share
        // a frame, the later one in the recording's list replaces the earlier.
        std::map<int64_t, int> marks;
        for (const auto &m : r->marks)
            if (cuts ? (m.first == kMarkCutStart || m.first == kMarkCutEnd)
                     : (m.first == kMarkCommStart || m.first == kMarkCommEnd))
                marks[m.second] = m.first;
        bool bytes = same_text(offset_type, "Position", opt_.newer);
        for (const auto &m : marks) {
            // Each mark is mapped on its own, so dropping one that has no byte offset can leave a
            // start without its end.
            int64_t offset = bytes ? seek_offset(*r, m.first) : m.first;
            if (offset >= 0)
                rows.emplace_back(m.second, offset);
        }
    } else if (same_text(offset_type, "BYTES", opt_.newer)) {
        rows = seek_entries(*r, kMaxSeekRows);
    } else {
        // Frame 12 is listed as Mark 12 with Offset 480.
        for (const auto &e : seek_entries(*r, kMaxSeekRows))
            rows.emplace_back(e.first, e.first * 40); /* milliseconds at 25 frames a second */
    }
    a.body = marks_json(rows);
    return a;
}

// Counts the request against the faults that name its call, or "any", and picks the one to apply.
// The name is what follows the last slash, so "/Dvr/GetRecordedSeek" matches "GetRecordedSeek".
// The counts have no lock because serve() runs only on the thread in run().
bool Services::fault_for(const std::string &call, ServicesFault *out)
{
    std::string name = call.substr(call.rfind('/') + 1);
    bool fired = false;
    for (ServicesFault &f : opt_.faults) {
        if (f.call != name && f.call != "any")
            continue;
        // Counted even when an earlier fault has already fired for this request, so that N means
        // the Nth matching request whatever else is configured. When two are due at once the first
        // in the list is applied and the other's turn is used up.
        f.seen++;
        if (!fired && (f.seen == f.n || (f.from_n && f.seen > f.n))) {
            *out = f;
            fired = true;
        }
    }
    return fired;
}

// Handles one request and one reply; run() closes the descriptor afterwards. A request that is too
// long, too slow or malformed is dropped without a reply, before it is logged or counted against a
// fault.
void Services::serve(int fd)
{
    std::string request;
    char buf[4096];
    int waited = 0;
    // Returns true when the caller should look again, which includes an idle poll that read
    // nothing, and false when the request is to be abandoned. The size limit covers head and body
    // together and is tested before each read. Polling in slices of 100 ms lets a stop be noticed.
    auto more = [&]() {
        if (request.size() > kMaxRequest || waited > kRequestMs || stop_.load())
            return false;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 0) {
            waited += 100;
            return true;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        request.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while (request.find("\r\n\r\n") == std::string::npos)
        if (!more())
            return;
    std::size_t head_end = request.find("\r\n\r\n");
    std::string head = request.substr(0, head_end);
    /* "GET /path?query HTTP/1.1", or POST with a form of Content-Length bytes */
    std::vector<std::string> line = split_words(head.substr(0, head.find("\r\n")));
    if (line.size() != 3 || (line[0] != "GET" && line[0] != "POST"))
        return;
    int64_t length = 0;
    std::string length_text = header(head, "Content-Length");
    if (!length_text.empty() && (!parse_int64(length_text, &length, false) ||
                                 length > static_cast<int64_t>(kMaxRequest)))
        return;
    // The blank line was found, so at least head_end + 4 bytes are present and the unsigned
    // subtraction cannot wrap.
    while (request.size() - head_end - 4 < static_cast<std::size_t>(length))
        if (!more())
            return;
    Request q;
    q.method = line[0];
    q.target = line[1];
    std::size_t qm = q.target.find('?');
    q.path = q.target.substr(0, qm);
    q.params = parameters(qm == std::string::npos ? "" : q.target.substr(qm + 1));
    // Form parameters go after those of the URL, so when both carry the same name param() returns
    // the URL's. Bytes beyond Content-Length are ignored.
    for (auto &p : parameters(request.substr(head_end + 4, static_cast<std::size_t>(length))))
        q.params.push_back(p);
    q.authorization = header(head, "Authorization");
    q.loopback = loopback_peer(fd);
    const std::string &path = q.path;
    const std::string &target = q.target;

    ServicesFault f;
    bool fired = fault_for(path, &f);
    // The request is carried out even when a fault will replace its answer. A Dvr/SetSavedBookmark
    // hit by status-500 still stores the bookmark while the client sees a failure, as when a real
    // reply is lost after the work is done.
    Answer a = route_request(q);
    /* What the client gets: the status of the answer, or of the fault
     * that replaces it (0: none). */
    int shown_status = a.status;
    if (fired && f.kind == ServicesFaultKind::Status)
        shown_status = f.status;
    else if (fired && f.kind == ServicesFaultKind::RedirectAway)
        shown_status = 302;
    else if (fired && f.kind == ServicesFaultKind::Silent)
        shown_status = 0;
    else if (fired && f.kind != ServicesFaultKind::Cut)
        shown_status = 200;
    // The line is written before the reply is sent. Passwords and tokens among the parameters are
    // masked, and the Authorization header does not appear at all. A silent fault is logged with
    // status 0.
    if (opt_.log) {
        std::string line = "http:" + std::to_string(port_) + " " +
                           std::to_string(shown_status) + " " + q.method + " " + q.path;
        for (std::size_t i = 0; i < q.params.size(); i++) {
            const auto &p = q.params[i];
            bool secret = same_text(p.first, "Password", true) ||
                          same_text(p.first, "authorization", true);
            line += (i ? "&" : " ") + p.first + "=" + (secret ? "(hidden)" : p.second);
        }
        opt_.log(line);
    }
    if (fired) {
        // Replaces the type of whatever route_request() answered, an HTML or XML error included;
        // this also holds for Cut, which otherwise keeps that answer's status and body.
        a.type = "application/json";
        switch (f.kind) {
        case ServicesFaultKind::Silent:
            /* Until the client gives up or the simulator stops. */
            while (!stop_.load()) {
                // Input that still arrives is read and dropped, so that a recv of 0 or less shows
                // that the client has gone. Nothing is ever sent on this path.
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 100) > 0 && recv(fd, buf, sizeof buf, 0) <= 0)
                    break;
            }
            return;
        case ServicesFaultKind::Malformed:
            a.status = 200;
            // Ends in the middle of a value, but Content-Length will match it, so the transfer
            // completes and only the JSON parser fails. Cut is the opposite case, where the
            // transfer itself falls short.
            a.body = "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":";
            break;
        case ServicesFaultKind::Huge: {
            a.status = 200;
            std::string entry = "{\"Mark\":" + number(4) + ",\"Offset\":" + number(1) + "},";
            a.body = "{\"CutList\":{\"Cuttings\":[";
            while (a.body.size() < kHugeBytes)
                a.body += entry;
            // The last entry goes in without its trailing comma, so the huge answer is well-formed
            // JSON and tests a client's size limit rather than its parser.
            a.body += entry.substr(0, entry.size() - 1) + "]}}";
            break;
        }
        case ServicesFaultKind::Empty:
            a.status = 200;
            // Only the channel list gets an empty list of its own shape; the other calls get an
            // empty CutList, even those that normally answer with a single value.
            a.body = path == "/Channel/GetChannelInfoList" ? "{\"ChannelInfoList\":{\"ChannelInfos\":[]}}"
                                                           : marks_json({});
            break;
        case ServicesFaultKind::Status:
            a.status = f.status;
            a.body = "{\"error\":\"fault\"}";
            break;
        case ServicesFaultKind::RedirectAway:
            a.status = 302;
            // The host is from a block reserved for documentation, with the request's own path and
            // query behind it, so following the redirect would take the client away from this
            // server.
            a.location = "http://192.0.2.1" + target;
            a.body.clear();
            break;
        case ServicesFaultKind::Cut:
            break;
        }
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                       "\r\nContent-Type: " + a.type + "\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    if (!a.location.empty())
        out += "Location: " + a.location + "\r\n";
    out += "\r\n";
    if (fired && f.kind == ServicesFaultKind::Cut) {
        // The header already promises the full length, so a body of 100 bytes is announced as 100,
        // sent as 50 and ended by the close. A body of 0 or 1 byte sends the head alone.
        write_all(fd, out + a.body.substr(0, a.body.size() / 2));
        return;
    }
    write_all(fd, out + a.body);
    shutdown(fd, SHUT_WR);
}

} // namespace sim
