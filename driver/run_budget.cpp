/*
 * Computes, from the image size and the options, whether an image can be segmented and how many
 * bytes its run needs. The named form's estimate builds on the basic one, and the sums are kept in
 * 64 bits. A size should pass UnsupportedSizeReason before it reaches an estimate.
 */
#include "driver/run_budget.h"

#include "graph/kelo_segment_gray.h"
#include "graph/kelo_segment_rgb.h"
#include "image/image.h"
#include "segment/kelo_segment.h"
#include "segment/region_labels.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

std::string SizeText(int32_t width, int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

std::string UnsupportedSizeReason(int32_t width, int32_t height) {
    if (width < 1 || height < 1) {
        return "unsupported image size " + SizeText(width, height) +
               ": width and height must be at least 1";
    }
    // Widened before the multiplication: 65536 x 65536 is 4294967296, which a 32-bit product could
    // not hold. That size is refused, while 40000 x 50000, or 2000000000 pixels, passes the pixel
    // test and goes on to have its edges counted.
    int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels > INT32_MAX || KeloSegment::EdgeCountFor(width, height) > INT32_MAX) {
        return "unsupported image size " + SizeText(width, height) +
               ": more than 2147483647 pixels or graph edges";
    }
    return "";
}

int64_t EstimateRunBytes(int32_t width, int32_t height, bool isRgb, bool doPreprocess,
                         float sigma) {
    int64_t bytes = 2 * ImageRgb::BytesFor(width, height);  // input and output
    if (isRgb) {
        bytes += KeloSegmentRgb::BytesFor(width, height, doPreprocess);
    } else {
        bytes += ImageGray::BytesFor(width, height) +
                 KeloSegmentGray::BytesFor(width, height, doPreprocess);
    }
    // The mask's size is asked for just when the sigma has a mask that fits; another sigma adds
    // nothing.
    if (doPreprocess && GaussMaskFits(sigma)) bytes += GaussMaskBytes(sigma);
    return bytes;
}

int64_t EstimateNamedRunBytes(int32_t width, int32_t height, bool inputColour, bool isRgb,
                              bool doPreprocess, float sigma, bool numbersRegions) {
    int64_t bytes = EstimateRunBytes(width, height, isRgb, doPreprocess, sigma);
    if (!inputColour && isRgb) bytes += ImageGray::BytesFor(width, height);
    if (numbersRegions) bytes += LabelRegionsBytesFor(static_cast<int64_t>(width) * height);
    return bytes;
}

}  // namespace tarvel
