// The pre-smoothing of a plane: a Gaussian along the rows into a transposed scratch plane, and
// along its rows (the plane's columns) back.
#pragma once

#include "image/image.h"

namespace tarvel {

// Smooths `plane` in place with a Gaussian of `sigma` (GaussMaskFits(sigma) must hold), through
// `scratch`, a plane of the transposed size. Every call builds its mask anew from `sigma`.
void SmoothPlane(ImageFloat* plane, ImageFloat* scratch, float sigma);

}  // namespace tarvel
