/*
 * test_net_events.cpp: the host core's record of what network calls met,
 * which zem reads to say why a module gave up without a message of its own.
 *
 * Each row connects to a loopback listener through the host core, lets the
 * peer do one thing (nothing, answer, close, reset), reads, and checks what
 * zh_net_events_take gives. The read limit is short; nothing is timed.
 */
#include "zem_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

enum peer_e { PEER_SILENT, PEER_ANSWERS, PEER_CLOSES, PEER_RESETS };

struct events_case {
    const char *name;
    peer_e peer;
    int i_reads;             /* reads of 4 bytes on the connection */
    long i_timeouts, i_peer_closes;
    int i_timeout_ms;
};

/* A loopback listener on a free port. */
struct listener {
    int fd = -1, port = 0;
    listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
            port = ntohs(sa.sin_port);
    }
    ~listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

TEST(NetEvents, WhatReadsMetIsRecordedOnce)
{
    const events_case cases[] = {
        {"silent peer", PEER_SILENT, 1, 1, 0, 300},
        /* the socket is failed after the time-out: a later read fails at
         * once and counts nothing more */
        {"read again after a time-out", PEER_SILENT, 3, 1, 0, 300},
        {"peer answers", PEER_ANSWERS, 1, 0, 0, 0},
        {"peer closes", PEER_CLOSES, 1, 0, 1, 0},
        {"peer resets", PEER_RESETS, 1, 0, 1, 0},
    };
    zh_network_timeout(300, 300);
    for (const events_case &c : cases) {
        listener l;
        ASSERT_GT(l.port, 0) << c.name;
        input_thread_t *p_input = zh_input_new("test://");
        ASSERT_NE(p_input, nullptr) << c.name;
        int fd = net_ConnectTCP(p_input, "127.0.0.1", l.port);
        ASSERT_GE(fd, 0) << c.name;
        int peer = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0) << c.name;
        zh_net_events_take();

        if (c.peer == PEER_ANSWERS) {
            ASSERT_EQ(write(peer, "abcd", 4), 4) << c.name;
        } else if (c.peer == PEER_RESETS) {
            struct linger lg = {1, 0};  /* close sends a reset */
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        if (c.peer == PEER_CLOSES || c.peer == PEER_RESETS) {
            close(peer);
            peer = -1;
        }
        for (int i = 0; i < c.i_reads; i++) {
            char buf[4];
            net_Read(p_input, fd, nullptr, buf, sizeof(buf), true);
        }
        zh_net_events e = zh_net_events_take();
        EXPECT_EQ(e.i_timeouts, c.i_timeouts) << c.name;
        EXPECT_EQ(e.i_peer_closes, c.i_peer_closes) << c.name;
        EXPECT_EQ(e.i_timeout_ms, c.i_timeout_ms) << c.name;
        zh_net_events e2 = zh_net_events_take();
        EXPECT_EQ(e2.i_timeouts + e2.i_peer_closes, 0) << c.name << ": a take clears the record";

        closesocket(fd);
        if (peer >= 0)
            close(peer);
        zem_object_release(p_input);
    }
    zh_reset_for_tests();
}

} // namespace
