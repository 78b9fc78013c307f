// Binary PPM ("P6") reading and writing.
//
// The reader takes the header as whitespace-separated tokens: the magic (its first two characters
// must be "P6"), the width, the height and the maximum value (at most 255), each read like atoi
// reads a decimal integer. A "#" that begins a token starts a comment running to the end of its
// line. Exactly one character after the maximum value is discarded, then width * height * 3
// raster bytes follow; samples are taken as they stand, never rescaled.
//
// Limits: a header word or a comment holds at most 255 characters, and every header number must
// fit a 32-bit signed integer. Anything beyond ends the read with image_error, so a malformed or
// endless input (a device, a comment without a line end) can never make the reader hang.
//
// A raster shorter than announced is not an error: the pixels it does not reach stay black, and
// the caller learns how many bytes arrived.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "image/decoded_image.h"
#include "image/image.h"
#include "image/image_error.h"

namespace tarvel {

// Longest header word or comment, in characters; the token buffer holds one more for the NUL.
constexpr int kPnmTokenLength = 255;

// Called with the header's width and height before the raster is allocated; it may throw to
// refuse the image.
using PpmSizeCheck = std::function<void(int32_t width, int32_t height)>;

// Reads the next header token from `in` into `token`: skips whitespace and comment lines, copies
// the word up to the next whitespace, then discards one more character. At the end of the input
// the token is empty. Throws image_error for a word or comment longer than kPnmTokenLength, or a
// comment that the input ends inside.
void ReadPnmToken(std::FILE* in, char (&token)[kPnmTokenLength + 1]);

// The three header numbers after the magic.
struct PnmSizes {
    int32_t width = 0;
    int32_t height = 0;
    int32_t maxValue = 0;
};

// Reads the width, height and maximum value tokens that follow the magic, each the way atoi reads
// a decimal integer. Throws image_error for a number outside the 32-bit range and for what
// ReadPnmToken refuses.
PnmSizes ReadPnmSizes(std::FILE* in);

// The RasterCount of a binary raster of which `read` of `expected` bytes arrived. When all did,
// it looks at one more byte, to tell whether more followed, and puts it back, so the stream stays
// just after the raster.
RasterCount CountRaster(std::FILE* in, int64_t read, int64_t expected, int32_t maxValue);

// Reads `count` one-byte samples of a binary raster into `samples`, leaves those the input does
// not reach zero, and counts the raster as CountRaster does. The one binary 8-bit raster read,
// shared by ReadPpm and the PNM family's reader (image/pnm.h), which rescales afterwards.
RasterCount ReadByteRaster(std::FILE* in, uint8_t* samples, int64_t count, int32_t maxValue);

// Reads a P6 image from an open stream. Throws image_error on a rejected header.
ImageRgb* ReadPpm(std::FILE* in, const PpmSizeCheck& checkSize = nullptr,
                  RasterCount* raster = nullptr);

// Opens `path` and reads it with ReadPpm. A file that cannot be opened, or a directory, throws
// image_error with the system's reason.
ImageRgb* LoadPpm(const std::string& path, const PpmSizeCheck& checkSize = nullptr,
                  RasterCount* raster = nullptr);

// Writes `image` to `path` with WritePpm, through AtomicFile: a regular file is replaced only once
// the whole image is on the disk. Returns false with the system's
// reason when the file cannot be created, written or put in place; the destination is then as
// it was.
bool SavePpm(const ImageRgb& image, const std::string& path, std::string* reason);

// The header of a binary PPM of maximum value 255: "P6\n<w> <h>\n255\n".
std::string PpmHeader(int64_t width, int64_t height);

// Writes `image` to an open stream with the header PpmHeader gives and flushes it. Throws
// write_error "cannot write: <the system's reason>" on failure; closing the stream is the caller's.
void WritePpm(const ImageRgb& image, std::FILE* out);

}  // namespace tarvel
