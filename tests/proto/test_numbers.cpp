/*
 * test_numbers.cpp: numbers read from the wire, as atoi and atoll read them on
 * this platform: white space, a sign, digits up to the first other byte,
 * saturation, and the int keeping the low 32 bits of a saturated long; the
 * 64-bit values older versions send as two signed 32-bit halves, the file
 * size read from one or two texts, digit-only texts, and the growth of
 * counted arrays.
 */
#include "proto_helpers.h"

#include <climits>

namespace {

// The text may be null as well as any string; expected is the value after narrowing to int, not
// the 64-bit value read on the way.
struct IntCase {
    const char *name;
    const char *text;
    int expected;
};

// The rows past the int range show a clamp at 64 bits followed by a cut to 32. 2147483648 fits a
// 64-bit long as 0x80000000, which is INT_MIN as an int, and -2147483649 ends in 0x7fffffff, which
// is INT_MAX. Twenty nines clamp to 0x7fffffffffffffff, whose low word is all ones, so -1; the
// negative twin clamps to 0x8000000000000000, whose low word is 0.
const IntCase kIntCases[] = {
    {"null text", nullptr, 0},
    {"empty", "", 0},
    {"zero", "0", 0},
    {"plain", "42", 42},
    {"negative", "-42", -42},
    {"plus sign", "+7", 7},
    {"white space first", " \t\n\v\f\r12", 12},
    {"stops at other byte", "12abc", 12},
    {"stops at blank", "5 6", 5},
    {"no digits", "abc", 0},
    {"hex is not read", "0x1A", 0},
    {"two signs", "--5", 0},
    {"sign then blank", "- 5", 0},
    {"leading zeros", "0007", 7},
    {"int max", "2147483647", INT_MAX},
    {"int min", "-2147483648", INT_MIN},
    {"just past int max keeps low bits", "2147483648", INT_MIN},
    {"all ones low word", "4294967295", -1},
    {"two to the 32", "4294967296", 0},
    {"two to the 32 plus 5", "4294967301", 5},
    {"just below int min", "-2147483649", INT_MAX},
    {"long saturates high, low word all ones", "99999999999999999999", -1},
    {"long saturates low, low word zero", "-99999999999999999999", 0},
    {"separator remains stop the number", "56]:[]", 56},
};

TEST(Numbers, AtoiTable)
{
    for (const IntCase &c : kIntCases)
        EXPECT_EQ(myth_atoi(c.text), c.expected) << "row: " << c.name;
}

struct LongCase {
    const char *name;
    const char *text;
    int64_t expected;
};

// The two limits stand next to texts one step beyond them, so clamping can be told from wrapping:
// 9223372036854775808 would wrap to INT64_MIN, but INT64_MAX is expected.
const LongCase kLongCases[] = {
    {"null text", nullptr, 0},
    {"empty", "", 0},
    {"plain", "8589934590", INT64_C(8589934590)},
    {"negative", "-1", -1},
    {"white space and sign", "  +123x", 123},
    {"max", "9223372036854775807", INT64_MAX},
    {"saturates high", "9223372036854775808", INT64_MAX},
    {"saturates far high", "123456789012345678901234567890", INT64_MAX},
    {"min", "-9223372036854775808", INT64_MIN},
    {"saturates low", "-9223372036854775809", INT64_MIN},
    {"unix time", "1262304000", INT64_C(1262304000)},
    {"no digits", "x1", 0},
};

TEST(Numbers, AtollTable)
{
    for (const LongCase &c : kLongCases)
        EXPECT_EQ(myth_atoll(c.text), c.expected) << "row: " << c.name;
}

/* ---- halves ---- */

TEST(Halves, SignedReadingOfABitPattern)
{
    // From bit 31 upwards the signed value is the pattern minus 2^32: 3000000000 - 4294967296 =
    // -1294967296.
    const struct {
        const char *name;
        uint32_t bits;
        int expected;
    } rows[] = {
        {"zero", 0, 0},
        {"one", 1, 1},
        {"int max", 0x7fffffffu, INT_MAX},
        {"bit 31 alone is int min", 0x80000000u, INT_MIN},
        {"all ones", 0xffffffffu, -1},
        {"3000000000", 3000000000u, -1294967296},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_SignedHalf(r.bits), r.expected) << "row: " << r.name;
}

/* Each row is a value and the two texts it travels as; joining the texts
 * gives the value back and splitting the value gives the texts. */
TEST(Halves, JoinAndSplitAreEachOthersInverse)
{
    // A negative low text must not disturb the high half. For 3000000000 the low text is
    // -1294967296; widened with its sign it would fill the upper 32 bits with ones, whereas the
    // high half has to stay 0.
    const struct {
        const char *name;
        uint64_t value;
        const char *high, *low;
    } rows[] = {
        {"zero", 0, "0", "0"},
        {"below 2^31", 1500000000, "0", "1500000000"},
        {"low word with bit 31", 3000000000u, "0", "-1294967296"},
        {"low word all ones", UINT64_C(4294967295), "0", "-1"},
        {"two to the 32", UINT64_C(4294967296), "1", "0"},
        {"both halves", UINT64_C(4294967296) * 5 + 7, "5", "7"},
        {"high half with bit 31", UINT64_C(0x80000000) << 32, "-2147483648", "0"},
        {"all ones", UINT64_MAX, "-1", "-1"},
        {"largest signed 64-bit", UINT64_C(0x7fffffffffffffff), "2147483647", "-1"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(myth_JoinHalves(r.high, r.low), r.value) << "row: " << r.name;
        int high = 0, low = 0;
        myth_SplitHalves(r.value, &high, &low);
        // Compared as text, because the signed decimal spelling is what travels.
        EXPECT_EQ(std::to_string(high), r.high) << "row: " << r.name;
        EXPECT_EQ(std::to_string(low), r.low) << "row: " << r.name;
    }
}

/* Texts off the wire: each half is read as atoi reads it. */
TEST(Halves, JoinReadsEachHalfAsAtoi)
{
    // Each half is cut to 32 bits before joining: 4294967297 is 2^32 + 1 and leaves 1, 4294967298
    // leaves 2. Saturated halves leave 0xffffffff on the high side and 0 on the low side.
    const struct {
        const char *name;
        const char *high, *low;
        uint64_t expected;
    } rows[] = {
        {"null texts", nullptr, nullptr, 0},
        {"empty texts", "", "", 0},
        {"no digits in the high half", "abc", "12", 12},
        {"text after the digits", "7x", "3 4", (UINT64_C(7) << 32) | 3},
        {"halves past 32 bits keep their low bits", "4294967297", "4294967298",
         (UINT64_C(1) << 32) | 2},
        {"saturated halves", "99999999999999999999", "-99999999999999999999",
         UINT64_C(0xffffffff) << 32},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_JoinHalves(r.high, r.low), r.expected) << "row: " << r.name;
}

TEST(Numbers, SizeFromOneOrTwoTexts)
{
    // A null low text selects the single-decimal reading, while an empty one still counts as a
    // second half. So "1" with "" gives 1 << 32, not 1.
    const struct {
        const char *name;
        const char *size, *low;
        uint64_t expected;
    } rows[] = {
        {"one decimal", "5500000", nullptr, 5500000},
        {"one decimal past 32 bits", "8589934590", nullptr, UINT64_C(8589934590)},
        {"negative is no size", "-5", nullptr, 0},
        {"most negative is no size", "-9223372036854775808", nullptr, 0},
        {"saturates at the largest", "99999999999999999999999", nullptr,
         UINT64_C(9223372036854775807)},
        {"null text", nullptr, nullptr, 0},
        {"two halves", "1", "-2", UINT64_C(8589934590)},
        {"an empty low half reads as 0", "1", "", UINT64_C(4294967296)},
    };
    for (const auto &r : rows)
        EXPECT_EQ(myth_SizeFromText(r.size, r.low), r.expected) << "row: " << r.name;
}

TEST(Numbers, DecimalIsDigitsAndNothingElse)
{
    const struct {
        const char *text;
        bool expected;
    } rows[] = {
        {nullptr, false}, {"", false},    {"0", true},     {"1001", true},
        {"-1", false},    {"+1", false},  {" 1", false},   {"1 ", false},
        {"12a", false},   {"1;2", false}, {"[]:[]", false}, {"\xd9\xa1", false},
    };
    // Streaming a null char pointer is undefined, so the message substitutes a word for it.
    for (const auto &r : rows)
        EXPECT_EQ(myth_IsDecimal(r.text), r.expected)
            << "text: " << (r.text != nullptr ? r.text : "(null)");
}

/* ---- counted arrays ---- */

TEST(CountedArray, AppendsKeepEveryEntryAndReallocateOnlyAtPowersOfTwo)
{
    // All 1000 growths below must succeed, so the allocation fault setting is put at 0 first, the
    // value the refusal test also returns to after its forced failure.
    zh_fault_alloc_at(0);
    int *p = nullptr;
    int n = 0;
    std::vector<int> grown_at;
    for (int i = 0; i < 1000; i++) {
        int *before = p;
        // Makes room for entry n; the count itself is advanced here by the caller. A failure has
        // to end the test, since the next step writes to p[n].
        ASSERT_TRUE(myth_Grow(&p, n)) << "entry " << i;
        // Only a changed address is noticed, so a block extended in place goes unrecorded.
        // Recorded positions are later tested with at & (at - 1): 8 & 7 is 0 and passes, 12 & 11
        // is 8 and fails.
        if (p != before || i == 0)
            grown_at.push_back(i);
        // A different value per index makes a lost or shifted entry visible after the blocks have
        // moved.
        p[n++] = i * 3;
    }
    for (int i = 0; i < n; i++)
        ASSERT_EQ(p[i], i * 3) << "entry " << i;
    /* A reallocation is allowed only where the capacity runs out: at 0 and
     * at each power of two (realloc may also keep the block in place). */
    for (int at : grown_at)
        EXPECT_TRUE(at == 0 || (at & (at - 1)) == 0) << "grew at " << at;
    free(p);
}

TEST(CountedArray, RefusalLeavesTheArrayAsItWas)
{
    int *p = nullptr;
    ASSERT_TRUE(myth_Grow(&p, 0));
    p[0] = 7;
    // The untyped call takes a void **, so it works on a copy of the pointer; p still holds the
    // original to compare with and to free.
    void *raw = p;
    EXPECT_FALSE(myth_GrowArray(&raw, -1, sizeof(int))) << "negative count";
    EXPECT_FALSE(myth_GrowArray(&raw, INT_MAX, sizeof(int))) << "no entry after INT_MAX";
    // 2^30 entries of SIZE_MAX / 4 bytes come to about 2^28 times SIZE_MAX, so the product cannot
    // be held in a size_t.
    EXPECT_FALSE(myth_GrowArray(&raw, 1 << 30, SIZE_MAX / 4)) << "bytes overflow";
    EXPECT_EQ(raw, (void *)p);

    // The count of 1 used next is a power of two, where the capacity is used up, so the call has
    // to allocate and meets the fault. A count such as 3 could fit the existing block and succeed.
    zh_fault_alloc_at(1);
    EXPECT_FALSE(myth_Grow(&p, 1)) << "memory short";
    zh_fault_alloc_at(0);
    // The old block must survive a failed growth with its contents, and it still belongs to the
    // caller, who frees it once.
    EXPECT_EQ(p[0], 7);
    free(p);
}

}  // namespace
