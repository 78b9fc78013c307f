// The segmenter core written plainly: the arrays of one run in ordinary heap blocks, and the
// counting sorts, the two merges and the colouring as straightforward loops. The benchmark times
// the optimised KeloSegment stages against these, and the tests prove both leave the same bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/edge_sort.h"
#include "engine/kelo_segment.h"
#include "image/image.h"

namespace tarvel {

// The fields of KeloSegment that the sorts, the merges and the colouring use, allocated with
// array new and left uninitialised, as the straightforward pipeline has them.
struct BaselineSegment {
    // `binCount` as the channel segmenter sets it: 255002 (gray) or 441674 (colour).
    BaselineSegment(int32_t width, int32_t height, int32_t binCount);

    int32_t width;
    int32_t height;
    int32_t edgeCount;
    int32_t binCount;
    int32_t sortPrecision = 3;
    int32_t componentCount = 0;
    std::unique_ptr<Edge[]> edges;
    std::unique_ptr<Edge[]> edgesScratch;
    std::unique_ptr<int32_t[]> histogram;  // zero-filled
    std::unique_ptr<float[]> thresholds;
    std::unique_ptr<SetElement[]> elements;  // singletons after construction
};

// The bin counts of the two channel segmenters.
constexpr int32_t kGrayBinCount = 255002;
constexpr int32_t kColourBinCount = 441674;

void InitForestBaseline(BaselineSegment* segment);
void SortEdgesBaseline(BaselineSegment* segment, EdgeSort method);
void MergeRegionsBaseline(BaselineSegment* segment, float k);
void PostProcessBaseline(BaselineSegment* segment, int32_t min);
void ColorRegionsBaseline(BaselineSegment* segment, ImageRgb* out);

}  // namespace tarvel
