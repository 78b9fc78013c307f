// The boundary overlay: the input picture with the pixels on region boundaries marked.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace tarvel {

// Pure red: it stands out on photographs, and in the gray picture of a gray input it is the only
// colour there is.
constexpr uint8_t kBoundaryColour[3] = {255, 0, 0};

// Paints kBoundaryColour over every pixel of `picture` that has a 4-neighbour (left, right, up,
// down) with another label, so both sides of a boundary are marked. `picture` holds the input
// picture (CopyAsRgb of image/gray.h gives it for any input); `labels` one label per pixel,
// row * width + column.
void PaintBoundaries(const int32_t* labels, ImageRgb* picture);

}  // namespace tarvel
