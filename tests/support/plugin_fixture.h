/*
 * plugin_fixture.h: the fixture every suite of the plug-in's units starts
 * from.
 *
 * The host core keeps process-wide state (settings, faults, clock, time
 * limits, a replaced resolver, captured messages). PluginTest puts it back
 * to the core's start state before and after each test, then applies the
 * suite's own network limits and message capture, so that no test depends
 * on what another left behind. A suite derives its fixture with its limits
 * (HostSetup); host_reset() starts over between the cases of a table.
 *
 * Around it: the plug-in's captured messages (those under its module name),
 * read and counted; and the opening a scripted backend plays on every
 * playback connection. Nothing here talks to anything but loopback.
 */
#ifndef PLUGIN_FIXTURE_H
#define PLUGIN_FIXTURE_H

#include "myth_common.h"
#include "script_backend.h"
#include "zem_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace plugin_test {

/* What a suite sets on top of the core's start state: the host's read and
 * connect limits, and whether the messages are captured. */
struct HostSetup {
    int read_limit_ms;
    int connect_limit_ms;
    bool b_capture;
};

/* The core's start state, then the suite's setup. */
inline void host_reset(const HostSetup &setup)
{
    zh_reset_for_tests();
    zh_network_timeout(setup.read_limit_ms, setup.connect_limit_ms);
    if (setup.b_capture)
        zh_messages_capture(true);
}

class PluginTest : public ::testing::Test {
protected:
    explicit PluginTest(const HostSetup &setup) : setup_(setup) {}
    void SetUp() override { host_reset(); }
    /* The start state, not the suite's: what the next test (of any suite
     * in the same program) starts from. */
    void TearDown() override { zh_reset_for_tests(); }

    /* The suite's start again, between the cases of a table. */
    void host_reset() const { plugin_test::host_reset(setup_); }

private:
    HostSetup setup_;
};

/* Messages as (level, text), oldest first. */
using Messages = std::vector<std::pair<int, std::string>>;

/* The plug-in's captured messages, at i_level only when it is not -1. */
inline Messages plugin_messages(int i_level = -1)
{
    Messages out;
    for (const zh_message &m : zh_messages())
        if (m.module == MODULE_STRING && (i_level < 0 || m.level == i_level))
            out.emplace_back(m.level, m.text);
    return out;
}

/* How many of the plug-in's messages at i_level are exactly text. */
inline int count_message(int i_level, const std::string &text)
{
    const Messages m = plugin_messages(i_level);
    return (int)std::count_if(m.begin(), m.end(), [&](const auto &e) { return e.second == text; });
}

/* How many of the plug-in's messages at i_level contain part. */
inline int count_containing(int i_level, const std::string &part)
{
    const Messages m = plugin_messages(i_level);
    return (int)std::count_if(m.begin(), m.end(), [&](const auto &e) {
        return e.second.find(part) != std::string::npos;
    });
}

/* A playback connection's opening that the backend accepts: the offer of
 * `version`, then the announcement (by its prefix: the client's host name
 * follows). */
inline std::vector<script::Step> playback_handshake(int version = 56)
{
    std::string v = std::to_string(version);
    return {
        script::expect("MYTH_PROTO_VERSION " + v, script::reply("ACCEPT[]:[]" + v)),
        script::expect_prefix("ANN Playback ZEM_", script::reply("OK")),
    };
}

/* "host:port" of a scripted backend, as a URL writes it. */
inline std::string authority_of(const script::Backend &b)
{
    return b.url_host() + ":" + std::to_string(b.port());
}

}  // namespace plugin_test

#endif
