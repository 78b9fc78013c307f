/*
 * Copies the mean of each pixel's region over its three bytes. The label indexes stats directly
 * and unchecked, so labels must be non-negative and below the size of stats.
 */
#include "render/mean_colours.h"

#include <cstddef>

namespace tarvel {

void PaintMeanColours(const int32_t* labels, const std::vector<RegionStats>& stats, ImageRgb* out) {
    const int64_t width = out->width;
    for (int32_t row = 0; row < out->height; ++row) {
        uint8_t* pixel = out->rows[row];
        const int32_t* label = labels + row * width;
        for (int64_t column = 0; column < width; ++column, pixel += 3) {
            const uint8_t* mean = stats[static_cast<std::size_t>(label[column])].mean;
            pixel[0] = mean[0];
            pixel[1] = mean[1];
            pixel[2] = mean[2];
        }
    }
}

}  // namespace tarvel
