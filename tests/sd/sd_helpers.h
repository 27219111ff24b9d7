/*
 * sd_helpers.h: what the discovery tests share: the suite's fixture
 * (plugin_fixture.h's, with 5 s limits and the messages captured), a
 * resolver held until the close cancels it, a discovery object opened and
 * closed the way the host does it and a close during a held look-up, the
 * script and handler of a backend that serves one list (recording lists come
 * from recording_rows.h), and the answers of a backend about its
 * installation (its host name, the settings of its backends).
 * Every wait has a deadline; nothing here talks to anything but loopback.
 */
#ifndef SD_HELPERS_H
#define SD_HELPERS_H

#include "myth_sd.h"
#include "plugin_fixture.h"
#include "recording_rows.h"
#include "script_backend.h"
#include "zem_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sd_test {

/* Real time a worker's pass may take in a loaded sanitizer build. */
constexpr mtime_t kPassLimitUs = 15 * 1000 * 1000;

/* The core's start state, then this suite's: 5 s limits, messages captured. */
class SdTest : public plugin_test::PluginTest {
protected:
    SdTest() : PluginTest({5000, 5000, true}) {}
};

using plugin_test::plugin_messages;

inline long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* A replacement resolver (for zh_resolver_replace) that sets *p_entered when
 * it is asked, then waits until its thread is cancelled, 20 seconds at the
 * most, and answers addresses. *p_entered must outlive its use. */
inline std::function<std::vector<std::string>(const std::string &)>
resolver_held_until_cancel(std::atomic<bool> *p_entered, std::vector<std::string> addresses)
{
    return [p_entered, addresses](const std::string &) {
        *p_entered = true;
        long long deadline = now_ms() + 20000;
        while (!zem_testcancel() && now_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return addresses;
    };
}

/* Waits until flag is set, 10 seconds at the most; whether it was. */
inline bool wait_set(const std::atomic<bool> &flag)
{
    long long wait_until = now_ms() + 10000;
    while (!flag && now_ms() < wait_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

/* One opening of the discovery: a fresh object under the plug-in's name,
 * SDOpen on construction, SDClose (when the open succeeded) and release on
 * destruction, so every test path closes what it opened. */
struct Discovery {
    services_discovery_t *p_sd = nullptr;
    int i_open = ZEM_EGENERIC;
    bool b_closed = false;

    Discovery()
    {
        p_sd = zh_sd_new(MODULE_STRING);
        if (p_sd != nullptr)
            i_open = SDOpen(ZEM_OBJECT(p_sd));
    }
    ~Discovery()
    {
        close();
        if (p_sd != nullptr)
            zem_object_release(p_sd);
    }
    Discovery(const Discovery &) = delete;
    Discovery &operator=(const Discovery &) = delete;

    bool opened() const { return p_sd != nullptr && i_open == 0; }
    /* Waits (with a deadline) for the worker's pass to end. */
    bool wait_done(mtime_t i_limit = kPassLimitUs) const
    {
        return opened() && zh_thread_wait_done(p_sd->p_sys->thread, i_limit);
    }
    void close()
    {
        if (opened() && !b_closed) {
            b_closed = true;
            SDClose(ZEM_OBJECT(p_sd));
        }
    }
    std::vector<zh_item_view> items() const { return zh_sd_items(p_sd); }
};

/* Opens the discovery, waits until a resolver held until the close (see
 * resolver_held_until_cancel) has been asked, closes: the close must cancel
 * the look-up within 5 s and leave no items. Call through
 * ASSERT_NO_FATAL_FAILURE. */
inline void close_during_held_look_up(const std::atomic<bool> &entered)
{
    Discovery sd;
    ASSERT_TRUE(sd.opened());
    ASSERT_TRUE(wait_set(entered));
    long long t0 = now_ms();
    sd.close();
    EXPECT_LT(now_ms() - t0, 5000);
    EXPECT_TRUE(sd.items().empty());
}

using rows::list_payload;
using rows::Record;

/* The handshake of a playback connection at protocol 56, then `list` for the
 * recording list request. */
inline std::vector<script::Step> playback_script(script::Action list)
{
    std::vector<script::Step> s = plugin_test::playback_handshake(56);
    s.push_back(script::expect("QUERY_RECORDINGS Play", std::move(list)));
    return s;
}

/* The per-host settings a backend answers: "<host> <name>" to the value. */
using Settings = std::map<std::string, std::string>;

/* What a backend answers about its installation, or null for another
 * frame: QUERY_HOSTNAME gives `self`, QUERY_SETTING "<host> <name>" the
 * value of `settings`, "-1" for what it lacks. */
inline bool installation_answer(const std::string &self, const Settings &settings,
                                const std::string &payload, script::Action *p_action)
{
    const std::string head = "QUERY_SETTING ";
    if (payload == "QUERY_HOSTNAME") {
        *p_action = script::reply(self);
        return true;
    }
    if (payload.compare(0, head.size(), head) == 0) {
        auto it = settings.find(payload.substr(head.size()));
        *p_action = script::reply(it != settings.end() ? it->second : "-1");
        return true;
    }
    return false;
}

/* A handler for frames beyond a script: the installation's answers
 * (installation_answer), "UNKNOWN_COMMAND" for anything else. */
inline script::Handler installation_handler(std::string self = "master-box",
                                            Settings settings = {})
{
    return [self, settings](int, const std::string &payload) {
        script::Action a;
        if (installation_answer(self, settings, payload, &a))
            return a;
        return script::reply("UNKNOWN_COMMAND");
    };
}

/* A handler that serves every connection the same way, for tests that make
 * many passes against one backend: the offer of `version` (with `token`
 * after the number when it is not empty) is accepted; at any other version
 * the offer of 56 is refused naming that version, with a close. Then the
 * playback announcement, `list` for the recording list, and the
 * installation's answers of a backend "master-box" without settings. */
inline script::Handler playback_handler(std::string list, int version = 56,
                                        const std::string &token = "")
{
    const std::string v = std::to_string(version);
    const std::string offer = "MYTH_PROTO_VERSION " + v + (token.empty() ? "" : " " + token);
    return [list, v, offer](int, const std::string &payload) {
        script::Action a;
        if (payload == offer)
            return script::reply("ACCEPT[]:[]" + v);
        if (payload == "MYTH_PROTO_VERSION 56")
            return script::refuse("REJECT[]:[]" + v);
        if (payload.compare(0, 17, "ANN Playback ZEM_") == 0)
            return script::reply("OK");
        if (payload == "QUERY_RECORDINGS Play")
            return script::reply(list);
        if (installation_answer("master-box", {}, payload, &a))
            return a;
        return script::refuse("UNKNOWN_COMMAND");
    };
}

inline std::string backend_url(const script::Backend &backend)
{
    return "myth://" + plugin_test::authority_of(backend) + "/";
}

}  // namespace sd_test

#endif
