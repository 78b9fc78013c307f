// The one entry point that reads an image of any format tarvel knows, recognised by its content,
// never by the file name: PNM (P2, P3, P5, P6; image/pnm.h), PNG (image/png.h), JPEG
// (image/jpeg.h) and TIFF (image/tiff.h).
//
// The first byte decides: 0x89 begins a PNG signature, 0xFF a JPEG start-of-image marker, 'I' or
// 'M' a TIFF byte-order mark, and anything else is read as PNM, whose header may begin with
// whitespace or a comment. Gray sources
// stay gray, colour ones colour, and every sample is brought to 0..255 by ScaleSample.
#pragma once

#include <cstdio>
#include <string>

#include "image/decode_choices.h"
#include "image/decoded_image.h"

namespace tarvel {

// The formats above, as the refusal of any other content lists them.
constexpr char kFormatsRead[] = "PNM (P2, P3, P5, P6), PNG, JPEG or TIFF";

// Reads the image that `in` holds from its current position. `admit` (may be empty) sees the
// header before anything of the image's size is allocated and refuses by throwing. `choices`
// says what is done with alpha and orientation (image/decode_choices.h); the form without them
// drops alpha and keeps the stored order. A positive `memoryLimit` also bounds what a reader
// holds before the header is known (a TIFF on a stream that cannot seek, read whole first).
// Throws image_error with the reason ("the file is empty", a format's reason, "cannot read:
// ...").
DecodedImage DecodeImage(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices,
                         int64_t memoryLimit = 0);
inline DecodedImage DecodeImage(std::FILE* in, const ImageSizeCheck& admit) {
    return DecodeImage(in, admit, DecodeChoices(), 0);
}

// Opens `path` and reads it with the stream form (a front end that takes "-" for standard input
// passes stdin to the stream form itself). A file that cannot be
// opened throws image_error "cannot open: <the system's reason>".
DecodedImage DecodeImage(const std::string& path, const ImageSizeCheck& admit,
                         const DecodeChoices& choices = DecodeChoices());

}  // namespace tarvel
