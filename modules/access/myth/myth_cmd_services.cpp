/*
 * myth_cmd_services.cpp: the backend's Services API.
 *
 * Where the Services listen (two protocol exchanges on the caller's command
 * connection, and the newer server of some releases at the status port +
 * 200), one function per Services call (GET for Get…, POST for the rest,
 * through the host, JSON asked for), the login some backends require, and
 * the JSON readers of their answers. Every answer is hostile: it is read in
 * one pass of events with a depth limit, a count limit and only the members
 * asked for kept, and numbers are taken bare or quoted but only as integers
 * that fit. The only state is the process's login to each server (its
 * token, or that it failed); nothing here knows what a stream does with
 * the answers.
 */
#include <errno.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "myth_services.h"

#include "zem_http.h"

using nlohmann::json;

namespace {

/* The members of every answer read here lie at depth 4 at most:
 * root (1) > "CutList" (2) > "Cuttings" array (3) > entry (4). Values
 * deeper down are parsed (the parser and the readers keep a bit and a
 * byte a level, bounded by the answer's size) but never kept. */
const int MAX_DEPTH = 4;

/* A buffer from the host's HTTP, freed when the guard goes. */
struct body_guard {
    char *p = nullptr;
    size_t i_len = 0;
    body_guard() = default;
    body_guard(const body_guard &) = delete;
    body_guard &operator=(const body_guard &) = delete;
    ~body_guard() { free(p); }
    void reset()
    {
        free(p);
        p = nullptr;
        i_len = 0;
    }
};

/* An integer from a JSON value: a bare integer, or a string of an optional
 * '-' and decimal digits; false for anything else or out of range. */
bool ReadInteger(const json &v, int64_t *pi_out)
{
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        *pi_out = v.get<int64_t>();
        return true;
    }
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > (uint64_t)INT64_MAX)
            return false;
        *pi_out = (int64_t)u;
        return true;
    }
    if (!v.is_string())
        return false;
    const std::string &s = v.get_ref<const std::string &>();
    const char *psz = s.c_str();
    bool b_negative = *psz == '-';
    if (s.size() != strlen(psz) || !myth_IsDecimal(b_negative ? psz + 1 : psz))
        return false;
    errno = 0;
    long long i = strtoll(psz, NULL, 10);
    if (errno != 0)
        return false;
    *pi_out = (int64_t)i;
    return true;
}

/* A text from a JSON value: a string as it is, an integer as its decimal;
 * false for anything else. */
bool ReadText(const json &v, std::string *p_out)
{
    if (v.is_string()) {
        *p_out = v.get<std::string>();
        return true;
    }
    int64_t i;
    if (!ReadInteger(v, &i))
        return false;
    *p_out = std::to_string(i);
    return true;
}

/* The events of the parser's reading, as a reader of an answer takes them:
 * a scalar value, the start of an object or an array, the end of one; a
 * parse error ends the reading. Reader has Scalar(json), Open(bool object)
 * and Close(), each true to read on. */
template <typename Reader> class Events {
public:
    bool null() { return Self()->Scalar(json(nullptr)); }
    bool boolean(bool b) { return Self()->Scalar(json(b)); }
    bool number_integer(json::number_integer_t i) { return Self()->Scalar(json(i)); }
    bool number_unsigned(json::number_unsigned_t u) { return Self()->Scalar(json(u)); }
    bool number_float(json::number_float_t f, const std::string &)
    {
        return Self()->Scalar(json(f));
    }
    bool string(std::string &s) { return Self()->Scalar(json(std::move(s))); }
    bool binary(json::binary_t &) { return Self()->Scalar(json(nullptr)); }
    bool start_object(std::size_t) { return Self()->Open(true); }
    bool start_array(std::size_t) { return Self()->Open(false); }
    bool end_object() { return Self()->Close(); }
    bool end_array() { return Self()->Close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return false;
    }

private:
    Reader *Self() { return static_cast<Reader *>(this); }
};

/* The entries of a list answer {psz_outer:{psz_inner:[{…},…]}}, read by
 * events (one pass over the text, nothing of it built but the scalars of
 * the members asked for): each entry object of the list gives a row of
 * its members' values in the order of ppsz_members, null where a member is
 * absent or not a scalar. Objects past i_max in the list are read but kept
 * not. A name met twice keeps its last value, as a document would. */
class ListReader : public Events<ListReader> {
    friend class Events<ListReader>;

public:
    ListReader(const char *psz_outer, const char *psz_inner, const char *const *ppsz_members,
               int i_members, int i_max)
        : psz_outer_(psz_outer), psz_inner_(psz_inner), ppsz_members_(ppsz_members),
          i_members_(i_members), i_max_(i_max)
    {
    }
    /* Whether the text had the answer's shape (its last list counts). */
    bool Fits() const { return b_list_; }
    std::vector<std::vector<json>> rows;

    bool key(std::string &k)
    {
        if (roles_.size() <= (size_t)MAX_DEPTH)
            key_ = std::move(k);
        return true;
    }
private:
    enum role_e : unsigned char { ROOT, OUTER, LIST, ENTRY, OTHER };

    /* What a value that starts now is, from where it stands. */
    role_e Place(bool b_object, bool b_array)
    {
        if (roles_.empty())
            return b_object ? ROOT : OTHER;
        if (roles_.size() > (size_t)MAX_DEPTH - 1)
            return OTHER;
        switch (roles_.back()) {
        case ROOT:
            if (key_ != psz_outer_)
                return OTHER;
            /* Another value of the outer name replaces the one before. */
            b_list_ = false;
            rows.clear();
            return b_object ? OUTER : OTHER;
        case OUTER:
            if (key_ != psz_inner_)
                return OTHER;
            b_list_ = b_array;
            rows.clear();
            i_seen_ = 0;
            return b_array ? LIST : OTHER;
        case LIST:
            if (!b_object)
                return OTHER;
            if (++i_seen_ > i_max_)
                return OTHER;
            rows.emplace_back((size_t)i_members_);
            return ENTRY;
        default:
            return OTHER;
        }
    }
    bool Open(bool b_object)
    {
        role_e r = Place(b_object, !b_object);
        Member(json(nullptr)); /* a container is no member's value */
        roles_.push_back(r);
        return true;
    }
    bool Close()
    {
        roles_.pop_back();
        return true;
    }
    bool Scalar(json v)
    {
        if (!roles_.empty() && roles_.size() <= (size_t)MAX_DEPTH - 1)
            (void)Place(false, false);
        Member(std::move(v));
        return true;
    }
    /* Stores v when it is the value of an asked member of a kept entry. */
    void Member(json v)
    {
        if (roles_.empty() || roles_.back() != ENTRY)
            return;
        for (int k = 0; k < i_members_; k++)
            if (key_ == ppsz_members_[k]) {
                rows.back()[(size_t)k] = std::move(v);
                return;
            }
    }

    const char *psz_outer_, *psz_inner_;
    const char *const *ppsz_members_;
    int i_members_, i_max_;
    std::vector<role_e> roles_; /* one a level of the open containers */
    std::string key_;           /* the last name at a level that matters */
    bool b_list_ = false;
    int i_seen_ = 0;
};

/* Reads an answer with r; false for text that is not one JSON document.
 * Throws nothing but std::bad_alloc. */
template <typename Reader> bool Read(const char *p_json, size_t i_len, Reader *r)
{
    return json::sax_parse(p_json, p_json + i_len, r, nlohmann::json::input_format_t::json,
                           true);
}

/* The scalar value of the member psz_name of an answer's top object
 * ({"String":"…"}, {"long":"…"}, {"bool":…}): null when absent or not a
 * scalar. */
class MemberReader : public Events<MemberReader> {
    friend class Events<MemberReader>;

public:
    explicit MemberReader(const char *psz_name) : psz_name_(psz_name) {}
    bool b_object = false;
    json value;

    bool key(std::string &k)
    {
        if (i_depth_ == 1)
            b_here_ = k == psz_name_;
        return true;
    }
private:
    bool Open(bool b_obj)
    {
        if (i_depth_ == 0)
            b_object = b_obj;
        else if (i_depth_ == 1 && b_here_)
            value = json(nullptr);
        i_depth_++;
        return true;
    }
    bool Close()
    {
        i_depth_--;
        return true;
    }
    bool Scalar(json v)
    {
        if (i_depth_ == 1 && b_here_)
            value = std::move(v);
        return true;
    }
    const char *psz_name_;
    long i_depth_ = 0;
    bool b_here_ = false;
};

int Clamp(int i_max)
{
    if (i_max < 0)
        return 0;
    return i_max < MYTH_SERVICES_MAX_ENTRIES ? i_max : MYTH_SERVICES_MAX_ENTRIES;
}

} // namespace

/* ---- JSON readers ---- */

int myth_json_Marks(const char *p_json, size_t i_len, int i_max, myth_mark_t **pp_marks,
                    int *pi_count)
{
    if (p_json == NULL)
        return ZEM_EGENERIC;
    i_max = Clamp(i_max);
    try {
        static const char *const k_members[] = {"Mark", "Offset"};
        ListReader r("CutList", "Cuttings", k_members, 2, i_max);
        if (!Read(p_json, i_len, &r) || !r.Fits())
            return ZEM_EGENERIC;
        myth_mark_t *p_marks = NULL;
        if (!r.rows.empty()) {
            p_marks = (myth_mark_t *)malloc(sizeof(*p_marks) * r.rows.size());
            if (p_marks == NULL)
                return ZEM_ENOMEM;
        }
        int i_count = 0;
        for (const std::vector<json> &row : r.rows) {
            myth_mark_t m;
            if (ReadInteger(row[0], &m.i_mark) && ReadInteger(row[1], &m.i_offset))
                p_marks[i_count++] = m;
        }
        if (i_count == 0) {
            free(p_marks);
            p_marks = NULL;
        }
        *pp_marks = p_marks;
        *pi_count = i_count;
        return 0;
    } catch (...) {
        return ZEM_ENOMEM;
    }
}

int myth_json_Long(const char *p_json, size_t i_len, int64_t *pi_value)
{
    if (p_json == NULL)
        return ZEM_EGENERIC;
    try {
        /* Nothing deeper than the one member is kept. */
        json::parser_callback_t flat = [](int depth, json::parse_event_t, json &) {
            return depth <= 1;
        };
        json doc = json::parse(p_json, p_json + i_len, flat, false);
        if (!doc.is_object())
            return ZEM_EGENERIC;
        auto it = doc.find("long");
        int64_t i_value;
        if (it == doc.end() || !ReadInteger(*it, &i_value))
            return ZEM_EGENERIC;
        *pi_value = i_value;
        return 0;
    } catch (...) {
        return ZEM_ENOMEM;
    }
}

void myth_channels_Free(myth_channel_t *p_channels, int i_count)
{
    for (int i = 0; p_channels != NULL && i < i_count; i++) {
        free(p_channels[i].psz_chanid);
        free(p_channels[i].psz_channum);
        free(p_channels[i].psz_callsign);
        free(p_channels[i].psz_name);
    }
    free(p_channels);
}

int myth_json_Channels(const char *p_json, size_t i_len, int i_max,
                       myth_channel_t **pp_channels, int *pi_count)
{
    if (p_json == NULL)
        return ZEM_EGENERIC;
    i_max = Clamp(i_max);
    myth_channel_t *p_channels = NULL;
    int i_count = 0;
    try {
        static const char *const k_members[] = {"ChanId", "ChanNum", "CallSign", "ChannelName"};
        ListReader r("ChannelInfoList", "ChannelInfos", k_members, 4, i_max);
        if (!Read(p_json, i_len, &r) || !r.Fits())
            return ZEM_EGENERIC;
        if (!r.rows.empty()) {
            p_channels = (myth_channel_t *)calloc(r.rows.size(), sizeof(*p_channels));
            if (p_channels == NULL)
                return ZEM_ENOMEM;
        }
        for (const std::vector<json> &row : r.rows) {
            std::string texts[4];
            bool b_id = false;
            for (int k = 0; k < 4; k++) {
                bool b_read = ReadText(row[(size_t)k], &texts[k]);
                if (k == 0)
                    b_id = b_read && myth_IsDecimal(texts[0].c_str());
            }
            if (!b_id)
                continue;
            myth_channel_t *c = &p_channels[i_count];
            char **fields[4] = {&c->psz_chanid, &c->psz_channum, &c->psz_callsign,
                                &c->psz_name};
            bool b_memory = true;
            for (int k = 0; k < 4; k++) {
                *fields[k] = strndup(texts[k].data(), texts[k].size());
                b_memory = b_memory && *fields[k] != NULL;
            }
            i_count++; /* a half-made entry is freed with the rest */
            if (!b_memory) {
                myth_channels_Free(p_channels, i_count);
                return ZEM_ENOMEM;
            }
        }
    } catch (...) {
        myth_channels_Free(p_channels, i_count);
        return ZEM_ENOMEM;
    }
    if (i_count == 0) {
        free(p_channels);
        p_channels = NULL;
    }
    *pp_channels = p_channels;
    *pi_count = i_count;
    return 0;
}

int myth_json_Value(const char *p_json, size_t i_len, const char *psz_name, char **ppsz_text)
{
    if (p_json == NULL || psz_name == NULL)
        return ZEM_EGENERIC;
    try {
        MemberReader r(psz_name);
        std::string text;
        if (!Read(p_json, i_len, &r) || !r.b_object)
            return ZEM_EGENERIC;
        if (r.value.is_boolean())
            text = r.value.get<bool>() ? "true" : "false";
        else if (!ReadText(r.value, &text) || text.size() != strlen(text.c_str()))
            return ZEM_EGENERIC;
        char *psz = strdup(text.c_str());
        if (psz == NULL)
            return ZEM_ENOMEM;
        *ppsz_text = psz;
        return 0;
    } catch (...) {
        return ZEM_ENOMEM;
    }
}

/* ---- where the Services listen ---- */

int myth_services_At(const char *psz_address, int i_port, myth_services_t *p_svc)
{
    if (psz_address == NULL || *psz_address == '\0' ||
        strspn(psz_address, "0123456789abcdefABCDEF.:") != strlen(psz_address) ||
        strlen(psz_address) >= ZEM_NI_MAXNUMERICHOST || i_port < 1 || i_port > 65535)
        return ZEM_EGENERIC;
    bool b_v6 = strchr(psz_address, ':') != NULL;
    snprintf(p_svc->sz_host, sizeof(p_svc->sz_host), b_v6 ? "[%s]" : "%s", psz_address);
    p_svc->i_port = i_port;
    p_svc->i_newer_port = 0;
    return 0;
}

void myth_services_Newer(myth_services_t *p_svc, int i_version)
{
    int i_newer = p_svc->i_port + MYTH_SERVICES_NEWER_OFFSET;
    p_svc->i_newer_port = i_version >= MYTH_SERVICES_NEWER_FROM && i_newer <= 65535 ? i_newer : 0;
}

int myth_services_Locate(zem_object_t *p_obj, int fd, const char *psz_address,
                         const char *psz_hostname, myth_services_t *p_svc)
{
    if (myth_services_At(psz_address, MYTH_SERVICES_DEFAULT_PORT, p_svc) != 0)
        return ZEM_EGENERIC;

    /* A backend that does not even say its name has no Services to ask
     * (or the connection is gone). */
    char sz_host[256];
    char sz_port[16];
    if (psz_hostname != NULL && myth_IsHostWord(psz_hostname) &&
        strlen(psz_hostname) < sizeof(sz_host))
        snprintf(sz_host, sizeof(sz_host), "%s", psz_hostname);
    else if (myth_cmd_QueryHostname(p_obj, fd, sz_host, sizeof(sz_host)) != 0)
        return ZEM_EGENERIC;
    if (myth_cmd_QuerySetting(p_obj, fd, sz_host, "BackendStatusPort", sz_port,
                              sizeof(sz_port)) != 0) {
        msg_Dbg(p_obj, "the backend does not say its Services port; taking %d",
                MYTH_SERVICES_DEFAULT_PORT);
        return 0;
    }
    int64_t i_port = myth_IsDecimal(sz_port) ? myth_atoll(sz_port) : 0;
    if (i_port >= 1 && i_port <= 65535)
        p_svc->i_port = (int)i_port;
    else
        msg_Dbg(p_obj, "the backend's Services port \"%s\" is no port; taking %d", sz_port,
                MYTH_SERVICES_DEFAULT_PORT);
    return 0;
}

/* ---- what an error answer says ---- */

namespace {

/* The text between the first <psz_tag> (any attributes) and its end tag
 * in p..p+i_len, or empty. */
std::string Element(const char *p, size_t i_len, const char *psz_tag)
{
    std::string body(p, i_len);
    std::string open = std::string("<") + psz_tag;
    size_t i = 0;
    for (;;) {
        i = body.find(open, i);
        if (i == std::string::npos)
            return "";
        char c = i + open.size() < body.size() ? body[i + open.size()] : '\0';
        if (c == '>' || c == ' ')
            break;
        i += open.size();
    }
    size_t i_start = body.find('>', i);
    if (i_start == std::string::npos)
        return "";
    size_t i_end = body.find(std::string("</") + psz_tag, i_start);
    if (i_end == std::string::npos)
        return "";
    return body.substr(i_start + 1, i_end - i_start - 1);
}

} // namespace

void myth_services_Reason(const char *p_body, size_t i_len, char *psz_out, size_t i_size)
{
    if (i_size == 0)
        return;
    *psz_out = '\0';
    if (p_body == NULL || i_len == 0)
        return;
    try {
        /* The old server's <detail><errorDescription>, the newer one's
         * page title, else the page's first paragraph. */
        std::string text = Element(p_body, i_len, "errorDescription");
        if (text.empty())
            text = Element(p_body, i_len, "title");
        if (text.empty())
            text = Element(p_body, i_len, "p");
        size_t j = 0;
        bool b_space = true; /* leading blanks dropped, runs of them made one */
        for (size_t i = 0; i < text.size() && j + 1 < i_size; i++) {
            unsigned char c = (unsigned char)text[i];
            bool b_blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (b_blank) {
                if (!b_space)
                    psz_out[j++] = ' ';
                b_space = true;
                continue;
            }
            b_space = false;
            /* Printable ASCII only: an answer is no place for controls. */
            psz_out[j++] = c >= 0x20 && c < 0x7f ? (char)c : '?';
        }
        while (j > 0 && psz_out[j - 1] == ' ')
            j--;
        psz_out[j] = '\0';
    } catch (...) {
        *psz_out = '\0';
    }
}

/* ---- the login ---- */

namespace {

/* What the process knows of one server's login: the token it was given
 * (never logged), or that the login failed (then it is not asked again and
 * nothing more is said). */
struct login_state {
    std::string token;
    bool b_failed = false;
};

std::mutex g_login_lock;
std::map<std::string, login_state> g_logins; /* by "host:port" */

std::string ServerKey(const myth_services_t *p_svc, int i_port)
{
    return std::string(p_svc->sz_host) + ":" + std::to_string(i_port);
}

/* The token to send to that server, or empty. */
std::string Token(const std::string &key)
{
    std::lock_guard<std::mutex> g(g_login_lock);
    auto it = g_logins.find(key);
    return it != g_logins.end() ? it->second.token : std::string();
}

/* The form text of psz: unreserved bytes as they are, the rest %XX. */
std::string FormText(const char *psz)
{
    static const char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = (const unsigned char *)psz; *p != '\0'; p++) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += (char)*p;
        } else {
            out += '%';
            out += k_hex[*p >> 4];
            out += k_hex[*p & 15];
        }
    }
    return out;
}

/* A setting's text, or empty. */
std::string Setting(zem_object_t *p_obj, const char *psz_name)
{
    var_Create(p_obj, psz_name, ZEM_VAR_STRING | ZEM_VAR_DOINHERIT);
    char *psz = var_GetNonEmptyString(p_obj, psz_name);
    std::string value = psz != NULL ? psz : "";
    if (psz != NULL) {
        /* The password leaves no copy behind in the heap. */
        memset(psz, 0, strlen(psz));
        free(psz);
    }
    return value;
}

/* One HTTP request of psz_path ("Svc/Call") to port i_port of p_svc: GET
 * with the query psz_params, or POST with it as the form; the token goes
 * along when there is one. 0 with the answer (whatever its status), or
 * ZEM_EGENERIC when none came, ZEM_ENOMEM. */
int Request(zem_object_t *p_obj, const myth_services_t *p_svc, int i_port, const char *psz_path,
            const char *psz_params, bool b_post, const std::string &token, body_guard *p_body,
            int *pi_status)
{
    char *psz_url = NULL;
    bool b_query = !b_post && psz_params != NULL && *psz_params != '\0';
    if (asprintf(&psz_url, "http://%s:%d/%s%s%s", p_svc->sz_host, i_port, psz_path,
                 b_query ? "?" : "", b_query ? psz_params : "") < 0 ||
        psz_url == NULL)
        return ZEM_ENOMEM;
    zem_http_request_t req;
    req.psz_method = b_post ? "POST" : "GET";
    req.psz_accept = "application/json";
    req.psz_authorization = token.empty() ? NULL : token.c_str();
    req.p_form = b_post && psz_params != NULL ? psz_params : NULL;
    req.i_form = req.p_form != NULL ? strlen(req.p_form) : 0;
    p_body->reset();
    int i_ret = http_Request(p_obj, psz_url, &req, MYTH_SERVICES_MAX_BODY, &p_body->p,
                             &p_body->i_len, pi_status);
    if (i_ret != 0)
        msg_Dbg(p_obj, "Services %s %s: no answer", req.psz_method, psz_url);
    free(psz_url);
    return i_ret == 0 ? 0 : ZEM_EGENERIC;
}

/* Logs in to port i_port of p_svc with the settings' user and password
 * (POST Myth/LoginUser, the password in the form, never in a URL) and
 * keeps the token; the first failure is said in one warning and
 * remembered, so that later calls neither ask nor say it again. True with
 * a token. */
bool Login(zem_object_t *p_obj, const myth_services_t *p_svc, int i_port)
{
    std::string key = ServerKey(p_svc, i_port);
    {
        std::lock_guard<std::mutex> g(g_login_lock);
        if (g_logins[key].b_failed)
            return false;
    }
    std::string user = Setting(p_obj, "myth-services-user");
    std::string why;
    std::string token;
    if (user.empty()) {
        why = "the backend's Services API at " + key +
              " requires a login and no user is set (myth-services-user, "
              "myth-services-password)";
    } else {
        std::string password = Setting(p_obj, "myth-services-password");
        std::string form = "UserName=" + FormText(user.c_str()) +
                           "&Password=" + FormText(password.c_str());
        std::fill(password.begin(), password.end(), '\0');
        body_guard body;
        int i_status = 0;
        int i_ret = Request(p_obj, p_svc, i_port, "Myth/LoginUser", form.c_str(), true, "",
                            &body, &i_status);
        std::fill(form.begin(), form.end(), '\0');
        char *psz_token = NULL;
        if (i_ret == 0 && i_status == 200 &&
            myth_json_Value(body.p, body.i_len, "String", &psz_token) == 0) {
            token = psz_token;
            free(psz_token);
        }
        /* A token is hex digits; anything else would go into a header. */
        bool b_hex = !token.empty() && token.size() <= 128 &&
                     strspn(token.c_str(), "0123456789abcdefABCDEF") == token.size();
        if (!b_hex) {
            token.clear();
            if (i_ret != 0)
                why = "the login to the backend's Services API at " + key + " got no answer";
            else if (i_status == 200)
                why = "the login to the backend's Services API at " + key + " as \"" + user +
                      "\" was refused: wrong user or password (myth-services-user, "
                      "myth-services-password)";
            else
                why = "the login to the backend's Services API at " + key +
                      " failed (HTTP status " + std::to_string(i_status) + ")";
        }
    }
    std::lock_guard<std::mutex> g(g_login_lock);
    login_state &state = g_logins[key];
    if (token.empty()) {
        if (!state.b_failed)
            msg_Warn(p_obj, "%s", why.c_str());
        state.b_failed = true;
        return false;
    }
    state.token = token;
    msg_Dbg(p_obj, "logged in to the Services API at %s as \"%s\"", key.c_str(), user.c_str());
    return true;
}

/* One call at one port: the request, and on a 401 a login (once for the
 * process) and the request again with the token. */
int CallAt(zem_object_t *p_obj, const myth_services_t *p_svc, int i_port, const char *psz_path,
           const char *psz_params, bool b_post, body_guard *p_body, int *pi_status)
{
    std::string key = ServerKey(p_svc, i_port);
    std::string token = Token(key);
    int i_ret = Request(p_obj, p_svc, i_port, psz_path, psz_params, b_post, token, p_body,
                        pi_status);
    if (i_ret != 0 || *pi_status != 401)
        return i_ret;
    msg_Dbg(p_obj, "the Services API at %s refuses %s without a login (HTTP 401)", key.c_str(),
            psz_path);
    /* A token the server no longer takes is dropped, and one login may
     * give a new one. */
    if (!token.empty()) {
        std::lock_guard<std::mutex> g(g_login_lock);
        login_state &state = g_logins[key];
        if (state.token == token)
            state.token.clear();
    }
    if (!Login(p_obj, p_svc, i_port))
        return 0;
    return Request(p_obj, p_svc, i_port, psz_path, psz_params, b_post, Token(key), p_body,
                   pi_status);
}

/* Whether an answer of status i_status at the status port says the call
 * is not there (or, with pf_fits, not in the form asked), so that the
 * newer server may have it. */
bool Lacks(int i_status, const body_guard &body, bool (*pf_fits)(const char *, size_t))
{
    if (i_status == 404 || i_status == 405 || i_status == 501)
        return true;
    return i_status >= 200 && i_status <= 299 && pf_fits != nullptr &&
           !pf_fits(body.p, body.i_len);
}

} // namespace

int myth_svc_Call(zem_object_t *p_obj, const myth_services_t *p_svc, const char *psz_path,
                  const char *psz_params, bool (*pf_fits)(const char *, size_t),
                  char **pp_body, size_t *pi_body, int *pi_status)
{
    int i_unused = 0;
    if (pi_status == NULL)
        pi_status = &i_unused;
    *pi_status = 0;
    *pp_body = NULL;
    *pi_body = 0;
    const char *psz_name = strrchr(psz_path, '/');
    psz_name = psz_name != NULL ? psz_name + 1 : psz_path;
    /* The newer server takes Get… by GET only and every other call by
     * POST only; the old one takes either. */
    bool b_post = strncmp(psz_name, "Get", 3) != 0;
    try {
        body_guard body;
        int i_ret = CallAt(p_obj, p_svc, p_svc->i_port, psz_path, psz_params, b_post, &body,
                           pi_status);
        if (i_ret == 0 && p_svc->i_newer_port != 0 && Lacks(*pi_status, body, pf_fits)) {
            msg_Dbg(p_obj, "the Services at port %d lack %s (HTTP status %d); asking port %d",
                    p_svc->i_port, psz_path, *pi_status, p_svc->i_newer_port);
            body_guard newer;
            int i_status = 0;
            if (CallAt(p_obj, p_svc, p_svc->i_newer_port, psz_path, psz_params, b_post,
                       &newer, &i_status) == 0) {
                std::swap(body.p, newer.p);
                std::swap(body.i_len, newer.i_len);
                *pi_status = i_status;
            }
        }
        if (i_ret != 0)
            return i_ret;
        if (*pi_status < 200 || *pi_status > 299) {
            char sz_reason[128];
            myth_services_Reason(body.p, body.i_len, sz_reason, sizeof(sz_reason));
            msg_Dbg(p_obj, "Services call %s failed (HTTP status %d%s%s)", psz_path,
                    *pi_status, *sz_reason != '\0' ? ": " : "", sz_reason);
            return ZEM_EGENERIC;
        }
        *pp_body = body.p;
        *pi_body = body.i_len;
        body.p = NULL;
        return 0;
    } catch (...) {
        return ZEM_ENOMEM;
    }
}

bool myth_svc_LoginFailed(const myth_services_t *p_svc)
{
    std::lock_guard<std::mutex> g(g_login_lock);
    for (int i_port : {p_svc->i_port, p_svc->i_newer_port}) {
        auto it = i_port != 0 ? g_logins.find(ServerKey(p_svc, i_port)) : g_logins.end();
        if (it != g_logins.end() && it->second.b_failed)
            return true;
    }
    return false;
}

void myth_svc_ForgetLogins(void)
{
    std::lock_guard<std::mutex> g(g_login_lock);
    g_logins.clear();
}

/* ---- calls ---- */

/* The query of a recording: RecordedId=<id>, or ChanId=<id>&StartTime=<ISO
 * UTC>; false when the key has neither in digits. */
static bool KeyQuery(const myth_recording_key_t *p_key, char *psz_out, size_t i_size)
{
    if (p_key->psz_recordedid != NULL && myth_IsDecimal(p_key->psz_recordedid) &&
        strlen(p_key->psz_recordedid) < 20) {
        snprintf(psz_out, i_size, "RecordedId=%s", p_key->psz_recordedid);
        return true;
    }
    if (!myth_IsDecimal(p_key->psz_chanid) || !myth_IsDecimal(p_key->psz_recstart) ||
        strlen(p_key->psz_chanid) >= 20)
        return false;
    errno = 0;
    long long i_secs = strtoll(p_key->psz_recstart, NULL, 10);
    time_t t = (time_t)i_secs;
    struct tm tm_utc;
    if (errno != 0 || (long long)t != i_secs || gmtime_r(&t, &tm_utc) == NULL)
        return false;
    char sz_time[32];
    if (strftime(sz_time, sizeof(sz_time), "%Y-%m-%dT%H:%M:%SZ", &tm_utc) == 0)
        return false;
    snprintf(psz_out, i_size, "ChanId=%s&StartTime=%s", p_key->psz_chanid, sz_time);
    return true;
}

static bool FitsMarks(const char *p, size_t i_len)
{
    myth_mark_t *p_marks = NULL;
    int i_count = 0;
    int i_ret = myth_json_Marks(p, i_len, 0, &p_marks, &i_count);
    free(p_marks);
    return i_ret != ZEM_EGENERIC;
}

static bool FitsChannels(const char *p, size_t i_len)
{
    myth_channel_t *p_channels = NULL;
    int i_count = 0;
    int i_ret = myth_json_Channels(p, i_len, 0, &p_channels, &i_count);
    myth_channels_Free(p_channels, i_count);
    return i_ret != ZEM_EGENERIC;
}

/* One call of a recording that answers a cut list shape. */
static bool FitsLong(const char *p, size_t i_len)
{
    int64_t i_value;
    return myth_json_Long(p, i_len, &i_value) == 0;
}

static int MarksCall(zem_object_t *p_obj, const myth_services_t *p_svc, const char *psz_call,
                     const char *psz_key, const char *psz_offset_type, myth_mark_t **pp_marks,
                     int *pi_count, int *pi_status)
{
    char sz_params[256];
    snprintf(sz_params, sizeof(sz_params), "%s&OffsetType=%s", psz_key, psz_offset_type);
    body_guard body;
    int i_ret = myth_svc_Call(p_obj, p_svc, psz_call, sz_params, FitsMarks, &body.p,
                              &body.i_len, pi_status);
    if (i_ret != 0)
        return i_ret;
    i_ret = myth_json_Marks(body.p, body.i_len, MYTH_SERVICES_MAX_ENTRIES, pp_marks, pi_count);
    if (i_ret == ZEM_EGENERIC)
        msg_Dbg(p_obj, "the answer to %s is not a cut list", psz_call);
    return i_ret;
}

int myth_svc_CommBreakBytes(zem_object_t *p_obj, const myth_services_t *p_svc,
                            const myth_recording_key_t *p_key, myth_mark_t **pp_marks,
                            int *pi_count, int *pi_status)
{
    char sz_key[96];
    if (!KeyQuery(p_key, sz_key, sizeof(sz_key)))
        return ZEM_EGENERIC;
    return MarksCall(p_obj, p_svc, "Dvr/GetRecordedCommBreak", sz_key, "Position", pp_marks,
                     pi_count, pi_status);
}

int myth_svc_SeekBytes(zem_object_t *p_obj, const myth_services_t *p_svc,
                       const myth_recording_key_t *p_key, myth_mark_t **pp_marks, int *pi_count,
                       int *pi_status)
{
    if (p_key->psz_recordedid == NULL || !myth_IsDecimal(p_key->psz_recordedid))
        return ZEM_EGENERIC;
    char sz_key[96];
    if (!KeyQuery(p_key, sz_key, sizeof(sz_key)))
        return ZEM_EGENERIC;
    return MarksCall(p_obj, p_svc, "Dvr/GetRecordedSeek", sz_key, "BYTES", pp_marks, pi_count,
                     pi_status);
}

int myth_svc_CutListBytes(zem_object_t *p_obj, const myth_services_t *p_svc,
                          const myth_recording_key_t *p_key, myth_mark_t **pp_marks,
                          int *pi_count, int *pi_status)
{
    char sz_key[96];
    if (!KeyQuery(p_key, sz_key, sizeof(sz_key)))
        return ZEM_EGENERIC;
    return MarksCall(p_obj, p_svc, "Dvr/GetRecordedCutList", sz_key, "Position", pp_marks,
                     pi_count, pi_status);
}

int myth_svc_LastPlayPos(zem_object_t *p_obj, const myth_services_t *p_svc,
                         const myth_recording_key_t *p_key, int64_t *pi_frame, int *pi_status)
{
    char sz_key[96];
    if (!KeyQuery(p_key, sz_key, sizeof(sz_key)))
        return ZEM_EGENERIC;
    /* The frame form: the byte and millisecond forms go through the seek
     * table, which some databases cannot read. */
    body_guard body;
    int i_ret = myth_svc_Call(p_obj, p_svc, "Dvr/GetLastPlayPos", sz_key, FitsLong, &body.p,
                              &body.i_len, pi_status);
    if (i_ret != 0)
        return i_ret;
    int64_t i_frame = 0;
    i_ret = myth_json_Long(body.p, body.i_len, &i_frame);
    if (i_ret == ZEM_EGENERIC)
        msg_Dbg(p_obj, "the answer to Dvr/GetLastPlayPos is not a number");
    if (i_ret != 0)
        return i_ret;
    *pi_frame = i_frame > 0 ? i_frame : 0;
    return 0;
}

/* {"bool":true} or {"bool":"true"} (the old server quotes it). */
static bool FitsBool(const char *p, size_t i_len)
{
    char *psz = NULL;
    bool b_fits = myth_json_Value(p, i_len, "bool", &psz) == 0 &&
                  (strcmp(psz, "true") == 0 || strcmp(psz, "false") == 0);
    free(psz);
    return b_fits;
}

/* One POST of a recording's markup (psz_call, with the recording's key
 * and psz_params after it) that answers a boolean: 0 when it says true. */
static int SetCall(zem_object_t *p_obj, const myth_services_t *p_svc, const char *psz_call,
                   const myth_recording_key_t *p_key, const char *psz_params, int *pi_status)
{
    char sz_params[160];
    if (!KeyQuery(p_key, sz_params, sizeof(sz_params) - 40))
        return ZEM_EGENERIC;
    size_t i_key = strlen(sz_params);
    snprintf(sz_params + i_key, sizeof(sz_params) - i_key, "&%s", psz_params);
    body_guard body;
    int i_ret = myth_svc_Call(p_obj, p_svc, psz_call, sz_params, FitsBool, &body.p, &body.i_len,
                              pi_status);
    if (i_ret != 0)
        return i_ret;
    char *psz = NULL;
    i_ret = myth_json_Value(body.p, body.i_len, "bool", &psz);
    if (i_ret == ZEM_ENOMEM)
        return i_ret;
    bool b_true = i_ret == 0 && strcmp(psz, "true") == 0;
    free(psz);
    if (!b_true) {
        msg_Dbg(p_obj, "the backend did not take %s (%s)", psz_call,
                i_ret == 0 ? "it answered false" : "the answer is no boolean");
        return ZEM_EGENERIC;
    }
    return 0;
}

/* A Set call whose offset is a frame, with no OffsetType: the one form that
 * does not go through the seek table (which some databases cannot read). */
static int FrameCall(zem_object_t *p_obj, const myth_services_t *p_svc, const char *psz_call,
                     const myth_recording_key_t *p_key, int64_t i_frame, int *pi_status)
{
    if (i_frame < 0)
        return ZEM_EGENERIC;
    char sz_offset[32];
    snprintf(sz_offset, sizeof(sz_offset), "Offset=%lld", (long long)i_frame);
    return SetCall(p_obj, p_svc, psz_call, p_key, sz_offset, pi_status);
}

int myth_svc_SetBookmark(zem_object_t *p_obj, const myth_services_t *p_svc,
                         const myth_recording_key_t *p_key, int64_t i_frame, int *pi_status)
{
    return FrameCall(p_obj, p_svc, "Dvr/SetSavedBookmark", p_key, i_frame, pi_status);
}

int myth_svc_SetLastPlayPos(zem_object_t *p_obj, const myth_services_t *p_svc,
                            const myth_recording_key_t *p_key, int64_t i_frame, int *pi_status)
{
    return FrameCall(p_obj, p_svc, "Dvr/SetLastPlayPos", p_key, i_frame, pi_status);
}

int myth_svc_SetWatched(zem_object_t *p_obj, const myth_services_t *p_svc,
                        const myth_recording_key_t *p_key, bool b_watched, int *pi_status)
{
    return SetCall(p_obj, p_svc, "Dvr/UpdateRecordedWatchedStatus", p_key,
                   b_watched ? "Watched=true" : "Watched=false", pi_status);
}

int myth_svc_Channels(zem_object_t *p_obj, const myth_services_t *p_svc,
                      myth_channel_t **pp_channels, int *pi_count, int *pi_status)
{
    body_guard body;
    int i_ret = myth_svc_Call(p_obj, p_svc, "Channel/GetChannelInfoList", "Details=false",
                              FitsChannels, &body.p, &body.i_len, pi_status);
    if (i_ret != 0)
        return i_ret;
    i_ret = myth_json_Channels(body.p, body.i_len, MYTH_SERVICES_MAX_ENTRIES, pp_channels,
                               pi_count);
    if (i_ret == ZEM_EGENERIC)
        msg_Dbg(p_obj, "the answer to Channel/GetChannelInfoList is not a channel list");
    return i_ret;
}
