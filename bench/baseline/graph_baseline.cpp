/*
 * Copies the samples of a gray or interleaved colour image into float planes, and turns such
 * planes into the edge list of a grid with diagonals. Both graph builders hand FillGrid a weight
 * function, and FillGrid alone decides which pixel pair goes into which slot. Slots are computed
 * from the position, not counted up, so no two iterations of the parallel loops write the same
 * one.
 */
#include "bench/baseline/graph_baseline.h"

#include <cmath>

namespace tarvel {
namespace {

// The four regions of the grid graph, each a parallel loop of its own; see graph/grid_graph.h.
template <typename Weight>
void FillGrid(int32_t width, int32_t height, Edge* edges, const Weight& weight) {
    auto put = [&](int64_t slot, int32_t ra, int32_t ca, int32_t rb, int32_t cb) {
        edges[slot] = Edge{weight(ra, ca, rb, cb), ra * width + ca, rb * width + cb};
    };
    // A single row has only horizontal edges; the layout below would give it a negative base2 and
    // ask for a second row.
    if (height == 1) {
#pragma omp parallel for schedule(static)
        for (int32_t c = 0; c < width - 1; ++c) put(c, 0, c, 0, c + 1);
        return;
    }
    // The slots hold the inner rows, the top row, the bottom row and the last column, in that
    // order. For width 4 and height 3, span is 3 and the bases are 12, 21 and 27; the last column
    // adds two, which makes 29 edges. With height 2 the inner part is empty and base2 is 0.
    const int64_t span = width - 1;
    const int64_t base2 = 4 * span * (height - 2);
    const int64_t base3 = base2 + 3 * span;
    const int64_t base4 = base3 + 2 * span;
#pragma omp parallel for schedule(static)
    for (int32_t r = 1; r < height - 1; ++r) {
        for (int32_t c = 0; c < width - 1; ++c) {
            int64_t slot = 4 * ((r - 1) * span + c);
            put(slot + 0, r, c, r, c + 1);
            put(slot + 1, r, c, r + 1, c);
            put(slot + 2, r, c, r + 1, c + 1);
            // This upward diagonal is missing in the top row, hence three slots a column there;
            // the bottom row lacks both downward edges and has two.
            put(slot + 3, r, c, r - 1, c + 1);
        }
    }
#pragma omp parallel for schedule(static)
    for (int32_t c = 0; c < width - 1; ++c) {
        put(base2 + 3 * static_cast<int64_t>(c) + 0, 0, c, 0, c + 1);
        put(base2 + 3 * static_cast<int64_t>(c) + 1, 0, c, 1, c);
        put(base2 + 3 * static_cast<int64_t>(c) + 2, 0, c, 1, c + 1);
    }
#pragma omp parallel for schedule(static)
    for (int32_t c = 0; c < width - 1; ++c) {
        put(base3 + 2 * static_cast<int64_t>(c) + 0, height - 1, c, height - 1, c + 1);
        put(base3 + 2 * static_cast<int64_t>(c) + 1, height - 1, c, height - 2, c + 1);
    }
#pragma omp parallel for schedule(static)
    for (int32_t r = 0; r < height - 1; ++r) put(base4 + r, r, width - 1, r + 1, width - 1);
}

}  // namespace

void LoadPlanesBaseline(const ImageGray& source, ImageFloat* plane) {
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < source.height; ++y) {
        for (int32_t x = 0; x < source.width; ++x) plane->rows[y][x] = source.rows[y][x];
    }
}

void LoadPlanesBaseline(const ImageRgb& source, ImageFloat* red, ImageFloat* green,
                        ImageFloat* blue) {
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < source.height; ++y) {
        for (int64_t x = 0; x < source.width; ++x) {
            red->rows[y][x] = source.rows[y][3 * x];
            green->rows[y][x] = source.rows[y][3 * x + 1];
            blue->rows[y][x] = source.rows[y][3 * x + 2];
        }
    }
}

void BuildGraphBaseline(const ImageFloat& plane, Edge* edges) {
    FillGrid(plane.width, plane.height, edges,
             [&plane](int32_t ra, int32_t ca, int32_t rb, int32_t cb) {
                 double x = plane.rows[ra][ca];
                 double y = plane.rows[rb][cb];
                 return static_cast<float>(y < x ? x - y : y - x);
             });
}

void BuildGraphBaseline(const ImageFloat& red, const ImageFloat& green, const ImageFloat& blue,
                        Edge* edges) {
    FillGrid(red.width, red.height, edges, [&](int32_t ra, int32_t ca, int32_t rb, int32_t cb) {
        double dR = static_cast<double>(red.rows[ra][ca]) - red.rows[rb][cb];
        double dG = static_cast<double>(green.rows[ra][ca]) - green.rows[rb][cb];
        double dB = static_cast<double>(blue.rows[ra][ca]) - blue.rows[rb][cb];
        // The sum is rounded to float before the root is taken in double and rounded again;
        // leaving out the first rounding could change a weight's last bits. Differences of 3, 4
        // and 0 give 25, then 5.
        float squares = static_cast<float>((dR * dR + dG * dG) + dB * dB);
        return static_cast<float>(std::sqrt(static_cast<double>(squares)));
    });
}

}  // namespace tarvel
