#include "segment/spilled_round.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "segment/edge_bins.h"
#include "segment/grid_slots.h"
#include "segment/merge_passes.h"

namespace tarvel {
namespace {

// The writing pixel and direction of the edge in `slot`.
GridEdge EdgeAt(const GridSlots& slots, int64_t slot) {
    GridEdge edge = {0, 0, 0};
    slots.ForEach(slot, slot + 1, [&](int64_t, int32_t r, int32_t c, int32_t direction) {
        edge = GridEdge{r, c, direction};
    });
    return edge;
}

// The border's pixels of a tile, in the order SpilledTile::border keeps them.
int64_t BorderLength(const TileBox& box) {
    return 2 * int64_t{box.Width()} + 2 * int64_t{box.bottom - box.top};
}

// The place of (r, c), a pixel on the border of `box`, in that order.
int64_t BorderPlace(const TileBox& box, int32_t r, int32_t c) {
    const int32_t width = box.Width();
    const int32_t height = box.bottom - box.top;
    if (r == box.top) return c - box.left;
    if (r == box.bottom - 1) return int64_t{width} + (c - box.left);
    if (c == box.left) return 2 * int64_t{width} + (r - box.top);
    return 2 * int64_t{width} + height + (r - box.top);
}

// The rings of pixels around a tile that its weights may read.
constexpr int32_t kWindowRings = 2;

}  // namespace

TileBox WeightWindow(const TileBox& box, int32_t width, int32_t height) {
    return TileBox{std::max(0, box.top - kWindowRings), std::min(height, box.bottom + kWindowRings),
                   std::max(0, box.left - kWindowRings), std::min(width, box.right + kWindowRings)};
}

SpilledRound::SpilledRound(const ScratchFolder& folder, const TileParams& params, int32_t side)
    : params_(params),
      side_(side),
      across_(std::max<int32_t>(1, (params.width + side - 1) / side)),
      down_(std::max<int32_t>(1, (params.height + side - 1) / side)),
      frozenFile_(folder, "frozen-regions"),
      cleanFile_(folder, "clean-regions"),
      edgesFile_(folder, "deferred-edges"),
      rootsFile_(folder, "tile-roots"),
      tiles_(static_cast<std::size_t>(across_) * static_cast<std::size_t>(down_)) {}

TileBox SpilledRound::Box(int32_t tile) const {
    const int32_t row = tile / across_;
    const int32_t column = tile % across_;
    return TileBox{row * side_, std::min(params_.height, (row + 1) * side_), column * side_,
                   std::min(params_.width, (column + 1) * side_)};
}

int32_t SpilledRound::TileOf(int32_t r, int32_t c) const {
    return (r / side_) * across_ + c / side_;
}

int32_t SpilledRound::BorderRegion(int32_t tile, int32_t r, int32_t c) const {
    return tiles_[static_cast<std::size_t>(tile)]
        .border[static_cast<std::size_t>(BorderPlace(Box(tile), r, c))];
}

void SpilledRound::RunTile(int32_t tile, const EdgeWeights& weights, TileScratch* scratch) {
    const TileBox box = Box(tile);
    const TileResult result = tarvel::RunTile(weights, params_, box, scratch);
    const int32_t pixels = box.Pixels();
    Forest& forest = scratch->forest;
    const uint8_t* dirty = scratch->dirty.get();

    // Each pixel's root, and the tile's roots, dirty and clean, numbered in pixel order. The
    // root array is reused for the dirty numbers once it is spilled.
    std::vector<int32_t> roots(static_cast<std::size_t>(pixels));
    for (int32_t i = 0; i < pixels; ++i) roots[static_cast<std::size_t>(i)] = forest.Root(i);
    SpilledTile spilled;
    spilled.joins = result.joins;
    spilled.roots = AppendArray(&rootsFile_, roots.data(), pixels);
    std::vector<FrozenRegion> frozen;
    std::vector<FrozenRegion> clean;
    std::vector<int32_t> dirtyNumber(static_cast<std::size_t>(pixels), -1);
    for (int32_t i = 0; i < pixels; ++i) {
        const SetElement& element = forest.elements[i];
        if (element.parent != i) continue;
        const FrozenRegion region = {i, element.size, element.rank, scratch->thresholds[i]};
        if (dirty[i] != 0) {
            dirtyNumber[static_cast<std::size_t>(i)] = static_cast<int32_t>(frozen.size());
            frozen.push_back(region);
        } else {
            clean.push_back(region);
        }
    }
    spilled.frozen = AppendRun(&frozenFile_, frozen.data(), static_cast<int64_t>(frozen.size()));
    spilled.clean = AppendRun(&cleanFile_, clean.data(), static_cast<int64_t>(clean.size()));

    auto regionOf = [&](int32_t r, int32_t c) {
        return dirtyNumber[static_cast<std::size_t>(roots[static_cast<std::size_t>(box.Local(r, c))])];
    };
    const GridSlots slots(params_.width, params_.height);
    std::vector<SpilledEdge> edges(static_cast<std::size_t>(result.deferredCount));
    for (int64_t i = 0; i < result.deferredCount; ++i) {
        const DeferredEdge& deferred = result.deferred[i];
        const GridEdge at = EdgeAt(slots, deferred.slot);
        const int32_t rb = at.r + kRowStep[at.direction];
        const int32_t cb = at.c + kColumnStep[at.direction];
        const int32_t bin = BinOf(deferred.w, params_.scale, params_.offset);
        edges[static_cast<std::size_t>(i)] =
            SpilledEdge{GlobalOrderKey(bin, deferred.slot), deferred.w, regionOf(at.r, at.c),
                        box.Holds(rb, cb) ? regionOf(rb, cb) : SpilledEdge::kOtherTile};
    }
    spilled.edges = AppendRun(&edgesFile_, edges.data(), result.deferredCount);

    spilled.border.assign(static_cast<std::size_t>(BorderLength(box)), -1);
    auto keepBorder = [&](int32_t r, int32_t c) {
        spilled.border[static_cast<std::size_t>(BorderPlace(box, r, c))] = regionOf(r, c);
    };
    for (int32_t c = box.left; c < box.right; ++c) {
        keepBorder(box.top, c);
        keepBorder(box.bottom - 1, c);
    }
    for (int32_t r = box.top; r < box.bottom; ++r) {
        keepBorder(r, box.left);
        keepBorder(r, box.right - 1);
    }
    tiles_[static_cast<std::size_t>(tile)] = std::move(spilled);
}

void SpilledRound::MergeDeferred(int64_t bufferRecords) {
    const int32_t tiles = TileCount();
    firsts_.assign(static_cast<std::size_t>(tiles) + 1, 0);
    int64_t joins = 0;
    for (int32_t t = 0; t < tiles; ++t) {
        firsts_[t + 1] = firsts_[t] + tiles_[static_cast<std::size_t>(t)].frozen.count;
        joins += tiles_[static_cast<std::size_t>(t)].joins;
    }
    const int64_t regions = firsts_[tiles];
    if (regions > INT32_MAX) {
        throw std::length_error("more dirty regions than the compact forest holds");
    }
    compact_.reset(new Forest(static_cast<int32_t>(regions)));
    thresholds_.assign(static_cast<std::size_t>(regions), 0.0F);
    rootPixels_.assign(static_cast<std::size_t>(regions), 0);
    std::vector<RunExtent> edgeRuns;
    for (int32_t t = 0; t < tiles; ++t) {
        const SpilledTile& spilled = tiles_[static_cast<std::size_t>(t)];
        const TileBox box = Box(t);
        RunReader<FrozenRegion> frozen(frozenFile_, spilled.frozen, bufferRecords);
        for (int64_t id = firsts_[t]; !frozen.Done(); frozen.Advance(), ++id) {
            const FrozenRegion& region = frozen.Head();
            const auto at = static_cast<int32_t>(id);
            compact_->elements[at] = SetElement{region.rank, at, region.size, 0};
            thresholds_[static_cast<std::size_t>(at)] = region.threshold;
            rootPixels_[static_cast<std::size_t>(at)] =
                int64_t{box.top + region.root / box.Width()} * params_.width + box.left +
                region.root % box.Width();
        }
        edgeRuns.push_back(spilled.edges);
    }

    const GridSlots slots(params_.width, params_.height);
    RunMerge<SpilledEdge, SpilledEdgeOrder> stream(edgesFile_, edgeRuns, bufferRecords);
    Forest* forest = compact_.get();
    for (SpilledEdge edge{}; stream.Next(&edge);) {
        const GridEdge at = EdgeAt(slots, KeySlot(edge.key));
        const int32_t tileA = TileOf(at.r, at.c);
        const int64_t a = firsts_[tileA] + edge.a;
        int64_t b = firsts_[tileA] + edge.b;
        if (edge.b == SpilledEdge::kOtherTile) {
            const int32_t rb = at.r + kRowStep[at.direction];
            const int32_t cb = at.c + kColumnStep[at.direction];
            const int32_t tileB = TileOf(rb, cb);
            b = firsts_[tileB] + BorderRegion(tileB, rb, cb);
        }
        const int32_t ra = forest->Find(static_cast<int32_t>(a));
        const int32_t rb = forest->Find(static_cast<int32_t>(b));
        if (LinkAlong(forest, thresholds_.data(), params_.k, edge.w, ra, rb)) ++joins;
    }
    regionCount_ = int64_t{params_.width} * params_.height - joins;
}

void SpilledRound::TileRegions(int32_t tile, RoundRegion* regions) const {
    const SpilledTile& spilled = tiles_[static_cast<std::size_t>(tile)];
    const TileBox box = Box(tile);
    const int32_t pixels = box.Pixels();
    // The state of every root of the tile, by its index in the tile: clean roots as the tile
    // left them, dirty ones as the global phase did.
    std::vector<RoundRegion> byRoot(static_cast<std::size_t>(pixels));
    auto pixelOf = [&](int32_t local) {
        return int64_t{box.top + local / box.Width()} * params_.width + box.left +
               local % box.Width();
    };
    for (RunReader<FrozenRegion> clean(cleanFile_, spilled.clean, pixels); !clean.Done();
         clean.Advance()) {
        const FrozenRegion& region = clean.Head();
        byRoot[static_cast<std::size_t>(region.root)] =
            RoundRegion{pixelOf(region.root), region.size, region.rank, region.threshold};
    }
    Forest* forest = compact_.get();
    int64_t id = firsts_[tile];
    for (RunReader<FrozenRegion> frozen(frozenFile_, spilled.frozen, pixels); !frozen.Done();
         frozen.Advance(), ++id) {
        const int32_t root = forest->Root(static_cast<int32_t>(id));
        const SetElement& element = forest->elements[root];
        byRoot[static_cast<std::size_t>(frozen.Head().root)] =
            RoundRegion{rootPixels_[static_cast<std::size_t>(root)], element.size, element.rank,
                        thresholds_[static_cast<std::size_t>(root)]};
    }
    std::vector<int32_t> roots(static_cast<std::size_t>(pixels));
    ReadArray(rootsFile_, spilled.roots, roots.data());
    for (int32_t i = 0; i < pixels; ++i) {
        regions[i] = byRoot[static_cast<std::size_t>(roots[static_cast<std::size_t>(i)])];
    }
}

int64_t SpilledRound::GlobalBytesFor(int64_t dirtyRegions, int64_t tiles, int32_t side,
                                     int64_t bufferRecords) {
    const int64_t thresholdsAndRoots =
        dirtyRegions * static_cast<int64_t>(sizeof(float) + sizeof(int64_t));
    const int64_t borders = tiles * 4 * int64_t{side} * static_cast<int64_t>(sizeof(int32_t));
    return Forest::BytesFor(dirtyRegions) + thresholdsAndRoots + borders +
           RunMerge<SpilledEdge, SpilledEdgeOrder>::BytesFor(tiles, bufferRecords);
}

int64_t SpilledRound::DeferredEdges() const {
    int64_t count = 0;
    for (const SpilledTile& tile : tiles_) count += tile.edges.count;
    return count;
}

int64_t SpilledRound::DirtyRegions() const {
    int64_t count = 0;
    for (const SpilledTile& tile : tiles_) count += tile.frozen.count;
    return count;
}

int64_t SpilledRound::SpilledBytes() const {
    return frozenFile_.Size() + cleanFile_.Size() + edgesFile_.Size() + rootsFile_.Size();
}

}  // namespace tarvel
