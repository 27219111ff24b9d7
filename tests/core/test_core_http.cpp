/*
 * test_core_http.cpp: the host core's HTTP GET against a scripted loopback
 * server: answers, HTTP errors, the body cap, a cut body, the read limit,
 * cancellation, redirects on and off the host, URLs that are not http, a
 * refused connect, and the fault hooks (the Nth request, the Nth network
 * call). Every address is 127.0.0.1; no name is looked up.
 */
#include "core_test.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Adds nothing to the fixture but a suite name of its own; the reset of the core's knobs before
// and after each test is inherited, so a timeout, resolver or fault set in one test does not reach
// the next.
class HttpTest : public CoreTest {};

/* A loopback HTTP server whose answer to each request is given by a
 * function of the request's target; "" from it means silence until the
 * client goes. It records the request heads it read. */
struct http_server {
    listener l;
    std::function<std::string(const std::string &target)> answer;
    std::thread thread;
    // Written by the test's thread and read by run() in its loops, so it has to be atomic.
    std::atomic<bool> stop{false};
    // Guards heads, which the server thread appends to while the test may be reading it through
    // seen().
    std::mutex lock;
    std::vector<std::string> heads;

    explicit http_server(std::function<std::string(const std::string &)> f, int family = AF_INET)
        : l(family), answer(std::move(f))
    {
        // Started in the constructor's body rather than in the initialiser list: run() uses stop,
        // lock and heads, which are declared after thread and would not be constructed yet.
        thread = std::thread([this] { run(); });
    }
    ~http_server()
    {
        // Set before the shutdown, so that when the shutdown wakes run() from its poll the loop
        // finds stop set and ends. Without the wake-up it would still notice within the 100 ms of
        // that poll.
        stop = true;
        shutdown(l.fd, SHUT_RDWR);
        thread.join();
        close(l.fd);
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(l.port) + path;
    }
    std::vector<std::string> seen()
    {
        // Returns a copy taken under the lock, so the caller can examine it while the server goes
        // on recording.
        std::lock_guard<std::mutex> g(lock);
        return heads;
    }
    void run()
    {
        // Connections are served one after the other on this one thread. While one is held silent,
        // a second client is not accepted.
        while (!stop) {
            // The wait is kept short so that stop is looked at about ten times a second even when
            // no client comes. A listener that failed to bind has fd -1, which poll ignores, so
            // the loop then just idles until stop.
            struct pollfd p = {l.fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string head;
            char buf[1024];
            // The blank line may be split over two reads, so the whole text gathered so far is
            // searched each time. A client that closes, or stays quiet for 5 s, ends the loop with
            // whatever came.
            while (head.find("\r\n\r\n") == std::string::npos) {
                struct pollfd q = {fd, POLLIN, 0};
                if (poll(&q, 1, 5000) != 1)
                    break;
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                head.append(buf, (size_t)n);
            }
            /* A form comes behind the head, as many bytes as it says. */
            size_t i_length = head.find("\r\nContent-Length: ");
            // 18 is the length of the searched text: two bytes of line end, fifteen of
            // "Content-Length:" and one space. Without the header the wanted length is 0, so a GET
            // skips the next loop.
            size_t i_want = i_length == std::string::npos ? 0 : (size_t)atol(head.c_str() + i_length + 18);
            size_t i_end = head.find("\r\n\r\n");
            // The form may arrive in a later read than the head. For a 25-byte form the loop goes
            // on until the text holds the head, the 4 bytes of the blank line and those 25 bytes.
            // Without a blank line there is no form to wait for.
            while (i_end != std::string::npos && head.size() < i_end + 4 + i_want) {
                struct pollfd q = {fd, POLLIN, 0};
                if (poll(&q, 1, 5000) != 1)
                    break;
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                head.append(buf, (size_t)n);
            }
            {
                // Recorded before the answer is sent, so a test whose request has returned with an
                // answer finds that request in seen(). The form is stored together with its head.
                std::lock_guard<std::mutex> g(lock);
                heads.push_back(head);
            }
            // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 bytes from 4
            // on, "/x". With no space at all, a + 1 wraps to 0, b is not found either, and the
            // target is empty.
            size_t a = head.find(' '), b = head.find(' ', a + 1);
            std::string target = a == std::string::npos || b == std::string::npos
                                     ? ""
                                     : head.substr(a + 1, b - a - 1);
            std::string out = answer(target);
            if (out.empty()) {
                /* silent until the client closes or the test ends */
                while (!stop) {
                    struct pollfd q = {fd, POLLIN, 0};
                    // Bytes that still arrive are dropped; a return of 0 or less means the client
                    // has gone. The 50 ms wait keeps the destructor's join from hanging on a
                    // silent connection.
                    if (poll(&q, 1, 50) == 1 && recv(fd, buf, sizeof(buf), 0) <= 0)
                        break;
                }
            } else {
                // MSG_NOSIGNAL, because a client that refused the answer early may have closed
                // already, and SIGPIPE would end the whole test program.
                send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
            // Closing after one answer is part of the script: it ends a body sent without a
            // length, and it cuts short one that declared 100 bytes and sent fewer.
            close(fd);
        }
    }
};

// extra is placed before the blank line, so it must consist of whole header lines, each with its
// own line end. The length is computed from body alone; text appended to the result lies beyond
// the declared body.
std::string ok(const std::string &body, const std::string &extra = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

struct result {
    int ret;
    std::string body;
    bool b_body;
    int status;
};

result get(const std::string &url, size_t i_max = 0, const char *psz_accept = "application/json")
{
    char *p = nullptr;
    // The odd start values of n and status show whether the call wrote them: a failure must set n
    // to 0, and a status of 0 in a row is a value stored by the call, not one left over.
    size_t n = 12345;
    int status = -7;
    result r;
    r.ret = http_Get((zem_object_t *)nullptr, url.c_str(), psz_accept, i_max, &p, &n, &status);
    r.b_body = p != nullptr;
    if (p != nullptr) {
        // Reads one byte past the reported size: the buffer has to hold n + 1 bytes, the last of
        // them zero, so that callers can treat the body as a C string.
        EXPECT_EQ(p[n], '\0') << "the body is terminated";
        r.body.assign(p, n);
    } else {
        EXPECT_EQ(n, 0u);
    }
    // The body belongs to the caller and is released with free(), which also takes the null
    // pointer of a failed call.
    free(p);
    r.status = status;
    return r;
}

TEST_F(HttpTest, AnswersAndFailures)
{
    // The cap is inclusive: these 2000 bytes pass with a cap of 2000 and fail with 1999. The same
    // text sent without a length shows that the cap also holds when the size is not announced.
    const std::string big(2000, 'x');
    struct row {
        const char *name;
        std::string answer;
        size_t i_max;
        int ret;
        int status;
        std::string body;
    } rows[] = {
        {"a JSON answer", ok("{\"a\":1}"), 0, 0, 200, "{\"a\":1}"},
        {"an empty body", ok(""), 0, 0, 200, ""},
        {"bytes after the body's length are not the body", ok("abc") + "def", 0, 0, 200, "abc"},
        {"a body of exactly the cap", ok(big), 2000, 0, 200, big},
        {"a body one byte over the cap", ok(big), 1999, -1, 200, ""},
        {"a body over the cap without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big,
         100, -1, 200, ""},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", 0, -1, 404, ""},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 0, -1, 500, ""},
        {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", 0, -1, 200,
         ""},
        {"not HTTP at all", "220 mail.example ESMTP\r\n", 0, -1, 0, ""},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        // A fresh server for each row, so that the count of exactly one request below belongs to
        // this row alone.
        http_server srv([&w](const std::string &) { return w.answer; });
        result r = get(srv.url("/Dvr/GetRecordedCommBreak?RecordedId=1"), w.i_max);
        EXPECT_EQ(r.ret, w.ret) << w.name;
        // The status is reported even when the call fails: 404 for an error page, 200 for a body
        // over the cap or cut short, and 0 when no HTTP status line was understood.
        EXPECT_EQ(r.status, w.status) << w.name;
        // A body pointer comes with success and with nothing else; the empty 200 answer must still
        // give a non-null, zero-length body.
        EXPECT_EQ(r.b_body, w.ret == 0) << w.name;
        EXPECT_EQ(r.body, w.body) << w.name;
        std::vector<std::string> heads = srv.seen();
        ASSERT_EQ(heads.size(), 1u) << w.name;
        // rfind with position 0 can match at the very start only, so this tests that the request
        // begins with the line, query string included.
        EXPECT_EQ(heads[0].rfind("GET /Dvr/GetRecordedCommBreak?RecordedId=1 HTTP/1.1\r\n", 0), 0u)
            << heads[0];
        EXPECT_NE(heads[0].find("\r\nAccept: application/json\r\n"), std::string::npos) << heads[0];
    }
}

/* http_Request: a POST sends its form and the Authorization header, a GET
 * its header alone; every whole answer is returned with its status, an
 * error page too; a POST follows no redirect; no answer is still -1. */
TEST_F(HttpTest, RequestsOfEitherMethodAndEveryStatus)
{
    const std::string page = "<html><title> Invalid authorization token</title></html>";
    struct row {
        const char *name;
        const char *method;
        const char *authorization;
        std::string form;
        std::string answer;
        int ret;
        int status;
        std::string body;
        std::vector<std::string> sent; /* in the request */
        std::vector<std::string> not_sent;
    } rows[] = {
        {"a POST with a form", "POST", nullptr, "UserName=a&Password=b%26c", ok("{\"String\":\"1\"}"),
         0, 200, "{\"String\":\"1\"}",
         {"POST /x HTTP/1.1\r\n", "\r\nContent-Length: 25\r\n", "\r\n\r\nUserName=a&Password=b%26c"},
         {"Authorization", "Expect:"}},
        {"a GET with a token", "GET", "0123abcd", "", ok("{}"), 0, 200, "{}",
         {"GET /x HTTP/1.1\r\n", "\r\nAuthorization: 0123abcd\r\n"}, {"Content-Length"}},
        {"an error page comes back with its status", "GET", nullptr, "",
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page,
         0, 401, page, {}, {"Authorization"}},
        {"a POST takes no redirect", "POST", nullptr, "a=1",
         "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n", 0, 302, "", {}, {}},
        {"an error page over the cap is no answer", "GET", nullptr, "",
         "HTTP/1.1 500 Oops\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), -1, 500, "",
         {}, {}},
        {"an answer cut short is none", "POST", nullptr, "a=1",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", -1, 200, "", {}, {}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        http_server srv([&w](const std::string &) { return w.answer; });
        // An empty form is passed as a null pointer with length 0, which is how the GET rows ask
        // for a request without a body. The pointers refer to the row's strings, which outlive the
        // call.
        zem_http_request_t req = {w.method, "application/json", w.authorization,
                                  w.form.empty() ? nullptr : w.form.data(), w.form.size()};
        char *p = nullptr;
        size_t n = 99;
        int status = -7;
        // The cap of 1000 bytes lets the short 401 page through and stops the 5000-byte error
        // page, which therefore gives -1 although its status, 500, is still reported.
        int ret = http_Request((zem_object_t *)nullptr, srv.url("/x").c_str(), &req, 1000, &p, &n,
                               &status);
        EXPECT_EQ(ret, w.ret);
        EXPECT_EQ(status, w.status);
        // Success here means a whole answer, whatever its status: the 302 with no body must return
        // 0 and a non-null pointer.
        EXPECT_EQ(p != nullptr, ret == 0);
        if (p != nullptr) {
            EXPECT_EQ(std::string(p, n), w.body);
            EXPECT_EQ(p[n], '\0');
        } else {
            EXPECT_EQ(n, 0u);
        }
        free(p);
        std::vector<std::string> heads = srv.seen();
        ASSERT_EQ(heads.size(), 1u) << "one request, no redirect followed";
        // heads[0] holds head and form together, so a row can check the form's bytes and its place
        // right behind the blank line.
        for (const std::string &t : w.sent)
            EXPECT_NE(heads[0].find(t), std::string::npos) << t << "\n" << heads[0];
        for (const std::string &t : w.not_sent)
            EXPECT_EQ(heads[0].find(t), std::string::npos) << t << "\n" << heads[0];
    }
    zem_http_request_t other = {"PUT", nullptr, nullptr, nullptr, 0};
    char *p = nullptr;
    size_t n = 0;
    EXPECT_EQ(http_Request((zem_object_t *)nullptr, "http://127.0.0.1:1/x", &other, 0, &p, &n, nullptr),
              -1)
        << "no other method is made";
    EXPECT_EQ(http_Request((zem_object_t *)nullptr, "http://127.0.0.1:1/x", nullptr, 0, &p, &n, nullptr),
              -1);
    EXPECT_EQ(p, nullptr);
}

TEST_F(HttpTest, RedirectsStayOnTheHost)
{
    struct row {
        const char *name;
        // Takes the server's port besides the target, since an absolute redirect to the same
        // server must name a port that is known only once the socket is bound.
        std::function<std::string(const std::string &, int port)> answer;
        int ret;
        // How many requests the server must have seen. For a refused redirect it is 1: the first
        // request was made and the new location was not asked for on this server.
        size_t requests;
    } rows[] = {
        {"a relative redirect is followed",
         [](const std::string &t, int) {
             return t == "/a" ? "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"
                              : ok("from b");
         },
         0, 2},
        {"an absolute redirect to the same host and port is followed",
         [](const std::string &t, int port) {
             return t == "/a" ? "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:" +
                                    std::to_string(port) + "/b\r\nContent-Length: 0\r\n\r\n"
                              : ok("from b");
         },
         0, 2},
        {"a redirect to another host is refused",
         [](const std::string &, int) {
             return std::string("HTTP/1.1 302 Found\r\nLocation: http://192.0.2.1/b\r\n"
                                "Content-Length: 0\r\n\r\n");
         },
         -1, 1},
        {"a redirect to another port is refused",
         [](const std::string &, int) {
             return std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/b\r\n"
                                "Content-Length: 0\r\n\r\n");
         },
         -1, 1},
        {"a redirect to another scheme is refused",
         [](const std::string &, int) {
             return std::string("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
                                "Content-Length: 0\r\n\r\n");
         },
         -1, 1},
        {"a redirect loop ends",
         [](const std::string &, int) {
             // Every answer points back to /a. The 4 requests expected are the first one and three
             // followed redirects, after which the call gives up with -1.
             return std::string("HTTP/1.1 302 Found\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n");
         },
         -1, 4},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        int port = 0;
        // port is captured by reference because it is still 0 here. It has to be filled in before
        // get() sends the request that makes the server thread read it.
        http_server srv([&w, &port](const std::string &t) { return w.answer(t, port); });
        port = srv.l.port;
        result r = get(srv.url("/a"));
        EXPECT_EQ(r.ret, w.ret) << w.name;
        if (w.ret == 0) {
            EXPECT_EQ(r.body, "from b") << w.name;
        }
        EXPECT_EQ(srv.seen().size(), w.requests) << w.name;
    }
}

/* Names go through the host's resolver (here a test's own), never the
 * system's through libcurl; IPv6 literals need none. */
TEST_F(HttpTest, HostsByNameAndIPv6)
{
    http_server srv([](const std::string &) { return ok("by name"); });
    std::vector<std::string> asked;
    // The replacement records each name it is asked for and sends it to the loopback server. The
    // comparison below thus also proves that the name was looked up exactly once.
    zh_resolver_replace([&asked](const std::string &name) {
        asked.push_back(name);
        return std::vector<std::string>{"127.0.0.1"};
    });
    result r = get("http://mythbox.invalid:" + std::to_string(srv.l.port) + "/x");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.body, "by name");
    EXPECT_EQ(asked, std::vector<std::string>{"mythbox.invalid"});
    // Taken out while asked still exists, since the replacement holds a reference to it. The IPv6
    // part then runs without the test's resolver.
    zh_resolver_replace(nullptr);

    http_server v6([](const std::string &) { return ok("over IPv6"); }, AF_INET6);
    if (v6.l.fd < 0)
        return; /* no IPv6 loopback here */
    r = get("http://[::1]:" + std::to_string(v6.l.port) + "/x");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.body, "over IPv6");
}

TEST_F(HttpTest, SilenceRunsIntoTheReadLimit)
{
    zh_network_timeout(300, 2000);
    // Drops events counted earlier, so that the single timeout expected below is this request's
    // own.
    zh_net_events_take();
    http_server srv([](const std::string &) { return std::string(); });
    result r = get(srv.url("/x"));
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.status, 0);
    zh_net_events e = zh_net_events_take();
    EXPECT_EQ(e.i_timeouts, 1);
    EXPECT_EQ(e.i_timeout_ms, 300);
}

/* An answer that trickles (a byte every 50 ms: never a silence as long as
 * the limit) is bounded all the same: the whole answer must come within
 * the read limit of the request, as a protocol reply must. */
TEST_F(HttpTest, ATrickleRunsIntoTheReadLimitToo)
{
    zh_network_timeout(300, 2000);
    zh_net_events_take();
    // A bare listener with its own thread is used because http_server sends its answer in one
    // piece and cannot trickle.
    listener l(AF_INET);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        struct pollfd p = {l.fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return;
        int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char buf[1024];
        (void)recv(fd, buf, sizeof(buf), 0);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // At most 200 bytes, one each 50 ms, make 10 s, and 100000 were promised, so the body
        // never completes. A limit that restarted with each byte would let the request run that
        // whole time and break the 5 s bound below.
        for (int i = 0; i < 200 && !stop; i++) {
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(fd);
    });
    long long t0 = now_ms();
    result r = get("http://127.0.0.1:" + std::to_string(l.port) + "/x");
    long long took = now_ms() - t0;
    // Ends the trickle at its next step; the thread uses l and stop by reference and must be
    // joined before they go.
    stop = true;
    server.join();
    close(l.fd);
    EXPECT_EQ(r.ret, -1);
    EXPECT_FALSE(r.b_body);
    EXPECT_LT(took, 5000) << "long before the trickle's 10 s";
    zh_net_events e = zh_net_events_take();
    EXPECT_EQ(e.i_timeouts, 1);
}

struct cancel_job {
    std::string url;
    // Starts as 1, which get() is not expected to return, so the -1 checked later shows that the
    // request really came back and run_get went on to store its result.
    std::atomic<int> ret{1};
};

void *run_get(void *p)
{
    cancel_job *j = static_cast<cancel_job *>(p);
    j->ret = get(j->url).ret;
    return nullptr;
}

TEST_F(HttpTest, CancelEndsAWaitingRequest)
{
    /* The limits are far beyond the test's patience: only the cancellation
     * can end the request in time. */
    zh_network_timeout(60000, 60000);
    http_server srv([](const std::string &) { return std::string(); });
    cancel_job job;
    job.url = srv.url("/x");
    zem_thread_t t;
    ASSERT_EQ(zem_clone(&t, run_get, &job, 0), 0);
    // Waits up to 5 s for the server to have read the request, so that the cancellation meets a
    // call already waiting for its answer, not one that has yet to start.
    for (int i = 0; i < 500 && srv.seen().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long long start = now_ms();
    zem_cancel(t);
    EXPECT_TRUE(zh_thread_wait_done(t, 20000000));
    // job lives on this stack and the thread writes to it, so the join has to come before ret is
    // read and before the test returns.
    zem_join(t, nullptr);
    EXPECT_EQ(job.ret.load(), -1);
    EXPECT_LT(now_ms() - start, 20000) << "long before the read limit";
}

TEST_F(HttpTest, RefusalsBeforeAnyRequest)
{
    listener closed;
    int port = closed.port;
    close(closed.fd);
    // Keeps the listener's destructor from closing a descriptor number that may belong to
    // something else by then. The port just released serves as one where a connect is refused.
    closed.fd = -1;
    const struct {
        const char *name;
        std::string url;
    } rows[] = {
        {"a refused connect", "http://127.0.0.1:" + std::to_string(port) + "/x"},
        {"a file URL", "file:///etc/passwd"},
        {"https is not fetched", "https://127.0.0.1:1/x"},
        {"not a URL", "no url at all"},
        {"an empty text", ""},
    };
    for (const auto &w : rows) {
        result r = get(w.url);
        EXPECT_EQ(r.ret, -1) << w.name;
        EXPECT_FALSE(r.b_body) << w.name;
    }
    char *p = nullptr;
    size_t n = 0;
    // A null URL is refused like a malformed one, and the accept type and the status pointer may
    // be null as well.
    EXPECT_EQ(http_Get((zem_object_t *)nullptr, nullptr, nullptr, 0, &p, &n, nullptr), -1);
}

TEST_F(HttpTest, FaultHooksFailTheNthRequest)
{
    http_server srv([](const std::string &) { return ok("fine"); });
    zh_fault_http_at(2);
    EXPECT_EQ(get(srv.url("/1")).ret, 0);
    EXPECT_EQ(get(srv.url("/2")).ret, -1);
    EXPECT_EQ(get(srv.url("/3")).ret, 0);
    // The request made to fail is counted too: three calls, of which the server saw two.
    EXPECT_EQ(zh_http_calls(), 3);
    EXPECT_EQ(srv.seen().size(), 2u) << "the failed request sent nothing";

    // The count starts when the hook is set: 1 means the very next network call, although three
    // requests were made before.
    zh_fault_net_at(1);
    EXPECT_EQ(get(srv.url("/4")).ret, -1) << "an HTTP GET is a network call";
    EXPECT_EQ(srv.seen().size(), 2u);
}

} // namespace
