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

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/kelo_segment.h"
#include "platform/stream_store.h"

namespace tarvel {

// Columns of an interior row whose weights are computed together, per direction: four blocks of
// 1 KiB stay in the first-level cache between computing and interleaving.
constexpr int32_t kRowBlock = 256;

// Writes the four slots of interior pixel p: right, down, down-right and up-right. They are 48
// bytes on a 16-byte boundary (the edge array starts on a page and a row's run of slots is a
// multiple of 48 bytes long), written with streaming stores: nothing reads the edges again
// before the sort, by when a cached copy would be gone, so the lines need not be read first.
inline void StreamInteriorPixel(Edge* slots, int32_t p, int32_t width, const float* weights) {
    static_assert(sizeof(Edge) == 12, "four slots are three 16-byte stores");
    int32_t bits[4];
    std::memcpy(bits, weights, sizeof bits);
    char* out = reinterpret_cast<char*>(slots);
    StreamFourWords(out, bits[0], p, p + 1, bits[1]);
    StreamFourWords(out + 16, p, p + width, bits[2], p);
    StreamFourWords(out + 32, p + width + 1, bits[3], p, p - width + 1);
}

// Region 1, row r: the weights of each direction a block of columns at a time, then the
// pixels' slots in column order.
template <typename Weight>
void FillInteriorRow(int32_t width, int32_t r, Edge* slots, const Weight& weight) {
    float weights[4][kRowBlock];
    for (int32_t c0 = 0; c0 < width - 1; c0 += kRowBlock) {
        int32_t count = std::min(kRowBlock, width - 1 - c0);
        weight.Run(r, c0, r, c0 + 1, count, weights[0]);
        weight.Run(r, c0, r + 1, c0, count, weights[1]);
        weight.Run(r, c0, r + 1, c0 + 1, count, weights[2]);
        weight.Run(r, c0, r - 1, c0 + 1, count, weights[3]);
        for (int32_t j = 0; j < count; ++j) {
            float pixel[4] = {weights[0][j], weights[1][j], weights[2][j], weights[3][j]};
            StreamInteriorPixel(slots + 4 * static_cast<int64_t>(c0 + j), r * width + c0 + j, width,
                                pixel);
        }
    }
    StreamFence();
}

// Fills all KeloSegment::EdgeCountFor(width, height) slots of `edges`, which must start on a
// 16-byte boundary. `weight.Run(ra, ca, rb, cb, count, out)` stores in out[j] the weight of the
// pair of pixels (ra, ca + j) and (rb, cb + j), for j = 0 .. count - 1.
template <typename Weight>
void BuildGridGraph(int32_t width, int32_t height, Edge* edges, const Weight& weight) {
    auto put = [&](int64_t slot, int32_t ra, int32_t ca, int32_t rb, int32_t cb) {
        float w;
        weight.Run(ra, ca, rb, cb, 1, &w);
        edges[slot] = Edge{w, ra * width + ca, rb * width + cb};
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
        FillInteriorRow(width, r, edges + 4 * span * (r - 1), weight);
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
