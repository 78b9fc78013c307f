// The picture the nine-argument command line writes: every region painted in a colour computed
// from the index of its root pixel.
#pragma once

#include <cstdint>

#include "engine/forest.h"
#include "image/image.h"

namespace tarvel {

// The colour of a region whose root is pixel `root`, into pixel[0 .. 2]. Unsigned arithmetic
// keeps the low 8 bits of the two's-complement products without overflowing for large indices.
inline void PaintRoot(int64_t root, uint8_t* pixel) {
    const auto c = static_cast<uint32_t>(root);
    pixel[0] = static_cast<uint8_t>(2u * c);
    pixel[1] = static_cast<uint8_t>(17u * (15u - c));
    pixel[2] = static_cast<uint8_t>(32u * c);
}

// Paints every pixel of `out` from its root's index c as (2c, 17(15 - c), 32c), each modulo 256,
// so at most 256 colours exist and unrelated regions may share one. `out` must have one pixel per
// element of `forest`, pixel (row, column) being element row * width + column.
void ColorRegions(const Forest& forest, ImageRgb* out);

// The same picture from dense labels: pixel p in the colour of roots[labels[p]].
void PaintRootColours(const int32_t* labels, const int32_t* roots, ImageRgb* out);

}  // namespace tarvel
