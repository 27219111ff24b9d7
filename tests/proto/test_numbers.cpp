/*
 * test_numbers.cpp: numbers read from the wire, as atoi and atoll read them on
 * this platform: white space, a sign, digits up to the first other byte,
 * saturation, and the int keeping the low 32 bits of a saturated long.
 */
#include "proto_helpers.h"

#include <climits>

namespace {

struct IntCase {
    const char *name;
    const char *text;
    int expected;
};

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

}  // namespace
