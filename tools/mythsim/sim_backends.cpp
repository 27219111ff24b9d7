/*
 * sim_backends.cpp: the slaves a master knows, and a slave's announcement
 * to its master (see sim_backends.h). Only numeric addresses are ever
 * contacted; nothing is looked up.
 */
#include "sim_backends.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_server.h"
#include "sim_wire.h"

namespace sim {

namespace {

/* How long the master may take with each reply of the announcement. */
constexpr int kMasterReplyMs = 10000;

// add() and by_host() both compare through this, so a slave found by name is the very entry that a
// new announcement of that name replaces.
bool same_host(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

/* One command and its reply on fd, the reply within kMasterReplyMs. */
bool exchange(int fd, const std::string &command, std::string *reply)
{
    if (!write_frame(fd, command))
        return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    // A signal that interrupts the wait starts it again with the full time limit, so it is not
    // taken for a master that stays silent.
    do {
        r = poll(&p, 1, kMasterReplyMs);
    } while (r < 0 && errno == EINTR);
    // r is 0 on a timeout and negative on an error, and both count as no reply. A hang-up also
    // wakes poll, and then read_frame decides.
    return r > 0 && read_frame(fd, reply) == ReadResult::Ok;
}

/* A closed socket on every path that does not hand it over. */
struct FdGuard {
    // The guard owns this descriptor as long as it is not negative. Whoever takes the socket over
    // must set it to -1 first.
    int fd;
    ~FdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

// The whole Peer is exchanged by pointer and never edited in place, so a thread still holding the
// old one keeps a consistent record. A slave that announces itself again keeps its place in the
// list.
void Peers::add(std::shared_ptr<const Peer> p)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &q : peers_) {
        if (same_host(q->hostname, p->hostname)) {
            q = std::move(p);
            return;
        }
    }
    peers_.push_back(std::move(p));
}

// Returns a copy of the pointers, so the caller walks its own list without holding mu_ and does
// not see later additions.
std::vector<std::shared_ptr<const Peer>> Peers::all() const
{
    std::lock_guard<std::mutex> g(mu_);
    return peers_;
}

std::shared_ptr<const Peer> Peers::by_host(const std::string &hostname) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &q : peers_)
        if (same_host(q->hostname, hostname))
            return q;
    return nullptr;
}

// The first match in list order wins. A record too short to have the path-name field is passed
// over, and *record is written only on a match.
std::shared_ptr<const Peer> Peers::by_file(const std::string &name, std::size_t path_index,
                                           std::size_t *record) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &q : peers_) {
        for (std::size_t i = 0; i < q->records.size(); i++) {
            if (path_index < q->records[i].size() && q->records[i][path_index] == name) {
                *record = i;
                return q;
            }
        }
    }
    return nullptr;
}

bool numeric_address(const std::string &s)
{
    // Scratch space that is thrown away. It has the size of an IPv6 address, so an IPv4 one fits
    // as well.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool unspecified_address(const std::string &s)
{
    return s == "0.0.0.0" || s == "::";
}

int announce_slave(const std::string &master_host, int master_port, int proto,
                   const std::string &hostname, const std::string &address, int port,
                   const std::vector<std::vector<std::string>> &records,
                   std::string *master_hostname, std::string *err)
{
    const std::string where = "master " + master_host + ":" + std::to_string(master_port);
    // v4 and v6 are two views of this one zeroed buffer. The family is set only once an address
    // has parsed, and socket() below reads it from here.
    sockaddr_storage ss{};
    socklen_t sl = 0;
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, master_host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(master_port));
        sl = sizeof *v4;
    } else if (inet_pton(AF_INET6, master_host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(master_port));
        sl = sizeof *v6;
    } else {
        *err = "the master's address must be numeric: " + master_host;
        return -1;
    }
    // From here on each early return closes the socket through the guard.
    FdGuard fd{socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0 || connect(fd.fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
        *err = "cannot reach the " + where + ": " + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::string local = address;
    // This must come after connect(), since only then has the system chosen the local address that
    // leads to the master.
    if (local.empty()) {
        sockaddr_storage me{};
        socklen_t ml = sizeof me;
        char buf[INET6_ADDRSTRLEN] = "";
        if (getsockname(fd.fd, reinterpret_cast<sockaddr *>(&me), &ml) == 0)
            inet_ntop(me.ss_family,
                      me.ss_family == AF_INET
                          ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&me)->sin_addr)
                          : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&me)->sin6_addr),
                      buf, sizeof buf);
        local = buf;
    }

    std::string reply;
    const char *token = proto_token(proto);
    std::string offer = "MYTH_PROTO_VERSION " + std::to_string(proto) + (token ? std::string(" ") + token : "");
    // Only the first six characters are compared, so the master may add further fields after
    // ACCEPT.
    if (!exchange(fd.fd, offer, &reply) || reply.compare(0, 6, "ACCEPT") != 0) {
        *err = "the " + where + " did not accept protocol " + std::to_string(proto) +
               (reply.empty() ? "" : ": " + reply);
        return -1;
    }
    // Element 0 is the command and the records follow flat, with no count and no marks between
    // them. Two records of 47 fields make 95 elements, so the receiver can cut them apart only if
    // each has the layout's full length.
    std::vector<std::string> ann{"ANN SlaveBackend " + hostname + " " + local + " " + std::to_string(port)};
    for (const auto &r : records)
        ann.insert(ann.end(), r.begin(), r.end());
    std::string payload = join_fields(ann);
    if (payload.size() > kMaxCommandBytes) {
        *err = "too many recordings to announce to the " + where;
        return -1;
    }
    if (!exchange(fd.fd, payload, &reply) || reply != "OK") {
        *err = "the " + where + " refused the announcement" + (reply.empty() ? "" : ": " + reply);
        return -1;
    }
    // A separator in the reply means several fields, which cannot be a single host name.
    if (!exchange(fd.fd, "QUERY_HOSTNAME", &reply) || reply.empty() ||
        reply.find(kSep) != std::string::npos) {
        *err = "the " + where + " did not say its host name";
        return -1;
    }
    *master_hostname = reply;
    // Empties the guard before returning, as its destructor would otherwise close the socket the
    // caller is about to receive.
    int out = fd.fd;
    fd.fd = -1;
    return out;
}

} // namespace sim
