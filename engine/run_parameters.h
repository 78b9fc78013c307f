// The parameters of one segmentation, as every engine takes them. They are made once, from the
// library's Options (PlanRun, api/engine.h) or from the nine positional arguments, and every
// engine's plan holds them; the defaults are Options' own.
#pragma once

#include <cstdint>
#include <string>

namespace tarvel {

struct RunParameters {
    float sigma = 0.0f;
    float k = 0.0f;
    int32_t min = 0;
    bool smooth = false;
    bool merge = false;
    // Any text: "s" and "csr" select their sorts, everything else the truncating counting sort
    // (SelectEdgeSort, engine/edge_sort.h).
    std::string sort;
    bool colour = false;  // the colour segmenter, else the luminance one
};

}  // namespace tarvel
