// The JPEG writer of painted images, through libjpeg-turbo: baseline YCbCr without chroma
// subsampling (4:4:4), the library's default (accurate integer) transform and Huffman tables
// optimised for the image.
#pragma once

#include <cstdio>

#include "image/image.h"

namespace tarvel {

// Writes `image` as an RGB JPEG of `quality` (1..100) and flushes `out`. Throws image_error
// "cannot write: ..." when the stream fails, or "JPEG: ..." when libjpeg refuses (an empty image,
// a quality outside 1..100).
void WriteJpeg(const ImageRgb& image, int quality, std::FILE* out);

}  // namespace tarvel
