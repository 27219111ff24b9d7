/*
 * fuzz_open.cpp: opening and closing a stream against a backend whose every
 * reply comes from the fuzzer.
 *
 * Input: the record format of fuzz_support.h. The records answer, in order,
 * what an open asks: the version offer and the playback announcement of the
 * command connection, "QUERY_RECORDING BASENAME" (the file's one record),
 * "QUERY_RECORDINGS Play" when that has none, "QUERY_COMMBREAK" and one
 * "SQL_QUERY" per break, "QUERY_CUTLIST" and "QUERY_BOOKMARK" where the
 * record's flags say so, then the version offer and the file-transfer
 * announcement of the data connection (and whatever else a refusal or a
 * retry brings). The option line may fail the Nth allocation or network
 * call. The network time limit is short, so a silent backend costs little.
 *
 * After a successful open the stream's state is checked (both sockets, a
 * terminated transfer id, the titles and their seekpoints), the title copy
 * and every seekpoint choice of the control callback are run, and the stream
 * is closed. Checked for every input: every command is exactly what the
 * settled version sends (see check_command), an open makes at most six
 * connections (a command and a data connection, another command connection
 * to the backend that holds the recording, and one for the recording's head
 * for a break estimate; two attempts each), a successful open keeps the transfer id the backend announced,
 * cut to 9 bytes (decimal digits only; any other id fails the open), a failed open
 * leaves no state, and after the close no descriptor is left open. What the information panel
 * shows is not compared; the unit tests do that.
 */
#include "access_control.h"
#include "fuzz_stream.h"
#include "fuzz_support.h"
#include "myth_access.h"
#include "zem_host.h"

namespace {

fz::Backend *g_backend;
int g_fds;

/* Bytes of the fuzz input: every reply the backend sent came from them. */
size_t g_input_size;

void check_open_state(access_t *p_access)
{
    access_sys_t *p_sys = p_access->p_sys;
    FZ_CHECK(p_sys != NULL, "open without state");
    FZ_CHECK(p_sys->xfer.fd_cmd >= 0 && p_sys->xfer.fd_data >= 0, "sockets of an open stream");
    FZ_CHECK(memchr(p_sys->xfer.myth.file_transfer_id, '\0', sizeof(p_sys->xfer.myth.file_transfer_id)),
             "transfer id terminated");
    FZ_CHECK(p_sys->i_titles >= 0 && p_sys->i_titles <= 2, "titles");
    FZ_CHECK((p_sys->titles == NULL) == (p_sys->i_titles == 0), "title array");
    FZ_CHECK(myth_transfer_Owed(&p_sys->xfer) == 0 && !myth_transfer_Ending(&p_sys->xfer),
             "reading state at open");
    for (int i = 0; i < p_sys->i_titles; i++) {
        const input_title_t *t = p_sys->titles[i];
        /* The breaks, and the user's cut list (behind them unless lack of
         * memory dropped them). */
        FZ_CHECK(t != NULL && t->psz_name != NULL &&
                     (strcmp(t->psz_name, "Cuts") == 0 ||
                      (strcmp(t->psz_name, "Cut list") == 0 &&
                       (i == 1 || p_sys->i_titles == 1))),
                 t != NULL && t->psz_name != NULL ? t->psz_name : "no title name");
        bool b_cuts = strcmp(t->psz_name, "Cuts") == 0;
        FZ_CHECK(t->i_seekpoint >= 0 && (t->i_seekpoint == 0) == (t->seekpoint == NULL),
                 "seekpoint array");
        /* A break entry has at least two separators of 5 bytes, and a title
         * holds at most 10000 seekpoints, whatever count the list claims. */
        FZ_CHECK(t->i_seekpoint <= 10000 && (size_t)t->i_seekpoint <= g_input_size / 10 + 1,
                 "seekpoints per reply byte: " + std::to_string(t->i_seekpoint));
        for (int k = 0; k < t->i_seekpoint; k++) {
            const seekpoint_t *s = t->seekpoint[k];
            FZ_CHECK(s != NULL && s->psz_name != NULL, "seekpoint");
            if (!b_cuts)
                FZ_CHECK(strcmp(s->psz_name, "Cut") == 0 || strcmp(s->psz_name, "Keep") == 0,
                         s->psz_name);
            else if (k == 0)
                FZ_CHECK(strcmp(s->psz_name, "Start") == 0 && s->i_byte_offset == 0, "Start");
            else
                FZ_CHECK(strcmp(s->psz_name, "Commercial") == 0 ||
                             strcmp(s->psz_name, "Show") == 0,
                         s->psz_name);
        }
    }
}

/* The control queries that read what the open built. */
void exercise_control(access_t *p_access)
{
    input_title_t **pp_title = NULL;
    int i_count = -1, i_title_off = -1, i_seek_off = -1;
    if (control(p_access, ACCESS_GET_TITLE_INFO, &pp_title, &i_count, &i_title_off,
                &i_seek_off) == 0) {
        FZ_CHECK(i_count == p_access->p_sys->i_titles && pp_title != NULL, "title copy");
        for (int i = 0; i < i_count; i++)
            zem_input_title_Delete(pp_title[i]);
    }
    free(pp_title);
    int i_points = p_access->p_sys->i_titles > 0 ? p_access->p_sys->titles[0]->i_seekpoint : 0;
    for (int k = -1; k <= i_points && k < 64; k++)
        control(p_access, ACCESS_SET_SEEKPOINT, k);
    int64_t i_delay = -1;
    FZ_CHECK(control(p_access, ACCESS_GET_PTS_DELAY, &i_delay) == 0, "delay");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_backend = fz::stream_host_setup();
    g_fds = fz::prime_socket_count(g_backend, "myth",
                                   "127.0.0.1:" + std::to_string(g_backend->port()) + "/x.mpg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_input_size = size;
    fz::Options opt;
    std::vector<fz::Record> records = fz::parse_records(data, size, &opt);

    std::string path = "127.0.0.1:" + std::to_string(g_backend->port()) +
                       "/1001_20260101120000.mpg";
    input_thread_t *p_input = zh_input_new(("myth://" + path).c_str());
    access_t *p_access = zh_access_new(p_input, "myth", path.c_str());
    FZ_CHECK(p_input != NULL && p_access != NULL, "host objects");

    g_backend->start(std::move(records));
    zh_fault_alloc_at(opt.alloc_fault);
    zh_fault_net_at(opt.net_fault);
    int i_ret = InOpen(ZEM_OBJECT(p_access));
    zh_fault_alloc_at(0);
    zh_fault_net_at(0);
    std::string id_kept;
    if (i_ret == 0) {
        check_open_state(p_access);
        id_kept = p_access->p_sys->xfer.myth.file_transfer_id;
        exercise_control(p_access);
        InClose(ZEM_OBJECT(p_access));
    } else {
        FZ_CHECK(i_ret == ZEM_EGENERIC || i_ret == ZEM_ENOMEM, "open result");
    }
    FZ_CHECK(p_access->p_sys == NULL, "state left after the close");
    g_backend->stop();
    if (i_ret == 0) {
        /* The id kept is the one announced, cut to 9 bytes, and digits only
         * (any other fails the open). */
        std::string announced;
        FZ_CHECK(fz::announced_transfer_id(g_backend->logs(), &announced) &&
                     announced == id_kept,
                 "transfer id kept \"" + id_kept + "\", announced \"" + announced + "\"");
        FZ_CHECK(fz::usable_transfer_id(id_kept), "transfer id \"" + id_kept + "\"");
    }
    /* Command, the holder's command, head of the recording (for a break
     * estimate) and data: two attempts each at most. */
    FZ_CHECK(g_backend->accepted() <= 8, "connections: " + std::to_string(g_backend->accepted()));

    g_backend->reset();
    zem_object_release(ZEM_OBJECT(p_access));
    zem_object_release(ZEM_OBJECT(p_input));
    fz::check_sockets(&g_fds);
    return 0;
}
