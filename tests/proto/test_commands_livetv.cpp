/*
 * test_commands_livetv.cpp: the live TV exchanges of the command layer
 * (myth_cmd_livetv.cpp). Each row plays the backend's side over a loopback
 * socket and checks what the client sent and what it hands back, in the
 * forms of the band the row names; the event rows check how a backend
 * message is read, hostile ones included.
 */
#include "myth_cmd_livetv.h"
#include "proto_helpers.h"

#include <functional>

using namespace proto_test;

namespace {

using script::expect;
using script::reply;

/* n fields joined by separators, each given by f(i). */
std::string fields(int n, const std::function<std::string(int)> &f)
{
    std::string out;
    // The separator goes in front of every field but the first, so n fields carry n - 1 separators
    // and n = 0 gives an empty string.
    for (int i = 0; i < n; i++)
        out += (i > 0 ? "[]:[]" : "") + f(i);
    return out;
}

/* A free input's row of width w with input id `id` in its third field. */
std::string input_row(int w, const std::string &id)
{
    // The id stands at index 2 and the filler is "0", so a reader that takes a wrong column does
    // not find the id. The width matters from the second row on: with ten fields its id is at
    // index 12 of the whole reply, with eleven at index 13.
    return fields(w, [&](int i) { return i == 2 ? id : i == 0 ? std::string("MPEG2TS") : "0"; });
}

using LiveCommands = CommandTest;

// The version passed to myth_forms_Of decides both the command and the shape of the answer. In
// these rows 56, 72 and 77 ask for a plain list of recorder numbers, while 88, 90 and 91 ask for
// input rows of eleven, twelve and ten fields.
TEST_F(LiveCommands, FreeTunersInEachBandsForm)
{
    const std::string kList = "GET_FREE_RECORDER_LIST", kInfo = "GET_FREE_INPUT_INFO 0";
    const struct {
        const char *name;
        int version;
        std::string command, answer;
        // The room the call is told it has, which may not exceed the 64 entries of the array
        // below. One row answers with 100 recorders and expects exactly the first 64.
        int max;
        int result;
        // A field that is not a plain number is skipped and does not end the list: of 2, x, +4, "
        // 5", 9999999999 and 6, only 2 and 6 remain, the long one being too large for an int.
        std::vector<int> tuners;
    } rows[] = {
        {"0.23: two free recorders", 56, kList, "1[]:[]3", 64, 0, {1, 3}},
        {"0.25: none free", 72, kList, "0", 64, 0, {}},
        {"0.27: -1 is none", 77, kList, "-1", 64, 0, {}},
        {"words and signs are no recorders", 77, kList, "2[]:[]x[]:[]+4[]:[] 5[]:[]9999999999[]:[]6",
         64, 0, {2, 6}},
        {"at most the room given", 56, kList, fields(100, [](int i) { return std::to_string(i + 1); }), 64,
         0, [] { std::vector<int> v; for (int i = 1; i <= 64; i++) v.push_back(i); return v; }()},
        {"29: two inputs of ten fields", 91, kInfo, input_row(10, "4") + "[]:[]" + input_row(10, "2"),
         64, 0, {4, 2}},
        {"29: OK is none free", 91, kInfo, "OK", 64, 0, {}},
        {"0.28: eleven fields a row", 88, kInfo, input_row(11, "1") + "[]:[]" + input_row(11, "7"), 64,
         0, {1, 7}},
        {"89 and 90: twelve fields a row", 90, kInfo, input_row(12, "3") + "[]:[]" + input_row(12, "5"),
         64, 0, {3, 5}},
        {"a partial row is no row", 91, kInfo, input_row(10, "4") + "[]:[]MPEG2TS[]:[]0[]:[]8", 64, 0,
         {4}},
        {"an input id that is no number", 91, kInfo, input_row(10, "-3") + "[]:[]" + input_row(10, "1;2"),
         64, 0, {}},
    };
    for (const auto &r : rows) {
        int tuners[64];
        int i_count = -1;
        play(r.name, {expect(r.command, reply(r.answer))}, {r.command}, [&](int fd) {
            EXPECT_EQ(myth_cmd_FreeTuners(obj, fd, myth_forms_Of(r.version), tuners, r.max, &i_count),
                      r.result)
                << r.name;
        });
        // The count is held at 0 or above because a negative one would put the end of the range
        // before its start.
        EXPECT_EQ(std::vector<int>(tuners, tuners + (i_count > 0 ? i_count : 0)), r.tuners) << r.name;
    }
    int tuners[4];
    int i_count = -1;
    play("reply lost", {expect(kList, script::close_before())}, {kList}, [&](int fd) {
        EXPECT_EQ(myth_cmd_FreeTuners(obj, fd, myth_forms_Of(56), tuners, 4, &i_count), ZEM_EGENERIC);
    });
    // After a lost reply the count must still be the -1 it started with, so a failure is not
    // mistaken for an answer of no free tuners.
    EXPECT_EQ(i_count, -1);
}

TEST_F(LiveCommands, RecorderExchanges)
{
    // The recorder number, channel and chain id in these strings must match the arguments passed
    // in the lambda below, because the scripted backend compares the whole command.
    const std::string kCheck = "QUERY_RECORDER 3[]:[]CHECK_CHANNEL[]:[]5_1";
    const std::string kSpawn = "QUERY_RECORDER 3[]:[]SPAWN_LIVETV[]:[]live-zem-1[]:[]0[]:[]5_1";
    const std::string kWhere = "GET_RECORDER_FROM_NUM[]:[]3";
    const struct {
        const char *name;
        std::string command, answer;
        // The same word can count differently per command: "bad" to CHECK_CHANNEL is a valid
        // answer meaning no, with result 0, but to SPAWN_LIVETV it is a failure.
        int result;
        std::string value; /* what the call hands back, as text */
    } rows[] = {
        {"can tune", kCheck, "1", 0, "yes"},
        {"cannot tune", kCheck, "0", 0, "no"},
        {"an unknown recorder cannot", kCheck, "bad", 0, "no"},
        {"spawn says ok", kSpawn, "ok", 0, ""},
        {"spawn says OK", kSpawn, "OK", 0, ""},
        {"spawn says bad", kSpawn, "bad", ZEM_EGENERIC, ""},
        {"an IPv4 address", kWhere, "127.0.0.1[]:[]6543", 0, "127.0.0.1 6543"},
        {"an IPv6 address", kWhere, "::1[]:[]6544", 0, "::1 6544"},
        {"nohost", kWhere, "nohost[]:[]-1", ZEM_EGENERIC, ""},
        {"a name is never looked up", kWhere, "backend.example[]:[]6543", ZEM_EGENERIC, ""},
        {"a port beyond 65535", kWhere, "127.0.0.1[]:[]65536", ZEM_EGENERIC, ""},
        {"no port", kWhere, "127.0.0.1", ZEM_EGENERIC, ""},
    };
    for (const auto &r : rows) {
        std::string got;
        play(r.name, {expect(r.command, reply(r.answer))}, {r.command}, [&](int fd) {
            int i_ret = ZEM_EGENERIC;
            // The row's command text picks the call to make, so a new command in the table needs
            // its own branch here; otherwise it would run as an address query.
            if (r.command == kCheck) {
                bool b_can = false;
                i_ret = myth_cmd_CheckChannel(obj, fd, 3, "5_1", &b_can);
                got = b_can ? "yes" : "no";
            } else if (r.command == kSpawn) {
                i_ret = myth_cmd_SpawnLiveTV(obj, fd, 3, "live-zem-1", "5_1");
            } else {
                char host[64] = "";
                int port = 0;
                i_ret = myth_cmd_RecorderAddress(obj, fd, 3, host, sizeof(host), &port);
                // The address is copied out only on success, which is why the failing address rows
                // expect an empty value.
                if (i_ret == 0)
                    got = std::string(host) + " " + std::to_string(port);
            }
            EXPECT_EQ(i_ret, r.result) << r.name;
        });
        EXPECT_EQ(got, r.value) << r.name;
    }
}

// The call returns 0 in every row, even for a record cut short. A part that cannot be used comes
// back as an empty string, and each is judged alone: a host name with a blank is dropped while
// "a.ts" beside it is kept.
TEST_F(LiveCommands, CurrentRecordingKeepsAPlainBaseName)
{
    const std::string kAsk = "QUERY_RECORDER 2[]:[]GET_CURRENT_RECORDING";
    const myth_forms_t *forms = myth_forms_Of(91);
    auto record = [&](const std::string &path, const std::string &host) {
        // Positions come from the form table, so the record follows the field layout of version 91
        // without fixed indexes. The lambda names its return type because its branches return both
        // std::string and literals, which could not be deduced as one type.
        return fields(forms->i_fields, [&](int i) -> std::string {
            if (i == myth_forms_Field(forms, MYTH_FIELD_PATHNAME)) return path;
            if (i == myth_forms_Field(forms, MYTH_FIELD_TITLE)) return "News at Ten";
            if (i == myth_forms_Field(forms, MYTH_FIELD_CHANNUM)) return "5";
            if (i == myth_forms_Field(forms, MYTH_FIELD_CALLSIGN)) return "NEWS";
            if (i == myth_forms_Field(forms, MYTH_FIELD_HOSTNAME)) return host;
            return "0";
        });
    };
    const struct {
        const char *name;
        std::string answer;
        std::string basename, hostname;
    } rows[] = {
        {"a local path", record("/var/lib/mythtv/livetv/1005_20261225103730.ts", "mythbox"),
         "1005_20261225103730.ts", "mythbox"},
        {"a URL", record("myth://mythbox/1005_20261225103730.ts", "mythbox"), "1005_20261225103730.ts",
         "mythbox"},
        {"nothing records", record("", "mythbox"), "", "mythbox"},
        {"a directory", record("/var/lib/mythtv/livetv/", "mythbox"), "", "mythbox"},
        {"an escape sequence", record("/x/a\x1b]0;t\x07.ts", "mythbox"), "", "mythbox"},
        {"too long", record("/x/" + std::string(300, 'a'), "mythbox"), "", "mythbox"},
        {"a host name with a blank", record("/x/a.ts", "myth box"), "a.ts", ""},
        {"a record cut short", "News", "", ""},
    };
    for (const auto &r : rows) {
        // The record starts uninitialised and both strings are read in every row, so the call has
        // to fill them in even when the reply holds a single field.
        myth_live_record_t rec;
        play(r.name, {expect(kAsk, reply(r.answer))}, {kAsk}, [&](int fd) {
            EXPECT_EQ(myth_cmd_CurrentRecording(obj, fd, forms, 2, &rec), 0) << r.name;
        });
        EXPECT_EQ(std::string(rec.sz_basename), r.basename) << r.name;
        EXPECT_EQ(std::string(rec.sz_hostname), r.hostname) << r.name;
    }
}

TEST_F(LiveCommands, BackendMessages)
{
    // The limit counts characters without the terminator: an id of exactly this length is kept.
    // One more character makes the message MYTH_EVENT_OTHER with an empty id, since a shortened id
    // could be taken for another chain's.
    const std::string kChain(MYTH_CHAINID_MAX, 'c');
    const struct {
        const char *name;
        std::string payload;
        myth_event_e kind;
        // It is -1 whenever the message names no usable recorder. "2x" is not read as 2, and "-2"
        // is not passed on as a number.
        int recorder;
        // Set by a negative last number in DONE_RECORDING: "3 12 -1" gives true, "3 1800 45000"
        // gives false.
        bool taken;
        std::string chainid;
    } rows[] = {
        {"chain update, old form", "BACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE live-1[]:[]empty",
         MYTH_EVENT_CHAIN_UPDATE, -1, false, "live-1"},
        {"chain update with entries",
         "BACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE live-1[]:[]1[]:[]1005[]:[]2026-12-25T10:37:30Z",
         MYTH_EVENT_CHAIN_UPDATE, -1, false, "live-1"},
        {"the longest chain id", "BACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE " + kChain,
         MYTH_EVENT_CHAIN_UPDATE, -1, false, kChain},
        {"a longer chain id is no one's", "BACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE " + kChain + "c",
         MYTH_EVENT_OTHER, -1, false, ""},
        {"a programme ended", "BACKEND_MESSAGE[]:[]DONE_RECORDING 3 1800 45000", MYTH_EVENT_DONE_RECORDING,
         3, false, ""},
        {"another client took it", "BACKEND_MESSAGE[]:[]DONE_RECORDING 3 12 -1",
         MYTH_EVENT_DONE_RECORDING, 3, true, ""},
        {"the scheduler asks", "BACKEND_MESSAGE[]:[]ASK_RECORDING 2 30 1 0[]:[]Title[]:[]x",
         MYTH_EVENT_ASK_RECORDING, 2, false, ""},
        {"the tuner is gone", "BACKEND_MESSAGE[]:[]QUIT_LIVETV 2", MYTH_EVENT_QUIT_LIVETV, 2, false, ""},
        {"a recorder that is no number", "BACKEND_MESSAGE[]:[]QUIT_LIVETV 2x", MYTH_EVENT_OTHER, -1,
         false, ""},
        {"a negative recorder", "BACKEND_MESSAGE[]:[]QUIT_LIVETV -2", MYTH_EVENT_OTHER, -1, false, ""},
        {"another message", "BACKEND_MESSAGE[]:[]UPDATE_FILE_SIZE 1005 2026-12-25T10:37:30Z 123",
         MYTH_EVENT_OTHER, -1, false, ""},
        {"no text", "BACKEND_MESSAGE", MYTH_EVENT_OTHER, -1, false, ""},
        {"not a backend message", "LIVETV_CHAIN UPDATE live-1", MYTH_EVENT_OTHER, -1, false, ""},
    };
    for (const auto &r : rows) {
        script::Backend backend;
        ASSERT_TRUE(backend.ok());
        // The scripted backend speaks only in answer to a command, so DONE serves as the trigger
        // and the event travels as its reply. This works because myth_cmd_Done leaves that reply
        // unread for myth_cmd_ReadEvent.
        backend.script(0, {expect("DONE", reply(r.payload))});
        SocketGuard fd(connect_to(backend));
        ASSERT_GT(fd.fd, 0);
        ASSERT_EQ(myth_cmd_Done(obj, fd.fd), 0) << r.name;
        myth_event_t ev;
        ASSERT_EQ(myth_cmd_ReadEvent(obj, fd.fd, &ev), 0) << r.name;
        EXPECT_EQ(ev.i_kind, r.kind) << r.name;
        EXPECT_EQ(ev.i_recorder, r.recorder) << r.name;
        EXPECT_EQ(ev.b_taken, r.taken) << r.name;
        EXPECT_EQ(std::string(ev.sz_chainid), r.chainid) << r.name;
    }
}

/* A message too large to keep is dropped whole: the connection stays in
 * step and the next message reads; a message cut off fails. */
TEST_F(LiveCommands, OversizedAndCutMessages)
{
    script::Backend backend;
    ASSERT_TRUE(backend.ok());
    // The message begins as a valid chain update and exceeds the limit by the length of that
    // beginning. Expecting MYTH_EVENT_OTHER for it shows that the readable head is not acted on.
    std::string big = "BACKEND_MESSAGE[]:[]LIVETV_CHAIN UPDATE live-1[]:[]" +
                      std::string(MYTH_MAX_EVENT_BYTES, 'x');
    // The second event on the same connection is the real check: if bytes of the large message
    // were left unread, the next read would begin in the middle of them.
    backend.script(0, {expect("DONE", reply(big)), expect("DONE", reply("BACKEND_MESSAGE[]:[]QUIT_LIVETV 4"))});
    backend.script(1, {expect("DONE", script::close_in_payload("BACKEND_MESSAGE[]:[]QUIT_LIVETV 4", 10))});
    SocketGuard fd(connect_to(backend));
    ASSERT_GT(fd.fd, 0);
    ASSERT_EQ(myth_cmd_Done(obj, fd.fd), 0);
    myth_event_t ev;
    ASSERT_EQ(myth_cmd_ReadEvent(obj, fd.fd, &ev), 0);
    EXPECT_EQ(ev.i_kind, MYTH_EVENT_OTHER);
    ASSERT_EQ(myth_cmd_Done(obj, fd.fd), 0);
    ASSERT_EQ(myth_cmd_ReadEvent(obj, fd.fd, &ev), 0);
    EXPECT_EQ(ev.i_kind, MYTH_EVENT_QUIT_LIVETV);
    EXPECT_EQ(ev.i_recorder, 4);

    // Scripts are assigned by order of connection, so this one gets script 1 with the cut message
    // and must be opened after the first.
    SocketGuard fd2(connect_to(backend));
    ASSERT_GT(fd2.fd, 0);
    ASSERT_EQ(myth_cmd_Done(obj, fd2.fd), 0);
    // Only the result is checked, as ev was already filled by the earlier reads and its contents
    // prove nothing about this one.
    EXPECT_EQ(myth_cmd_ReadEvent(obj, fd2.fd, &ev), ZEM_EGENERIC);
}

}  // namespace
