/*
 * proto_helpers.h: shared pieces of the protocol client's tests.
 *
 * A host object to call the client with (a fresh access object per test, on
 * plugin_fixture.h's fixture with short limits and the messages captured),
 * a client socket connected to the scripted backend through the host's own
 * connect, and a marked reply buffer built from a payload for the tests that
 * need no socket. Every wait has a deadline; nothing here talks to anything
 * but loopback.
 */
#ifndef PROTO_HELPERS_H
#define PROTO_HELPERS_H

#include "myth_cmd.h"
#include "plugin_fixture.h"
#include "script_backend.h"
#include "zem_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace proto_test {

using plugin_test::plugin_messages;

/* Short host time limits so a wrong client fails quickly; generous enough
 * for a loaded sanitizer build. */
constexpr int kReadLimitMs = 2000;
constexpr int kConnectLimitMs = 2000;

/* A test's host side: an access object without an input, captured messages,
 * no pending faults. */
class HostTest : public plugin_test::PluginTest {
protected:
    HostTest() : PluginTest({kReadLimitMs, kConnectLimitMs, true}) {}
    void SetUp() override
    {
        PluginTest::SetUp();
        access = zh_access_new(nullptr, "myth", "");
        ASSERT_NE(access, nullptr);
        obj = ZEM_OBJECT(access);
    }
    void TearDown() override
    {
        /* No fault may strike the release. */
        zh_fault_alloc_at(0);
        zh_fault_net_at(0);
        if (access != nullptr)
            zem_object_release(access);
        PluginTest::TearDown();
    }

    /* A socket to the backend through the host's connect, or -1. */
    int connect_to(const script::Backend &backend)
    {
        return net_ConnectTCP(obj, backend.host().c_str(), backend.port());
    }

    access_t *access = nullptr;
    zem_object_t *obj = nullptr;
};

/* A reply buffer as the reader hands it out: payload, terminator, the "[" of
 * each separator wholly inside the payload zeroed. The string owns it. */
inline std::string marked(const std::string &payload)
{
    std::string buf = payload;
    for (std::size_t p = 0; p + 5 <= payload.size(); p++)
        if (payload.compare(p, 5, "[]:[]") == 0)
            buf[p] = '\0';
    return buf;
}

/* Replaces every occurrence of `from` in `text` by `to`. */
inline std::string subst(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

/* Closes a socket when the test leaves, whatever path it takes. */
struct SocketGuard {
    int fd;
    explicit SocketGuard(int f) : fd(f) {}
    ~SocketGuard()
    {
        if (fd > 0)
            closesocket(fd);
    }
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
};

/* The tests of one exchange of the command layer: a row runs `call` on a
 * socket to a backend that plays `steps` and checks the frames the client
 * sent against `wire`. */
class CommandTest : public HostTest {
protected:
    void play(const char *name, std::vector<script::Step> steps,
              const std::vector<std::string> &wire, const std::function<void(int)> &call)
    {
        script::Backend backend;
        ASSERT_TRUE(backend.ok()) << name;
        backend.script(0, std::move(steps));
        SocketGuard fd(connect_to(backend));
        ASSERT_GT(fd.fd, 0) << name;
        call(fd.fd);
        EXPECT_TRUE(backend.wait_scripts_done()) << name;
        EXPECT_EQ(backend.transcript(0), wire) << name;
    }
};

/* A parsed URL that is cleaned when the test leaves. */
struct UrlGuard {
    zem_url_t url;
    UrlGuard() { memset(&url, 0, sizeof(url)); }
    ~UrlGuard() { zem_UrlClean(&url); }
    UrlGuard(const UrlGuard &) = delete;
    UrlGuard &operator=(const UrlGuard &) = delete;
};

}  // namespace proto_test

#endif
