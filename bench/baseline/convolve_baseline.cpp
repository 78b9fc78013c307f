#include "bench/baseline/convolve_baseline.h"

#include <algorithm>

namespace tarvel {

// Each tap is evaluated in double and the running sum rounded to float after every tap, from the
// centre outward; this order decides the smoothed values' last bits.
void ConvolveEvenBaseline(const ImageFloat& source, ImageFloat* target,
                          const std::vector<float>& mask) {
    const int32_t width = source.width;
    const int32_t length = static_cast<int32_t>(mask.size());
    for (int32_t y = 0; y < source.height; ++y) {
        const float* row = source.rows[y];
        for (int32_t x = 0; x < width; ++x) {
            float sum = static_cast<float>(static_cast<double>(mask[0]) * row[x]);
            for (int32_t i = 1; i < length; ++i) {
                float right = row[std::min<int64_t>(static_cast<int64_t>(x) + i, width - 1)];
                float left = row[std::max<int64_t>(static_cast<int64_t>(x) - i, 0)];
                double pair = static_cast<double>(right) + left;
                sum = static_cast<float>(sum + static_cast<double>(mask[i]) * pair);
            }
            target->rows[x][y] = sum;
        }
    }
}

}  // namespace tarvel
