// The boundary overlay: the input picture with the pixels on region boundaries marked.
#pragma once

#include <cstdint>
#include <cstring>

#include "image/image.h"

namespace tarvel {

// Pure red: it stands out on photographs, and in the gray picture of a gray input it is the only
// colour there is.
constexpr uint8_t kBoundaryColour[3] = {255, 0, 0};

// Paints kBoundaryColour over every pixel of one row of a picture (`rgb`, width pixels) whose
// label (`here`) differs from a 4-neighbour's: left, right, the row `above` and the row `below`
// (each null at the picture's edge).
template <typename Label>
void PaintBoundaryRow(const Label* above, const Label* here, const Label* below, int64_t width,
                      uint8_t* rgb) {
    for (int64_t column = 0; column < width; ++column, rgb += 3) {
        const Label label = here[column];
        if ((column > 0 && here[column - 1] != label) ||
            (column + 1 < width && here[column + 1] != label) ||
            (above != nullptr && above[column] != label) ||
            (below != nullptr && below[column] != label)) {
            std::memcpy(rgb, kBoundaryColour, 3);
        }
    }
}

// Paints kBoundaryColour over every pixel of `picture` that has a 4-neighbour (left, right, up,
// down) with another label, so both sides of a boundary are marked. `picture` holds the input
// picture (CopyAsRgb of image/gray.h gives it for any input); `labels` one label per pixel,
// row * width + column.
void PaintBoundaries(const int32_t* labels, ImageRgb* picture);

}  // namespace tarvel
