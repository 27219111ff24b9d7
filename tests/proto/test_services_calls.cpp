/*
 * test_services_calls.cpp: one Services call against loopback HTTP servers
 * that stand for a backend's status port and the newer server beside it:
 * GET for Get… and POST with a form for the rest, the newer server asked
 * only where the status port lacks the call (or answers another shape), a
 * 401 answered by one login for the process whose token then goes with
 * every call, a refused or impossible login said in one warning, never a
 * loop, never the password in a message or a URL.
 */
#include "proto_helpers.h"
#include "myth_services.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using proto_test::HostTest;
using plugin_test::count_containing;
using plugin_test::plugin_messages;

/* One request as the server read it. */
struct seen_request {
    std::string method, target, authorization, form;
};

/* A loopback HTTP server answering each whole request (head, and the form
 * its Content-Length gives) with answer(request); it keeps what it read. */
class http_stub {
public:
    explicit http_stub(std::function<std::string(const seen_request &)> answer)
        : answer_(std::move(answer))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, (sockaddr *)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~http_stub()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    std::vector<seen_request> seen()
    {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

private:
    static std::string header(const std::string &head, const std::string &name)
    {
        size_t i = head.find("\r\n" + name + ": ");
        if (i == std::string::npos)
            return "";
        i += name.size() + 4;
        return head.substr(i, head.find("\r\n", i) - i);
    }
    void run()
    {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string in;
            char buf[2048];
            size_t want = std::string::npos;
            while (want == std::string::npos || in.size() < want) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 5000) != 1)
                    break;
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                in.append(buf, (size_t)n);
                size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos && want == std::string::npos)
                    want = end + 4 + (size_t)atol(header(in.substr(0, end), "Content-Length").c_str());
            }
            size_t end = in.find("\r\n\r\n");
            seen_request r;
            std::string head = in.substr(0, end);
            size_t a = head.find(' '), b = head.find(' ', a + 1);
            if (end != std::string::npos && a != std::string::npos && b != std::string::npos) {
                r.method = head.substr(0, a);
                r.target = head.substr(a + 1, b - a - 1);
                r.authorization = header(head, "Authorization");
                r.form = in.substr(end + 4);
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                seen_.push_back(r);
            }
            std::string out = answer_(r);
            send(c, out.data(), out.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    std::function<std::string(const seen_request &)> answer_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<seen_request> seen_;
};

std::string answer(int status, const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kCuts = "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":100}]}}";
const std::string kToken = "0123456789abcdef0123456789abcdef01234567";
const char *const kPassword = "p&ss=w0rd secret";

/* A server of a backend that requires a login: the right user and password
 * give kToken; a request without it (or with another) gets 401. */
std::string login_server(const seen_request &r)
{
    if (r.target == "/Myth/LoginUser")
        return answer(200, r.method == "POST" &&
                                   r.form == "UserName=viewer&Password=p%26ss%3Dw0rd%20secret"
                               ? "{\"String\":\"" + kToken + "\"}"
                               : "{\"String\":\"\"}");
    if (r.authorization != kToken)
        return answer(401, "<html><head><title> Invalid authorization token</title></head></html>");
    return answer(200, kCuts);
}

class ServicesCall : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        myth_svc_ForgetLogins();
    }
    void TearDown() override
    {
        myth_svc_ForgetLogins();
        HostTest::TearDown();
    }
    myth_services_t at(int port, int newer = 0)
    {
        myth_services_t svc;
        EXPECT_EQ(myth_services_At("127.0.0.1", port, &svc), 0);
        svc.i_newer_port = newer;
        return svc;
    }
    /* The call's result and status, and the body of a success. */
    int call(const myth_services_t &svc, const char *path, const char *params, int *pi_status,
             std::string *p_body = nullptr)
    {
        char *p = nullptr;
        size_t n = 0;
        int ret = myth_svc_Call(obj, &svc, path, params, nullptr, &p, &n, pi_status);
        if (p_body != nullptr && p != nullptr)
            p_body->assign(p, n);
        free(p);
        return ret;
    }
    void no_password_anywhere()
    {
        for (const auto &m : plugin_messages())
            EXPECT_EQ(m.second.find("w0rd"), std::string::npos) << m.second;
    }
};

TEST_F(ServicesCall, GetForGetCallsAndAFormForTheRest)
{
    http_stub srv([](const seen_request &) { return answer(200, "{\"bool\":true}"); });
    myth_services_t svc = at(srv.port());
    int status = 0;
    EXPECT_EQ(call(svc, "Dvr/GetSavedBookmark", "RecordedId=1&OffsetType=Position", &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(call(svc, "Dvr/SetSavedBookmark", "RecordedId=1&Offset=5", &status), 0);
    EXPECT_EQ(call(svc, "Dvr/UpdateRecordedWatchedStatus", nullptr, &status), 0);
    std::vector<seen_request> s = srv.seen();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].method, "GET");
    EXPECT_EQ(s[0].target, "/Dvr/GetSavedBookmark?RecordedId=1&OffsetType=Position");
    EXPECT_EQ(s[0].form, "");
    EXPECT_EQ(s[1].method, "POST");
    EXPECT_EQ(s[1].target, "/Dvr/SetSavedBookmark");
    EXPECT_EQ(s[1].form, "RecordedId=1&Offset=5");
    EXPECT_EQ(s[2].method, "POST");
    EXPECT_EQ(s[2].form, "");
}

/* The newer server is asked where the status port says it lacks the call,
 * and nowhere else. */
TEST_F(ServicesCall, TheNewerServerWhereTheStatusPortLacksTheCall)
{
    http_stub newer([](const seen_request &) { return answer(200, kCuts); });
    const struct {
        const char *name;
        std::string status_answer;
        bool b_fits; /* a shape check is given */
        bool b_newer_asked;
        int result, status;
    } rows[] = {
        {"404", answer(404, "<detail/>"), false, true, 0, 200},
        {"405", answer(405, "<html/>"), false, true, 0, 200},
        {"200 of another shape", answer(200, "{\"StringList\":[]}"), true, true, 0, 200},
        {"200 of the shape", answer(200, kCuts), true, false, 0, 200},
        {"200 without a shape check", answer(200, "{\"StringList\":[]}"), false, false, 0, 200},
        {"500: the call is there and failed", answer(500, "<detail/>"), false, false,
         ZEM_EGENERIC, 500},
        {"400: the call is there and failed", answer(400, "<html/>"), false, false, ZEM_EGENERIC,
         400},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        http_stub old([&](const seen_request &) { return w.status_answer; });
        myth_services_t svc = at(old.port(), newer.port());
        size_t before = newer.seen().size();
        char *p = nullptr;
        size_t n = 0;
        int status = 0;
        auto fits = [](const char *b, size_t l) {
            myth_mark_t *m = nullptr;
            int c = 0;
            int r = myth_json_Marks(b, l, 0, &m, &c);
            free(m);
            return r == 0;
        };
        int ret = myth_svc_Call(obj, &svc, "Dvr/GetRecordedCommBreak", "RecordedId=1",
                                w.b_fits ? +fits : nullptr, &p, &n, &status);
        free(p);
        EXPECT_EQ(ret, w.result);
        EXPECT_EQ(status, w.status);
        EXPECT_EQ(newer.seen().size() - before, w.b_newer_asked ? 1u : 0u);
        EXPECT_EQ(old.seen().size(), 1u);
    }
    /* Without a newer server, a 404 is the answer. */
    http_stub old([](const seen_request &) { return answer(404, ""); });
    int status = 0;
    EXPECT_EQ(call(at(old.port()), "Dvr/GetRecordedCommBreak", "RecordedId=1", &status),
              ZEM_EGENERIC);
    EXPECT_EQ(status, 404);
}

/* The markup writes: each a POST of the recording's key and its value in
 * the form, taken only when the answer says true (bare or quoted); a
 * frame below 0 or a key without digits is not sent at all. */
TEST_F(ServicesCall, MarkupWritesAreFormsTakenOnlyWhenTheAnswerIsTrue)
{
    const struct {
        const char *name;
        std::string reply;
        int result;
    } answers[] = {
        {"bare true", answer(200, "{\"bool\":true}"), 0},
        {"quoted true", answer(200, "{\"bool\":\"true\"}"), 0},
        {"bare false", answer(200, "{\"bool\":false}"), ZEM_EGENERIC},
        {"quoted false", answer(200, "{\"bool\":\"false\"}"), ZEM_EGENERIC},
        {"a number", answer(200, "{\"bool\":1}"), ZEM_EGENERIC},
        {"another shape", answer(200, "{\"String\":\"true\"}"), ZEM_EGENERIC},
        {"no JSON", answer(200, "<html/>"), ZEM_EGENERIC},
        {"an error", answer(400, "<html><title>no such recording</title></html>"), ZEM_EGENERIC},
    };
    const myth_recording_key_t by_id = {"7", "1001", "1797969600"};
    const myth_recording_key_t by_start = {"", "1001", "1797969600"};
    for (const auto &w : answers) {
        SCOPED_TRACE(w.name);
        http_stub srv([&](const seen_request &) { return w.reply; });
        myth_services_t svc = at(srv.port());
        int status = 0;
        EXPECT_EQ(myth_svc_SetWatched(obj, &svc, &by_id, true, &status), w.result);
        EXPECT_EQ(myth_svc_SetBookmark(obj, &svc, &by_id, 96, &status), w.result);
        EXPECT_EQ(myth_svc_SetLastPlayPos(obj, &svc, &by_start, 0, &status), w.result);
        std::vector<seen_request> s = srv.seen();
        ASSERT_EQ(s.size(), 3u);
        const struct {
            const char *target, *form;
        } want[] = {
            {"/Dvr/UpdateRecordedWatchedStatus", "RecordedId=7&Watched=true"},
            {"/Dvr/SetSavedBookmark", "RecordedId=7&Offset=96"},
            {"/Dvr/SetLastPlayPos", "ChanId=1001&StartTime=2026-12-22T20:00:00Z&Offset=0"},
        };
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(s[i].method, "POST");
            EXPECT_EQ(s[i].target, want[i].target);
            EXPECT_EQ(s[i].form, want[i].form);
        }
    }
    http_stub srv([](const seen_request &) { return answer(200, "{\"bool\":true}"); });
    myth_services_t svc = at(srv.port());
    const myth_recording_key_t bad = {"7 OR 1", "10&01", "x"};
    EXPECT_EQ(myth_svc_SetBookmark(obj, &svc, &by_id, -1, nullptr), ZEM_EGENERIC);
    EXPECT_EQ(myth_svc_SetLastPlayPos(obj, &svc, &by_id, -5, nullptr), ZEM_EGENERIC);
    EXPECT_EQ(myth_svc_SetWatched(obj, &svc, &bad, true, nullptr), ZEM_EGENERIC);
    EXPECT_TRUE(srv.seen().empty());
}

/* One login for the process: the token then goes with every call. */
TEST_F(ServicesCall, OneLoginWhoseTokenGoesWithEveryCall)
{
    zh_setting_set_string("myth-services-user", "viewer");
    zh_setting_set_string("myth-services-password", kPassword);
    http_stub srv(login_server);
    myth_services_t svc = at(srv.port());
    int status = 0;
    std::string body;
    EXPECT_EQ(call(svc, "Dvr/GetRecordedCommBreak", "RecordedId=1", &status, &body), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, kCuts);
    EXPECT_EQ(call(svc, "Dvr/GetRecordedSeek", "RecordedId=1", &status), 0);
    std::vector<seen_request> s = srv.seen();
    ASSERT_EQ(s.size(), 4u) << "refused, login, again, then the next call with the token";
    EXPECT_EQ(s[0].authorization, "");
    EXPECT_EQ(s[1].target, "/Myth/LoginUser") << "the password in the form, not the URL";
    EXPECT_EQ(s[2].authorization, kToken);
    EXPECT_EQ(s[3].authorization, kToken);
    EXPECT_EQ(s[3].target, "/Dvr/GetRecordedSeek?RecordedId=1");
    EXPECT_FALSE(myth_svc_LoginFailed(&svc));
    EXPECT_EQ(count_containing(ZEM_MSG_WARN, ""), 0);
    no_password_anywhere();
}

/* Without a user, with a refused login, or with a token that is no token:
 * one warning for the process naming the login, the call fails with 401,
 * later calls ask once each and neither log in nor warn again. */
TEST_F(ServicesCall, AFailedLoginIsSaidOnceAndNotTriedAgain)
{
    const struct {
        const char *name;
        const char *user, *password;
        std::string token_answer;
        const char *warning;
        size_t logins;
    } rows[] = {
        {"no user", nullptr, nullptr, "", "requires a login and no user is set", 0},
        {"a wrong password", "viewer", "wrong", "", "as \"viewer\" was refused", 1},
        {"a token that is no token", "viewer", kPassword, "{\"String\":\"abc\\r\\nX: y\"}",
         "as \"viewer\" was refused", 1},
        {"a login that fails", "viewer", kPassword, "500", "failed (HTTP status 500)", 1},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        host_reset();
        myth_svc_ForgetLogins();
        /* An object reads a setting once, as a stream's does. */
        zem_object_release(access);
        access = zh_access_new(nullptr, "myth", "");
        ASSERT_NE(access, nullptr);
        obj = ZEM_OBJECT(access);
        if (w.user != nullptr) {
            zh_setting_set_string("myth-services-user", w.user);
            zh_setting_set_string("myth-services-password", w.password);
        }
        http_stub srv([&](const seen_request &r) {
            if (r.target == "/Myth/LoginUser" && !w.token_answer.empty())
                return w.token_answer == "500" ? answer(500, "") : answer(200, w.token_answer);
            return login_server(r);
        });
        myth_services_t svc = at(srv.port());
        int status = 0;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(call(svc, "Dvr/GetRecordedCommBreak", "RecordedId=1", &status), ZEM_EGENERIC);
            EXPECT_EQ(status, 401);
        }
        std::vector<seen_request> s = srv.seen();
        size_t logins = 0;
        for (const auto &r : s)
            logins += r.target == "/Myth/LoginUser";
        EXPECT_EQ(logins, w.logins);
        EXPECT_EQ(s.size(), 3 + w.logins);
        EXPECT_EQ(count_containing(ZEM_MSG_WARN, ""), 1);
        EXPECT_EQ(count_containing(ZEM_MSG_WARN, w.warning), 1);
        EXPECT_TRUE(myth_svc_LoginFailed(&svc));
        no_password_anywhere();
    }
}

/* A server that keeps refusing the token it gave: the call fails after one
 * login and one retry, no loop. A token it stops taking later makes one
 * new login. */
TEST_F(ServicesCall, ARefusedTokenMakesOneNewLoginAndNoLoop)
{
    zh_setting_set_string("myth-services-user", "viewer");
    zh_setting_set_string("myth-services-password", kPassword);
    std::atomic<bool> refuse_all{true};
    http_stub srv([&](const seen_request &r) {
        if (r.target != "/Myth/LoginUser" && refuse_all)
            return answer(401, "");
        return login_server(r);
    });
    myth_services_t svc = at(srv.port());
    int status = 0;
    EXPECT_EQ(call(svc, "Dvr/GetRecordedCommBreak", "RecordedId=1", &status), ZEM_EGENERIC);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(srv.seen().size(), 3u) << "the call, the login, the call again";

    refuse_all = false;
    EXPECT_EQ(call(svc, "Dvr/GetRecordedCommBreak", "RecordedId=1", &status), 0)
        << "the token is still held";
    refuse_all = true;
    EXPECT_EQ(call(svc, "Dvr/GetRecordedCommBreak", "RecordedId=1", &status), ZEM_EGENERIC);
    std::vector<seen_request> s = srv.seen();
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[5].target, "/Myth/LoginUser") << "a token refused later: one new login";
    EXPECT_EQ(count_containing(ZEM_MSG_WARN, ""), 0) << "a login that worked is no warning";
    no_password_anywhere();
}

} // namespace
