// Byte-for-byte comparison of what an optimised stage and its baseline wrote.
#pragma once

#include <cstdint>
#include <cstring>

#include "image/image.h"

namespace tarvel {

// Whether the `count` elements at `x` and at `y` have the same bytes.
template <typename T>
bool SameBytes(const T* x, const T* y, int64_t count) {
    return count == 0 || std::memcmp(x, y, static_cast<size_t>(count) * sizeof(T)) == 0;
}

// Whether two images have the same size and the same samples.
template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
bool SameImage(const Image<Sample, kSamplesPerPixel, kZeroFilled>& x,
               const Image<Sample, kSamplesPerPixel, kZeroFilled>& y) {
    return x.width == y.width && x.height == y.height &&
           SameBytes(x.data, y.data, static_cast<int64_t>(x.width) * x.height * kSamplesPerPixel);
}

}  // namespace tarvel
