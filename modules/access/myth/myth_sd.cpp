/*
 * myth_sd.cpp: the recording library discovery and its probe.
 *
 * The probe announces the discovery "access_myth" to the host. Each opening
 * of the discovery starts one worker that makes a single pass: read the
 * setting mythbackend-url, connect for playback, fetch the recording list
 * once, add one playlist item per row, close. Without a backend URL the pass
 * adds one placeholder item that says where to set it.
 *
 * Rows are read through the record layout of the protocol version the
 * connection settled on. From 0.28 a backend names itself in a row's path
 * name by its MythTV host name, which the player's machine often cannot
 * resolve; such a row's item points at the configured backend instead, with
 * the recording's file name (the backend serves any recording of its
 * storage groups by file name). Each distinct host name costs at most one
 * look-up per pass.
 *
 * Deliberately not done here: no frame is formatted or parsed by hand (the
 * protocol client does that), nothing watches the setting while the module is
 * open, the added items are not kept, no look-up result outlives the pass,
 * and no lock is taken (the worker alone uses the private record between the
 * open and the join in the close).
 *
 * Cancellation: the close cancels the worker, which makes every blocking host
 * call of the worker fail at once; every resource of the pass sits in a guard
 * on the worker's stack, so each failure path releases the connection, the
 * reply, the parsed URL and the setting text.
 */
#include "myth.h"

#include <memory>

namespace {

/* Where the placeholder item points and what it tells the user. */
const char k_placeholder_uri[] = "mythnotavailable://localhost/";
const char k_placeholder_name[] =
    "Please set your Mythbackend URL in the preferences (Show All, under Input > "
    "Access Modules > MythTV) and restart ZEM.";

/* The announced name: the plug-in's module name with a configuration chain
 * that gives the discovery object its long name. */
const char k_probe_name[] = "access_myth{longname=\"MythTV Library\"}";
const char k_probe_longname[] = "MythTV Library";

/* Host-name look-ups of one pass. A real library names a handful of
 * backends (the master and its slaves); a list that names more distinct
 * hosts than this is not worth a look-up each (every one may take the whole
 * network time limit), so names beyond it count as not resolving. */
const int k_max_hosts = 16;
/* The longest host name a resolver takes (253 bytes, plus a final dot and
 * room to spare); a longer one cannot resolve and is never asked about. */
const size_t k_max_host_len = 255;

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using unique_text = std::unique_ptr<char, free_deleter>;

/* A parsed URL record, cleaned when the guard goes (also after a failed
 * parse, which may leave copies in it). */
struct url_guard {
    zem_url_t url;
    url_guard() { memset(&url, 0, sizeof(url)); }
    url_guard(const url_guard &) = delete;
    url_guard &operator=(const url_guard &) = delete;
    ~url_guard() { zem_UrlClean(&url); }
};

/* The creator's reference of a playlist item, dropped when the guard goes. */
struct item_guard {
    input_item_t *p_item;
    explicit item_guard(input_item_t *p) : p_item(p) {}
    item_guard(const item_guard &) = delete;
    item_guard &operator=(const item_guard &) = delete;
    ~item_guard()
    {
        if (p_item != NULL)
            zem_release(p_item);
    }
};

/* The duration of a recording from its start and end times (seconds since
 * 1970) in microseconds: (end - start) * 1000000. Times that come off the
 * wire can be anything, so both steps are checked; a difference whose
 * microseconds do not fit in 64 bits gives -1, the host's "unknown". A
 * negative difference is a negative duration and is passed on as it is. */
mtime_t RecordingDuration(int64_t i_start, int64_t i_end)
{
    int64_t i_seconds, i_us;
    if (__builtin_sub_overflow(i_end, i_start, &i_seconds) ||
        __builtin_mul_overflow(i_seconds, (int64_t)1000000, &i_us))
        return -1;
    return i_us;
}

/* What a pass knows about host names: each distinct name asked about once,
 * with its answer. Lives on the worker's stack for one pass. */
struct host_answer {
    char psz_name[k_max_host_len + 1];
    bool b_resolves;
};
struct host_cache {
    int i_count;
    host_answer answers[k_max_hosts];
};

/* What a row's item points at: the configured backend's host (as the URL
 * wrote it, brackets of an IPv6 address kept) and port, and the protocol
 * version of the pass. */
struct pass_context {
    const char *psz_host;
    int i_port;
    const myth_forms_t *p_forms;
    host_cache hosts;
};

/* Where a path name's host sits. */
enum host_kind {
    HOST_KEEP,     /* not a myth:// URL with a file, or a numeric address: kept */
    HOST_NAME,     /* a host name, to be looked up */
    HOST_UNUSABLE, /* no host, or one that cannot be opened: use the backend */
};

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* ASCII case-insensitive equality of psz_a[0..i_len) and the whole psz_b
 * (host names and schemes are case-insensitive). psz_a may hold anything
 * after i_len; psz_b is terminated. */
bool SameNoCase(const char *psz_a, size_t i_len, const char *psz_b)
{
    for (size_t i = 0; i < i_len; i++) {
        if (psz_b[i] == '\0' || LowerAscii(psz_a[i]) != LowerAscii(psz_b[i]))
            return false;
    }
    return psz_b[i_len] == '\0';
}

/* True when psz[0..i_len) is a dotted IPv4 address: four decimal parts of
 * one to three digits, none above 255. */
bool IsIPv4(const char *psz, size_t i_len)
{
    int i_parts = 0, i_digits = 0, i_value = 0;
    for (size_t i = 0; i <= i_len; i++) {
        if (i == i_len || psz[i] == '.') {
            if (i_digits == 0 || i_value > 255)
                return false;
            i_parts++;
            i_digits = 0;
            i_value = 0;
        } else if (psz[i] >= '0' && psz[i] <= '9' && i_digits < 3) {
            i_value = i_value * 10 + (psz[i] - '0');
            i_digits++;
        } else {
            return false;
        }
    }
    return i_parts == 4;
}

/* Splits a listed path name "myth://[login@]host[:port]/dir/file". Writes
 * the host's start and length and the file name (what follows the last
 * slash, a view into psz_path) for HOST_NAME and HOST_UNUSABLE; writes
 * nothing for HOST_KEEP. The scheme is matched without regard to case. */
host_kind SplitPathName(const char *psz_path, const char **ppsz_host, size_t *pi_host,
                        const char **ppsz_file)
{
    static const char k_scheme[] = "myth://";
    const size_t i_scheme = sizeof(k_scheme) - 1;
    /* a shorter path name mismatches at its terminator, before its end */
    if (!SameNoCase(psz_path, i_scheme, k_scheme))
        return HOST_KEEP;
    const char *psz_auth = psz_path + i_scheme;
    const char *psz_slash = strchr(psz_auth, '/');
    if (psz_slash == NULL)
        return HOST_KEEP; /* no file to name on another backend */
    *ppsz_file = strrchr(psz_slash, '/') + 1;

    /* A login ends at the last '@' before the first slash. */
    for (const char *p = psz_auth; p < psz_slash; p++)
        if (*p == '@')
            psz_auth = p + 1;
    size_t i_auth = (size_t)(psz_slash - psz_auth);

    if (i_auth > 0 && psz_auth[0] == '[')
        return HOST_KEEP; /* a bracketed IPv6 address: nothing to look up */
    size_t i_colons = 0, i_host = i_auth;
    for (size_t i = 0; i < i_auth; i++) {
        if (psz_auth[i] == ':') {
            if (i_colons == 0)
                i_host = i;
            i_colons++;
        }
    }
    /* Two colons and no brackets: an IPv6 address written bare, as 0.23 and
     * 0.24 do; no URL parser takes it back apart. */
    if (i_colons > 1 || i_host == 0)
        return HOST_UNUSABLE;
    if (IsIPv4(psz_auth, i_host))
        return HOST_KEEP;
    *ppsz_host = psz_auth;
    *pi_host = i_host;
    return i_host > k_max_host_len ? HOST_UNUSABLE : HOST_NAME;
}

/* Whether the host name psz_host[0..i_host) resolves, asking the host's
 * resolver at most once per distinct name per pass. The configured
 * backend's own name needs no look-up: the pass has just reached it. Writes
 * *pb_cancelled when the worker was cancelled during the look-up (the answer
 * then means nothing and is not kept). */
bool HostResolves(services_discovery_t *p_sd, pass_context *p_ctx, const char *psz_host,
                  size_t i_host, bool *pb_cancelled)
{
    if (SameNoCase(psz_host, i_host, p_ctx->psz_host))
        return true;
    host_cache *p_cache = &p_ctx->hosts;
    for (int i = 0; i < p_cache->i_count; i++)
        if (SameNoCase(psz_host, i_host, p_cache->answers[i].psz_name))
            return p_cache->answers[i].b_resolves;
    if (p_cache->i_count >= k_max_hosts)
        return false;

    host_answer *p_answer = &p_cache->answers[p_cache->i_count];
    memcpy(p_answer->psz_name, psz_host, i_host);
    p_answer->psz_name[i_host] = '\0';
    bool b_resolves = net_Resolves(p_sd, p_answer->psz_name) == 0;
    if (zem_testcancel()) {
        *pb_cancelled = true;
        return false;
    }
    p_answer->b_resolves = b_resolves;
    p_cache->i_count++;
    if (!b_resolves)
        msg_Dbg(p_sd, "backend host %s does not resolve, its recordings are opened through %s:%d",
                p_answer->psz_name, p_ctx->psz_host, p_ctx->i_port);
    return b_resolves;
}

/* The URI of a row's recording, owned by the caller: the path name as it
 * stands, or, when its host is a name that does not resolve (or no usable
 * host at all), "myth://<configured host>:<port>/<file name>". Null on lack
 * of memory or when the worker was cancelled during a look-up
 * (*pb_cancelled set). Path names of a version whose backends always write
 * their address are kept as they are. */
char *ItemUri(services_discovery_t *p_sd, pass_context *p_ctx, const char *psz_path,
              bool *pb_cancelled)
{
    const char *psz_host = NULL, *psz_file = NULL;
    size_t i_host = 0;
    host_kind kind = HOST_KEEP;
    if (p_ctx->p_forms->b_path_host_names)
        kind = SplitPathName(psz_path, &psz_host, &i_host, &psz_file);
    if (kind == HOST_NAME && HostResolves(p_sd, p_ctx, psz_host, i_host, pb_cancelled))
        kind = HOST_KEEP;
    if (*pb_cancelled)
        return NULL;

    char *psz_uri = NULL;
    if (kind == HOST_KEEP)
        return strdup(psz_path);
    if (asprintf(&psz_uri, "myth://%s:%d/%s", p_ctx->psz_host, p_ctx->i_port, psz_file) < 0)
        return NULL;
    return psz_uri;
}

/* Adds the item of one recording list row, its fields read through the
 * forms of the pass's version. The texts of the row are views into the
 * reply and are copied by the host. Lack of memory for the URI, the name,
 * the artwork URL or the item skips the row: nothing is added for it and
 * nothing is left allocated. Returns false when the worker was cancelled
 * during a look-up (nothing added), else true. */
bool AddRow(services_discovery_t *p_sd, pass_context *p_ctx, myth_list_t *p_list, int i_row)
{
    const myth_forms_t *f = p_ctx->p_forms;
    /* A field the layout lacks reads as the empty text. */
    const char *psz_path = myth_row_Field(p_list, i_row, f, MYTH_FIELD_PATHNAME);
    const char *psz_ctitle = myth_row_Field(p_list, i_row, f, MYTH_FIELD_TITLE);
    const char *psz_csubtitle = myth_row_Field(p_list, i_row, f, MYTH_FIELD_SUBTITLE);

    bool b_cancelled = false;
    unique_text psz_url(ItemUri(p_sd, p_ctx, psz_path, &b_cancelled));
    if (b_cancelled)
        return false;
    if (!psz_url)
        return true;

    char *psz_tmp = NULL;
    /* The artwork sits beside the recording: the item's whole URI plus
     * ".png", whatever extension it already has. */
    if (asprintf(&psz_tmp, "%s.png", psz_url.get()) < 0)
        return true;
    unique_text psz_arturl(psz_tmp);
    psz_tmp = NULL;
    if (asprintf(&psz_tmp, "%s: %s", psz_ctitle, psz_csubtitle) < 0)
        return true;
    unique_text psz_name(psz_tmp);

    item_guard item(input_item_NewWithType(p_sd, psz_url.get(), psz_name.get(), 0, NULL, 0, -1,
                                           ITEM_TYPE_FILE));
    if (item.p_item == NULL)
        return true;

    input_item_SetDescription(item.p_item,
                              myth_row_Field(p_list, i_row, f, MYTH_FIELD_DESCRIPTION));
    input_item_SetGenre(item.p_item, myth_row_Field(p_list, i_row, f, MYTH_FIELD_CATEGORY));
    input_item_SetAlbum(item.p_item, psz_ctitle);
    input_item_SetArtworkURL(item.p_item, psz_arturl.get());

    /* A missing time field reads as 0, like any number the reply lacks. */
    int64_t i_start = myth_atoll(myth_row_Field(p_list, i_row, f, MYTH_FIELD_RECSTARTTS));
    int64_t i_end = myth_atoll(myth_row_Field(p_list, i_row, f, MYTH_FIELD_RECENDTS));
    input_item_SetDuration(item.p_item, RecordingDuration(i_start, i_end));

    services_discovery_AddItem(p_sd, item.p_item, NULL);
    return true;
}

/* The meanings a row's item is made of (AddRow). */
const myth_field_e k_item_fields[] = {
    MYTH_FIELD_PATHNAME,   MYTH_FIELD_TITLE,      MYTH_FIELD_SUBTITLE, MYTH_FIELD_DESCRIPTION,
    MYTH_FIELD_CATEGORY,   MYTH_FIELD_RECSTARTTS, MYTH_FIELD_RECENDTS,
};

/* The fields a row needs in those forms: one past the last field an item
 * is made of. */
int FieldsNeeded(const myth_forms_t *p_forms)
{
    int i_needed = 0;
    for (myth_field_e i_field : k_item_fields) {
        int i_index = myth_forms_Field(p_forms, i_field);
        if (i_index + 1 > i_needed)
            i_needed = i_index + 1;
    }
    return i_needed;
}

/* Adds the placeholder item that tells the user where to set the backend.
 * Lack of memory for the item adds nothing. */
void AddPlaceholder(services_discovery_t *p_sd)
{
    item_guard item(input_item_NewWithType(p_sd, k_placeholder_uri, k_placeholder_name, 0, NULL,
                                           0, -1, ITEM_TYPE_FILE));
    if (item.p_item == NULL)
        return;
    services_discovery_AddItem(p_sd, item.p_item, NULL);
}

}  // namespace

/* The probe callback: announces the discovery under the plug-in's name with
 * its long name, in the local network category. Returns what the host's
 * announcement returns. */
int zem_sd_probe_Open(zem_object_t *p_this)
{
    return zem_sd_probe_Add(p_this, k_probe_name, k_probe_longname, SD_CAT_LAN);
}

/* Opens the discovery on p_this (a services_discovery_t): allocates the
 * private record into p_sys, creates the inherited string variable
 * mythbackend-url and starts the worker. Returns 0; ZEM_ENOMEM when the
 * record cannot be allocated; ZEM_EGENERIC when the worker cannot be started
 * (the record is freed and p_sys cleared again). Neither failure is logged. */
int SDOpen(zem_object_t *p_this)
{
    services_discovery_t *p_sd = (services_discovery_t *)p_this;
    services_discovery_sys_t *p_sys =
        (services_discovery_sys_t *)calloc(1, sizeof(services_discovery_sys_t));
    if (p_sys == NULL)
        return ZEM_ENOMEM;

    p_sys->myth.myth_proto_version = MYTH_PROTO_FIRST;
    /* Stored before the worker starts, so the worker always finds it. */
    p_sd->p_sys = p_sys;

    var_Create(p_sd, "mythbackend-url", ZEM_VAR_STRING | ZEM_VAR_DOINHERIT);

    if (zem_clone(&p_sys->thread, SDRun, p_sd, 0) != 0) {
        p_sd->p_sys = NULL;
        free(p_sys);
        return ZEM_EGENERIC;
    }
    msg_Dbg(p_sd, "SD Open");
    return 0;
}

/* Closes a discovery that SDOpen opened: cancels the worker, waits for it to
 * end (it releases what it holds on its own failure paths) and frees the
 * private record. */
void SDClose(zem_object_t *p_this)
{
    services_discovery_t *p_sd = (services_discovery_t *)p_this;
    services_discovery_sys_t *p_sys = p_sd->p_sys;

    zem_cancel(p_sys->thread);
    zem_join(p_sys->thread, NULL);
    p_sd->p_sys = NULL;
    free(p_sys);
    msg_Dbg(p_sd, "SD Close");
}

/* The worker's single pass; data is the services_discovery_t. Adds the
 * recordings of the backend named by mythbackend-url, or the placeholder when
 * the setting is unset or empty. A URL that does not parse, a backend that
 * cannot be reached or refuses, a version whose record layout is not known
 * and an unreadable reply add nothing. Stops
 * adding rows once the thread is cancelled. Returns null. */
void *SDRun(void *data)
{
    services_discovery_t *p_sd = (services_discovery_t *)data;
    services_discovery_sys_t *p_sys = p_sd->p_sys;

    unique_text psz_backendurl(var_GetNonEmptyString(p_sd, "mythbackend-url"));
    msg_Dbg(p_sd, "SD Run");

    if (!psz_backendurl) {
        AddPlaceholder(p_sd);
        return NULL;
    }

    url_guard url;
    if (parseURL(&url.url, psz_backendurl.get()) != 0)
        return NULL;

    myth_socket_guard fd;
    int fd_new = myth_Connect(ZEM_OBJECT(p_sd), &p_sys->myth, &url.url, false);
    if (fd_new == 0)
        return NULL;
    fd.fd = fd_new;
    /* Every offer is of a known version, so only a backend that accepts
     * something else (e.g. "ACCEPT" without a number) gets here with one
     * whose rows cannot be read: nothing is asked for and nothing added. */
    const myth_forms_t *p_forms = myth_forms_Of(p_sys->myth.myth_proto_version);
    if (p_forms == NULL) {
        msg_Err(p_sd, "the backend accepted protocol version %d, whose recordings cannot be read",
                p_sys->myth.myth_proto_version);
        return NULL;
    }

    myth_reply_guard reply;
    if (myth_cmd_Recordings(ZEM_OBJECT(p_sd), fd.fd, &reply.psz, &reply.i_len) != 0)
        return NULL;

    /* Rows and fields per row come from the list walk: a count of 0 or less,
     * or one so large that no row holds a field, is a list without rows. */
    myth_list_t list;
    myth_list_Init(&list, reply.psz, reply.i_len);
    /* Rows without every field an item is made of are no recordings: a
     * count inflated that way must not turn every separator into a playlist
     * item. The walk gives every row the same count, so either all rows
     * are recordings or none is. */
    int i_needed = FieldsNeeded(p_forms);
    if (list.i_rows > 0 && list.i_fields < i_needed) {
        msg_Err(p_sd,
                "the recording list's %d rows have %d fields, fewer than the %d a recording of "
                "protocol %d needs: none is listed",
                list.i_rows, list.i_fields, i_needed, p_sys->myth.myth_proto_version);
        return NULL;
    }

    pass_context ctx;
    ctx.psz_host = url.url.psz_host;
    ctx.i_port = url.url.i_port;
    ctx.p_forms = p_forms;
    ctx.hosts.i_count = 0;
    for (int i_row = 0; i_row < list.i_rows; i_row++) {
        /* Item calls are no cancellation points; a long list must not keep
         * the close waiting. */
        if (zem_testcancel() || !AddRow(p_sd, &ctx, &list, i_row))
            break;
    }
    return NULL;
}
