/*
 * bench_addr.h: the numeric "a.b.c.d:port" parser shared by the loopback
 * helper programs of the benchmarks (bench_tcpcopy, bench_relay).
 *
 * IPv4 only and numeric only: nothing is looked up by name.
 */
#ifndef ZEM_BENCH_ADDR_H
#define ZEM_BENCH_ADDR_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

/* "a.b.c.d:port" into sa (cleared first); false when s is not that or the
 * port is past 65535. sa is written even on failure. */
inline bool bench_parse_addr(const std::string &s, sockaddr_in *sa)
{
    size_t colon = s.rfind(':');
    if (colon == std::string::npos)
        return false;
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    char *end = nullptr;
    long port = strtol(s.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535 ||
        inet_pton(AF_INET, s.substr(0, colon).c_str(), &sa->sin_addr) != 1)
        return false;
    sa->sin_port = htons((uint16_t)port);
    return true;
}

#endif
