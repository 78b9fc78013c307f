#include "engine/tile_phase.h"

#include <algorithm>
#include <utility>

#include "engine/edge_bins.h"
#include "engine/grid_slots.h"
#include "engine/merge_passes.h"
#include "platform/memory.h"

namespace tarvel {
namespace {

constexpr int32_t kTileDigits = 1 << kTileDigitBits;

int64_t TilePixelsFor(int32_t width, int32_t height, int32_t side) {
    return int64_t{std::min(width, side)} * std::min(height, side);
}

// The two digits of the tile sort's passes.
constexpr int32_t kDigitPasses = 2;
using DigitCounts = int32_t[kDigitPasses][kTileDigits];

// Appends a tile's edges, one at a time, those with an endpoint in the box only, and counts the
// digits of their bins for both passes of the sort.
class TileGatherer {
  public:
    TileGatherer(const TileBox& box, const TileParams& params, const uint8_t* keep, TileEdge* out,
                 DigitCounts* counts)
        : box_(box),
          scale_(params.scale),
          offset_(params.offset),
          keep_(keep),
          out_(out),
          counts_(*counts) {}

    void Add(int32_t r, int32_t c, int32_t direction, float w) {
        const int32_t rb = r + kRowStep[direction];
        const int32_t cb = c + kColumnStep[direction];
        const bool insideA = box_.Holds(r, c);
        const bool insideB = box_.Holds(rb, cb);
        if (!insideA && !insideB) return;
        if (keep_ != nullptr && insideA && insideB &&
            (keep_[box_.Local(r, c)] | keep_[box_.Local(rb, cb)]) == 0) {
            return;
        }
        const auto bin = static_cast<uint32_t>(BinOf(w, scale_, offset_));
        counts_[0][bin & (kTileDigits - 1)]++;
        counts_[1][bin >> kTileDigitBits]++;
        out_[count_++] =
            TileEdge{w, insideA ? box_.Local(r, c) : -1, insideB ? box_.Local(rb, cb) : -1,
                     bin << 2 | static_cast<uint32_t>(direction)};
    }
    int64_t Count() const { return count_; }

  private:
    const TileBox box_;
    const double scale_;
    const double offset_;
    const uint8_t* keep_;
    TileEdge* out_;
    DigitCounts& counts_;
    int64_t count_ = 0;
};

// The pixels whose edges may reach a tile: an edge joins pixels at most one row and one column
// apart, so those in it and in the ring of pixels around it, clamped at the image's border.
struct GatherRange {
    int32_t firstRow, lastRow, firstColumn, lastColumn;
    int32_t lastStartColumn;  // the last column that starts right, down-right and up-right edges
};

// Weighs, in rowWeights[d], the edges in direction d of the pixels firstColumn .. lastStartColumn
// of row r, for each of the `count` directions.
class RowWeighing {
  public:
    RowWeighing(const EdgeWeights& weights, const GatherRange& range, TileScratch* scratch)
        : weights_(weights), range_(range), scratch_(scratch) {}

    void Weigh(int32_t r, const int32_t* directions, int32_t count) const {
        const int32_t columns = range_.lastStartColumn - range_.firstColumn + 1;
        if (columns <= 0) return;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t d = directions[i];
            weights_.Run(r, range_.firstColumn, r + kRowStep[d],
                         range_.firstColumn + kColumnStep[d], columns, Row(d));
        }
    }
    float At(int32_t direction, int32_t c) const { return Row(direction)[c - range_.firstColumn]; }

  private:
    float* Row(int32_t direction) const {
        return scratch_->rowWeights.get() + int64_t{direction} * scratch_->rowStride;
    }
    const EdgeWeights& weights_;
    const GatherRange& range_;
    TileScratch* scratch_;
};

// Writes to scratch->edges every edge with an endpoint in `box`, in descending slot order: the
// layout's four regions from the last (the right column) to the first (the interior rows), each
// from its end. Returns how many.
int64_t GatherTileEdges(const EdgeWeights& weights, const TileParams& params, const TileBox& box,
                        const uint8_t* keep, TileScratch* scratch, DigitCounts* counts) {
    const int32_t width = params.width;
    const int32_t height = params.height;
    TileGatherer gather(box, params, keep, scratch->edges.get(), counts);
    GatherRange range = {std::max(0, box.top - 1), std::min(height - 1, box.bottom),
                         std::max(0, box.left - 1), std::min(width - 1, box.right), 0};
    range.lastStartColumn = std::min(range.lastColumn, width - 2);
    const int32_t lastStart = range.lastStartColumn;
    const RowWeighing row(weights, range, scratch);
    if (height == 1) {
        const int32_t right[] = {kRight};
        row.Weigh(0, right, 1);
        for (int32_t c = lastStart; c >= range.firstColumn; --c) {
            gather.Add(0, c, kRight, row.At(kRight, c));
        }
        return gather.Count();
    }
    if (range.lastColumn == width - 1) {
        for (int32_t r = std::min(range.lastRow, height - 2); r >= range.firstRow; --r) {
            float w;
            weights.Run(r, width - 1, r + 1, width - 1, 1, &w);
            gather.Add(r, width - 1, kDown, w);
        }
    }
    if (range.lastRow == height - 1) {
        const int32_t bottom[] = {kRight, kUpRight};
        row.Weigh(height - 1, bottom, 2);
        for (int32_t c = lastStart; c >= range.firstColumn; --c) {
            gather.Add(height - 1, c, kUpRight, row.At(kUpRight, c));
            gather.Add(height - 1, c, kRight, row.At(kRight, c));
        }
    }
    if (range.firstRow == 0) {
        const int32_t top[] = {kRight, kDown, kDownRight};
        row.Weigh(0, top, 3);
        for (int32_t c = lastStart; c >= range.firstColumn; --c) {
            gather.Add(0, c, kDownRight, row.At(kDownRight, c));
            gather.Add(0, c, kDown, row.At(kDown, c));
            gather.Add(0, c, kRight, row.At(kRight, c));
        }
    }
    const int32_t all[] = {kRight, kDown, kDownRight, kUpRight};
    for (int32_t r = std::min(range.lastRow, height - 2); r >= std::max(range.firstRow, 1); --r) {
        row.Weigh(r, all, kDirections);
        for (int32_t c = lastStart; c >= range.firstColumn; --c) {
            for (int32_t direction = kDirections - 1; direction >= 0; --direction) {
                gather.Add(r, c, direction, row.At(direction, c));
            }
        }
    }
    return gather.Count();
}

// Sorts the gathered edges by bin, stably, so that within a bin they keep their descending
// slots: the order of the counting sorts. `counts` holds both passes' digit counts. Leaves them
// in scratch->edges.
void SortTileEdges(int64_t count, DigitCounts* counts, TileScratch* scratch) {
    for (int32_t pass = 0; pass < kDigitPasses; ++pass) {
        int32_t* starts = (*counts)[pass];
        int32_t next = 0;
        for (int32_t d = 0; d < kTileDigits; ++d) {
            const int32_t here = starts[d];
            starts[d] = next;
            next += here;
        }
        const TileEdge* from = scratch->edges.get();
        TileEdge* to = scratch->spare.get();
        const int32_t shift = 2 + pass * kTileDigitBits;
        for (int64_t i = 0; i < count; ++i) {
            to[starts[(from[i].binDirection >> shift) & (kTileDigits - 1)]++] = from[i];
        }
        std::swap(scratch->edges, scratch->spare);
    }
}

// Starts the tile's forest from singletons, every threshold k and nothing dirty.
void StartTile(const TileParams& params, int32_t pixels, TileScratch* scratch) {
    SetElement* elements = scratch->forest.elements;
    for (int32_t i = 0; i < pixels; ++i) elements[i] = SetElement{0, i, 1, 0};
    std::fill(scratch->thresholds.get(), scratch->thresholds.get() + pixels, params.k);
    std::fill(scratch->dirty.get(), scratch->dirty.get() + pixels, 0);
}

int32_t TilesAlong(int32_t length, int32_t side) {
    return static_cast<int32_t>(std::max<int64_t>(1, (int64_t{length} + side - 1) / side));
}

}  // namespace

TileParams TileParamsFor(int32_t width, int32_t height, float k, EdgeSort method) {
    return TileParams{width, height, k, CountingScale(KeloSegment::kSortPrecision),
                      method == EdgeSort::CountingRound ? 0.5 : 0.0};
}

int64_t TileScratch::EdgeCapacity(int32_t width, int32_t height, int32_t side) {
    const int64_t across = std::min(width, side) + int64_t{2};
    const int64_t down = std::min(height, side) + int64_t{2};
    return kDirections * across * down;
}

int64_t TileScratch::BytesFor(int32_t width, int32_t height, int32_t side) {
    const int64_t pixels = TilePixelsFor(width, height, side);
    const int64_t edges = EdgeCapacity(width, height, side);
    const int64_t rowStride = std::min(width, side) + int64_t{2};
    return Forest::BytesFor(pixels) +
           pixels * static_cast<int64_t>(sizeof(float) + 2 * sizeof(uint8_t)) +
           edges * static_cast<int64_t>(2 * sizeof(TileEdge) + sizeof(DeferredEdge)) +
           kDirections * rowStride * static_cast<int64_t>(sizeof(float));
}

TileGrid::TileGrid(int32_t imageWidth, int32_t imageHeight, int32_t tileSide)
    : width(imageWidth),
      height(imageHeight),
      side(tileSide),
      across(TilesAlong(imageWidth, tileSide)),
      down(TilesAlong(imageHeight, tileSide)) {}

TileBox TileGrid::Box(int32_t tile) const {
    const int32_t row = tile / across;
    const int32_t column = tile % across;
    return TileBox{row * side, std::min(height, (row + 1) * side), column * side,
                   std::min(width, (column + 1) * side)};
}

TileScratch::TileScratch(int32_t width, int32_t height, int32_t side)
    : forest(static_cast<int32_t>(TilePixelsFor(width, height, side))),
      thresholds(NewArray<float>(forest.count, "tile thresholds")),
      dirty(NewArray<uint8_t>(forest.count, "tile dirty marks")),
      keep(NewArray<uint8_t>(forest.count, "tile edge marks")),
      edges(NewArray<TileEdge>(EdgeCapacity(width, height, side), "tile edges")),
      spare(NewArray<TileEdge>(EdgeCapacity(width, height, side), "tile edges")),
      deferred(NewArray<DeferredEdge>(EdgeCapacity(width, height, side), "tile deferred edges")),
      rowWeights(
          NewArray<float>(kDirections * (std::min(width, side) + int64_t{2}), "row weights")),
      rowStride(std::min(width, side) + 2) {}

int64_t GatherSortedTileEdges(const EdgeWeights& weights, const TileParams& params,
                              const TileBox& box, TileScratch* scratch, const uint8_t* keep) {
    DigitCounts counts = {};
    const int64_t count = GatherTileEdges(weights, params, box, keep, scratch, &counts);
    SortTileEdges(count, &counts, scratch);
    return count;
}

// Merges the tile's edges while both regions are clean, drops those heavier than a clean
// region's threshold at a dirty one, marks and defers the rest.
TileResult RunTile(const EdgeWeights& weights, const TileParams& params, const TileBox& box,
                   TileScratch* scratch) {
    const int32_t pixels = box.Pixels();
    StartTile(params, pixels, scratch);
    const int64_t count = GatherSortedTileEdges(weights, params, box, scratch);

    Forest* forest = &scratch->forest;
    float* thresholds = scratch->thresholds.get();
    const uint8_t* dirty = scratch->dirty.get();
    TileResult result = WalkTileEdges(
        params, box, count, scratch, [](int32_t, int32_t) { return false; },
        [&](const TileEdge& edge, int32_t clean) { return !JoinsBelow(edge.w, thresholds[clean]); },
        [&](const TileEdge& edge, int32_t ra, int32_t rb) {
            return LinkAlong(forest, thresholds, params.k, edge.w, ra, rb);
        });
    for (int32_t i = 0; i < pixels; ++i) {
        result.dirtyRoots += (dirty[i] != 0 && forest->elements[i].parent == i) ? 1 : 0;
    }
    return result;
}

}  // namespace tarvel
