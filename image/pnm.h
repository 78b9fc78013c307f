// The PNM family: gray PGM and colour PPM, binary (P5, P6) and plain ASCII (P2, P3), with any
// maximum value from 1 to 65535; and the 16-bit PGM writer for label maps.
//
// The header is read token by token exactly as the P6 reader in image/ppm.h reads it (comments,
// one discarded character after the maximum value, the 255-character limits). Binary samples are
// one byte each up to a maximum value of 255 and two bytes, most significant first, above it;
// plain samples are decimal numbers separated by whitespace. Every sample goes through
// ScaleSample, and a sample above the maximum value is refused.
//
// A binary raster shorter than announced keeps the P6 reader's rule: the pixels it does not reach
// are black and the RasterCount says how many bytes arrived. A plain raster that ends early is
// refused.
#pragma once

#include <cstdio>

#include "image/decoded_image.h"
#include "image/image.h"

namespace tarvel {

// Reads a P2, P3, P5 or P6 image from `in`, positioned at its first byte. `admit` (may be empty)
// sees the header before the raster is allocated. Throws image_error with the reason.
DecodedImage ReadPnm(std::FILE* in, const ImageSizeCheck& admit);

// Writes `image` as a binary PGM of maximum value 65535 ("P5\n<w> <h>\n65535\n", two bytes a
// sample, most significant first) and flushes `out`. Throws image_error for a value outside
// 0..65535, before writing anything, and for a failed write.
void WritePgm16(const Gray16View& image, std::FILE* out);

}  // namespace tarvel
