/*
 * Turns command-line text into floats, 32-bit integers and flags. The lenient parsers skip leading
 * whitespace, convert the longest numeric prefix and fall back to 0, while the strict ones reject
 * the text unless the number spans all of it. Both float parsers find the number's end with the
 * same scanner, so they agree on what counts as decimal. No state is shared.
 */
#include "driver/arguments.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "api/engine.h"

namespace tarvel {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The cast matters: isspace is undefined for a negative char other than EOF.
const char* SkipSpace(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

const char* SkipDigits(const char* text) {
    while (IsDigit(*text)) ++text;
    return text;
}

// The end of the decimal number that starts at `text`, or `text` itself when there is none.
const char* DecimalNumberEnd(const char* text) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    const char* integerEnd = SkipDigits(p);
    const char* end = integerEnd;
    bool digits = integerEnd != p;
    if (*end == '.') {
        const char* fractionEnd = SkipDigits(end + 1);
        // Digits on either side of the point suffice: "5." and ".5" are numbers, "." is not.
        digits = digits || fractionEnd != end + 1;
        end = fractionEnd;
    }
    if (!digits) return text;
    if (*end == 'e' || *end == 'E') {
        const char* exponent = end + 1;
        if (*exponent == '+' || *exponent == '-') ++exponent;
        // An exponent without digits is left out, so "2e+" ends after the "2".
        if (IsDigit(*exponent)) end = SkipDigits(exponent);
    }
    return end;
}

}  // namespace

float ParseFloatArgument(const char* text) {
    const char* start = SkipSpace(text);
    const char* end = DecimalNumberEnd(start);
    if (end == start) return 0.0f;
    // Copying the prefix keeps strtod from reading further: "0x10" gives 0, not the hexadecimal
    // 16.
    std::string number(start, end);
    return NarrowToFloat(std::strtod(number.c_str(), nullptr));
}

int32_t ParseIntArgument(const char* text) {
    const char* p = SkipSpace(text);
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int64_t magnitude = 0;
    const int64_t kLimit = static_cast<int64_t>(INT32_MAX) + 1;
    // Stopping at the limit keeps the product far inside 64 bits. "-2147483649" is clamped to
    // 2147483648 and negated to INT32_MIN; without the sign it becomes INT32_MAX.
    for (; IsDigit(*p) && magnitude < kLimit; ++p) magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > kLimit) magnitude = kLimit;
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(value);
}

bool ParseWholeFloat(const char* text, float* value) {
    const char* end = DecimalNumberEnd(text);
    if (end == text || *end != '\0') return false;
    *value = ParseFloatArgument(text);
    return true;
}

bool ParseWholeInt(const char* text, int32_t* value) {
    const char* digits = text + (*text == '+' || *text == '-');
    const char* end = SkipDigits(digits);
    if (end == digits || *end != '\0') return false;
    int64_t magnitude = 0;
    for (const char* p = digits; p != end; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        // Checked after each digit, so that a long run cannot overflow; 2147483648 passes here
        // because it is valid when negative.
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    const int64_t signedValue = *text == '-' ? -magnitude : magnitude;
    if (signedValue > INT32_MAX || signedValue < INT32_MIN) return false;
    *value = static_cast<int32_t>(signedValue);
    return true;
}

bool ParseFlagArgument(const char* text) { return text[0] == '1'; }

// Reads argv[1] to argv[9] unchecked, so the caller must have counted them.
Arguments ParseArguments(const char* const* argv) {
    Arguments arguments;
    arguments.sigma = ParseFloatArgument(argv[1]);
    arguments.k = ParseFloatArgument(argv[2]);
    arguments.min = ParseIntArgument(argv[3]);
    arguments.input = argv[4];
    arguments.output = argv[5];
    arguments.smooth = ParseFlagArgument(argv[6]);
    arguments.merge = ParseFlagArgument(argv[7]);
    arguments.sort = argv[8];
    arguments.colour = ParseFlagArgument(argv[9]);
    return arguments;
}

}  // namespace tarvel
