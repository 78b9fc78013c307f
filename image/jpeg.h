// JPEG through libjpeg-turbo: gray and colour, baseline and progressive.
//
// A one-component image stays gray; YCbCr and RGB images become RGB, with the library's default
// decoding (the accurate integer transform and smooth chroma upsampling), so the pixels are those
// that other libjpeg-based converters give. CMYK and YCCK images are refused. Any warning of the
// library (a truncated file, damaged entropy data, data between markers) ends the read as an
// error, so a damaged file is never segmented half grey. Size limits are the caller's `admit`.
// The orientation of the first Exif APP1 segment (image/orientation.h) is applied when the
// caller's DecodeChoices ask; the rows of OpenJpegRows are always as stored.
#pragma once

#include <cstdio>
#include <memory>

#include "image/decode_choices.h"
#include "image/decoded_image.h"
#include "image/row_source.h"

namespace tarvel {

// Reads a JPEG image from `in`, positioned at its first marker. `admit` (may be empty) sees the
// header before anything of the image's size is allocated; its decoderBytes count the
// coefficients that a progressive or multi-scan image keeps whole. Throws image_error
// "JPEG: <libjpeg's reason>" or a reason of its own for an unsupported colour space.
// `choices` says whether the image is turned; the form without them keeps the stored order.
DecodedImage ReadJpeg(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices);
inline DecodedImage ReadJpeg(std::FILE* in, const ImageSizeCheck& admit) {
    return ReadJpeg(in, admit, DecodeChoices());
}

// The rows of the JPEG on `in`, positioned at its first marker, decoded one at a time with the
// same settings as ReadJpeg (image/row_source.h). A progressive or multi-scan image holds its
// coefficients whole, counted in the layout's decoderBytes.
std::unique_ptr<RowSource> OpenJpegRows(std::FILE* in);

}  // namespace tarvel
