// PNG through libpng: the reader for every colour type and bit depth, and the writers of painted
// images (8-bit RGB) and label maps (16-bit gray).
//
// The reader expands a palette to RGB and gray of 1, 2 or 4 bits to 8 bits, scales 16-bit samples
// with ScaleSample, and drops or flattens alpha, also the alpha of a transparency chunk, as the
// caller's DecodeChoices say (image/decode_choices.h); gray stays gray, gray with alpha becomes
// gray, and RGB, RGBA and palette images become colour. Alpha below 255 somewhere gives a note.
// The orientation of an eXIf chunk before the image data (image/orientation.h) is applied when the
// choices ask; the rows of OpenPngRows are always as stored. Interlaced images are read pass by
// pass. The file must be whole: a truncated file, a critical chunk with a wrong CRC or a damaged
// data stream is refused, and so is what libpng calls a benign error (a chunk beyond its size
// limit, image data that goes on after the image). The ancillary chunks (text, colour profiles,
// suggested palettes, gamma) change nothing in the samples read here, so they are skipped unread
// (eXIf is read for its orientation, and never refused): a damaged or oversized one costs nothing,
// but any chunk beyond kLargestPngChunkBytes is refused before anything is allocated for it, and a
// stream that goes on without completing the image is refused (image/input_allowance.h). Size
// limits are the caller's `admit`; libpng's own width and height limits are lifted so that one
// rule decides.
//
// The writers compress with zlib level 1 (Z_BEST_SPEED) after the "sub" row filter alone: painted
// images and label maps are mostly long runs, which the fastest level already compresses well.
// Measured on a 3840 x 2160 painted output (make bench), libpng's adaptive choice among all five
// filters took about three times as long for the same size, and on the photograph itself 1.7
// times as long for 4% fewer bytes.
#pragma once

#include <cstdio>
#include <memory>

#include "image/decode_choices.h"
#include "image/decoded_image.h"
#include "image/image.h"
#include "image/row_source.h"

namespace tarvel {

// A caller's block of width * height values, row 0 first, each to be written as one 16-bit gray
// sample (a label map); the writers refuse values outside 0..65535.
struct Gray16View {
    const int32_t* values = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

// The largest chunk other than IDAT that the reader accepts, and so the most libpng may allocate
// to hold one: far above any real palette, text or colour profile.
constexpr int64_t kLargestPngChunkBytes = int64_t{8} << 20;

// What libpng holds beside its row buffers, counted in a header's decoderBytes: one chunk of
// kLargestPngChunkBytes at most, and its inflater's state and 32 KiB window.
constexpr int64_t kPngLibraryBytes = kLargestPngChunkBytes + (int64_t{64} << 10);

// Reads a PNG image from `in`, positioned at its signature. `admit` (may be empty) sees the header
// before anything of the image's size is allocated. Throws image_error "PNG: <libpng's reason>",
// or "cannot read: <the system's reason>".
// `choices` says what is done with alpha and orientation; the form without them drops alpha and
// keeps the stored order.
DecodedImage ReadPng(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices);
inline DecodedImage ReadPng(std::FILE* in, const ImageSizeCheck& admit) {
    return ReadPng(in, admit, DecodeChoices());
}

// The rows of the PNG on `in`, positioned at its signature, decoded one at a time with the same
// transformations and limits as ReadPng (image/row_source.h). An interlaced image is refused.
std::unique_ptr<RowSource> OpenPngRows(std::FILE* in,
                                       const DecodeChoices& choices = DecodeChoices());

// Writes `image` as an 8-bit RGB PNG and flushes `out`. Throws image_error "cannot write: ..."
// when the stream fails, or "PNG: ..." when libpng refuses (an empty image).
void WritePng(const ImageRgb& image, std::FILE* out);

// Writes `image` as a 16-bit gray PNG and flushes `out`. Throws image_error for a value outside
// 0..65535, before writing anything, and as WritePng does.
void WritePngGray16(const Gray16View& image, std::FILE* out);

}  // namespace tarvel
