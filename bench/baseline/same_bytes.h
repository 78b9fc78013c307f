// Byte-for-byte comparison of what an optimised stage and its baseline wrote.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/forest.h"
#include "image/image.h"

namespace tarvel {

// Whether the `count` elements at `x` and at `y` have the same bytes.
template <typename T>
bool SameBytes(const T* x, const T* y, int64_t count) {
    return count == 0 || std::memcmp(x, y, static_cast<size_t>(count) * sizeof(T)) == 0;
}

// Whether two images have the same size and the same samples.
template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
bool SameImage(const Raster<Sample, kSamplesPerPixel, kZeroFilled>& x,
               const Raster<Sample, kSamplesPerPixel, kZeroFilled>& y) {
    return x.width == y.width && x.height == y.height &&
           SameBytes(x.data, y.data, static_cast<int64_t>(x.width) * x.height * kSamplesPerPixel);
}

// Whether two forests of `count` elements hold the same regions with the same ranks and sizes,
// element by element. Parents may differ: a pass that skips an edge whose endpoints already share
// a root leaves the endpoints' paths unshortened, which changes no root, rank or size, and so
// nothing a result is made of.
inline bool SameRegions(const SetElement* x, const SetElement* y, int64_t count) {
    auto rootOf = [](const SetElement* elements, int32_t i) {
        while (elements[i].parent != i) i = elements[i].parent;
        return i;
    };
    for (int32_t i = 0; i < count; ++i) {
        if (x[i].rank != y[i].rank || x[i].size != y[i].size || x[i].spare != y[i].spare ||
            rootOf(x, i) != rootOf(y, i)) {
            return false;
        }
    }
    return true;
}

}  // namespace tarvel
