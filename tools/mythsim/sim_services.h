/*
 * sim_services.h: the simulated backend's Services API, HTTP on a second
 * port.
 *
 * It answers requests with JSON the way the emulated release does: each
 * call only from the release that has it (none before 0.25), numbers quoted
 * up to 0.28 and bare from 29, byte offsets computed from the recording's
 * own seek table and marks. One object is one server: the old one (GET or
 * POST for any call, errors as HTTP 500 with an XML <detail>) or the newer
 * one of MythTV 32 on (Get… by GET only and the rest by POST only, else 405;
 * parameter names in any case; errors as HTTP 400 with an HTML page; from 36
 * the login, Myth/LoginUser, and APIAuthReqd). The markup a client writes
 * (the bookmark from 0.28.1, the watched status from 0.28, the last play
 * position from 32) goes into the library's stored state, which the
 * protocol server's records and flags show. With the `offset` fault of
 * 29-31's databases every byte or millisecond lookup answers an empty list.
 * Requests are served one at a time, each on a connection of its own that
 * is closed after the answer. Faults break the answer to the Nth request of
 * a call. It shares no code with libcurl or the plug-in, and nothing with
 * the protocol server but the library.
 */
#ifndef MYTHSIM_SIM_SERVICES_H
#define MYTHSIM_SIM_SERVICES_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim_library.h"

namespace sim {

enum class ServicesFaultKind {
    Silent,    /* reads the request, never answers (until the client goes) */
    Cut,       /* the header with the whole length, half the body, a close */
    Malformed, /* a body that is not JSON */
    Huge,      /* a valid answer of some 8 MiB */
    Empty,     /* the call's answer with an empty list */
    Status,    /* an HTTP error status */
    RedirectAway, /* 302 to another host */
};

struct ServicesFault {
    std::string call; /* last part of the path ("GetRecordedCommBreak"), or "any" */
    long n = 1;
    bool from_n = false;
    ServicesFaultKind kind = ServicesFaultKind::Silent;
    int status = 500;
    long seen = 0;
};

/* Parses "CALL:N[+]:KIND" (KIND: silent cut malformed huge empty
 * status-NNN redirect-away); false with *err set. */
bool parse_services_fault(const std::string &text, ServicesFault *out, std::string *err);

/* The tokens Myth/LoginUser gave, shared by the servers of one backend. */
class Logins {
public:
    std::string issue();
    bool valid(const std::string &token) const;

private:
    mutable std::mutex lock_;
    std::set<std::string> tokens_;
    unsigned long long next_ = 0;
};

/* Who must send a token (the backend's APIAuthReqd). */
enum class ApiAuth { None, Remote, All };

struct ServicesOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 0;
    /* 0: the default backend (every call, numbers bare); else 23 ... 36 as
     * the protocol server numbers releases. */
    int release = 0;
    /* This server is the newer one (32 on). */
    bool newer = false;
    /* Byte and millisecond lookups answer empty (29-31 on MariaDB 10.6+). */
    bool offset_fault = false;
    /* The login (36): APIAuthReqd, the one user and password it takes. */
    ApiAuth auth = ApiAuth::None;
    std::string user = "admin", password;
    std::shared_ptr<Logins> logins;
    std::vector<ServicesFault> faults;
    /* Where each request is told, one line ("http:PORT STATUS METHOD
     * /Svc/Call NAME=VALUE&...", the status of the answer, or of the fault
     * that replaces it; the password and a token in the query shown as
     * "(hidden)"); may be empty. Called from the serving thread. */
    std::function<void(const std::string &)> log;
};

class Services {
public:
    Services(const ServicesOptions &o, const Library &lib) : opt_(o), lib_(lib) {}
    ~Services();
    bool start(std::string *err);
    int port() const { return port_; }
    /* Serves until stop() is called (from another thread). */
    void run();
    void stop();

private:
    struct Answer {
        int status = 200;
        std::string body;
        std::string location; /* for a redirect */
        std::string type = "application/json";
    };
    struct Request {
        std::string method, path, target, authorization;
        std::vector<std::pair<std::string, std::string>> params; /* query, then form */
        bool loopback = true;
    };
    void serve(int fd);
    Answer route_request(const Request &q);
    Answer error(int old_status, int new_status, const std::string &text) const;
    std::string param(const Request &q, const std::string &name) const;
    bool has_call(const std::string &call) const;
    std::string number(int64_t v) const;
    std::string boolean(bool b) const;
    Answer set_markup(const Request &q, const std::string &call, const Recording &r) const;
    std::string marks_json(const std::vector<std::pair<int64_t, int64_t>> &rows) const;
    const Recording *find(const Request &q) const;
    bool fault_for(const std::string &call, ServicesFault *out);

    ServicesOptions opt_;
    const Library &lib_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> conn_fd_{-1};
};

} // namespace sim

#endif
