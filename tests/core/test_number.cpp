/*
 * Pins down how the number readers treat text that is only partly a number, out of range or not a
 * number at all. The ReadLeading functions take the longest number at the start, ignore what
 * follows and clamp results that do not fit. ParseUnsigned instead needs the whole text to be
 * digits apart from surrounding blanks, and wraps. Each test runs a table of texts against
 * expected results.
 */
#include "core/number.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// Shared by the double and fixed-float tests. A value of 0 is ambiguous by itself: found separates
// a text that reads as zero, such as "-0", from one with no number.
struct RealCase {
    const char* text;
    double value;
    bool found;
};

// An exponent without digits is left unread, so "1e+" is 1, and hex stops at the x, so "0x1A" is
// 0. Overflow gives the largest finite value, never infinity. The "5" after the two byte escapes
// is a separate literal because a hex escape would otherwise swallow it as another digit.
TEST(ReadLeadingDouble, ReadsOnlyPlainDecimals) {
    const RealCase cases[] = {
        {"12.5", 12.5, true},
        {"  \t-3.25xyz", -3.25, true},
        {"+7", 7, true},
        {".5", 0.5, true},
        {"5.", 5, true},
        {"1e3", 1000, true},
        {"2.5E-2", 0.025, true},
        {"5.e1", 50, true},
        {"1e", 1, true},
        {"1e+", 1, true},
        {"3..4", 3, true},
        {"1.2.3", 1.2, true},
        {"60s", 60, true},
        {"0x1A", 0, true},
        {"0x1p3", 0, true},
        {"-0", 0, true},
        {"000123.4500", 123.45, true},
        {"", 0, false},
        {"   ", 0, false},
        {"abc", 0, false},
        {"-", 0, false},
        {".", 0, false},
        {"+.e5", 0, false},
        {"nan", 0, false},
        {"NAN(123)", 0, false},
        {"inf", 0, false},
        {"-Infinity", 0, false},
        {"\xD6\xD0" "5", 0, false},
        {"1e400", DBL_MAX, true},
        {"-1e400", -DBL_MAX, true},
        {"1e99999999999999999999", DBL_MAX, true},
        {"1e-400", 0, true},
        {"0.000e999999", 0, true},
        {"0.0001e-99999999999", 0, true},
    };
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from the opposite of the expected result makes a reader that forgets to set the
        // flag fail.
        bool found = !c.found;
        const double v = ReadLeadingDouble(c.text, &found);
        EXPECT_EQ(c.found, found);
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_DOUBLE_EQ(c.value, v);
    }
    // A long run of digits is still one finite number.
    const std::string digits(400, '9');
    EXPECT_EQ(DBL_MAX, ReadLeadingDouble(digits.c_str()));
    // The value is 1e-401, below the smallest double, so it becomes zero. The flag argument can be
    // left out.
    EXPECT_EQ(0.0, ReadLeadingDouble(("0." + std::string(400, '0') + "1").c_str()));
}

TEST(ReadLeadingFloat, ClampsToFloatRange) {
    EXPECT_FLOAT_EQ(12.5f, ReadLeadingFloat("12.50Mbps"));
    // 1e39 fits a double but not a float, whose limit is about 3.4e38, so the clamp has to happen
    // at float range.
    EXPECT_EQ(FLT_MAX, ReadLeadingFloat("1e39"));
    EXPECT_EQ(-FLT_MAX, ReadLeadingFloat("-3.5e38"));
    EXPECT_EQ(0.0f, ReadLeadingFloat("1e-50"));
    // Exact comparison: the result must be the float nearest to 0.1, not merely close.
    EXPECT_EQ(0.1f, ReadLeadingFloat("0.1"));
    bool found = true;
    EXPECT_EQ(0.0f, ReadLeadingFloat("inf", &found));
    EXPECT_FALSE(found);
}

// Since the exponent is never read, "1e400" is simply 1 and does not overflow, while "e5" has no
// digits before the e and counts as not found.
TEST(ReadLeadingFixedFloat, StopsWhereTheExponentWouldBegin) {
    const RealCase cases[] = {
        {"1e2", 1, true},        {"2.5E-2", 2.5, true}, {" -3.75e1x", -3.75, true},
        {"5.e1", 5, true},       {".5e3", 0.5, true},   {"12.50", 12.5, true},
        {"e5", 0, false},        {"", 0, false},        {"1e400", 1, true},
    };
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.text);
        bool found = !c.found;
        EXPECT_FLOAT_EQ(static_cast<float>(c.value), ReadLeadingFixedFloat(c.text, &found));
        EXPECT_EQ(c.found, found);
    }
    // Too many digits still clamp, even without an exponent.
    EXPECT_EQ(FLT_MAX, ReadLeadingFixedFloat(std::string(60, '9').c_str()));
}

// Only whole digits count: "12.9" gives 12, and ".5" is not found although the decimal readers
// accept it. One past either limit stays at the limit.
TEST(ReadLeadingInt, SaturatesAndStops) {
    const struct {
        const char* text;
        std::int32_t value;
        bool found;
    } cases[] = {
        {"60", 60, true},
        {" \n-42abc", -42, true},
        {"+5", 5, true},
        {"12.9", 12, true},
        {"2147483647", INT32_MAX, true},
        {"2147483648", INT32_MAX, true},
        {"-2147483648", INT32_MIN, true},
        {"-2147483649", INT32_MIN, true},
        {"99999999999999999999999", INT32_MAX, true},
        {"0x10", 0, true},
        {"", 0, false},
        {"-", 0, false},
        {"+-1", 0, false},
        {"s60", 0, false},
        {".5", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool found = !c.found;
        EXPECT_EQ(c.value, ReadLeadingInt(c.text, &found));
        EXPECT_EQ(c.found, found);
    }
}

// A minus sign negates modulo 2^32, so "-1" gives 4294967295 and "-4294967295" gives 1. A
// magnitude that does not fit saturates and is not negated: "-4294967296" gives 4294967295.
TEST(ReadLeadingUnsigned, WorksAsThirtyTwoBitStrtoul) {
    const struct {
        const char* text;
        std::uint32_t value;
        bool found;
    } cases[] = {
        {"4294967295", 4294967295u, true},
        {"4294967296", 4294967295u, true},
        {"123456789012345", 4294967295u, true},
        {"-1", 4294967295u, true},
        {"-4294967295", 1u, true},
        {"-4294967296", 4294967295u, true},
        {"  300 pps", 300u, true},
        {"-0", 0u, true},
        {"x", 0u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool found = !c.found;
        EXPECT_EQ(c.value, ReadLeadingUnsigned(c.text, &found));
        EXPECT_EQ(c.found, found);
    }
    EXPECT_EQ(7u, ReadLeadingUnsigned("7"));
}

// -1 marks rejected text, but "4294967295" wraps to the same value, so the two cannot be told
// apart. "4294967553" is 2^32 + 257 and comes back as 257.
TEST(ParseUnsigned, WholeTextDigitsOnly) {
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"42", 42},
        {"  42 \t", 42},
        {"0", 0},
        {"4 2", -1},
        {"-1", -1},
        {"+1", -1},
        {"1.0", -1},
        {"", -1},
        {"   ", -1},
        {"4a", -1},
        {"2147483647", 2147483647},
        // Wraps modulo 2^32 and is returned signed.
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967553", 257},
        {"99999999999999999999", static_cast<std::int32_t>(1661992959u)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, ParseUnsigned(c.text)) << '"' << c.text << '"';
    }
}

}  // namespace
