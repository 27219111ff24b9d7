/*
 * fuzz_read.cpp: block reading, seeking and the size refresh of an open
 * stream whose block grants, data bytes and size replies come from the
 * fuzzer.
 *
 * The open itself is played from fixed, well-formed replies (a recording
 * with a base name and two commercial breaks, a transfer of 1,000,000
 * bytes), so every input starts reading at once. Input: the record format of
 * fuzz_support.h; its records answer what reading asks
 * ("QUERY_FILETRANSFER ...REQUEST_BLOCK", "QUERY_RECORDING BASENAME",
 * "QUERY_FILETRANSFER ...SEEK") and D records put bytes on the data
 * connection. The option line is also the plan of the host's calls, in
 * order: r<N> a read of N bytes, s<N> a seek to N, t<N> the host clock N ms
 * on, p a pause and resume, k<N> a seekpoint choice (a<N> and n<N> fail the
 * Nth allocation or network call from the first read on); "i<text> " makes
 * <text> the transfer id that the fixed open announces (one whose first 9
 * bytes are not all decimal digits must fail the open, and reading is skipped); v<N> makes
 * the fixed open settle version N (56 to 91, each in its own forms), so the
 * block requests, SEEK forms and from 80 the size questions and the wait
 * for a growing recording follow N; from 57 the stream reads ahead: block
 * requests (of adaptive sizes) go while the bytes of the one before are
 * still coming, and a seek while a grant is awaited drops bytes of a count
 * not known here, so the bytes after such a seek are only checked to follow
 * in order. The host clock is the test clock: the
 * wait at a grant of 0 advances it instead of sleeping. After the plan the
 * stream is read to its end (at most 128 reads, the clock 700 ms on each).
 *
 * Checked: a read returns at most what was asked and moves the position by
 * what it returned; a read that returns 0 or less has ended the stream, and
 * one on an ended stream returns 0 without a network call; the count of
 * granted bytes never goes negative; the seekpoint index stays inside the
 * title; the bytes returned are the data connection's bytes in order, with
 * gaps only at seeks, of exactly the granted bytes a successful seek
 * discards; and nothing is left open after the close.
 */
#include "access_control.h"
#include "fuzz_support.h"
#include "myth_access.h"
#include "recording_rows.h"
#include "zem_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

fz::Backend *g_backend;
int g_fds;

const char *k_file = "1001_20260101120000.mpg";

/* The replies of a clean open at version v (settled on both connections),
 * in the order the open asks, each in that version's form: the row in its
 * layout, the break entries as halves or whole, the size as halves or one
 * field. */
/* The fixed open's handshakes: the command connection's version and
 * announcement, then the data connection's, whose announcement gives the
 * transfer id and the size. A version other than the first offer (56) is
 * named by a refusal, and the client offers it again on a new connection:
 * an acceptance of a version it did not offer is no acceptance. */
std::vector<fz::Record> open_handshakes(const std::string &id, int v)
{
    std::string accept = "ACCEPT[]:[]" + std::to_string(v);
    std::vector<fz::Record> out;
    if (v != 56)
        out.push_back({'F', "REJECT[]:[]" + std::to_string(v)});
    out.push_back({'F', accept});
    out.push_back({'F', "OK"});
    out.push_back({'F', accept});
    out.push_back(
        {'F', v >= 66 ? "OK[]:[]" + id + "[]:[]1000000" : "OK[]:[]" + id + "[]:[]0[]:[]1000000"});
    return out;
}

/* The rest of the fixed open, on the command connection. */
std::vector<fz::Record> open_records(int port, int v)
{
    rows::Record row(v, rows::file_size(v, 1000000));
    row.set(MYTH_FIELD_CHANID, "1001");
    row.set(MYTH_FIELD_PATHNAME, "myth://127.0.0.1:" + std::to_string(port) + "/" + k_file);
    row.set(MYTH_FIELD_STARTTS, "1767268800");
    row.set(MYTH_FIELD_RECSTARTTS, "1767268800");
    row.set(MYTH_FIELD_RECENDTS, "1767272400");
    /* no backend named: the one that lists it holds it, nobody is asked */
    row.set(MYTH_FIELD_HOSTNAME, "");
    /* The open asks for the file's one record ("QUERY_RECORDING BASENAME"),
     * in the reply's form of the version: "OK" first where it has one. */
    const std::string record =
        rows::list_payload(myth_forms_Spoken(v)->b_record_ok ? "OK" : "1", {row});
    return {
        {'F', record},
        {'F', v >= 66 ? "2[]:[]4[]:[]100[]:[]5[]:[]200"
                      : "2[]:[]4[]:[]0[]:[]100[]:[]5[]:[]0[]:[]200"},
        {'F', "1[]:[]300000"},
        {'F', "1[]:[]600000"},
    };
}

/* Whether the open takes the transfer id of the announcement reply that
 * carries the text id: the id the client keeps there (token 1, which ends at
 * a separator inside the text, cut to 9 bytes) must be decimal digits. */
bool usable_id(const std::string &text)
{
    return fz::usable_transfer_id(fz::kept_transfer_id("OK[]:[]" + text + "[]:[]0"));
}

/* What the stream returned since the last seek, and what that seek left. */
struct segment {
    std::string bytes;
    bool b_gap_known;  /* the seek before it discarded a known number of bytes */
    size_t gap;
};

struct reader {
    access_t *p_access;
    std::vector<segment> segments{segment{std::string(), true, 0}};
    int reads = 0;

    void check_state()
    {
        access_sys_t *p_sys = p_access->p_sys;
        FZ_CHECK(myth_transfer_Owed(&p_sys->xfer) >= 0, "granted count");
        if (p_sys->i_titles > 0) {
            int n = p_sys->titles[0]->i_seekpoint;
            FZ_CHECK(p_access->info.i_seekpoint >= 0 &&
                         (p_access->info.i_seekpoint < n || n == 0),
                     "seekpoint index");
        }
    }

    /* One read of i_len bytes; false once the stream has ended. */
    bool read(size_t i_len)
    {
        reads++;
        std::vector<uint8_t> buf(i_len);
        bool b_was_eof = p_access->info.b_eof;
        uint64_t i_pos = p_access->info.i_pos;
        long i_net = zh_net_calls();
        ssize_t i_ret = Read(p_access, buf.data(), i_len);
        FZ_CHECK(i_ret <= (ssize_t)i_len, "more than asked");
        if (b_was_eof)
            FZ_CHECK(i_ret == 0 && zh_net_calls() == i_net, "read after the end");
        if (i_ret > 0) {
            FZ_CHECK(p_access->info.i_pos == i_pos + (uint64_t)i_ret, "position");
            segments.back().bytes.append(reinterpret_cast<char *>(buf.data()), (size_t)i_ret);
        } else {
            FZ_CHECK(p_access->info.b_eof, "no data without the end");
            FZ_CHECK(p_access->info.i_pos == i_pos, "position at the end");
        }
        check_state();
        return i_ret > 0;
    }

    void seek(int64_t i_pos, bool b_resume)
    {
        myth_transfer_t *t = &p_access->p_sys->xfer;
        size_t i_granted = (size_t)myth_transfer_Owed(t);
        /* A seek reads and drops the bytes owed; while a block's grant is
         * still awaited (from 57 on, a request runs ahead of the bytes), it
         * drops that block's bytes too, whose count is not known here. */
        bool b_known = t->i_await != MYTH_AWAIT_GRANT;
        bool b_was_eof = p_access->info.b_eof;
        uint64_t i_old = p_access->info.i_pos;
        int i_ret;
        if (b_resume) {
            FZ_CHECK(control(p_access, ACCESS_SET_PAUSE_STATE, 1) == 0, "pause");
            i_ret = control(p_access, ACCESS_SET_PAUSE_STATE, 0);
            i_pos = (int64_t)i_old;
        } else {
            i_ret = Seek(p_access, i_pos);
        }
        if (i_ret == 0) {
            FZ_CHECK(!p_access->info.b_eof && !myth_transfer_Ending(t), "seek clears the end");
            FZ_CHECK(p_access->info.i_pos == (uint64_t)i_pos, "seek position");
            FZ_CHECK(myth_transfer_Owed(t) == 0, "seek discards the grant");
            segments.push_back(segment{std::string(), b_known, i_granted});
        } else {
            if (i_pos < 0)
                FZ_CHECK(p_access->info.b_eof == b_was_eof && p_access->info.i_pos == i_old,
                         "a refused seek changes nothing");
            segments.push_back(segment{std::string(), false, 0});
        }
        check_state();
    }

    /* The returned bytes against what the backend put on the data
     * connection. */
    void check_bytes(const std::string &sent)
    {
        size_t cursor = 0;
        for (const segment &s : segments) {
            if (s.b_gap_known) {
                cursor += s.gap;
                FZ_CHECK(cursor + s.bytes.size() <= sent.size() &&
                             sent.compare(cursor, s.bytes.size(), s.bytes) == 0,
                         "bytes in order at " + std::to_string(cursor));
            } else {
                size_t at = s.bytes.empty() ? cursor : sent.find(s.bytes, cursor);
                FZ_CHECK(at != std::string::npos, "bytes after a failed seek");
                cursor = at;
            }
            cursor += s.bytes.size();
        }
    }
};

int64_t number_at(const std::string &plan, size_t *p_i)
{
    const char *p = plan.c_str() + *p_i;
    char *end = nullptr;
    long long v = strtoll(p, &end, 10);
    *p_i += (size_t)(end - p);
    return (int64_t)v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zh_resolver_filter([](const std::string &) { return false; });
    g_backend = new fz::Backend();
    /* The replies name backends to move to: every connect stays on the
     * loopback backend, whatever address or port they name. */
    const int i_port = g_backend->port();
    zh_connect_filter(
        [i_port](const std::string &host, int port) { return host == "127.0.0.1" && port == i_port; });
    g_fds = -1;
    /* One plain input first: the sockets open after it are the count that
     * every input must leave behind. */
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>("0\n"), sizeof("0\n") - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::Options opt;
    std::vector<fz::Record> theirs = fz::parse_records(data, size, &opt);
    /* "i<text> " in the plan: the transfer id the backend announces. */
    std::string id = "7";
    size_t i_id = opt.plan.find('i');
    if (i_id != std::string::npos) {
        size_t i_end = opt.plan.find(' ', i_id);
        id = opt.plan.substr(i_id + 1, i_end == std::string::npos ? std::string::npos
                                                                 : i_end - i_id - 1);
    }
    /* "v<N>": the version both connections settle (56 unless N is one this
     * client knows; 23056 speaks 56's forms, so it is not offered here). */
    int v = 56;
    size_t i_v = opt.plan.find('v');
    if (i_v != std::string::npos) {
        long n = strtol(opt.plan.c_str() + i_v + 1, nullptr, 10);
        if (n >= 56 && n <= MYTH_PROTO_NEWEST)
            v = (int)n;
    }
    std::vector<fz::Record> records = open_records(g_backend->port(), v);
    records.insert(records.end(), theirs.begin(), theirs.end());

    std::string path = "127.0.0.1:" + std::to_string(g_backend->port()) + "/" + k_file;
    input_thread_t *p_input = zh_input_new(("myth://" + path).c_str());
    access_t *p_access = zh_access_new(p_input, "myth", path.c_str());
    FZ_CHECK(p_input != NULL && p_access != NULL, "host objects");

    zh_clock_set(10000000);
    g_backend->start(std::move(records), open_handshakes(id, v));
    /* The fixed open must not fail for a busy machine; reading then waits
     * briefly for bytes that a grant promised and the input never sends. */
    zh_network_timeout(5000, 5000);
    int i_open = InOpen(ZEM_OBJECT(p_access));
    zh_network_timeout(50, 5000);
    /* A transfer id that is not a plain number fails the open: it would go
     * back into every file-transfer command. */
    if (!usable_id(id)) {
        FZ_CHECK(i_open == ZEM_EGENERIC && p_access->p_sys == NULL,
                 "an open that took the transfer id \"" + id + "\"");
        g_backend->stop();
        g_backend->reset();
        zem_object_release(ZEM_OBJECT(p_access));
        zem_object_release(ZEM_OBJECT(p_input));
        fz::check_sockets(&g_fds);
        return 0;
    }
    FZ_CHECK(i_open == 0, "the fixed open");
    FZ_CHECK(p_access->p_sys->i_titles == 1 && p_access->p_sys->titles[0]->i_seekpoint == 3,
             "the fixed cut list");

    reader rd{p_access};
    zh_fault_alloc_at(opt.alloc_fault);
    zh_fault_net_at(opt.net_fault);
    const std::string &plan = opt.plan;
    for (size_t i = 0; i < plan.size() && rd.reads < 256;) {
        char c = plan[i++];
        switch (c) {
        case 'r': {
            int64_t n = number_at(plan, &i);
            rd.read(n < 1 ? 1 : n > 262144 ? 262144 : (size_t)n);
            break;
        }
        case 's':
            rd.seek(number_at(plan, &i), false);
            break;
        case 't': {
            int64_t ms = number_at(plan, &i);
            if (ms > 0 && ms < 1000000000)
                zh_clock_advance(ms * 1000);
            break;
        }
        case 'p':
            rd.seek(0, true);
            break;
        case 'k':
            control(p_access, ACCESS_SET_SEEKPOINT, (int)number_at(plan, &i));
            break;
        case 'v': /* the version, read above */
            number_at(plan, &i);
            break;
        case 'i': /* the transfer id, read above */
            while (i < plan.size() && plan[i] != ' ')
                i++;
            break;
        default:
            break;
        }
    }
    for (int i = 0; i < 128 && rd.read(32768); i++)
        zh_clock_advance(700000);
    zh_fault_alloc_at(0);
    zh_fault_net_at(0);

    InClose(ZEM_OBJECT(p_access));
    g_backend->stop();
    rd.check_bytes(g_backend->data_sent());
    g_backend->reset();
    zem_object_release(ZEM_OBJECT(p_access));
    zem_object_release(ZEM_OBJECT(p_input));

    fz::check_sockets(&g_fds);
    return 0;
}
