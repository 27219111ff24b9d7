/*
 * test_layout.cpp: where each field of a recording's record sits in every
 * protocol version, the record's field count, and the file size read from a
 * list row or from a record inside a reply, in both of its forms (two 32-bit
 * halves at 56 and 23056, one decimal from 57), with hostile text.
 *
 * The expected indexes are written out here from MythTV's record layouts,
 * not taken from the code under test, and the size tests place their texts by
 * those indexes.
 */
#include "proto_helpers.h"
#include "recording_rows.h"

#include <climits>

using namespace proto_test;

namespace {

/* One layout as MythTV's releases define it: the versions it covers and the
 * index of every meaning, in the order of enum myth_field_e. */
struct LayoutRow {
    const char *name;
    std::vector<int> versions;
    int count;
    int idx[MYTH_FIELD_MAX];
};

const char *const kFieldNames[MYTH_FIELD_MAX] = {
    "title",    "subtitle", "description", "category",     "chanid",  "channum",
    "callsign", "channame", "pathname",    "filesize",     "filesize low", "startts",
    "endts",    "hostname", "recstartts",  "recendts", "recordedid", "programflags",
};

std::vector<int> range(int first, int last)
{
    std::vector<int> v;
    for (int i = first; i <= last; i++)
        v.push_back(i);
    return v;
}

/*                        title sub desc cat chan num sign name path size lo start end host rs re rid flags */
const std::vector<LayoutRow> &layouts()
{
    static const std::vector<LayoutRow> rows = {
        {"56 and 23056", {56, 23056}, 47, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 26, 27, -1, 29}},
        {"57-66", range(57, 66), 41, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 10, 11, 13, 23, 24, -1, 25}},
        {"67-75", range(67, 75), 44, {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, -1, 12, 13, 15, 25, 26, -1, 27}},
        {"76-77", range(76, 77), 47, {0, 1, 2, 6, 7, 8, 9, 10, 11, 12, -1, 13, 14, 16, 26, 27, -1, 28}},
        {"78", {78}, 48, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28, -1, 29}},
        {"79-81", range(79, 81), 49, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28, -1, 29}},
        {"82-83", range(82, 83), 50, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28, 49, 29}},
        {"84-85", range(84, 85), 50, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28, 49, 29}},
        {"86-91", range(86, 91), 52, {0, 1, 2, 7, 8, 9, 10, 11, 12, 13, -1, 14, 15, 17, 27, 28, 49, 29}},
    };
    return rows;
}

TEST(Layout, EveryVersionHasItsLayout)
{
    int versions = 0;
    for (const LayoutRow &l : layouts()) {
        for (int v : l.versions) {
            versions++;
            std::string row = std::string(l.name) + ", version " + std::to_string(v);
            EXPECT_EQ(myth_layout_Count(v), l.count) << row;
            for (int f = 0; f < MYTH_FIELD_MAX; f++)
                EXPECT_EQ(myth_layout_Field(v, (enum myth_field_e)f), l.idx[f])
                    << row << ", " << kFieldNames[f];
        }
    }
    EXPECT_EQ(versions, 37) << "every version from 56 to 91 and 23056";
}

/* The same facts read across the layouts, the way the table of record
 * layouts is usually quoted: one value per layout, oldest first. */
TEST(Layout, SpotChecksAcrossLayouts)
{
    const int representative[] = {56, 57, 67, 76, 78, 79, 82, 84, 86};
    const struct {
        const char *name;
        enum myth_field_e field; /* MYTH_FIELD_MAX: the count */
        int expected[9];
    } rows[] = {
        {"pathname", MYTH_FIELD_PATHNAME, {8, 8, 10, 11, 12, 12, 12, 12, 12}},
        {"filesize", MYTH_FIELD_FILESIZE, {9, 9, 11, 12, 13, 13, 13, 13, 13}},
        {"recstartts", MYTH_FIELD_RECSTARTTS, {26, 23, 25, 26, 27, 27, 27, 27, 27}},
        {"recendts", MYTH_FIELD_RECENDTS, {27, 24, 26, 27, 28, 28, 28, 28, 28}},
        {"category", MYTH_FIELD_CATEGORY, {3, 3, 5, 6, 7, 7, 7, 7, 7}},
        {"count", MYTH_FIELD_MAX, {47, 41, 44, 47, 48, 49, 50, 50, 52}},
    };
    for (const auto &r : rows)
        for (int i = 0; i < 9; i++) {
            int v = representative[i];
            int got = r.field == MYTH_FIELD_MAX ? myth_layout_Count(v) : myth_layout_Field(v, r.field);
            EXPECT_EQ(got, r.expected[i]) << r.name << " at " << v;
        }
}

/* Every index of a known layout lies inside its record, and no two meanings
 * share a field. */
TEST(Layout, IndexesAreDistinctAndInsideTheRecord)
{
    for (const LayoutRow &l : layouts())
        for (int v : l.versions) {
            std::vector<bool> seen(myth_layout_Count(v), false);
            for (int f = 0; f < MYTH_FIELD_MAX; f++) {
                int i = myth_layout_Field(v, (enum myth_field_e)f);
                if (i < 0)
                    continue;
                std::string row = "version " + std::to_string(v) + ", " + kFieldNames[f];
                ASSERT_LT(i, (int)seen.size()) << row;
                EXPECT_FALSE(seen[i]) << row << " shares field " << i;
                seen[i] = true;
            }
        }
}

TEST(Layout, UnknownVersionsAndMeaningsHaveNoLayout)
{
    const struct {
        const char *name;
        int version;
    } unknown[] = {
        {"zero", 0},       {"below the floor", 55}, {"just past the newest", 92},
        {"far past", 1000}, {"23055", 23055},        {"23057", 23057},
        {"negative", -1},  {"int min", INT_MIN},    {"int max", INT_MAX},
    };
    for (const auto &u : unknown) {
        EXPECT_EQ(myth_layout_Count(u.version), 0) << u.name;
        for (int f = 0; f < MYTH_FIELD_MAX; f++)
            EXPECT_EQ(myth_layout_Field(u.version, (enum myth_field_e)f), -1)
                << u.name << ", " << kFieldNames[f];
    }
    EXPECT_EQ(myth_layout_Field(91, MYTH_FIELD_MAX), -1) << "the end marker is no field";
    /* the largest value the enumeration can hold without leaving its range */
    EXPECT_EQ(myth_layout_Field(56, (enum myth_field_e)31), -1) << "a meaning past the end";
}

/* ---- file size ---- */

/* A record of `count` fields with the given texts at their indexes; placed
 * by index, not by meaning, since the meanings' places are under test. */
rows::Record record(int count, const std::vector<std::pair<int, std::string>> &at)
{
    rows::Record r(rows::layout(count));
    for (const auto &p : at)
        r.at((size_t)p.first, p.second);
    return r;
}

struct SizeCase {
    const char *name;
    int version;
    const char *size; /* at 56 and 23056 the high half */
    const char *low;  /* the low half at 56 and 23056; ignored from 57 */
    uint64_t expected;
};

const SizeCase kSizeCases[] = {
    /* two halves, high first, the low half's bit pattern */
    {"56: low half only", 56, "0", "5500000", 5500000},
    {"56: high half only", 56, "1", "0", UINT64_C(4294967296)},
    {"56: negative low half", 56, "1", "-2", UINT64_C(8589934590)},
    {"56: low half all ones", 56, "0", "-1", UINT64_C(4294967295)},
    {"56: both all ones", 56, "-1", "-1", UINT64_MAX},
    {"56: high half without digits", 56, "abc", "12", 12},
    {"56: both empty", 56, "", "", 0},
    {"56: text after the digits", 56, "7x", "3 4", (UINT64_C(7) << 32) | 3},
    {"56: halves past 32 bits keep their low bits", 56, "4294967297", "4294967298",
     (UINT64_C(1) << 32) | 2},
    {"56: saturated halves", 56, "99999999999999999999", "-99999999999999999999",
     (UINT64_C(0xffffffff) << 32) | 0},
    {"23056: the same two halves", 23056, "1", "-2", UINT64_C(8589934590)},
    /* one decimal from 57 */
    {"57: one field", 57, "5500000", "ignored", 5500000},
    {"66: past 32 bits", 66, "8589934590", "", UINT64_C(8589934590)},
    {"75: white space and sign", 75, " \t+42", "", 42},
    {"77: stops at other text", 77, "12abc", "", 12},
    {"78: no digits", 78, "abc", "", 0},
    {"81: empty", 81, "", "", 0},
    {"85: negative is no size", 85, "-5", "", 0},
    {"86: most negative", 86, "-9223372036854775808", "", 0},
    {"88: largest", 88, "9223372036854775807", "", UINT64_C(9223372036854775807)},
    {"91: saturates", 91, "99999999999999999999999", "", UINT64_C(9223372036854775807)},
    {"91: a negative low half of the old form is not read", 91, "4294967295", "-1",
     UINT64_C(4294967295)},
    /* no layout */
    {"unknown version", 92, "5500000", "5500000", 0},
    {"below the floor", 55, "5500000", "5500000", 0},
};

/* Places a case's texts at the size's own index (and the low half's at 56),
 * reading the indexes from the written-out layouts, not the code under test. */
std::vector<std::pair<int, std::string>> size_fields(const SizeCase &c, int *count)
{
    for (const LayoutRow &l : layouts())
        for (int v : l.versions)
            if (v == c.version) {
                *count = l.count;
                std::vector<std::pair<int, std::string>> at = {{l.idx[MYTH_FIELD_FILESIZE], c.size}};
                if (l.idx[MYTH_FIELD_FILESIZE_LOW] >= 0)
                    at.emplace_back(l.idx[MYTH_FIELD_FILESIZE_LOW], c.low);
                else  /* the field behind the size holds the low text, unread */
                    at.emplace_back(l.idx[MYTH_FIELD_FILESIZE] + 1, c.low);
                return at;
            }
    /* an unknown version: a 91 record with the texts where 56's layout puts them */
    *count = 52;
    return {{9, c.size}, {10, c.low}, {13, c.size}};
}

TEST(FileSize, FromAListRow)
{
    for (const SizeCase &c : kSizeCases) {
        int count = 0;
        std::vector<std::pair<int, std::string>> at = size_fields(c, &count);
        /* row 0 holds another size, so a wrong row shows */
        std::vector<std::pair<int, std::string>> other;
        for (const auto &p : at)
            other.emplace_back(p.first, "77");
        std::string buf = marked(rows::list_payload("2", {record(count, other), record(count, at)}));
        myth_list_t list;
        myth_list_Init(&list, &buf[0], (int)buf.size());
        ASSERT_EQ(list.i_rows, 2) << c.name;
        EXPECT_EQ(myth_list_FileSize(&list, 1, c.version), c.expected) << c.name;
        /* read again after another field, from behind the cursor */
        (void)myth_list_Field(&list, 1, count - 1);
        EXPECT_EQ(myth_list_FileSize(&list, 1, c.version), c.expected) << c.name << ", again";
    }
}

TEST(FileSize, FromARecordInAReply)
{
    for (const SizeCase &c : kSizeCases) {
        int count = 0;
        std::vector<std::pair<int, std::string>> at = size_fields(c, &count);
        std::string buf = marked(rows::list_payload("OK", {record(count, at)}));
        EXPECT_EQ(myth_record_FileSize(&buf[0], (int)buf.size(), 1, c.version), c.expected)
            << c.name;
    }
}

/* Rows and records that lack the size, lists without rows, and arguments out
 * of range: all read as 0 without touching memory beyond the reply. */
TEST(FileSize, MissingFieldsAndBadArguments)
{
    std::string short91 = marked(rows::list_payload("1", {record(5, {})}));
    std::string short56 = marked(rows::list_payload("1", {record(10, {{9, "1"}})})); /* no low half */
    std::string full56 = marked(rows::list_payload("1", {record(47, {{9, "0"}, {10, "9"}})}));
    std::string none = marked("0");
    const struct {
        const char *name;
        std::string *buf;
        int row, version;
        uint64_t expected;
    } rows[] = {
        {"row shorter than the size's index", &short91, 0, 91, 0},
        {"row ends between the halves: high half alone", &short56, 0, 56, UINT64_C(1) << 32},
        {"row past the end", &full56, 1, 56, 0},
        {"negative row", &full56, -1, 56, 0},
        {"the row itself", &full56, 0, 56, 9},
        {"list without rows", &none, 0, 56, 0},
    };
    for (const auto &r : rows) {
        myth_list_t list;
        myth_list_Init(&list, &(*r.buf)[0], (int)r.buf->size());
        EXPECT_EQ(myth_list_FileSize(&list, r.row, r.version), r.expected) << r.name;
    }
    EXPECT_EQ(myth_list_FileSize(nullptr, 0, 56), 0u) << "null list";

    std::string rec = marked(rows::list_payload("OK", {record(47, {{9, "0"}, {10, "9"}})}));
    const struct {
        const char *name;
        char *buf;
        int len, first, version;
        uint64_t expected;
    } recs[] = {
        {"record after OK", &rec[0], (int)rec.size(), 1, 56, 9},
        {"record taken from token 0", &rec[0], (int)rec.size(), 0, 56, 0},
        {"record starting past the reply", &rec[0], (int)rec.size(), 100, 56, 0},
        {"negative first token", &rec[0], (int)rec.size(), -1, 56, 0},
        {"first token near int max", &rec[0], (int)rec.size(), INT_MAX, 56, 0},
        {"first token near int max at 91", &rec[0], (int)rec.size(), INT_MAX - 5, 91, 0},
        {"null buffer", nullptr, 10, 1, 56, 0},
        {"negative length", &rec[0], -1, 1, 56, 0},
        {"unknown version", &rec[0], (int)rec.size(), 1, 92, 0},
    };
    for (const auto &r : recs)
        EXPECT_EQ(myth_record_FileSize(r.buf, r.len, r.first, r.version), r.expected) << r.name;
}

}  // namespace
