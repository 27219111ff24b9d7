/*
 * myth_cmd_services.cpp: the backend's Services API.
 *
 * Where the Services listen (two protocol exchanges on the caller's command
 * connection), one function per Services call (an HTTP GET through the
 * host, JSON asked for), and the JSON readers of their answers. Every
 * answer is hostile: it is read through one parser with a depth limit, a
 * count limit and only the members asked for kept, and numbers are taken
 * bare or quoted but only as integers that fit. Nothing here keeps state
 * or knows what a stream does with the answers.
 */
#include <errno.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <memory>
#include <string>

#include "myth_services.h"

#include "zem_http.h"

using nlohmann::json;

namespace {

/* The members of every answer read here lie at depth 4 at most:
 * root (1) > "CutList" (2) > "Cuttings" array (3) > entry (4). */
const int MAX_DEPTH = 4;

/* A buffer from http_Get, freed when the guard goes. */
struct body_guard {
    char *p = nullptr;
    size_t i_len = 0;
    body_guard() = default;
    body_guard(const body_guard &) = delete;
    body_guard &operator=(const body_guard &) = delete;
    ~body_guard() { free(p); }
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

/* Parses an answer keeping only the path psz_outer > psz_inner > [entries]
 * and at most i_max entries; a discarded document (not JSON) when it is
 * not JSON. Throws nothing but std::bad_alloc. */
json ParseList(const char *p_json, size_t i_len, const char *psz_outer, const char *psz_inner,
               int i_max)
{
    int i_entries = 0;
    json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json &parsed) {
        if (depth > MAX_DEPTH)
            return false;
        if (event == json::parse_event_t::key) {
            const std::string &k = parsed.get_ref<const std::string &>();
            if (depth == 1)
                return k == psz_outer;
            if (depth == 2)
                return k == psz_inner;
            return true;
        }
        /* Entries past the limit are parsed but never stored. */
        if (depth == 3 && event == json::parse_event_t::object_start)
            return ++i_entries <= i_max;
        return true;
    };
    return json::parse(p_json, p_json + i_len, keep, false);
}

/* The entries array of a parsed answer, or null when it has none. */
const json *Entries(const json &doc, const char *psz_outer, const char *psz_inner)
{
    if (!doc.is_object())
        return nullptr;
    auto outer = doc.find(psz_outer);
    if (outer == doc.end() || !outer->is_object())
        return nullptr;
    auto inner = outer->find(psz_inner);
    if (inner == outer->end() || !inner->is_array())
        return nullptr;
    return &*inner;
}

/* Member psz of an entry object, or null. */
const json *Member(const json &entry, const char *psz)
{
    if (!entry.is_object())
        return nullptr;
    auto it = entry.find(psz);
    return it != entry.end() ? &*it : nullptr;
}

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
        json doc = ParseList(p_json, i_len, "CutList", "Cuttings", i_max);
        const json *entries = Entries(doc, "CutList", "Cuttings");
        if (entries == nullptr)
            return ZEM_EGENERIC;
        myth_mark_t *p_marks = NULL;
        if (!entries->empty()) {
            p_marks = (myth_mark_t *)malloc(sizeof(*p_marks) * entries->size());
            if (p_marks == NULL)
                return ZEM_ENOMEM;
        }
        int i_count = 0;
        for (const json &entry : *entries) {
            const json *mark = Member(entry, "Mark");
            const json *offset = Member(entry, "Offset");
            myth_mark_t m;
            if (mark != nullptr && offset != nullptr && ReadInteger(*mark, &m.i_mark) &&
                ReadInteger(*offset, &m.i_offset))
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
        json doc = ParseList(p_json, i_len, "ChannelInfoList", "ChannelInfos", i_max);
        const json *entries = Entries(doc, "ChannelInfoList", "ChannelInfos");
        if (entries == nullptr)
            return ZEM_EGENERIC;
        if (!entries->empty()) {
            p_channels = (myth_channel_t *)calloc(entries->size(), sizeof(*p_channels));
            if (p_channels == NULL)
                return ZEM_ENOMEM;
        }
        for (const json &entry : *entries) {
            static const char *const k_members[] = {"ChanId", "ChanNum", "CallSign",
                                                    "ChannelName"};
            std::string texts[4];
            bool b_id = false;
            for (int k = 0; k < 4; k++) {
                const json *v = Member(entry, k_members[k]);
                bool b_read = v != nullptr && ReadText(*v, &texts[k]);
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
    return 0;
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

/* ---- calls ---- */

/* GETs http://<host>:<port>/<psz_path_query> in JSON into *p_body. */
static int Get(zem_object_t *p_obj, const myth_services_t *p_svc, const char *psz_path_query,
               body_guard *p_body, int *pi_status)
{
    char *psz_url = NULL;
    if (asprintf(&psz_url, "http://%s:%d/%s", p_svc->sz_host, p_svc->i_port, psz_path_query) <
            0 ||
        psz_url == NULL)
        return ZEM_ENOMEM;
    int i_status = 0;
    int i_ret = http_Get(p_obj, psz_url, "application/json", MYTH_SERVICES_MAX_BODY, &p_body->p,
                         &p_body->i_len, &i_status);
    if (pi_status != NULL)
        *pi_status = i_status;
    if (i_ret != 0)
        msg_Dbg(p_obj, "Services call %s failed (HTTP status %d)", psz_url, i_status);
    free(psz_url);
    return i_ret == 0 ? 0 : ZEM_EGENERIC;
}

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

/* One call of a recording that answers a cut list shape. */
static int MarksCall(zem_object_t *p_obj, const myth_services_t *p_svc, const char *psz_call,
                     const char *psz_key, const char *psz_offset_type, myth_mark_t **pp_marks,
                     int *pi_count, int *pi_status)
{
    char sz_path[256];
    snprintf(sz_path, sizeof(sz_path), "%s?%s&OffsetType=%s", psz_call, psz_key,
             psz_offset_type);
    body_guard body;
    int i_ret = Get(p_obj, p_svc, sz_path, &body, pi_status);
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
    char sz_path[160];
    snprintf(sz_path, sizeof(sz_path), "Dvr/GetLastPlayPos?%s", sz_key);
    body_guard body;
    int i_ret = Get(p_obj, p_svc, sz_path, &body, pi_status);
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

int myth_svc_Channels(zem_object_t *p_obj, const myth_services_t *p_svc,
                      myth_channel_t **pp_channels, int *pi_count, int *pi_status)
{
    body_guard body;
    int i_ret = Get(p_obj, p_svc, "Channel/GetChannelInfoList?Details=false", &body, pi_status);
    if (i_ret != 0)
        return i_ret;
    i_ret = myth_json_Channels(body.p, body.i_len, MYTH_SERVICES_MAX_ENTRIES, pp_channels,
                               pi_count);
    if (i_ret == ZEM_EGENERIC)
        msg_Dbg(p_obj, "the answer to Channel/GetChannelInfoList is not a channel list");
    return i_ret;
}
