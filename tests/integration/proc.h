/*
 * proc.h: running the built zem and mythsim programs from the integration
 * tests.
 *
 * A run has a deadline: a program that outlives it is killed and the run is
 * marked timed out, so a hanging client fails its test instead of stalling
 * the suite. Every program gets its own temporary HOME and XDG_CONFIG_HOME.
 * Nothing here talks to the network.
 */
#ifndef ZEM_TEST_PROC_H
#define ZEM_TEST_PROC_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ztest {

struct run_result {
    int status = -1;        /* exit status, or 128 + signal */
    bool b_timed_out = false;
    std::string out, err;   /* everything the program wrote */
};

using env_list = std::vector<std::pair<std::string, std::string>>;

/* Runs argv[0] with its arguments, stdin from /dev/null, the extra variables
 * set (an empty value unsets), at most i_deadline_s seconds. With
 * b_tty_stderr its stderr is a pseudo-terminal (whose output is in err, line
 * ends as the terminal writes them) while stdout stays a pipe. */
run_result run(const std::vector<std::string> &argv, const env_list &env, int i_deadline_s = 60,
               bool b_tty_stderr = false);

/* What a watched run's watcher is called with after each piece of output:
 * the child's pid and what it wrote so far. It may signal the child;
 * returning false closes the reading end of the child's stdout, as a reader
 * that has had enough does (what it wrote is then no longer collected). */
using watcher = std::function<bool(pid_t, const run_result &)>;
run_result run_watched(const std::vector<std::string> &argv, const env_list &env,
                       const watcher &watch, int i_deadline_s = 60, bool b_tty_stderr = false);

/* A fresh folder under the system's temporary folder, removed with all it
 * holds when the object goes. */
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

/* A mythsim process serving a folder on a free loopback port. */
struct simulator {
    pid_t pid = -1;
    int port = 0;
    std::string log;        /* file holding its stderr */
    temp_dir dir;
    std::string binary;     /* what start ran */
    std::vector<std::string> args;
    /* Starts mythsim with --listen 127.0.0.1:0 and the given arguments and
     * waits (with a deadline) for the port on its first line. False with
     * *p_why when it did not come up. */
    bool start(const std::string &binary, const std::vector<std::string> &args, std::string *p_why);
    /* Kills it at once (SIGKILL, as a crash does) and, with b_again,
     * starts it again with the same arguments on the same port. */
    bool kill_and_restart(bool b_again, std::string *p_why);
    void stop();
    ~simulator() { stop(); }

private:
    bool launch(int i_port, std::string *p_why);
};

/* The status, whether it timed out, and the first 4000 bytes of each stream
 * of a run, for a failure message. */
std::string describe(const run_result &r);

bool contains(const std::string &hay, const std::string &needle);

/* The bytes from i_from up to i_to of every synthetic recording of mythsim:
 * the byte at offset o is the XOR of the eight bytes of o. Written here
 * apart from the simulator, so a fault in one is not hidden by the other. */
std::string synthetic_bytes(uint64_t i_from, uint64_t i_to);

/* Every "uri" value of a zem list --json document, in order (the file names
 * the tests use need no escapes). */
std::vector<std::string> listed_uris(const std::string &json);

/* n bytes that no simple rule gives (a linear congruential run from seed),
 * so a misplaced block shows. */
std::string noise(size_t n, uint32_t seed);

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);

/* A loopback port on which nothing listens: the socket stays bound (so no one
 * else gets the port) without listening, and connects to it are refused. */
struct dead_port {
    int fd = -1;
    int port = 0;
    dead_port();
    ~dead_port();
};

} // namespace ztest

#endif
