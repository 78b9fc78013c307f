// TIFF through libtiff: the reader of gray, palette and RGB images of 1 to 16 bits a sample, and
// the writers of painted images (8-bit RGB) and label maps (16- or 32-bit unsigned gray).
//
// The reader takes the first image (directory) of the file; further pages are not read, and a
// note says how many there were. It reads strips or tiles, contiguous or separate planes, classic
// TIFF or BigTIFF, in the compressions listed in tiff.cpp (kReadCompressions); any other is
// refused by name. Gray (min-is-black or min-is-white) stays gray, RGB and palette images become
// colour, a first extra sample that is alpha is dropped or flattened as the caller's
// DecodeChoices say (image/decode_choices.h), further extra samples are not read (a note says
// which bands were), the Orientation tag is applied when the choices ask, and every sample is
// scaled with ScaleSample from its bit depth's maximum, as PNG's 16-bit samples are. A palette
// whose entries all stay below 256 is taken as 8-bit, as some writers store it. JPEG-compressed
// YCbCr comes out as RGB through libtiff's own conversion, when its samples lie together.
// Refused: other photometric interpretations (CMYK, CIE L*a*b*, LogLuv, uncompressed YCbCr),
// JPEG YCbCr in separate planes, signed or floating-point samples, more than 16 bits a sample.
// Size limits are the caller's `admit`, which sees the decoder's block buffers before anything
// of the image's size is allocated. libtiff's errors end the read as image_error "TIFF:
// <libtiff's message>"; its warnings (unknown tags and the like) are ignored, but for those of
// damage (image/tiff_codec.h, MeansDamage), which end it as "TIFF: the file is damaged:
// <libtiff's message>". Nothing is printed: libtiff's handlers are set for each file, not for the
// process.
//
// libtiff seeks freely, so a stream that cannot seek (a pipe) is read whole into memory first, up
// to kMostBufferedTiffBytes; admit sees those bytes among the decoder's.
//
// The writers compress with Deflate at level 1 after the horizontal predictor, the same choice as
// the PNG writer's zlib level 1 after the "sub" filter, in strips of about 64 KiB; files beyond
// 2 GiB of samples are written as BigTIFF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image/decode_choices.h"
#include "image/decoded_image.h"
#include "image/image.h"
#include "image/window_reader.h"

namespace tarvel {

// The largest TIFF read from a stream that cannot seek: it is held in memory before its header is
// known, so this bounds what an endless pipe can cost.
constexpr int64_t kMostBufferedTiffBytes = int64_t{1} << 30;

// Reads the first image of a TIFF file from `in`, positioned at its byte-order mark ("II" or
// "MM"); offsets in the file count from there. `admit` (may be empty) sees the header before
// anything of the image's size is allocated. `choices` says what is done with alpha and
// orientation. A stream that cannot seek is held in memory up to `memoryLimit` bytes when that is
// positive and below kMostBufferedTiffBytes. Throws image_error "TIFF: <reason>", or "cannot
// read: <the system's reason>".
DecodedImage ReadTiffWithin(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices,
                            int64_t memoryLimit);

// ReadTiffWithin with the stream held up to kMostBufferedTiffBytes; the form without choices
// drops alpha and keeps the stored order.
inline DecodedImage ReadTiff(std::FILE* in, const ImageSizeCheck& admit,
                             const DecodeChoices& choices) {
    return ReadTiffWithin(in, admit, choices, 0);
}
inline DecodedImage ReadTiff(std::FILE* in, const ImageSizeCheck& admit) {
    return ReadTiffWithin(in, admit, DecodeChoices(), 0);
}

// The window reader of the TIFF file on `in` (image/window_reader.h), positioned at its byte-order
// mark; `in` must be able to seek and outlive the reader. Reads the first directory only, and
// never turns it: layout().orientation says how it is to be shown. Throws image_error as ReadTiff
// does, without the name, which the caller adds.
std::unique_ptr<WindowReader> OpenTiffWindows(std::FILE* in, const std::string& name,
                                              const DecodeChoices& choices = DecodeChoices());

// Writes `image` as an 8-bit RGB TIFF and flushes `out`. Throws image_error "cannot write: ..."
// when the stream fails, or "TIFF: ..." when libtiff refuses.
void WriteTiff(const ImageRgb& image, std::FILE* out);

// Writes width * height `values` (row 0 first) as a gray TIFF of unsigned `bits`-bit samples, 16
// or 32, and flushes `out`. Throws image_error for a value that does not fit, before writing
// anything, and as WriteTiff does.
void WriteTiffGray(const int32_t* values, int32_t width, int32_t height, int bits, std::FILE* out);

}  // namespace tarvel
