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

// Where output position i of `size` falls in a source of `sourceSize` samples: the two source
// samples around it and the weight of the second, pixel centres aligned.
struct SourceSpan {
    int32_t first;
    int32_t second;
    double weight;
};

SourceSpan Locate(int32_t i, int32_t size, int32_t sourceSize) {
    double at = std::clamp((i + 0.5) * sourceSize / size - 0.5, 0.0, sourceSize - 1.0);
    int32_t first = static_cast<int32_t>(at);
    return SourceSpan{first, std::min(first + 1, sourceSize - 1), at - first};
}

}  // namespace

ImageRgb* ScalePhoto(const ImageRgb& photo, int64_t pixels, uint32_t seed) {
    double aspect = static_cast<double>(photo.width) / photo.height;
    int32_t width = static_cast<int32_t>(std::lround(std::sqrt(pixels * aspect)));
    int32_t height = static_cast<int32_t>(std::lround(width / aspect));
    ImageRgb* image = new ImageRgb(width, height);
    NoiseSource noise(seed);
    for (int32_t y = 0; y < height; ++y) {
        SourceSpan sy = Locate(y, height, photo.height);
        const uint8_t* top = photo.rows[sy.first];
        const uint8_t* bottom = photo.rows[sy.second];
        for (int32_t x = 0; x < width; ++x) {
            SourceSpan sx = Locate(x, width, photo.width);
            for (int c = 0; c < 3; ++c) {
                int32_t left = 3 * sx.first + c;
                int32_t right = 3 * sx.second + c;
                double upper = top[left] + (top[right] - top[left]) * sx.weight;
                double lower = bottom[left] + (bottom[right] - bottom[left]) * sx.weight;
                double value = upper + (lower - upper) * sy.weight;
                int noisy = static_cast<int>(std::lround(value)) + noise.Next();
                image->rows[y][3 * x + c] = static_cast<uint8_t>(std::clamp(noisy, 0, 255));
            }
        }
    }
    return image;
}

std::unique_ptr<ImageRgb> PhotoOfSize(const ImageRgb& photo, int32_t width, int32_t height) {
    double scale = std::max(static_cast<double>(width) / photo.width,
                            static_cast<double>(height) / photo.height);
    int64_t pixels = static_cast<int64_t>(photo.width * scale + 1) *
                     static_cast<int64_t>(photo.height * scale + 1);
    std::unique_ptr<ImageRgb> large(ScalePhoto(photo, pixels, 1));
    auto image = std::make_unique<ImageRgb>(width, height);
    int32_t left = (large->width - width) / 2;
    int32_t top = (large->height - height) / 2;
    for (int32_t y = 0; y < height; ++y) {
        std::copy_n(large->rows[top + y] + int64_t{3} * left, int64_t{3} * width, image->rows[y]);
    }
    return image;
}

}  // namespace tarvel
