// Built with -fno-math-errno: a square root of a sum of squares never fails, and without the
// flag the compiler keeps a scalar call per edge in case one sets errno.
#include "graph/edge_weights.h"

#include <cmath>

namespace tarvel {

void GrayWeights(const float* a, const float* b, int32_t count, float* out) {
#pragma omp simd
    for (int32_t j = 0; j < count; ++j) {
        double x = a[j];
        double y = b[j];
        // The larger minus the smaller, as the pairwise formula has it.
        out[j] = static_cast<float>(std::fabs(x - y));
    }
}

void ColourWeights(const float* aRed, const float* aGreen, const float* aBlue, const float* bRed,
                   const float* bGreen, const float* bBlue, int32_t count, float* out) {
#pragma omp simd
    for (int32_t j = 0; j < count; ++j) {
        double dR = static_cast<double>(aRed[j]) - bRed[j];
        double dG = static_cast<double>(aGreen[j]) - bGreen[j];
        double dB = static_cast<double>(aBlue[j]) - bBlue[j];
        float squares = static_cast<float>((dR * dR + dG * dG) + dB * dB);
        out[j] = static_cast<float>(std::sqrt(static_cast<double>(squares)));
    }
}

}  // namespace tarvel
