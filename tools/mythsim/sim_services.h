/*
 * sim_services.h: the simulated backend's Services API, HTTP on a second
 * port.
 *
 * It answers GET requests with JSON the way the emulated release does: each
 * call only from the release that has it (none before 0.25), numbers quoted
 * up to 0.28 and bare from 29, byte offsets computed from the recording's
 * own seek table and marks. Requests are served one at a time, each on a
 * connection of its own that is closed after the answer. Faults break the
 * answer to the Nth request of a call. It shares no code with libcurl or the
 * plug-in, and nothing with the protocol server but the library.
 */
#ifndef MYTHSIM_SIM_SERVICES_H
#define MYTHSIM_SIM_SERVICES_H

#include <atomic>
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

struct ServicesOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 0;
    /* 0: the default backend (every call, numbers bare); else 23 ... 29 as
     * the protocol server numbers releases. */
    int release = 0;
    std::vector<ServicesFault> faults;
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
    };
    void serve(int fd);
    Answer route(const std::string &path, const std::string &query);
    bool has_call(const std::string &call) const;
    std::string number(int64_t v) const;
    std::string marks_json(const std::vector<std::pair<int64_t, int64_t>> &rows) const;
    const Recording *find(const std::string &query) const;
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
