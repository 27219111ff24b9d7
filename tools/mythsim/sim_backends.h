/*
 * sim_backends.h: the backends of a simulated MythTV installation.
 *
 * A master mythsim keeps the slave backends that announced themselves to it
 * (their host names, addresses, ports and recordings) for as long as it
 * runs, as a real master keeps them in its database: a slave that goes down
 * stays listed. A slave mythsim announces itself to its master once at start
 * ("ANN SlaveBackend", below) and keeps that connection open.
 *
 * The announcement is mythsim's own form of MythTV's: element 0 is
 * "ANN SlaveBackend <host name> <address> <port>", and the elements after it
 * are the slave's recordings, one record after another in the release's
 * layout, each with its bare file name as its path name. (A real slave names
 * only its recordings in progress: the master reads the rest from the
 * database.)
 *
 * It knows nothing of commands beyond the announcement and answers nothing
 * itself: the server asks it.
 */
#ifndef MYTHSIM_SIM_BACKENDS_H
#define MYTHSIM_SIM_BACKENDS_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

/* A slave backend as its master knows it. */
struct Peer {
    std::string hostname;
    std::string address; /* numeric, IPv6 without brackets */
    int port = 0;
    /* Its recordings' fields in the release's layout; the path-name field
     * holds the bare file name. */
    std::vector<std::vector<std::string>> records;
};

/* The slaves a master knows; safe to use from every connection thread. */
class Peers {
public:
    /* Keeps p, replacing a slave of the same host name (ASCII case ignored). */
    void add(std::shared_ptr<const Peer> p);
    std::vector<std::shared_ptr<const Peer>> all() const;
    /* The slave of that host name (ASCII case ignored), or null. */
    std::shared_ptr<const Peer> by_host(const std::string &hostname) const;
    /* The slave that holds the recording of file name `name` (path_index:
     * the path-name field of a record), with the record's index, or null. */
    std::shared_ptr<const Peer> by_file(const std::string &name, std::size_t path_index,
                                        std::size_t *record) const;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<const Peer>> peers_;
};

/* True when s is a numeric IPv4 or IPv6 address (no brackets). */
bool numeric_address(const std::string &s);
/* True for 0.0.0.0 and ::. */
bool unspecified_address(const std::string &s);

/* Announces a slave to its master at master_host:master_port (numeric):
 * the version check (proto, with its token where it has one), "ANN
 * SlaveBackend" with the recordings, then QUERY_HOSTNAME. address empty:
 * the local address of the connection to the master. Returns the
 * connection, which the caller keeps open and closes, with the master's host
 * name in *master_hostname; -1 with *err set when the master cannot be
 * reached, refuses or answers otherwise. */
int announce_slave(const std::string &master_host, int master_port, int proto,
                   const std::string &hostname, const std::string &address, int port,
                   const std::vector<std::vector<std::string>> &records,
                   std::string *master_hostname, std::string *err);

} // namespace sim

#endif
