// Luminance conversion of the colour input for the gray segmenter.
#pragma once

#include "image/image.h"

namespace tarvel {

// A new ImageGray of the source's size, owned by the caller: each pixel is
// trunc((G * 0.587 + R * 0.299) + B * 0.114), evaluated in double in exactly that grouping.
ImageGray* ToGray(const ImageRgb& source);

// Copies `source` into `out`, of the same size: a colour source as it stands, a gray one as gray
// RGB pixels (v, v, v).
void CopyAsRgb(const ImageRgb& source, ImageRgb* out);
void CopyAsRgb(const ImageGray& source, ImageRgb* out);

}  // namespace tarvel
