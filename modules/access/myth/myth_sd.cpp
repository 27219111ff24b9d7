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
 * connection settled on. Each item names the backend that holds its
 * recording, so that the player opens it there: a master lists the
 * recordings of every backend, and from 0.28 a path name names its backend
 * by its MythTV host name, which the player's machine often cannot resolve.
 * Where such a backend is comes from the master itself (myth_backends.h),
 * asked on the pass's connection once per distinct name; a backend nobody
 * can place has its recordings pointed at the configured backend, with the
 * recording's file name (a backend serves any recording of its storage
 * groups by file name). Items only ever name files on a MythTV backend: a
 * path name that is no myth:// URL stands for its file name on the
 * configured backend, and one that ends in no file name is skipped. The
 * item also says which backend holds it (its MythTV host name as the
 * publisher).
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
#include <memory>

#include "myth_backends.h"
#include "myth_sd.h"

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

/* What a row's item is made against: the configured backend's host (as the
 * URL wrote it, brackets of an IPv6 address kept) and port, the protocol
 * version of the pass, where the backends named in the list are, and the
 * rows that name no recording. */
struct pass_context {
    const char *psz_host;
    int i_port;
    const myth_forms_t *p_forms;
    myth_backends_t backends;
    int i_skipped;              /* rows whose path name names no file */
    const char *psz_first_skip; /* the first of their path names, a view into the reply */
};

/* The three texts one after the other, from malloc; null when there is no
 * memory. What asprintf("%s%s%s") gives, without formatting: a list of
 * many thousands of rows makes two of these per row. */
char *Join(const char *psz_a, const char *psz_b, const char *psz_c)
{
    size_t i_a = strlen(psz_a), i_b = strlen(psz_b), i_c = strlen(psz_c);
    char *psz = (char *)malloc(i_a + i_b + i_c + 1);
    if (psz == NULL)
        return NULL;
    memcpy(psz, psz_a, i_a);
    memcpy(psz + i_a, psz_b, i_b);
    memcpy(psz + i_a + i_b, psz_c, i_c + 1);
    return psz;
}

/* What became of a row's URI. */
enum uri_result {
    URI_MADE,      /* *ppsz_uri holds it */
    URI_SKIPPED,   /* the path name names no recording on a backend */
    URI_NO_MEMORY,
    URI_CANCELLED, /* the worker was cancelled during a look-up */
};

/* "myth://<host>:<port>/<file>" into *ppsz_uri. */
uri_result UriOn(const char *psz_host, int i_port, const char *psz_file, char **ppsz_uri)
{
    return asprintf(ppsz_uri, "myth://%s:%d/%s", psz_host, i_port, psz_file) < 0 ? URI_NO_MEMORY
                                                                                  : URI_MADE;
}

/* The URI of a row's recording into *ppsz_uri (owned by the caller); it
 * names the backend that holds the recording:
 * - a myth:// URL of a numeric address stands as it is listed, and so does
 *   one of a host name at a version whose backends write their addresses;
 * - a MythTV host name, whether or not a resolver would take it, is looked
 *   up (myth_backends_Find, with the port the URL gives; only a name that
 *   is a host name goes to the resolver): an address from the configured
 *   backend's settings gives "myth://<address>:<port>/<file>", a name the
 *   resolver knows stands as it is listed, and otherwise, as for a URL
 *   without a usable host and for a path name that is no myth:// URL, the
 *   configured backend serves the file by its name:
 *   "myth://<configured host>:<port>/<file>";
 * - a path name that ends in no file name names no recording (skipped). */
uri_result ItemUri(pass_context *p_ctx, const char *psz_path, char **ppsz_uri)
{
    myth_path_t path;
    myth_SplitPathName(psz_path, &path);
    switch (path.i_kind) {
    case MYTH_PATH_NO_FILE:
        return URI_SKIPPED;
    case MYTH_PATH_ADDRESS:
        break;
    case MYTH_PATH_NAME: {
        if (!p_ctx->p_forms->b_path_host_names)
            break;
        /* The split bounds the host to fit. */
        char sz_name[MYTH_BACKEND_HOST_SIZE];
        memcpy(sz_name, path.psz_host, path.i_host);
        sz_name[path.i_host] = '\0';
        myth_backend_t where;
        if (myth_backends_Find(&p_ctx->backends, sz_name, path.i_port, &where) != 0)
            return URI_CANCELLED;
        if (where.i_via == MYTH_VIA_RESOLVER)
            break;
        if (where.i_via == MYTH_VIA_SETTING)
            return UriOn(where.sz_host, where.i_port, path.psz_file, ppsz_uri);
        return UriOn(p_ctx->psz_host, p_ctx->i_port, path.psz_file, ppsz_uri);
    }
    case MYTH_PATH_UNUSABLE:
    case MYTH_PATH_FILE:
        return UriOn(p_ctx->psz_host, p_ctx->i_port, path.psz_file, ppsz_uri);
    }
    *ppsz_uri = strdup(psz_path);
    return *ppsz_uri != NULL ? URI_MADE : URI_NO_MEMORY;
}

/* Adds the item of one recording list row, its fields read through the
 * forms of the pass's version. The texts of the row are views into the
 * reply and are copied by the host. A row whose path name names no
 * recording adds nothing and is counted in the context. Lack of memory for
 * the URI, the name, the artwork URL or the item skips the row: nothing is
 * added for it and nothing is left allocated. Returns false when the worker
 * was cancelled during a look-up (nothing added), else true. */
bool AddRow(services_discovery_t *p_sd, pass_context *p_ctx, myth_list_t *p_list, int i_row)
{
    const myth_forms_t *f = p_ctx->p_forms;
    /* A field the layout lacks reads as the empty text. */
    const char *psz_path = myth_row_Field(p_list, i_row, f, MYTH_FIELD_PATHNAME);
    const char *psz_ctitle = myth_row_Field(p_list, i_row, f, MYTH_FIELD_TITLE);
    const char *psz_csubtitle = myth_row_Field(p_list, i_row, f, MYTH_FIELD_SUBTITLE);

    char *psz_uri = NULL;
    switch (ItemUri(p_ctx, psz_path, &psz_uri)) {
    case URI_MADE:
        break;
    case URI_SKIPPED:
        if (p_ctx->i_skipped++ == 0)
            p_ctx->psz_first_skip = psz_path;
        return true;
    case URI_NO_MEMORY:
        return true;
    case URI_CANCELLED:
        return false;
    }
    unique_text psz_url(psz_uri);

    /* The artwork sits beside the recording: the item's whole URI plus
     * ".png", whatever extension it already has. */
    unique_text psz_arturl(Join(psz_url.get(), ".png", ""));
    if (psz_arturl == NULL)
        return true;
    unique_text psz_name(Join(psz_ctitle, ": ", psz_csubtitle));
    if (psz_name == NULL)
        return true;

    item_guard item(input_item_NewWithType(p_sd, psz_url.get(), psz_name.get(), 0, NULL, 0, -1,
                                           ITEM_TYPE_FILE));
    if (item.p_item == NULL)
        return true;

    input_item_SetDescription(item.p_item,
                              myth_row_Field(p_list, i_row, f, MYTH_FIELD_DESCRIPTION));
    input_item_SetGenre(item.p_item, myth_row_Field(p_list, i_row, f, MYTH_FIELD_CATEGORY));
    input_item_SetAlbum(item.p_item, psz_ctitle);
    input_item_SetArtworkURL(item.p_item, psz_arturl.get());
    /* The backend that holds the recording, by its MythTV host name. */
    const char *psz_holder = myth_row_Field(p_list, i_row, f, MYTH_FIELD_HOSTNAME);
    if (myth_IsHostName(psz_holder))
        input_item_SetMeta(item.p_item, zem_meta_Publisher, psz_holder);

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

    myth_socket_guard fd(myth_Connect(ZEM_OBJECT(p_sd), &p_sys->myth, &url.url, false));
    if (fd.fd == MYTH_NO_SOCKET)
        return NULL;
    /* Every offer is of a known version and only an acceptance of the
     * version offered settles one, so a version whose rows cannot be read
     * is not expected here; should one come, nothing is asked for and
     * nothing added. */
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

    /* The pass's connection to the configured backend answers where the
     * other backends are. */
    pass_context ctx;
    ctx.psz_host = url.url.psz_host;
    ctx.i_port = url.url.i_port;
    ctx.p_forms = p_forms;
    myth_backends_Init(&ctx.backends, ZEM_OBJECT(p_sd), fd.fd, ctx.psz_host, ctx.i_port);
    ctx.i_skipped = 0;
    ctx.psz_first_skip = NULL;
    for (int i_row = 0; i_row < list.i_rows; i_row++) {
        /* Item calls are no cancellation points; a long list must not keep
         * the close waiting. */
        if (zem_testcancel() || !AddRow(p_sd, &ctx, &list, i_row))
            break;
    }
    if (ctx.i_skipped > 0)
        msg_Warn(p_sd,
                 "recordings not listed, as their path names name no file on a MythTV backend: "
                 "%d (the first: \"%.80s\")",
                 ctx.i_skipped, ctx.psz_first_skip);
    return NULL;
}
