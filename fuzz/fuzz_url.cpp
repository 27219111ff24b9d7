/*
 * fuzz_url.cpp: the host's URL split, its clean-up and the backend URL
 * parse on arbitrary text.
 *
 * Input: byte 0 is the option character of the split (0: none), byte 1
 * holds flags (bits 0-1: make the Nth allocation of parseURL fail, 0 for
 * none), the rest is the text (up to its first zero byte, as a C string).
 *
 * The split is compared with a reference written from the URL rules step by
 * step (scheme, login, host and port, path, option) on a std::string copy,
 * field by field; every text the record hands out must lie inside its
 * buffer, except the host, which is a copy of its own. parseURL must add to
 * the split only what a backend URL adds: a host is required, a port of 0
 * or less becomes 6543, one leading slash of the path goes. zem_UrlClean
 * must leave every field cleared. Nothing here connects anywhere.
 */
#include "fuzz_support.h"
#include "myth_proto.h"
#include "zem_host.h"

namespace {

/* A field of the reference: absent, or the text at an offset of the copy. */
struct ref_field {
    bool b_set = false;
    size_t off = 0;
};

struct ref_url {
    std::string buf;  /* the copy, cut by zero bytes */
    ref_field protocol, username, password, path, option;
    bool b_host = false;
    std::string host;
    int port = 0;
};

/* strchr/strstr on the copy: the search stops at the first zero byte. */
size_t c_find(const std::string &s, size_t from, char c)
{
    for (size_t i = from; i < s.size() && s[i] != '\0'; i++)
        if (s[i] == c)
            return i;
    return std::string::npos;
}
size_t c_find(const std::string &s, size_t from, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t i = from; i < s.size() && s[i] != '\0'; i++)
        if (s.compare(i, n, needle) == 0)
            return i;
    return std::string::npos;
}
std::string c_text(const std::string &s, size_t off)
{
    return std::string(s.c_str() + off);
}

bool scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

/* The port a port text names, by the rule written out again: empty is 0
 * (none); digits only, 1 to 65535 by value, are that port; anything else is
 * -1. Long digit runs are judged by their digits, not by a number that
 * could overflow. */
int reference_port(const std::string &text)
{
    if (text.empty())
        return 0;
    if (text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    size_t first = text.find_first_not_of('0');
    if (first == std::string::npos || text.size() - first > 5)
        return -1;
    long value = std::stol(text.substr(first));
    return value >= 1 && value <= 65535 ? (int)value : -1;
}

ref_url reference_split(const char *psz, char c_opt)
{
    ref_url r;
    while (*psz == '/')
        psz++;
    r.buf = psz;
    std::string &b = r.buf;

    if (c_opt != '\0') {
        size_t p = c_find(b, 0, c_opt);
        if (p != std::string::npos) {
            b[p] = '\0';
            r.option = {true, p + 1};
        }
    }

    size_t parse = 0;
    size_t p = c_find(b, 0, ":/");
    if (p != std::string::npos) {
        bool b_scheme = true;
        for (size_t i = 0; i < p; i++)
            b_scheme = b_scheme && scheme_char(b[i]);
        if (b_scheme) {
            b[p] = '\0';
            r.protocol = {true, 0};
            parse = p + 1;
            if (parse + 1 < b.size() && b[parse + 1] == '/')
                parse += 2;
        }
    }

    /* The login ends at the last '@' before the first slash. */
    size_t slash = c_find(b, parse, '/');
    size_t at = std::string::npos;
    for (size_t i = c_find(b, parse, '@'); i != std::string::npos && i < slash;
         i = c_find(b, i + 1, '@'))
        at = i;
    if (at != std::string::npos) {
        b[at] = '\0';
        r.username = {true, parse};
        size_t colon = c_find(b, parse, ':');
        if (colon != std::string::npos) {
            b[colon] = '\0';
            r.password = {true, colon + 1};
        }
        parse = at + 1;
        slash = c_find(b, parse, '/');
    }

    if (slash == std::string::npos || slash != parse) {
        size_t end = slash != std::string::npos ? slash : parse + strlen(b.c_str() + parse);
        r.host = b.substr(parse, end - parse);
        r.b_host = true;
        size_t port = std::string::npos;
        if (!r.host.empty() && r.host[0] == '[') {
            size_t close = c_find(r.host, 0, ']');
            if (close != std::string::npos)
                port = c_find(r.host, close, ':');
        } else {
            port = c_find(r.host, 0, ':');
        }
        if (port != std::string::npos) {
            r.port = reference_port(r.host.substr(port + 1));
            r.host.resize(port);
        }
    }
    if (slash != std::string::npos)
        r.path = {true, slash};
    return r;
}

/* A text of the record: inside its buffer (between the start and the end of
 * the copy), and equal to the reference's. */
void check_field(const zem_url_t &u, size_t i_buf, const char *psz, const ref_url &r,
                 const ref_field &f, const char *psz_name, size_t i_skip = 0)
{
    FZ_CHECK((psz != NULL) == f.b_set, psz_name);
    if (psz == NULL)
        return;
    FZ_CHECK(psz >= u.psz_buffer && psz <= u.psz_buffer + i_buf, psz_name);
    /* The login texts are decoded in place; compare them decoded. */
    std::string want = c_text(r.buf, f.off + i_skip);
    if (strcmp(psz_name, "username") == 0 || strcmp(psz_name, "password") == 0) {
        std::string tmp = want;
        tmp.push_back('\0');
        decode_URI(&tmp[0]);
        want = std::string(tmp.c_str());
    }
    FZ_CHECK(want == psz, std::string(psz_name) + ": " + psz + " vs " + want);
}

void check_cleared(const zem_url_t &u)
{
    FZ_CHECK(u.psz_protocol == NULL && u.psz_username == NULL && u.psz_password == NULL &&
                 u.psz_host == NULL && u.i_port == 0 && u.psz_path == NULL &&
                 u.psz_option == NULL && u.psz_buffer == NULL,
             "cleared record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    char c_opt = (char)data[0];
    int i_fault = data[1] & 3;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    const char *psz = text.c_str(); /* up to the first zero byte */
    const char *psz_rest = psz;
    while (*psz_rest == '/')
        psz_rest++;
    size_t i_buf = strlen(psz_rest);

    /* The split with the input's option character, against the reference. */
    ref_url r = reference_split(psz, c_opt);
    zem_url_t u;
    memset(&u, 0x5a, sizeof(u));
    zem_UrlParse(&u, psz, c_opt);
    /* The buffer itself is not compared: the login texts in it are decoded
     * in place, and the fields below cover every piece of it. */
    FZ_CHECK(u.psz_buffer != NULL, "buffer");
    check_field(u, i_buf, u.psz_protocol, r, r.protocol, "protocol");
    check_field(u, i_buf, u.psz_username, r, r.username, "username");
    check_field(u, i_buf, u.psz_password, r, r.password, "password");
    check_field(u, i_buf, u.psz_path, r, r.path, "path");
    check_field(u, i_buf, u.psz_option, r, r.option, "option");
    FZ_CHECK((u.psz_host != NULL) == r.b_host, "host presence");
    if (u.psz_host != NULL) {
        FZ_CHECK(u.psz_host < u.psz_buffer || u.psz_host > u.psz_buffer + i_buf,
                 "the host is a copy of its own");
        FZ_CHECK(r.host == u.psz_host, std::string("host ") + u.psz_host + " vs " + r.host);
    }
    FZ_CHECK(u.i_port == r.port, "port");
    zem_UrlClean(&u);
    check_cleared(u);

    /* The backend URL parse: the split with no option character, plus its
     * own rules; its allocations may be made to fail. */
    ref_url b = reference_split(psz, '\0');
    zem_url_t v;
    memset(&v, 0, sizeof(v));
    if (i_fault != 0)
        zh_fault_alloc_at(i_fault);
    int i_ret = parseURL(&v, psz);
    zh_fault_alloc_at(0);
    bool b_host_ok = b.b_host && !b.host.empty();
    if (i_ret == 0) {
        FZ_CHECK(b_host_ok, "success without a host");
        FZ_CHECK(b.port >= 0, "success with a text that is no port");
        FZ_CHECK(v.psz_host != NULL && v.psz_host[0] != '\0', "empty host on success");
        FZ_CHECK(v.i_port > 0, "port on success");
        FZ_CHECK(v.i_port == (b.port > 0 ? b.port : 6543), "default port");
        FZ_CHECK(b.host == v.psz_host, "host");
        FZ_CHECK((v.psz_path != NULL) == b.path.b_set, "path presence");
        if (v.psz_path != NULL) {
            FZ_CHECK(v.psz_path > v.psz_buffer && v.psz_path <= v.psz_buffer + i_buf,
                     "path inside the buffer");
            check_field(v, i_buf, v.psz_path, b, b.path, "path", 1);
        }
        FZ_CHECK(v.psz_option == NULL, "no option");
    } else {
        FZ_CHECK(i_fault != 0 || !b_host_ok || b.port < 0, "failure with a host and a port");
        FZ_CHECK(i_ret == ZEM_EGENERIC || i_ret == ZEM_ENOMEM, "result code");
    }
    zem_UrlClean(&v);
    check_cleared(v);

    /* No text: failure, and the record is not touched. */
    zem_url_t w;
    memset(&w, 0x33, sizeof(w));
    zem_url_t w_copy = w;
    FZ_CHECK(parseURL(&w, NULL) == ZEM_EGENERIC, "null text");
    FZ_CHECK(memcmp(&w, &w_copy, sizeof(w)) == 0, "record touched for a null text");
    return 0;
}
