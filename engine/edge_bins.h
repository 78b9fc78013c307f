// The counting-sort bin of a run of edges, four at a time.
//
// The bin is the weight widened to double, times the scale, plus 0.5 when rounding, truncated:
// the platform's double lanes run the same double operations, so every bin is the one the scalar
// expression gives.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/kelo_segment.h"
#include "platform/double_lanes.h"

namespace tarvel {

// The counting-sort scale, 10 to the power `precision`: truncated to an integer in double, then
// held as a float.
inline float CountingScale(int32_t precision) {
    return static_cast<float>(static_cast<int32_t>(std::pow(10.0, precision)));
}

// The bin of one weight: (int32_t)(w * scale + offset), in double.
inline int32_t BinOf(float w, double scale, double offset) {
    return static_cast<int32_t>(static_cast<double>(w) * scale + offset);
}

// Writes the bins of `edges[0 .. count - 1]` to `bins`: (int32_t)(w * scale + offset), with
// offset 0.5 for rounding and 0 for truncating. The weights must give bins within int32_t.
inline void ComputeBins(const Edge* edges, int32_t count, double scale, double offset,
                        int32_t* bins) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const float w[4] = {edges[i].w, edges[i + 1].w, edges[i + 2].w, edges[i + 3].w};
        DoubleLanes::ScaleTruncateFour(w, scale, offset, bins + i);
    }
    for (; i < count; ++i) {
        bins[i] = BinOf(edges[i].w, scale, offset);
    }
}

}  // namespace tarvel
