// The edge weights of a run of pixel pairs, vectorised: out[j] is the weight between pixel j of
// the `a` arrays and pixel j of the `b` arrays. The same double-precision steps as the pairwise
// formulas, so every weight has the same bits.
#pragma once

#include <cstdint>

namespace tarvel {

// |a - b| in double, rounded to float.
void GrayWeights(const float* a, const float* b, int32_t count, float* out);

// The colour distance: the squared differences summed in double as (dR² + dG²) + dB², rounded
// to float, then the root in double rounded to float.
void ColourWeights(const float* aRed, const float* aGreen, const float* aBlue, const float* bRed,
                   const float* bGreen, const float* bBlue, int32_t count, float* out);

}  // namespace tarvel
