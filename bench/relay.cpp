/*
 * relay.cpp: a TCP relay that makes loopback look like a slower network.
 *
 *   bench_relay --to ADDR:PORT --delay-us D [--rate-mbit R] [--listen ADDR:PORT]
 *
 * Listens (default 127.0.0.1:0), prints the port on the first line of stdout
 * and, for every connection it accepts, opens one to ADDR:PORT and forwards
 * both directions. Every chunk it reads is written on no earlier than D
 * microseconds after it arrived, so each direction has a one-way delay of D
 * and a request answered at once sees a round trip of 2·D plus the loopback.
 * With a rate R (megabits per second, 10^6 bits), each direction is one link
 * of that bandwidth shared by every relayed connection: a chunk leaves the
 * link's queue once the chunks before it have passed at R, and the delay D
 * starts then. Each direction of a connection holds at most 8 MiB in flight;
 * beyond that the relay stops reading, as a full window would.
 *
 * It does not change, reorder or drop bytes, or model loss.
 * A half close is passed on as a half close. Addresses are numeric IPv4;
 * nothing is looked up by name. It runs until SIGTERM or SIGINT.
 */
#include "bench_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t k_chunk = 65536;
const size_t k_max_in_flight = 8u << 20;

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t t)
{
    timespec ts;
    ts.tv_sec = (time_t)(t / 1000000000);
    ts.tv_nsec = (long)(t % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

/* Bytes read from one socket and waiting to be written to the other. An
 * empty chunk is the end of the direction. */
struct chunk {
    int64_t due_ns;
    std::vector<char> bytes;
};

/* One direction of the link: when it is free to carry the next chunk. */
struct link {
    std::mutex mu;
    int64_t free_ns = 0;
    double ns_per_byte = 0; /* 0: no bandwidth limit */

    /* When a chunk of n bytes that arrived at now has crossed the link. */
    int64_t pass(int64_t now, size_t n)
    {
        if (ns_per_byte <= 0)
            return now;
        std::lock_guard<std::mutex> lock(mu);
        int64_t start = free_ns > now ? free_ns : now;
        free_ns = start + (int64_t)(ns_per_byte * (double)n);
        return free_ns;
    }
};

link g_up_link, g_down_link;

struct direction {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<chunk> queue;
    size_t in_flight = 0;
    bool b_dead = false; /* the writer gave up: the reader stops */
};

/* One relayed connection; the sockets close when the last of its four
 * threads lets go of it. */
struct relayed {
    int fd_client = -1;
    int fd_server = -1;
    direction up;   /* client -> server */
    direction down; /* server -> client */
    ~relayed()
    {
        close(fd_client);
        close(fd_server);
    }
};

/* l is held only to keep the sockets open while this thread reads. */
void reader(std::shared_ptr<relayed> l, int fd_from, direction *d, link *p_link, int64_t delay_ns)
{
    (void)l;
    for (;;) {
        std::vector<char> buf(k_chunk);
        ssize_t n = read(fd_from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            n = 0; /* a failed read ends the direction like an end */
        buf.resize((size_t)n);
        std::unique_lock<std::mutex> lock(d->mu);
        d->cv.wait(lock, [&] { return d->b_dead || d->in_flight < k_max_in_flight; });
        if (d->b_dead)
            return;
        d->in_flight += buf.size();
        int64_t passed = p_link->pass(now_ns(), buf.size());
        d->queue.push_back(chunk{passed + delay_ns, std::move(buf)});
        d->cv.notify_all();
        if (n == 0)
            return;
    }
}

void writer(std::shared_ptr<relayed> l, int fd_to, direction *d)
{
    /* The default timer slack of 50 us would be added to every delay. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        chunk c;
        {
            std::unique_lock<std::mutex> lock(d->mu);
            d->cv.wait(lock, [&] { return !d->queue.empty(); });
            c = std::move(d->queue.front());
            d->queue.pop_front();
            d->in_flight -= c.bytes.size();
            d->cv.notify_all();
        }
        sleep_until_ns(c.due_ns);
        if (c.bytes.empty()) {
            shutdown(fd_to, SHUT_WR);
            return;
        }
        size_t off = 0;
        while (off < c.bytes.size()) {
            ssize_t n = write(fd_to, c.bytes.data() + off, c.bytes.size() - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                /* The peer is gone: wake both readers and end. */
                std::lock_guard<std::mutex> lock(d->mu);
                d->b_dead = true;
                d->cv.notify_all();
                shutdown(l->fd_client, SHUT_RDWR);
                shutdown(l->fd_server, SHUT_RDWR);
                return;
            }
            off += (size_t)n;
        }
    }
}

void no_delay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int usage()
{
    fprintf(stderr,
            "usage: bench_relay --to ADDR:PORT --delay-us D [--rate-mbit R] [--listen ADDR:PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string listen_at = "127.0.0.1:0", to;
    long long delay_us = -1;
    double rate_mbit = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--listen")
            listen_at = argv[i + 1];
        else if (a == "--to")
            to = argv[i + 1];
        else if (a == "--delay-us")
            delay_us = strtoll(argv[i + 1], nullptr, 10);
        else if (a == "--rate-mbit")
            rate_mbit = strtod(argv[i + 1], nullptr);
        else
            return usage();
    }
    sockaddr_in sa_listen, sa_to;
    if (argc % 2 == 0 || delay_us < 0 || delay_us > 10000000 || !(rate_mbit >= 0) ||
        rate_mbit > 1000000 || !bench_parse_addr(listen_at, &sa_listen) ||
        !bench_parse_addr(to, &sa_to))
        return usage();
    if (rate_mbit > 0)
        g_up_link.ns_per_byte = g_down_link.ns_per_byte = 8000.0 / rate_mbit;

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0 || bind(ls, (sockaddr *)&sa_listen, sizeof(sa_listen)) != 0 || listen(ls, 16) != 0) {
        perror("bench_relay: listen");
        return 1;
    }
    socklen_t sl = sizeof(sa_listen);
    getsockname(ls, (sockaddr *)&sa_listen, &sl);
    printf("%d\n", ntohs(sa_listen.sin_port));
    fflush(stdout);

    for (;;) {
        int fc = accept(ls, nullptr, nullptr);
        if (fc < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("bench_relay: accept");
            return 1;
        }
        int fs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fs < 0 || connect(fs, (sockaddr *)&sa_to, sizeof(sa_to)) != 0) {
            perror("bench_relay: connect");
            if (fs >= 0)
                close(fs);
            close(fc);
            continue;
        }
        no_delay(fc);
        no_delay(fs);
        auto l = std::make_shared<relayed>();
        l->fd_client = fc;
        l->fd_server = fs;
        int64_t d = delay_us * 1000;
        std::thread(reader, l, fc, &l->up, &g_up_link, d).detach();
        std::thread(writer, l, fs, &l->up).detach();
        std::thread(reader, l, fs, &l->down, &g_down_link, d).detach();
        std::thread(writer, l, fc, &l->down).detach();
    }
}
