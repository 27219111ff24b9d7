/*
 * access_helpers.h: what the stream access tests share.
 *
 * The suite's fixture (plugin_fixture.h's, with short limits and the
 * messages captured); the tests' default recording row; the scripts of a
 * backend's command and data connections; a stream opened through InOpen
 * and closed through InClose whatever path a test takes; and a "wired"
 * stream whose state is built by hand on two loopback sockets, for the tests
 * of reading, seeking and the cut list that need exact control of the
 * state. Every wait has a deadline; nothing here talks to anything but
 * loopback.
 */
#ifndef ACCESS_HELPERS_H
#define ACCESS_HELPERS_H

#include "access_control.h"
#include "myth_access.h"
#include "plugin_fixture.h"
#include "recording_rows.h"
#include "script_backend.h"
#include "zem_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace access_test {

/* Host time limits: short enough that a wrong client fails, long enough for
 * a loaded sanitizer build. */
constexpr int kReadLimitMs = 3000;
constexpr int kConnectLimitMs = 3000;

/* The core's start state, then this suite's: short limits, messages captured. */
class AccessTest : public plugin_test::PluginTest {
protected:
    AccessTest() : PluginTest({kReadLimitMs, kConnectLimitMs, true}) {}
};

using plugin_test::count_containing;
using plugin_test::count_message;
using plugin_test::Messages;
using plugin_test::playback_handshake;
using plugin_test::plugin_messages;

/* ---- recording list ---- */

using rows::list_payload;
using rows::Record;

/* The recording of the access tests: a row in protocol 56's layout, cut to
 * n_fields (so fields from n_fields on are missing), with the path name,
 * title and subtitle given, channel 1001, a size of 5500000, the show and
 * the recording both from 1600000000 to 1600003600, and no backend host
 * name (the backend that lists it holds it). Every other field is its
 * placeholder "x<k>". */
inline Record make_row(const std::string &path, const std::string &title = "Title",
                       const std::string &subtitle = "Sub", size_t n_fields = 30)
{
    return Record(56, {{MYTH_FIELD_TITLE, title},
                       {MYTH_FIELD_SUBTITLE, subtitle},
                       {MYTH_FIELD_DESCRIPTION, "Desc"},
                       {MYTH_FIELD_CATEGORY, "Cat"},
                       {MYTH_FIELD_CHANID, "1001"},
                       {MYTH_FIELD_CHANNAME, "Chan"},
                       {MYTH_FIELD_PATHNAME, path},
                       {MYTH_FIELD_FILESIZE, "0"},
                       {MYTH_FIELD_FILESIZE_LOW, "5500000"},
                       {MYTH_FIELD_STARTTS, "1600000000"},
                       {MYTH_FIELD_ENDTS, "1600003600"},
                       {MYTH_FIELD_RECSTARTTS, "1600000000"},
                       {MYTH_FIELD_RECENDTS, "1600003600"},
                       {MYTH_FIELD_HOSTNAME, ""}})
        .cut(n_fields);
}

/* A payload split at its separators: one more piece than separators. */
inline std::vector<std::string> split_payload(const std::string &s)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at = s.find("[]:[]"); at != std::string::npos; at = s.find("[]:[]", from)) {
        out.push_back(s.substr(from, at - from));
        from = at + 5;
    }
    out.push_back(s.substr(from));
    return out;
}

/* ---- scripts ---- */

/* The command connection: handshake, the record query of a backend that has
 * no record of the URL's file ("ERROR"), the list the open then reads, then
 * `more`. */
inline std::vector<script::Step> command_script(const std::string &list,
                                                std::vector<script::Step> more = {},
                                                int version = 56)
{
    std::vector<script::Step> s = playback_handshake(version);
    s.push_back(script::expect_prefix("QUERY_RECORDING BASENAME ", script::reply("ERROR")));
    s.push_back(script::expect("QUERY_RECORDINGS Play", script::reply(list)));
    for (script::Step &step : more)
        s.push_back(std::move(step));
    return s;
}

/* The commercial-break exchange of the default row, without breaks. */
inline script::Step no_breaks()
{
    return script::expect("QUERY_COMMBREAK 1001 1600000000", script::reply("0"));
}

/* The data connection: handshake and the file-transfer announcement with the
 * transfer id and the file size halves. */
inline std::vector<script::Step> data_script(const std::string &id = "7",
                                             const std::string &high = "0",
                                             const std::string &low = "1000000",
                                             int version = 56)
{
    std::string v = std::to_string(version);
    return {
        script::expect("MYTH_PROTO_VERSION " + v, script::reply("ACCEPT[]:[]" + v)),
        script::expect_prefix("ANN FileTransfer ZEM_",
                              script::reply("OK[]:[]" + id + "[]:[]" + high + "[]:[]" + low)),
    };
}

inline std::string url_of(const script::Backend &b, const std::string &path)
{
    return plugin_test::authority_of(b) + "/" + path;
}

/* ---- a stream opened through InOpen ---- */

struct Stream {
    input_thread_t *input = nullptr;
    access_t *access = nullptr;
    int open_result = ZEM_EGENERIC;
    bool closed = false;

    /* psz_path: what the host hands over (null: none). */
    explicit Stream(const char *psz_path, bool with_input = true)
    {
        if (with_input)
            input = zh_input_new("myth://recording");
        access = zh_access_new(input, "myth", psz_path);
    }
    explicit Stream(const std::string &path, bool with_input = true)
        : Stream(path.c_str(), with_input)
    {
    }
    ~Stream()
    {
        close();
        if (access != nullptr)
            zem_object_release(access);
        if (input != nullptr)
            zem_object_release(input);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    int open()
    {
        open_result = InOpen(ZEM_OBJECT(access));
        return open_result;
    }
    void close()
    {
        if (open_result == 0 && !closed) {
            closed = true;
            InClose(ZEM_OBJECT(access));
        }
    }
    access_sys_t *sys() const { return access->p_sys; }
    ssize_t read(uint8_t *p_buf, size_t i_len) { return access->pf_read(access, p_buf, i_len); }
};

/* ---- a stream whose state is built by hand ---- */

/* An access object under an input with a zero-filled access_sys_t (as InOpen
 * leaves it before connecting) and the callbacks installed; connect() wires
 * fd_cmd to backend connection 0 and fd_data to connection 1. The state is
 * released through InClose, which closes both sockets. */
/* The read engine's state as the block-by-block tests set and read it: the
 * granted bytes not read yet, and whether the backend granted nothing more. */
inline void set_owed(access_sys_t *p_sys, long long n)
{
    myth_transfer_Pretend(&p_sys->xfer, (int)n, myth_transfer_Ending(&p_sys->xfer));
}
inline void set_ending(access_sys_t *p_sys, bool b)
{
    myth_transfer_Pretend(&p_sys->xfer, (int)myth_transfer_Owed(&p_sys->xfer), b);
}
inline long long owed(const access_sys_t *p_sys)
{
    return myth_transfer_Owed(&p_sys->xfer);
}
inline bool ending(const access_sys_t *p_sys)
{
    return myth_transfer_Ending(&p_sys->xfer);
}

struct Wired {
    input_thread_t *input = nullptr;
    access_t *access = nullptr;
    access_sys_t *p_sys = nullptr;

    explicit Wired(bool with_input = true)
    {
        if (with_input)
            input = zh_input_new("myth://recording");
        access = zh_access_new(input, "myth", "127.0.0.1/file.mpg");
        p_sys = (access_sys_t *)calloc(1, sizeof(*p_sys));
        myth_transfer_Init(&p_sys->xfer, 56);
        strcpy(p_sys->xfer.myth.file_transfer_id, "7");
        access->p_sys = p_sys;
        access->pf_read = Read;
        access->pf_seek = Seek;
        access->pf_control = Control;
    }
    ~Wired()
    {
        if (access != nullptr) {
            if (access->p_sys != nullptr)
                InClose(ZEM_OBJECT(access));
            zem_object_release(access);
        }
        if (input != nullptr)
            zem_object_release(input);
    }
    Wired(const Wired &) = delete;
    Wired &operator=(const Wired &) = delete;

    /* Connects the command socket, waits for its accept, then the data one,
     * so that they are connections 0 and 1. */
    bool connect(const script::Backend &b, bool with_data = true)
    {
        p_sys->xfer.fd_cmd = net_ConnectTCP(access, b.host().c_str(), b.port());
        if (p_sys->xfer.fd_cmd < 0 || !b.wait_accepted(1))
            return false;
        /* What myth_Connect would have noted of the peer. */
        snprintf(p_sys->xfer.myth.sz_remote_ip, sizeof(p_sys->xfer.myth.sz_remote_ip), "%s",
                 b.host().c_str());
        if (!with_data)
            return true;
        p_sys->xfer.fd_data = net_ConnectTCP(access, b.host().c_str(), b.port());
        return p_sys->xfer.fd_data >= 0 && b.wait_accepted(2);
    }

    /* Sends "PRIME n" on the command socket; the backend's step for it writes
     * the bytes to the data connection before it answers (see prime_step),
     * and the test then sets the count by hand. */
    bool prime(size_t n)
    {
        if (myth_WriteCommand(ZEM_OBJECT(access), p_sys->xfer.fd_cmd, "PRIME %zu", n) != 0)
            return false;
        return myth_ReadCommand(ZEM_OBJECT(access), p_sys->xfer.fd_cmd, nullptr, nullptr) == 0;
    }

    ssize_t read(uint8_t *p_buf, size_t i_len) { return access->pf_read(access, p_buf, i_len); }

    /* Reads until exactly n bytes came (or the stream stops); the bytes. */
    std::string read_exactly(size_t n)
    {
        std::string out;
        uint8_t buf[4096];
        while (out.size() < n) {
            size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
            ssize_t r = read(buf, want);
            if (r <= 0)
                break;
            out.append((const char *)buf, (size_t)r);
        }
        return out;
    }
};

/* The backend's answer to Wired::prime: the bytes on the data connection,
 * then "OK". */
inline script::Step prime_step(const std::string &bytes)
{
    return script::expect("PRIME " + std::to_string(bytes.size()),
                          script::reply("OK").also_write(1, bytes));
}

/* n bytes of a recognisable pattern: byte i is (i * 7 + seed) mod 251. */
inline std::string pattern(size_t n, unsigned seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(unsigned char)((i * 7 + seed) % 251);
    return s;
}

/* A title with seekpoints at the given byte offsets, named "p<i>". */
inline input_title_t *title_with(const std::vector<int64_t> &offsets, const char *psz_name = "Cuts")
{
    input_title_t *t = zem_input_title_New();
    t->psz_name = strdup(psz_name);
    t->b_menu = true;
    t->i_seekpoint = (int)offsets.size();
    t->seekpoint = offsets.empty() ? nullptr
                                   : (seekpoint_t **)calloc(offsets.size(), sizeof(seekpoint_t *));
    for (size_t i = 0; i < offsets.size(); i++) {
        t->seekpoint[i] = zem_seekpoint_New();
        t->seekpoint[i]->i_byte_offset = offsets[i];
        t->seekpoint[i]->psz_name = strdup(("p" + std::to_string(i)).c_str());
    }
    return t;
}

/* Gives p_sys the one title t. */
inline void give_title(access_sys_t *p_sys, input_title_t *t)
{
    p_sys->titles = (input_title_t **)calloc(1, sizeof(input_title_t *));
    p_sys->titles[0] = t;
    p_sys->i_titles = 1;
}

}  // namespace access_test

#endif
