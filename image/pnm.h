// The PNM family's reader: gray PGM and colour PPM, binary (P5, P6) and plain ASCII (P2, P3), with
// any maximum value from 1 to 65535. (Binary PPM output is image/ppm.h; 16-bit PGM label maps are
// render/label_maps.h.)
//
// The header is read token by token with the P6 reader's own functions in image/ppm.h (comments,
// one discarded character after the maximum value, the 255-character limits), and a binary 8-bit
// raster with its ReadByteRaster. Binary samples are
// one byte each up to a maximum value of 255 and two bytes, most significant first, above it;
// plain samples are decimal numbers separated by whitespace. Every sample goes through
// ScaleSample, and a sample above the maximum value is refused.
//
// A binary raster shorter than announced keeps the P6 reader's rule: the pixels it does not reach
// are black and the RasterCount says how many bytes arrived. A plain raster that ends early is
// refused.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "image/decoded_image.h"
#include "image/row_source.h"
#include "image/window_reader.h"

namespace tarvel {

// Reads a P2, P3, P5 or P6 image from `in`, positioned at its first byte. `admit` (may be empty)
// sees the header before the raster is allocated. Throws image_error with the reason.
DecodedImage ReadPnm(std::FILE* in, const ImageSizeCheck& admit);

// The rows of the PNM on `in`, positioned at its first byte, read in order (image/row_source.h).
std::unique_ptr<RowSource> OpenPnmRows(std::FILE* in);

// The window reader of the PNM on `in` (image/window_reader.h), positioned at its first byte:
// kAnyWindow for a binary raster on a stream that can seek, kForwardRows over OpenPnmRows
// otherwise (decoding `in` again from its start when a window goes back, when `rewindable`).
// Throws image_error without the name, which the caller adds.
std::unique_ptr<WindowReader> OpenPnmWindows(std::FILE* in, const std::string& name,
                                             bool rewindable, const WindowReaderOptions& options);

}  // namespace tarvel
