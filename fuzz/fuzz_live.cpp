/*
 * fuzz_live.cpp: a live TV stream (mythlivetv://HOST/5) against a backend
 * whose every reply and every message on the event connection comes from
 * the fuzzer.
 *
 * Input: the record format of fuzz_support.h. The records answer, in the
 * order they arrive, what the live open and its reading ask: the version
 * offers and announcements of the command, event, data and watcher
 * connections, the free tuners (either form), CHECK_CHANNEL, SPAWN_LIVETV,
 * GET_CURRENT_RECORDING, QUERY_HOSTNAME, QUERY_SETTING and
 * GET_RECORDER_FROM_NUM, block
 * requests, sizes and SEEK, GET_FILE_POSITION, STOP_LIVETV and DONE; V
 * records put backend messages on the event connection ("%CHAIN%" stands
 * for the stream's chain id). The option line is the plan of the host's
 * calls after a successful open: r<N> a read of N bytes, s<N> a seek to N,
 * p a pause and resume (a<N> and n<N> fail the Nth allocation or network
 * call from the open on). After the plan up to 32 reads of 4096 bytes.
 * The host clock is the test clock; the network time limit is short.
 *
 * Checked: every command is one of live TV's in its form, with only the
 * channel number the URL gave, a chain id of our own form, numbers where
 * numbers go and file names without separators or control bytes, whatever
 * the replies and messages held; a read returns at most what was asked and
 * moves the position by what it returned; a stream that ended stays ended;
 * the state is gone after the close and no socket is left open.
 */
#include "access_control.h"
#include "fuzz_stream.h"
#include "fuzz_support.h"
#include "myth_access.h"
#include "zem_host.h"

#include <string>
#include <vector>

namespace {

fz::Backend *g_backend;
int g_fds;

std::vector<std::string> split(const std::string &s, const std::string &sep)
{
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t at; (at = s.find(sep, p)) != std::string::npos; p = at + sep.size())
        out.push_back(s.substr(p, at - p));
    out.push_back(s.substr(p));
    return out;
}

bool digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool signed_digits(const std::string &s)
{
    return digits(s[0] == '-' ? s.substr(1) : s);
}

/* Printable bytes only (the separators were split off already). */
bool plain(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool word_of(const std::string &s, const char *psz_chars)
{
    return !s.empty() && s.find_first_not_of(psz_chars) == std::string::npos;
}

/* Aborts unless payload is a live TV command in one of its forms. */
void check_live_command(const std::vector<fz::ConnLog> &, size_t, const std::string &payload, int)
{
    std::vector<std::string> f = split(payload, "[]:[]");
    std::vector<std::string> w = split(f[0], " ");
    const std::string &c = w[0];
    const size_t n = f.size();
    bool ok = false;
    if (c == "MYTH_PROTO_VERSION")
        /* The version settled on the first connection is offered on the
         * others as the backend's acceptance gave it (atoi), sign and all. */
        ok = n == 1 && (w.size() == 2 || w.size() == 3) && signed_digits(w[1]);
    else if (c == "ANN" && w.size() >= 3 && w[2].compare(0, 4, "ZEM_") == 0)
        ok = (n == 1 && w.size() == 4 && ((w[1] == "Playback" && w[3] == "0") ||
                                          (w[1] == "Monitor" && w[3] == "1"))) ||
             (n == 3 && w[1] == "FileTransfer" && (w.size() == 3 || w.size() == 6) &&
              f[1].compare(0, 7, "myth://") == 0 && f[2] == "LiveTV" && plain(f[1]) &&
              f[1].back() != '/');
    else if (c == "GET_FREE_RECORDER_LIST" || c == "DONE" || c == "QUERY_HOSTNAME")
        ok = n == 1 && w.size() == 1;
    else if (c == "GET_FREE_INPUT_INFO")
        ok = n == 1 && w.size() == 2 && w[1] == "0";
    else if (c == "GET_RECORDER_FROM_NUM")
        ok = n == 2 && w.size() == 1 && digits(f[1]);
    else if (c == "QUERY_SETTING")
        ok = n == 1 && w.size() == 3 && word_of(w[1], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") &&
             (w[2] == "BackendServerAddr" || w[2] == "BackendServerIP" ||
              w[2] == "BackendServerIP6" || w[2] == "BackendServerPort");
    else if (c == "QUERY_RECORDER" && w.size() == 2 && digits(w[1]) && n >= 2) {
        const std::string &s = f[1];
        if (s == "CHECK_CHANNEL")
            ok = n == 3 && f[2] == "5";
        else if (s == "SPAWN_LIVETV")
            ok = n == 5 && f[2].compare(0, 9, "live-zem-") == 0 && word_of(f[2], "-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") &&
                 f[3] == "0" && f[4] == "5";
        else
            ok = n == 2 && (s == "GET_CURRENT_RECORDING" || s == "GET_FILE_POSITION" || s == "STOP_LIVETV");
    } else if (c == "QUERY_FILETRANSFER" && w.size() == 2 && (w[1].empty() || digits(w[1])) &&
               n >= 2) {
        /* The id as announced: digits, or empty when the reply had none. */
        const std::string &s = f[1];
        if (s == "REQUEST_BLOCK")
            ok = n == 3 && digits(f[2]);
        else if (s == "SEEK") {
            ok = n == 5 || n == 7;
            for (size_t i = 2; ok && i < n; i++)
                ok = signed_digits(f[i]);
        } else
            ok = n == 2 && (s == "REQUEST_SIZE" || s == "DONE");
    }
    FZ_CHECK(ok, fz::frame(payload));
}

/* Runs the plan on an open stream, then reads on. */
void read_stream(access_t *p_access, const std::string &plan)
{
    std::vector<uint8_t> buf(65536);
    auto read = [&](size_t i_len) {
        bool b_ended = p_access->info.b_eof;
        uint64_t i_pos = p_access->info.i_pos;
        ssize_t n = p_access->pf_read(p_access, buf.data(), i_len);
        FZ_CHECK(n <= (ssize_t)i_len, "read of " + std::to_string(n) + " for " + std::to_string(i_len));
        if (n > 0)
            FZ_CHECK(p_access->info.i_pos == i_pos + (uint64_t)n, "position moves by the read");
        else
            FZ_CHECK(p_access->info.b_eof, "a read of nothing ends the stream");
        if (b_ended)
            FZ_CHECK(n == 0, "an ended stream stays ended");
    };
    for (size_t i = 0; i < plan.size(); i++) {
        char c = plan[i];
        long v = strtol(plan.c_str() + i + 1, nullptr, 10);
        if (c == 'r' && v > 0 && v <= 65536)
            read((size_t)v);
        else if (c == 's' && v >= 0)
            p_access->pf_seek(p_access, (int64_t)v);
        else if (c == 'p') {
            control(p_access, ACCESS_SET_PAUSE_STATE, 1);
            control(p_access, ACCESS_SET_PAUSE_STATE, 0);
        }
    }
    for (int i = 0; i < 32 && !p_access->info.b_eof; i++)
        read(4096);
}

/* Channel 5 of the loopback backend. */
std::string channel_path()
{
    return "127.0.0.1:" + std::to_string(g_backend->port()) + "/5";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_backend = fz::stream_host_setup();
    g_backend->set_checker(check_live_command);
    g_fds = fz::prime_socket_count(g_backend, "mythlivetv", channel_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::Options opt;
    std::vector<fz::Record> records = fz::parse_records(data, size, &opt);
    {
        fz::StreamObjects s("mythlivetv", channel_path());
        g_backend->start(std::move(records));
        zh_fault_alloc_at(opt.alloc_fault);
        zh_fault_net_at(opt.net_fault);
        int i_ret = InOpen(ZEM_OBJECT(s.p_access));
        if (i_ret == 0) {
            FZ_CHECK(s.p_access->p_sys != NULL && s.p_access->p_sys->p_live != NULL, "live state");
            read_stream(s.p_access, opt.plan);
            InClose(ZEM_OBJECT(s.p_access));
        }
        FZ_CHECK(i_ret == 0 || i_ret == ZEM_EGENERIC || i_ret == ZEM_ENOMEM, "open result");
        zh_fault_alloc_at(0);
        zh_fault_net_at(0);
        FZ_CHECK(s.p_access->p_sys == NULL, "state left after the close");
        g_backend->stop();
        g_backend->reset();
    }
    fz::check_sockets(&g_fds);
    return 0;
}
