/*
 * myth_sd.cpp: the recording library discovery and its probe.
 *
 * The probe announces the discovery "access_myth" to the host. Each opening
 * of the discovery starts one worker that makes a single pass: read the
 * setting mythbackend-url, connect for playback, fetch the recording list
 * once, add one playlist item per row, close. Without a backend URL the pass
 * adds one placeholder item that says where to set it.
 *
 * Deliberately not done here: no frame is formatted or parsed by hand (the
 * protocol client does that), nothing watches the setting while the module is
 * open, the added items are not kept, and no lock is taken (the worker alone
 * uses the private record between the open and the join in the close).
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

/* Field positions of a recording list row. */
enum {
    k_field_title = 0,
    k_field_subtitle = 1,
    k_field_description = 2,
    k_field_category = 3,
    k_field_pathname = 8,
    k_field_rec_start = 26,
    k_field_rec_end = 27,
};

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using unique_text = std::unique_ptr<char, free_deleter>;

/* A connected backend socket, closed when the guard goes. */
struct socket_guard {
    int fd = 0; /* 0: none (myth_Connect never returns 0 for a socket) */
    socket_guard() = default;
    socket_guard(const socket_guard &) = delete;
    socket_guard &operator=(const socket_guard &) = delete;
    ~socket_guard()
    {
        if (fd > 0)
            closesocket(fd);
    }
};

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

/* Adds the item of one recording list row. The texts of the row are views
 * into the reply and are copied by the host. Lack of memory for the name,
 * the artwork URL or the item skips the row: nothing is added for it and
 * nothing is left allocated. */
void AddRow(services_discovery_t *p_sd, myth_list_t *p_list, int i_row)
{
    const char *psz_url = myth_list_Field(p_list, i_row, k_field_pathname);
    const char *psz_ctitle = myth_list_Field(p_list, i_row, k_field_title);
    const char *psz_csubtitle = myth_list_Field(p_list, i_row, k_field_subtitle);

    char *psz_tmp = NULL;
    /* The artwork sits beside the recording: its whole path name plus ".png",
     * whatever extension the path name already has. */
    if (asprintf(&psz_tmp, "%s.png", psz_url) < 0)
        return;
    unique_text psz_arturl(psz_tmp);
    psz_tmp = NULL;
    if (asprintf(&psz_tmp, "%s: %s", psz_ctitle, psz_csubtitle) < 0)
        return;
    unique_text psz_name(psz_tmp);

    item_guard item(input_item_NewWithType(p_sd, psz_url, psz_name.get(), 0, NULL, 0, -1,
                                           ITEM_TYPE_FILE));
    if (item.p_item == NULL)
        return;

    input_item_SetDescription(item.p_item, myth_list_Field(p_list, i_row, k_field_description));
    input_item_SetGenre(item.p_item, myth_list_Field(p_list, i_row, k_field_category));
    input_item_SetAlbum(item.p_item, psz_ctitle);
    input_item_SetArtworkURL(item.p_item, psz_arturl.get());

    /* A missing time field reads as 0, like any number the reply lacks. */
    int64_t i_start = myth_atoll(myth_list_Field(p_list, i_row, k_field_rec_start));
    int64_t i_end = myth_atoll(myth_list_Field(p_list, i_row, k_field_rec_end));
    input_item_SetDuration(item.p_item, RecordingDuration(i_start, i_end));

    services_discovery_AddItem(p_sd, item.p_item, NULL);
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
 * cannot be reached or refuses, and an unreadable reply add nothing. Stops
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

    socket_guard fd;
    fd.fd = myth_Connect(ZEM_OBJECT(p_sd), &p_sys->myth, &url.url, false);
    if (fd.fd == 0)
        return NULL;

    /* No reply can come to a request that was not sent: waiting for one
     * would only end at the network time limit. Counts as a list without
     * rows. */
    if (myth_WriteCommand(ZEM_OBJECT(p_sd), p_sys, fd.fd, "QUERY_RECORDINGS Play") != 0)
        return NULL;
    char *psz_tmp = NULL;
    int i_len = 0;
    if (myth_ReadCommand(ZEM_OBJECT(p_sd), p_sys, fd.fd, &i_len, &psz_tmp) != 0)
        return NULL;
    unique_text psz_params(psz_tmp);

    /* Rows and fields per row come from the list walk: a count of 0 or less,
     * or one so large that no row holds a field, is a list without rows. */
    myth_list_t list;
    myth_list_Init(&list, psz_params.get(), i_len);
    for (int i_row = 0; i_row < list.i_rows; i_row++) {
        /* Item calls are no cancellation points; a long list must not keep
         * the close waiting. */
        if (zem_testcancel())
            break;
        AddRow(p_sd, &list, i_row);
    }
    return NULL;
}
