#include "smooth/gauss_mask.h"

#include <cmath>
#include <cstdint>

namespace tarvel {
namespace {

float RaiseToSmallest(float sigma) { return sigma < kSmallestSigma ? kSmallestSigma : sigma; }

}  // namespace

bool GaussMaskFits(float sigma) {
    if (!std::isfinite(sigma)) return false;
    double reach = std::ceil(static_cast<double>(RaiseToSmallest(sigma)) * 4.0);
    return reach < static_cast<double>(INT32_MAX);
}

// Every value is rounded to float after each step; the exponential alone is taken in double.
std::vector<float> MakeGaussMask(float sigma) {
    sigma = RaiseToSmallest(sigma);
    int32_t length = static_cast<int32_t>(std::ceil(static_cast<double>(sigma) * 4.0)) + 1;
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
    float total = static_cast<float>(std::fabs(static_cast<double>(mask[0])) + 2.0 * tail);
    for (float& element : mask) element = static_cast<float>(static_cast<double>(element) / total);
}

}  // namespace tarvel
