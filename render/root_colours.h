// The picture the nine-argument command line writes: every region painted in a colour computed
// from the index of its root pixel.
#pragma once

#include "image/image.h"
#include "segment/forest.h"

namespace tarvel {

// Paints every pixel of `out` from its root's index c as (2c, 17(15 - c), 32c), each modulo 256,
// so at most 256 colours exist and unrelated regions may share one. `out` must have one pixel per
// element of `forest`, pixel (row, column) being element row * width + column.
void ColorRegions(const Forest& forest, ImageRgb* out);

// The same picture from dense labels: pixel p in the colour of roots[labels[p]].
void PaintRootColours(const int32_t* labels, const int32_t* roots, ImageRgb* out);

}  // namespace tarvel
