// Luminance conversion of the colour input for the gray segmenter.
#pragma once

#include "image/image.h"

namespace tarvel {

// A new ImageGray of the source's size, owned by the caller: each pixel is
// trunc((G * 0.587 + R * 0.299) + B * 0.114), evaluated in double in exactly that grouping.
ImageGray* ToGray(const ImageRgb& source);

}  // namespace tarvel
