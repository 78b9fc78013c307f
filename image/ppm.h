// Binary PPM ("P6") reading and writing.
//
// The reader takes the header as whitespace-separated tokens: the magic (its first two characters
// must be "P6"), the width, the height and the maximum value (at most 255), each read like atoi
// reads a decimal integer. A "#" that begins a token starts a comment running to the end of its
// line. Exactly one character after the maximum value is discarded, then width * height * 3
// raster bytes follow; samples are taken as they stand, never rescaled.
//
// Limits: a header word or a comment holds at most 255 characters, and every header number must
// fit a 32-bit signed integer. Anything beyond ends the read with pnm_error, so a malformed or
// endless input (a device, a comment without a line end) can never make the reader hang.
//
// A raster shorter than announced is not an error: the pixels it does not reach stay black, and
// the caller learns how many bytes arrived.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "image/image.h"

namespace tarvel {

// Thrown by value when the input cannot be read as a P6 image; `reason` (also what()) says what
// was wrong, without the file name.
class pnm_error : public std::exception {
  public:
    explicit pnm_error(std::string reason) : reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

  private:
    std::string reason_;
};

// Longest header word or comment, in characters; the token buffer holds one more for the NUL.
constexpr int kPnmTokenLength = 255;

// Called with the header's width and height before the raster is allocated; it may throw to
// refuse the image.
using PpmSizeCheck = std::function<void(int32_t width, int32_t height)>;

// How much of the raster the file held, and what its header said of the samples.
struct RasterCount {
    int64_t read = 0;
    int64_t expected = 0;
    bool longer = false;     // more bytes followed the raster
    int32_t maxValue = 255;  // the header's maximum value
};

// Reads the next header token from `in` into `token`: skips whitespace and comment lines, copies
// the word up to the next whitespace, then discards one more character. At the end of the input
// the token is empty. Throws pnm_error for a word or comment longer than kPnmTokenLength, or a
// comment that the input ends inside.
void ReadPnmToken(std::FILE* in, char (&token)[kPnmTokenLength + 1]);

// Reads a P6 image from an open stream. Throws pnm_error on a rejected header.
ImageRgb* ReadPpm(std::FILE* in, const PpmSizeCheck& checkSize = nullptr,
                  RasterCount* raster = nullptr);

// Opens `path` and reads it with ReadPpm. A file that cannot be opened, or a directory, throws
// pnm_error with the system's reason.
ImageRgb* LoadPpm(const std::string& path, const PpmSizeCheck& checkSize = nullptr,
                  RasterCount* raster = nullptr);

// Writes `image` to `path` with the header "P6\n<w> <h>\n255\n", through AtomicFile: a regular
// file is replaced only once the whole image is on the disk. Returns false with the system's
// reason when the file cannot be created, written or put in place; the destination is then as
// it was.
bool SavePpm(const ImageRgb& image, const std::string& path, std::string* reason);

}  // namespace tarvel
