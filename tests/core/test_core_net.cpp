/*
 * test_core_net.cpp: the host core's TCP operations over loopback: connects
 * by numeric address, bracketed IPv6 and name, the port range, the connect
 * time limit against a listener whose backlog is full, short and whole
 * reads, writes, a wait on several sockets, cancellation of a blocked read
 * and of a wait, the failed-socket mark, numeric address text, the
 * replaceable resolver, the connect filter and network fault injection. No
 * test looks a name up on the network: names are either
 * "localhost" or go to the test's own resolver.
 */
#include "core_test.h"
#include "zem_memo.h"

#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

class NetTest : public CoreTest {};

bool ipv6_loopback_usable()
{
    listener l(AF_INET6);
    return l.fd >= 0;
}

struct connected {
    int client = -1;
    int server = -1;
    ~connected()
    {
        if (client >= 0)
            closesocket(client);
        if (server >= 0)
            close(server);
    }
};

/* A net_Connect socket and the listener's end of it. */
void connect_pair(const listener &l, connected *c)
{
    c->client = net_Connect((zem_object_t *)nullptr, "127.0.0.1", l.port, ZEM_SOCK_STREAM,
                            ZEM_IPPROTO_TCP);
    ASSERT_GE(c->client, 3);
    c->server = l.accept_one();
    ASSERT_GE(c->server, 0);
}

TEST_F(NetTest, ConnectsByAddressAndName)
{
    struct row {
        const char *name;
        int family;
        const char *host;
    } rows[] = {
        {"ipv4 numeric", AF_INET, "127.0.0.1"},
        {"ipv4 by the name localhost", AF_INET, "localhost"},
        {"ipv6 bracketed", AF_INET6, "[::1]"},
        {"ipv6 bare", AF_INET6, "::1"},
    };
    bool b_v6 = ipv6_loopback_usable();
    for (const row &r : rows) {
        if (r.family == AF_INET6 && !b_v6)
            continue;
        SCOPED_TRACE(r.name);
        listener l(r.family);
        ASSERT_GE(l.fd, 0);
        int fd = net_ConnectTCP((zem_object_t *)nullptr, r.host, l.port);
        /* localhost may list ::1 first; every address is tried in turn */
        ASSERT_GE(fd, 3) << r.name;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << r.name;
        int server = l.accept_one();
        EXPECT_GE(server, 0) << r.name;
        if (server >= 0)
            close(server);
        closesocket(fd);
    }
}

TEST_F(NetTest, ConnectRefusals)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    /* no text here may go to the system's resolver */
    zh_resolver_filter([](const std::string &) { return false; });
    struct row {
        const char *name;
        const char *host;
        int port;
    } rows[] = {
        {"nothing listens", "127.0.0.1", closed_port()},
        /* 65536 + port would reach the listener if the port were truncated */
        {"port above 65535 is not truncated", "127.0.0.1", 65536 + l.port},
        {"port 0", "127.0.0.1", 0},
        {"negative port", "127.0.0.1", -1},
        {"empty host", "", l.port},
        {"null host", nullptr, l.port},
        {"unterminated bracket", "[::1", l.port},
    };
    for (const row &r : rows) {
        int fd = net_ConnectTCP((zem_object_t *)nullptr, r.host, r.port);
        EXPECT_EQ(fd, -1) << r.name;
        if (fd >= 0)
            closesocket(fd);
    }
    /* nothing reached the listener */
    struct pollfd p = {l.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

/* The network events say why the last connect failed, in words a user
 * reads; a success leaves nothing to say. */
TEST_F(NetTest, ConnectFailureCauseIsRecorded)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    zh_resolver_filter([](const std::string &) { return false; });
    int dead = closed_port();
    struct row {
        const char *name;
        const char *host;
        int port;
        std::string cause;
    } rows[] = {
        {"refused", "127.0.0.1", dead,
         "127.0.0.1 port " + std::to_string(dead) + " refused the connection"},
        {"a name that does not resolve", "no-such-backend", l.port,
         "the name no-such-backend does not resolve"},
        {"port out of range", "127.0.0.1", 70000, "port 70000 is not a TCP port"},
        /* the system refuses it before any packet leaves (EINVAL) */
        {"a link-local address without its interface", "[fe80::1]", l.port,
         "fe80::1 is a link-local address, which needs the interface it is on: write it with "
         "that interface's name, as in [fe80::1%eth0]"},
        {"connected", "127.0.0.1", l.port, ""},
    };
    for (const row &r : rows) {
        zh_net_events_take();
        int fd = net_ConnectTCP((zem_object_t *)nullptr, r.host, r.port);
        if (fd >= 0)
            closesocket(fd);
        EXPECT_EQ(zh_net_events_take().connect_error, r.cause) << r.name;
    }
}

TEST_F(NetTest, SocketIsNeverBelowThree)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    int fd = net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port);
    dup2(saved, 0);
    close(saved);
    EXPECT_GE(fd, 3);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    if (fd >= 0)
        closesocket(fd);
}

void *wait_for_cancel(void *)
{
    while (!zem_testcancel())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nullptr;
}

/* A program started with stdin, stdout and stderr closed: nothing the core
 * makes for itself (a thread's cancellation eventfd, a connection, the log
 * file, the memory's file) may take descriptor 0, 1 or 2, or the program's
 * output would go into it. Whatever the core holds open, the three lowest
 * descriptors are still free afterwards. Nothing is asserted while they
 * are closed (the test's own output goes there). */
TEST_F(NetTest, NothingOfTheCoreTakesTheStandardDescriptors)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    char dir_template[] = "/tmp/zem-stdio-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    zem_memo_Set("stdio-test", "1");
    int saved[3];
    for (int i = 0; i < 3; i++) {
        saved[i] = fcntl(i, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(saved[i], 0);
    }
    for (int i = 0; i < 3; i++)
        close(i);

    zem_thread_t th;
    int i_clone = zem_clone(&th, wait_for_cancel, nullptr, 0);
    int fd = net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port);
    int i_log = zh_set_log_file((dir + "/zem.log").c_str());
    int i_memo = zh_memo_save((dir + "/memo").c_str());
    int lowest[3];
    for (int i = 0; i < 3; i++)
        lowest[i] = open("/dev/null", O_RDONLY | O_CLOEXEC);

    /* What the core made goes first, wherever it is, so that putting the
     * test's own descriptors back cannot hand them to it. */
    if (i_clone == 0) {
        zem_cancel(th);
        zem_join(th, nullptr);
    }
    if (fd >= 0)
        closesocket(fd);
    zh_set_log_file(nullptr);
    for (int i = 0; i < 3; i++)
        if (lowest[i] > 2)
            close(lowest[i]);
    for (int i = 0; i < 3; i++) {
        dup2(saved[i], i);
        close(saved[i]);
    }
    unlink((dir + "/zem.log").c_str());
    unlink((dir + "/memo").c_str());
    rmdir(dir.c_str());

    EXPECT_EQ(i_clone, 0);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(i_log, 0);
    EXPECT_EQ(i_memo, 0);
    EXPECT_EQ(lowest[0], 0) << "descriptor 0 was taken";
    EXPECT_EQ(lowest[1], 1) << "descriptor 1 was taken";
    EXPECT_EQ(lowest[2], 2) << "descriptor 2 was taken";
}

TEST_F(NetTest, ConnectTimeLimitExpires)
{
    /* a backlog of 0 holds one connection; later handshakes go unanswered */
    listener l(AF_INET, 0);
    ASSERT_GE(l.fd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)l.port);
        connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        fillers.push_back(fd);
    }
    zh_network_timeout(30000, 300);
    long long start = now_ms();
    int fd = net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port);
    long long elapsed = now_ms() - start;
    EXPECT_EQ(fd, -1);
    /* generous: the default limit of 10 s was not the one applied */
    EXPECT_LT(elapsed, 9000);
    if (fd >= 0)
        closesocket(fd);
    for (int f : fillers)
        close(f);
}

TEST_F(NetTest, ReadsWhatHasArrived)
{
    struct row {
        const char *name;
        std::vector<std::string> pieces; /* sent one after the other */
        bool close_after;
        size_t ask;
        bool waitall;
        std::string expect;
    } rows[] = {
        {"short read returns what arrived", {"abc"}, false, 10, false, "abc"},
        {"read of less than arrived", {"abcdef"}, false, 4, false, "abcd"},
        {"waitall gathers pieces", {"abc", "defg", "hij"}, false, 10, true, "abcdefghij"},
        {"waitall ends early at the end of the stream", {"abcd"}, true, 10, true, "abcd"},
        {"end of the stream reads 0", {}, true, 10, false, ""},
        {"zero length asks nothing", {"x"}, false, 0, false, ""},
    };
    listener l;
    ASSERT_GE(l.fd, 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        connected c;
        connect_pair(l, &c);
        std::thread writer([&] {
            for (const std::string &piece : r.pieces) {
                send_all(c.server, piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (r.close_after)
                shutdown(c.server, SHUT_WR);
        });
        std::string got(r.ask + 1, '\0');
        ssize_t n = net_Read((zem_object_t *)nullptr, c.client, nullptr, &got[0], r.ask, r.waitall);
        writer.join();
        ASSERT_GE(n, 0) << r.name;
        got.resize((size_t)n);
        EXPECT_EQ(got, r.expect) << r.name;
    }
}

TEST_F(NetTest, WritesWholeTexts)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    connected c;
    connect_pair(l, &c);
    EXPECT_EQ(net_Printf((zem_object_t *)nullptr, c.client, nullptr, "%d %s[]:[]%s", 21, "MYTH", "x"),
              13);
    EXPECT_EQ(recv_n(c.server, 13), "21 MYTH[]:[]x");

    /* far more than the socket buffers hold: written in many sends */
    std::string big(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + 3);
    std::string received;
    std::thread reader([&] { received = recv_n(c.server, big.size()); });
    EXPECT_EQ(net_Write((zem_object_t *)nullptr, c.client, nullptr, big.data(), big.size()),
              (ssize_t)big.size());
    reader.join();
    EXPECT_TRUE(received == big);

    /* a peer that went away: failure, and no SIGPIPE ends the test */
    close(c.server);
    c.server = -1;
    ssize_t n = 0;
    for (int i = 0; i < 50 && n >= 0; i++) {
        n = net_Write((zem_object_t *)nullptr, c.client, nullptr, big.data(), 65536);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(n, 0);
}

/* A peer that sends one byte at a time, each well within the read limit:
 * reads that share a deadline give up once it passes, and so do waits on
 * two sockets that share one (each byte read once the wait says it is
 * there; the time-out marks both sockets); plain reads and waits, whose
 * every wait has its own limit, take it all. */
TEST_F(NetTest, ReadsBeforeADeadlineShareOneTimeLimit)
{
    const std::string trickle(60, 't');
    const struct {
        const char *name;
        bool b_deadline;
        int limit_ms;
        bool b_whole;
        bool b_wait; /* a wait on both sockets before each read */
    } rows[] = {
        {"deadline of 300 ms against 60 bytes 20 ms apart", true, 300, false, false},
        {"plain reads, 5 s per wait", false, 5000, true, false},
        {"waits before a deadline of 300 ms", true, 300, false, true},
        {"plain waits, 5 s each", false, 5000, true, true},
    };
    for (const auto &r : rows) {
        listener l;
        ASSERT_GE(l.fd, 0) << r.name;
        zh_network_timeout(r.limit_ms, 10000);
        connected c, other;
        connect_pair(l, &c);
        connect_pair(l, &other);
        std::thread sender([&] {
            for (char ch : trickle) {
                if (!send_all(c.server, std::string(1, ch)))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        int64_t deadline = net_Deadline((zem_object_t *)nullptr);
        const int fds[2] = {c.client, other.client};
        std::string got;
        char buf[16];
        while (got.size() < trickle.size()) {
            if (r.b_wait && (r.b_deadline ? net_WaitBefore((zem_object_t *)nullptr, fds, 2,
                                                           deadline)
                                          : net_Wait((zem_object_t *)nullptr, fds, 2)) < 0)
                break;
            ssize_t n = r.b_deadline && !r.b_wait
                            ? net_ReadBefore((zem_object_t *)nullptr, c.client, buf, sizeof(buf),
                                             deadline)
                            : net_Read((zem_object_t *)nullptr, c.client, nullptr, buf,
                                       sizeof(buf), false);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        EXPECT_EQ(got == trickle, r.b_whole) << r.name << ": " << got.size() << " bytes";
        if (!r.b_whole) {
            /* the time-out marked the socket: the rest is never taken */
            EXPECT_LT(net_ReadBefore((zem_object_t *)nullptr, c.client, buf, sizeof(buf),
                                     net_Deadline((zem_object_t *)nullptr)),
                      0)
                << r.name;
            if (r.b_wait) {
                EXPECT_LT(net_Read((zem_object_t *)nullptr, other.client, nullptr, buf, 0, false),
                          0)
                    << r.name << ": and the other one waited on";
            }
        }
        shutdown(c.server, SHUT_RDWR);
        sender.join();
    }
}

TEST_F(NetTest, TimedOutReadMarksTheSocketFailed)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    zh_network_timeout(100, 10000);
    connected c;
    connect_pair(l, &c);
    char buf[16];
    EXPECT_LT(net_Read((zem_object_t *)nullptr, c.client, nullptr, buf, sizeof(buf), false), 0);
    /* the late answer must not be taken for the next one */
    ASSERT_TRUE(send_all(c.server, "late"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct {
        const char *name;
        ssize_t result;
    } after[] = {
        {"read", net_Read((zem_object_t *)nullptr, c.client, nullptr, buf, sizeof(buf), false)},
        {"waitall read", net_Read((zem_object_t *)nullptr, c.client, nullptr, buf, 4, true)},
        {"printf", net_Printf((zem_object_t *)nullptr, c.client, nullptr, "x")},
        {"write", net_Write((zem_object_t *)nullptr, c.client, nullptr, "x", 1)},
    };
    for (const auto &a : after)
        EXPECT_LT(a.result, 0) << a.name;

    /* closesocket clears the mark; a new socket with the same number works */
    int old_fd = c.client;
    closesocket(c.client);
    c.client = -1;
    close(c.server);
    c.server = -1;
    connected d;
    connect_pair(l, &d);
    ASSERT_TRUE(send_all(d.server, "fresh"));
    char buf2[8] = {0};
    EXPECT_EQ(net_Read((zem_object_t *)nullptr, d.client, nullptr, buf2, 5, true), 5)
        << "new socket " << d.client << " (old " << old_fd << ")";
    EXPECT_EQ(std::string(buf2, 5), "fresh");
}

TEST_F(NetTest, MarkSetByOtherMeansIsClearedByConnect)
{
    /* a socket closed with close() instead of closesocket keeps its mark;
     * net_Connect clears the mark of the number it gets */
    listener l;
    ASSERT_GE(l.fd, 0);
    zh_network_timeout(50, 10000);
    connected c;
    connect_pair(l, &c);
    char b;
    EXPECT_LT(net_Read((zem_object_t *)nullptr, c.client, nullptr, &b, 1, false), 0);
    close(c.client);
    int fd_number = c.client;
    c.client = -1;
    zh_network_timeout(30000, 10000);
    /* numbers are handed out lowest first: fill the holes below the marked
     * number so that the next socket gets it */
    std::vector<int> holes;
    for (int i = 0; i < 1024; i++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fd == fd_number) {
            if (fd >= 0)
                close(fd);
            break;
        }
        holes.push_back(fd);
    }
    connected d;
    connect_pair(l, &d);
    for (int fd : holes)
        close(fd);
    ASSERT_EQ(d.client, fd_number);
    ASSERT_TRUE(send_all(d.server, "y"));
    EXPECT_EQ(net_Read((zem_object_t *)nullptr, d.client, nullptr, &b, 1, false), 1);
}

struct blocked_read {
    int fd;
    int port;
    std::atomic<bool> b_entered{false};
    ssize_t read_result = 0;
    int connect_result = 0;
    int resolves_result = 0;
    ssize_t printf_result = 0;
    int nameinfo_result = 0;
    bool b_testcancel = false;
    mtime_t waited = 0;
};

void *read_body(void *p)
{
    blocked_read *s = static_cast<blocked_read *>(p);
    char buf[64];
    s->b_entered = true;
    s->read_result = net_Read((zem_object_t *)nullptr, s->fd, nullptr, buf, sizeof(buf), false);
    /* from now on every blocking host call fails at once */
    s->connect_result = net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", s->port);
    s->resolves_result = net_Resolves((zem_object_t *)nullptr, "localhost");
    s->printf_result = net_Printf((zem_object_t *)nullptr, s->fd, nullptr, "late");
    /* a reverse lookup is a lookup too; it is not even started */
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char host[256];
    s->nameinfo_result = zem_getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof(sin), host,
                                         sizeof(host), nullptr, 0);
    mtime_t start = mdate();
    mwait(start + 3600 * INT64_C(1000000));
    s->waited = mdate() - start;
    s->b_testcancel = zem_testcancel();
    return nullptr;
}

/* Runs body(p) on a host thread, cancels it once *pb_entered is set (and a
 * little later, so that it blocks) and joins it. True when it ended long
 * before the read limit of 30 s. */
bool cancel_when_blocked(void *(*body)(void *), void *p, const std::atomic<bool> *pb_entered)
{
    zem_thread_t th;
    if (zem_clone(&th, body, p, 0) != 0 || !wait_until([&] { return pb_entered->load(); }))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    zem_cancel(th);
    bool b_done = zh_thread_wait_done(th, 10 * INT64_C(1000000));
    zem_join(th, nullptr);
    return b_done;
}

TEST_F(NetTest, CancelWakesABlockedRead)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    connected c;
    connect_pair(l, &c);
    blocked_read s;
    s.fd = c.client;
    s.port = l.port;
    EXPECT_TRUE(cancel_when_blocked(read_body, &s, &s.b_entered));
    EXPECT_LT(s.read_result, 0);
    EXPECT_EQ(s.connect_result, -1);
    EXPECT_NE(s.resolves_result, 0);
    EXPECT_LT(s.printf_result, 0);
    EXPECT_NE(s.nameinfo_result, 0);
    EXPECT_LT(s.waited, 10 * INT64_C(1000000));
    EXPECT_TRUE(s.b_testcancel);
    /* the cancelled read marked the socket: a late reply is not read */
    ASSERT_TRUE(send_all(c.server, "late"));
    char b;
    EXPECT_LT(net_Read((zem_object_t *)nullptr, c.client, nullptr, &b, 1, false), 0);
    /* nothing reached the listener from the cancelled connect */
    struct pollfd p = {l.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(NetTest, WaitOnSeveralSockets)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    zh_network_timeout(100, 10000);
    struct row {
        const char *name;
        bool send_a, send_b, close_b;
        int mask; /* -1: the wait fails and marks both */
    } rows[] = {
        {"the second has bytes", false, true, false, 2},
        {"the first has bytes", true, false, false, 1},
        {"both have bytes", true, true, false, 3},
        {"the second's peer closed", false, false, true, 2},
        {"nothing comes: time-out", false, false, false, -1},
    };
    for (const row &r : rows) {
        connected a, b;
        connect_pair(l, &a);
        connect_pair(l, &b);
        ASSERT_TRUE(!r.send_a || send_all(a.server, "a"));
        ASSERT_TRUE(!r.send_b || send_all(b.server, "b"));
        if (r.close_b) {
            close(b.server);
            b.server = -1;
        }
        /* the readiness of bytes in flight on loopback */
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int fds[2] = {a.client, b.client};
        int i_mask = net_Wait((zem_object_t *)nullptr, fds, 2);
        if (r.mask >= 0) {
            EXPECT_EQ(i_mask, r.mask) << r.name;
            continue;
        }
        EXPECT_LT(i_mask, 0) << r.name;
        ASSERT_TRUE(send_all(a.server, "late"));
        char c;
        EXPECT_LT(net_Read((zem_object_t *)nullptr, a.client, nullptr, &c, 1, false), 0)
            << r.name << ": a time-out marks the sockets";
    }
    const int none[1] = {-1};
    EXPECT_LT(net_Wait((zem_object_t *)nullptr, none, 1), 0);
    EXPECT_LT(net_Wait((zem_object_t *)nullptr, none, 0), 0);
    EXPECT_LT(net_Wait((zem_object_t *)nullptr, nullptr, 1), 0);
}

/* A wait of a while: bytes end it with their mask; a while that passes
 * with none gives 0 and leaves the sockets as they were (a later read
 * takes what comes); a deadline nearer than the while is a time-out, as
 * net_WaitBefore's. */
TEST_F(NetTest, WaitAWhileLooksWithoutFailing)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    zh_network_timeout(100, 10000);
    connected a, b;
    connect_pair(l, &a);
    connect_pair(l, &b);
    const int fds[2] = {a.client, b.client};
    zem_object_t *o = nullptr;

    EXPECT_EQ(net_WaitAWhile(o, fds, 2, net_Deadline(o), 20), 0) << "nothing came";
    ASSERT_TRUE(send_all(b.server, "b"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(net_WaitAWhile(o, fds, 2, net_Deadline(o), 1000), 2) << "bytes end it";
    char c = 0;
    EXPECT_EQ(net_Read(o, b.client, nullptr, &c, 1, false), 1);
    EXPECT_EQ(c, 'b');
    ASSERT_TRUE(send_all(a.server, "a"));
    EXPECT_EQ(net_Read(o, a.client, nullptr, &c, 1, false), 1)
        << "a quiet while marked nothing";

    /* The time limit (100 ms) is nearer than the while. */
    EXPECT_LT(net_WaitAWhile(o, fds, 2, net_Deadline(o), 5000), 0);
    ASSERT_TRUE(send_all(a.server, "late"));
    EXPECT_LT(net_Read(o, a.client, nullptr, &c, 1, false), 0) << "a time-out marks the sockets";
}

struct blocked_wait {
    int fds[2];
    std::atomic<bool> b_entered{false};
    int result = 0;
};

void *wait_body(void *p)
{
    blocked_wait *s = static_cast<blocked_wait *>(p);
    s->b_entered = true;
    s->result = net_Wait((zem_object_t *)nullptr, s->fds, 2);
    return nullptr;
}

TEST_F(NetTest, CancelWakesAWait)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    connected a, b;
    connect_pair(l, &a);
    connect_pair(l, &b);
    blocked_wait s;
    s.fds[0] = a.client;
    s.fds[1] = b.client;
    EXPECT_TRUE(cancel_when_blocked(wait_body, &s, &s.b_entered));
    EXPECT_LT(s.result, 0);
    ASSERT_TRUE(send_all(b.server, "late"));
    char c;
    EXPECT_LT(net_Read((zem_object_t *)nullptr, b.client, nullptr, &c, 1, false), 0);
}

TEST_F(NetTest, TimedOutWriteMarksTheSocketFailed)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    connected c;
    connect_pair(l, &c);
    int small = 4096;
    setsockopt(c.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(c.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    zh_network_timeout(200, 10000);
    std::string big(16 * 1024 * 1024, 'w');
    /* the peer never reads: the write must give up */
    EXPECT_LT(net_Write((zem_object_t *)nullptr, c.client, nullptr, big.data(), big.size()), 0);
    EXPECT_LT(net_Write((zem_object_t *)nullptr, c.client, nullptr, "x", 1), 0);
}

TEST_F(NetTest, NumericAddressText)
{
    struct row {
        const char *name;
        int family;
        const char *addr;
        int port;
        int hostlen;
        bool ok;
        const char *expect;
    } rows[] = {
        {"ipv4", AF_INET, "127.0.0.1", 6543, ZEM_NI_MAXNUMERICHOST, true, "127.0.0.1"},
        {"ipv6", AF_INET6, "::1", 80, ZEM_NI_MAXNUMERICHOST, true, "::1"},
        {"ipv4 mapped", AF_INET6, "::ffff:127.0.0.1", 1, ZEM_NI_MAXNUMERICHOST, true,
         "::ffff:127.0.0.1"},
        {"text does not fit", AF_INET, "127.0.0.1", 1, 4, false, ""},
    };
    for (const row &r : rows) {
        sockaddr_storage ss{};
        int len;
        if (r.family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons((uint16_t)r.port);
            inet_pton(AF_INET, r.addr, &sin->sin_addr);
            len = sizeof(*sin);
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons((uint16_t)r.port);
            inet_pton(AF_INET6, r.addr, &sin6->sin6_addr);
            len = sizeof(*sin6);
        }
        char host[ZEM_NI_MAXNUMERICHOST] = {0};
        int port = -1;
        int rc = zem_getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, r.hostlen, &port,
                                 ZEM_NI_NUMERICHOST);
        EXPECT_EQ(rc == 0, r.ok) << r.name;
        if (r.ok) {
            /* the numeric flag never turns 127.0.0.1 into "localhost" */
            EXPECT_STREQ(host, r.expect) << r.name;
            EXPECT_EQ(port, r.port) << r.name;
        }
    }
    sockaddr_storage unix_like{};
    unix_like.ss_family = AF_UNIX;
    char host[64];
    EXPECT_NE(zem_getnameinfo(reinterpret_cast<sockaddr *>(&unix_like), sizeof(unix_like), host,
                              sizeof(host), nullptr, ZEM_NI_NUMERICHOST),
              0);
}

TEST_F(NetTest, ResolverCanBeReplacedAndFiltered)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    std::vector<std::string> asked;
    zh_resolver_filter([&](const std::string &name) {
        asked.push_back(name);
        return false;
    });
    EXPECT_EQ(net_ConnectTCP((zem_object_t *)nullptr, "backend.invalid", l.port), -1);
    EXPECT_NE(net_Resolves((zem_object_t *)nullptr, "backend.invalid"), 0);
    /* numeric text never reaches a resolver */
    int fd = net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port);
    EXPECT_GE(fd, 3);
    closesocket(fd);
    EXPECT_EQ(net_Resolves((zem_object_t *)nullptr, "[::1]"), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{"backend.invalid", "backend.invalid"}));
    int server = l.accept_one();
    if (server >= 0)
        close(server);

    /* a replacement: every address it gives is tried in turn; 127.0.0.2 is
     * loopback too, but nothing listens there */
    zh_resolver_filter(nullptr);
    zh_resolver_replace([](const std::string &name) {
        if (name == "two.test")
            return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
        return std::vector<std::string>{};
    });
    fd = net_ConnectTCP((zem_object_t *)nullptr, "two.test", l.port);
    EXPECT_GE(fd, 3);
    if (fd >= 0)
        closesocket(fd);
    server = l.accept_one();
    EXPECT_GE(server, 0);
    if (server >= 0)
        close(server);
    EXPECT_EQ(net_ConnectTCP((zem_object_t *)nullptr, "none.test", l.port), -1);
    EXPECT_EQ(net_Resolves((zem_object_t *)nullptr, "two.test"), 0);
    EXPECT_NE(net_Resolves((zem_object_t *)nullptr, "none.test"), 0);

    /* nothing thrown by a test resolver leaves a host call */
    zh_resolver_replace([](const std::string &) -> std::vector<std::string> {
        throw std::runtime_error("resolver broke");
    });
    EXPECT_EQ(net_ConnectTCP((zem_object_t *)nullptr, "throws.test", l.port), -1);
    EXPECT_NE(net_Resolves((zem_object_t *)nullptr, "throws.test"), 0);
}

/* A connect filter sees every address with its port, numeric; what it
 * refuses fails at once, the next address is still tried, and the reset
 * lets every connect go again. */
TEST_F(NetTest, ConnectsCanBeFiltered)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    std::vector<std::pair<std::string, int>> seen;
    zh_connect_filter([&](const std::string &host, int port) {
        seen.emplace_back(host, port);
        return host == "127.0.0.1" && port == l.port;
    });
    EXPECT_EQ(net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port + 1 > 65535 ? 1 : l.port + 1),
              -1);
    EXPECT_EQ(net_ConnectTCP((zem_object_t *)nullptr, "[::1]", l.port), -1);
    zh_resolver_replace([](const std::string &) {
        return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
    });
    int fd = net_ConnectTCP((zem_object_t *)nullptr, "two.test", l.port);
    EXPECT_GE(fd, 3);
    if (fd >= 0)
        closesocket(fd);
    int server = l.accept_one();
    EXPECT_GE(server, 0);
    if (server >= 0)
        close(server);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], std::make_pair(std::string("::1"), l.port));
    EXPECT_EQ(seen[2], std::make_pair(std::string("127.0.0.2"), l.port));
    EXPECT_EQ(seen[3], std::make_pair(std::string("127.0.0.1"), l.port));

    zh_connect_filter([](const std::string &, int) -> bool { throw std::runtime_error("broke"); });
    EXPECT_EQ(net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port), -1)
        << "a filter that throws lets nothing through";
    zh_reset_for_tests();
    fd = net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port);
    EXPECT_GE(fd, 3);
    if (fd >= 0)
        closesocket(fd);
    server = l.accept_one();
    if (server >= 0)
        close(server);
}

struct lookup_state {
    int port;
    int result = 0;
};

void *lookup_body(void *p)
{
    lookup_state *s = static_cast<lookup_state *>(p);
    s->result = net_ConnectTCP((zem_object_t *)nullptr, "slow.test", s->port);
    return nullptr;
}

TEST_F(NetTest, CancelAbandonsALookup)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    std::atomic<bool> entered{false};
    /* a lookup that blocks in a host wait until its thread is cancelled */
    zh_resolver_replace([&](const std::string &) {
        entered = true;
        mwait(mdate() + 3600 * INT64_C(1000000));
        return std::vector<std::string>{"127.0.0.1"};
    });
    lookup_state s;
    s.port = l.port;
    zem_thread_t th;
    ASSERT_EQ(zem_clone(&th, lookup_body, &s, 0), 0);
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    zem_cancel(th);
    EXPECT_TRUE(zh_thread_wait_done(th, 10 * INT64_C(1000000)));
    zem_join(th, nullptr);
    EXPECT_EQ(s.result, -1);
    struct pollfd p = {l.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a cancelled lookup must not connect";
}

TEST_F(NetTest, NthNetworkCallFails)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    connected c;
    connect_pair(l, &c);
    ASSERT_TRUE(send_all(c.server, "abcdefgh"));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char text[64];
    char buf[4];
    struct row {
        const char *name;
        std::function<bool()> call_fails; /* true when the call gave its failure value */
    } rows[] = {
        {"net_Connect",
         [&] {
             int fd = net_ConnectTCP((zem_object_t *)nullptr, "127.0.0.1", l.port);
             if (fd >= 0) {
                 closesocket(fd);
                 int s2 = l.accept_one();
                 if (s2 >= 0)
                     close(s2);
             }
             return fd == -1;
         }},
        {"net_Read",
         [&] { return net_Read((zem_object_t *)nullptr, c.client, nullptr, buf, 1, false) < 0; }},
        {"net_Printf", [&] { return net_Printf((zem_object_t *)nullptr, c.client, nullptr, "q") < 0; }},
        {"net_Write", [&] { return net_Write((zem_object_t *)nullptr, c.client, nullptr, "q", 1) < 0; }},
        {"zem_getnameinfo",
         [&] {
             return zem_getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof(sin), text,
                                    sizeof(text), nullptr, ZEM_NI_NUMERICHOST) != 0;
         }},
    };
    for (int nth = 1; nth <= 3; nth++) {
        for (const row &r : rows) {
            zh_fault_net_at(nth);
            for (int call = 1; call <= 3; call++)
                EXPECT_EQ(r.call_fails(), call == nth) << r.name << ": call " << call
                                                       << " with the fault at " << nth;
            EXPECT_EQ(zh_net_calls(), 3) << r.name;
        }
    }
    zh_fault_net_at(0);
    EXPECT_FALSE(rows[4].call_fails());
    EXPECT_EQ(zh_net_calls(), 1);
    /* a failed read was a fault, not a time-out: the socket still works */
    EXPECT_EQ(net_Read((zem_object_t *)nullptr, c.client, nullptr, buf, 1, false), 1);
}

} // namespace
