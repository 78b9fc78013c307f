// Benchmark inputs: a photograph scaled up to a chosen pixel count.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace tarvel {

// `photo` scaled bilinearly to about `pixels` pixels with its aspect ratio kept, plus a small
// deterministic noise (a few levels per sample, from `seed`), so that a large input has the
// texture and the weight ties of a real photograph instead of smooth ramps.
ImageRgb* ScalePhoto(const ImageRgb& photo, int64_t pixels, uint32_t seed);

}  // namespace tarvel
