// The pre-smoothing of both segmenters: each plane goes through the transposed scratch plane and
// back, along rows and then along columns.
#include "graph/kelo_segment_gray.h"
#include "graph/kelo_segment_rgb.h"
#include "smooth/convolve.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

void SmoothPlane(ImageFloat* plane, ImageFloat* scratch, float sigma) {
    std::vector<float> mask = MakeGaussMask(sigma);
    NormalizeMask(mask);
    ConvolveEven(*plane, scratch, mask);
    ConvolveEven(*scratch, plane, mask);
}

}  // namespace

void KeloSegmentGray::Preprocess(float sigma) {
    SmoothPlane(plane.get(), smoothScratch.get(), sigma);
}

// Each plane gets a mask of its own, built anew from the same sigma.
void KeloSegmentRgb::Preprocess(float sigma) {
    SmoothPlane(planeR.get(), smoothScratch.get(), sigma);
    SmoothPlane(planeG.get(), smoothScratch.get(), sigma);
    SmoothPlane(planeB.get(), smoothScratch.get(), sigma);
}

}  // namespace tarvel
