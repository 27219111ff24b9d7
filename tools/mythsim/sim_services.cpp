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

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_server.h"
#include "sim_wire.h"

namespace sim {

namespace {

/* The longest request read, and how long it may take to come. */
constexpr std::size_t kMaxRequest = 16 * 1024;
constexpr int kRequestMs = 10 * 1000;
/* Seek-table rows listed at most. */
constexpr std::size_t kMaxSeekRows = 1000000;
/* Size of a "huge" answer. */
constexpr std::size_t kHugeBytes = 8 * 1024 * 1024;

std::string json_string(const std::string &s)
{
    std::string out = "\"";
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

/* The parameters of a query string, percent-decoded; the first of a name wins. */
std::map<std::string, std::string> parameters(const std::string &query)
{
    std::map<std::string, std::string> out;
    for (const std::string &pair : split_at(query, "&")) {
        std::size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq), raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
                value += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                value += raw[i] == '+' ? ' ' : raw[i];
            }
        }
        out.emplace(name, value);
    }
    return out;
}

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Error";
    }
}

} // namespace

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

Services::~Services()
{
    stop();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool Services::start(std::string *err)
{
    return listen_socket(opt_.listen_host, opt_.listen_port, &listen_fd_, &port_, err);
}

void Services::run()
{
    while (!stop_.load()) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stop_.load())
                break;
            if (errno != EINTR && errno != ECONNABORTED)
                sleep_ms(50, &stop_);
            continue;
        }
        conn_fd_.store(fd);
        if (!stop_.load()) {
            try {
                serve(fd);
            } catch (...) {
                /* Out of memory building an answer: drop this request only. */
            }
        }
        conn_fd_.store(-1);
        close(fd);
    }
}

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
    /* The first release of each call; the default backend has them all. */
    static const std::map<std::string, int> first = {
        {"Myth/GetHostName", 25},         {"Channel/GetChannelInfoList", 25},
        {"Dvr/GetRecordedCommBreak", 28}, {"Dvr/GetRecordedSeek", 29},
        /* the user's markup: the cut list from 0.28, the bookmark from
         * 0.28.1 (29 here), the last play position from 32 */
        {"Dvr/GetRecordedCutList", 28}, {"Dvr/GetSavedBookmark", 29},
        {"Dvr/GetLastPlayPos", 32},
    };
    auto it = first.find(call);
    return it != first.end() && (opt_.release == 0 || opt_.release >= it->second);
}

std::string Services::number(int64_t v) const
{
    /* Releases up to 0.28 quote every scalar. */
    bool quoted = opt_.release != 0 && opt_.release <= 28;
    return quoted ? "\"" + std::to_string(v) + "\"" : std::to_string(v);
}

std::string Services::marks_json(const std::vector<std::pair<int64_t, int64_t>> &rows) const
{
    std::string out = "{\"CutList\":{\"Cuttings\":[";
    for (std::size_t i = 0; i < rows.size(); i++)
        out += std::string(i ? "," : "") + "{\"Mark\":" + number(rows[i].first) +
               ",\"Offset\":" + number(rows[i].second) + "}";
    return out + "]}}";
}

const Recording *Services::find(const std::string &query) const
{
    std::map<std::string, std::string> p = parameters(query);
    int64_t v = 0;
    if (p.count("RecordedId")) {
        if (!parse_int64(p["RecordedId"], &v, false))
            return nullptr;
        for (const Recording &r : lib_.recordings())
            if (r.recordedid == v)
                return &r;
        return nullptr;
    }
    if (p.count("ChanId") && p.count("StartTime") && parse_time(p["StartTime"], &v))
        return lib_.find_chanid_start(p["ChanId"], v);
    return nullptr;
}

Services::Answer Services::route(const std::string &path, const std::string &query)
{
    Answer a;
    std::string call = path.size() > 1 ? path.substr(1) : "";
    if (!has_call(call)) {
        a.status = 404;
        a.body = "{\"error\":\"no such call\"}";
        return a;
    }
    std::map<std::string, std::string> p = parameters(query);
    if (call == "Myth/GetHostName") {
        a.body = "{\"String\":" + json_string(lib_.hostname()) + "}";
        return a;
    }
    if (call == "Channel/GetChannelInfoList") {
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
    const Recording *r = find(query);
    if (!r) {
        a.status = 400;
        a.body = "{\"error\":\"no such recording\"}";
        return a;
    }
    if (call == "Dvr/GetSavedBookmark" || call == "Dvr/GetLastPlayPos") {
        /* {"long":"N"}, quoted on every server: the frame, or with
         * OffsetType=Position the byte of the seek-table entry at or before
         * it (0: none). */
        int64_t frame = call == "Dvr/GetSavedBookmark" ? lib_.bookmark(*r)
                                                       : Library::last_mark(*r, kMarkLastPlayPos);
        int64_t v = frame;
        if (frame > 0 && p["OffsetType"] == "Position")
            v = std::max<int64_t>(seek_offset(*r, frame), 0);
        else if (frame > 0 && p["OffsetType"] == "Duration")
            v = frame * 40; /* milliseconds at 25 frames a second */
        a.body = "{\"long\":\"" + std::to_string(v) + "\"}";
        return a;
    }
    std::vector<std::pair<int64_t, int64_t>> rows;
    if (call == "Dvr/GetRecordedCommBreak" || call == "Dvr/GetRecordedCutList") {
        /* By ascending frame, one mark a frame, as QUERY_COMMBREAK and
         * QUERY_CUTLIST list them; in bytes each maps through the seek
         * table, and a mark it cannot map is dropped. */
        bool cuts = call == "Dvr/GetRecordedCutList";
        std::map<int64_t, int> marks;
        for (const auto &m : r->marks)
            if (cuts ? (m.first == kMarkCutStart || m.first == kMarkCutEnd)
                     : (m.first == kMarkCommStart || m.first == kMarkCommEnd))
                marks[m.second] = m.first;
        bool bytes = p["OffsetType"] == "Position";
        for (const auto &m : marks) {
            int64_t offset = bytes ? seek_offset(*r, m.first) : m.first;
            if (offset >= 0)
                rows.emplace_back(m.second, offset);
        }
    } else if (p["OffsetType"] == "BYTES") {
        rows = seek_entries(*r, kMaxSeekRows);
    } else {
        for (const auto &e : seek_entries(*r, kMaxSeekRows))
            rows.emplace_back(e.first, e.first * 40); /* milliseconds at 25 frames a second */
    }
    a.body = marks_json(rows);
    return a;
}

bool Services::fault_for(const std::string &call, ServicesFault *out)
{
    std::string name = call.substr(call.rfind('/') + 1);
    bool fired = false;
    for (ServicesFault &f : opt_.faults) {
        if (f.call != name && f.call != "any")
            continue;
        f.seen++;
        if (!fired && (f.seen == f.n || (f.from_n && f.seen > f.n))) {
            *out = f;
            fired = true;
        }
    }
    return fired;
}

void Services::serve(int fd)
{
    std::string request;
    char buf[4096];
    int waited = 0;
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (request.size() > kMaxRequest || waited > kRequestMs || stop_.load())
            return;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 0) {
            waited += 100;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    /* "GET /path?query HTTP/1.1" */
    std::vector<std::string> line = split_words(request.substr(0, request.find("\r\n")));
    if (line.size() != 3 || line[0] != "GET")
        return;
    std::string target = line[1];
    std::size_t q = target.find('?');
    std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);

    ServicesFault f;
    bool fired = fault_for(path, &f);
    Answer a = route(path, query);
    if (fired) {
        switch (f.kind) {
        case ServicesFaultKind::Silent:
            /* Until the client gives up or the simulator stops. */
            while (!stop_.load()) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 100) > 0 && recv(fd, buf, sizeof buf, 0) <= 0)
                    break;
            }
            return;
        case ServicesFaultKind::Malformed:
            a.status = 200;
            a.body = "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":";
            break;
        case ServicesFaultKind::Huge: {
            a.status = 200;
            std::string entry = "{\"Mark\":" + number(4) + ",\"Offset\":" + number(1) + "},";
            a.body = "{\"CutList\":{\"Cuttings\":[";
            while (a.body.size() < kHugeBytes)
                a.body += entry;
            a.body += entry.substr(0, entry.size() - 1) + "]}}";
            break;
        }
        case ServicesFaultKind::Empty:
            a.status = 200;
            a.body = path == "/Channel/GetChannelInfoList" ? "{\"ChannelInfoList\":{\"ChannelInfos\":[]}}"
                                                           : marks_json({});
            break;
        case ServicesFaultKind::Status:
            a.status = f.status;
            a.body = "{\"error\":\"fault\"}";
            break;
        case ServicesFaultKind::RedirectAway:
            a.status = 302;
            a.location = "http://192.0.2.1" + target;
            a.body.clear();
            break;
        case ServicesFaultKind::Cut:
            break;
        }
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                       "\r\nConnection: close\r\n";
    if (!a.location.empty())
        head += "Location: " + a.location + "\r\n";
    head += "\r\n";
    if (fired && f.kind == ServicesFaultKind::Cut) {
        write_all(fd, head + a.body.substr(0, a.body.size() / 2));
        return;
    }
    write_all(fd, head + a.body);
    shutdown(fd, SHUT_WR);
}

} // namespace sim
