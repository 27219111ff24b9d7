/*
 * core_test.h: what the host core's tests share: a fixture that puts every
 * process-wide knob of the core back to its start state (zh_reset_for_tests)
 * before and after each test, so no test depends on another's leftovers; and
 * small loopback
 * helpers. The helpers only ever bind or connect to 127.0.0.1 or ::1.
 */
#ifndef CORE_TEST_H
#define CORE_TEST_H

#include "zem_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { zh_reset_for_tests(); }
    void TearDown() override { zh_reset_for_tests(); }
};

/* Real monotonic milliseconds, for generous bounds only. */
inline long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* A listening TCP socket on a loopback address with an ephemeral port. */
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(int family = AF_INET, int backlog = 16)
    {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_storage ss {};
        socklen_t len;
        if (family == AF_INET6) {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = in6addr_loopback;
            len = sizeof(*sin6);
        } else {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*sin);
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        len = sizeof(ss);
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    /* The next connection, waiting at most 10 s; -1 when none came. */
    int accept_one() const
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~listener()
    {
        if (fd >= 0)
            close(fd);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;
};

/* A loopback port on which nothing listens (bound, then closed). */
inline int closed_port()
{
    listener l;
    int port = l.port;
    return port;
}

/* Writes all of a text to a plain socket. */
inline bool send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

/* Reads exactly n bytes from a plain socket within 10 s; what arrived. */
inline std::string recv_n(int fd, size_t n)
{
    std::string out;
    long long deadline = now_ms() + 10000;
    while (out.size() < n && now_ms() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[65536];
        ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, (size_t)got);
    }
    return out;
}

/* Polls cond every few milliseconds for at most 10 s; its last value. */
template <typename F> bool wait_until(F cond)
{
    long long deadline = now_ms() + 10000;
    while (!cond()) {
        if (now_ms() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

#endif
