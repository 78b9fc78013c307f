/*
 * Paints each pixel through PaintRoot, with the root found either in the forest or through a table
 * from label to root. The two pictures agree when the table gives the root the forest would. Rows
 * are shared out among threads, and each thread writes only its own rows.
 */
#include "render/root_colours.h"

namespace tarvel {

void ColorRegions(const Forest& forest, ImageRgb* out) {
    const int32_t width = out->width;
    // Every pixel's colour depends on its root alone, and the forest is only read.
#pragma omp parallel for schedule(static)
    for (int32_t row = 0; row < out->height; ++row) {
        uint8_t* pixel = out->rows[row];
        for (int32_t column = 0; column < width; ++column, pixel += 3) {
            PaintRoot(forest.Root(row * width + column), pixel);
        }
    }
}

void PaintRootColours(const int32_t* labels, const int32_t* roots, ImageRgb* out) {
    const int64_t width = out->width;
#pragma omp parallel for schedule(static)
    for (int32_t row = 0; row < out->height; ++row) {
        uint8_t* pixel = out->rows[row];
        const int32_t* label = labels + row * width;
        for (int64_t column = 0; column < width; ++column, pixel += 3) {
            // The label picks the root, so roots needs an entry for every label in the picture.
            PaintRoot(roots[label[column]], pixel);
        }
    }
}

}  // namespace tarvel
