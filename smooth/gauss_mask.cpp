/*
 * Turns sigma into a one-sided mask whose length grows with it, in two steps: MakeGaussMask
 * samples the curve unscaled, then NormalizeMask rescales it in place. GaussMaskFits has to hold
 * first, because the length is narrowed to 32 bits unchecked.
 */
#include "smooth/gauss_mask.h"

#include <cmath>

namespace tarvel {
namespace {

float RaiseToSmallest(float sigma) { return sigma < kSmallestSigma ? kSmallestSigma : sigma; }

// ceil(4 * sigma) + 1 elements, sigma raised to the smallest first.
int32_t MaskLength(float sigma) {
    // Sigma 0.5 gives 3 elements; the smallest sigma still gives 2.
    return static_cast<int32_t>(std::ceil(static_cast<double>(RaiseToSmallest(sigma)) * 4.0)) + 1;
}

}  // namespace

bool GaussMaskFits(float sigma) {
    if (!std::isfinite(sigma)) return false;
    double reach = std::ceil(static_cast<double>(RaiseToSmallest(sigma)) * 4.0);
    // Strictly below the limit, because MaskLength adds one to this reach.
    return reach < static_cast<double>(INT32_MAX);
}

// Every value is rounded to float after each step; the exponential alone is taken in double.
int64_t GaussMaskBytes(float sigma) {
    return MaskLength(sigma) * static_cast<int64_t>(sizeof(float));
}

std::vector<float> MakeGaussMask(float sigma) {
    int32_t length = MaskLength(sigma);
    sigma = RaiseToSmallest(sigma);
    std::vector<float> mask(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        float t = static_cast<float>(static_cast<double>(i) / sigma);
        float u = static_cast<float>(static_cast<double>(t) * t);
        float v = static_cast<float>(-0.5 * u);
        mask[i] = static_cast<float>(std::exp(static_cast<double>(v)));
    }
    return mask;
}

void NormalizeMask(std::vector<float>& mask) {
    float tail = 0.0f;
    for (std::size_t i = 1; i < mask.size(); ++i) {
        tail = static_cast<float>(static_cast<double>(tail) + std::fabs(mask[i]));
    }
    // The tail counts twice, once per side: {1, 0.5} totals 2 and becomes {0.5, 0.25}. The mask
    // must not be empty.
    float total = static_cast<float>(std::fabs(static_cast<double>(mask[0])) + 2.0 * tail);
    for (float& element : mask) element = static_cast<float>(static_cast<double>(element) / total);
}

}  // namespace tarvel
