// The layout of the grid graph in the edge array.
//
// Every pixel (r, c) is joined to its right (r, c + 1), down (r + 1, c), down-right
// (r + 1, c + 1) and up-right (r - 1, c + 1) neighbour where they exist; each pair of
// 8-connected neighbours is one edge, `a` the pixel whose loop writes it and `b` the neighbour.
// The array holds four runs, each written by its own parallel loop:
//
//   region 1, rows 1 .. h-2, columns 0 .. w-2: right, down, down-right, up-right,
//             pixel (r, c) at slot 4 * ((r - 1) * (w - 1) + c)
//   region 2, row 0, columns 0 .. w-2: right, down, down-right, at base2 + 3 * c
//   region 3, row h-1, columns 0 .. w-2: right, up-right, at base3 + 2 * c
//   region 4, column w-1, rows 0 .. h-2: down, at base4 + r
//
// with base2 = 4 (w - 1)(h - 2), base3 = base2 + 3 (w - 1), base4 = base3 + 2 (w - 1). The sorts
// keep equal weights in an order that depends on these positions, so the layout is visible in
// the result. A single row (h == 1) holds its w - 1 right edges in column order.
//
// A slot's contents depend only on its pixel pair, so the array is the same for any number of
// threads.
#pragma once

#include <cstdint>

#include "segment/kelo_segment.h"

namespace tarvel {

// Fills all KeloSegment::EdgeCountFor(width, height) slots of `edges`. `weight(ra, ca, rb, cb)`
// gives the weight of the pair of pixels (ra, ca) and (rb, cb).
template <typename Weight>
void BuildGridGraph(int32_t width, int32_t height, Edge* edges, const Weight& weight) {
    auto put = [&](int64_t slot, int32_t ra, int32_t ca, int32_t rb, int32_t cb) {
        edges[slot] = Edge{weight(ra, ca, rb, cb), ra * width + ca, rb * width + cb};
    };
    if (height == 1) {
#pragma omp parallel for schedule(static)
        for (int32_t c = 0; c < width - 1; ++c) put(c, 0, c, 0, c + 1);
        return;
    }
    const int64_t span = width - 1;
    const int64_t base2 = 4 * span * (height - 2);
    const int64_t base3 = base2 + 3 * span;
    const int64_t base4 = base3 + 2 * span;

#pragma omp parallel for schedule(static)
    for (int32_t r = 1; r < height - 1; ++r) {
        int64_t slot = 4 * span * (r - 1);
        for (int32_t c = 0; c < width - 1; ++c, slot += 4) {
            put(slot + 0, r, c, r, c + 1);
            put(slot + 1, r, c, r + 1, c);
            put(slot + 2, r, c, r + 1, c + 1);
            put(slot + 3, r, c, r - 1, c + 1);
        }
    }

#pragma omp parallel for schedule(static)
    for (int32_t c = 0; c < width - 1; ++c) {
        int64_t slot = base2 + 3 * static_cast<int64_t>(c);
        put(slot + 0, 0, c, 0, c + 1);
        put(slot + 1, 0, c, 1, c);
        put(slot + 2, 0, c, 1, c + 1);
    }

    const int32_t bottom = height - 1;
#pragma omp parallel for schedule(static)
    for (int32_t c = 0; c < width - 1; ++c) {
        int64_t slot = base3 + 2 * static_cast<int64_t>(c);
        put(slot + 0, bottom, c, bottom, c + 1);
        put(slot + 1, bottom, c, bottom - 1, c + 1);
    }

    const int32_t right = width - 1;
#pragma omp parallel for schedule(static)
    for (int32_t r = 0; r < height - 1; ++r) put(base4 + r, r, right, r + 1, right);
}

}  // namespace tarvel
