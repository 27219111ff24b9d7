/*
 * test_connect.cpp: one connection to a backend: connect, addresses, version
 * negotiation with its single retry, and the playback or file-transfer
 * announcement, with the exact log lines and levels, what is left in the
 * protocol state, and that every socket opened on a failure path is closed.
 */
#include "proto_helpers.h"
#include "zem_memo.h"

#include <fcntl.h>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace proto_test;

namespace {

using Messages = std::vector<std::pair<int, std::string>>;

// {host} and {port} stay as placeholders in the tables because the port is known only once a
// backend is running; expand() fills them in for each row.
const std::pair<int, std::string> kConnecting = {ZEM_MSG_DBG, "Connecting to {host}:{port}..."};
const std::pair<int, std::string> kConnected = {ZEM_MSG_DBG, "Connected"};

// Pairs a text with its level in the form plugin_messages() returns, so a row can list its
// expected log as plain values.
std::pair<int, std::string> info(const std::string &s)
{
    return {ZEM_MSG_INFO, s};
}
std::pair<int, std::string> err(const std::string &s)
{
    return {ZEM_MSG_ERR, s};
}

// One row for Connect::run: what is scripted, and all that must hold afterwards. The last two
// members have defaults, so rows that reach the address step leave them out; new members without a
// default would have to go before them, in the order the initialisers use.
struct ConnectCase {
    std::string name;
    bool data;                 /* a data connection (file transfer) */
    const char *path;          /* the URL's path, or null */
    // The version in the record before the call, and so the first one offered.
    int start_version;
    // One inner list per connection, in order. Their number is also the number of connections the
    // client must make, so {{}} means a connection on which nothing is exchanged, and a missing or
    // surplus retry fails the row.
    std::vector<std::vector<script::Step>> conns; /* frames may hold {local} {host} {port} */
    bool success;
    // Checked after failures too. When 56 and then 63 are refused and the last refusal names 64,
    // the record ends at 64 although 64 was never offered.
    int final_version;
    // The complete log, in order and with levels; an additional line fails the row as well.
    Messages messages;         /* may hold {host} {port} */
    // Remains "unset" if the call did not get as far as storing an id, which differs from the
    // empty id stored when the reply is a bare OK.
    const char *id;            /* the transfer id afterwards */
    uint64_t size;             /* info.i_size afterwards */
    // Counted from 1, starting with the first host network call made inside myth_Connect.
    long net_fault;            /* makes that host network call fail; 0: none */
    const char *remote = "127.0.0.1"; /* the addresses afterwards */
    const char *local = "127.0.0.1";
};

// {local} is the client's own address as the socket reports it.
const char *const kPlayback = "ANN Playback ZEM_{local} 0";
const char *const kTransfer = "ANN FileTransfer ZEM_{local}[]:[]myth://{host}:{port}/file.mpg[]:[]Default";
/* From 60 element 0 adds write mode 0, read-ahead 0 and a 2000 ms timeout. */
const char *const kTransferWords =
    "ANN FileTransfer ZEM_{local} 0 0 2000[]:[]myth://{host}:{port}/file.mpg[]:[]Default";

/* The announcement a client of that version sends, and the backend's reply
 * with a transfer id and a size below 2^32 in that version's form: two
 * halves up to 65, one field from 66. */
std::string transfer_of(int version)
{
    // 23056 is larger than 60 as a number but uses the old form, so it is excluded by name; a
    // plain comparison would give it the three extra words.
    return version >= 60 && version != 23056 ? kTransferWords : kTransfer;
}
std::string transfer_reply(int version, const std::string &id, const std::string &size)
{
    // The same exception applies to the size. For id 12 and size 300, version 66 gives OK, 12, 300
    // and version 65 gives OK, 12, 0, 300, the 0 being the high half.
    if (version >= 66 && version != 23056)
        return "OK[]:[]" + id + "[]:[]" + size;
    return "OK[]:[]" + id + "[]:[]0[]:[]" + size;
}

std::vector<ConnectCase> connect_cases()
{
    using script::close_before;
    using script::close_in_payload;
    using script::expect;
    using script::refuse;
    using script::reply;
    const Messages accept56 = {kConnecting, kConnected, info("MythBackend is Protocol Version 56")};
    return {
        {"accepted at 56, playback announced", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")), expect(kPlayback, reply("OK"))}},
         true, 56, accept56, "unset", 0, 0},
        {"accepted word and OK are compared on their prefixes", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPTED[]:[]56")),
           expect(kPlayback, reply("OKAY"))}},
         true, 56, accept56, "unset", 0, 0},
        /* An acceptance naming another version than the one offered is not
         * trusted: the backend never saw that version's token, and taking
         * its word would pick the forms of every later exchange from a
         * version nobody agreed on. It is a refusal naming that version,
         * which the negotiation offers next with its token. */
        {"an acceptance of another version is a refusal naming it", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]63"))},
          {expect("MYTH_PROTO_VERSION 63 3875641D", reply("ACCEPT[]:[]63")),
           expect(kPlayback, reply("OK"))}},
         true, 63,
         {kConnecting, kConnected, info("MythBackend accepted protocol version 63, not the 56 offered"),
          info("Changing version to 63"), kConnecting, kConnected,
          info("MythBackend is Protocol Version 63")},
         "unset", 0, 0},
        {"a bare acceptance names no version: one attempt", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT"))}}, false, 56,
         {kConnecting, kConnected, err("MythBackend accepted protocol version , not the 56 offered")},
         "unset", 0, 0},
        {"an acceptance of another version on the last offer fails", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]63"))},
          {expect("MYTH_PROTO_VERSION 63 3875641D", reply("ACCEPT[]:[]56"))}},
         false, 56,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 63, we are expecting 56"),
          info("Changing version to 63"), kConnecting, kConnected,
          err("MythBackend accepted protocol version 56, not the 63 offered"),
          info("Changing version to 56")},
         "unset", 0, 0},
        {"an acceptance of an unknown version fails", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]9999"))}}, false, 56,
         {kConnecting, kConnected, err("MythBackend accepted protocol version 9999, not the 56 offered"),
          err("MythBackend speaks protocol version 9999, which is newer than this plug-in knows (it speaks up to 91)")},
         "unset", 0, 0},
        {"refused at 56, accepted at the server's 63", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]63"))},
          {expect("MYTH_PROTO_VERSION 63 3875641D", reply("ACCEPT[]:[]63")),
           expect(kPlayback, reply("OK"))}},
         true, 63,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 63, we are expecting 56"),
          info("Changing version to 63"), kConnecting, kConnected,
          info("MythBackend is Protocol Version 63")},
         "unset", 0, 0},
        {"refused naming 56: retried at 56", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]56"))},
          {expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")), expect(kPlayback, reply("OK"))}},
         true, 56,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 56, we are expecting 56"),
          info("Changing version to 56"), kConnecting, kConnected,
          info("MythBackend is Protocol Version 56")},
         "unset", 0, 0},
        {"refused naming 50: one attempt", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]50"))}}, false, 56,
         {kConnecting, kConnected,
          err("MythBackend Protocol mismatch, server is 50, we are expecting 56")},
         "unset", 0, 0},
        {"refused naming 55: one attempt", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("REJECT[]:[]55"))}}, false, 56,
         {kConnecting, kConnected,
          err("MythBackend Protocol mismatch, server is 55, we are expecting 56")},
         "unset", 0, 0},
        {"refused twice: 63, then 64", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]63"))},
          {expect("MYTH_PROTO_VERSION 63 3875641D", refuse("REJECT[]:[]64"))}},
         false, 64,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 63, we are expecting 56"),
          info("Changing version to 63"), kConnecting, kConnected,
          err("MythBackend Protocol mismatch, server is 64, we are expecting 63"),
          info("Changing version to 64")},
         "unset", 0, 0},
        {"refusal without a version", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("REJECT"))}}, false, 56,
         {kConnecting, kConnected,
          err("MythBackend Protocol mismatch, server is , we are expecting 56")},
         "unset", 0, 0},
        {"a version other than 56 is offered with its token", false, "file.mpg", 63,
         {{expect("MYTH_PROTO_VERSION 63 3875641D", reply("ACCEPT[]:[]63")),
           expect(kPlayback, reply("OK"))}},
         true, 63, {kConnecting, kConnected, info("MythBackend is Protocol Version 63")}, "unset",
         0, 0},
        {"playback announcement refused", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kPlayback, reply("ERROR[]:[]no"))}},
         false, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          err("Some error occured while announcing")},
         "unset", 0, 0},
        {"no reply to the version offer", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", close_before())}}, false, 56,
         {kConnecting, kConnected}, "unset", 0, 0},
        {"reply to the announcement cut short", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kPlayback, close_in_payload("OK", 1))}},
         false, 56, accept56, "unset", 0, 0},
        {"file transfer with a negative low half", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kTransfer, reply("OK[]:[]123[]:[]1[]:[]-2"))}},
         true, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          info("Stream starting 8589934590 B")},
         "123", UINT64_C(8589934590), 0},
        {"file transfer: id cut to nine", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kTransfer, reply("OK[]:[]123456789012[]:[]0[]:[]5500000"))}},
         true, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          info("Stream starting 5500000 B")},
         "123456789", 5500000, 0},
        {"file transfer: low half all ones", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kTransfer, reply("OK[]:[]7[]:[]0[]:[]-1"))}},
         true, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          info("Stream starting 4294967295 B")},
         "7", UINT64_C(4294967295), 0},
        {"file transfer: OK alone gives size 0 and an empty id", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")), expect(kTransfer, reply("OK"))}},
         true, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          info("Stream starting 0 B")},
         "", 0, 0},
        {"file transfer without a path sends an empty file name", true, nullptr, 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect("ANN FileTransfer ZEM_{local}[]:[]myth://{host}:{port}/[]:[]Default",
                  reply("OK[]:[]5[]:[]0[]:[]10"))}},
         true, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          info("Stream starting 10 B")},
         "5", 10, 0},
        {"file transfer: an id that is not a number is refused", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kTransfer, reply("OK[]:[]12 3[]:x[]:[]0[]:[]5"))}},
         false, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          err("the backend's file transfer id is not a number")},
         "unset", 0, 0},
        {"file transfer: an id with a separator cut off is refused", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kTransfer, reply("OK[]:[]123456[]:x[]:[]0[]:[]5"))}},
         false, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          err("the backend's file transfer id is not a number")},
         "unset", 0, 0},
        {"file transfer refused", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
           expect(kTransfer, reply("ERROR[]:[]1[]:[]0[]:[]10"))}},
         false, 56,
         {kConnecting, kConnected, info("MythBackend is Protocol Version 56"),
          err("Some error occured while trying to stream")},
         "unset", 0, 0},
        {"file transfer after a refusal, on the second connection", true, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]64"))},
          {expect("MYTH_PROTO_VERSION 64 8675309J", reply("ACCEPT[]:[]64")),
           expect(kTransferWords, reply("OK[]:[]42[]:[]0[]:[]1000"))}},
         true, 64,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 64, we are expecting 56"),
          info("Changing version to 64"), kConnecting, kConnected,
          info("MythBackend is Protocol Version 64"), info("Stream starting 1000 B")},
         "42", 1000, 0},
        /* host network calls in order: connect, two address texts, the write */
        {"peer address text fails", false, "file.mpg", 56, {{}}, false, 56,
         {kConnecting, kConnected}, "unset", 0, 2, "none", "none"},
        {"local address text fails", false, "file.mpg", 56, {{}}, false, 56,
         {kConnecting, kConnected}, "unset", 0, 3, "127.0.0.1", "none"},
        {"version offer cannot be sent", false, "file.mpg", 56, {{}}, false, 56,
         {kConnecting, kConnected, err("failed to send command"),
          err("failed to introduce ourselves")},
         "unset", 0, 4},
    };
}

// Fixture for the handshake tests. Tests that fit the table go through run(); the others build
// their own backend and take just the record from fresh_sys().
class Connect : public HostTest {
protected:
    void run(const ConnectCase &c);
    // Fills the record with marker texts that no connection produces, so a test can tell a field
    // left untouched from one that was written, even one written as empty.
    static myth_sys_t fresh_sys(int version)
    {
        myth_sys_t sys;
        // Must come before the assignments, which it would otherwise wipe out.
        memset(&sys, 0, sizeof(sys));
        sys.myth_proto_version = version;
        strcpy(sys.file_transfer_id, "unset");
        strcpy(sys.sz_remote_ip, "none");
        strcpy(sys.sz_local_ip, "none");
        return sys;
    }
};

// Works on its own copy, so the table row keeps its placeholders. The port differs for each
// backend, which is why this cannot be done once for the whole table.
std::vector<script::Step> expand(std::vector<script::Step> steps, const std::string &host, int port)
{
    for (script::Step &s : steps) {
        // The scripted backends of these rows listen on the IPv4 loopback, so the client's end of
        // the connection has that address as well.
        s.text = subst(s.text, "{local}", "127.0.0.1");
        s.text = subst(s.text, "{host}", host);
        s.text = subst(s.text, "{port}", std::to_string(port));
    }
    return steps;
}

// The same for the expected log. {local} is not replaced because no expected line contains it.
Messages expand(Messages m, const std::string &host, int port)
{
    for (auto &line : m) {
        line.second = subst(line.second, "{host}", host);
        line.second = subst(line.second, "{port}", std::to_string(port));
    }
    return m;
}

/* Plays one row: a backend scripted per connection, a fresh record, one
 * call, then every outcome the row names and that no socket stays open. */
void Connect::run(const ConnectCase &c)
{
    /* Each row is a first contact: nothing remembered of an earlier row's
     * backend, whose port this one's may reuse. */
    zh_memo_clear();
    zh_messages_clear();
    access->info.i_size = 0;
    script::Backend backend;
    ASSERT_TRUE(backend.ok()) << "row: " << c.name;
    const std::string host = backend.host();
    for (std::size_t i = 0; i < c.conns.size(); i++)
        backend.script((int)i, expand(c.conns[i], host, backend.port()));
    UrlGuard g;
    std::string text = host + ":" + std::to_string(backend.port());
    if (c.path != nullptr)
        text += std::string("/") + c.path;
    ASSERT_EQ(parseURL(&g.url, text.c_str()), 0) << "row: " << c.name;

    myth_sys_t sys = fresh_sys(c.start_version);
    zh_fault_net_at(c.net_fault);
    int fd = myth_Connect(obj, &sys, &g.url, c.data);
    zh_fault_net_at(0);
    SocketGuard guard(fd);

    EXPECT_EQ(fd != MYTH_NO_SOCKET, c.success) << "row: " << c.name << ", result " << fd;
    EXPECT_TRUE(fd == MYTH_NO_SOCKET || fd >= 3) << "row: " << c.name << ", result " << fd;
    EXPECT_EQ(sys.myth_proto_version, c.final_version) << "row: " << c.name;
    EXPECT_STREQ(sys.file_transfer_id, c.id) << "row: " << c.name;
    EXPECT_EQ(access->info.i_size, c.size) << "row: " << c.name;
    EXPECT_EQ(plugin_messages(), expand(c.messages, host, backend.port())) << "row: " << c.name;
    EXPECT_STREQ(sys.sz_remote_ip, c.remote) << "row: " << c.name;
    EXPECT_STREQ(sys.sz_local_ip, c.local) << "row: " << c.name;

    EXPECT_TRUE(backend.wait_scripts_done()) << "row: " << c.name;
    EXPECT_EQ(backend.accepted(), (int)c.conns.size()) << "row: " << c.name;
    if (c.success) {
        /* every refused attempt's socket is closed, the last one is ours */
        int last = (int)c.conns.size() - 1;
        for (int i = 0; i < last; i++)
            EXPECT_TRUE(backend.wait_closed_by_client(i)) << "row: " << c.name << ", conn " << i;
        EXPECT_FALSE(backend.closed_by_client(last)) << "row: " << c.name;
        closesocket(fd);
        guard.fd = -1;
    }
    EXPECT_TRUE(backend.wait_all_closed_by_client()) << "row: " << c.name;
    std::vector<std::string> errors = backend.errors();
    EXPECT_TRUE(errors.empty()) << "row: " << c.name << ": " << errors[0];
}

// An ASSERT inside run() leaves only run(), so the rows after a broken one are still played. The
// row name in each message tells them apart.
TEST_F(Connect, HandshakeTable)
{
    for (const ConnectCase &c : connect_cases())
        run(c);
}

/* ---- every protocol version ---- */

/* The tokens as MythTV's releases define them, one per version from 62 on;
 * 56, 23056 and 57 to 61 have none. */
const std::vector<std::pair<int, std::string>> kVersionTokens = {
    {56, ""},
    {57, ""},
    {58, ""},
    {59, ""},
    {60, ""},
    {61, ""},
    {62, "78B5631E"},
    {63, "3875641D"},
    {64, "8675309J"},
    {65, "D2BB94C2"},
    {66, "0C0FFEE0"},
    {67, "0G0G0G0"},
    {68, "90094EAD"},
    {69, "63835135"},
    {70, "53153836"},
    {71, "05e82186"},
    {72, "D78EFD6F"},
    {73, "D7FE8D6F"},
    {74, "SingingPotato"},
    {75, "SweetRock"},
    {76, "FireWilde"},
    {77, "WindMark"},
    {78, "IceBurns"},
    {79, "BasaltGiant"},
    {80, "TaDah!"},
    {81, "MultiRecDos"},
    {82, "IdIdO"},
    {83, "BreakingGlass"},
    {84, "CanaryCoalmine"},
    {85, "BluePool"},
    {86, u8"(ノಠ益ಠ)ノ彡┻━┻"},
    {87, u8"(ノಠ益ಠ)ノ彡┻━┻_No_entiendo!)"},
    {88, "XmasGift"},
    {89, "BuzzKill"},
    {90, "BuzzCut"},
    {91, "BuzzOff"},
    {23056, ""},
};

/* What a client that knows the version sends to offer it. */
std::string offer(int version, const std::string &token)
{
    std::string s = "MYTH_PROTO_VERSION " + std::to_string(version);
    // Without a token there is no trailing blank: 61 gives "MYTH_PROTO_VERSION 61" and 63 gives
    // "MYTH_PROTO_VERSION 63 3875641D".
    return token.empty() ? s : s + " " + token;
}

// The extra error line expected when a refusal names a version the client does not know. The 91 in
// it is the newest entry of kVersionTokens, so both change together when a version is added.
std::string newer(const std::string &server)
{
    return "MythBackend speaks protocol version " + server +
           ", which is newer than this plug-in knows (it speaks up to 91)";
}

// Checks the version lookup without a connection. The table is the test's own list, so a wrong
// token in the client shows here before any handshake is played.
TEST(Versions, KnownVersionsAndTheirTokens)
{
    for (const auto &v : kVersionTokens) {
        std::string row = "version " + std::to_string(v.first);
        EXPECT_TRUE(myth_proto_Known(v.first)) << row;
        const char *token = myth_proto_Token(v.first);
        // A known version without a token must return null and not an empty string. Null alone
        // does not mean unknown, which is why myth_proto_Known is asked separately.
        if (v.second.empty())
            EXPECT_EQ(token, nullptr) << row;
        else
            EXPECT_STREQ(token, v.second.c_str()) << row;
    }
    // The values next to both ends of the run from 56 to 91 and on both sides of 23056, plus the
    // extremes of int, where a lookup that computes an index or compares only one bound would go
    // wrong.
    const struct {
        const char *name;
        int version;
    } unknown[] = {
        {"zero", 0},         {"below the floor", 55}, {"just past the newest", 92},
        {"far past", 100},   {"just below 23056", 23055}, {"just past 23056", 23057},
        {"negative", -56},   {"int min", INT_MIN},  {"int max", INT_MAX},
    };
    for (const auto &u : unknown) {
        EXPECT_FALSE(myth_proto_Known(u.version)) << u.name;
        EXPECT_EQ(myth_proto_Token(u.version), nullptr) << u.name;
    }
}

/* Rows for every known version: a backend that refuses 56 naming it gets
 * exactly the offer with its token on the second connection; a data
 * connection that starts from a settled version makes that offer first. */
std::vector<ConnectCase> version_cases()
{
    using script::expect;
    using script::refuse;
    using script::reply;
    // Each version other than 56 yields two rows, one reaching it through a refusal and one
    // offering it straight away.
    std::vector<ConnectCase> rows;
    for (const auto &v : kVersionTokens) {
        // 56 is the version the first kind of row starts from, so it cannot be the changed one;
        // being refused and accepted at 56 has its own row in connect_cases().
        if (v.first == 56)
            continue;
        const std::string n = std::to_string(v.first);
        // The second connection's script matches only the full offer, so a missing or wrong token
        // fails the row even though the version number is right.
        rows.push_back(
            {"refused at 56, accepted at " + n + " offered with its token", false, "file.mpg", 56,
             {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]" + n))},
              {expect(offer(v.first, v.second), reply("ACCEPT[]:[]" + n)),
               expect(kPlayback, reply("OK"))}},
             true, v.first,
             {kConnecting, kConnected,
              info("MythBackend Protocol mismatch, server is " + n + ", we are expecting 56"),
              info("Changing version to " + n), kConnecting, kConnected,
              info("MythBackend is Protocol Version " + n)},
             "unset", 0, 0});
        // Starting from the version itself, the row allows a single connection. transfer_of() and
        // transfer_reply() choose the form for the version, and the expected size is 300 in both
        // forms.
        rows.push_back({"data connection's first offer of " + n, true, "file.mpg", v.first,
                        {{expect(offer(v.first, v.second), reply("ACCEPT[]:[]" + n)),
                          expect(transfer_of(v.first), reply(transfer_reply(v.first, "12", "300")))}},
                        true, v.first,
                        {kConnecting, kConnected, info("MythBackend is Protocol Version " + n),
                         info("Stream starting 300 B")},
                        "12", 300, 0});
    }
    return rows;
}

TEST_F(Connect, EveryKnownVersionIsOfferedWithItsToken)
{
    for (const ConnectCase &c : version_cases())
        run(c);
}

/* Versions the client does not know, a token the backend does not take, and
 * a refusal naming an unknown version on the second attempt. */
std::vector<ConnectCase> unknown_version_cases()
{
    using script::expect;
    using script::refuse;
    // Builds a row in which the first refusal is final: one connection, the record still at 56,
    // and two error lines, the mismatch and the one from newer().
    const auto one_refusal = [](const char *name, const char *server) {
        return ConnectCase{name, false, "file.mpg", 56,
                           {{expect("MYTH_PROTO_VERSION 56",
                                    refuse(std::string("REJECT[]:[]") + server))}},
                           false, 56,
                           {kConnecting, kConnected,
                            err(std::string("MythBackend Protocol mismatch, server is ") + server +
                                ", we are expecting 56"),
                            err(newer(server))},
                           "unset", 0, 0};
    };
    // What the second refusal names decides the version left behind: an unknown 92 leaves the
    // record at 63, while a known 91 is stored, and logged as a change, even when 91 was just
    // offered. The last row shows that a data connection may also retry, from 88 to 91, and then
    // uses the form of the new version for its announcement and size.
    return {
        one_refusal("unknown 92: one attempt", "92"),
        one_refusal("unknown 100: one attempt", "100"),
        one_refusal("unknown 23057: one attempt", "23057"),
        one_refusal("unknown 23055: one attempt", "23055"),
        one_refusal("int max: one attempt", "2147483647"),
        {"unknown version named on the second attempt", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]63"))},
          {expect("MYTH_PROTO_VERSION 63 3875641D", refuse("REJECT[]:[]92"))}},
         false, 63,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 63, we are expecting 56"),
          info("Changing version to 63"), kConnecting, kConnected,
          err("MythBackend Protocol mismatch, server is 92, we are expecting 63"), err(newer("92"))},
         "unset", 0, 0},
        {"token refused: the call fails after two attempts", false, "file.mpg", 56,
         {{expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]91"))},
          {expect("MYTH_PROTO_VERSION 91 BuzzOff", refuse("REJECT[]:[]91"))}},
         false, 91,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 91, we are expecting 56"),
          info("Changing version to 91"), kConnecting, kConnected,
          err("MythBackend Protocol mismatch, server is 91, we are expecting 91"),
          info("Changing version to 91")},
         "unset", 0, 0},
        {"a data connection refused at its settled version", true, "file.mpg", 88,
         {{expect("MYTH_PROTO_VERSION 88 XmasGift", refuse("REJECT[]:[]91"))},
          {expect("MYTH_PROTO_VERSION 91 BuzzOff", script::reply("ACCEPT[]:[]91")),
           expect(kTransferWords, script::reply("OK[]:[]3[]:[]9"))}},
         true, 91,
         {kConnecting, kConnected,
          info("MythBackend Protocol mismatch, server is 91, we are expecting 88"),
          info("Changing version to 91"), kConnecting, kConnected,
          info("MythBackend is Protocol Version 91"), info("Stream starting 9 B")},
         "3", 9, 0},
    };
}

TEST_F(Connect, UnknownVersionsAndRefusedTokens)
{
    for (const ConnectCase &c : unknown_version_cases())
        run(c);
}

/* The file-transfer announcement and the size in its reply, per version:
 * 56, 23056 and 57 to 59 announce without the three words and read two
 * halves; 60 to 65 add the words and still read halves; from 66 the size is
 * one field, so what stands in token 3 is an extra (an auxiliary file name)
 * and never part of the size. Sizes of 2^32 and more tell the forms apart. */
std::vector<ConnectCase> transfer_form_cases()
{
    using script::expect;
    using script::reply;
    // The reply is given literally and not through transfer_reply(), because these rows need sizes
    // past 32 bits, surplus fields and missing ones.
    struct Form {
        int version;
        const char *ann;
        const char *reply;
        uint64_t size;
    };
    // Halves combine as high * 2^32 plus the low half read as unsigned: 2 and -1 at 59 give 3 *
    // 2^32 - 1, and 0 and -2147483648 at 63 give 2147483648. The reply 1, 10 tells the forms
    // apart: 4294967306 at 65 and below, but 1 at 66, where 10 is an extra field. A negative or
    // absent single field gives 0.
    const Form forms[] = {
        {56, kTransfer, "OK[]:[]5[]:[]1[]:[]10", (UINT64_C(1) << 32) + 10},
        {23056, kTransfer, "OK[]:[]5[]:[]1[]:[]10", (UINT64_C(1) << 32) + 10},
        {59, kTransfer, "OK[]:[]5[]:[]2[]:[]-1", (UINT64_C(3) << 32) - 1},
        {60, kTransferWords, "OK[]:[]5[]:[]1[]:[]10", (UINT64_C(1) << 32) + 10},
        {63, kTransferWords, "OK[]:[]5[]:[]0[]:[]-2147483648", UINT64_C(2147483648)},
        {65, kTransferWords, "OK[]:[]5[]:[]1[]:[]0", UINT64_C(1) << 32},
        {66, kTransferWords, "OK[]:[]5[]:[]4294967306", UINT64_C(4294967306)},
        {66, kTransferWords, "OK[]:[]5[]:[]1[]:[]10", 1},
        {91, kTransferWords, "OK[]:[]5[]:[]8000000000[]:[]file.mpg.png", UINT64_C(8000000000)},
        {91, kTransferWords, "OK[]:[]5[]:[]-7", 0},
        {91, kTransferWords, "OK[]:[]5", 0},
    };
    std::vector<ConnectCase> rows;
    for (const Form &f : forms) {
        const std::string n = std::to_string(f.version);
        const char *token = myth_proto_Token(f.version);
        // The null test is needed because versions without a token return null, which must not be
        // appended to a string.
        std::string v_offer = "MYTH_PROTO_VERSION " + n + (token ? std::string(" ") + token : "");
        // The size is checked twice, in the log line and in the access object, so a value cut to
        // 32 bits in either place shows.
        rows.push_back({"announcement at " + n + ", reply " + f.reply, true, "file.mpg", f.version,
                        {{expect(v_offer, reply("ACCEPT[]:[]" + n)), expect(f.ann, reply(f.reply))}},
                        true, f.version,
                        {kConnecting, kConnected, info("MythBackend is Protocol Version " + n),
                         info("Stream starting " + std::to_string(f.size) + " B")},
                        "5", f.size, 0});
    }
    return rows;
}

// Each row is a single connection that starts at its own version, so the form depends on that
// version alone and not on a retry before it.
TEST_F(Connect, FileTransferFormPerVersion)
{
    for (const ConnectCase &c : transfer_form_cases())
        run(c);
}

TEST_F(Connect, ConnectionRefusedIsReported)
{
    /* A bound socket that does not listen: connecting to its port is refused. */
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(bind(holder, (struct sockaddr *)&sin, len), 0);
    ASSERT_EQ(getsockname(holder, (struct sockaddr *)&sin, &len), 0);
    int port = ntohs(sin.sin_port);

    UrlGuard g;
    std::string text = "127.0.0.1:" + std::to_string(port) + "/file.mpg";
    ASSERT_EQ(parseURL(&g.url, text.c_str()), 0);
    myth_sys_t sys = fresh_sys(56);
    EXPECT_EQ(myth_Connect(obj, &sys, &g.url, false), MYTH_NO_SOCKET);
    close(holder);
    EXPECT_EQ(sys.myth_proto_version, 56);
    EXPECT_STREQ(sys.sz_local_ip, "none");
    EXPECT_EQ(plugin_messages(),
              (Messages{{ZEM_MSG_DBG, "Connecting to 127.0.0.1:" + std::to_string(port) + "..."},
                        err("Connection failed")}));
}

/* The client names itself by its own numeric address; the URL inside the
 * transfer announcement keeps the URL's host as written. */
TEST_F(Connect, ClientNameComesFromTheLocalAddress)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    std::string port = std::to_string(backend.port());
    // Two names for the same machine appear in one frame: the numeric address after ZEM_ and the
    // unresolved "mythbox" in the URL. Using one for both would fail the match.
    backend.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::reply("ACCEPT[]:[]56")),
                       script::expect("ANN FileTransfer ZEM_127.0.0.1[]:[]myth://mythbox:" + port +
                                          "/rec/file.mpg[]:[]Default",
                                      script::reply("OK[]:[]9[]:[]0[]:[]1"))});
    // Makes "mythbox" resolve to the loopback without a real lookup and any other name to nothing.
    // It has to be in place before myth_Connect resolves the URL's host.
    zh_resolver_replace([](const std::string &name) {
        return name == "mythbox" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    });
    UrlGuard g;
    std::string text = "mythbox:" + port + "/rec/file.mpg";
    ASSERT_EQ(parseURL(&g.url, text.c_str()), 0);
    myth_sys_t sys = fresh_sys(56);
    int fd = myth_Connect(obj, &sys, &g.url, true);
    // Takes the replacement out again so that later tests do not resolve through it.
    zh_resolver_replace(nullptr);
    SocketGuard guard(fd);
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_TRUE(backend.errors().empty());
    EXPECT_STREQ(sys.sz_local_ip, "127.0.0.1");
    // The remote address is the resolved one in numeric form, not the name from the URL.
    EXPECT_STREQ(sys.sz_remote_ip, "127.0.0.1");
}

/* A stream's two connections share one record: the version settled on the
 * command connection is offered first on the data connection, and the data
 * connection's addresses replace the command connection's (here an IPv6
 * backend, so the change shows). */
TEST_F(Connect, DataConnectionContinuesTheCommandConnectionsRecord)
{
    // Two separate backends stand in for the two ends, so each address in the record can be traced
    // to one connection.
    script::Backend cmd;
    script::Backend data(true);
    // The second backend needs an IPv6 loopback; on a host without one the test is skipped, not
    // failed.
    if (!data.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    std::string data_port = std::to_string(data.port());
    // The first refusal moves the record from 56 to 63, which gives the second call something to
    // inherit.
    cmd.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::refuse("REJECT[]:[]63"))});
    cmd.script(1, {script::expect("MYTH_PROTO_VERSION 63 3875641D", script::reply("ACCEPT[]:[]63")),
                   script::expect("ANN Playback ZEM_127.0.0.1 0", script::reply("OK"))});
    // Offers 63 right away: a client that began again at 56 would not match this script. The IPv6
    // address is bare in the client's name but bracketed in the URL, where a port follows it.
    data.script(0, {script::expect("MYTH_PROTO_VERSION 63 3875641D", script::reply("ACCEPT[]:[]63")),
                    script::expect("ANN FileTransfer ZEM_::1 0 0 2000[]:[]myth://[::1]:" + data_port +
                                       "/file.mpg[]:[]Default",
                                   script::reply("OK[]:[]77[]:[]0[]:[]4096"))});

    // One record passed to both calls; a second fresh_sys() here would lose the settled version.
    myth_sys_t sys = fresh_sys(56);
    UrlGuard gc, gd;
    ASSERT_EQ(parseURL(&gc.url, ("127.0.0.1:" + std::to_string(cmd.port()) + "/file.mpg").c_str()), 0);
    ASSERT_EQ(parseURL(&gd.url, ("[::1]:" + data_port + "/file.mpg").c_str()), 0);
    int fd_cmd = myth_Connect(obj, &sys, &gc.url, false);
    SocketGuard guard_cmd(fd_cmd);
    ASSERT_GT(fd_cmd, 0);
    EXPECT_EQ(sys.myth_proto_version, 63);
    // Read before the second call, which overwrites it with the IPv6 address.
    EXPECT_STREQ(sys.sz_local_ip, "127.0.0.1");
    int fd_data = myth_Connect(obj, &sys, &gd.url, true);
    SocketGuard guard_data(fd_data);
    ASSERT_GT(fd_data, 0);
    EXPECT_NE(fd_data, fd_cmd);
    EXPECT_EQ(sys.myth_proto_version, 63);
    EXPECT_STREQ(sys.sz_local_ip, "::1");
    EXPECT_STREQ(sys.sz_remote_ip, "::1");
    // The command connection stores no transfer id, so this value must come from the data
    // connection's reply.
    EXPECT_STREQ(sys.file_transfer_id, "77");
    EXPECT_EQ(access->info.i_size, 4096u);
    EXPECT_TRUE(cmd.wait_scripts_done());
    EXPECT_TRUE(data.wait_scripts_done());
    EXPECT_TRUE(cmd.errors().empty());
    EXPECT_TRUE(data.errors().empty());
}

/* With descriptor 0 free, the connection's socket still lands on 3 or
 * above (the host's connect never hands out a lower one), and no socket of
 * the client stays on descriptor 0 (the backend's own end may take it). */
TEST_F(Connect, SuccessIsNeverDescriptorZero)
{
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    close(0);
    {
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        backend.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::reply("ACCEPT[]:[]56")),
                           script::expect("ANN Playback ZEM_127.0.0.1 0", script::reply("OK"))});
        UrlGuard g;
        ASSERT_EQ(parseURL(&g.url, ("127.0.0.1:" + std::to_string(backend.port())).c_str()), 0);
        myth_sys_t sys = fresh_sys(56);
        int fd = myth_Connect(obj, &sys, &g.url, false);
        SocketGuard guard(fd);
        EXPECT_GE(fd, 3);
        EXPECT_TRUE(backend.wait_scripts_done());
        EXPECT_FALSE(backend.closed_by_client(0));
        struct sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        if (fcntl(0, F_GETFD) != -1 && getpeername(0, (struct sockaddr *)&peer, &len) == 0) {
            int peer_port = peer.ss_family == AF_INET
                                ? ntohs(((struct sockaddr_in *)&peer)->sin_port)
                                : -1;
            EXPECT_NE(peer_port, backend.port()) << "a client socket was left on descriptor 0";
        }
    }
    /* the backend and its sockets are gone: descriptor 0 is free again */
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
}

/* A backend for the fault sweeps, served by payload so that any attempt on
 * any connection gets its answer: 56 is refused naming 63, 63 is accepted,
 * both announcements are taken. */
script::Action sweep_backend(int, const std::string &payload)
{
    if (payload == "MYTH_PROTO_VERSION 56")
        return script::refuse("REJECT[]:[]63");
    if (payload == "MYTH_PROTO_VERSION 63 3875641D")
        return script::reply("ACCEPT[]:[]63");
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // payload holds addresses and the port, which change with each backend.
    if (payload.rfind("ANN Playback ", 0) == 0)
        return script::reply("OK");
    // 63 reads the size as two halves, so this reply has both, with a negative low one to take the
    // sweep through that conversion too.
    if (payload.rfind("ANN FileTransfer ", 0) == 0)
        return script::reply("OK[]:[]31[]:[]1[]:[]-2");
    return script::reply("UNKNOWN_COMMAND");
}

/* Fails the Nth host network call, or the Nth allocation, for every N of a
 * refuse-and-retry handshake with its announcement: each hit ends in failure
 * with every socket closed and nothing leaked; the first N past the last call
 * succeeds. */
struct SweepCase {
    const char *name;
    bool data;
    bool alloc;  /* allocations instead of network calls */
};

TEST_F(Connect, EveryFailingCallLeavesNoSocketOpen)
{
    const SweepCase cases[] = {
        {"network calls, playback", false, false},
        {"network calls, file transfer", true, false},
        {"allocations, playback", false, true},
        {"allocations, file transfer", true, true},
    };
    for (const SweepCase &c : cases) {
        bool b_succeeded = false;
        for (long n = 1; n <= 60 && !b_succeeded; n++) {
            zh_messages_clear();
            script::Backend backend;
            ASSERT_TRUE(backend.ok());
            backend.handler(sweep_backend);
            UrlGuard g;
            ASSERT_EQ(parseURL(&g.url, ("127.0.0.1:" + std::to_string(backend.port()) + "/f.mpg").c_str()), 0);
            myth_sys_t sys = fresh_sys(56);
            if (c.alloc)
                zh_fault_alloc_at(n);
            else
                zh_fault_net_at(n);
            int fd = myth_Connect(obj, &sys, &g.url, c.data);
            bool b_hit = c.alloc ? zh_alloc_calls() >= n : zh_net_calls() >= n;
            zh_fault_alloc_at(0);
            zh_fault_net_at(0);
            SocketGuard guard(fd);
            if (b_hit) {
                EXPECT_EQ(fd, MYTH_NO_SOCKET) << "row: " << c.name << ", call " << n;
            } else {
                EXPECT_GT(fd, 0) << "row: " << c.name << ", call " << n;
                EXPECT_EQ(sys.myth_proto_version, 63) << "row: " << c.name;
                b_succeeded = true;
                closesocket(fd);
                guard.fd = -1;
            }
            EXPECT_TRUE(backend.wait_all_closed_by_client())
                << "row: " << c.name << ", call " << n << ": a socket stayed open";
            EXPECT_TRUE(backend.errors().empty()) << "row: " << c.name << ", call " << n;
        }
        EXPECT_TRUE(b_succeeded) << "row: " << c.name;
    }
}

/* A non-access object with b_fd_data: the size has nowhere to go and nothing
 * is written outside the object. */
TEST_F(Connect, FileTransferOnAnotherObjectKindStoresNoSize)
{
    script::Backend backend;
    // Only the start of the announcement is compared; its exact text is covered by the tables, and
    // this test is about what happens to the reply.
    backend.script(0, {script::expect("MYTH_PROTO_VERSION 56", script::reply("ACCEPT[]:[]56")),
                       script::expect_prefix("ANN FileTransfer ", script::reply("OK[]:[]1[]:[]0[]:[]9"))});
    // A services discovery object has no stream size like the one an access object has, so a cast
    // made without checking the kind would write into memory that means something else.
    services_discovery_t *sd = zh_sd_new("test");
    ASSERT_NE(sd, nullptr);
    UrlGuard g;
    ASSERT_EQ(parseURL(&g.url, ("127.0.0.1:" + std::to_string(backend.port()) + "/f").c_str()), 0);
    myth_sys_t sys = fresh_sys(56);
    int fd = myth_Connect(ZEM_OBJECT(sd), &sys, &g.url, true);
    SocketGuard guard(fd);
    // Having no place for the size is not an error: the connection succeeds and the transfer id is
    // stored in the record as usual.
    EXPECT_GT(fd, 0);
    EXPECT_STREQ(sys.file_transfer_id, "1");
    // Released last, as the object has to outlive the call that was given it.
    zem_object_release(sd);
}

}  // namespace

namespace {

/* The version a backend settled on is offered first the next time a fresh
 * connection goes to it (the host remembers it by host and port); the
 * first contact offers 56, and a remembered version the backend no longer
 * speaks costs one refusal. */
TEST_F(Connect, TheSettledVersionIsOfferedFirstNextTime)
{
    using script::expect;
    using script::refuse;
    using script::reply;
    zh_memo_clear();
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    const std::string playback = "ANN Playback ZEM_" + backend.host() + " 0";
    backend.script(0, {expect("MYTH_PROTO_VERSION 56", refuse("REJECT[]:[]63"))});
    backend.script(1, {expect("MYTH_PROTO_VERSION 63 3875641D", reply("ACCEPT[]:[]63")),
                       expect(playback, reply("OK"))});
    /* The next contact: 63 first, accepted. */
    backend.script(2, {expect("MYTH_PROTO_VERSION 63 3875641D", reply("ACCEPT[]:[]63")),
                       expect(playback, reply("OK"))});
    /* The backend went back to 0.23: one refusal, then 56. */
    backend.script(3, {expect("MYTH_PROTO_VERSION 63 3875641D", refuse("REJECT[]:[]56"))});
    backend.script(4, {expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
                       expect(playback, reply("OK"))});
    UrlGuard g;
    std::string text = backend.host() + ":" + std::to_string(backend.port()) + "/file.mpg";
    ASSERT_EQ(parseURL(&g.url, text.c_str()), 0);
    for (int want : {63, 63, 56}) {
        myth_sys_t sys = fresh_sys(56);
        SocketGuard guard(myth_Connect(obj, &sys, &g.url, false));
        EXPECT_GT(guard.fd, 0);
        EXPECT_EQ(sys.myth_proto_version, want);
    }
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_TRUE(backend.errors().empty()) << backend.errors().front();
    char value[16];
    ASSERT_EQ(zem_memo_Get(("myth-version:" + text.substr(0, text.find('/'))).c_str(), value,
                           sizeof(value)),
              0);
    EXPECT_STREQ(value, "56");
}

} // namespace

namespace {

/* The offer sent with the announcement behind it (a remembered version)
 * gets the same judgement: an acceptance of another version is a refusal
 * naming it, so the announcement that followed on that connection is left
 * unanswered with the connection, and a fresh one offers the named
 * version. */
TEST_F(Connect, AnAcceptanceOfAnotherVersionAheadIsARefusal)
{
    using script::expect;
    using script::reply;
    zh_memo_clear();
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    const std::string where = backend.host() + ":" + std::to_string(backend.port());
    zem_memo_Set(("myth-version:" + where).c_str(), "63");
    const std::string playback = "ANN Playback ZEM_" + backend.host() + " 0";
    backend.script(0, {expect("MYTH_PROTO_VERSION 63 3875641D", reply("ACCEPT[]:[]56")),
                       expect(playback, script::silent())});
    backend.script(1, {expect("MYTH_PROTO_VERSION 56", reply("ACCEPT[]:[]56")),
                       expect(playback, reply("OK"))});
    UrlGuard g;
    ASSERT_EQ(parseURL(&g.url, (where + "/file.mpg").c_str()), 0);
    myth_sys_t sys = fresh_sys(56);
    SocketGuard guard(myth_Connect(obj, &sys, &g.url, false));
    EXPECT_GT(guard.fd, 0);
    EXPECT_EQ(sys.myth_proto_version, 56);
    EXPECT_TRUE(backend.wait_scripts_done());
    EXPECT_EQ(backend.accepted(), 2);
    EXPECT_TRUE(backend.wait_closed_by_client(0));
    EXPECT_TRUE(backend.errors().empty()) << backend.errors().front();
}

} // namespace
