/*
 * test_backends.cpp: where the backends of an installation are
 * (myth_backends.cpp): numeric addresses, file names and path names taken
 * apart, and the look-up of a backend by its MythTV host name against a
 * scripted configured backend that answers QUERY_HOSTNAME and QUERY_SETTING
 * from a table: the order of the questions, the cache, the fall-backs, and
 * answers that are no address (never taken for one). The name resolver is
 * replaced in every look-up test and counts what it is asked; nothing is
 * looked up on the network.
 */
#include "myth_backends.h"
#include "test_resolver.h"

#include <functional>
#include "proto_helpers.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace proto_test;

namespace {

/* ---- texts ---- */

/* Places "slave" through a configured backend (127.0.0.1:40000 as
 * configured) that calls itself master-box and answers every other question
 * with answer(question); i_hint is the path name's port. False when the
 * backend or the connection could not be had, or the look-up failed. */
bool find_slave(zem_object_t *obj, const std::function<script::Action(const std::string &)> &answer,
                int i_hint, myth_backend_t *p_where)
{
    // The backend, its socket and the look-up state are local to one call, so each row of a table
    // starts with an empty cache and nothing learned about "slave" in one row can answer for the
    // next.
    script::Backend b;
    if (!b.ok())
        return false;
    // The handler takes answer by reference, which holds because b is destroyed before the call
    // returns. QUERY_HOSTNAME is answered here and not by answer: the rows answer the other
    // questions with odd values, and such a value must not become the backend's own name as well.
    b.handler([&answer](int, const std::string &q) {
        return q == "QUERY_HOSTNAME" ? script::reply("master-box") : answer(q);
    });
    int fd_b = net_ConnectTCP(obj, b.host().c_str(), b.port());
    if (fd_b <= 0)
        return false;
    myth_backends_t bs;
    myth_backends_Init(&bs, obj, fd_b, "127.0.0.1", 40000);
    // Find returns 0 also when it falls back to the configured backend, so true does not mean that
    // the settings placed "slave". Callers tell the cases apart by the i_via field of p_where.
    bool b_found = myth_backends_Find(&bs, "slave", i_hint, p_where) == 0;
    closesocket(fd_b);
    return b_found;
}

TEST(NumericAddress, WhatMayBeConnectedTo)
{
    const struct {
        const char *text;
        bool expected;
        const char *url_form;
    } rows[] = {
        {"192.0.2.1", true, "192.0.2.1"},
        {"127.0.0.1", true, "127.0.0.1"},
        {"::1", true, "[::1]"},
        {"[fd00::7]", true, "[fd00::7]"},
        {"::ffff:192.0.2.1", true, "[::ffff:192.0.2.1]"},
        {nullptr, false, ""},
        {"", false, ""},
        {"0.0.0.0", false, ""},
        {"::", false, ""},
        {"[::]", false, ""},
        {"::ffff:0.0.0.0", false, ""},
        {"[::ffff:0.0.0.0]", false, ""},
        {"::ffff:0:0", false, ""},
        {"::ffff:0.0.0.1", true, "[::ffff:0.0.0.1]"},
        {"1.2.3", false, ""},
        {"256.1.1.1", false, ""},
        {" 192.0.2.1", false, ""},
        {"192.0.2.1 ", false, ""},
        {"192.0.2.1:6543", false, ""},
        {"[::1]:6543", false, ""},
        {"[192.0.2.1]", false, ""},
        {"[::1", false, ""},
        {"fe80::1%eth0", false, ""},
        {"localhost", false, ""},
        {"mythbox.example", false, ""},
        {"-1", false, ""},
        {"192.0.2.1\x1b]0;x\x07", false, ""},
    };
    for (const auto &r : rows) {
        const std::string label = r.text != nullptr ? r.text : "(null)";
        // The filler makes an accepted row fail if the function returns true without writing. For
        // refused rows the buffer is not looked at, so their empty url_form is only a placeholder.
        char out[64] = "unset";
        EXPECT_EQ(myth_NumericAddress(r.text, out, sizeof(out)), r.expected) << label;
        if (r.expected) {
            EXPECT_STREQ(out, r.url_form) << label;
        }
        // A null buffer of size 0 asks for the verdict alone, which must be the same as with a
        // buffer.
        EXPECT_EQ(myth_NumericAddress(r.text, nullptr, 0), r.expected) << label << " (no output)";
    }
    // "[::1]" is five characters and a terminator. With 5 bytes the valid address must be refused
    // and no shortened text left behind; with 6 bytes it just fits.
    char small[5] = "";
    EXPECT_FALSE(myth_NumericAddress("::1", small, sizeof(small))) << "[::1] needs 6 bytes";
    EXPECT_STREQ(small, "");
    char fits[6] = "";
    EXPECT_TRUE(myth_NumericAddress("::1", fits, sizeof(fits)));
    EXPECT_STREQ(fits, "[::1]");
}

// Blanks, control bytes, bytes outside ASCII, slashes and the protocol's separator make a name
// unusable, as do "." and "..". Percent signs are ordinary characters here, so code that prints an
// accepted name has to pass it as an argument and not as the format.
TEST(FileName, WhatAPathNameMayEndIn)
{
    const struct {
        const char *text;
        bool expected;
    } rows[] = {
        {"1001_20261222200000.mpg", true}, {"a", true},      {"%s%n.mpg", true},
        {"o@p.mpg", true},                 {"x.mpg.png", true}, {nullptr, false},
        {"", false},                       {".", false},     {"..", false},
        {"a b.mpg", false},                {"a\tb", false},  {"a/b", false},
        {"a[]:[]b", false},                {"\x1b[2J", false}, {"caf\xc3\xa9.mpg", false},
        {"a\x7f", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_IsFileName(r.text), r.expected) << (r.text != nullptr ? r.text : "(null)");
    EXPECT_TRUE(myth_IsFileName(std::string(255, 'f').c_str())) << "255 bytes";
    EXPECT_FALSE(myth_IsFileName(std::string(256, 'f').c_str())) << "256 bytes";
}

TEST(PathName, WhatItNames)
{
    // 70 bytes is more than the 63 that DNS allows for one label.
    const std::string long_label(70, 'h');
    // The user part ends at the last "@" before the first slash:
    // "u:p@ss@mythbox:6544/a@b/1001_a.mpg" gives host mythbox, and the "@" in the directory does
    // not count. A port must be 1 to 65535 in digits only. 4295001371 is 2^32 + 34075, so a parser
    // that let 32 bits wrap would take it for port 34075.
    const struct {
        std::string path;
        myth_path_kind_e kind;
        std::string host;
        int port;
        std::string file;
    } rows[] = {
        {"myth://mythbox/1001_a.mpg", MYTH_PATH_NAME, "mythbox", 0, "1001_a.mpg"},
        {"myth://mythbox:6544/1001_a.mpg", MYTH_PATH_NAME, "mythbox", 6544, "1001_a.mpg"},
        {"MYTH://MythBox/1001_a.mpg", MYTH_PATH_NAME, "MythBox", 0, "1001_a.mpg"},
        {"myth://Default@mythbox/rec/2026/1001_a.mpg", MYTH_PATH_NAME, "mythbox", 0,
         "1001_a.mpg"},
        {"myth://u:p@ss@mythbox:6544/a@b/1001_a.mpg", MYTH_PATH_NAME, "mythbox", 6544, "1001_a.mpg"},
        {"myth://192.0.2.7:6543/1001_a.mpg", MYTH_PATH_ADDRESS, "192.0.2.7", 6543, "1001_a.mpg"},
        {"myth://[fd00::7]:6543/1001_a.mpg", MYTH_PATH_ADDRESS, "[fd00::7]", 6543, "1001_a.mpg"},
        {"myth://[fd00::7]/1001_a.mpg", MYTH_PATH_ADDRESS, "[fd00::7]", 0, "1001_a.mpg"},
        {"myth://999.1.2.3/1001_a.mpg", MYTH_PATH_NAME, "999.1.2.3", 0, "1001_a.mpg"},
        {"myth://fd00::7:6543/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://[nonsense]/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://[fd00::7/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://[fd00::7]x/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth:///1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://:6543/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://mythbox:/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://mythbox:0/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://mythbox:65536/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://mythbox:4295001371/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://mythbox:65ab/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://mythbox:+80/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        /* a MythTV host name that no resolver takes is still a backend's name */
        {"myth://" + long_label + ":6544/1001_a.mpg", MYTH_PATH_NAME, long_label, 6544, "1001_a.mpg"},
        {"myth://" + std::string(255, 'w') + "/1001_a.mpg", MYTH_PATH_NAME, std::string(255, 'w'), 0,
         "1001_a.mpg"},
        {"myth://" + std::string(256, 'w') + "/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://-1/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://ev\x1bil/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://my box/1001_a.mpg", MYTH_PATH_UNUSABLE, "", 0, "1001_a.mpg"},
        {"myth://mythbox", MYTH_PATH_NO_FILE, "", 0, ""},
        {"myth://mythbox/", MYTH_PATH_NO_FILE, "", 0, ""},
        {"myth://mythbox/dir/", MYTH_PATH_NO_FILE, "", 0, ""},
        {"myth://mythbox/..", MYTH_PATH_NO_FILE, "", 0, ""},
        {"myth://mythbox/a b.mpg", MYTH_PATH_NO_FILE, "", 0, ""},
        {"myth://", MYTH_PATH_NO_FILE, "", 0, ""},
        {"1001_a.mpg", MYTH_PATH_FILE, "", 0, "1001_a.mpg"},
        {"/var/lib/mythtv/recordings/1001_a.ts", MYTH_PATH_FILE, "", 0, "1001_a.ts"},
        {"rec/../1001_a.mpg", MYTH_PATH_FILE, "", 0, "1001_a.mpg"},
        {"file:///etc/passwd", MYTH_PATH_FILE, "", 0, "passwd"},
        {"http://other-host/1001_a.mpg", MYTH_PATH_FILE, "", 0, "1001_a.mpg"},
        {"myth:/mythbox/1001_a.mpg", MYTH_PATH_FILE, "", 0, "1001_a.mpg"},
        {"file not found", MYTH_PATH_NO_FILE, "", 0, ""},
        {"", MYTH_PATH_NO_FILE, "", 0, ""},
        {"../..", MYTH_PATH_NO_FILE, "", 0, ""},
    };
    for (const auto &r : rows) {
        myth_path_t p;
        myth_SplitPathName(r.path.c_str(), &p);
        EXPECT_EQ(p.i_kind, r.kind) << r.path;
        // The host is a pointer with a length and is compared by that length, not up to a
        // terminator; the file name is read as a terminated string. Either pointer may be null,
        // which counts as empty here.
        EXPECT_EQ(p.psz_host != nullptr ? std::string(p.psz_host, p.i_host) : std::string(), r.host)
            << r.path;
        EXPECT_EQ(p.i_port, r.port) << r.path;
        EXPECT_EQ(p.psz_file != nullptr ? std::string(p.psz_file) : std::string(), r.file)
            << r.path;
    }
    myth_path_t p;
    myth_SplitPathName(nullptr, &p);
    EXPECT_EQ(p.i_kind, MYTH_PATH_NO_FILE) << "null";
}

/* ---- the look-up ---- */


/* The configured backend "master-box": QUERY_HOSTNAME gives its name (or
 * `self`), QUERY_SETTING "<host> <name>" the value of the table, "-1" for
 * what the table lacks. */
class BackendsTest : public HostTest {
protected:
    // To be called before the first find of a test. A failed ASSERT leaves only this function, so
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void serve(std::map<std::string, std::string> settings, std::string self = "master-box")
    {
        ASSERT_TRUE(backend.ok());
        // The table and the name are captured by copy because the handler goes on answering after
        // serve has returned.
        backend.handler([settings, self](int, const std::string &p) {
            if (p == "QUERY_HOSTNAME")
                return script::reply(self);
            const std::string head = "QUERY_SETTING ";
            if (p.compare(0, head.size(), head) == 0) {
                // The key is the rest of the question, such as "slave-a BackendServerAddr", and is
                // matched exactly. A name asked in another case would therefore find nothing,
                // which lets a test see whether the client answered from its cache.
                auto it = settings.find(p.substr(head.size()));
                return script::reply(it != settings.end() ? it->second : "-1");
            }
            return script::reply("UNKNOWN_COMMAND");
        });
        fd = connect_to(backend);
        ASSERT_GT(fd, 0);
        myth_backends_Init(&backends, obj, fd, "127.0.0.1", 40000);
    }
    void TearDown() override
    {
        if (fd > 0)
            closesocket(fd);
        HostTest::TearDown();
    }
    /* Find, with its result checked; the answer. */
    myth_backend_t find(const char *psz_name, int i_hint = 0)
    {
        // EXPECT does not stop the test, so after a failed Find the caller compares zeros and not
        // stale stack memory.
        myth_backend_t where;
        memset(&where, 0, sizeof(where));
        EXPECT_EQ(myth_backends_Find(&backends, psz_name, i_hint, &where), 0) << psz_name;
        return where;
    }
    /* What the client sent, once it has sent n frames. */
    std::vector<std::string> sent(size_t n)
    {
        // The whole transcript is returned and not just the first n frames, so a question too many
        // that has arrived makes the comparison fail.
        EXPECT_TRUE(backend.wait_frames(0, n));
        return backend.transcript(0);
    }
    // The questions for a name whose settings hold no address. Pass false for b_port when the
    // resolver does not know the name either: the look-up then ends at the configured backend,
    // which has its own port, and BackendServerPort is not asked.
    static std::vector<std::string> asked_about(const std::string &host, bool b_port = true)
    {
        std::vector<std::string> out = {"QUERY_SETTING " + host + " BackendServerAddr",
                                        "QUERY_SETTING " + host + " BackendServerIP",
                                        "QUERY_SETTING " + host + " BackendServerIP6"};
        if (b_port)
            out.push_back("QUERY_SETTING " + host + " BackendServerPort");
        return out;
    }

    script::Backend backend;
    int fd = -1;
    // Not set up by the fixture: serve, or the test itself, must run myth_backends_Init before
    // find is used.
    myth_backends_t backends;
};

void expect_where(const myth_backend_t &w, myth_backend_via_e via, const std::string &host,
                  int port, const std::string &label)
{
    EXPECT_EQ(w.i_via, via) << label;
    EXPECT_EQ(std::string(w.sz_host), host) << label;
    EXPECT_EQ(w.i_port, port) << label;
}

/* The address settings are asked in order up to the first address, then the
 * port; each name once, whatever its case. */
TEST_F(BackendsTest, SettingsInOrderOncePerName)
{
    Resolver resolver;
    ASSERT_NO_FATAL_FAILURE(serve({{"slave-a BackendServerAddr", "192.0.2.10"},
                                   {"slave-a BackendServerPort", "6550"},
                                   {"slave-b BackendServerIP", "192.0.2.11"},
                                   {"slave-c BackendServerIP6", "fd00::11"},
                                   {"slave-c BackendServerPort", "6551"}}));
    expect_where(find("slave-a"), MYTH_VIA_SETTING, "192.0.2.10", 6550, "by BackendServerAddr");
    // Differs from the first call in case and in the hint. The answer must come from the cache,
    // and the port of the settings, 6550, wins over the hint of 7000.
    expect_where(find("SLAVE-A", 7000), MYTH_VIA_SETTING, "192.0.2.10", 6550, "asked again");
    // BackendServerAddr answers "-1" and BackendServerIP gives the address, so BackendServerIP6 is
    // skipped. The port is still asked; its "-1" lets the hint of 6549 stand.
    expect_where(find("slave-b", 6549), MYTH_VIA_SETTING, "192.0.2.11", 6549,
                 "by BackendServerIP, the port of the path name");
    expect_where(find("slave-c"), MYTH_VIA_SETTING, "[fd00::11]", 6551, "by BackendServerIP6");
    // One question for the backend's name, then two, three and four for the three names: ten
    // frames. The second find of slave-a adds none.
    const std::vector<std::string> want = {
        "QUERY_HOSTNAME",
        "QUERY_SETTING slave-a BackendServerAddr",
        "QUERY_SETTING slave-a BackendServerPort",
        "QUERY_SETTING slave-b BackendServerAddr",
        "QUERY_SETTING slave-b BackendServerIP",
        "QUERY_SETTING slave-b BackendServerPort",
        "QUERY_SETTING slave-c BackendServerAddr",
        "QUERY_SETTING slave-c BackendServerIP",
        "QUERY_SETTING slave-c BackendServerIP6",
        "QUERY_SETTING slave-c BackendServerPort",
    };
    EXPECT_EQ(sent(want.size()), want);
    EXPECT_TRUE(resolver.asked().empty());
}

/* Without an address in the settings, the resolver; without that, the
 * configured backend. The configured backend's own names need no
 * question. */
TEST_F(BackendsTest, FallBacks)
{
    Resolver resolver({{"known.example", true}});
    ASSERT_NO_FATAL_FAILURE(serve({{"known.example BackendServerPort", "6560"}}));
    expect_where(find("127.0.0.1"), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000,
                 "the configured host");
    // The configured host is compared before the backend is asked for its name, so not even
    // QUERY_HOSTNAME has been sent yet.
    EXPECT_EQ(backend.transcript(0).size(), 0u) << "the configured host needs no question";
    // This sends QUERY_HOSTNAME and matches the reply "master-box" without regard to case; no
    // setting is asked for.
    expect_where(find("Master-Box"), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000,
                 "the name the backend gives itself");
    // The three address settings fail, the resolver knows the name, and only then is the port
    // asked. Its 6560 wins over the hint of 6555.
    expect_where(find("known.example", 6555), MYTH_VIA_RESOLVER, "known.example", 6560,
                 "a name the resolver knows, the port of the settings");
    // The hint of 6555 is dropped, because it belongs to the named host and not to the configured
    // backend that stands in for it.
    expect_where(find("gone.example", 6555), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000,
                 "a name nobody knows");
    expect_where(find("gone.example"), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000, "again");
    std::vector<std::string> want = {"QUERY_HOSTNAME"};
    for (const std::string &q : asked_about("known.example"))
        want.push_back(q);
    for (const std::string &q : asked_about("gone.example", false))
        want.push_back(q);
    EXPECT_EQ(sent(want.size()), want);
    // gone.example was looked up twice but resolved once, so a failed placement is cached as well.
    const std::map<std::string, int> resolved = {{"known.example", 1}, {"gone.example", 1}};
    EXPECT_EQ(resolver.asked(), resolved);
    EXPECT_EQ(myth_backends_Self(&backends, "master-box"), MYTH_SELF_YES);
    EXPECT_EQ(myth_backends_Self(&backends, "slave"), MYTH_SELF_NO);
    EXPECT_EQ(backend.transcript(0).size(), want.size()) << "the name is asked once";
}

/* Settings that are no numeric address are never taken for one, whatever
 * they hold; a port that is none gives the path name's port. */
TEST_F(BackendsTest, AnswersThatAreNoAddress)
{
    const struct {
        const char *name;
        std::string value;
    } addresses[] = {
        {"a host name", "slave.example"},
        {"localhost", "localhost"},
        {"two words", "192.0.2.1 6543"},
        {"with a port", "192.0.2.1:6543"},
        {"unspecified", "0.0.0.0"},
        {"unspecified IPv6", "::"},
        {"out of range", "999.0.0.1"},
        {"escape sequence", "192.0.2.1\x1b]0;x\x07"},
        {"empty", ""},
        {"too long to keep", std::string(200, '1')},
        {"half a bracket", "[::1"},
        {"a zone", "fe80::1%eth0"},
        {"the backend's refusal", "UNKNOWN_COMMAND"},
    };
    for (const auto &a : addresses) {
        SCOPED_TRACE(a.name);
        Resolver resolver;
        const std::string value = a.value;
        myth_backend_t where;
        // The same reply goes to all three address settings, so each of them has to refuse it
        // before the look-up falls through.
        ASSERT_TRUE(find_slave(obj, [value](const std::string &) { return script::reply(value); },
                               6543, &where));
        expect_where(where, MYTH_VIA_CONFIGURED, "127.0.0.1", 40000, a.name);
        // The resolver is asked for "slave" and nothing else. A setting such as "slave.example" or
        // "localhost" is thus not passed on to be resolved.
        EXPECT_EQ(resolver.asked(), (std::map<std::string, int>{{"slave", 1}}));
    }

    const struct {
        const char *name;
        const char *value;
        int port;
    } ports[] = {
        {"a port", "6550", 6550},       {"zero", "0", 6549},         {"above 65535", "65536", 6549},
        {"negative", "-5", 6549},       {"trailing text", "6543x", 6549},
        {"wraps modulo 2^32", "4295001371", 6549},
        {"blank first", " 6543", 6549}, {"not set", "-1", 6549},     {"empty", "", 6549},
    };
    for (const auto &p : ports) {
        SCOPED_TRACE(p.name);
        Resolver resolver;
        const std::string value = p.value;
        myth_backend_t where;
        // The first address setting already gives an address, so value is only sent in reply to
        // the port question. Whatever is no port from 1 to 65535 must leave the hint, 6549; the
        // wrapping number would otherwise come out as 34075.
        ASSERT_TRUE(find_slave(obj,
                               [value](const std::string &q) {
                                   return script::reply(q == "QUERY_SETTING slave BackendServerAddr"
                                                            ? "192.0.2.5"
                                                            : value);
                               },
                               6549, &where));
        expect_where(where, MYTH_VIA_SETTING, "192.0.2.5", p.port, p.name);
    }
    /* no hint: the default port */
    script::Backend b;
    ASSERT_TRUE(b.ok());
    b.handler([](int, const std::string &q) {
        return script::reply(q == "QUERY_SETTING slave BackendServerAddr" ? "192.0.2.5" : "-1");
    });
    int fd_b = net_ConnectTCP(obj, b.host().c_str(), b.port());
    ASSERT_GT(fd_b, 0);
    myth_backends_t bs;
    myth_backends_Init(&bs, obj, fd_b, "127.0.0.1", 40000);
    myth_backend_t where;
    // A hint of 0 means that the path name had no port, which is also what myth_SplitPathName
    // reports then. With no port in the settings either, 6543 is used.
    ASSERT_EQ(myth_backends_Find(&bs, "slave", 0, &where), 0);
    expect_where(where, MYTH_VIA_SETTING, "192.0.2.5", 6543, "no hint");
    closesocket(fd_b);
}

/* A MythTV host name that is no name a resolver takes (a label of 64
 * bytes, a name of 255) is placed by the settings like any other, and is
 * never looked up. */
TEST_F(BackendsTest, NamesNoResolverTakesArePlacedBySettings)
{
    Resolver resolver;
    // DNS allows 63 bytes for a label and 253 for a name written as text, so both of these are
    // beyond the resolver while still within the 255 bytes a MythTV host name may have.
    const std::string label(64, 'm'), longest(255, 'w');
    ASSERT_NO_FATAL_FAILURE(serve({{label + " BackendServerIP", "192.0.2.20"},
                                   {label + " BackendServerPort", "6552"}}));
    expect_where(find(label.c_str()), MYTH_VIA_SETTING, "192.0.2.20", 6552, "placed");
    expect_where(find(longest.c_str(), 6553), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000,
                 "not placed, not looked up");
    // BackendServerIP gives the address of the first name, so its BackendServerIP6 question is
    // left out of the expected list. The second name gets all three address questions and, being
    // unplaced, no port question.
    std::vector<std::string> want = {"QUERY_HOSTNAME"};
    for (const std::string &q : asked_about(label))
        if (q.find("BackendServerIP6") == std::string::npos)
            want.push_back(q);
    for (const std::string &q : asked_about(longest, false))
        want.push_back(q);
    EXPECT_EQ(sent(want.size()), want);
    EXPECT_TRUE(resolver.asked().empty());
}

/* Text that is no MythTV host name is neither sent nor looked up; names
 * beyond the bound are not asked about. */
TEST_F(BackendsTest, WhatIsNeverAsked)
{
    Resolver resolver;
    ASSERT_NO_FATAL_FAILURE(serve({}));
    // A blank would split the words of QUERY_SETTING and "[]:[]" the fields of the message, so
    // such names must be stopped before a question is built. The one of 256 bytes is just past the
    // bound.
    for (const std::string &name : {std::string("ev\x1bil"), std::string("my box"),
                                    std::string(""), std::string(256, 'm'), std::string("-1"),
                                    std::string(".hidden"), std::string("a[]:[]b"),
                                    std::string("host:6543")}) {
        expect_where(find(name.c_str()), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000, name);
    }
    myth_backend_t where;
    EXPECT_EQ(myth_backends_Find(&backends, nullptr, 0, &where), 0);
    EXPECT_EQ(where.i_via, MYTH_VIA_CONFIGURED);
    // Not even QUERY_HOSTNAME went out: a name is checked before the backend is asked anything.
    EXPECT_TRUE(backend.transcript(0).empty());
    EXPECT_TRUE(resolver.asked().empty());

    // Two names more than the table holds. The refused names above must not have taken up entries,
    // or fewer than MYTH_BACKENDS_MAX of these would be asked about.
    for (int i = 0; i < MYTH_BACKENDS_MAX + 2; i++) {
        const std::string name = "host" + std::to_string(i);
        expect_where(find(name.c_str()), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000, name);
    }
    /* QUERY_HOSTNAME, then three address settings for each of 16 names */
    std::vector<std::string> got = sent(1 + 3 * MYTH_BACKENDS_MAX);
    EXPECT_EQ(got.size(), (size_t)(1 + 3 * MYTH_BACKENDS_MAX));
    EXPECT_EQ(resolver.asked().size(), (size_t)MYTH_BACKENDS_MAX);
    // Counting starts at host0, so host16 is the seventeenth name and the first without an entry.
    // It gets the configured backend without a question or a resolver call.
    EXPECT_EQ(resolver.asked().count("host16"), 0u);
    EXPECT_EQ(backends.i_count, MYTH_BACKENDS_MAX);
}

/* A backend that cannot say its name, or gives none: nothing is the
 * configured backend but its configured host; the questions go on. */
TEST_F(BackendsTest, ABackendThatCannotSayItsName)
{
    for (const char *psz_self : {"UNKNOWN_COMMAND", "box\x1b]0;x", "", "-1"}) {
        SCOPED_TRACE(psz_self);
        Resolver resolver;
        script::Backend b;
        ASSERT_TRUE(b.ok());
        const std::string self = psz_self;
        b.handler([self](int, const std::string &q) {
            if (q == "QUERY_HOSTNAME")
                return script::reply(self);
            return script::reply(q == "QUERY_SETTING mythbox BackendServerAddr" ? "192.0.2.9"
                                                                               : "-1");
        });
        int fd_b = net_ConnectTCP(obj, b.host().c_str(), b.port());
        ASSERT_GT(fd_b, 0);
        myth_backends_t bs;
        myth_backends_Init(&bs, obj, fd_b, "127.0.0.1", 40000);
        // Without a usable name the answer is unknown and not no, because "mythbox" might be this
        // very backend. The configured host needs no name to be recognised.
        EXPECT_EQ(myth_backends_Self(&bs, "mythbox"), MYTH_SELF_UNKNOWN);
        EXPECT_EQ(myth_backends_Self(&bs, "127.0.0.1"), MYTH_SELF_YES);
        myth_backend_t where;
        ASSERT_EQ(myth_backends_Find(&bs, "mythbox", 0, &where), 0);
        expect_where(where, MYTH_VIA_SETTING, "192.0.2.9", 6543, psz_self);
        // Three frames: the host name, BackendServerAddr and BackendServerPort. Self and Find both
        // need the backend's name, yet the count below must be 1, so an unusable reply is
        // remembered and not asked for again.
        EXPECT_TRUE(b.wait_frames(0, 3));
        std::vector<std::string> t = b.transcript(0);
        EXPECT_EQ(std::count(t.begin(), t.end(), "QUERY_HOSTNAME"), 1) << "asked once";
        closesocket(fd_b);
    }
}

/* Without a connection, or once it is lost, nobody is asked: the resolver,
 * then the configured backend. */
TEST_F(BackendsTest, NoConnectionToAsk)
{
    Resolver resolver({{"known.example", true}});
    myth_backends_Init(&backends, obj, MYTH_NO_SOCKET, "[::1]", 6543);
    // No port can be asked for without a connection, so the hint of 6544 is used.
    expect_where(find("known.example", 6544), MYTH_VIA_RESOLVER, "known.example", 6544, "known");
    expect_where(find("gone.example"), MYTH_VIA_CONFIGURED, "[::1]", 6543, "gone");
    EXPECT_EQ(myth_backends_Self(&backends, "gone.example"), MYTH_SELF_UNKNOWN);

    ASSERT_TRUE(backend.ok());
    // The backend closes the connection in place of answering the second question. Unlike a
    // cancelled look-up, a lost connection is no failure: Find still returns 0 with a fall-back.
    backend.script(0, {script::expect("QUERY_HOSTNAME", script::reply("master-box")),
                       script::expect("QUERY_SETTING slave-a BackendServerAddr",
                                      script::close_before())});
    fd = connect_to(backend);
    ASSERT_GT(fd, 0);
    // Starting again drops what the first half cached, so known.example has to be placed anew
    // below.
    myth_backends_Init(&backends, obj, fd, "127.0.0.1", 40000);
    expect_where(find("slave-a"), MYTH_VIA_CONFIGURED, "127.0.0.1", 40000, "lost at the first");
    expect_where(find("known.example"), MYTH_VIA_RESOLVER, "known.example", 6543,
                 "after the loss");
    EXPECT_TRUE(backend.wait_scripts_done());
    /* what is written after the close fails, or reaches no one */
    EXPECT_LE(backend.transcript(0).size(), 3u);
}

/* What a cancelled look-up leaves: nothing kept, a failure at once. */
struct CancelRun {
    myth_backends_t *p_backends;
    // Starts at 1, so a thread that stored nothing is not taken for a success, which is 0. It is
    // written on one thread and read on another.
    std::atomic<int> result{1};
};

void *FindOnThread(void *data)
{
    CancelRun *run = (CancelRun *)data;
    myth_backend_t where;
    run->result = myth_backends_Find(run->p_backends, "slave-a", 0, &where);
    return nullptr;
}

TEST_F(BackendsTest, CancelledDuringAQuestion)
{
    // Replaces the fixture's limit of 2 seconds. With that one the read would time out by itself
    // within the 5 seconds allowed below, and the test would pass even if cancelling did nothing.
    zh_network_timeout(20000, 20000);
    Resolver resolver;
    ASSERT_TRUE(backend.ok());
    backend.script(0, {script::expect("QUERY_HOSTNAME", script::reply("master-box")),
                       script::expect("QUERY_SETTING slave-a BackendServerAddr", script::silent())});
    fd = connect_to(backend);
    ASSERT_GT(fd, 0);
    myth_backends_Init(&backends, obj, fd, "127.0.0.1", 40000);
    CancelRun run;
    run.p_backends = &backends;
    zem_thread_t thread;
    ASSERT_EQ(zem_clone(&thread, FindOnThread, &run, 0), 0);
    // The second frame is the question that gets no answer. Waiting for it makes sure the cancel
    // strikes while Find waits for the reply, not before it has begun.
    ASSERT_TRUE(backend.wait_frames(0, 2));
    auto t0 = std::chrono::steady_clock::now();
    zem_cancel(thread);
    // The thread works on backends and run, both owned by the test, so it must have ended before
    // either is read or destroyed.
    zem_join(thread, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(run.result.load(), ZEM_EGENERIC);
    // An entry kept here would make later look-ups repeat an answer that was never completed.
    EXPECT_EQ(backends.i_count, 0) << "nothing kept";
    EXPECT_TRUE(resolver.asked().empty());
}

}  // namespace
