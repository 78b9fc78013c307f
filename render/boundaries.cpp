/*
 * Marks region boundaries across a whole picture by handing each label row and its neighbours to
 * PaintBoundaryRow, with null where the picture ends.
 */
#include "render/boundaries.h"

namespace tarvel {

void PaintBoundaries(const int32_t* labels, ImageRgb* picture) {
    const int64_t width = picture->width;
    const int32_t height = picture->height;
    for (int32_t row = 0; row < height; ++row) {
        const int32_t* here = labels + row * width;
        PaintBoundaryRow(row > 0 ? here - width : nullptr, here,
                         row + 1 < height ? here + width : nullptr, width, picture->rows[row]);
    }
}

}  // namespace tarvel
