// The nine positional arguments of a run and their conversion.
#pragma once

#include <cstdint>
#include <string>

#include "engine/run_parameters.h"

namespace tarvel {

constexpr int kArgumentCount = 9;

// The segmentation's parameters, with doPreprocess, doPostprocess and isRgb as smooth, merge and
// colour, and the two files.
struct Arguments : RunParameters {
    std::string input;
    std::string output;
};

// Converts argv[1] .. argv[9]: sigma k min input output doPreprocess doPostprocess sort isRgb.
Arguments ParseArguments(const char* const* argv);

// Like atof: leading whitespace skipped, the longest prefix that is a decimal number (optional
// sign, fraction and exponent) converted, the rest ignored, 0 without such a prefix; then
// narrowed to float by NarrowToFloat (api/engine.h), where values beyond the float range become
// infinite.
float ParseFloatArgument(const char* text);

// Like atoi: leading whitespace skipped, an optionally signed run of decimal digits converted,
// the rest ignored, 0 without digits; values beyond the 32-bit range saturate.
int32_t ParseIntArgument(const char* text);

// The strict forms for named options: true when the whole text, with no blank before or after, is
// a decimal number, stored in `value` exactly as ParseFloatArgument would convert it; false (value
// untouched) otherwise.
bool ParseWholeFloat(const char* text, float* value);

// True when the whole text is an optionally signed run of decimal digits whose value fits a 32-bit
// signed integer, stored in `value`.
bool ParseWholeInt(const char* text, int32_t* value);

// True exactly when the text starts with "1".
bool ParseFlagArgument(const char* text);

}  // namespace tarvel
