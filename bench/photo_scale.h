// Benchmark inputs: a photograph scaled up to a chosen pixel count.
#pragma once

#include <cstdint>
#include <memory>

#include "image/image.h"

namespace tarvel {

// `photo` scaled bilinearly to about `pixels` pixels with its aspect ratio kept, plus a small
// deterministic noise (a few levels per sample, from `seed`), so that a large input has the
// texture and the weight ties of a real photograph instead of smooth ramps.
ImageRgb* ScalePhoto(const ImageRgb& photo, int64_t pixels, uint32_t seed);

// The centre `width` x `height` of `photo` scaled as above (seed 1) until it covers that size.
std::unique_ptr<ImageRgb> PhotoOfSize(const ImageRgb& photo, int32_t width, int32_t height);

}  // namespace tarvel
