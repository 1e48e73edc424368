/*
 * Fixes how numbers are read from text, written back to it and guarded in arithmetic. Strict
 * reading takes the whole text or nothing, while lenient reading takes a leading number and gives
 * 0 where there is none. Writing comes as two decimals for elevations and as the shortest text
 * that still reads back to the same double, so the round-trip test leans on the strict parser. The
 * checked helpers turn overflow, division by zero and non-finite results into Error.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/comma_locale.h"
#include "util/checked.h"
#include "util/error.h"

namespace morvex {
namespace {

TEST(StrictNumber, AcceptsDecimalFormsAndRejectsEverythingElse) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // The two ends of the range differ: a value too small becomes zero and the subnormal 4e-320 is
    // kept, but one too large is refused rather than read as infinity.
    const Case cases[] = {
        {"1", 1.0},
        {"  12.5  ", 12.5},
        {"+3", 3.0},
        {"-0.25", -0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E-2", 0.01},
        {"-2.5e+1", -25.0},
        {"512000.123", 512000.123},
        {"1e-400", 0.0},  // underflow reads as zero
        {"4e-320", 4e-320},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"+", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"0x10", std::nullopt},
        {"1,000", std::nullopt},
        {"1 000", std::nullopt},
        {"1e400", std::nullopt},  // beyond the double range
        {"-1e400", std::nullopt},
        {"\t1", std::nullopt},  // only spaces surround a number
        {"\"1\"", std::nullopt},
        {"12abc", std::nullopt},
        {"1e99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = ParseStrictNumber(c.text);
        // A mismatch ends the test here, so the expected value below is dereferenced only when it
        // exists.
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        if (value) {
            EXPECT_EQ(*value, *c.expected);
        }
    }
    // The table cannot show this, because -0.0 equals 0.0: an underflowing negative keeps its
    // sign.
    EXPECT_TRUE(std::signbit(*ParseStrictNumber("-1e-400")));
}

TEST(StrictNumber, ErrorNamesTheInputAndItsText) {
    try {
        StrictNumber("abc", "contour interval");
        // Reached only if nothing was thrown; without it, accepting "abc" would pass unnoticed.
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "contour interval \"abc\" is not a number");
    }
}

TEST(StrictNumber, IgnoresTheLocale) {
    // A locale with a decimal comma must not change what is read or written.
    const testing::CommaLocale comma;
    if (comma.name() == nullptr) {
        GTEST_SKIP() << "no comma locale is installed and localedef could not make one";
    }
    // Proves the comma is in force, since under a point locale the checks below would pass without
    // testing anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(*ParseStrictNumber("1.5"), 1.5);
    EXPECT_FALSE(ParseStrictNumber("1,5"));
    EXPECT_EQ(ElevationText(9.5), "9.50");
}

TEST(LenientLeadingNumber, ReadsTheLeadingNumberOnly) {
    struct Case {
        const char* text;
        double expected;
    };
    // Reading stops where the number can no longer continue: "1e" gives 1 because an exponent
    // needs digits, and "- 1" gives 0 because a space parts sign and digit. A leading tab is
    // skipped here, though the strict parser refuses it.
    const Case cases[] = {
        {"1.1", 1.1}, {"1.5mm", 1.5}, {"1,5", 1.0},  {"  -2", -2.0}, {"abc", 0.0},
        {"", 0.0},    {"0", 0.0},     {"1e2x", 100}, {"1e", 1.0},    {"2.5.1", 2.5},
        {"+.5", 0.5}, {".", 0.0},     {"- 1", 0.0},  {"\t3", 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LenientLeadingNumber(c.text, "text height"), c.expected);
    }
    // A number out of range is an error, not the 0 given for text without one.
    EXPECT_THROW(LenientLeadingNumber("1e400", "text height"), Error);
}

TEST(TrimSpaces, RemovesSpacesOnly) {
    EXPECT_EQ(TrimSpaces("  a b  "), "a b");
    EXPECT_EQ(TrimSpaces("\ta\t"), "\ta\t");
    EXPECT_EQ(TrimSpaces("    "), "");
}

TEST(ElevationText, TwoDecimalsFromTheExactBinaryValue) {
    struct Case {
        double value;
        const char* expected;
    };
    // Only exact ties go to the even digit: 0.125 and 0.375 are stored exactly and give 0.12 and
    // 0.38. A result that rounds to zero loses its minus sign, as -0.004 does.
    const Case cases[] = {
        {9.5, "9.50"},     {0.0, "0.00"},       {-0.0, "0.00"},  {-0.004, "0.00"},
        {-0.005, "-0.01"},  // -0.005 is stored a little below -0.005
        {5.6, "5.60"},     {123.456, "123.46"}, {0.125, "0.12"}, {0.375, "0.38"},
        {-12.3, "-12.30"}, {1e6, "1000000.00"}, {2.675, "2.67"},  // 2.675 is 2.67499999...
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ElevationText(c.value), c.expected);
    }
}

TEST(ShortestDouble, RoundTrips) {
    for (double v : {0.1, 512000.123, 4123000.001, 1e300, -2.5, 5e-324}) {
        EXPECT_EQ(*ParseStrictNumber(ShortestDouble(v)), v);
    }
    // The round trip alone would also accept 0.10000000000000001; this demands the shortest form.
    EXPECT_EQ(ShortestDouble(0.1), "0.1");
}

// WriteShortest against std::to_chars, its reference, over the values of its fast road
// (millimetre, centimetre and whole values of every size, both signs, whole numbers that
// to_chars writes with an exponent) and beside it (other doubles, the limits, zero's signs).
TEST(WriteShortest, WritesWhatToCharsWrites) {
    // The reference picks the shorter of plain and exponent form, and plain on a tie: 4e6 becomes
    // "4e+06" (5 characters against 7), but 4.1e6 needs 7 either way and stays "4100000".
    std::vector<double> values = {
        0.0,        -0.0,   0.001,     -0.001,     0.01,    0.5,    1.0,    10.0,
        100000.0,   1e6,    4e6,       4123000.0,  4.1e6,   1e11,   1e12,   999999999999.999,
        1e12 + 0.5, 1e15,   0.1,       0.3,        1.0 / 3, 0.0005, 5e-324, 1e-300,
        1e300,      2.5e-3, 1234567.8, -98765.4321};
    for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min()}) {
        values.push_back(v);
        values.push_back(-v);
    }
    // The fixed seed lets the same build repeat a failure with the same values.
    std::mt19937_64 random(17);
    for (int i = 0; i < 200000; ++i) {
        // A decimal of 0 to 3 places and 1 to 16 digits, either sign: k / 10^places is the
        // double nearest to it.
        const auto k = static_cast<long long>(
            random() % static_cast<uint64_t>(std::pow(10.0, 1 + random() % 16)));
        const double decimal = static_cast<double>(k) / std::pow(10.0, random() % 4);
        // k may be 0, so this can also add a negative zero.
        values.push_back(random() % 2 ? decimal : -decimal);
        // Whole numbers with trailing zeros, and any bit pattern that is a finite double.
        values.push_back(static_cast<double>((random() % 1000) *
                                             static_cast<long long>(std::pow(10, random() % 13))));
        double any;
        const uint64_t pattern = random();
        std::memcpy(&any, &pattern, sizeof any);
        // A pattern with all exponent bits set is an infinity or a NaN and is dropped.
        if (std::isfinite(any)) values.push_back(any);
    }
    for (const double v : values) {
        char expected[kShortestChars];
        const auto end = std::to_chars(expected, expected + sizeof expected, v).ptr;
        char written[kShortestChars];
        const char* at = WriteShortest(written, v);
        // Neither text is taken to end in a null, so the returned end pointers give the lengths.
        // The first mismatch stops the test, and hexfloat shows the exact double that caused it.
        ASSERT_EQ(std::string_view(written, static_cast<size_t>(at - written)),
                  std::string_view(expected, static_cast<size_t>(end - expected)))
            << std::hexfloat << v;
    }
}

TEST(Checked, CountsAndArithmeticFaultsRaiseErrors) {
    EXPECT_EQ(CheckedAdd(5, 1, "list"), 6);
    EXPECT_THROW(CheckedAdd(kMaxCount, 1, "the point list"), Error);
    EXPECT_THROW(CheckFinite(std::numeric_limits<double>::infinity(), "x"), Error);
    EXPECT_THROW(CheckFinite(std::nan(""), "x"), Error);
    EXPECT_EQ(CheckFinite(2.0, "x"), 2.0);
    try {
        CheckedDivide(1.0, 0.0, "the first level");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "division by zero in the first level");
    }
    EXPECT_THROW(CheckedDivide(0.0, 0.0, "q"), Error);
    // Both operands are finite and the divisor is not zero, but the quotient, 1e600, overflows;
    // the result has to be checked as well as the divisor.
    EXPECT_THROW(CheckedDivide(1e300, 1e-300, "q"), Error);
}

}  // namespace
}  // namespace morvex
