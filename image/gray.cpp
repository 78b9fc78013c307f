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

// Row by row: the source may be a view of a caller's rows.
void CopyAsRgb(const ImageRgb& source, ImageRgb* out) {
    const std::size_t rowBytes = CheckedByteCount(source.width, 3);
    for (int32_t y = 0; y < source.height; ++y) std::memcpy(out->rows[y], source.rows[y], rowBytes);
}

void CopyAsRgb(const ImageGray& source, ImageRgb* out) {
    for (int32_t y = 0; y < source.height; ++y) {
        const uint8_t* in = source.rows[y];
        uint8_t* row = out->rows[y];
        for (int64_t x = 0; x < source.width; ++x)
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = in[x];
    }
}

}  // namespace tarvel
