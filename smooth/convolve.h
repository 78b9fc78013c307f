// One pass of the separable smoothing.
#pragma once

#include <vector>

#include "image/image.h"

namespace tarvel {

// Convolves every row of `source` with the symmetric `mask` (samples beyond a row's ends repeat
// its border sample) and writes the result transposed: source row y, column x goes to `target`
// row x, column y. `target` needs at least source.width rows of at least source.height values;
// `mask` holds at least one element. Runs on the widest instruction set the processor offers; every
// one gives the same bits.
void ConvolveEven(const ImageFloat& source, ImageFloat* target, const std::vector<float>& mask);

// The instruction sets ConvolveEven can run on, narrowest first.
enum class ConvolveIsa { kSse2, kAvx2, kAvx512 };

// Whether this processor can run `isa`.
bool ConvolveIsaSupported(ConvolveIsa isa);

// The instruction set's short name: "sse2", "avx2" or "avx512".
const char* ConvolveIsaName(ConvolveIsa isa);

// ConvolveEven on the given instruction set, which the processor must support.
void ConvolveEvenOn(ConvolveIsa isa, const ImageFloat& source, ImageFloat* target,
                    const std::vector<float>& mask);

}  // namespace tarvel
