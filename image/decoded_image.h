// What every image reader hands back, and what it tells its caller before allocating.
//
// A reader keeps a gray source gray (one byte per pixel) and a colour source colour (three), and
// brings every sample to 0..255 with ScaleSample. Alpha and transparency are dropped or
// flattened (image/decode_choices.h); colour profiles are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"

namespace tarvel {

enum class ImageFormat { kPnm, kPng, kJpeg, kTiff };

// The header facts a reader knows before it allocates anything of the image's size.
struct ImageHeader {
    int32_t width = 0;
    int32_t height = 0;
    bool colour = false;
    // Memory the decoder itself needs beside the decoded image: row buffers, a whole 16-bit
    // raster for an interlaced PNG, the coefficients of a progressive JPEG, a TIFF's strip or tile,
    // the copy that turns an image (image/orientation.h).
    int64_t decoderBytes = 0;
    // The orientation the reader turns the image by; the sides above are the turned image's.
    int orientation = 1;
};

// Called with the header before the raster is allocated; it refuses the image by throwing. This
// is where unsupported sizes and the memory estimate belong: the readers take any size the
// format can declare.
using ImageSizeCheck = std::function<void(const ImageHeader& header)>;

// How much of the raster the file held, and what its header said of the samples. Binary PNM
// counts bytes and may be short or longer than announced; the other formats are read whole or
// refused, so there `read` equals `expected`.
struct RasterCount {
    int64_t read = 0;
    int64_t expected = 0;
    bool longer = false;     // more bytes followed the raster
    int32_t maxValue = 255;  // the header's maximum value
};

struct DecodedImage {
    std::unique_ptr<ImageRgb> rgb;    // the pixels of a colour source, else null
    std::unique_ptr<ImageGray> gray;  // the pixels of a gray source, else null
    bool colour = false;
    ImageFormat format = ImageFormat::kPnm;
    RasterCount raster;  // its maxValue is the source's largest sample value, 1..65535
    // What the caller should be told beside RasterNotes, naming no file: alpha that was not
    // fully opaque, pages or bands of the file that were not read.
    std::vector<std::string> notes;

    int32_t width() const { return colour ? rgb->width : gray->width; }
    int32_t height() const { return colour ? rgb->height : gray->height; }
    // The first of width * height * (colour ? 3 : 1) samples, row 0 first.
    uint8_t* samples() const { return colour ? rgb->data : gray->data; }
    uint8_t* row(int32_t y) const { return colour ? rgb->rows[y] : gray->rows[y]; }
};

// What a reader's caller should be told about `raster`: a raster shorter than its header
// announced (the missing pixels are black) or followed by more bytes (ignored). The texts name no
// file.
std::vector<std::string> RasterNotes(const RasterCount& raster);

// A DecodedImage of the header's size and kind, whose samples go up to `maxValue` in the source;
// the samples are uninitialised, so that a file that ends early costs only the pages its data
// reached. Every reader writes each sample, or refuses the file.
DecodedImage AllocateDecodedImage(const ImageHeader& header, ImageFormat format, int32_t maxValue);

}  // namespace tarvel
