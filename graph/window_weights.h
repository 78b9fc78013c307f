// Edge weights from a window of the planes: the pixels of one tile and its ring, all a tile
// phase reads, so that a run need not hold the whole image's planes.
#pragma once

#include <array>
#include <cstdint>

#include "segment/tile_phase.h"

namespace tarvel {

// Pixels::Weights over a window whose first row is image row `top` and first column image
// column `left`: rows[p][i] holds image row top + i of plane p from column `left` on. Asked only
// for pairs inside the window, it gives exactly the weights of the whole image's planes, as long
// as the window holds the same plane values.
template <typename Pixels>
class WindowWeights final : public EdgeWeights {
  public:
    WindowWeights(const std::array<float* const*, Pixels::kPlanes>& rows, int32_t top,
                  int32_t left)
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

}  // namespace tarvel
