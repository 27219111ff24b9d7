/*
 * myth_livetv.cpp: live TV of a mythlivetv://HOST[:PORT]/CHANNUM stream.
 *
 * The open chooses a free tuner that can tune the channel (in the settled
 * version's way), starts live TV into a chain of our own, waits (bounded)
 * for the chain's first file and opens its transfer in storage group
 * "LiveTV" on the backend that holds it. Reading goes through the stream
 * access module's block path; when a file is exhausted the hook here waits
 * for it to grow or moves the data connection to the next file of the chain,
 * so the host sees one stream whose size is the sum of the chain so far.
 * Seeks map a stream position onto a file of the chain, clamped to the live
 * edge. The close ends live TV on the backend so the tuner is free again.
 *
 * Backend messages come on an event connection of their own and are read
 * only when bytes are waiting there, never with a request sent on it: by the
 * open while it waits for the first file, then by a watcher thread that
 * hands new files of the chain and the end of live TV to the reader under
 * one lock. Every wait is bounded and a cancellation point. Exchanges are the command
 * units' (myth_cmd.cpp, myth_cmd_livetv.cpp); this unit keeps the state.
 */
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <climits>

#include "myth_backends.h"
#include "myth_livetv.h"

/* The wait for the chain's first file. */
#define MYTH_LIVE_START_US 10000000
/* Live TV ends when neither a new byte nor a new file came for this long. */
#define MYTH_LIVE_STALL_US 10000000
/* The pause between two looks at the live edge or at the event connection. */
#define MYTH_LIVE_POLL_US 50000
/* Backend messages read at most per look, so a flood cannot hold a read. */
#define MYTH_LIVE_EVENTS_PER_LOOK 256

/* How often the watcher asks which file the tuner records, chain updates
 * or not. */
#define MYTH_LIVE_ASK_US 500000

/* A distinct number for every chain of this process. */
static std::atomic<unsigned> g_chains{0};

static const myth_forms_t *LiveForms(const myth_transfer_t *t)
{
    return myth_transfer_Forms(t);
}

/* ---- the URL ---- */

/* True when the name ends in what a recording's file name ends in: a dot
 * and 2 to 4 letters and digits, the first a letter (".mpg", ".ts",
 * ".nuv", ".mp4"); "10.1" is a channel number. */
static bool HasRecordingExtension(const char *psz)
{
    const char *psz_dot = strrchr(psz, '.');
    if (psz_dot == NULL)
        return false;
    const char *e = psz_dot + 1;
    size_t i_len = strlen(e);
    if (i_len < 2 || i_len > 4 || !((e[0] >= 'a' && e[0] <= 'z') || (e[0] >= 'A' && e[0] <= 'Z')))
        return false;
    for (size_t i = 0; i < i_len; i++)
        if (!((e[i] >= 'a' && e[i] <= 'z') || (e[i] >= 'A' && e[i] <= 'Z') ||
              (e[i] >= '0' && e[i] <= '9')))
            return false;
    return true;
}

bool myth_live_Wanted(const access_t *p_access)
{
    if (p_access->psz_access == NULL || strcasecmp(p_access->psz_access, "mythlivetv") != 0 ||
        p_access->psz_path == NULL)
        return false;
    const char *psz_file = strchr(p_access->psz_path, '/');
    if (psz_file == NULL || psz_file[1] == '\0')
        return false;
    return !HasRecordingExtension(psz_file + 1);
}

bool myth_live_ChannelOK(const char *psz)
{
    if (psz == NULL)
        return false;
    size_t i_len = strlen(psz);
    if (i_len == 0 || i_len > MYTH_CHANNUM_MAX)
        return false;
    return strspn(psz, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.") ==
           i_len;
}

/* ---- the chain ---- */

/* Stream bytes of the chain's files before file i (the forgotten ones
 * included). */
static uint64_t BytesBefore(const myth_live_t *p_live, int i)
{
    uint64_t i_sum = p_live->i_forgotten;
    for (int k = 0; k < i && k < p_live->i_files; k++)
        i_sum += p_live->files[k].i_size;
    return i_sum;
}

/* Tells the host the stream's size: the chain so far. */
static void ShowSize(access_t *p_access, const myth_live_t *p_live)
{
    uint64_t i_size = BytesBefore(p_live, p_live->i_files);
    if (i_size != p_access->info.i_size) {
        p_access->info.i_size = i_size;
        p_access->info.i_update |= INPUT_UPDATE_SIZE;
    }
}

/* Appends psz_basename to the chain unless it is its newest file already.
 * A full chain forgets its oldest file when that is not the one being
 * read. False on lack of memory or a full chain that cannot forget. */
static bool AddFile(myth_live_t *p_live, const char *psz_basename)
{
    if (p_live->i_files > 0 &&
        strcmp(p_live->files[p_live->i_files - 1].psz_basename, psz_basename) == 0)
        return true;
    if (p_live->i_files >= MYTH_MAX_CHAIN) {
        if (p_live->i_current <= 0)
            return false;
        p_live->i_forgotten += p_live->files[0].i_size;
        free(p_live->files[0].psz_basename);
        memmove(&p_live->files[0], &p_live->files[1],
                sizeof(p_live->files[0]) * (size_t)(p_live->i_files - 1));
        p_live->i_files--;
        p_live->i_current--;
    }
    char *psz_copy = strdup(psz_basename);
    if (psz_copy == NULL || !myth_Grow(&p_live->files, p_live->i_files)) {
        free(psz_copy);
        return false;
    }
    myth_chain_file_t *p_file = &p_live->files[p_live->i_files++];
    p_file->psz_basename = psz_copy;
    p_file->i_size = 0;
    p_file->b_final = false;
    return true;
}

/* Drops the newest file (one that could not be opened). */
static void DropNewest(myth_live_t *p_live)
{
    if (p_live->i_files <= 0 || p_live->i_files - 1 == p_live->i_current)
        return;
    free(p_live->files[--p_live->i_files].psz_basename);
}

/* Opens a transfer of file i of the chain in storage group "LiveTV" on the
 * files' backend, with the protocol state p_state (whose transfer id it
 * sets). The data socket, its announced size in *pi_size; MYTH_NO_SOCKET on
 * failure. */
static int ConnectFile(access_t *p_access, myth_live_t *p_live, myth_sys_t *p_state, int i,
                       uint64_t *pi_size)
{
    zem_url_t url;
    memset(&url, 0, sizeof(url));
    url.psz_host = p_live->sz_host;
    url.i_port = p_live->i_port;
    url.psz_path = p_live->files[i].psz_basename;
    return myth_ConnectAs(ZEM_OBJECT(p_access), p_state, &url, MYTH_ROLE_TRANSFER, "LiveTV",
                          pi_size);
}

/* Moves the transfer to file i of the chain at byte i_offset of it (the
 * transfer before, if any, ended with its DONE). 0, or ZEM_EGENERIC. */
static int OpenFile(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t, int i,
                    uint64_t i_offset)
{
    if (myth_transfer_OpenFile(t, ZEM_OBJECT(p_access), p_live->sz_host, p_live->i_port,
                               p_live->files[i].psz_basename, "LiveTV", i_offset, true) != 0)
        return ZEM_EGENERIC;
    uint64_t i_size = 0;
    myth_chain_file_t *p_file = &p_live->files[i];
    if (myth_transfer_NewSize(t, &i_size) && i_size > p_file->i_size)
        p_file->i_size = i_size;
    p_live->i_current = i;
    p_live->i_base = BytesBefore(p_live, i);
    p_live->i_progress = mdate();
    ShowSize(p_access, p_live);
    return 0;
}

/* Logs why live TV ended (once) and gives ZEM_EGENERIC. */
static int Ended(access_t *p_access, myth_live_t *p_live, const char *psz_why)
{
    msg_Err(p_access, "live TV of channel %s ended: %s", p_live->sz_channum, psz_why);
    return ZEM_EGENERIC;
}

/* One pause of a wait; false when the thread was cancelled. */
static bool Pause(void)
{
    mwait(mdate() + MYTH_LIVE_POLL_US);
    return !zem_testcancel();
}

/* ---- backend messages ---- */

/* Reads the messages waiting on the event connection (at most a bounded
 * number) and keeps, under the lock, what concerns this stream's chain and
 * tuner: a chain update, the scheduler's wish for the tuner, the tuner's
 * loss. A lost event connection ends live TV as well. */
static void ReadEvents(access_t *p_access, myth_live_t *p_live)
{
    for (int i = 0; i < MYTH_LIVE_EVENTS_PER_LOOK && myth_Pending(p_live->fd_event); i++) {
        myth_event_t ev;
        bool b_lost = myth_cmd_ReadEvent(ZEM_OBJECT(p_access), p_live->fd_event, &ev) != 0;
        bool b_ours = !b_lost && ev.i_recorder == p_live->i_tuner;
        if (b_ours && ev.i_kind == MYTH_EVENT_ASK_RECORDING)
            msg_Warn(p_access, "the backend wants tuner %d for a scheduled recording",
                     p_live->i_tuner);
        std::lock_guard<std::mutex> guard(p_live->lock);
        if (b_lost) {
            if (p_live->psz_end == NULL)
                p_live->psz_end = "the backend's event connection was lost";
        } else if (ev.i_kind == MYTH_EVENT_CHAIN_UPDATE) {
            if (strcmp(ev.sz_chainid, p_live->sz_chainid) == 0)
                p_live->b_update = true;
        } else if (ev.i_kind == MYTH_EVENT_ASK_RECORDING && b_ours) {
            p_live->b_asked = true;
        } else if (ev.i_kind == MYTH_EVENT_QUIT_LIVETV && b_ours) {
            p_live->psz_end = p_live->b_asked
                                  ? "the backend took the tuner for a scheduled recording"
                                  : "the recorder quit";
        } else if (ev.i_kind == MYTH_EVENT_DONE_RECORDING && b_ours && ev.b_taken) {
            p_live->psz_end = "another client took the tuner";
        }
        if (p_live->psz_end != NULL)
            return;
    }
}

/* Takes, under the lock, whether a chain update came since the last call. */
static bool TakeUpdate(myth_live_t *p_live)
{
    std::lock_guard<std::mutex> guard(p_live->lock);
    bool b_update = p_live->b_update;
    p_live->b_update = false;
    return b_update;
}

/* The reader's look at the backend: the messages waiting (while no watcher
 * reads them), the new files the watcher found, appended to the chain in
 * their order. The reason live TV ended, or null while it goes on. */
static const char *Look(access_t *p_access, myth_live_t *p_live)
{
    if (!p_live->b_watching)
        ReadEvents(p_access, p_live);
    std::lock_guard<std::mutex> guard(p_live->lock);
    for (int i = 0; i < p_live->i_pending; i++) {
        if (!AddFile(p_live, p_live->pending[i]) && p_live->psz_end == NULL)
            p_live->psz_end = "the chain cannot be kept";
        free(p_live->pending[i]);
    }
    p_live->i_pending = 0;
    return p_live->psz_end;
}

/* Ends live TV for the watcher's reason, unless one is known already. */
static void WatcherEnds(myth_live_t *p_live, const char *psz_why)
{
    std::lock_guard<std::mutex> guard(p_live->lock);
    if (p_live->psz_end == NULL)
        p_live->psz_end = psz_why;
}

/* The watcher thread (data: the stream's myth_live_t). Ends when it is
 * cancelled, when live TV ended, or when its connections fail. */
static void *Watch(void *data)
{
    myth_live_t *p_live = (myth_live_t *)data;
    access_t *p_access = p_live->p_access;
    const myth_forms_t *p_forms = myth_forms_Spoken(p_live->watch.myth_proto_version);
    mtime_t i_asked = 0;
    for (;;) {
        ReadEvents(p_access, p_live);
        bool b_end;
        {
            std::lock_guard<std::mutex> guard(p_live->lock);
            b_end = p_live->psz_end != NULL;
        }
        if (b_end || zem_testcancel())
            return NULL;
        mtime_t i_now = mdate();
        if (TakeUpdate(p_live) || i_now < i_asked || i_now - i_asked >= MYTH_LIVE_ASK_US) {
            i_asked = i_now;
            myth_live_record_t rec;
            if (myth_cmd_CurrentRecording(ZEM_OBJECT(p_access), p_live->fd_watch, p_forms,
                                          p_live->i_tuner, &rec) != 0) {
                if (!zem_testcancel())
                    WatcherEnds(p_live, "the backend did not answer");
                return NULL;
            }
            if (rec.sz_basename[0] != '\0' && strcmp(rec.sz_basename, p_live->sz_last) != 0) {
                memcpy(p_live->sz_last, rec.sz_basename, sizeof(p_live->sz_last));
                char *psz_copy = strdup(rec.sz_basename);
                std::lock_guard<std::mutex> guard(p_live->lock);
                if (psz_copy != NULL && p_live->i_pending == MYTH_MAX_PENDING) {
                    free(p_live->pending[0]);
                    memmove(&p_live->pending[0], &p_live->pending[1],
                            sizeof(p_live->pending[0]) * (MYTH_MAX_PENDING - 1));
                    p_live->i_pending--;
                }
                if (psz_copy != NULL)
                    p_live->pending[p_live->i_pending++] = psz_copy;
            }
        }
        if (!Pause())
            return NULL;
    }
}

/* Starts the watcher: its command connection, then the thread. */
static int StartWatcher(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t,
                        zem_url_t *url)
{
    p_live->watch = t->myth;
    int fd = myth_Connect(ZEM_OBJECT(p_access), &p_live->watch, url, false);
    if (fd == MYTH_NO_SOCKET)
        return ZEM_EGENERIC;
    p_live->fd_watch = fd;
    snprintf(p_live->sz_last, sizeof(p_live->sz_last), "%s",
             p_live->files[p_live->i_files - 1].psz_basename);
    p_live->p_access = p_access;
    if (zem_clone(&p_live->watcher, Watch, p_live, 0) != 0) {
        msg_Err(p_access, "the live TV watcher could not be started");
        return ZEM_EGENERIC;
    }
    p_live->b_watching = true;
    return 0;
}

/* ---- the open ---- */

/* Finds a free tuner that can tune the channel. 0 with p_live->i_tuner
 * set, or ZEM_EGENERIC with the reason logged. */
static int ChooseTuner(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t)
{
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    int tuners[MYTH_MAX_TUNERS];
    int i_tuners = 0;
    if (myth_cmd_FreeTuners(p_obj, t->fd_cmd, LiveForms(t), tuners, MYTH_MAX_TUNERS,
                            &i_tuners) != 0) {
        msg_Err(p_access, "the backend did not say which tuners are free");
        return ZEM_EGENERIC;
    }
    if (i_tuners == 0) {
        msg_Err(p_access, "no tuner is free for live TV of channel %s", p_live->sz_channum);
        return ZEM_EGENERIC;
    }
    for (int i = 0; i < i_tuners; i++) {
        bool b_can = false;
        if (myth_cmd_CheckChannel(p_obj, t->fd_cmd, tuners[i], p_live->sz_channum, &b_can) != 0)
            return ZEM_EGENERIC;
        if (b_can) {
            p_live->i_tuner = tuners[i];
            msg_Dbg(p_access, "tuner %d can tune channel %s", tuners[i], p_live->sz_channum);
            return 0;
        }
    }
    msg_Err(p_access, "no free tuner can tune channel %s", p_live->sz_channum);
    return ZEM_EGENERIC;
}

/* A chain id of this stream alone: "live-zem-<address>-<pid>-<n>-<time>",
 * the address's dots and colons as dashes, so it is one word of letters,
 * digits and dashes. */
static void MakeChainId(myth_live_t *p_live, const myth_transfer_t *t)
{
    char sz_addr[sizeof(t->myth.sz_local_ip)];
    size_t k = 0;
    for (const char *p = t->myth.sz_local_ip; *p != '\0' && k + 1 < sizeof(sz_addr); p++) {
        char c = *p;
        bool b_word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        sz_addr[k++] = b_word ? c : '-';
    }
    sz_addr[k] = '\0';
    snprintf(p_live->sz_chainid, sizeof(p_live->sz_chainid), "live-zem-%s-%ld-%u-%lld", sz_addr,
             (long)getpid(), g_chains.fetch_add(1) + 1, (long long)time(NULL));
}

/* True for a numeric loopback address ("127.0.0.1", "::1", and an IPv4
 * one written as IPv6, "::ffff:127.0.0.7", which a dual-stack socket
 * connects to as that IPv4 address): on a backend's lips it names the
 * backend's own machine, not this client's. */
static bool IsLoopback(const char *psz)
{
    unsigned char addr[16];
    if (inet_pton(AF_INET, psz, addr) == 1)
        return addr[0] == 127;
    struct in6_addr v6;
    if (inet_pton(AF_INET6, psz, &v6) != 1)
        return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

/* Where the files of live TV are: the URL's backend when the record names
 * no host or the URL's backend itself (or that backend does not say its
 * name); else the backend the record names, placed by the one look-up of
 * backends by host name (myth_backends_Find), else the tuner's own address
 * unless it is a loopback one, else the URL's backend after all. */
static void LocateFiles(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t,
                        zem_url_t *url, const myth_live_record_t *p_rec)
{
    snprintf(p_live->sz_host, sizeof(p_live->sz_host), "%s", url->psz_host);
    p_live->i_port = url->i_port;
    if (p_rec->sz_hostname[0] == '\0')
        return;
    myth_backends_t backends;
    myth_backends_Init(&backends, ZEM_OBJECT(p_access), t->fd_cmd, url->psz_host, url->i_port);
    if (myth_backends_Self(&backends, p_rec->sz_hostname) != MYTH_SELF_NO)
        return;
    myth_backend_t where;
    if (myth_backends_Find(&backends, p_rec->sz_hostname, 0, &where) != 0)
        return;
    char sz_addr[MYTH_LIVE_TEXT];
    int i_port = where.i_port;
    snprintf(sz_addr, sizeof(sz_addr), "%s", where.sz_host);
    if (where.i_via == MYTH_VIA_CONFIGURED &&
        (myth_cmd_RecorderAddress(ZEM_OBJECT(p_access), t->fd_cmd, p_live->i_tuner, sz_addr,
                                  sizeof(sz_addr), &i_port) != 0 ||
         IsLoopback(sz_addr)))
        return;
    msg_Dbg(p_access, "the files of live TV are on %s (%s, port %d)", p_rec->sz_hostname, sz_addr,
            i_port);
    snprintf(p_live->sz_host, sizeof(p_live->sz_host), "%s", sz_addr);
    p_live->i_port = i_port;
}

/* The information panel and the item's name from the first file's record. */
static void FillLiveInformation(access_t *p_access, myth_live_t *p_live, const myth_transfer_t *t,
                                const myth_live_record_t *p_rec)
{
    input_thread_t *p_input =
        (input_thread_t *)zem_object_find(p_access, ZEM_OBJECT_INPUT, FIND_PARENT);
    if (p_input == NULL)
        return;
    const char *psz_cat = zem_gettext("MythTV");
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Myth Protocol"), "%d",
                  t->myth.myth_proto_version);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Live TV"), "%s",
                  zem_gettext("yes, as it is broadcast"));
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Channel number"), "%s",
                  p_rec->sz_channum[0] != '\0' ? p_rec->sz_channum : p_live->sz_channum);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Channel"), "%s",
                  p_rec->sz_channame);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Call sign"), "%s",
                  p_rec->sz_callsign);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Title"), "%s", p_rec->sz_title);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Sub title"), "%s",
                  p_rec->sz_subtitle);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Show start"), "%s",
                  p_rec->sz_start);
    input_Control(p_input, INPUT_ADD_INFO, psz_cat, zem_gettext("Show end"), "%s", p_rec->sz_end);
    char *psz_name = NULL;
    if (asprintf(&psz_name, "%s %s (live): %s", p_live->sz_channum, p_rec->sz_channame,
                 p_rec->sz_title) >= 0 &&
        psz_name != NULL) {
        input_Control(p_input, INPUT_SET_NAME, psz_name);
        free(psz_name);
    }
    zem_object_release(p_input);
}

/* What a look at the chain at the open gave. */
enum first_file_e { FIRST_OPEN, FIRST_WAIT, FIRST_FAILED };

/* After a chain update at the open: the file the tuner records now, when it
 * is a real one whose transfer opens (FIRST_OPEN, the transfer open).
 * FIRST_WAIT for the next update when nothing records yet or the file does
 * not open (a placeholder of the chain); FIRST_FAILED when the command
 * connection gave no answer or memory is short. */
static enum first_file_e TryFirstFile(access_t *p_access, myth_live_t *p_live,
                                      myth_transfer_t *t, zem_url_t *url)
{
    myth_live_record_t rec;
    if (myth_cmd_CurrentRecording(ZEM_OBJECT(p_access), t->fd_cmd, LiveForms(t),
                                  p_live->i_tuner, &rec) != 0)
        return FIRST_FAILED;
    if (rec.sz_basename[0] == '\0')
        return FIRST_WAIT;
    LocateFiles(p_access, p_live, t, url, &rec);
    if (!AddFile(p_live, rec.sz_basename))
        return FIRST_FAILED;
    if (OpenFile(p_access, p_live, t, p_live->i_files - 1, 0) != 0) {
        DropNewest(p_live);
        return FIRST_WAIT;
    }
    FillLiveInformation(p_access, p_live, t, &rec);
    return FIRST_OPEN;
}

/* Waits, at most MYTH_LIVE_START_US, for an update of this stream's chain
 * that names a file that opens. */
static int WaitFirstFile(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t,
                         zem_url_t *url)
{
    mtime_t i_deadline = mdate() + MYTH_LIVE_START_US;
    for (;;) {
        const char *psz_end = Look(p_access, p_live);
        if (psz_end != NULL)
            return Ended(p_access, p_live, psz_end);
        if (TakeUpdate(p_live)) {
            switch (TryFirstFile(p_access, p_live, t, url)) {
            case FIRST_OPEN:
                return 0;
            case FIRST_FAILED:
                return ZEM_EGENERIC;
            case FIRST_WAIT:
                break;
            }
        }
        if (mdate() >= i_deadline) {
            msg_Err(p_access, "the backend started no live TV of channel %s within %d s",
                    p_live->sz_channum, MYTH_LIVE_START_US / 1000000);
            return ZEM_EGENERIC;
        }
        if (!Pause())
            return ZEM_EGENERIC;
    }
}

/* Frees the live record; its connections are closed. */
static void FreeLive(myth_live_t *p_live)
{
    for (int i = 0; i < p_live->i_files; i++)
        free(p_live->files[i].psz_basename);
    free(p_live->files);
    for (int i = 0; i < p_live->i_pending; i++)
        free(p_live->pending[i]);
    delete p_live;
}

int myth_live_Open(access_t *p_access, myth_transfer_t *t, zem_url_t *url, myth_live_t **pp_live)
{
    myth_live_t *p_live = new (std::nothrow) myth_live_t();
    if (p_live == NULL)
        return ZEM_ENOMEM;
    *pp_live = p_live;
    p_live->fd_event = MYTH_NO_SOCKET;
    p_live->fd_watch = MYTH_NO_SOCKET;
    p_live->i_tuner = -1;
    p_live->i_current = -1;

    /* The URL's file part, percent-decoded, is the channel number. */
    snprintf(p_live->sz_channum, sizeof(p_live->sz_channum), "%.*s", MYTH_CHANNUM_MAX,
             url->psz_path != NULL ? url->psz_path : "");
    decode_URI(p_live->sz_channum);
    if (url->psz_path == NULL || strlen(url->psz_path) > 3 * MYTH_CHANNUM_MAX ||
        !myth_live_ChannelOK(p_live->sz_channum)) {
        msg_Err(p_access,
                "refusing the channel number \"%s\": a channel number is 1 to %d letters, "
                "digits, '_', '-' or '.'",
                url->psz_path != NULL ? url->psz_path : "", MYTH_CHANNUM_MAX);
        return ZEM_EGENERIC;
    }

    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    if (myth_transfer_OpenCommands(t, p_obj, url) != 0)
        return ZEM_EGENERIC;
    p_live->events = t->myth;
    int fd = myth_ConnectAs(p_obj, &p_live->events, url, MYTH_ROLE_MONITOR, NULL, NULL);
    if (fd == MYTH_NO_SOCKET) {
        msg_Err(p_access, "the backend's event connection could not be opened");
        return ZEM_EGENERIC;
    }
    p_live->fd_event = fd;

    if (ChooseTuner(p_access, p_live, t) != 0)
        return ZEM_EGENERIC;
    MakeChainId(p_live, t);
    if (myth_cmd_SpawnLiveTV(p_obj, t->fd_cmd, p_live->i_tuner, p_live->sz_chainid,
                             p_live->sz_channum) != 0)
        return ZEM_EGENERIC;
    p_live->b_spawned = true;
    msg_Dbg(p_access, "live TV of channel %s on tuner %d, chain %s", p_live->sz_channum,
            p_live->i_tuner, p_live->sz_chainid);
    if (WaitFirstFile(p_access, p_live, t, url) != 0)
        return ZEM_EGENERIC;
    var_Create(p_access, "myth-caching", ZEM_VAR_INTEGER | ZEM_VAR_DOINHERIT);
    return StartWatcher(p_access, p_live, t, url);
}

void myth_live_Close(zem_object_t *p_obj, myth_live_t *p_live, myth_transfer_t *t)
{
    if (p_live == NULL)
        return;
    if (p_live->b_watching) {
        zem_cancel(p_live->watcher);
        zem_join(p_live->watcher, NULL);
        p_live->b_watching = false;
    }
    if (p_live->fd_watch != MYTH_NO_SOCKET) {
        myth_cmd_Done(p_obj, p_live->fd_watch);
        closesocket(p_live->fd_watch);
    }
    /* The command connection in step first: the reply awaited, the bytes
     * owed dropped. */
    myth_transfer_Leave(t, p_obj);
    int fd_cmd = myth_transfer_Commands(t, p_obj);
    if (fd_cmd != MYTH_NO_SOCKET) {
        if (p_live->b_spawned)
            myth_cmd_StopLiveTV(p_obj, fd_cmd, p_live->i_tuner);
        if (t->fd_data != MYTH_NO_SOCKET)
            myth_cmd_TransferDone(p_obj, fd_cmd, t->myth.file_transfer_id);
        myth_cmd_Done(p_obj, fd_cmd);
    }
    if (p_live->fd_event != MYTH_NO_SOCKET) {
        myth_cmd_Done(p_obj, p_live->fd_event);
        closesocket(p_live->fd_event);
    }
    FreeLive(p_live);
}

/* ---- reading ---- */

uint64_t myth_live_Size(myth_live_t *p_live, uint64_t i_file_size)
{
    if (p_live->i_current >= 0 && i_file_size > p_live->files[p_live->i_current].i_size)
        p_live->files[p_live->i_current].i_size = i_file_size;
    return BytesBefore(p_live, p_live->i_files);
}

/* Moves to the first file after the current one that opens; files that do
 * not (placeholders) are skipped while a newer one exists. 0 once one is
 * open; ZEM_EGENERIC when none is, the current transfer then closed. */
static int NextFile(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t)
{
    for (int i = p_live->i_current + 1; i < p_live->i_files; i++) {
        if (OpenFile(p_access, p_live, t, i, 0) == 0) {
            msg_Dbg(p_access, "live TV goes on with %s", p_live->files[i].psz_basename);
            return 0;
        }
        if (zem_testcancel())
            break;
    }
    return ZEM_EGENERIC;
}

int myth_live_Continue(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t)
{
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    if (p_live->i_current < 0 || t->fd_data == MYTH_NO_SOCKET)
        return Ended(p_access, p_live, "no file of the chain is open");
    /* A backend that says the file grew while no byte comes is waited on,
     * not asked at once again. */
    bool b_fresh = p_access->info.i_pos != p_live->i_pos_seen;
    p_live->i_pos_seen = p_access->info.i_pos;
    if (b_fresh)
        p_live->i_progress = mdate();

    for (;;) {
        const char *psz_end = Look(p_access, p_live);
        if (psz_end != NULL)
            return Ended(p_access, p_live, psz_end);

        /* The current file holds at least what was read of it. */
        myth_chain_file_t *p_cur = &p_live->files[p_live->i_current];
        uint64_t i_read = p_access->info.i_pos >= p_live->i_base
                              ? p_access->info.i_pos - p_live->i_base
                              : 0;
        if (i_read > p_cur->i_size) {
            p_cur->i_size = i_read;
            ShowSize(p_access, p_live);
        }

        if (p_live->i_current + 1 < p_live->i_files) {
            /* A newer file exists: this one is complete. */
            p_cur->i_size = i_read;
            p_cur->b_final = true;
            if (NextFile(p_access, p_live, t) == 0)
                return 0;
            return Ended(p_access, p_live, "the next file of the chain could not be opened");
        }

        /* The watcher tells of new files; the tuner says how far this one
         * has been written. */
        int64_t i_written = -1;
        int fd_cmd = myth_transfer_Commands(t, p_obj);
        if (fd_cmd == MYTH_NO_SOCKET ||
            myth_cmd_FilePosition(p_obj, fd_cmd, p_live->i_tuner, &i_written) != 0)
            return Ended(p_access, p_live, "the backend did not answer");
        if (i_written > 0 && (uint64_t)i_written > i_read && b_fresh) {
            /* The file grew: the transfer asks again where it stands. */
            myth_transfer_GoOn(t, p_obj);
            return 0;
        }
        b_fresh = true;

        mtime_t i_now = mdate();
        if (i_now > p_live->i_progress && i_now - p_live->i_progress > MYTH_LIVE_STALL_US)
            return Ended(p_access, p_live, "no new bytes came for 10 s");
        if (!Pause())
            return ZEM_EGENERIC;
    }
}

/* ---- seeking ---- */

/* Learns the whole size of file i, which a newer file follows: from the
 * current transfer's REQUEST_SIZE where the forms have it, else from the
 * announcement of a transfer of its own, which ends at once. False when
 * neither answered. */
static bool LearnFinalSize(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t, int i)
{
    myth_chain_file_t *p_file = &p_live->files[i];
    zem_object_t *p_obj = ZEM_OBJECT(p_access);
    uint64_t i_size = 0;
    enum myth_written_e i_written = MYTH_WRITTEN_UNKNOWN;
    if (i == p_live->i_current && myth_transfer_AskWritten(t, p_obj, &i_written, &i_size) &&
        i_written == MYTH_WRITTEN_NO) {
    } else {
        int fd_cmd = myth_transfer_Commands(t, p_obj);
        if (fd_cmd == MYTH_NO_SOCKET)
            return false;
        myth_sys_t state = t->myth;
        int fd = ConnectFile(p_access, p_live, &state, i, &i_size);
        if (fd == MYTH_NO_SOCKET)
            return false;
        myth_cmd_TransferDone(p_obj, fd_cmd, state.file_transfer_id);
        closesocket(fd);
    }
    if (i_size > p_file->i_size)
        p_file->i_size = i_size;
    p_file->b_final = true;
    return true;
}

/* The newest file's size, when the tuner still records it: what the tuner
 * has written of it. */
static void LearnEdge(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t)
{
    myth_chain_file_t *p_newest = &p_live->files[p_live->i_files - 1];
    int64_t i_written = -1;
    int fd_cmd = myth_transfer_Commands(t, ZEM_OBJECT(p_access));
    if (!p_newest->b_final && fd_cmd != MYTH_NO_SOCKET &&
        myth_cmd_FilePosition(ZEM_OBJECT(p_access), fd_cmd, p_live->i_tuner, &i_written) == 0 &&
        i_written > 0 && (uint64_t)i_written > p_newest->i_size)
        p_newest->i_size = (uint64_t)i_written;
}

int myth_live_Seek(access_t *p_access, myth_live_t *p_live, myth_transfer_t *t, int64_t *pi_pos)
{
    /* The bytes owed of the old position go first: every exchange below
     * wants the command connection in step. */
    if (!myth_transfer_Leave(t, ZEM_OBJECT(p_access)))
        return Ended(p_access, p_live, "the data connection ended before the old position was left");
    const char *psz_end = Look(p_access, p_live);
    if (psz_end != NULL)
        return Ended(p_access, p_live, psz_end);
    if (p_live->i_current < 0)
        return ZEM_EGENERIC;

    /* The current file holds at least what was read of it. */
    myth_chain_file_t *p_cur = &p_live->files[p_live->i_current];
    if (p_access->info.i_pos >= p_live->i_base &&
        p_access->info.i_pos - p_live->i_base > p_cur->i_size)
        p_cur->i_size = p_access->info.i_pos - p_live->i_base;
    LearnEdge(p_access, p_live, t);

    uint64_t i_pos = *pi_pos < 0 ? 0 : (uint64_t)*pi_pos;
    if (i_pos < p_live->i_forgotten)
        i_pos = p_live->i_forgotten;
    /* Every file but the newest gets its whole size, so that the stream's
     * size is the chain's and a position maps onto the right file; the
     * newest holds the live edge and everything beyond it. */
    for (int k = 0; k + 1 < p_live->i_files; k++)
        if (!p_live->files[k].b_final && !LearnFinalSize(p_access, p_live, t, k))
            return Ended(p_access, p_live, "the size of a file of the chain could not be learnt");
    int i = 0;
    uint64_t i_start = p_live->i_forgotten;
    while (i + 1 < p_live->i_files && i_pos >= i_start + p_live->files[i].i_size) {
        i_start += p_live->files[i].i_size;
        i++;
    }
    if (i == p_live->i_files - 1 && i_pos > i_start + p_live->files[i].i_size)
        i_pos = i_start + p_live->files[i].i_size;
    ShowSize(p_access, p_live);

    int i_ret = i == p_live->i_current && t->fd_data != MYTH_NO_SOCKET
                    ? myth_transfer_Seek(t, ZEM_OBJECT(p_access), (int64_t)(i_pos - i_start))
                    : OpenFile(p_access, p_live, t, i, i_pos - i_start);
    if (i_ret != 0)
        return ZEM_EGENERIC;
    *pi_pos = (int64_t)i_pos;
    p_live->i_pos_seen = i_pos;
    p_live->i_progress = mdate();
    return 0;
}
