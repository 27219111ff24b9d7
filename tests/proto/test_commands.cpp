/*
 * test_commands.cpp: exchanges of the command layer that no stream or
 * discovery test reaches on its own path: the backend's host name and its
 * per-host settings, and the check of host names that commands and the
 * resolver take. Each row plays the backend's side over a loopback socket
 * and checks what the client sent and what it hands back.
 */
#include "proto_helpers.h"

#include <functional>

using namespace proto_test;

namespace {

TEST(HostName, WhatAResolverAndACommandMayTake)
{
    const struct {
        const char *text;
        bool expected;
    } rows[] = {
        {nullptr, false},        {"", false},          {"mythbox", true},
        {"Myth-Box_2", true},    {"a.b.example", true}, {"a.b.", true},
        {"10.0.0.1", true},      {".", false},          {".a", false},
        {"a..b", false},         {"my box", false},     {"box\x1b]0;t\x07", false},
        {"box[]:[]x", false},    {"b\xc3\xa9", false},  {"host:6543", false},
        {"[::1]", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_IsHostName(r.text), r.expected)
            << "text: " << (r.text != nullptr ? r.text : "(null)");
    EXPECT_TRUE(myth_IsHostName(std::string(253, 'a').c_str())) << "253 bytes";
    EXPECT_FALSE(myth_IsHostName(std::string(254, 'a').c_str())) << "254 bytes";
}

using Commands = CommandTest;

TEST_F(Commands, QueryHostname)
{
    using script::expect;
    using script::reply;
    const struct {
        const char *name;
        std::vector<script::Step> steps;
        size_t size;
        int result;
        const char *host;
    } rows[] = {
        {"a host name", {expect("QUERY_HOSTNAME", reply("mythbox"))}, 64, 0, "mythbox"},
        {"just fits", {expect("QUERY_HOSTNAME", reply("abcd"))}, 5, 0, "abcd"},
        {"one byte too long", {expect("QUERY_HOSTNAME", reply("abcde"))}, 5, ZEM_EGENERIC, ""},
        {"escape sequence", {expect("QUERY_HOSTNAME", reply("box\x1b]0;x\x07"))}, 64,
         ZEM_EGENERIC, ""},
        {"words", {expect("QUERY_HOSTNAME", reply("my box"))}, 64, ZEM_EGENERIC, ""},
        {"empty", {expect("QUERY_HOSTNAME", reply(""))}, 64, ZEM_EGENERIC, ""},
        {"reply lost", {expect("QUERY_HOSTNAME", script::close_before())}, 64, ZEM_EGENERIC, ""},
    };
    for (const auto &r : rows) {
        char host[64] = "";
        play(r.name, r.steps, {"QUERY_HOSTNAME"}, [&](int fd) {
            EXPECT_EQ(myth_cmd_QueryHostname(obj, fd, host, r.size), r.result) << r.name;
        });
        EXPECT_STREQ(host, r.host) << r.name;
    }
}

TEST_F(Commands, QuerySetting)
{
    using script::expect;
    using script::reply;
    const std::string kAddr = "QUERY_SETTING mythbox BackendServerAddr";
    const struct {
        const char *name;
        const char *host, *setting;
        std::vector<script::Step> steps;
        std::vector<std::string> wire;
        int result;
        const char *value;
    } rows[] = {
        {"a value", "mythbox", "BackendServerAddr", {expect(kAddr, reply("192.168.1.20"))},
         {kAddr}, 0, "192.168.1.20"},
        {"not set", "mythbox", "BackendServerAddr", {expect(kAddr, reply("-1"))}, {kAddr},
         ZEM_EGENERIC, ""},
        {"empty value", "mythbox", "BackendServerAddr", {expect(kAddr, reply(""))}, {kAddr}, 0,
         ""},
        {"value longer than the buffer", "mythbox", "BackendServerAddr",
         {expect(kAddr, reply(std::string(100, '1')))}, {kAddr}, ZEM_EGENERIC, ""},
        {"reply lost", "mythbox", "BackendServerAddr", {expect(kAddr, script::close_before())},
         {kAddr}, ZEM_EGENERIC, ""},
        {"host with a blank sends nothing", "myth box", "BackendServerAddr", {}, {},
         ZEM_EGENERIC, ""},
        {"host with a separator sends nothing", "a[]:[]b", "BackendServerAddr", {}, {},
         ZEM_EGENERIC, ""},
        {"setting with a blank sends nothing", "mythbox", "Backend ServerAddr", {}, {},
         ZEM_EGENERIC, ""},
        {"empty setting sends nothing", "mythbox", "", {}, {}, ZEM_EGENERIC, ""},
    };
    for (const auto &r : rows) {
        char value[64] = "";
        play(r.name, r.steps, r.wire, [&](int fd) {
            EXPECT_EQ(myth_cmd_QuerySetting(obj, fd, r.host, r.setting, value, sizeof(value)),
                      r.result)
                << r.name;
        });
        EXPECT_STREQ(value, r.value) << r.name;
    }
}

}  // namespace
