/*
 * tcpcopy.cpp: the plain TCP baseline of the throughput script.
 *
 *   bench_tcpcopy recv [--listen ADDR:PORT] [--read-size N]
 *       listens (default 127.0.0.1:0), prints the port on the first line of
 *       stdout, takes one connection, reads it to its end in reads of N bytes
 *       (default 32768, what `zem play` reads per call) and prints
 *       "<bytes> <seconds> <MB/s>" measured from the accept to the end.
 *   bench_tcpcopy send --connect ADDR:PORT --bytes N [--write-size N]
 *       connects, writes N bytes in writes of 65536 (one backend block), closes.
 *   bench_tcpcopy echo [--listen ADDR:PORT]
 *       prints the port, takes one connection and sends back what it reads.
 *   bench_tcpcopy ping --connect ADDR:PORT [--count N]
 *       sends 16 bytes and waits for them to come back, N times (default
 *       200), and prints the mean and the smallest round trip in
 *       microseconds: what a command answered at once costs on the path.
 *
 * Addresses are numeric IPv4 only: nothing is ever looked up by name. It
 * does no protocol, no checking of the bytes and no pacing: it is what the
 * loopback gives a program that only copies.
 */
#include "bench_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    fprintf(stderr, "usage: bench_tcpcopy recv [--listen ADDR:PORT] [--read-size N]\n"
                    "       bench_tcpcopy send --connect ADDR:PORT --bytes N [--write-size N]\n"
                    "       bench_tcpcopy echo [--listen ADDR:PORT]\n"
                    "       bench_tcpcopy ping --connect ADDR:PORT [--count N]\n");
    return 2;
}

/* A whole number from 1 to max, or -1. */
long long parse_count(const char *psz, long long max)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(psz, &end, 10);
    if (errno != 0 || end == psz || *end != '\0' || v < 1 || v > max)
        return -1;
    return v;
}

/* Listens on listen_at, prints the port, accepts one connection; the
 * listening socket is closed. Returns the connection or -1. */
int accept_one(const std::string &listen_at)
{
    sockaddr_in sa;
    if (!bench_parse_addr(listen_at, &sa))
        return -1;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0 || bind(ls, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(ls, 1) != 0) {
        perror("bench_tcpcopy: listen");
        if (ls >= 0)
            close(ls);
        return -1;
    }
    socklen_t sl = sizeof(sa);
    getsockname(ls, (sockaddr *)&sa, &sl);
    printf("%d\n", ntohs(sa.sin_port));
    fflush(stdout);
    int fd = accept(ls, nullptr, nullptr);
    close(ls);
    if (fd < 0)
        perror("bench_tcpcopy: accept");
    return fd;
}

/* Connects to "a.b.c.d:port"; the socket or -1. */
int connect_to(const std::string &to)
{
    sockaddr_in sa;
    if (!bench_parse_addr(to, &sa))
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        perror("bench_tcpcopy: connect");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int do_echo(const std::string &listen_at)
{
    int fd = accept_one(listen_at);
    if (fd < 0)
        return 1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (write(fd, buf, (size_t)n) != n)
            break;
    }
    close(fd);
    return 0;
}

int do_ping(const std::string &to, long long count)
{
    int fd = connect_to(to);
    if (fd < 0)
        return 1;
    char msg[16] = "ping ping ping.";
    double sum = 0, best = 1e18;
    for (long long i = 0; i < count; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (write(fd, msg, sizeof(msg)) != (ssize_t)sizeof(msg)) {
            perror("bench_tcpcopy: write");
            close(fd);
            return 1;
        }
        size_t got = 0;
        char back[sizeof(msg)];
        while (got < sizeof(back)) {
            ssize_t n = read(fd, back + got, sizeof(back) - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fprintf(stderr, "bench_tcpcopy: the echo ended\n");
                close(fd);
                return 1;
            }
            got += (size_t)n;
        }
        double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count();
        sum += us;
        if (us < best)
            best = us;
    }
    close(fd);
    printf("%.1f %.1f\n", sum / (double)count, best);
    return 0;
}

int do_recv(const std::string &listen_at, size_t read_size)
{
    int fd = accept_one(listen_at);
    if (fd < 0)
        return 1;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<char> buf(read_size);
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("bench_tcpcopy: read");
            close(fd);
            return 1;
        }
        if (n == 0)
            break;
        total += (unsigned long long)n;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    printf("%llu %.6f %.1f\n", total, secs, secs > 0 ? (double)total / secs / 1e6 : 0.0);
    return 0;
}

int do_send(const std::string &to, long long bytes, size_t write_size)
{
    int fd = connect_to(to);
    if (fd < 0)
        return 1;
    std::vector<char> buf(write_size);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (char)i;
    long long left = bytes;
    while (left > 0) {
        size_t want = left < (long long)buf.size() ? (size_t)left : buf.size();
        ssize_t n = write(fd, buf.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            perror("bench_tcpcopy: write");
            close(fd);
            return 1;
        }
        left -= n;
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        return usage();
    std::string mode = argv[1];
    std::string listen_at = "127.0.0.1:0", to;
    long long bytes = -1, read_size = 32768, write_size = 65536, count = 200;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *v = argv[++i];
        if (a == "--listen")
            listen_at = v;
        else if (a == "--connect")
            to = v;
        else if (a == "--bytes")
            bytes = parse_count(v, 1LL << 50);
        else if (a == "--read-size")
            read_size = parse_count(v, 1 << 26);
        else if (a == "--write-size")
            write_size = parse_count(v, 1 << 26);
        else if (a == "--count")
            count = parse_count(v, 1 << 30);
        else
            return usage();
    }
    if (read_size < 1 || write_size < 1 || count < 1)
        return usage();
    if (mode == "echo")
        return do_echo(listen_at);
    if (mode == "ping" && !to.empty())
        return do_ping(to, count);
    if (mode == "recv")
        return do_recv(listen_at, (size_t)read_size);
    if (mode == "send" && !to.empty() && bytes > 0)
        return do_send(to, bytes, (size_t)write_size);
    return usage();
}
