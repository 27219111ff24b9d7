/*
 * test_services.cpp: the readers of the Services answers (cut lists and
 * seek tables, channel lists) against answers of every age (numbers quoted
 * and bare) and hostile ones (wrong shapes, numbers that are not integers
 * or do not fit, deep nesting, more entries than kept, text that is not
 * JSON, a list as large as an answer may be), the one value of a small
 * answer, the reason of an error page, the frame rate of a video sequence
 * header and the byte estimate made from it.
 */
#include "proto_helpers.h"
#include "myth_services.h"

#include <climits>

namespace {

// One answer and what the reader must make of it. The pairs hold Mark and Offset in the order of
// the answer; they are compared only when result is 0.
struct MarksRow {
    const char *name;
    std::string json;
    // The limit handed to the reader, counted in kept entries.
    int max;
    int result;
    std::vector<std::pair<int64_t, int64_t>> marks;
};

// Two kinds of trouble are kept apart here. An entry that cannot be used is dropped and the
// reading goes on with a result of 0, while a document that is broken, or that has no Cuttings
// list inside a CutList object, fails as a whole.
TEST(ServicesJson, Marks)
{
    const std::string head = "{\"CutList\":{\"Cuttings\":[";
    const std::string tail = "]}}";
    auto list = [&](const std::string &entries) { return head + entries + tail; };
    // The nesting sits in a member the reader has no use for, yet it must still get past it to
    // accept the entry. A reader that made one call per level would need 100,000 stack frames.
    std::string deep = "{\"Mark\":4,\"Offset\":1,\"x\":" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
    std::string many;
    // Offsets count up from 0, so a limit of 3 must give exactly 0, 1 and 2: the first entries are
    // kept, not the last.
    for (int i = 0; i < 1000; i++)
        many += std::string(i ? "," : "") + "{\"Mark\":5,\"Offset\":" + std::to_string(i) + "}";
    // When a name is repeated, its last value counts, for an entry's members as for Cuttings and
    // CutList. The row with a later CutList cuts the final brace off a complete answer, which
    // reopens the top object, and appends a second CutList of 7; that is no object, so the good
    // list before it is lost. Integer limits are exact: 9223372036854775807 is kept, while one
    // more drops its entry and leaves the next one standing.
    const MarksRow rows[] = {
        {"bare numbers", list("{\"Mark\":4,\"Offset\":164500},{\"Mark\":5,\"Offset\":270908}"),
         100, 0, {{4, 164500}, {5, 270908}}},
        {"quoted numbers", list("{\"Mark\":\"4\",\"Offset\":\"164500\"}"), 100, 0, {{4, 164500}}},
        {"mixed, other members ignored",
         list("{\"Offset\":\"7\",\"Mark\":5,\"Extra\":{\"a\":[1,2]}}"), 100, 0, {{5, 7}}},
        {"a 64-bit offset", list("{\"Mark\":4,\"Offset\":8589934592}"), 100, 0,
         {{4, 8589934592LL}}},
        {"the largest signed offset", list("{\"Mark\":4,\"Offset\":\"9223372036854775807\"}"), 100,
         0, {{4, INT64_MAX}}},
        {"an offset beyond 64 bits is no entry",
         list("{\"Mark\":4,\"Offset\":9223372036854775808},{\"Mark\":5,\"Offset\":2}"), 100, 0,
         {{5, 2}}},
        {"quoted beyond 64 bits is no entry", list("{\"Mark\":4,\"Offset\":\"99999999999999999999\"}"),
         100, 0, {}},
        {"a fraction is no entry", list("{\"Mark\":4,\"Offset\":1.5},{\"Mark\":5,\"Offset\":3}"),
         100, 0, {{5, 3}}},
        {"text in quotes is no entry", list("{\"Mark\":4,\"Offset\":\"12a\"}"), 100, 0, {}},
        {"a quoted sign alone is no entry", list("{\"Mark\":4,\"Offset\":\"-\"}"), 100, 0, {}},
        {"a quoted NUL is no entry", list("{\"Mark\":4,\"Offset\":\"1\\u00002\"}"), 100, 0, {}},
        {"a negative number is read", list("{\"Mark\":-3,\"Offset\":\"-1\"}"), 100, 0, {{-3, -1}}},
        {"true, null and objects are no numbers",
         list("{\"Mark\":true,\"Offset\":1},{\"Mark\":4,\"Offset\":null},{\"Mark\":{},\"Offset\":1}"),
         100, 0, {}},
        {"an entry without Offset is none", list("{\"Mark\":4}"), 100, 0, {}},
        {"an entry that is not an object is none", list("4,\"x\",[1,2]"), 100, 0, {}},
        {"an empty list", list(""), 100, 0, {}},
        {"deep nesting inside an entry is not kept", list(deep), 100, 0, {{4, 1}}},
        {"entries beyond the limit are dropped", list(many), 3, 0, {{5, 0}, {5, 1}, {5, 2}}},
        {"a limit of 0 keeps none", list(many), 0, 0, {}},
        {"another answer's shape", "{\"ChannelInfoList\":{\"ChannelInfos\":[]}}", 100,
         ZEM_EGENERIC, {}},
        {"Cuttings not a list", "{\"CutList\":{\"Cuttings\":{\"Mark\":4}}}", 100, ZEM_EGENERIC,
         {}},
        {"CutList not an object", "{\"CutList\":[]}", 100, ZEM_EGENERIC, {}},
        {"a list at the top", "[{\"Mark\":4,\"Offset\":1}]", 100, ZEM_EGENERIC, {}},
        {"cut short", head + "{\"Mark\":4,\"Offset\":", 100, ZEM_EGENERIC, {}},
        {"not JSON", "<html>404</html>", 100, ZEM_EGENERIC, {}},
        {"empty", "", 100, ZEM_EGENERIC, {}},
        {"deep nesting at the top", std::string(200000, '['), 100, ZEM_EGENERIC, {}},
        {"bytes behind the document", list("") + "garbage", 100, ZEM_EGENERIC, {}},
        {"a name met twice keeps its last value",
         list("{\"Mark\":4,\"Offset\":1,\"Offset\":2}"), 100, 0, {{4, 2}}},
        {"a member whose last value is a list is none",
         list("{\"Mark\":4,\"Offset\":1,\"Offset\":[3]}"), 100, 0, {}},
        {"a second Cuttings list replaces the first",
         "{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":1}],"
         "\"Cuttings\":[{\"Mark\":5,\"Offset\":2}]}}",
         100, 0, {{5, 2}}},
        {"a later CutList that is no object leaves no list",
         list("{\"Mark\":4,\"Offset\":1}").substr(0, list("{\"Mark\":4,\"Offset\":1}").size() - 1) +
             ",\"CutList\":7}",
         100, ZEM_EGENERIC, {}},
        {"the same names deeper down are not the entries",
         "{\"Other\":{\"CutList\":{\"Cuttings\":[{\"Mark\":4,\"Offset\":1}]}},"
         "\"CutList\":{\"x\":{\"Cuttings\":[{\"Mark\":9,\"Offset\":9}]},\"Cuttings\":[]}}",
         100, 0, {}},
        {"members of an entry's inner objects are not its own",
         list("{\"Mark\":4,\"In\":{\"Offset\":5}}"), 100, 0, {}},
        {"entries past the limit may nest what they like",
         list("{\"Mark\":4,\"Offset\":1},{\"Mark\":{\"Mark\":[1,{\"Offset\":2}]}}"), 1, 0,
         {{4, 1}}},
    };
    for (const MarksRow &r : rows) {
        // A pointer that is not null and is never followed: an answer without entries must
        // overwrite it with null, which the check on p and n below relies on.
        myth_mark_t *p = reinterpret_cast<myth_mark_t *>(0x1);
        int n = -1;
        int ret = myth_json_Marks(r.json.data(), r.json.size(), r.max, &p, &n);
        EXPECT_EQ(ret, r.result) << r.name;
        // The pointer may still hold the made-up start value after an error, so it must be neither
        // compared nor freed.
        if (ret != 0)
            continue;
        // Stops the test on a wrong count, since the loop below indexes both arrays up to n.
        ASSERT_EQ(n, (int)r.marks.size()) << r.name;
        EXPECT_EQ(p == nullptr, n == 0) << r.name;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(p[i].i_mark, r.marks[i].first) << r.name << " entry " << i;
            EXPECT_EQ(p[i].i_offset, r.marks[i].second) << r.name << " entry " << i;
        }
        free(p);
    }
}

/* A list of one entry shape repeated up to the largest answer read: the
 * reader goes over it once (the document parser with a callback that came
 * before it spent minutes here, most of it under the sanitizers), keeps
 * what the limit allows and frees the rest. */
TEST(ServicesJson, ALargestAnswerOfManyEntries)
{
    std::string empties = "{\"ChannelInfoList\":{\"ChannelInfos\":[{}";
    // Each round adds 3 bytes and the closing text takes 3 more. The last round starts at 9 or
    // more bytes under the maximum, so the finished answer ends 3 to 5 bytes below it and is not
    // refused for its size.
    while (empties.size() + 8 < MYTH_SERVICES_MAX_BODY)
        empties += ",{}";
    empties += "]}}";
    myth_channel_t *p_channels = reinterpret_cast<myth_channel_t *>(0x1);
    int n = -1;
    ASSERT_EQ(myth_json_Channels(empties.data(), empties.size(), MYTH_SERVICES_MAX_ENTRIES,
                                 &p_channels, &n),
              0);
    EXPECT_EQ(n, 0) << "an empty object has no channel id";
    EXPECT_EQ(p_channels, nullptr);

    std::string marks = "{\"CutList\":{\"Cuttings\":[";
    // More entries than can be kept, each with its own index as offset, so that the offset of the
    // last kept entry tells which ones were taken.
    for (int i = 0; i < MYTH_SERVICES_MAX_ENTRIES + 10000; i++)
        marks += std::string(i ? "," : "") + "{\"Mark\":4,\"Offset\":" + std::to_string(i) + "}";
    marks += "]}}";
    myth_mark_t *p_marks = nullptr;
    // Asks for 5 more than the reader's own maximum; the lower of the two limits must win.
    ASSERT_EQ(myth_json_Marks(marks.data(), marks.size(), MYTH_SERVICES_MAX_ENTRIES + 5, &p_marks, &n),
              0);
    ASSERT_EQ(n, MYTH_SERVICES_MAX_ENTRIES) << "no more than the kept count, whatever is asked";
    // Entry n - 1 carrying offset n - 1 shows that the first entries were kept, in order and
    // without gaps.
    EXPECT_EQ(p_marks[n - 1].i_offset, MYTH_SERVICES_MAX_ENTRIES - 1);
    free(p_marks);
}

/* The one value of a small answer: the login's token, a long, a bool, in
 * either style. */
TEST(ServicesJson, Value)
{
    // The value comes back as text in either style, so a bare 1234 and a quoted one look alike to
    // the caller. An empty string is a valid value, which is why failure is told by the result and
    // a null pointer, not by an empty text.
    const struct {
        const char *name;
        std::string json;
        const char *member;
        int result;
        const char *text;
    } rows[] = {
        {"a token", "{\"String\":\"0123abcd\"}", "String", 0, "0123abcd"},
        {"an empty token", "{\"String\":\"\"}", "String", 0, ""},
        {"a quoted long", "{\"long\":\"-1\"}", "long", 0, "-1"},
        {"a bare long", "{\"long\":1234}", "long", 0, "1234"},
        {"a bare bool", "{\"bool\":true}", "bool", 0, "true"},
        {"a quoted bool", "{\"bool\":\"false\"}", "bool", 0, "false"},
        {"the last of a name", "{\"String\":\"a\",\"String\":\"b\"}", "String", 0, "b"},
        {"only the top object's member", "{\"x\":{\"String\":\"deep\"}}", "String",
         ZEM_EGENERIC, nullptr},
        {"absent", "{\"Other\":\"a\"}", "String", ZEM_EGENERIC, nullptr},
        {"an object is no value", "{\"String\":{\"a\":1}}", "String", ZEM_EGENERIC, nullptr},
        {"null is no value", "{\"String\":null}", "String", ZEM_EGENERIC, nullptr},
        {"a fraction is no value", "{\"long\":1.5}", "long", ZEM_EGENERIC, nullptr},
        {"a NUL inside is refused", "{\"String\":\"a\\u0000b\"}", "String", ZEM_EGENERIC,
         nullptr},
        {"a list at the top", "[{\"String\":\"a\"}]", "String", ZEM_EGENERIC, nullptr},
        {"an HTML page", "<html><title>x</title></html>", "String", ZEM_EGENERIC, nullptr},
        {"cut short", "{\"String\":\"ab", "String", ZEM_EGENERIC, nullptr},
        {"deep nesting", "{\"String\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "String", ZEM_EGENERIC, nullptr},
    };
    for (const auto &r : rows) {
        // Each row starts from null, so the check after a failure shows that no text was handed
        // out.
        char *psz = nullptr;
        EXPECT_EQ(myth_json_Value(r.json.data(), r.json.size(), r.member, &psz), r.result) << r.name;
        if (r.text != nullptr && psz != nullptr) {
            EXPECT_STREQ(psz, r.text) << r.name;
        }
        if (r.result != 0) {
            EXPECT_EQ(psz, nullptr) << r.name;
        }
        // The text belongs to the caller; on the failing rows this frees null, which does nothing.
        free(psz);
    }
}

/* What an error page says, in one printable line: the old server's XML,
 * the newer one's HTML, and answers that are neither. */
TEST(ServicesJson, ErrorReasons)
{
    // The size is the room with the terminator included: 5 leaves "0123" of ten digits. A run of
    // white space becomes one space, so the line break and blank before "Id" shrink to one, and
    // leading blanks go. Other unprintable bytes become one question mark each, hence two for the
    // two-byte letter at the end of the controls row.
    const struct {
        const char *name;
        std::string body;
        size_t size;
        const char *reason;
    } rows[] = {
        {"the old server's detail",
         "<?xml version=\"1.0\"?>\n<detail><errorCode>500</errorCode>\n"
         "<errorDescription>Invalid Recording\n Id</errorDescription></detail>",
         128, "Invalid Recording Id"},
        {"the newer server's page",
         "<!DOCTYPE html><html><head><title> Invalid authorization token</title></head></html>",
         128, "Invalid authorization token"},
        {"a page with a paragraph only", "<html><body><p class=\"e\">Bad\tthing</p></body></html>",
         128, "Bad thing"},
        {"a tag that only starts like the one looked for", "<titles>no</titles><title>yes</title>",
         128, "yes"},
        {"controls and bytes beyond ASCII", "<title>a\x1b[2J\xc3\xa9</title>", 128, "a?[2J??"},
        {"cut to the room given", "<title>0123456789</title>", 5, "0123"},
        {"an element never closed", "<title>open", 128, ""},
        {"JSON", "{\"error\":\"x\"}", 128, ""},
        {"nothing", "", 128, ""},
    };
    for (const auto &r : rows) {
        char sz[128];
        // Filled with a letter and left without a terminator, so that a body with no reason passes
        // only if an empty string is really written.
        memset(sz, 'x', sizeof(sz));
        myth_services_Reason(r.body.data(), r.body.size(), sz, r.size);
        EXPECT_STREQ(sz, r.reason) << r.name;
    }
}

TEST(ServicesJson, Channels)
{
    struct Row {
        const char *name;
        std::string json;
        int result;
        std::vector<std::vector<std::string>> channels; /* id, number, call sign, name */
    };
    const Row rows[] = {
        {"bare ids, as 29 writes them",
         "{\"ChannelInfoList\":{\"Count\":2,\"ChannelInfos\":["
         "{\"ChanId\":1001,\"ChanNum\":\"1\",\"CallSign\":\"TPAT\",\"ChannelName\":\"One\"},"
         "{\"ChanId\":1002,\"ChanNum\":\"2\",\"CallSign\":\"BARS\",\"ChannelName\":\"Two\"}]}}",
         0, {{"1001", "1", "TPAT", "One"}, {"1002", "2", "BARS", "Two"}}},
        {"quoted ids, as older releases write them",
         "{\"ChannelInfoList\":{\"ChannelInfos\":[{\"ChanId\":\"1001\",\"ChanNum\":\"5.1\","
         "\"CallSign\":\"A\",\"ChannelName\":\"\\u00c4 \\\"x\\\"\"}]}}",
         0, {{"1001", "5.1", "A", "\xc3\x84 \"x\""}}},
        {"a channel number as a bare number",
         "{\"ChannelInfoList\":{\"ChannelInfos\":[{\"ChanId\":7,\"ChanNum\":7}]}}", 0,
         {{"7", "7", "", ""}}},
        {"an entry without an id, or with one that is no number, is none",
         "{\"ChannelInfoList\":{\"ChannelInfos\":[{\"ChanNum\":\"1\"},{\"ChanId\":\"x\"},"
         "{\"ChanId\":-4},{\"ChanId\":3}]}}",
         0, {{"3", "", "", ""}}},
        {"an empty list", "{\"ChannelInfoList\":{\"ChannelInfos\":[]}}", 0, {}},
        {"a cut list is not a channel list", "{\"CutList\":{\"Cuttings\":[]}}", ZEM_EGENERIC, {}},
        {"not JSON", "Not Found", ZEM_EGENERIC, {}},
    };
    for (const Row &r : rows) {
        myth_channel_t *p = nullptr;
        int n = -1;
        int ret = myth_json_Channels(r.json.data(), r.json.size(), 100, &p, &n);
        EXPECT_EQ(ret, r.result) << r.name;
        if (ret != 0)
            continue;
        ASSERT_EQ(n, (int)r.channels.size()) << r.name;
        for (int i = 0; i < n; i++) {
            // The right side is a std::string, so the text is compared and not the address. A
            // member the answer lacks must therefore be an empty string, never null.
            EXPECT_EQ(p[i].psz_chanid, r.channels[i][0]) << r.name;
            EXPECT_EQ(p[i].psz_channum, r.channels[i][1]) << r.name;
            EXPECT_EQ(p[i].psz_callsign, r.channels[i][2]) << r.name;
            EXPECT_EQ(p[i].psz_name, r.channels[i][3]) << r.name;
        }
        // Entries hold pointers to strings, so the array goes back through its own function with
        // its count, unlike the plain numbers of a mark list.
        myth_channels_Free(p, n);
    }
}

/* A sequence header: start code, 320x240, aspect 1, the rate code, a bit
 * rate and the marker bit. */
std::string sequence_header(int code, bool marker = true, int width = 320)
{
    // Built from single characters because a string made from a literal would end at its first
    // zero byte.
    std::string h = {'\0', '\0', '\x01', '\xb3'};
    // Width and height take 12 bits each and share the middle byte. For 320 (0x140) and 240
    // (0x0f0) the three bytes are 14 00 f0.
    h += (char)(width >> 4);
    h += (char)(((width & 0x0f) << 4) | (240 >> 8));
    h += (char)(240 & 0xff);
    // The aspect is the high four bits and the rate code the low four: code 3 gives 0x13. A code
    // must stay below 16 or it would spill into the aspect.
    h += (char)(0x10 | code);
    h += '\x03';
    h += '\xa9';
    // The top two bits end the bit rate and 0x20 is the marker; 0x80 clears the marker alone and
    // leaves the bit rate as it was.
    h += (char)(marker ? 0xa0 : 0x80);
    // Padding to 16 bytes. The marker is in the eleventh byte, so the row that keeps 10 bytes
    // loses it.
    h += std::string(5, '\0');
    return h;
}

TEST(ServicesEstimate, FrameRateOfTheFirstSequenceHeader)
{
    // Rates are in thousandths of a frame per second, and 0 means that none was found. An invalid
    // header does not end the search: with codes 0, 4 and 3 in a row, the first is passed over and
    // the second gives 29970.
    const struct {
        const char *name;
        std::string bytes;
        int64_t rate;
    } rows[] = {
        {"23.976", sequence_header(1), 23976},  {"24", sequence_header(2), 24000},
        {"25", sequence_header(3), 25000},      {"29.97", sequence_header(4), 29970},
        {"30", sequence_header(5), 30000},      {"50", sequence_header(6), 50000},
        {"59.94", sequence_header(7), 59940},   {"60", sequence_header(8), 60000},
        {"behind other bytes", std::string(1000, '\xff') + sequence_header(3), 25000},
        {"the first valid one counts", sequence_header(0) + sequence_header(4) + sequence_header(3),
         29970},
        {"rate code 0 is none", sequence_header(0), 0},
        {"rate code 9 is none", sequence_header(9), 0},
        {"without the marker bit", sequence_header(3, false), 0},
        {"zero width", sequence_header(3, true, 0), 0},
        {"cut inside the header", sequence_header(3).substr(0, 10), 0},
        {"no header", std::string(4096, '\0'), 0},
        {"nothing", "", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_FrameRateMilli((const uint8_t *)r.bytes.data(), r.bytes.size()), r.rate)
            << r.name;
    // A null buffer must yield no rate even when a length is claimed for it.
    EXPECT_EQ(myth_FrameRateMilli(nullptr, 100), 0);
}

// The offset is size * frame * 1000 / (rate * duration), with the rate in thousandths and the
// duration in seconds. Frame 75 at 25 is 3 s of 10, and three tenths of 542380 bytes is 162714.
TEST(ServicesEstimate, ByteFromFrameRateSizeAndDuration)
{
    // Results are held to the last byte: frame 1000 at 25 lies at 40 s of a 10 s recording and
    // gives size - 1. In the huge row the product of frame and size is far beyond 64 bits, yet the
    // answer must be that same bound. A rate, size or duration of zero, or a negative duration or
    // frame, gives false.
    const struct {
        const char *name;
        int64_t frame, rate;
        uint64_t size;
        int64_t duration;
        bool ok;
        int64_t offset;
    } rows[] = {
        {"the sample's break: frame 75 of 10 s at 25", 75, 25000, 542380, 10, true, 162714},
        {"frame 0 is byte 0", 0, 25000, 542380, 10, true, 0},
        {"rounded to the nearest byte", 1, 3000, 10, 10, true, 0},
        {"past the end lies on the last byte", 1000, 25000, 542380, 10, true, 542379},
        {"a huge recording does not overflow", INT64_MAX / 2, 23976, UINT64_C(1) << 62, 1, true,
         (int64_t)(UINT64_C(1) << 62) - 1},
        {"29.97 over an hour", 53946, 29970, 3600000000ULL, 3600, true, 1800000000},
        {"no rate", 75, 0, 542380, 10, false, 0},
        {"no size", 75, 25000, 0, 10, false, 0},
        {"no duration", 75, 25000, 542380, 0, false, 0},
        {"a negative duration", 75, 25000, 542380, -10, false, 0},
        {"a negative frame", -1, 25000, 542380, 10, false, 0},
    };
    for (const auto &r : rows) {
        int64_t offset = -7;
        EXPECT_EQ(myth_EstimateOffset(r.frame, r.rate, r.size, r.duration, &offset), r.ok) << r.name;
        // The offset means something only when the estimate succeeded, so a refused row checks the
        // return value alone.
        if (r.ok) {
            EXPECT_EQ(offset, r.offset) << r.name;
        }
    }
}

} // namespace
