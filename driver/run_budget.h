// What a run can take on: the image sizes the segmenters handle and the memory a run needs.
#pragma once

#include <cstdint>
#include <string>

namespace tarvel {

// Why a width x height image cannot be segmented, or empty when it can: both sides must be at
// least 1, and the pixel and edge counts must fit a 32-bit signed integer.
std::string UnsupportedSizeReason(int32_t width, int32_t height);

// Bytes of every array a run allocates: the input and output images, the gray image (gray path),
// the planes, the smoothing scratch and mask (with smoothing), both edge arrays, the thresholds,
// the forest and the histogram. Requires a supported size.
int64_t EstimateRunBytes(int32_t width, int32_t height, bool isRgb, bool doPreprocess, float sigma);

// The same for a run of the named form: EstimateRunBytes, plus the gray input a colour run copies
// into colour, plus the labels and their table when the run numbers its regions. The statistics
// and the mean or boundary pictures are made after the segmenter's arrays are released, which
// are larger than anything they need. Requires a supported size.
int64_t EstimateNamedRunBytes(int32_t width, int32_t height, bool inputColour, bool isRgb,
                              bool doPreprocess, float sigma, bool numbersRegions);

}  // namespace tarvel
