/*
 * test_commands.cpp: exchanges of the command layer that no stream or
 * discovery test reaches on its own path: the backend's host name and its
 * per-host settings, and the check of host names that commands and the
 * resolver take. Each row plays the backend's side over a loopback socket
 * and checks what the client sent and what it hands back.
 */
#include "proto_helpers.h"
#include "myth_services.h"

#include <functional>

using namespace proto_test;

namespace {

// The rows pin a name made of dot-separated labels. A label may not be empty or begin or end with
// a dash, though dashes inside it are fine ("a--b.c"). One closing dot is accepted, so "a.b."
// passes while "." and "a..b", which hold an empty label, do not.
TEST(HostName, WhatAResolverAndACommandMayTake)
{
    const struct {
        const char *text;
        // UNKNOWN_COMMAND is expected to pass because all of its characters are legal in a name.
        // The character rules therefore cannot tell a backend's refusal from a real name, and the
        // QueryHostname rows expect that word to be turned down there instead.
        bool expected;
    } rows[] = {
        {nullptr, false},        {"", false},          {"mythbox", true},
        {"Myth-Box_2", true},    {"a.b.example", true}, {"a.b.", true},
        {"10.0.0.1", true},      {".", false},          {".a", false},
        {"a..b", false},         {"my box", false},     {"box\x1b]0;t\x07", false},
        {"box[]:[]x", false},    {"b\xc3\xa9", false},  {"host:6543", false},
        {"[::1]", false},        {"-1", false},         {"a-", false},
        {"-a", false},           {"a-.b", false},       {"a.-b", false},
        {"a-b", true},           {"a--b.c", true},      {"UNKNOWN_COMMAND", true},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_IsHostName(r.text), r.expected)
            << "text: " << (r.text != nullptr ? r.text : "(null)");
    EXPECT_TRUE(myth_IsHostName(std::string(63, 'a').c_str())) << "a label of 63 bytes";
    EXPECT_FALSE(myth_IsHostName(std::string(64, 'a').c_str())) << "a label of 64 bytes";
    // The whole text is only 68 bytes, far below the limit for a full name, so nothing but the
    // count per label can refuse it. The long label sits in the middle to catch a check that
    // measures just the first or the last one.
    EXPECT_FALSE(myth_IsHostName(("x." + std::string(64, 'a') + ".y").c_str()))
        << "a label of 64 bytes between others";
    /* 253 bytes: three labels of 63, one of 61, three dots */
    const std::string l63(63, 'a');
    const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    // This stops the test if the sum 3 * 63 + 61 + 3 is no longer 253, since the two checks below
    // would then say nothing about the limit.
    ASSERT_EQ(n253.size(), 253u);
    EXPECT_TRUE(myth_IsHostName(n253.c_str())) << "253 bytes";
    // The extra byte makes the last label 62 bytes, still a legal label, so the refusal can only
    // come from the total length. Ending n253 in a full 63-byte label would blur the two limits.
    EXPECT_FALSE(myth_IsHostName((n253 + "c").c_str())) << "254 bytes";
}

/* What a command may carry as a backend's host name: any word of the host
 * name characters, whether a resolver would take it or not. */
TEST(HostName, WhatACommandMayCarry)
{
    // Labels are not measured here: 70 letters in a row pass, and so does a dash at the end. What
    // counts is the character set, a first character other than a dash, and a length from 1 to
    // 255. The backend's "-1" for no value falls to the dash rule.
    const struct {
        const char *name;
        std::string text;
        bool expected;
    } rows[] = {
        {"plain", "mythbox", true},
        {"a label past 63 bytes", std::string(70, 'a'), true},
        {"dashes inside and at the end", "b-ox-", true},
        {"a dash first", "-box", false},
        {"no value", "-1", false},
        {"255 bytes", std::string(255, 'a'), true},
        {"256 bytes", std::string(256, 'a'), false},
        {"empty", "", false},
        {"a blank", "my box", false},
        {"a separator", "a[]:[]b", false},
        {"a control character", "box\x1b", false},
        {"UTF-8", "b\xc3\xa9", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_IsHostWord(r.text.c_str()), r.expected) << r.name;
    // Null is checked apart from the table because the rows hold std::string, which cannot be
    // built from a null pointer.
    EXPECT_FALSE(myth_IsHostWord(nullptr));
}

using Commands = CommandTest;

TEST_F(Commands, QueryHostname)
{
    using script::expect;
    using script::reply;
    const struct {
        const char *name;
        std::vector<script::Step> steps;
        // The size handed to the call, terminator included: "abcd" needs 4 + 1 bytes and fits in
        // 5, while "abcde" needs 6 and fails. A name that does not fit is an error and is never
        // shortened to its first four letters.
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
        {"the refusal of an unknown command", {expect("QUERY_HOSTNAME", reply("UNKNOWN_COMMAND"))},
         64, ZEM_EGENERIC, ""},
        {"empty", {expect("QUERY_HOSTNAME", reply(""))}, 64, ZEM_EGENERIC, ""},
        {"reply lost", {expect("QUERY_HOSTNAME", script::close_before())}, 64, ZEM_EGENERIC, ""},
        {"a backend without the command",
         {expect("QUERY_HOSTNAME", reply("UNKNOWN_COMMAND"))}, 64, ZEM_EGENERIC, ""},
        /* The name a backend's owner set is asked about, not resolved. */
        {"a label too long for a resolver is still its name",
         {expect("QUERY_HOSTNAME", reply(std::string(64, 'm')))}, 128, 0,
         "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"},
        {"no value", {expect("QUERY_HOSTNAME", reply("-1"))}, 64, ZEM_EGENERIC, ""},
    };
    for (const auto &r : rows) {
        // No row may give a size above 128, because r.size is what the call is told about this
        // array. The empty start gives the failing rows a defined string to compare.
        char host[128] = "";
        // The command is expected on the wire in every row, since a refusal here always comes from
        // judging the reply or losing it.
        play(r.name, r.steps, {"QUERY_HOSTNAME"}, [&](int fd) {
            EXPECT_EQ(myth_cmd_QueryHostname(obj, fd, host, r.size), r.result) << r.name;
        });
        EXPECT_STREQ(host, r.host) << r.name;
    }
}

// A reply of "-1" means the setting is not set and fails, while an empty reply succeeds with an
// empty value. The buffer reads "" in both cases, so a caller can tell them apart only by the
// result.
TEST_F(Commands, QuerySetting)
{
    using script::expect;
    using script::reply;
    const std::string kAddr = "QUERY_SETTING mythbox BackendServerAddr";
    const struct {
        const char *name;
        const char *host, *setting;
        std::vector<script::Step> steps;
        // Where this list is empty the arguments must be refused before anything is sent. The
        // command is one line of words, so a blank in the host or the setting would shift the
        // words after it, and a "[]:[]" would begin a new field.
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
        // The row with 100 digits relies on this size: with 101 bytes or more its value would fit
        // and the call would succeed.
        char value[64] = "";
        play(r.name, r.steps, r.wire, [&](int fd) {
            EXPECT_EQ(myth_cmd_QuerySetting(obj, fd, r.host, r.setting, value, sizeof(value)),
                      r.result)
                << r.name;
        });
        EXPECT_STREQ(value, r.value) << r.name;
    }
}


TEST_F(Commands, ServicesLocate)
{
    using script::expect;
    using script::reply;
    // The host in this command is the backend's answer to QUERY_HOSTNAME, not the address the row
    // passes in. The two exchanges can therefore only run in that order, and a failed first one
    // leaves nothing to ask.
    const std::string kPort = "QUERY_SETTING mythbox BackendStatusPort";
    const struct {
        const char *name;
        const char *address;
        std::vector<script::Step> steps;
        std::vector<std::string> wire;
        int result;
        const char *host;
        // An unusable port reply falls back to 6544 and the call still succeeds: "65x" is not read
        // as 65, and 65536 is one past the range. The first row answers 6555 so that a port taken
        // from the reply differs from the default.
        int port;
    } rows[] = {
        {"the port the backend says", "127.0.0.1",
         {expect("QUERY_HOSTNAME", reply("mythbox")), expect(kPort, reply("6555"))},
         {"QUERY_HOSTNAME", kPort}, 0, "127.0.0.1", 6555},
        {"unset is the default", "127.0.0.1",
         {expect("QUERY_HOSTNAME", reply("mythbox")), expect(kPort, reply("-1"))},
         {"QUERY_HOSTNAME", kPort}, 0, "127.0.0.1", 6544},
        {"not a number is the default", "127.0.0.1",
         {expect("QUERY_HOSTNAME", reply("mythbox")), expect(kPort, reply("65x"))},
         {"QUERY_HOSTNAME", kPort}, 0, "127.0.0.1", 6544},
        {"beyond the port range is the default", "127.0.0.1",
         {expect("QUERY_HOSTNAME", reply("mythbox")), expect(kPort, reply("65536"))},
         {"QUERY_HOSTNAME", kPort}, 0, "127.0.0.1", 6544},
        {"port 0 is the default", "127.0.0.1",
         {expect("QUERY_HOSTNAME", reply("mythbox")), expect(kPort, reply("0"))},
         {"QUERY_HOSTNAME", kPort}, 0, "127.0.0.1", 6544},
        {"an IPv6 address goes in brackets", "::1",
         {expect("QUERY_HOSTNAME", reply("mythbox")), expect(kPort, reply("6544"))},
         {"QUERY_HOSTNAME", kPort}, 0, "[::1]", 6544},
        {"a backend without a host name has no Services", "127.0.0.1",
         {expect("QUERY_HOSTNAME", reply("no such"))}, {"QUERY_HOSTNAME"}, ZEM_EGENERIC, "", 0},
        {"a lost host name has no Services", "127.0.0.1",
         {expect("QUERY_HOSTNAME", script::close_before())}, {"QUERY_HOSTNAME"}, ZEM_EGENERIC,
         "", 0},
        {"an address that is a name asks nothing", "mythbox", {}, {}, ZEM_EGENERIC, "", 0},
        {"an address with a path asks nothing", "1.2.3.4/x", {}, {}, ZEM_EGENERIC, "", 0},
        {"an empty address asks nothing", "", {}, {}, ZEM_EGENERIC, "", 0},
    };
    for (const auto &r : rows) {
        myth_services_t svc;
        memset(&svc, 0, sizeof(svc));
        // A value other than 0, so a row that expects success cannot pass unless the call really
        // ran.
        int result = -99;
        play(r.name, r.steps, r.wire,
             [&](int fd) { result = myth_services_Locate(obj, fd, r.address, nullptr, &svc); });
        EXPECT_EQ(result, r.result) << r.name;
        // Host and port are compared only after success; the "" and 0 in the failing rows just
        // fill the columns.
        if (r.result == 0) {
            EXPECT_STREQ(svc.sz_host, r.host) << r.name;
            EXPECT_EQ(svc.i_port, r.port) << r.name;
        }
    }
}

}  // namespace
