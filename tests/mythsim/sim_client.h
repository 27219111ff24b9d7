/*
 * sim_client.h: what the mythsim tests use to drive the simulator: start the
 * built binary as a child process and read its port line, and a small
 * loopback client with its own framing (not the plug-in's, not libzemcore's).
 *
 * Every wait has a deadline, so a wrong simulator fails a test instead of
 * hanging it; the child is ended (SIGTERM, then SIGKILL) on every path by the
 * destructor. Only 127.0.0.1 and ::1 are ever contacted; no name is looked up.
 */
#ifndef MYTHSIM_TESTS_SIM_CLIENT_H
#define MYTHSIM_TESTS_SIM_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace simtest {

/* Generous limit for any one wait on the simulator. */
constexpr int kWaitMs = 20000;

/* Starts sim with the listed arguments; a failure to start ends the test,
 * with the reason. */
#define START_SIM(sim, ...)                                                 \
    do {                                                                    \
        std::string start_err_;                                             \
        ASSERT_TRUE((sim).start({__VA_ARGS__}, &start_err_)) << start_err_; \
    } while (0)

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    /* Runs mythsim with args and reads its first two stdout lines (the
     * protocol port, the Services port). False (with *err) when it does not
     * start or a line is not a port. */
    bool start(const std::vector<std::string> &args, std::string *err);
    int port() const { return port_; }
    int services_port() const { return services_port_; }
    /* The first line exactly as printed, without its newline. */
    const std::string &port_line() const { return line_; }
    /* SIGTERM, wait (with a deadline), SIGKILL if needed. Returns the exit
     * status as waitpid gives it, or -1 when nothing was running. A
     * simulator that had started and does not exit with 0 fails the
     * current test. */
    int stop();

private:
    int pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    int services_port_ = 0;
    std::string line_;
};

/* Runs mythsim to completion (for usage checks); returns the exit code, or
 * -1, and its stdout and stderr. */
int run_to_end(const std::vector<std::string> &args, std::string *out, std::string *err);

enum class St { Ok, Closed, Timeout, BadLength };

/* The 8-byte length field of a frame of n bytes: digits, then spaces. */
std::string length_field(std::size_t n);

class Client {
public:
    Client() = default;
    ~Client();
    Client(Client &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Client &operator=(Client &&o) noexcept;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    /* Connects to the loopback address (127.0.0.1 or ::1). */
    bool connect(int port, bool ipv6 = false);
    /* Connects to a numeric IPv4 address (a loopback one in these tests). */
    bool connect_v4(int port, const char *addr);
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    bool send(const std::string &payload); /* as one frame */
    bool send_raw(const std::string &bytes);

    /* One frame; a length field that is not 1..8 digits (+ spaces) gives
     * BadLength with the raw 8 bytes in *out. */
    St read_frame(std::string *out, int ms = kWaitMs);
    /* Exactly n bytes (fewer on Closed/Timeout, what arrived is in *out). */
    St read_exact(std::size_t n, std::string *out, int ms = kWaitMs);
    /* Appends what one receive gives after waiting up to ms for it. */
    St read_available(std::string *out, int ms);
    /* Everything until the peer closes; Timeout if it never does. */
    St read_to_close(std::string *out, int ms = kWaitMs);

    /* send + read_frame; "" with *st set when there was no frame. */
    std::string cmd(const std::string &payload, St *st = nullptr);

    /* MYTH_PROTO_VERSION 56 and ANN Playback; true when both said yes. */
    bool hello();

private:
    int fd_ = -1;
};

/* A data connection announced for a file: its id and size as replied. */
struct Transfer {
    Client data;
    std::string id;
    int64_t size = 0;
    std::string reply; /* the whole announcement reply */
};
bool open_transfer(int port, const std::string &name, Transfer *t);

/* On an announced connection: the next frame answers an unknown command
 * sent now, so whatever was sent before got no reply. */
::testing::AssertionResult next_is_unknown_reply(Client &c);

/* The usual start of a transfer test: starts sim with args, connects cmd and
 * says hello on it, then opens a transfer of name into *t. The failure names
 * the step that failed. */
::testing::AssertionResult start_with_transfer(SimProcess &sim, const std::vector<std::string> &args, Client &cmd,
                                               const std::string &name, Transfer *t);

std::vector<std::string> fields(const std::string &payload);
std::string join(const std::vector<std::string> &f);
int64_t halves(const std::string &hi, const std::string &lo);
std::string hi(int64_t v);
std::string lo(int64_t v);

/* The simulator's synthetic content. */
unsigned char synth_byte(uint64_t off);
/* Index of the first byte of got that differs from the synthetic content
 * starting at offset off, or -1 when all match. */
long long first_synth_mismatch(const std::string &got, uint64_t off);

/* A fresh folder under the build tree's temp area; removed by the caller
 * with remove_tree. */
std::string make_temp_dir();
void remove_tree(const std::string &dir);
bool write_file(const std::string &path, const std::string &bytes);

/* A temp folder removed (with its files) on every path out of a test. */
struct TempDir {
    std::string path = make_temp_dir();
    TempDir() = default;
    ~TempDir() { remove_tree(path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};
bool read_file(const std::string &path, std::string *bytes);

} // namespace simtest

#endif
