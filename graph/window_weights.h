// Edge weights from a window of the planes: the pixels of one tile and the two rings around it
// (WeightWindow, engine/spilled_round.h), all a tile phase reads, so that a run need not hold the
// whole image's planes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tile_phase.h"
#include "image/image.h"
#include "smooth/preprocess.h"

namespace tarvel {

// Pixels::Weights over a window whose first row is image row `top` and first column image
// column `left`: rows[p][i] holds image row top + i of plane p from column `left` on. Asked only
// for pairs inside the window, it gives exactly the weights of the whole image's planes, as long
// as the window holds the same plane values.
template <typename Pixels>
class WindowWeights final : public EdgeWeights {
  public:
    WindowWeights(const std::array<float* const*, Pixels::kPlanes>& rows, int32_t top, int32_t left)
        : rows_(rows), top_(top), left_(left) {}

    void Run(int32_t ra, int32_t ca, int32_t rb, int32_t cb, int32_t count,
             float* out) const override {
        Pixels::Weights(rows_, ra - top_, ca - left_, rb - top_, cb - left_, count, out);
    }

  private:
    std::array<float* const*, Pixels::kPlanes> rows_;
    int32_t top_;
    int32_t left_;
};

// A band of an image's rows of 8-bit samples, `planes` a pixel, as an out-of-core run holds them:
// image rows top .. bottom - 1 of a width x height image, all its columns, row r at
// samples + (r - top) * stride.
struct SampleBand {
    const uint8_t* samples;
    int64_t stride;
    int32_t top;
    int32_t bottom;
    int32_t width;
    int32_t height;

    const uint8_t* Row(int32_t r) const { return samples + int64_t{r - top} * stride; }
};

// The planes of one window of an image, as the whole image's planes hold them there: the window
// is loaded with `reach` more pixels on every side (clamped at the image's border) and smoothed,
// and only the window is read. A smoothed sample depends on the samples within the mask's reach
// alone, clamped at the image's border, and its taps run in the same order wherever it lies, so
// a reach of the mask's length less one gives every bit of the whole image's.
template <typename Pixels>
class WindowPlanes {
  public:
    // Smooths with `sigma` when `smooth`; `reach` is then the smoothing mask's length less one,
    // else 0. `source` holds Pixels::kPlanes samples a pixel and every row the window's reach
    // meets.
    WindowPlanes(const SampleBand& source, const TileBox& window, bool smooth, float sigma,
                 int32_t reach)
        : window_(window),
          loaded_{std::max(0, window.top - reach), std::min(source.height, window.bottom + reach),
                  std::max(0, window.left - reach), std::min(source.width, window.right + reach)} {
        const int32_t width = loaded_.Width();
        const int32_t height = loaded_.bottom - loaded_.top;
        std::unique_ptr<ImageFloat> scratch;
        if (smooth) scratch.reset(new ImageFloat(height, width, "window smoothing scratch"));
        for (int p = 0; p < Pixels::kPlanes; ++p) {
            planes_[p].reset(new ImageFloat(width, height, Pixels::kPlaneNames[p]));
            for (int32_t r = 0; r < height; ++r) {
                const uint8_t* in =
                    source.Row(loaded_.top + r) + int64_t{Pixels::kPlanes} * loaded_.left;
                float* out = planes_[p]->rows[r];
                for (int32_t c = 0; c < width; ++c) out[c] = in[int64_t{Pixels::kPlanes} * c + p];
            }
            if (smooth) SmoothPlane(planes_[p].get(), scratch.get(), sigma);
            for (int32_t r = window.top; r < window.bottom; ++r) {
                rows_[p].push_back(planes_[p]->rows[r - loaded_.top] +
                                   (window.left - loaded_.left));
            }
            pointers_[p] = rows_[p].data();
        }
    }
    WindowPlanes(const WindowPlanes&) = delete;
    WindowPlanes& operator=(const WindowPlanes&) = delete;

    WindowWeights<Pixels> Weights() const {
        return WindowWeights<Pixels>(pointers_, window_.top, window_.left);
    }

  private:
    TileBox window_;
    TileBox loaded_;
    std::array<std::unique_ptr<ImageFloat>, Pixels::kPlanes> planes_;
    std::array<std::vector<float*>, Pixels::kPlanes> rows_;
    std::array<float* const*, Pixels::kPlanes> pointers_ = {};
};

}  // namespace tarvel
