/*
 * Builds the JSON as pieces of text and passes each to Put, whose exception stops the document at
 * the first write that fails. The head leaves the regions array open, the loop adds one object per
 * element of stats, and the tail closes both array and document. The stream stays the caller's: it
 * is neither flushed nor closed here.
 */
#include "driver/stats_json.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace tarvel {
namespace {

const char* JsonBool(bool value) { return value ? "true" : "false"; }

void Put(const std::string& text, std::FILE* out) {
    if (std::fputs(text.c_str(), out) == EOF) {
        throw std::runtime_error(std::string("cannot write: ") + std::strerror(errno));
    }
}

// A region's line; the sort names and numbers never need escaping.
std::string RegionJson(int32_t label, const RegionStats& s) {
    return "{\"label\": " + std::to_string(label) + ", \"size\": " + std::to_string(s.size) +
           ", \"bbox\": {\"left\": " + std::to_string(s.left) +
           ", \"top\": " + std::to_string(s.top) + ", \"right\": " + std::to_string(s.right) +
           ", \"bottom\": " + std::to_string(s.bottom) + "}, \"mean\": [" +
           std::to_string(s.mean[0]) + ", " + std::to_string(s.mean[1]) + ", " +
           std::to_string(s.mean[2]) + "]}";
}

}  // namespace

std::string ShortestFloatText(float value) {
    char text[32];
    // to_chars writes no terminating null, so the string's length must come from end.ptr. A value
    // of 0.5 gives "0.5", where std::to_string would give "0.500000".
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}

void WriteStatsJson(std::FILE* out, int32_t width, int32_t height, const NamedOptions& options,
                    bool colour, const std::vector<RegionStats>& stats) {
    const Arguments& run = options.run;
    const std::string head =
        "{\n  \"width\": " + std::to_string(width) + ",\n  \"height\": " + std::to_string(height) +
        ",\n  \"parameters\": {\"sigma\": " + ShortestFloatText(run.sigma) +
        ", \"k\": " + ShortestFloatText(run.k) + ", \"min\": " + std::to_string(run.min) +
        ", \"smooth\": " + JsonBool(run.smooth) + ", \"merge\": " + JsonBool(run.merge) +
        ", \"sort\": \"" + run.sort + "\", \"colour\": " + JsonBool(colour) +
        "},\n  \"region_count\": " + std::to_string(stats.size()) + ",\n  \"regions\": [";
    Put(head, out);
    for (std::size_t label = 0; label < stats.size(); ++label) {
        // The separator goes before each region, not after it, because JSON allows no comma after
        // the last element.
        Put(label == 0 ? "\n    " : ",\n    ", out);
        Put(RegionJson(static_cast<int32_t>(label), stats[label]), out);
    }
    // With no regions the bracket closes on the same line, giving an empty array "[]".
    Put(stats.empty() ? "]\n}\n" : "\n  ]\n}\n", out);
}

}  // namespace tarvel
