// The parameters: their one table, their one validation, and the conversions the segmenters take.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "api/engine.h"
#include "smooth/gauss_mask.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// The accepted ranges, in the words every front end prints after the refused value.
const char kNumberRange[] = "a finite decimal number of at least 0, such as 0.8 or 300";
const char kMinRange[] = "a whole number from 0 to 2147483647";
const char kThreadsRange[] = "a whole number from 0 to 2147483647";
const char kSortRange[] = "s, csr or csf";
// The largest memory size, 2^62 bytes: more than any machine has.
const double kLargestMemorySize = 0x1p62;
const char kMemoryRange[] =
    "a size of at least 1 byte, such as 512M or 16G (bytes, or K, M, G or T: powers of 1024)";

// The shortest text that reads back as `value`.
std::string NumberText(double value) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// A sigma or k: finite, at least 0, and finite once narrowed to the float the segmenters use.
void CheckNumber(const char* parameter, double value) {
    if (!std::isfinite(value) || value < 0.0 || !std::isfinite(NarrowToFloat(value))) {
        throw invalid_argument(parameter, NumberText(value),
                               std::string("expected ") + kNumberRange);
    }
}

}  // namespace

invalid_argument::invalid_argument(const std::string& parameter, const std::string& value,
                                   const std::string& reason, const std::string& separator)
    : std::invalid_argument(parameter + " " + value + separator + reason),
      parameter_(parameter),
      value_(value),
      reason_(reason),
      separator_(separator) {}

std::string invalid_argument::Describe(const std::string& name, const std::string& value) const {
    return name + " " + value + separator_ + reason_;
}

const std::vector<OptionInfo>& OptionTable() {
    // The defaults are Options' member initialisers, written as the command line reads them; a
    // test holds the two together.
    static const std::vector<OptionInfo> table = {
        {"sigma", "sigma", "number", "0.5", kNumberRange, "width of the Gaussian smoothing first"},
        {"k", "k", "number", "500", kNumberRange, "merge constant: larger mostly gives fewer, larger regions"},
        {"min", "min_size", "whole number", "20", kMinRange,
         "merge regions of fewer than N pixels into a neighbour"},
        {"smooth", "smooth", "switch", "on", "on or off", "smooth first"},
        {"merge", "merge_small", "switch", "on", "on or off", "merge the small regions"},
        {"sort", "sort", "choice", "csr", kSortRange,
         "edge sort: comparison, counting with rounded or truncated bins"},
        {"threads", "threads", "whole number", "OMP_NUM_THREADS, else every processor",
         kThreadsRange, "threads to run"},
        {"memory", "memory", "size", "what the machine offers", kMemoryRange,
         "memory the run may take"},
    };
    return table;
}

const char* SortName(Sort sort) {
    switch (sort) {
        case Sort::kComparison:
            return "s";
        case Sort::kCountingRound:
            return "csr";
        case Sort::kCountingFloor:
            break;
    }
    return "csf";
}

Sort SortNamed(const std::string& name) {
    for (Sort sort : {Sort::kComparison, Sort::kCountingRound, Sort::kCountingFloor}) {
        if (name == SortName(sort)) return sort;
    }
    throw invalid_argument("sort", name, std::string("expected ") + kSortRange);
}

int64_t MemorySizeNamed(const std::string& text) {
    // Digits with at most one point among them, then the unit; strtod alone would also take signs,
    // blanks, exponents and hexadecimal.
    const std::size_t end = text.find_first_not_of("0123456789.");
    const std::string number = text.substr(0, end);
    std::string unit = end == std::string::npos ? "" : text.substr(end);
    for (char& letter : unit)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const char* const units[] = {"", "K", "M", "G", "T"};
    int power = -1;
    for (int p = 0; p < 5; ++p) {
        const std::string name = units[p];
        if (unit == name || unit == name + "B" || (p > 0 && unit == name + "IB")) power = p;
    }
    const bool readable =
        power >= 0 && !number.empty() && number != "." && number.find('.') == number.rfind('.');
    const double bytes =
        readable ? std::strtod(number.c_str(), nullptr) * std::ldexp(1.0, 10 * power) : 0.0;
    if (!(bytes >= 1.0))
        throw invalid_argument("memory", text, std::string("expected ") + kMemoryRange);
    // No machine has 2^62 bytes: a larger size (however many digits) asks for all the machine
    // offers, to which every budget is held, and the conversion stays defined.
    return static_cast<int64_t>(std::min(bytes, kLargestMemorySize));
}

const char* PaintName(Paint paint) {
    switch (paint) {
        case Paint::kIndex:
            return "index";
        case Paint::kMean:
            return "mean";
        case Paint::kBoundaries:
            return "boundaries";
        case Paint::kRandom:
            break;
    }
    return "random";
}

Paint PaintNamed(const std::string& name) {
    const Paint paints[] = {Paint::kIndex, Paint::kMean, Paint::kBoundaries, Paint::kRandom};
    std::string accepted = "expected ";
    for (std::size_t i = 0; i < std::size(paints); ++i) {
        if (name == PaintName(paints[i])) return paints[i];
        accepted += (i == 0 ? "" : i + 1 == std::size(paints) ? " or " : ", ");
        accepted += PaintName(paints[i]);
    }
    throw invalid_argument("paint", name, accepted);
}

void ValidateOptions(const Options& options) {
    CheckNumber("sigma", options.sigma);
    CheckNumber("k", options.k);
    if (options.min < 0 || options.min > INT32_MAX) {
        throw invalid_argument("min", std::to_string(options.min),
                               std::string("expected ") + kMinRange);
    }
    if (options.threads < 0 || options.threads > INT32_MAX) {
        throw invalid_argument("threads", std::to_string(options.threads),
                               std::string("expected ") + kThreadsRange);
    }
    if (options.memory < 0) {
        throw invalid_argument("memory", std::to_string(options.memory),
                               std::string("expected ") + kMemoryRange);
    }
    SortName(options.sort);
    if (options.smooth && !GaussMaskFits(NarrowToFloat(options.sigma))) {
        throw invalid_argument("sigma", NumberText(options.sigma), "cannot be used for smoothing",
                               " ");
    }
}

float NarrowToFloat(double value) {
    // Halfway between FLT_MAX and the next power of two: from here on the nearest float is inf.
    const double kOverflow = 0x1.ffffffp127;
    if (std::fabs(value) >= kOverflow) return std::signbit(value) ? -INFINITY : INFINITY;
    return static_cast<float>(value);
}

RunParameters ParametersFor(const Options& options, bool imageColour) {
    RunParameters parameters;
    parameters.sigma = NarrowToFloat(options.sigma);
    parameters.k = NarrowToFloat(options.k);
    parameters.min = static_cast<int32_t>(options.min);
    parameters.smooth = options.smooth;
    parameters.merge = options.merge;
    parameters.sort = SortName(options.sort);
    parameters.colour =
        options.colour == Colour::kAuto ? imageColour : options.colour == Colour::kColour;
    return parameters;
}

RunPlan PlanRun(const Options& options, bool imageColour) {
    return RunPlan{ParametersFor(options, imageColour), MergeEngine::Automatic};
}

}  // namespace tarvel
