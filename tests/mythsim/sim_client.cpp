/*
 * sim_client.cpp: child process control and the test client's framing.
 * Independent of tools/mythsim's sources on purpose.
 */
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MYTHSIM_PATH
#error "MYTHSIM_PATH must name the built mythsim"
#endif

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point end)
{
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return d < 0 ? 0 : static_cast<int>(d);
}

/* Forks and runs mythsim with args, its stdout on out_fd and, when err_fd is
 * not -1, its stderr on err_fd. The child's pid, or -1 when fork failed. */
pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd)
{
    std::vector<std::string> store;
    store.push_back(MYTHSIM_PATH);
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : store)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

/* Reads what fd gives until EOF or the deadline. */
void drain(int fd, std::string *out, Clock::time_point end)
{
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(end));
        if (r <= 0)
            return;
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0)
            return;
        out->append(buf, static_cast<std::size_t>(k));
    }
}

int wait_child(int pid, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        int r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        if (Clock::now() >= end)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

bool SimProcess::start(const std::vector<std::string> &args, std::string *err)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        *err = "pipe failed";
        return false;
    }
    pid_t pid = spawn(args, pipefd[1], -1);
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        *err = "fork failed";
        return false;
    }
    ::close(pipefd[1]);
    pid_ = pid;
    out_fd_ = pipefd[0];

    auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    /* The protocol port's line, then the Services port's. */
    std::string lines[2];
    int ports[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        std::string got;
        while (got.find('\n') == std::string::npos) {
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, ms_left(end)) <= 0) {
                *err = "no port line in time";
                return false;
            }
            char c;
            ssize_t k = read(out_fd_, &c, 1);
            if (k <= 0) {
                *err = "mythsim ended before its port lines";
                return false;
            }
            got += c;
        }
        lines[i] = got.substr(0, got.size() - 1);
        char *e = nullptr;
        long v = std::strtol(lines[i].c_str(), &e, 10);
        if (lines[i].empty() || *e != '\0' || v < 1 || v > 65535) {
            *err = "port line is not a port: '" + lines[i] + "'";
            return false;
        }
        ports[i] = static_cast<int>(v);
    }
    line_ = lines[0];
    port_ = ports[0];
    services_port_ = ports[1];
    return true;
}

int SimProcess::stop()
{
    if (pid_ < 0)
        return -1;
    kill(pid_, SIGTERM);
    int st = wait_child(pid_, kWaitMs);
    if (st == -2) {
        kill(pid_, SIGKILL);
        st = wait_child(pid_, kWaitMs);
        st = -1;
    }
    /* Every simulator that served must end cleanly on SIGTERM: a leak or a
     * sanitizer report in it shows here as a non-zero status. */
    if (port_ > 0 && !(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0))
        ADD_FAILURE() << "mythsim did not end cleanly (wait status " << st << ")";
    port_ = 0;
    pid_ = -1;
    if (out_fd_ >= 0)
        ::close(out_fd_);
    out_fd_ = -1;
    return st;
}

int run_to_end(const std::vector<std::string> &args, std::string *out, std::string *err)
{
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(pe, O_CLOEXEC) != 0) {
        ::close(po[0]);
        ::close(po[1]);
        return -1;
    }
    pid_t pid = spawn(args, po[1], pe[1]);
    ::close(po[1]);
    ::close(pe[1]);
    auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    drain(po[0], out, end);
    drain(pe[0], err, end);
    ::close(po[0]);
    ::close(pe[0]);
    if (pid < 0)
        return -1;
    int st = wait_child(pid, ms_left(end) + 100);
    if (st == -2) {
        kill(pid, SIGKILL);
        wait_child(pid, kWaitMs);
        return -1;
    }
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Client::~Client() { close(); }

Client &Client::operator=(Client &&o) noexcept
{
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

/* A new socket connected to a (of len bytes) with Nagle off, or -1. */
int connect_to(const sockaddr *a, socklen_t len)
{
    int fd = socket(a->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, a, len) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

bool Client::connect(int port, bool ipv6)
{
    if (!ipv6)
        return connect_v4(port, "127.0.0.1");
    close();
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    fd_ = connect_to(reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd_ >= 0;
}

bool Client::connect_v4(int port, const char *addr)
{
    close();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1)
        return false;
    fd_ = connect_to(reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd_ >= 0;
}

bool Client::send_raw(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

std::string length_field(std::size_t n)
{
    std::string len = std::to_string(n);
    len.resize(8, ' ');
    return len;
}

bool Client::send(const std::string &payload) { return send_raw(length_field(payload.size()) + payload); }

St Client::read_exact(std::size_t n, std::string *out, int ms)
{
    out->clear();
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<char> buf(64 * 1024);
    while (out->size() < n) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, ms_left(end));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return St::Timeout;
        ssize_t k = recv(fd_, buf.data(), std::min(buf.size(), n - out->size()), 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return St::Closed;
        out->append(buf.data(), static_cast<std::size_t>(k));
    }
    return St::Ok;
}

St Client::read_available(std::string *out, int ms)
{
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r <= 0)
        return St::Timeout;
    char buf[65536];
    ssize_t k = recv(fd_, buf, sizeof buf, 0);
    if (k <= 0)
        return St::Closed;
    out->append(buf, static_cast<std::size_t>(k));
    return St::Ok;
}

St Client::read_to_close(std::string *out, int ms)
{
    /* A count no peer reaches: only the close or the deadline ends it. */
    return read_exact(std::numeric_limits<std::size_t>::max(), out, ms);
}

St Client::read_frame(std::string *out, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::string len;
    St st = read_exact(8, &len, ms);
    if (st != St::Ok) {
        *out = len;
        return st;
    }
    /* Strictly what a backend writes: digits first, then spaces. */
    std::size_t i = 0, n = 0;
    while (i < 8 && len[i] >= '0' && len[i] <= '9')
        n = n * 10 + static_cast<std::size_t>(len[i++] - '0');
    std::size_t digits = i;
    while (i < 8 && len[i] == ' ')
        i++;
    if (digits == 0 || i != 8) {
        *out = len;
        return St::BadLength;
    }
    return read_exact(n, out, ms_left(end));
}

std::string Client::cmd(const std::string &payload, St *st)
{
    std::string out;
    St s = send(payload) ? read_frame(&out) : St::Closed;
    if (st)
        *st = s;
    return s == St::Ok ? out : std::string();
}

bool Client::hello()
{
    return cmd("MYTH_PROTO_VERSION 56") == "ACCEPT[]:[]56" && cmd("ANN Playback tester 0") == "OK";
}

bool open_transfer(int port, const std::string &name, Transfer *t)
{
    if (!t->data.connect(port))
        return false;
    if (t->data.cmd("MYTH_PROTO_VERSION 56") != "ACCEPT[]:[]56")
        return false;
    t->reply = t->data.cmd("ANN FileTransfer tester[]:[]myth://127.0.0.1:" + std::to_string(port) + "/" +
                           name + "[]:[]Default");
    std::vector<std::string> f = fields(t->reply);
    if (f.size() != 4 || f[0] != "OK")
        return false;
    t->id = f[1];
    t->size = halves(f[2], f[3]);
    return true;
}

::testing::AssertionResult start_with_transfer(SimProcess &sim, const std::vector<std::string> &args, Client &cmd,
                                               const std::string &name, Transfer *t)
{
    std::string err;
    if (!sim.start(args, &err))
        return ::testing::AssertionFailure() << "mythsim did not start: " << err;
    if (!cmd.connect(sim.port()))
        return ::testing::AssertionFailure() << "no command connection";
    if (!cmd.hello())
        return ::testing::AssertionFailure() << "no hello on the command connection";
    if (!open_transfer(sim.port(), name, t))
        return ::testing::AssertionFailure() << "no transfer of " << name << ": '" << t->reply << "'";
    return ::testing::AssertionSuccess();
}

std::vector<std::string> fields(const std::string &payload)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = payload.find("[]:[]", start);
        if (p == std::string::npos) {
            out.push_back(payload.substr(start));
            return out;
        }
        out.push_back(payload.substr(start, p - start));
        start = p + 5;
    }
}

std::string join(const std::vector<std::string> &f)
{
    std::string out;
    for (std::size_t i = 0; i < f.size(); i++)
        out += (i ? "[]:[]" : "") + f[i];
    return out;
}

int64_t halves(const std::string &h, const std::string &l)
{
    uint64_t a = static_cast<uint32_t>(std::strtol(h.c_str(), nullptr, 10));
    uint64_t b = static_cast<uint32_t>(std::strtol(l.c_str(), nullptr, 10));
    return static_cast<int64_t>((a << 32) | b);
}

std::string hi(int64_t v) { return std::to_string(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32)); }
std::string lo(int64_t v) { return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v))); }

unsigned char synth_byte(uint64_t off)
{
    unsigned char x = 0;
    for (int i = 0; i < 8; i++)
        x ^= static_cast<unsigned char>(off >> (8 * i));
    return x;
}

long long first_synth_mismatch(const std::string &got, uint64_t off)
{
    for (std::size_t i = 0; i < got.size(); i++)
        if (static_cast<unsigned char>(got[i]) != synth_byte(off + i))
            return static_cast<long long>(i);
    return -1;
}

std::string make_temp_dir()
{
    std::string base = std::string(MYTHSIM_TEST_TMP) + "/mythsim-XXXXXX";
    mkdir(MYTHSIM_TEST_TMP, 0755);
    std::vector<char> t(base.begin(), base.end());
    t.push_back('\0');
    if (!mkdtemp(t.data()))
        return "";
    return t.data();
}

void remove_tree(const std::string &dir)
{
    if (dir.empty())
        return;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                unlink((dir + "/" + n).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream o(path, std::ios::binary);
    o << bytes;
    return static_cast<bool>(o);
}

bool read_file(const std::string &path, std::string *bytes)
{
    std::ifstream i(path, std::ios::binary);
    if (!i)
        return false;
    std::ostringstream s;
    s << i.rdbuf();
    *bytes = s.str();
    return true;
}

::testing::AssertionResult next_is_unknown_reply(Client &c)
{
    std::string r = c.cmd("NO_SUCH_COMMAND");
    if (r == "UNKNOWN_COMMAND")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "next frame was '" << r << "'";
}

} // namespace simtest
