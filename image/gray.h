// Luminance conversion of the colour input for the gray segmenter.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace tarvel {

// The gray value of an RGB pixel: trunc((G * 0.587 + R * 0.299) + B * 0.114), evaluated in double
// in exactly that grouping. The grouping decides the byte: truncation after rounding in double
// turns some whole-number sums into the integer below, e.g. (128, 128, 128) into 127.
inline uint8_t GrayOf(const uint8_t* rgb) {
    const double red = rgb[0];
    const double green = rgb[1];
    const double blue = rgb[2];
    const double partial = green * 0.587 + red * 0.299;
    const double sum = partial + blue * 0.114;
    return static_cast<uint8_t>(static_cast<int>(sum));
}

// A new ImageGray of the source's size, owned by the caller, each pixel GrayOf the source's.
ImageGray* ToGray(const ImageRgb& source);

// Copies `source` into `out`, of the same size: a colour source as it stands, a gray one as gray
// RGB pixels (v, v, v).
void CopyAsRgb(const ImageRgb& source, ImageRgb* out);
void CopyAsRgb(const ImageGray& source, ImageRgb* out);

}  // namespace tarvel
