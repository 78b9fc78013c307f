#include "driver/run_budget.h"

#include "graph/kelo_segment_gray.h"
#include "graph/kelo_segment_rgb.h"
#include "image/image.h"
#include "platform/memory.h"
#include "segment/kelo_segment.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

std::string SizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string Mebibytes(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

std::string UnsupportedSizeReason(int64_t width, int64_t height) {
    if (width < 1 || height < 1) {
        return "unsupported image size " + SizeText(width, height) +
               ": width and height must be at least 1";
    }
    // Past the first test both sides fit 32 bits, as EdgeCountFor requires; and a side beyond
    // 32 bits makes the product pass INT32_MAX whatever the other side is.
    bool bigSide = width > INT32_MAX || height > INT32_MAX;
    if (bigSide || width * height > INT32_MAX ||
        KeloSegment::EdgeCountFor(static_cast<int32_t>(width), static_cast<int32_t>(height)) >
            INT32_MAX) {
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
    if (doPreprocess && GaussMaskFits(sigma)) bytes += GaussMaskBytes(sigma);
    return bytes;
}

std::string MemoryShortfallReason(int32_t width, int32_t height, bool isRgb, bool doPreprocess,
                                  float sigma) {
    int64_t needed = EstimateRunBytes(width, height, isRgb, doPreprocess, sigma);
    int64_t available = AvailableMemoryBytes();
    if (available < 0 || needed <= available) return "";
    return "not enough memory: a " + SizeText(width, height) + " image needs about " +
           Mebibytes(needed) + " MiB, " + Mebibytes(available) + " MiB available";
}

}  // namespace tarvel
