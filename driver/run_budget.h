// What a run can take on: the image sizes the segmenters handle and the memory a run needs.
#pragma once

#include <cstdint>
#include <string>

namespace tarvel {

// Why a width x height image cannot be segmented, or empty when it can: both sides must be at
// least 1, and the pixel and edge counts must fit a 32-bit signed integer. The sides are 64-bit so
// that a caller holding larger sides (an array's shape) gets the same reason.
std::string UnsupportedSizeReason(int64_t width, int64_t height);

// Bytes of every array a run allocates: the input and output images, the gray image (gray path),
// the planes, the smoothing scratch and mask (with smoothing), both edge arrays, the thresholds,
// the forest and the histogram. Requires a supported size.
int64_t EstimateRunBytes(int32_t width, int32_t height, bool isRgb, bool doPreprocess, float sigma);

// Why the machine cannot give a run the memory EstimateRunBytes says it needs ("not enough memory:
// a WxH image needs about N MiB, M MiB available"), or empty when it can or nothing is known of
// the memory available. Requires a supported size.
std::string MemoryShortfallReason(int32_t width, int32_t height, bool isRgb, bool doPreprocess,
                                  float sigma);

}  // namespace tarvel
