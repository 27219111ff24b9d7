/*
 * test_services.cpp: the readers of the Services answers (cut lists and
 * seek tables, channel lists) against answers of every age (numbers quoted
 * and bare) and hostile ones (wrong shapes, numbers that are not integers
 * or do not fit, deep nesting, more entries than kept, text that is not
 * JSON), the frame rate of a video sequence header and the byte estimate
 * made from it.
 */
#include "proto_helpers.h"
#include "myth_services.h"

#include <climits>

namespace {

// One document for myth_json_Marks and what has to come back. A document of the right shape gives
// 0 even when none of its entries is usable; a wrong shape or broken JSON gives ZEM_EGENERIC, and
// then marks is not looked at.
struct MarksRow {
    const char *name;
    std::string json;
    // The most entries to keep: the first ones in the answer stay, so offsets 0 to 999 with a
    // limit of 3 leave 0, 1 and 2, without an error.
    int max;
    int result;
    // Pairs of Mark and Offset in the order of the answer. A skipped entry leaves no gap: when the
    // first has Offset 1.5 and the second 3, the second is expected at index 0.
    std::vector<std::pair<int64_t, int64_t>> marks;
};

TEST(ServicesJson, Marks)
{
    // Kept apart from the tail so that the row "cut short" can use the opening alone and stop in
    // the middle of an entry.
    const std::string head = "{\"CutList\":{\"Cuttings\":[";
    const std::string tail = "]}}";
    auto list = [&](const std::string &entries) { return head + entries + tail; };
    // The 100000 nested lists sit in a member the reader has no use for and are closed properly,
    // so the entry around them must still give mark 4 at offset 1. The row of 200000 opening
    // brackets at the top is the failing counterpart.
    std::string deep = "{\"Mark\":4,\"Offset\":1,\"x\":" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
    std::string many;
    // The comma goes before each entry but the first, since a trailing one would make the document
    // invalid JSON. Each offset equals its index, which shows which entries a limit kept.
    for (int i = 0; i < 1000; i++)
        many += std::string(i ? "," : "") + "{\"Mark\":5,\"Offset\":" + std::to_string(i) + "}";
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
    };
    for (const MarksRow &r : rows) {
        // A pointer that is neither null nor usable: an empty list has to set it to null itself,
        // or the null check below fails. It must not be read or freed unless the call returned 0.
        myth_mark_t *p = reinterpret_cast<myth_mark_t *>(0x1);
        int n = -1;
        // The length is passed with the bytes, so the row "empty" hands over a length of 0.
        int ret = myth_json_Marks(r.json.data(), r.json.size(), r.max, &p, &n);
        EXPECT_EQ(ret, r.result) << r.name;
        if (ret != 0)
            continue;
        // This has to stop the test on a mismatch, because the loop below indexes r.marks with n.
        ASSERT_EQ(n, (int)r.marks.size()) << r.name;
        // The two go together in both directions: no entries means a null pointer, and at least
        // one entry means an array.
        EXPECT_EQ(p == nullptr, n == 0) << r.name;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(p[i].i_mark, r.marks[i].first) << r.name << " entry " << i;
            EXPECT_EQ(p[i].i_offset, r.marks[i].second) << r.name << " entry " << i;
        }
        // The caller owns the array and releases it with a single free; for an empty list this is
        // free of null, which does nothing. Channels need myth_channels_Free with their count
        // instead.
        free(p);
    }
}

TEST(ServicesJson, Channels)
{
    // Like MarksRow, but without a limit of its own. A member missing from an entry is expected as
    // empty text, while a missing or unusable ChanId drops the entry.
    struct Row {
        const char *name;
        std::string json;
        int result;
        // Ids are compared as text, so a bare 1001 and a quoted one must both come back as the
        // same four characters.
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
        // No row has more than four entries, so the limit of 100 never cuts anything here; the
        // Marks test covers limits.
        int ret = myth_json_Channels(r.json.data(), r.json.size(), 100, &p, &n);
        EXPECT_EQ(ret, r.result) << r.name;
        if (ret != 0)
            continue;
        ASSERT_EQ(n, (int)r.channels.size()) << r.name;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(p[i].psz_chanid, r.channels[i][0]) << r.name;
            EXPECT_EQ(p[i].psz_channum, r.channels[i][1]) << r.name;
            EXPECT_EQ(p[i].psz_callsign, r.channels[i][2]) << r.name;
            EXPECT_EQ(p[i].psz_name, r.channels[i][3]) << r.name;
        }
        myth_channels_Free(p, n);
    }
}

/* A sequence header: start code, 320x240, aspect 1, the rate code, a bit
 * rate and the marker bit. */
std::string sequence_header(int code, bool marker = true, int width = 320)
{
    // Built from a list of characters because a string literal would end at its first zero byte.
    std::string h = {'\0', '\0', '\x01', '\xb3'};
    // Width and height take 12 bits each and share the middle byte. 320 is 0x140 and 240 is 0x0f0,
    // which gives the bytes 14, 00 and f0.
    h += (char)(width >> 4);
    h += (char)(((width & 0x0f) << 4) | (240 >> 8));
    h += (char)(240 & 0xff);
    // Aspect in the upper four bits, rate code in the lower four: code 3 gives 0x13.
    h += (char)(0x10 | code);
    h += '\x03';
    h += '\xa9';
    // The top two bits end the 18-bit bit rate and are the same in both values; they differ in
    // 0x20, the marker bit.
    h += (char)(marker ? 0xa0 : 0x80);
    // Padding to 16 bytes. The row cut to 10 bytes loses the byte with the marker bit as well, not
    // just this padding.
    h += std::string(5, '\0');
    return h;
}

TEST(ServicesEstimate, FrameRateOfTheFirstSequenceHeader)
{
    const struct {
        const char *name;
        std::string bytes;
        // Frames per second times 1000, or 0 when no valid header is found. A header with an
        // invalid code is passed over: codes 0, 4 and 3 in a row give 29970.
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
    // A null pointer gives 0 even with a length that claims 100 bytes.
    EXPECT_EQ(myth_FrameRateMilli(nullptr, 100), 0);
}

TEST(ServicesEstimate, ByteFromFrameRateSizeAndDuration)
{
    const struct {
        const char *name;
        // The rate is in thousandths, as myth_FrameRateMilli returns it. Frame 75 at 25000 is 3 s;
        // of 10 s and 542380 bytes that is three tenths, byte 162714.
        int64_t frame, rate;
        uint64_t size;
        int64_t duration;
        bool ok;
        // Compared when ok is true. The highest possible value is size - 1: frame 1000 at 25000 is
        // 40 s into a 10 s recording and gives 542379.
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
        // A value no row expects, so a call that returns true without storing an offset is
        // noticed.
        int64_t offset = -7;
        EXPECT_EQ(myth_EstimateOffset(r.frame, r.rate, r.size, r.duration, &offset), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(offset, r.offset) << r.name;
        }
    }
}

} // namespace
