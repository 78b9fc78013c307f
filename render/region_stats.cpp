/*
 * Gathers each region's bounding box and channel sums in one pass over the pixels, then turns the
 * sums into means in a second loop over the regions. Both MeasureRegions overloads run the same
 * Measure template. The sizes come from the table and are not counted here, so the table must
 * describe these same labels or the means will be wrong.
 */
#include "render/region_stats.h"

#include <algorithm>
#include <cstddef>

namespace tarvel {
namespace {

// Channel sums in 64 bits: a region of 2^31 pixels of value 255 passes 2^32.
struct ChannelSums {
    uint64_t sum[3] = {0, 0, 0};
};

uint8_t RoundedMean(uint64_t sum, int32_t size) {
    const uint64_t count = static_cast<uint64_t>(size);
    // Adding half the divisor before dividing rounds to nearest, halves upwards, without floating
    // point: sum 5 over 2 pixels gives (10 + 2) / 4 = 3. A size of 0 would divide by zero.
    return static_cast<uint8_t>((2 * sum + count) / (2 * count));
}

// One pass in raster order. A region's first pixel is met first, which opens its box; `Image` has
// one sample per pixel (gray, copied to all three channels) or three.
template <typename Image>
std::vector<RegionStats> Measure(const int32_t* labels, const RegionTable& table,
                                 const Image& image) {
    const std::size_t count = static_cast<std::size_t>(table.Count());
    std::vector<RegionStats> stats(count);
    std::vector<ChannelSums> sums(count);
    std::vector<bool> seen(count, false);
    const int64_t width = image.width;
    for (int32_t row = 0; row < image.height; ++row) {
        const uint8_t* pixel = image.rows[row];
        const int32_t* label = labels + row * width;
        for (int32_t column = 0; column < image.width; ++column, pixel += Image::kSamples) {
            const std::size_t region = static_cast<std::size_t>(label[column]);
            RegionStats& s = stats[region];
            // The first pixel sets all four sides, so the min and max below compare only with
            // columns the region really has.
            if (!seen[region]) {
                seen[region] = true;
                s.left = s.right = column;
                s.top = s.bottom = row;
            }
            s.left = std::min(s.left, column);
            s.right = std::max(s.right, column);
            // Rows only increase, so the latest row is the lowest so far, and top keeps the value
            // the first pixel gave it.
            s.bottom = row;
            for (int channel = 0; channel < 3; ++channel) {
                // A gray image has one sample per pixel, so index 0 feeds all three sums and the
                // mean comes out gray.
                sums[region].sum[channel] += pixel[Image::kSamples == 3 ? channel : 0];
            }
        }
    }
    for (std::size_t region = 0; region < count; ++region) {
        stats[region].size = table.sizes[region];
        for (int channel = 0; channel < 3; ++channel) {
            stats[region].mean[channel] =
                RoundedMean(sums[region].sum[channel], table.sizes[region]);
        }
    }
    return stats;
}

}  // namespace

std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageRgb& image) {
    return Measure(labels, table, image);
}

std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageGray& image) {
    return Measure(labels, table, image);
}

}  // namespace tarvel
