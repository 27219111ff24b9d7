/*
 * test_list.cpp: the walk over a list reply: row count, fields per row from
 * the token count, field k of row r, fields the reply lacks, and the forward
 * cursor (checked against the plain token walk for many orders of access, and
 * on a list large enough that a walk from the start for every field would
 * not finish).
 */
#include "proto_helpers.h"

using namespace proto_test;

namespace {

/* A list payload: the row count text, then rows*fields tokens "r<r>f<k>". */
std::string list_payload(const std::string &count, int rows, int fields)
{
    std::string s = count;
    for (int r = 0; r < rows; r++)
        for (int k = 0; k < fields; k++)
            s += "[]:[]r" + std::to_string(r) + "f" + std::to_string(k);
    return s;
}

std::string field_name(int r, int k)
{
    return "r" + std::to_string(r) + "f" + std::to_string(k);
}

struct FieldCheck {
    int row, field;
    const char *text;  /* "" for a field the reply lacks */
};

struct ListCase {
    const char *name;
    std::string payload;
    int rows, fields;
    std::vector<FieldCheck> checks;
};

std::vector<ListCase> list_cases()
{
    std::string extra = list_payload("2", 2, 30) + "[]:[]r2f0"; /* 61 separators */
    return {
        /* 61 tokens: row 1 starts at token 31, its path name is token 39,
         * its start time token 57, the last token 60 is its field 29 */
        {"two rows of thirty", list_payload("2", 2, 30), 2, 30,
         {{0, 0, "r0f0"}, {1, 0, "r1f0"}, {1, 8, "r1f8"}, {1, 26, "r1f26"}, {1, 29, "r1f29"},
          {0, 29, "r0f29"}, {2, 0, ""}, {1, 30, ""}, {-1, 0, ""}, {0, -1, ""}}},
        {"the payload 0", "0", 0, 0, {{0, 0, ""}}},
        {"zero rows with fields behind", list_payload("0", 1, 5), 0, 0, {{0, 0, ""}}},
        {"negative row count", list_payload("-1", 1, 5), 0, 0, {{0, 0, ""}}},
        {"row count without digits", list_payload("x", 1, 5), 0, 0, {{0, 0, ""}}},
        {"more rows than separators: no fields", list_payload("1000", 1, 3), 0, 0, {{0, 0, ""}}},
        {"one row of 28 fields", list_payload("1", 1, 28), 1, 28,
         {{0, 27, "r0f27"}, {0, 0, "r0f0"}, {0, 28, ""}}},
        {"remainder tokens are never read", extra, 2, 30, {{1, 29, "r1f29"}, {1, 30, ""}, {2, 0, ""}}},
        /* a field beyond the row is empty, never the next row's */
        {"rows shorter than the fields read", list_payload("2", 2, 10), 2, 10,
         {{0, 27, ""}, {0, 12, ""}, {1, 2, "r1f2"}, {0, 9, "r0f9"}}},
        {"empty fields", "1[]:[][]:[]x[]:[]", 1, 3, {{0, 0, ""}, {0, 1, "x"}, {0, 2, ""}}},
        /* a zero byte from the wire is taken as a separator; the jump over
         * the last one passes the terminator, so that field is lacking */
        {"field lacking at the end", std::string("1[]:[]a[]:[]b\0", 14), 1, 3,
         {{0, 0, "a"}, {0, 1, "b"}, {0, 2, ""}}},
    };
}

TEST(List, Table)
{
    for (const ListCase &c : list_cases()) {
        std::string buf = marked(c.payload);
        myth_list_t list;
        myth_list_Init(&list, &buf[0], (int)c.payload.size());
        EXPECT_EQ(list.i_rows, c.rows) << "row: " << c.name;
        EXPECT_EQ(list.i_fields, c.fields) << "row: " << c.name;
        for (const FieldCheck &f : c.checks) {
            char *psz = myth_list_Field(&list, f.row, f.field);
            ASSERT_NE(psz, nullptr) << "row: " << c.name << ", field " << f.row << "/" << f.field;
            EXPECT_STREQ(psz, f.text) << "row: " << c.name << ", field " << f.row << "/" << f.field;
        }
    }
}

TEST(List, NullBufferOrNegativeLengthIsAListWithoutRows)
{
    myth_list_t list;
    myth_list_Init(&list, nullptr, 10);
    EXPECT_EQ(list.i_rows, 0);
    EXPECT_EQ(list.i_fields, 0);
    char *psz = myth_list_Field(&list, 0, 0);
    ASSERT_NE(psz, nullptr);
    EXPECT_STREQ(psz, "");

    /* a negative length names no bytes of the buffer, not even its first */
    char buf[] = "1[]:[]x";
    myth_list_Init(&list, buf, -1);
    EXPECT_EQ(list.i_rows, 0);
    psz = myth_list_Field(&list, 0, 0);
    ASSERT_NE(psz, nullptr);
    EXPECT_STREQ(psz, "");
}

/* Any order of access gives what the plain token walk gives. */
struct OrderCase {
    const char *name;
    std::vector<std::pair<int, int>> order; /* (row, field) */
};

TEST(List, CursorAgreesWithTokenWalkInAnyOrder)
{
    const int rows = 4, fields = 30;
    std::vector<std::pair<int, int>> forward, shuffled_rows_in_order, backward, scattered;
    for (int r = 0; r < rows; r++)
        for (int k = 0; k < fields; k++)
            forward.emplace_back(r, k);
    /* each row read in a scrambled order (the access module's order: title,
     * subtitle, path name, sizes, times ...), rows in order */
    const int row_order[] = {8, 0, 1, 2, 3, 4, 7, 9, 10, 11, 12, 26, 27, 5, 29, 6};
    for (int r = 0; r < rows; r++)
        for (int k : row_order)
            shuffled_rows_in_order.emplace_back(r, k);
    for (int r = rows - 1; r >= 0; r--)
        for (int k = fields - 1; k >= 0; k--)
            backward.emplace_back(r, k);
    unsigned seed = 12345;
    for (int i = 0; i < 300; i++) {
        seed = seed * 1103515245u + 12345u;
        scattered.emplace_back((int)((seed >> 16) % (rows + 1)) - (i % 7 == 0 ? 1 : 0),
                               (int)((seed >> 8) % (fields + 2)) - 1);
    }
    const OrderCase cases[] = {
        {"forward", forward},
        {"rows in order, fields scrambled", shuffled_rows_in_order},
        {"backward", backward},
        {"scattered, some outside the list", scattered},
    };
    std::string payload = list_payload("4", rows, fields);
    for (const OrderCase &c : cases) {
        std::string buf = marked(payload);
        myth_list_t list;
        myth_list_Init(&list, &buf[0], (int)payload.size());
        ASSERT_EQ(list.i_fields, fields);
        for (const auto &rk : c.order) {
            std::string want;
            if (rk.first >= 0 && rk.first < rows && rk.second >= 0 && rk.second < fields)
                want = myth_token(&buf[0], (int)payload.size(), 1 + rk.first * fields + rk.second);
            EXPECT_EQ(std::string(myth_list_Field(&list, rk.first, rk.second)), want)
                << "row: " << c.name << ", field " << rk.first << "/" << rk.second;
        }
    }
}

/* 20,000 rows of 30 fields (about 8 MB): every field read once, rows in
 * order. A walk from the start of the reply for every field would scan
 * terabytes and never end; the cursor makes it one pass. */
TEST(List, LargeListIsOnePass)
{
    const int rows = 20000, fields = 30;
    std::string payload = list_payload(std::to_string(rows), rows, fields);
    std::string buf = marked(payload);
    myth_list_t list;
    myth_list_Init(&list, &buf[0], (int)payload.size());
    ASSERT_EQ(list.i_rows, rows);
    ASSERT_EQ(list.i_fields, fields);
    int mismatches = 0;
    for (int r = 0; r < rows; r++)
        for (int k = fields - 1; k >= 0; k--)
            if (field_name(r, k) != myth_list_Field(&list, r, k))
                mismatches++;
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
