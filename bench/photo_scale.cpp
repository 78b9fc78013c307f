#include "bench/photo_scale.h"

#include <algorithm>
#include <cmath>

namespace tarvel {
namespace {

// The noise amplitude in levels: enough to break smooth ramps, small against real edges.
constexpr int kNoiseLevels = 2;

// A small fast generator; the inputs only need to be the same on every run.
class NoiseSource {
  public:
    explicit NoiseSource(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    int Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<int>(state_ % (2 * kNoiseLevels + 1)) - kNoiseLevels;
    }

  private:
    uint32_t state_;
};

}  // namespace

ImageRgb* ScalePhoto(const ImageRgb& photo, int64_t pixels, uint32_t seed) {
    double aspect = static_cast<double>(photo.width) / photo.height;
    int32_t width = static_cast<int32_t>(std::lround(std::sqrt(pixels * aspect)));
    int32_t height = static_cast<int32_t>(std::lround(width / aspect));
    ImageRgb* image = new ImageRgb(width, height);
    NoiseSource noise(seed);
    for (int32_t y = 0; y < height; ++y) {
        double sy = std::min((y + 0.5) * photo.height / height - 0.5, photo.height - 1.0);
        sy = std::max(sy, 0.0);
        int32_t y0 = static_cast<int32_t>(sy);
        int32_t y1 = std::min(y0 + 1, photo.height - 1);
        double fy = sy - y0;
        for (int32_t x = 0; x < width; ++x) {
            double sx = std::min((x + 0.5) * photo.width / width - 0.5, photo.width - 1.0);
            sx = std::max(sx, 0.0);
            int32_t x0 = static_cast<int32_t>(sx);
            int32_t x1 = std::min(x0 + 1, photo.width - 1);
            double fx = sx - x0;
            for (int c = 0; c < 3; ++c) {
                double top =
                    photo.rows[y0][3 * x0 + c] * (1 - fx) + photo.rows[y0][3 * x1 + c] * fx;
                double bottom =
                    photo.rows[y1][3 * x0 + c] * (1 - fx) + photo.rows[y1][3 * x1 + c] * fx;
                int value =
                    static_cast<int>(std::lround(top * (1 - fy) + bottom * fy)) + noise.Next();
                image->rows[y][3 * x + c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return image;
}

}  // namespace tarvel
