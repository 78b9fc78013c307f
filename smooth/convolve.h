// One pass of the separable smoothing.
#pragma once

#include <vector>

#include "image/image.h"

namespace tarvel {

// Convolves every row of `source` with the symmetric `mask` (samples beyond a row's ends repeat
// its border sample) and writes the result transposed: source row y, column x goes to `target`
// row x, column y. `target` needs at least source.width rows of at least source.height values;
// `mask` holds at least one element. Gives the same bits as convolving each sample tap by tap.
void ConvolveEven(const ImageFloat& source, ImageFloat* target, const std::vector<float>& mask);

}  // namespace tarvel
