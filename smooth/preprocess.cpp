/*
 * Two transposing passes share one normalized mask; the second reads what the first left in
 * scratch and overwrites plane.
 */
#include "smooth/preprocess.h"

#include <vector>

#include "smooth/convolve.h"
#include "smooth/gauss_mask.h"

namespace tarvel {

void SmoothPlane(ImageFloat* plane, ImageFloat* scratch, float sigma) {
    std::vector<float> mask = MakeGaussMask(sigma);
    NormalizeMask(mask);
    ConvolveEven(*plane, scratch, mask);
    ConvolveEven(*scratch, plane, mask);
}

}  // namespace tarvel
