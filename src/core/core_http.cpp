/*
 * core_http.cpp: http_Get and http_Request, one HTTP request through
 * libcurl.
 *
 * The transfer runs on libcurl's multi interface, driven here: each wait
 * also watches the calling thread's cancellation event, and the silence
 * limit is the host's read limit, measured from the last byte that came
 * (the first wait may also take the connect limit). Names are resolved by
 * the host's resolver and handed to libcurl as fixed entries, so libcurl
 * never looks a name up and never uses a proxy. Redirects are not left to
 * libcurl: each one is checked to stay on the same host and port before
 * it is followed. Nothing here knows what the answers mean.
 */
#include "core_internal.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* Redirects followed at most within one request. */
const int MAX_REDIRECTS = 3;
/* The longest a single wait lasts, so the silence limit is checked often. */
const int WAIT_SLICE_MS = 200;

std::atomic<long> g_http_calls{0};
std::atomic<long> g_http_target{0};

bool http_fault(void)
{
    long i_nth = g_http_calls.fetch_add(1) + 1;
    long i_target = g_http_target.load();
    return i_target > 0 && i_nth == i_target;
}

void global_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easy_deleter {
    void operator()(CURL *p) const { curl_easy_cleanup(p); }
};
struct multi_deleter {
    void operator()(CURLM *p) const { curl_multi_cleanup(p); }
};
struct slist_deleter {
    void operator()(curl_slist *p) const { curl_slist_free_all(p); }
};
struct url_deleter {
    void operator()(CURLU *p) const { curl_url_cleanup(p); }
};
struct text_deleter {
    void operator()(char *p) const { curl_free(p); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;
using multi_ptr = std::unique_ptr<CURLM, multi_deleter>;
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;
using url_ptr = std::unique_ptr<CURLU, url_deleter>;
using text_ptr = std::unique_ptr<char, text_deleter>;

/* The body as it arrives, refused beyond its cap. */
struct sink {
    std::string body;
    size_t i_max = 0;
    bool b_over = false;
    mtime_t i_last = 0; /* real time of the last byte of header or body */
    mtime_t i_sent = 0; /* real time the request went, 0 before */
};

size_t on_body(char *p, size_t i_size, size_t i_count, void *p_user)
{
    sink *s = static_cast<sink *>(p_user);
    size_t i_len = i_size * i_count;
    s->i_last = zc_real_now();
    if (i_len > s->i_max - s->body.size()) {
        s->b_over = true;
        return 0; /* fails the transfer */
    }
    try {
        s->body.append(p, i_len);
    } catch (...) {
        return 0;
    }
    return i_len;
}

/* The connection is up and the request about to go: the silence limit
 * starts from here. */
int on_connected(void *p_user, char *, char *, int, int)
{
    sink *s = static_cast<sink *>(p_user);
    s->i_last = s->i_sent = zc_real_now();
    return CURL_PREREQFUNC_OK;
}

/* libcurl's connection socket, made as the core's own sockets are: never
 * 0, 1 or 2, close-on-exec. */
curl_socket_t on_open_socket(void *, curlsocktype, struct curl_sockaddr *p_addr)
{
    int fd = zc_fd_above_stdio(
        socket(p_addr->family, p_addr->socktype | SOCK_CLOEXEC, p_addr->protocol));
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

size_t on_header(char *, size_t i_size, size_t i_count, void *p_user)
{
    static_cast<sink *>(p_user)->i_last = zc_real_now();
    return i_size * i_count;
}

/* Host (without brackets), port and scheme of a URL; false when it does not
 * parse or is not http. */
bool split_url(const char *psz_url, std::string *p_host, int *pi_port)
{
    url_ptr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, psz_url, 0) != CURLUE_OK)
        return false;
    char *psz = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &psz, 0) != CURLUE_OK)
        return false;
    text_ptr scheme(psz);
    if (strcasecmp(scheme.get(), "http") != 0)
        return false;
    if (curl_url_get(u.get(), CURLUPART_HOST, &psz, 0) != CURLUE_OK)
        return false;
    text_ptr host(psz);
    if (curl_url_get(u.get(), CURLUPART_PORT, &psz, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return false;
    text_ptr port(psz);
    std::string h = host.get();
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    *p_host = h;
    *pi_port = atoi(port.get());
    return *pi_port >= 1 && *pi_port <= 65535;
}

/* What one transfer ended with. */
struct outcome {
    bool b_done = false;  /* the answer arrived whole */
    long i_status = 0;
    std::string location; /* absolute target of a redirect, or empty */
    const char *psz_why = nullptr;
};

/* One request (GET, or POST of a form) of psz_url to the addresses of
 * host:port, with the host's limits and cancellation. */
outcome transfer(const char *psz_url, const std::string &host, int i_port,
                 const zem_http_request_t &req, sink *s)
{
    outcome o;
    std::vector<std::string> addresses;
    if (!zc_resolve_texts(host.c_str(), i_port, &addresses)) {
        o.psz_why = zc_cancelled() ? "cancelled" : "the host does not resolve";
        return o;
    }
    std::string entry = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                        std::to_string(i_port) + ":";
    for (size_t i = 0; i < addresses.size(); i++) {
        const std::string &a = addresses[i];
        entry += (i > 0 ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    /* A numeric host needs no entry (libcurl looks none up), and an IPv6
     * one could not be written as one. */
    unsigned char sz_addr[sizeof(struct in6_addr)];
    bool b_numeric = inet_pton(AF_INET, host.c_str(), sz_addr) == 1 ||
                     inet_pton(AF_INET6, host.c_str(), sz_addr) == 1;
    slist_ptr resolve(b_numeric ? nullptr : curl_slist_append(nullptr, entry.c_str()));
    std::string accept =
        std::string("Accept: ") + (req.psz_accept != nullptr ? req.psz_accept : "*/*");
    slist_ptr headers(curl_slist_append(nullptr, accept.c_str()));
    bool b_post = req.psz_method != nullptr && strcmp(req.psz_method, "POST") == 0;
    /* No interim "100 Continue" round trip before a form: the answer's
     * limit runs from the request on anyway. */
    if (headers && b_post && curl_slist_append(headers.get(), "Expect:") == nullptr)
        headers.reset();
    if (headers && req.psz_authorization != nullptr) {
        std::string auth = std::string("Authorization: ") + req.psz_authorization;
        if (curl_slist_append(headers.get(), auth.c_str()) == nullptr)
            headers.reset();
    }
    easy_ptr easy(curl_easy_init());
    multi_ptr multi(curl_multi_init());
    if ((!b_numeric && !resolve) || !headers || !easy || !multi) {
        o.psz_why = "out of memory";
        return o;
    }
    CURL *e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, psz_url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, (long)zc_connect_limit_ms());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, s);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)s->i_max);
    if (b_post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req.i_form);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.p_form != nullptr ? req.p_form : "");
    }
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        o.psz_why = "out of memory";
        return o;
    }

    const int i_read_ms = zc_read_limit_ms();
    /* Before the first byte the connect may take its own limit too. */
    s->i_last = zc_real_now() + (mtime_t)zc_connect_limit_ms() * 1000;
    int i_cancel = zc_cancel_fd();
    CURLcode i_result = CURLE_OK;
    for (;;) {
        int i_running = 0;
        curl_multi_perform(multi.get(), &i_running);
        int i_msgs = 0;
        CURLMsg *p_msg = curl_multi_info_read(multi.get(), &i_msgs);
        if (p_msg != nullptr && p_msg->msg == CURLMSG_DONE) {
            i_result = p_msg->data.result;
            break;
        }
        if (zc_cancelled()) {
            o.psz_why = "cancelled";
            break;
        }
        /* Silence runs into the read limit, and so does the whole answer,
         * header and body, from the request on, as a protocol reply's
         * frame does: bytes that trickle, endless small chunks or endless
         * interim answers cannot stretch it. */
        mtime_t i_now = zc_real_now();
        if (i_now - s->i_last > (mtime_t)i_read_ms * 1000 ||
            (s->i_sent != 0 && i_now - s->i_sent > (mtime_t)i_read_ms * 1000)) {
            zc_note_timeout(i_read_ms);
            o.psz_why = "timed out";
            break;
        }
        struct curl_waitfd extra;
        extra.fd = i_cancel;
        extra.events = CURL_WAIT_POLLIN;
        extra.revents = 0;
        curl_multi_wait(multi.get(), i_cancel >= 0 ? &extra : nullptr, i_cancel >= 0 ? 1 : 0,
                        WAIT_SLICE_MS, nullptr);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &o.i_status);
    curl_multi_remove_handle(multi.get(), e);
    if (o.psz_why != nullptr)
        return o;
    if (i_result != CURLE_OK) {
        if (s->b_over || i_result == CURLE_FILESIZE_EXCEEDED) {
            s->b_over = true;
            o.psz_why = "the answer is larger than allowed";
        } else if (i_result == CURLE_OPERATION_TIMEDOUT) {
            zc_note_timeout(zc_connect_limit_ms());
            o.psz_why = "timed out";
        } else {
            if (i_result == CURLE_RECV_ERROR || i_result == CURLE_GOT_NOTHING ||
                i_result == CURLE_PARTIAL_FILE)
                zc_note_peer_close();
            o.psz_why = curl_easy_strerror(i_result);
        }
        return o;
    }
    char *psz_location = nullptr;
    if (o.i_status >= 300 && o.i_status < 400 &&
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &psz_location) == CURLE_OK &&
        psz_location != nullptr)
        o.location = psz_location;
    o.b_done = true;
    return o;
}

} // namespace

void zh_fault_http_at(long i_nth)
{
    g_http_target.store(i_nth > 0 ? i_nth : 0);
    g_http_calls.store(0);
}

long zh_http_calls(void)
{
    return g_http_calls.load();
}

namespace {

/* The request, its answer whatever its status when b_any_status. */
int request(zem_object_t *p_this, const char *psz_url, const zem_http_request_t &req,
            bool b_any_status, size_t i_max_body, char **pp_body, size_t *pi_body,
            int *pi_status)
{
    if (pp_body == nullptr || pi_body == nullptr)
        return -1;
    *pp_body = nullptr;
    *pi_body = 0;
    if (pi_status != nullptr)
        *pi_status = 0;
    if (zc_net_fault() || http_fault() || zc_cancelled() || psz_url == nullptr)
        return -1;
    bool b_post = req.psz_method != nullptr && strcmp(req.psz_method, "POST") == 0;
    if (!b_post && req.psz_method != nullptr && strcmp(req.psz_method, "GET") != 0) {
        zc_log(p_this, ZEM_MSG_DBG, "HTTP: only GET and POST are made");
        return -1;
    }
    const char *psz_verb = b_post ? "POST" : "GET";
    global_init();

    std::string host;
    int i_port = 0;
    if (!split_url(psz_url, &host, &i_port)) {
        zc_log(p_this, ZEM_MSG_DBG, "not an http URL");
        return -1;
    }
    try {
        sink s;
        s.i_max = i_max_body > 0 && i_max_body <= ZEM_HTTP_MAX_BODY ? i_max_body
                                                                      : ZEM_HTTP_MAX_BODY;
        std::string url = psz_url;
        outcome o;
        for (int i_hop = 0;; i_hop++) {
            s.body.clear();
            o = transfer(url.c_str(), host, i_port, req, &s);
            if (pi_status != nullptr)
                *pi_status = (int)o.i_status;
            if (!o.b_done) {
                zc_log(p_this, ZEM_MSG_DBG, "HTTP %s failed: %s", psz_verb, o.psz_why);
                return -1;
            }
            /* A form is sent once: its redirect is the answer. */
            if (o.location.empty() || b_post)
                break;
            std::string to_host;
            int i_to_port = 0;
            if (i_hop >= MAX_REDIRECTS || !split_url(o.location.c_str(), &to_host, &i_to_port) ||
                strcasecmp(to_host.c_str(), host.c_str()) != 0 || i_to_port != i_port) {
                zc_log(p_this, ZEM_MSG_DBG, "HTTP %s: a redirect away from the host is refused",
                       psz_verb);
                return -1;
            }
            url = o.location;
        }
        if (!b_any_status && (o.i_status < 200 || o.i_status > 299)) {
            zc_log(p_this, ZEM_MSG_DBG, "HTTP %s: status %ld", psz_verb, o.i_status);
            return -1;
        }
        if (zc_alloc_fault())
            return -1;
        char *p = static_cast<char *>(malloc(s.body.size() + 1));
        if (p == nullptr)
            return -1;
        memcpy(p, s.body.data(), s.body.size());
        p[s.body.size()] = '\0';
        *pp_body = p;
        *pi_body = s.body.size();
        return 0;
    } catch (...) {
        return -1;
    }
}

} // namespace

int(http_Get)(zem_object_t *p_this, const char *psz_url, const char *psz_accept,
              size_t i_max_body, char **pp_body, size_t *pi_body, int *pi_status)
{
    zem_http_request_t req = {"GET", psz_accept, nullptr, nullptr, 0};
    return request(p_this, psz_url, req, false, i_max_body, pp_body, pi_body, pi_status);
}

int(http_Request)(zem_object_t *p_this, const char *psz_url, const zem_http_request_t *p_req,
                  size_t i_max_body, char **pp_body, size_t *pi_body, int *pi_status)
{
    if (p_req == nullptr) {
        if (pp_body != nullptr)
            *pp_body = nullptr;
        if (pi_body != nullptr)
            *pi_body = 0;
        if (pi_status != nullptr)
            *pi_status = 0;
        return -1;
    }
    return request(p_this, psz_url, *p_req, true, i_max_body, pp_body, pi_body, pi_status);
}
