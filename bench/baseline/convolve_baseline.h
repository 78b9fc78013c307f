// The smoothing pass written plainly, tap by tap with clamped indices: the reference that the
// optimised ConvolveEven must match bit for bit.
#pragma once

#include <vector>

#include "image/image.h"

namespace tarvel {

void ConvolveEvenBaseline(const ImageFloat& source, ImageFloat* target,
                          const std::vector<float>& mask);

}  // namespace tarvel
