/*
 * Marks a pixel when the label to its left, right, above or below differs from its own.
 * PaintBoundaries asks OnBoundary about each pixel, and the answer comes from the labels alone, so
 * pixels already painted do not affect later ones.
 */
#include "render/boundaries.h"

#include <cstring>

namespace tarvel {
namespace {

bool OnBoundary(const int32_t* labels, int64_t width, int32_t height, int32_t row, int64_t column) {
    const int32_t* here = labels + row * width + column;
    // Each position test guards the read after it, so a pixel at the picture's edge never looks
    // outside the labels.
    return (column > 0 && here[-1] != *here) || (column + 1 < width && here[1] != *here) ||
           (row > 0 && here[-width] != *here) || (row + 1 < height && here[width] != *here);
}

}  // namespace

void PaintBoundaries(const int32_t* labels, ImageRgb* picture) {
    const int64_t width = picture->width;
    for (int32_t row = 0; row < picture->height; ++row) {
        uint8_t* pixel = picture->rows[row];
        for (int64_t column = 0; column < width; ++column, pixel += 3) {
            if (OnBoundary(labels, width, picture->height, row, column)) {
                std::memcpy(pixel, kBoundaryColour, 3);
            }
        }
    }
}

}  // namespace tarvel
