// How much of its input a PNG or JPEG reader takes before it gives up on an image that never
// completes.
//
// A stream may go on without end and never finish its image: a JPEG start marker followed by
// endless filler, a PNG header followed by endless empty IDAT chunks. Each reader counts the bytes
// it takes from the stream. Before the header declares the image's size it allows
// kMetadataAllowance; once it does, that plus the most bytes an image of that size can be coded
// in (a bound the reader computes from its format's layout). A stream that goes beyond is refused.
// A real file never comes near: its metadata is far below the allowance, and its coded data below
// the bound. The bytes counted are the compressed ones; what they inflate to is the reader's to
// bound (the PNG reader refuses image data past the last row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarvel {

// Metadata a file may hold beside its coded image: EXIF, colour profiles, text chunks, previews.
// Real files carry kilobytes to a few mebibytes; reading 64 MiB of filler takes well under a
// second.
constexpr int64_t kMetadataAllowance = int64_t{64} << 20;

// a * b for a, b >= 0, or INT64_MAX when the product does not fit: a bound too large to reach.
inline int64_t SaturatingProduct(int64_t a, int64_t b) {
    return a != 0 && b > INT64_MAX / a ? INT64_MAX : a * b;
}

class InputAllowance {
  public:
    // Counts `bytes` more taken from the stream; false once the count is beyond the allowance.
    bool Take(int64_t bytes) {
        taken_ += bytes;
        return taken_ <= limit_;
    }

    // Raises the allowance, once the header is read, by `codedBytes`: the most a width x height
    // image's coded data can take.
    void AllowImage(int32_t width, int32_t height, int64_t codedBytes) {
        limit_ = codedBytes > INT64_MAX - kMetadataAllowance ? INT64_MAX
                                                             : kMetadataAllowance + codedBytes;
        width_ = width;
        height_ = height;
    }

    // Why the stream is refused once Take has returned false, after `format` ("PNG"), into
    // `reason`. Owns nothing, so that a decoder's error jump may follow.
    void Describe(const char* format, char* reason, std::size_t size) const {
        const long long mebibytes = static_cast<long long>((limit_ + (int64_t{1} << 20) - 1) >> 20);
        if (width_ == 0) {
            std::snprintf(reason, size, "%s: no image header in the first %lld MiB of the stream",
                          format, mebibytes);
        } else {
            std::snprintf(reason, size,
                          "%s: the stream goes on past %lld MiB without completing its %dx%d image",
                          format, mebibytes, static_cast<int>(width_), static_cast<int>(height_));
        }
    }

    // Why a stream is refused whose image data goes on after the last row of its image.
    void DescribePastImage(const char* format, char* reason, std::size_t size) const {
        std::snprintf(reason, size,
                      "%s: the image data goes on past the last row of its %dx%d image", format,
                      static_cast<int>(width_), static_cast<int>(height_));
    }

  private:
    int64_t taken_ = 0;
    int64_t limit_ = kMetadataAllowance;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

}  // namespace tarvel
