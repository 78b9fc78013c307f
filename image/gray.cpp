#include "image/gray.h"

#include <cstring>

#include "platform/memory.h"

namespace tarvel {

ImageGray* ToGray(const ImageRgb& source) {
    ImageGray* gray = new ImageGray(source.width, source.height, "gray image");
    for (int32_t y = 0; y < source.height; ++y) {
        const uint8_t* in = source.rows[y];
        uint8_t* out = gray->rows[y];
        // A 64-bit column keeps 3 * x from overflowing on a very wide single row.
        for (int64_t x = 0; x < source.width; ++x) out[x] = GrayOf(in + 3 * x);
    }
    return gray;
}

void CopyAsRgb(const ImageRgb& source, ImageRgb* out) {
    const int64_t pixels = static_cast<int64_t>(source.width) * source.height;
    std::memcpy(out->data, source.data, CheckedByteCount(pixels, 3));
}

void CopyAsRgb(const ImageGray& source, ImageRgb* out) {
    const int64_t pixels = static_cast<int64_t>(source.width) * source.height;
    for (int64_t p = 0; p < pixels; ++p) {
        out->data[3 * p] = out->data[3 * p + 1] = out->data[3 * p + 2] = source.data[p];
    }
}

}  // namespace tarvel
