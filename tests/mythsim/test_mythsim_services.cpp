/*
 * test_mythsim_services.cpp: mythsim's Services API on its second port: how
 * a client learns the port (the second stdout line, QUERY_SETTING
 * BackendStatusPort), which calls each release has, how it writes numbers,
 * the byte offsets it computes from a recording's seek table and marks, and
 * its faults. The requests are written by hand here, over loopback.
 */
#include <gtest/gtest.h>

#include "sim_client.h"

using namespace simtest;

namespace {

// The name is 70 bytes long, over the 63 that DNS allows in one label, so it can only be compared
// as text and not resolved. It must equal what the simulator answers to QUERY_HOSTNAME, since the
// settings below are asked for under it.
const char *const kHost = "mythsim-backend-whose-host-name-label-is-longer-than-sixty-three-bytes";

// The result of one exchange. A failed connect or send returns the defaults, so st stays Ok there
// and only status 0 shows that nothing came back. head holds the status line and headers, body
// what follows the blank line.
struct Answer {
    int status = 0; /* 0: no status line */
    std::string head, body;
    St st = St::Ok;
};

/* Sends one request to a Services port and reads the answer to the close;
 * extra holds more header lines, each ending in CRLF. */
Answer request(int port, const std::string &method, const std::string &target,
               const std::string &extra = "", const std::string &form = "", int ms = kWaitMs)
{
    Answer a;
    Client c;
    // The head names no Connection option, and HTTP/1.1 keeps connections open by default, so
    // read_to_close relies on the server to close; if it does not, the wait of ms ends the read.
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n" + extra;
    // Only a POST announces a length. With an empty form it still sends Content-Length: 0, which
    // is how the login with its parameters in the query string goes out.
    if (method == "POST")
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n";
    if (!c.connect(port) || !c.send_raw(head + "\r\n" + form))
        return a;
    std::string all;
    a.st = c.read_to_close(&all, ms);
    size_t e = all.find("\r\n\r\n");
    // The prefix is nine characters, so atoi starts at the code: "HTTP/1.1 503 ..." gives 503 and
    // stops at the space. An empty reply does not match and leaves 0.
    if (all.compare(0, 9, "HTTP/1.1 ") == 0)
        a.status = std::atoi(all.c_str() + 9);
    // Without a blank line e is npos, so everything received becomes the head and the body stays
    // empty. Otherwise the head ends before the CRLF of its last header, and e + 4 steps over both
    // CRLFs.
    a.head = all.substr(0, e);
    a.body = e == std::string::npos ? "" : all.substr(e + 4);
    return a;
}

/* GETs target from the Services port and reads the answer to the close. */
Answer get(int port, const std::string &target, int ms = kWaitMs)
{
    return request(port, "GET", target, "", "", ms);
}

// OffsetType=Position asks for byte offsets; without it the same call answers with frame numbers.
// The string lives as long as the program, so the c_str() pointers kept in the tables stay valid.
const std::string kCommBreak = "/Dvr/GetRecordedCommBreak?RecordedId=1&OffsetType=Position";

TEST(MythsimServices, ThePortIsToldTwice)
{
    SimProcess sim;
    START_SIM(sim, "--root", MYTHSIM_SAMPLES);
    EXPECT_GT(sim.services_port(), 0);
    EXPECT_NE(sim.services_port(), sim.port());
    Client c;
    ASSERT_TRUE(c.connect(sim.port()));
    // The queries below need the protocol handshake first, hence an assertion that ends the test
    // when it fails.
    ASSERT_TRUE(c.hello());
    EXPECT_EQ(c.cmd("QUERY_HOSTNAME"), kHost);
    EXPECT_EQ(c.cmd(std::string("QUERY_SETTING ") + kHost + " BackendStatusPort"),
              std::to_string(sim.services_port()));
    EXPECT_EQ(c.cmd(std::string("QUERY_SETTING ") + kHost + " BackendServerPort"),
              std::to_string(sim.port()));
    // An unknown host and an unknown setting both answer -1, so a client cannot tell them apart,
    // and neither can be mistaken for a port.
    EXPECT_EQ(c.cmd("QUERY_SETTING otherhost BackendStatusPort"), "-1");
    EXPECT_EQ(c.cmd(std::string("QUERY_SETTING ") + kHost + " NoSuchSetting"), "-1");
    EXPECT_EQ(get(sim.services_port(), "/Myth/GetHostName").body,
              std::string("{\"String\":\"") + kHost + "\"}");
}

TEST(MythsimServices, EachCallFromItsReleaseWithItsNumbers)
{
    // The marks are at frames 75 and 150. Frame 75 has no seek entry of its own and gets the
    // offset of the entry at 72, which is 164500, as the seek table test below shows. From 29 on
    // numbers are written without quotes.
    const std::string bare = "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":164500},"
                             "{\"Mark\":5,\"Offset\":270908}]}}";
    // The same values as 0.28 writes them, with each number as a JSON string; a client must accept
    // both forms.
    const std::string quoted = "{\"CutList\":{\"Cuttings\":[{\"Mark\":\"4\",\"Offset\":\"164500\"},"
                               "{\"Mark\":\"5\",\"Offset\":\"270908\"}]}}";
    const struct {
        const char *release;
        const char *target;
        int status;
        std::string body; /* "" : not compared */
    } rows[] = {
        {"0.24", "/Channel/GetChannelInfoList", 404, ""},
        {"0.24", "/Myth/GetHostName", 404, ""},
        {"0.25", "/Channel/GetChannelInfoList", 200, ""},
        {"0.25", kCommBreak.c_str(), 404, ""},
        {"0.27", kCommBreak.c_str(), 404, ""},
        {"0.28", kCommBreak.c_str(), 200, quoted},
        {"0.28", "/Dvr/GetRecordedSeek?RecordedId=1&OffsetType=BYTES", 404, ""},
        {"29", kCommBreak.c_str(), 200, bare},
        {"29", "/Dvr/GetRecordedCommBreak?ChanId=1001&StartTime=2026-12-22T20:00:00Z&OffsetType=Position",
         200, bare},
        {"29", "/Dvr/GetRecordedCommBreak?RecordedId=1", 200,
         "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":75},{\"Mark\":5,\"Offset\":150}]}}"},
        {"29", "/Dvr/GetRecordedSeek?RecordedId=1&OffsetType=BYTES", 200, ""},
        {"29", "/Dvr/GetRecordedCommBreak?RecordedId=99&OffsetType=Position", 500, ""},
        {"29", "/Dvr/NoSuchCall", 404, ""},
    };
    for (const auto &r : rows) {
        // The release is fixed when the process starts, so each row needs a simulator of its own.
        SimProcess sim;
        START_SIM(sim, "--root", MYTHSIM_SAMPLES, "--release", r.release);
        Answer a = get(sim.services_port(), r.target);
        std::string label = std::string(r.release) + " " + r.target;
        EXPECT_EQ(a.status, r.status) << label << "\n" << a.head;
        if (!r.body.empty()) {
            EXPECT_EQ(a.body, r.body) << label;
        }
        // Checked for the error answers too: the stated length must agree with the bytes that
        // arrived before the close.
        EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size())), std::string::npos)
            << label << "\n" << a.head;
    }
}

/* From 30 on: which server answers on the status port and on the status
 * port + 200, how each takes methods and parameter names and writes its
 * errors, and the offset fault of 30 and 31. */
TEST(MythsimServices, TheServersOfEachReleaseFrom30)
{
    const std::string bare = "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":164500},"
                             "{\"Mark\":5,\"Offset\":270908}]}}";
    const std::string frames = "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":75},"
                               "{\"Mark\":5,\"Offset\":150}]}}";
    // What the offset fault looks like to a client: status 200 and a well-formed list with nothing
    // in it, not an error. On 31 the request for frames still finds both marks, so only the
    // conversion to bytes is affected.
    const std::string empty = "{\"CutList\":{\"Cuttings\":[]}}";
    const std::string missing = "/Dvr/GetRecordedCommBreak?RecordedId=99&OffsetType=Position";
    // In 32 the two ports differ: the status port takes POST, wants exact parameter names and
    // answers 500 for a missing recording, while the one at +200 refuses POST with 405, ignores
    // the case of names and answers 400. In 34 the status port also gives 405 and 400. On 31
    // nothing answers at +200, so the expected status is 0.
    const struct {
        const char *release;
        std::vector<std::string> more;
        int offset; /* 0: the status port, 200: the newer server's */
        const char *method;
        std::string target;
        int status;
        std::string body;    /* exact, or empty: not compared */
        const char *has;     /* in the body */
    } rows[] = {
        {"30", {}, 0, "GET", kCommBreak, 200, empty, ""},
        {"31", {}, 0, "GET", kCommBreak, 200, empty, ""},
        {"31", {}, 0, "GET", "/Dvr/GetRecordedCommBreak?RecordedId=1", 200, frames, ""},
        {"31", {"--offset-fault", "off"}, 0, "GET", kCommBreak, 200, bare, ""},
        {"31", {}, 200, "GET", kCommBreak, 0, "", ""},
        {"32", {}, 0, "GET", kCommBreak, 200, bare, ""},
        {"32", {}, 0, "POST", kCommBreak, 200, bare, ""},
        {"32", {}, 0, "GET", missing, 500, "", "<errorDescription>no such recording</errorDescription>"},
        {"32", {}, 0, "GET", "/Dvr/GetRecordedCommBreak?recordedid=1&offsettype=Position", 500, "", ""},
        {"32", {}, 200, "GET", kCommBreak, 200, bare, ""},
        {"32", {}, 200, "GET", "/Dvr/GetRecordedCommBreak?recordedid=1&offsettype=position", 200, bare, ""},
        {"32", {}, 200, "POST", kCommBreak, 405, "", "<title>"},
        {"32", {}, 200, "GET", missing, 400, "", "<title>no such recording</title>"},
        {"32", {"--offset-fault", "on"}, 200, "GET", kCommBreak, 200, empty, ""},
        {"34", {}, 0, "GET", kCommBreak, 200, bare, ""},
        {"34", {}, 0, "POST", kCommBreak, 405, "", ""},
        {"34", {}, 0, "GET", missing, 400, "", "<!DOCTYPE html>"},
        {"34", {}, 200, "GET", kCommBreak, 200, bare, ""},
        {"34", {}, 0, "POST", "/Myth/LoginUser", 404, "", ""},
        {"36", {}, 0, "GET", kCommBreak, 200, bare, ""},
        {"36", {"--api-auth", "REMOTE"}, 0, "GET", kCommBreak, 200, bare, ""},
        {"36", {"--api-auth", "ALL"}, 0, "GET", kCommBreak, 401, "",
         "<title> Invalid authorization token</title>"},
        {"36", {"--api-auth", "ALL"}, 200, "GET", kCommBreak, 401, "", ""},
        {"36", {"--api-auth", "ALL"}, 0, "GET", "/Myth/LoginUser", 405, "", ""},
    };
    for (const auto &r : rows) {
        SimProcess sim;
        std::vector<std::string> args = {"--root", MYTHSIM_SAMPLES, "--release", r.release};
        args.insert(args.end(), r.more.begin(), r.more.end());
        std::string err;
        // The arguments vary in number from row to row, so they go in as a vector. A failed start
        // ends the whole test, and the rows after it do not run.
        ASSERT_TRUE(sim.start(args, &err)) << r.release << ": " << err;
        std::string label = std::string(r.release) + " +" + std::to_string(r.offset) + " " +
                            r.method + " " + r.target;
        Answer a = request(sim.services_port() + r.offset, r.method, r.target);
        EXPECT_EQ(a.status, r.status) << label << "\n" << a.head << "\n" << a.body;
        if (!r.body.empty()) {
            EXPECT_EQ(a.body, r.body) << label;
        }
        // An empty string is found at position 0 in any body, so rows with "" here check nothing
        // by this line.
        EXPECT_NE(a.body.find(r.has), std::string::npos) << label << ": " << a.body;
    }
}

/* 36: the login gives a token that opens every call on both ports; a
 * wrong password gives an empty one; a token that is not one is refused
 * even where none is needed. */
TEST(MythsimServices, TheLoginOf36)
{
    SimProcess sim;
    // The password holds & and =, the two separators of a form, so it must travel as pw%26%3D1. A
    // server that split the form without decoding, or decoded before splitting, would not match
    // it.
    START_SIM(sim, "--root", MYTHSIM_SAMPLES, "--release", "36", "--api-auth", "ALL", "--api-user",
              "viewer", "--api-password", "pw&=1");
    const int port = sim.services_port();
    Answer a = request(port, "POST", "/Myth/LoginUser", "", "UserName=viewer&Password=pw%26%3D2");
    // A refused login is still a 200; only the empty string tells the client that it failed.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"String\":\"\"}") << "a wrong password";
    a = request(port, "POST", "/Myth/LoginUser", "", "UserName=viewer&Password=pw%26%3D1");
    ASSERT_EQ(a.status, 200);
    // 53 is 11 characters of {"String":" before the token, 40 of token and 2 of closing quote and
    // brace. The assertion must come first, because substr would throw on a body shorter than 11.
    ASSERT_EQ(a.body.size(), 53u) << a.body;
    const std::string token = a.body.substr(11, 40);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    a = request(port, "POST", "/Myth/LoginUser?UserName=viewer&Password=pw%26%3D1");
    EXPECT_EQ(a.body.size(), 53u) << "the parameters in the query string: " << a.body;

    for (int offset : {0, 200}) {
        // The token is the whole header value, with no scheme word such as Bearer before it.
        EXPECT_EQ(request(port + offset, "GET", kCommBreak, "Authorization: " + token + "\r\n").status,
                  200) << offset;
        EXPECT_EQ(get(port + offset, kCommBreak + "&authorization=" + token).status, 200) << offset;
        // Overwriting the first digit with 0 makes a token of the right length and alphabet that
        // was not issued: a3... becomes 03... and gets 401. A token that already starts with 0
        // comes out unchanged, so 200 is right then.
        EXPECT_EQ(request(port + offset, "GET", kCommBreak, "Authorization: 0" + token.substr(1) + "\r\n")
                      .status,
                  token[0] == '0' ? 200 : 401)
            << offset;
    }

    // A second process without --api-auth, where a call with no token succeeds. The token of the
    // first one means nothing to it.
    SimProcess open;
    START_SIM(open, "--root", MYTHSIM_SAMPLES, "--release", "36");
    EXPECT_EQ(get(open.services_port(), kCommBreak).status, 200);
    EXPECT_EQ(request(open.services_port(), "GET", kCommBreak, "Authorization: " + token + "\r\n").status,
              401)
        << "another backend's token is checked under NONE too";
}

TEST(MythsimServices, TheSeekTableAndTheChannels)
{
    SimProcess sim;
    START_SIM(sim, "--root", MYTHSIM_SAMPLES, "--release", "29");
    Answer a = get(sim.services_port(), "/Dvr/GetRecordedSeek?RecordedId=1&OffsetType=BYTES");
    // Position 0 pins the start of the body. The first entry is at byte 564, not 0, so a client
    // must not assume that frame 0 lies at the start of the file.
    EXPECT_EQ(a.body.find("{\"CutList\":{\"Cuttings\":[{\"Mark\":0,\"Offset\":564},{\"Mark\":12,"), 0u)
        << a.body;
    EXPECT_NE(a.body.find("{\"Mark\":72,\"Offset\":164500},"), std::string::npos) << a.body;
    // The closing brackets in the pattern prove that 264 is the last entry.
    EXPECT_NE(a.body.find("{\"Mark\":264,\"Offset\":521324}]}}"), std::string::npos) << a.body;
    a = get(sim.services_port(), "/Channel/GetChannelInfoList");
    EXPECT_NE(a.body.find("{\"ChanId\":1001,\"ChanNum\":\"1\",\"CallSign\":\"TPAT\","
                          "\"ChannelName\":\"Test Pattern One\"}"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("{\"ChanId\":1003,"), std::string::npos) << a.body;
}

TEST(MythsimServices, Faults)
{
    // A fault is written as call name, which call it hits counting from 1, and kind; the name any
    // stands for every call.
    const struct {
        const char *name;
        const char *fault;
        int status;
        const char *body_has;
    } rows[] = {
        {"an HTTP error", "GetRecordedCommBreak:1:status-503", 503, ""},
        {"an empty list", "GetRecordedCommBreak:1:empty", 200, "{\"CutList\":{\"Cuttings\":[]}}"},
        {"malformed", "GetRecordedCommBreak:1:malformed", 200, "\"Offset\":"},
        {"a redirect away", "any:1:redirect-away", 302, ""},
    };
    for (const auto &r : rows) {
        SimProcess sim;
        START_SIM(sim, "--root", MYTHSIM_SAMPLES, "--release", "29", "--services-fault", r.fault);
        Answer a = get(sim.services_port(), kCommBreak);
        EXPECT_EQ(a.status, r.status) << r.name;
        EXPECT_NE(a.body.find(r.body_has), std::string::npos) << r.name << ": " << a.body;
        // The client here does not follow redirects, so the 302 itself is seen. The leading CRLF
        // makes sure that Location starts a header line.
        if (r.status == 302) {
            EXPECT_NE(a.head.find("\r\nLocation: http://192.0.2.1/Dvr/"), std::string::npos) << a.head;
        }
        /* The fault hits the first call only. */
        EXPECT_EQ(get(sim.services_port(), kCommBreak).status, 200) << r.name;
    }

    SimProcess sim;
    // One process takes three faults, numbered 1 to 3, so the three requests below must keep this
    // order and no other call of that name may come between them.
    START_SIM(sim, "--root", MYTHSIM_SAMPLES, "--release", "29", "--services-fault",
              "GetRecordedCommBreak:1:cut", "--services-fault", "GetRecordedCommBreak:2:huge",
              "--services-fault", "GetRecordedCommBreak:3:silent");
    Answer cut = get(sim.services_port(), kCommBreak);
    size_t at = cut.head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    // 16 is the length of "Content-Length: ", so atoi reads the promised size, which must exceed
    // what arrived.
    EXPECT_LT(cut.body.size(), (size_t)std::atoi(cut.head.c_str() + at + 16)) << "a body cut short";
    Answer huge = get(sim.services_port(), kCommBreak);
    EXPECT_GT(huge.body.size(), (size_t)8 * 1024 * 1024);
    // The short wait replaces the default because this request is meant to run into its timeout.
    // Nothing arrives, so the status stays 0.
    Answer silent = get(sim.services_port(), kCommBreak, 500);
    EXPECT_EQ(silent.st, St::Timeout);
    EXPECT_EQ(silent.status, 0);

    std::string out, err;
    // An unknown kind of fault stops the program at startup with exit status 2 and a message that
    // names the option, so a mistyped fault cannot pass for a run without one.
    EXPECT_EQ(run_to_end({"--services-fault", "x:1:explode", "--synthetic", "a:1"}, &out, &err), 2);
    EXPECT_NE(err.find("--services-fault"), std::string::npos) << err;
}

} // namespace
