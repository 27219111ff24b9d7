/*
 * test_script_backend.cpp: the scripted backend itself, driven by a plain
 * socket client written here (no plug-in code), so that a fault in the test
 * tool cannot hide a fault in the code under test: each action's exact bytes
 * and whether it closes, matching and its violations, the transcript, the
 * client-close flag, and handler mode with writes to another connection.
 */
#include "script_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

/* A blocking loopback client whose every receive gives up after 5 s. */
struct Client {
    int fd = -1;
    explicit Client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr *)&sin, sizeof sin) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send_bytes(const std::string &s)
    {
        return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
    }
    /* Up to n bytes; stops early at the end of the stream (then *eof). */
    std::string recv_bytes(std::size_t n, bool *eof = nullptr)
    {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                /* a close with unread bytes pending arrives as a reset */
                if (eof != nullptr)
                    *eof = r == 0 || errno == ECONNRESET;
                break;
            }
            out.append(buf, (std::size_t)r);
        }
        return out;
    }
    /* Reads to the end of the stream; true when it came (an end or a reset,
     * not a time-out). */
    bool recv_to_eof(std::string *out)
    {
        bool eof = false;
        *out = recv_bytes(1 << 20, &eof);
        return eof;
    }
};

struct ActionCase {
    const char *name;
    script::Action action;
    std::string bytes;  /* what the client receives */
    bool closes;        /* the backend closes after it */
};

TEST(ScriptBackend, EachActionWritesItsBytes)
{
    const ActionCase cases[] = {
        {"reply", script::reply("ACCEPT[]:[]56"), "13      ACCEPT[]:[]56", false},
        {"reply right-aligned", script::reply_right("OK"), "       2OK", false},
        {"empty reply", script::reply(""), "0       ", false},
        {"raw bytes", script::raw("-5      x"), "-5      x", false},
        {"reply in pieces", script::reply("OK[]:[]1").in_chunks(3), "8       OK[]:[]1", false},
        {"refuse", script::refuse("REJECT[]:[]63"), "13      REJECT[]:[]63", true},
        {"close before", script::close_before(), "", true},
        {"close in the length field", script::close_in_length(3), "123", true},
        {"close in the payload", script::close_in_payload("ACCEPT", 2), "6       AC", true},
    };
    for (const ActionCase &c : cases) {
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << "row: " << c.name;
        backend.script(0, {script::expect("PING", c.action), script::expect("PING2", script::reply("B"))});
        Client client(backend.port());
        ASSERT_GE(client.fd, 0) << "row: " << c.name;
        ASSERT_TRUE(client.send_bytes(script::frame("PING"))) << "row: " << c.name;
        if (c.closes) {
            std::string got;
            EXPECT_TRUE(client.recv_to_eof(&got)) << "row: " << c.name;
            EXPECT_EQ(got, c.bytes) << "row: " << c.name;
            EXPECT_FALSE(backend.closed_by_client(0)) << "row: " << c.name;
        } else {
            EXPECT_EQ(client.recv_bytes(c.bytes.size()), c.bytes) << "row: " << c.name;
            ASSERT_TRUE(client.send_bytes(script::frame("PING2"))) << "row: " << c.name;
            EXPECT_EQ(client.recv_bytes(9), "1       B") << "row: " << c.name;
        }
        close(client.fd);
        client.fd = -1;
        EXPECT_TRUE(backend.wait_closed_by_client(0)) << "row: " << c.name;
        EXPECT_TRUE(backend.errors().empty()) << "row: " << c.name;
    }
}

TEST(ScriptBackend, SilentStepNeverAnswers)
{
    script::Backend backend;
    backend.script(0, {script::expect("PING", script::silent())});
    Client client(backend.port());
    struct timeval tv = {0, 200000};
    setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(client.send_bytes(script::frame("PING")));
    bool eof = true;
    EXPECT_EQ(client.recv_bytes(1, &eof), "");
    EXPECT_FALSE(eof);
    EXPECT_TRUE(backend.wait_scripts_done());
}

struct ViolationCase {
    const char *name;
    std::vector<script::Step> steps;
    std::string sent;      /* raw bytes the client sends */
    const char *error;     /* start of the error recorded */
};

TEST(ScriptBackend, ViolationsAreRecordedAndEndTheConnection)
{
    const ViolationCase cases[] = {
        {"other payload than expected", {script::expect("PING", script::reply("OK"))},
         script::frame("PONG"), "conn 0 step 0: expected 'PING', got 'PONG'"},
        {"prefix not matched", {script::expect_prefix("ANN ", script::reply("OK"))},
         script::frame("MYTH_PROTO_VERSION 56"), "conn 0 step 0: expected a frame starting with"},
        {"right-aligned length field from the client", {script::expect_any(script::reply("OK"))},
         "       4PING", "conn 0: malformed length field"},
        {"zero-padded length field from the client", {script::expect_any(script::reply("OK"))},
         "00000004PING", "conn 0: malformed length field"},
        {"frame beyond the script without a handler", {script::expect("A", script::reply("OK"))},
         script::frame("A") + script::frame("B"), "conn 0: unexpected frame 'B'"},
        {"no frame within the deadline", {script::expect("A", script::reply("OK"))}, "",
         "conn 0: no frame within the deadline"},
    };
    for (const ViolationCase &c : cases) {
        script::Backend backend(false, 300);
        backend.script(0, c.steps);
        Client client(backend.port());
        ASSERT_GE(client.fd, 0) << "row: " << c.name;
        if (!c.sent.empty()) {
            ASSERT_TRUE(client.send_bytes(c.sent)) << "row: " << c.name;
        }
        std::string got;
        EXPECT_TRUE(client.recv_to_eof(&got)) << "row: " << c.name;
        EXPECT_FALSE(backend.wait_scripts_done(2000)) << "row: " << c.name;
        std::vector<std::string> errors = backend.errors();
        ASSERT_EQ(errors.size(), 1u) << "row: " << c.name;
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << "row: " << c.name << ": " << errors[0];
    }
}

/* A handler serves a small file transfer: the data connection announces
 * itself, the command connection asks for blocks, and each grant's bytes go
 * to the data connection before the reply on the command connection. */
TEST(ScriptBackend, HandlerWritesToAnotherConnectionBeforeReplying)
{
    script::Backend backend;
    const std::string file = "0123456789abcdefghij";
    std::size_t pos = 0;
    int data_conn = -1;
    backend.handler([&](int conn, const std::string &payload) {
        if (payload.rfind("ANN FileTransfer", 0) == 0) {
            data_conn = conn;
            return script::reply("OK[]:[]1[]:[]0[]:[]" + std::to_string(file.size()));
        }
        if (payload.rfind("REQUEST_BLOCK ", 0) == 0 && data_conn >= 0) {
            std::size_t want = (std::size_t)std::stoul(payload.substr(14));
            std::string block = file.substr(pos, want);
            pos += block.size();
            return script::reply(std::to_string(block.size())).also_write(data_conn, block);
        }
        return script::reply("UNKNOWN_COMMAND");
    });
    Client cmd(backend.port());
    ASSERT_TRUE(backend.wait_accepted(1));
    Client data(backend.port());
    ASSERT_TRUE(backend.wait_accepted(2));
    ASSERT_TRUE(data.send_bytes(script::frame("ANN FileTransfer x")));
    const std::string ann = script::frame("OK[]:[]1[]:[]0[]:[]20");
    EXPECT_EQ(data.recv_bytes(ann.size()), ann);

    const std::pair<int, std::string> grants[] = {{8, "01234567"}, {8, "89abcdef"}, {8, "ghij"}, {8, ""}};
    for (const auto &g : grants) {
        ASSERT_TRUE(cmd.send_bytes(script::frame("REQUEST_BLOCK " + std::to_string(g.first))));
        std::string reply = script::frame(std::to_string(g.second.size()));
        EXPECT_EQ(cmd.recv_bytes(reply.size()), reply) << "grant " << g.second;
        /* the block was written before the reply, so it is there already */
        EXPECT_EQ(data.recv_bytes(g.second.size()), g.second);
    }
    EXPECT_EQ(backend.transcript(1), std::vector<std::string>{"ANN FileTransfer x"});
    EXPECT_EQ(backend.transcript(0).size(), 4u);
    EXPECT_TRUE(backend.errors().empty());
}

TEST(ScriptBackend, ScriptThenHandlerAndTranscriptAfterClose)
{
    script::Backend backend;
    backend.script(0, {script::expect("FIRST", script::refuse("NO"))});
    Client client(backend.port());
    ASSERT_TRUE(client.send_bytes(script::frame("FIRST")));
    std::string got;
    EXPECT_EQ(client.recv_bytes(10), "2       NO");
    /* frames after the backend closed its side are still recorded */
    ASSERT_TRUE(client.send_bytes(script::frame("LATE")));
    EXPECT_TRUE(backend.wait_frames(0, 2));
    EXPECT_EQ(backend.transcript(0), (std::vector<std::string>{"FIRST", "LATE"}));
    EXPECT_TRUE(backend.errors().empty());
}

}  // namespace
