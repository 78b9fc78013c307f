#include "segment/spilled_round.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "segment/edge_bins.h"
#include "segment/grid_slots.h"
#include "segment/merge_passes.h"
#include "segment/tile_border.h"

namespace tarvel {
namespace {

// Edges handed to the merge passes at once: 3 MiB, and as much again for the helpers' hints,
// sixteen of the pipeline's blocks.
constexpr int64_t kMergeBlockEdges = int64_t{1} << 18;

// The rings of pixels around a tile that its weights may read.
constexpr int32_t kWindowRings = 2;

}  // namespace

TileBox WeightWindow(const TileBox& box, int32_t width, int32_t height) {
    return TileBox{std::max(0, box.top - kWindowRings), std::min(height, box.bottom + kWindowRings),
                   std::max(0, box.left - kWindowRings), std::min(width, box.right + kWindowRings)};
}

SpilledRound::SpilledRound(const ScratchFolder& folder, const TileParams& params, int32_t side,
                           Round round, int32_t min, int64_t startRegions)
    : params_(params),
      side_(side),
      across_(std::max<int32_t>(1, (params.width + side - 1) / side)),
      down_(std::max<int32_t>(1, (params.height + side - 1) / side)),
      round_(round),
      min_(min),
      startRegions_(round == Round::kMerge ? int64_t{params.width} * params.height : startRegions),
      frozenFile_(folder, round == Round::kMerge ? "merge-frozen" : "small-frozen"),
      cleanFile_(folder, round == Round::kMerge ? "merge-clean" : "small-clean"),
      edgesFile_(folder, round == Round::kMerge ? "merge-deferred" : "small-deferred"),
      rootsFile_(folder, round == Round::kMerge ? "merge-pixels" : "small-pixels"),
      tiles_(static_cast<std::size_t>(across_) * static_cast<std::size_t>(down_)) {}

TileBox SpilledRound::Box(int32_t tile) const {
    const int32_t row = tile / across_;
    const int32_t column = tile % across_;
    return TileBox{row * side_, std::min(params_.height, (row + 1) * side_), column * side_,
                   std::min(params_.width, (column + 1) * side_)};
}

int64_t SpilledRound::PixelOf(const TileBox& box, int32_t local) const {
    return int64_t{box.top + local / box.Width()} * params_.width + box.left + local % box.Width();
}

int32_t SpilledRound::TileOf(int32_t r, int32_t c) const {
    return (r / side_) * across_ + c / side_;
}

void SpilledRound::RunTile(int32_t tile, const EdgeWeights& weights, const RoundRegion* start,
                           TileScratch* scratch) {
    const TileBox box = Box(tile);
    const TileResult result = round_ == Round::kMerge
                                  ? tarvel::RunTile(weights, params_, box, scratch)
                                  : WalkSmallRegions(box, weights, start, scratch);
    Spill(tile, box, result, start, *scratch);
}

// Every pixel points at its start region's representative in the tile: the root, when it lies
// in the tile, else the region's first pixel here. A representative holds its region's size and
// rank, and is dirty when the region has pixels outside the tile.
TileResult SpilledRound::WalkSmallRegions(const TileBox& box, const EdgeWeights& weights,
                                          const RoundRegion* start, TileScratch* scratch) const {
    const int32_t pixels = box.Pixels();
    Forest* forest = &scratch->forest;
    SetElement* elements = forest->elements;
    uint8_t* dirty = scratch->dirty.get();
    std::unordered_map<int64_t, int32_t> outsideRoots;
    for (int32_t i = 0; i < pixels; ++i) {
        const int64_t root = start[i].root;
        const int32_t r = static_cast<int32_t>(root / params_.width);
        const int32_t c = static_cast<int32_t>(root % params_.width);
        const int32_t representative =
            box.Holds(r, c) ? box.Local(r, c) : outsideRoots.emplace(root, i).first->second;
        elements[i] = SetElement{0, representative, 0, 0};
    }
    for (int32_t i = 0; i < pixels; ++i) elements[elements[i].parent].spare++;
    for (int32_t i = 0; i < pixels; ++i) {
        if (elements[i].parent != i) continue;
        dirty[i] = elements[i].spare != start[i].size ? 1 : 0;
        elements[i] = SetElement{start[i].rank, i, start[i].size, 0};
    }

    // An edge inside the tile between two pixels whose start regions both hold at least `min`
    // pixels joins nothing (below); only those at a pixel of a smaller region are made.
    uint8_t* keep = scratch->keep.get();
    for (int32_t i = 0; i < pixels; ++i) keep[i] = start[i].size < min_ ? 1 : 0;
    const int64_t count = GatherSortedTileEdges(weights, params_, box, scratch, keep);
    // Both at least `min` now, and so for good (a dirty region's frozen size is at most its size
    // in the whole-image run): the edge joins nothing.
    const TileResult result = WalkTileEdges(
        params_, box, count, scratch,
        [&](int32_t ra, int32_t rb) {
            return elements[ra].size >= min_ && elements[rb].size >= min_;
        },
        [&](const TileEdge&, int32_t ra, int32_t rb) {
            forest->Link(ra, rb);
            return true;
        });
    return result;
}

void SpilledRound::Spill(int32_t tile, const TileBox& box, const TileResult& result,
                         const RoundRegion* start, const TileScratch& scratch) {
    const int32_t pixels = box.Pixels();
    const Forest& forest = scratch.forest;
    const uint8_t* dirty = scratch.dirty.get();
    // A region is named by its root pixel in the image; a part of a region that reaches out of
    // the tile (the small-region round's) by its start region's root, wherever that lies.
    auto rootOf = [&](int32_t local) {
        return start != nullptr ? start[local].root : PixelOf(box, local);
    };
    auto thresholdOf = [&](int32_t local) {
        return start != nullptr ? start[local].threshold : scratch.thresholds[local];
    };

    // Each root's code (the dirty numbered from 0 up, the clean from -1 down), then each pixel's.
    std::vector<int32_t> codes(static_cast<std::size_t>(pixels));
    std::vector<FrozenRegion> frozen;
    std::vector<FrozenRegion> clean;
    for (int32_t i = 0; i < pixels; ++i) {
        const SetElement& element = forest.elements[i];
        if (element.parent != i) continue;
        const FrozenRegion region = {rootOf(i), element.size, element.rank, thresholdOf(i)};
        if (dirty[i] != 0) {
            codes[static_cast<std::size_t>(i)] = static_cast<int32_t>(frozen.size());
            frozen.push_back(region);
        } else {
            codes[static_cast<std::size_t>(i)] = -1 - static_cast<int32_t>(clean.size());
            clean.push_back(region);
        }
    }
    for (int32_t i = 0; i < pixels; ++i) {
        codes[static_cast<std::size_t>(i)] = codes[static_cast<std::size_t>(forest.Root(i))];
    }
    SpilledTile spilled;
    spilled.joins = result.joins;
    spilled.codes = AppendArray(&rootsFile_, codes.data(), pixels);
    spilled.frozen = AppendRun(&frozenFile_, frozen.data(), static_cast<int64_t>(frozen.size()));
    spilled.clean = AppendRun(&cleanFile_, clean.data(), static_cast<int64_t>(clean.size()));

    // The dirty number of the region of (r, c), a pixel of the tile; -1 for a clean one.
    auto regionOf = [&](int32_t r, int32_t c) {
        return std::max(-1, codes[static_cast<std::size_t>(box.Local(r, c))]);
    };
    const GridSlots slots(params_.width, params_.height);
    const int32_t row = tile / across_;
    const int32_t column = tile % across_;
    std::vector<SpilledEdge> edges(static_cast<std::size_t>(result.deferredCount));
    for (int64_t i = 0; i < result.deferredCount; ++i) {
        const DeferredEdge& deferred = result.deferred[i];
        const GridEdge at = EdgeAt(slots, deferred.slot);
        const int32_t rb = at.r + kRowStep[at.direction];
        const int32_t cb = at.c + kColumnStep[at.direction];
        int32_t b = 0;
        if (box.Holds(rb, cb)) {
            b = regionOf(rb, cb);
        } else {
            const int32_t other = TileOf(rb, cb);
            const int32_t neighbour = (other / across_ - row + 1) * 2 + (other % across_ - column);
            b = SpilledEdge::OtherTile(static_cast<int32_t>(BorderPlace(Box(other), rb, cb)),
                                       neighbour);
        }
        const int32_t bin = BinOf(deferred.w, params_.scale, params_.offset);
        edges[static_cast<std::size_t>(i)] =
            SpilledEdge{GlobalOrderKey(bin, deferred.slot), deferred.w, regionOf(at.r, at.c), b};
    }
    spilled.edges = AppendRun(&edgesFile_, edges.data(), result.deferredCount);

    spilled.border.assign(static_cast<std::size_t>(BorderLength(box)), -1);
    ForEachBorderPixel(box, [&](int32_t r, int32_t c) {
        spilled.border[static_cast<std::size_t>(BorderPlace(box, r, c))] = regionOf(r, c);
    });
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
    // One element for each root among the tiles' dirty regions, in root order: the runs are read
    // once for the roots and once for the states, so that no more than the roots is held
    // beside the compact forest.
    std::vector<RunExtent> edgeRuns;
    std::vector<int64_t> roots;
    roots.reserve(static_cast<std::size_t>(firsts_[tiles]));
    for (int32_t t = 0; t < tiles; ++t) {
        const SpilledTile& spilled = tiles_[static_cast<std::size_t>(t)];
        for (RunReader<FrozenRegion> frozen(frozenFile_, spilled.frozen, bufferRecords);
             !frozen.Done(); frozen.Advance()) {
            roots.push_back(frozen.Head().root);
        }
        edgeRuns.push_back(spilled.edges);
    }
    // The merge round's regions lie each in one tile, so its elements are its entries; the
    // small-region round's parts of one region in several tiles share one.
    const bool shared = round_ == Round::kSmallRegions;
    if (shared) {
        std::sort(roots.begin(), roots.end());
        roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
        roots.shrink_to_fit();
    }
    if (roots.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("more dirty regions than the compact forest holds");
    }
    const auto regions = static_cast<int32_t>(roots.size());
    compact_.reset(new Forest(regions));
    thresholds_.assign(static_cast<std::size_t>(regions), 0.0F);
    elementOf_.assign(static_cast<std::size_t>(firsts_[tiles]), 0);
    for (int32_t t = 0; t < tiles; ++t) {
        int64_t e = firsts_[t];
        for (RunReader<FrozenRegion> frozen(frozenFile_, tiles_[static_cast<std::size_t>(t)].frozen,
                                            bufferRecords);
             !frozen.Done(); frozen.Advance(), ++e) {
            const FrozenRegion& entry = frozen.Head();
            const auto at =
                shared
                    ? static_cast<int32_t>(
                          std::lower_bound(roots.begin(), roots.end(), entry.root) - roots.begin())
                    : static_cast<int32_t>(e);
            elementOf_[static_cast<std::size_t>(e)] = at;
            compact_->elements[at] = SetElement{entry.rank, at, entry.size, 0};
            thresholds_[static_cast<std::size_t>(at)] = entry.threshold;
        }
    }
    rootPixels_ = std::move(roots);

    // The stream goes to the merge passes a block at a time, as edges between the compact
    // forest's elements: the passes' prefetching and helpers hide the forest's cache misses, and
    // one block after another is the one sequence of joins.
    RunMerge<SpilledEdge, SpilledEdgeOrder> stream(edgesFile_, edgeRuns, bufferRecords);
    Forest* forest = compact_.get();
    const int64_t blockEdges = std::min(kMergeBlockEdges, DeferredEdges());
    std::vector<Edge> block;
    std::vector<Edge> hints(static_cast<std::size_t>(blockEdges));
    block.reserve(static_cast<std::size_t>(blockEdges));
    auto mergeBlock = [&] {
        const auto count = static_cast<int32_t>(block.size());
        if (round_ == Round::kMerge) {
            MergeSortedEdges(forest, thresholds_.data(), params_.k, block.data(), count,
                             hints.data(), KeloSegment::MergeThreadsFor(count),
                             KeloSegment::kPipelineBlockEdges);
        } else {
            PostMergeEdges(forest, block.data(), count, min_);
        }
        block.clear();
    };
    int32_t tileA = 0;
    for (SpilledEdge edge{}; stream.Next(&edge, &tileA);) {
        int64_t b = firsts_[tileA] + edge.b;
        if (edge.InOtherTile()) {
            const int32_t neighbour = edge.Neighbour();
            const int32_t tileB = tileA + (neighbour / 2 - 1) * across_ + neighbour % 2;
            b = firsts_[tileB] + tiles_[static_cast<std::size_t>(tileB)]
                                     .border[static_cast<std::size_t>(edge.BorderPlace())];
        }
        const int64_t a = firsts_[tileA] + edge.a;
        block.push_back(shared ? Edge{edge.w, elementOf_[static_cast<std::size_t>(a)],
                                      elementOf_[static_cast<std::size_t>(b)]}
                               : Edge{edge.w, static_cast<int32_t>(a), static_cast<int32_t>(b)});
        if (static_cast<int64_t>(block.size()) == blockEdges) mergeBlock();
    }
    mergeBlock();
    joins += regions - forest->componentCount;
    regionCount_ = startRegions_ - joins;
}

void SpilledRound::TileRegions(int32_t tile, RoundRegion* regions) const {
    const SpilledTile& spilled = tiles_[static_cast<std::size_t>(tile)];
    const int32_t pixels = Box(tile).Pixels();
    std::vector<RoundRegion> clean;
    for (RunReader<FrozenRegion> run(cleanFile_, spilled.clean, pixels); !run.Done();
         run.Advance()) {
        const FrozenRegion& region = run.Head();
        clean.push_back(RoundRegion{region.root, region.size, region.rank, region.threshold});
    }
    // The dirty ones as the global phase left them.
    const Forest* forest = compact_.get();
    std::vector<RoundRegion> dirty;
    for (int64_t e = firsts_[tile]; e < firsts_[tile + 1]; ++e) {
        const int32_t root = forest->Root(elementOf_[static_cast<std::size_t>(e)]);
        const SetElement& element = forest->elements[root];
        dirty.push_back(RoundRegion{rootPixels_[static_cast<std::size_t>(root)], element.size,
                                    element.rank, thresholds_[static_cast<std::size_t>(root)]});
    }
    std::vector<int32_t> codes(static_cast<std::size_t>(pixels));
    ReadArray(rootsFile_, spilled.codes, codes.data());
    for (int32_t i = 0; i < pixels; ++i) {
        const int32_t code = codes[static_cast<std::size_t>(i)];
        regions[i] = code >= 0 ? dirty[static_cast<std::size_t>(code)]
                               : clean[static_cast<std::size_t>(-1 - code)];
    }
}

int64_t SpilledRound::GlobalBytesFor(int64_t dirtyRegions, int64_t deferredEdges, int64_t tiles,
                                     int32_t side, int64_t bufferRecords) {
    // The thresholds, root pixels and the element of each tile's part (counted as one part per
    // region; a region in several tiles has several, but such regions are few).
    const int64_t perRegion =
        static_cast<int64_t>(sizeof(float) + sizeof(int64_t) + sizeof(int32_t));
    const int64_t borders = tiles * 4 * int64_t{side} * static_cast<int64_t>(sizeof(int32_t));
    const int64_t block =
        2 * std::min(kMergeBlockEdges, deferredEdges) * static_cast<int64_t>(sizeof(Edge));
    return Forest::BytesFor(dirtyRegions) + dirtyRegions * perRegion + borders + block +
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
