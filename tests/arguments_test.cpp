/*
 * Checks how command line texts turn into numbers, flags and a filled argument record. Three
 * table-driven suites hand one text per case to a single parser and compare the result, printing
 * the quoted text on failure. A last test sends a whole argv through ParseArguments to see each
 * position reach its field by the right conversion. No case expects an error: malformed text gives
 * the value of its readable prefix, or zero or false without one.
 */
#include "driver/arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarvel {
namespace {

struct FloatCase {
    const char* text;
    float value;
};

class FloatArgument : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatArgument, ReadsTheLongestDecimalPrefixNarrowedToFloat) {
    const FloatCase c = GetParam();
    float value = ParseFloatArgument(c.text);
    // Bit equality: 0.0f and -0.0f differ, and every value is the one float rounding gives.
    EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << '"' << c.text << '"';
    // This comparison alone would accept 0.0f for "-0", which is why the sign is checked
    // separately. Infinities equal themselves, so the overflow cases need no path of their own.
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// An exponent counts only when a digit follows it: "1e3" is 1000, while "1e+" and "3e-x" fall back
// to 1 and 3. 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one,
// 16777216.
INSTANTIATE_TEST_SUITE_P(
    Texts, FloatArgument,
    ::testing::Values(FloatCase{"500.5", 500.5f}, FloatCase{"0.5", 0.5f}, FloatCase{"20.9", 20.9f},
                      FloatCase{"abc", 0.0f}, FloatCase{"", 0.0f}, FloatCase{"-", 0.0f},
                      FloatCase{".", 0.0f}, FloatCase{"  \t\n0.8", 0.8f}, FloatCase{"1.5abc", 1.5f},
                      FloatCase{"2,5", 2.0f}, FloatCase{".25", 0.25f}, FloatCase{"7.", 7.0f},
                      FloatCase{"+3", 3.0f}, FloatCase{"-0", -0.0f}, FloatCase{"-1.25", -1.25f},
                      FloatCase{"1e3", 1000.0f}, FloatCase{"2.5E-1", 0.25f}, FloatCase{"1e", 1.0f},
                      FloatCase{"1e+", 1.0f}, FloatCase{"3e-x", 3.0f}, FloatCase{"1e999", kInf},
                      FloatCase{"-1e999", -kInf}, FloatCase{"1e39", kInf},
                      // Rounds to the largest float rather than overflowing.
                      FloatCase{"3.4028235e38", std::numeric_limits<float>::max()},
                      // Exactly halfway between the largest float and 2^128, and just below.
                      FloatCase{"3.4028235677973366e38", kInf},
                      FloatCase{"-3.4028235677973366e38", -kInf},
                      FloatCase{"3.4028235677973362e38", std::numeric_limits<float>::max()},
                      FloatCase{"1e-50", 0.0f},
                      // Rounded once, from the decimal text to double and then to float.
                      FloatCase{"0.1", 0.1f}, FloatCase{"16777217", 16777216.0f},
                      // Only decimal numbers count: no hexadecimal, no infinity or NaN words.
                      FloatCase{"0x10", 0.0f}, FloatCase{"inf", 0.0f}, FloatCase{"nan", 0.0f},
                      FloatCase{"-nan", 0.0f}));

struct IntCase {
    const char* text;
    int32_t value;
};

class IntArgument : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntArgument, ReadsTheSignedDigitPrefixSaturatingAt32Bits) {
    const IntCase c = GetParam();
    EXPECT_EQ(ParseIntArgument(c.text), c.value) << '"' << c.text << '"';
}

// Reading stops at the first character that is no digit, so "20.9" gives 20 and "1e3" gives 1; in
// "- 5" the blank parts the sign from the digit and leaves 0. The long rows of nines exceed 64
// bits as well, so a wider accumulator alone would not pass.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntArgument,
    ::testing::Values(IntCase{"20", 20}, IntCase{"20.9", 20}, IntCase{"abc", 0}, IntCase{"", 0},
                      IntCase{"-", 0}, IntCase{" \t 42", 42}, IntCase{"42abc", 42},
                      IntCase{"+7", 7}, IntCase{"-15", -15}, IntCase{"1e3", 1}, IntCase{"007", 7},
                      IntCase{"- 5", 0}, IntCase{"2147483647", INT32_MAX},
                      IntCase{"-2147483648", INT32_MIN}, IntCase{"2147483648", INT32_MAX},
                      IntCase{"-2147483649", INT32_MIN},
                      IntCase{"99999999999999999999999999", INT32_MAX},
                      IntCase{"-99999999999999999999999999", INT32_MIN}));

struct FlagCase {
    const char* text;
    bool value;
};

class FlagArgument : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagArgument, IsTrueExactlyWhenTheFirstCharacterIsOne) {
    const FlagCase c = GetParam();
    EXPECT_EQ(ParseFlagArgument(c.text), c.value) << '"' << c.text << '"';
}

// Unlike the number parsers, this one skips no blanks and reads no value: " 1" and "01" are both
// false.
INSTANTIATE_TEST_SUITE_P(Texts, FlagArgument,
                         ::testing::Values(FlagCase{"1", true}, FlagCase{"10", true},
                                           FlagCase{"1abc", true}, FlagCase{"0", false},
                                           FlagCase{"2", false}, FlagCase{" 1", false},
                                           FlagCase{"yes", false}, FlagCase{"Y", false},
                                           FlagCase{"", false}, FlagCase{"01", false}));

TEST(ParseArguments, ConvertsTheNinePositionsEachItsOwnWay) {
    // Laid out as main receives it, with the program name first and a null pointer last. The
    // blanks in the paths and in " csr" must survive, since texts are taken over unchanged.
    const char* argv[] = {"tarvel", "0.5", "500.5", "20.9", "in put.ppm", " out.ppm",
                          "1x",     "0",   " csr",  "10",   nullptr};
    Arguments arguments = ParseArguments(argv);
    EXPECT_EQ(arguments.sigma, 0.5f);
    EXPECT_EQ(arguments.k, 500.5f);
    EXPECT_EQ(arguments.min, 20);
    EXPECT_EQ(arguments.input, "in put.ppm");
    EXPECT_EQ(arguments.output, " out.ppm");
    EXPECT_TRUE(arguments.smooth);
    EXPECT_FALSE(arguments.merge);
    EXPECT_EQ(arguments.sort, " csr");
    EXPECT_TRUE(arguments.colour);
}

}  // namespace
}  // namespace tarvel
