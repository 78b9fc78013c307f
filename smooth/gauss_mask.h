// The one-sided Gaussian mask of the pre-smoothing: element 0 weighs the centre sample, element i
// each of the two samples at distance i.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvel {

// The smallest sigma the mask is built for; smaller values, zero and negative ones included, are
// raised to it.
constexpr float kSmallestSigma = 0.01f;

// Whether a mask for `sigma` can be built: sigma is finite and the mask length,
// ceil(4 * sigma) + 1, fits a 32-bit signed integer.
bool GaussMaskFits(float sigma);

// The bytes of the mask MakeGaussMask(sigma) builds. Requires GaussMaskFits(sigma).
int64_t GaussMaskBytes(float sigma);

// The raw mask exp(-(i / sigma)^2 / 2) for i = 0 .. ceil(4 * sigma), each step rounded to float.
// Requires GaussMaskFits(sigma).
std::vector<float> MakeGaussMask(float sigma);

// Scales the mask so that, applied two-sided, it sums to one up to float rounding.
void NormalizeMask(std::vector<float>& mask);

}  // namespace tarvel
