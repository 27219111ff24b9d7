/*
 * connect_bench.cpp: how long a connect to a name whose addresses all drop
 * the handshake takes, against the same connect to a name with one such
 * address (the baseline, measured in the same run). The addresses are
 * 127.0.0.2, 127.0.0.3, ... on one port, each a listener whose backlog is
 * full; the host core's resolver is replaced, so nothing is looked up.
 *
 *   bench_connect [ADDRESSES [LIMIT_MS]]     (defaults: 20 and 1000)
 *
 * Prints each wall time and the ratio; a connect that shares one limit
 * among its addresses stays near 1.0, one limit per address gives
 * ADDRESSES.
 */
#include "zem_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

/* Listeners with full backlogs on 127.0.0.2 ... on one port; false when one
 * could not be made. */
bool silent_addresses(int count, std::vector<int> *p_fds, std::vector<std::string> *p_texts,
                      int *p_port)
{
    for (int i = 0; i < count; i++) {
        std::string text = "127.0.0." + std::to_string(2 + i);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        p_fds->push_back(fd);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &sin.sin_addr);
        sin.sin_port = htons((uint16_t)*p_port);
        socklen_t len = sizeof(sin);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sin), len) != 0 || listen(fd, 0) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            return false;
        *p_port = ntohs(sin.sin_port);
        for (int j = 0; j < 3; j++) {
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (filler < 0)
                return false;
            p_fds->push_back(filler);
            connect(filler, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        }
        p_texts->push_back(text);
    }
    return true;
}

/* Seconds of one connect to a name with the first n texts as addresses. */
double connect_seconds(const std::vector<std::string> &texts, size_t n, int port)
{
    std::vector<std::string> some(texts.begin(), texts.begin() + (long)n);
    zh_resolver_replace([some](const std::string &) { return some; });
    auto start = std::chrono::steady_clock::now();
    int fd = net_ConnectTCP((zem_object_t *)nullptr, "silent.bench", port);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fd >= 0)
        closesocket(fd);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 20;
    int limit_ms = argc > 2 ? atoi(argv[2]) : 1000;
    if (count < 1 || count > 200 || limit_ms < 1) {
        fprintf(stderr, "usage: bench_connect [ADDRESSES (1-200) [LIMIT_MS]]\n");
        return 2;
    }
    std::vector<int> fds;
    std::vector<std::string> texts;
    int port = 0;
    bool b_ok = silent_addresses(count, &fds, &texts, &port);
    if (b_ok) {
        zh_network_timeout(30000, limit_ms);
        double one = connect_seconds(texts, 1, port);
        double many = connect_seconds(texts, texts.size(), port);
        printf("connect limit %d ms: 1 silent address %.3f s, %d silent addresses %.3f s, "
               "ratio %.2f\n",
               limit_ms, one, count, many, many / one);
        zh_resolver_replace(nullptr);
    } else {
        fprintf(stderr, "bench_connect: cannot listen on 127.0.0.2-%d\n", 1 + count);
    }
    for (int fd : fds)
        close(fd);
    return b_ok ? 0 : 1;
}
