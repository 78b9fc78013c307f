// The whole segmentation written plainly, from plane loading to colouring, over the baselines of
// the single stages: the yardstick for the "Full" span of the optimised segmenters.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/baseline/segment_baseline.h"
#include "image/image.h"

namespace tarvel {

// Everything one run allocates, made before the run like a segmenter's constructor does: the
// core arrays, one plane per channel (1 gray, 3 colour) and the smoothing scratch when asked.
struct BaselineRun {
    BaselineRun(int32_t width, int32_t height, int32_t channels, bool doPreprocess,
                bool doPostprocess);

    BaselineSegment segment;
    std::vector<std::unique_ptr<ImageFloat>> planes;
    std::unique_ptr<ImageFloat> smoothScratch;
    bool doPreprocess;
    bool doPostprocess;
};

// Smooths every plane in place through the scratch plane, rows then columns.
void PreprocessBaseline(BaselineRun* run, float sigma);

// Load, smooth when asked, build the graph, sort by `sort`, merge, post-merge when asked and
// paint `out`: the stages of KeloSegmentGray::Run and KeloSegmentRgb::Run, without report lines.
void RunBaselineGray(BaselineRun* run, const ImageGray& source, ImageRgb* out, float sigma, float k,
                     int32_t min, const std::string& sort);
void RunBaselineRgb(BaselineRun* run, const ImageRgb& source, ImageRgb* out, float sigma, float k,
                    int32_t min, const std::string& sort);

}  // namespace tarvel
