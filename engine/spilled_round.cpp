#include "engine/spilled_round.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/edge_bins.h"
#include "engine/grid_slots.h"
#include "engine/merge_passes.h"
#include "engine/tile_border.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// Edges handed to the merge passes at once: 3 MiB, and as much again for the helpers' hints,
// sixteen of the pipeline's blocks.
constexpr int64_t kMergeBlockEdges = int64_t{1} << 18;

// The global phase cuts the stream of deferred edges into chunks that threads read and merge
// from the runs at once, kChunksInFlight at a time, while the one sequence of joins takes them
// in order. The cuts come from a sample of every run: the key of every stride-th edge and of its
// last one, so that a chunk's stretch of a run is known to within a stride at either end without
// reading it. A chunk holds a 256th of the stream, between kLeastChunkEdges and kMergeBlockEdges:
// small streams stay small in memory, and large ones read few edges beyond their chunks' own.
// The stride is kMostSampleStride but for small tiles, whose many runs would each add their
// unknown stretch to every chunk; it shrinks with a tile's planned edges.
constexpr int64_t kMostSampleStride = 64;
constexpr int64_t kLeastSampleStride = 4;
constexpr int32_t kChunksInFlight = 4;
constexpr int64_t kLeastChunkEdges = 1024;
constexpr int64_t kChunksAStream = 256;

int64_t SampleStrideFor(int32_t side) {
    return std::min(kMostSampleStride, std::max(kLeastSampleStride, int64_t{side} * side / 128));
}

// Runs `work(i)` for i = 0 .. count - 1, on OpenMP's threads when `parallel`, else in order on
// the calling thread; the first exception thrown by any is thrown again once all have stopped.
template <typename Work>
void OnThreads(int32_t count, bool parallel, Work work) {
    std::exception_ptr failure;
    std::mutex failing;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int32_t i = 0; i < count; ++i) {
        try {
            work(i);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failing);
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// A chunk's sort by key: digits of kKeyDigitBits bits.
constexpr int32_t kKeyDigitBits = 11;
constexpr int64_t kKeyDigits = int64_t{1} << kKeyDigitBits;

// Writes the edges of `keyed` to `out` in the order of their keys, a digit at a time from the
// lowest, of the keys less the least: a chunk's keys lie close together, so few passes do.
// Leaves `keyed` and `spare` in any order.
template <typename Keyed>
void SortByKey(std::vector<Keyed>* keyed, std::vector<Keyed>* spare, Edge* out) {
    if (keyed->empty()) return;
    uint64_t least = keyed->front().key;
    uint64_t most = least;
    for (const Keyed& k : *keyed) {
        least = std::min(least, k.key);
        most = std::max(most, k.key);
    }
    int32_t passes = 0;
    while (passes * kKeyDigitBits < 64 && ((most - least) >> (passes * kKeyDigitBits)) != 0) {
        ++passes;
    }
    spare->resize(keyed->size());
    std::vector<int64_t> starts(kKeyDigits);
    for (int32_t pass = 0; pass < passes; ++pass) {
        const int32_t shift = pass * kKeyDigitBits;
        auto digit = [&](const Keyed& k) {
            return static_cast<std::size_t>(((k.key - least) >> shift) & (kKeyDigits - 1));
        };
        std::fill(starts.begin(), starts.end(), 0);
        for (const Keyed& k : *keyed) starts[digit(k)]++;
        int64_t next = 0;
        for (int64_t& start : starts) {
            const int64_t here = start;
            start = next;
            next += here;
        }
        if (pass == passes - 1) {
            for (const Keyed& k : *keyed) out[starts[digit(k)]++] = k.edge;
            return;
        }
        for (const Keyed& k : *keyed) (*spare)[static_cast<std::size_t>(starts[digit(k)]++)] = k;
        keyed->swap(*spare);
    }
    // All keys alike: the order they came in.
    for (std::size_t i = 0; i < keyed->size(); ++i) out[i] = (*keyed)[i].edge;
}

// The edges a chunk of a stream of `deferredEdges` is cut for.
int64_t ChunkTargetFor(int64_t deferredEdges) {
    return std::min(kMergeBlockEdges, std::max(kLeastChunkEdges, deferredEdges / kChunksAStream));
}

// The samples of a run of `count` edges taken every `stride`, and the place in the run of the
// i-th.
int64_t SampleCount(int64_t count, int64_t stride) {
    return count == 0 ? 0 : (count + stride - 2) / stride + 1;
}
int64_t SamplePlace(int64_t i, int64_t count, int64_t stride) {
    return std::min(i * stride, count - 1);
}

// The places of a run of `count` edges with keys `samples` (SamplePlace's) that bound the first
// edge with a key of at least `key`: it lies at or after the first place, and before the second
// one or at it.
int64_t SamplesBelow(const std::vector<uint64_t>& samples, uint64_t key) {
    return std::lower_bound(samples.begin(), samples.end(), key) - samples.begin();
}
int64_t FirstAtLeastFrom(const std::vector<uint64_t>& samples, int64_t count, int64_t stride,
                         uint64_t key) {
    const int64_t below = SamplesBelow(samples, key);
    if (below == 0) return 0;
    if (below == static_cast<int64_t>(samples.size())) return count;
    return SamplePlace(below - 1, count, stride) + 1;
}
int64_t FirstAtLeastBy(const std::vector<uint64_t>& samples, int64_t count, int64_t stride,
                       uint64_t key) {
    const int64_t below = SamplesBelow(samples, key);
    if (below == static_cast<int64_t>(samples.size())) return count;
    return SamplePlace(below, count, stride);
}

// The most edges one chunk holds: a run's edges between two cuts lie between the samples just
// outside them, so each run adds less than a stride to the chunk's share of the samples. (It
// reads up to a stride more at either end, through its bounded buffer, and keeps none of them.)
int64_t ChunkEdgesFor(int64_t deferredEdges, int64_t tiles, int64_t stride) {
    return std::min(deferredEdges, ChunkTargetFor(deferredEdges) + stride * tiles);
}

}  // namespace

TileBox WeightWindow(const TileBox& box, int32_t width, int32_t height, int32_t reach) {
    // In 64 bits: a box at the end of an image near 2^31 pixels long.
    const int64_t halo = int64_t{kWindowRings} + reach;
    auto clamp = [](int64_t at, int32_t end) {
        return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(end, at)));
    };
    return TileBox{clamp(box.top - halo, height), clamp(box.bottom + halo, height),
                   clamp(box.left - halo, width), clamp(box.right + halo, width)};
}

int32_t SmoothingReach(bool smooth, float sigma) {
    return smooth ? static_cast<int32_t>(MakeGaussMask(sigma).size()) - 1 : 0;
}

SpilledRound::SpilledRound(const ScratchFolder& folder, const TileParams& params, int32_t side,
                           Round round, int32_t min, int64_t startRegions)
    : params_(params),
      grid_(params.width, params.height, side),
      round_(round),
      min_(min),
      startRegions_(round == Round::kMerge ? int64_t{params.width} * params.height : startRegions),
      frozenFile_(folder, round == Round::kMerge ? "merge-frozen" : "small-frozen"),
      cleanFile_(folder, round == Round::kMerge ? "merge-clean" : "small-clean"),
      edgesFile_(folder, round == Round::kMerge ? "merge-deferred" : "small-deferred"),
      rootsFile_(folder, round == Round::kMerge ? "merge-pixels" : "small-pixels"),
      tiles_(static_cast<std::size_t>(grid_.Count())) {}

namespace {

int64_t PixelOf(int32_t width, const TileBox& box, int32_t local) {
    return int64_t{box.top + local / box.Width()} * width + box.left + local % box.Width();
}

// Every pixel points at its start region's representative in the tile: the root, when it lies
// in the tile, else the region's first pixel here. A representative holds its region's size and
// rank, and is dirty when the region has pixels outside the tile.
TileResult WalkSmallRegions(const TileParams& params, int32_t min, const TileBox& box,
                            const EdgeWeights& weights, const RoundRegion* start,
                            TileScratch* scratch) {
    const int32_t pixels = box.Pixels();
    Forest* forest = &scratch->forest;
    SetElement* elements = forest->elements;
    uint8_t* dirty = scratch->dirty.get();
    std::unordered_map<int64_t, int32_t> outsideRoots;
    for (int32_t i = 0; i < pixels; ++i) {
        const int64_t root = start[i].root;
        const int32_t r = static_cast<int32_t>(root / params.width);
        const int32_t c = static_cast<int32_t>(root % params.width);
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
    for (int32_t i = 0; i < pixels; ++i) keep[i] = start[i].size < min ? 1 : 0;
    const int64_t count = GatherSortedTileEdges(weights, params, box, scratch, keep);
    // Both at least `min` now, and so for good (a dirty region's frozen size is at most its size
    // in the whole-image run): the edge joins nothing.
    const TileResult result = WalkTileEdges(
        params, box, count, scratch,
        [&](int32_t ra, int32_t rb) {
            return elements[ra].size >= min && elements[rb].size >= min;
        },
        // A small clean region joins whatever its neighbour becomes, a large one joins a dirty
        // one that may still be small: no edge at a dirty region is decided here.
        [](const TileEdge&, int32_t) { return false; },
        [&](const TileEdge&, int32_t ra, int32_t rb) {
            forest->Link(ra, rb);
            return true;
        });
    return result;
}

// The tile's result in its records.
TileOutcome Encode(const TileParams& params, const TileGrid& grid, int32_t tile,
                   const TileResult& result, const RoundRegion* start, const TileScratch& scratch) {
    const TileBox box = grid.Box(tile);
    const int32_t pixels = box.Pixels();
    const Forest& forest = scratch.forest;
    const uint8_t* dirty = scratch.dirty.get();
    // A region is named by its root pixel in the image; a part of a region that reaches out of
    // the tile (the small-region round's) by its start region's root, wherever that lies.
    auto rootOf = [&](int32_t local) {
        return start != nullptr ? start[local].root : PixelOf(params.width, box, local);
    };
    auto thresholdOf = [&](int32_t local) {
        return start != nullptr ? start[local].threshold : scratch.thresholds[local];
    };

    // Each root's code (the dirty numbered from 0 up, the clean from -1 down), then each pixel's.
    TileOutcome outcome;
    outcome.joins = result.joins;
    std::vector<int32_t>& codes = outcome.codes;
    codes.resize(static_cast<std::size_t>(pixels));
    for (int32_t i = 0; i < pixels; ++i) {
        const SetElement& element = forest.elements[i];
        if (element.parent != i) continue;
        const FrozenRegion region = {rootOf(i), element.size, element.rank, thresholdOf(i)};
        if (dirty[i] != 0) {
            codes[static_cast<std::size_t>(i)] = static_cast<int32_t>(outcome.frozen.size());
            outcome.frozen.push_back(region);
        } else {
            codes[static_cast<std::size_t>(i)] = -1 - static_cast<int32_t>(outcome.clean.size());
            outcome.clean.push_back(region);
        }
    }
    for (int32_t i = 0; i < pixels; ++i) {
        codes[static_cast<std::size_t>(i)] = codes[static_cast<std::size_t>(forest.Root(i))];
    }

    // The dirty number of the region of (r, c), a pixel of the tile; -1 for a clean one.
    auto regionOf = [&](int32_t r, int32_t c) {
        return std::max(-1, codes[static_cast<std::size_t>(box.Local(r, c))]);
    };
    const GridSlots slots(params.width, params.height);
    const int32_t row = tile / grid.across;
    const int32_t column = tile % grid.across;
    outcome.edges.resize(static_cast<std::size_t>(result.deferredCount));
    for (int64_t i = 0; i < result.deferredCount; ++i) {
        const DeferredEdge& deferred = result.deferred[i];
        const GridEdge at = EdgeAt(slots, deferred.slot);
        const int32_t rb = at.r + kRowStep[at.direction];
        const int32_t cb = at.c + kColumnStep[at.direction];
        int32_t b = 0;
        if (box.Holds(rb, cb)) {
            b = regionOf(rb, cb);
        } else {
            const int32_t other = grid.TileOf(rb, cb);
            const int32_t neighbour =
                (other / grid.across - row + 1) * 2 + (other % grid.across - column);
            b = SpilledEdge::OtherTile(static_cast<int32_t>(BorderPlace(grid.Box(other), rb, cb)),
                                       neighbour);
        }
        const int32_t bin = BinOf(deferred.w, params.scale, params.offset);
        outcome.edges[static_cast<std::size_t>(i)] =
            SpilledEdge{GlobalOrderKey(bin, deferred.slot), deferred.w, regionOf(at.r, at.c), b};
    }

    outcome.border.assign(static_cast<std::size_t>(BorderLength(box)), -1);
    ForEachBorderPixel(box, [&](int32_t r, int32_t c) {
        outcome.border[static_cast<std::size_t>(BorderPlace(box, r, c))] = regionOf(r, c);
    });
    return outcome;
}

RoundRegion RegionOf(const FrozenRegion& region) {
    return RoundRegion{region.root, region.size, region.rank, region.threshold};
}

}  // namespace

TileOutcome RunRoundTile(const TileParams& params, const TileGrid& grid, Round round, int32_t min,
                         int32_t tile, const EdgeWeights& weights, const RoundRegion* start,
                         TileScratch* scratch) {
    const TileBox box = grid.Box(tile);
    const TileResult result = round == Round::kMerge
                                  ? RunTile(weights, params, box, scratch)
                                  : WalkSmallRegions(params, min, box, weights, start, scratch);
    return Encode(params, grid, tile, result, round == Round::kMerge ? nullptr : start, *scratch);
}

void RegionsOfCodes(const std::vector<int32_t>& codes, const std::vector<FrozenRegion>& clean,
                    const std::vector<RoundRegion>& dirty, RoundRegion* regions) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const int32_t code = codes[i];
        regions[i] = code >= 0 ? dirty[static_cast<std::size_t>(code)]
                               : RegionOf(clean[static_cast<std::size_t>(-1 - code)]);
    }
}

void SpilledRound::RunTile(int32_t tile, const EdgeWeights& weights, const RoundRegion* start,
                           TileScratch* scratch) {
    KeepTile(tile, RunRoundTile(params_, grid_, round_, min_, tile, weights, start, scratch));
}

void SpilledRound::KeepTile(int32_t tile, const TileOutcome& outcome) {
    SpilledTile spilled;
    spilled.joins = outcome.joins;
    spilled.codes = AppendArray(&rootsFile_, outcome.codes.data(),
                                static_cast<int64_t>(outcome.codes.size()));
    spilled.frozen = AppendRun(&frozenFile_, outcome.frozen.data(),
                               static_cast<int64_t>(outcome.frozen.size()));
    spilled.clean =
        AppendRun(&cleanFile_, outcome.clean.data(), static_cast<int64_t>(outcome.clean.size()));
    const auto deferred = static_cast<int64_t>(outcome.edges.size());
    spilled.edges = AppendRun(&edgesFile_, outcome.edges.data(), deferred);
    const int64_t stride = SampleStrideFor(grid_.side);
    spilled.samples.resize(static_cast<std::size_t>(SampleCount(deferred, stride)));
    for (std::size_t i = 0; i < spilled.samples.size(); ++i) {
        const int64_t place = SamplePlace(static_cast<int64_t>(i), deferred, stride);
        spilled.samples[i] = outcome.edges[static_cast<std::size_t>(place)].key;
    }
    spilled.border = outcome.border;
    tiles_[static_cast<std::size_t>(tile)] = std::move(spilled);
}

int32_t SpilledRound::MakeCompactForest(int64_t bufferRecords) {
    const int32_t tiles = TileCount();
    // One element for each root among the tiles' dirty regions, in root order: the runs are read
    // once for the roots and once for the states, so that no more than the roots is held
    // beside the compact forest.
    std::vector<int64_t> roots(static_cast<std::size_t>(firsts_[tiles]));
    OnThreads(tiles, true, [&](int32_t t) {
        auto root = roots.begin() + firsts_[t];
        for (RunReader<FrozenRegion> frozen(frozenFile_, tiles_[static_cast<std::size_t>(t)].frozen,
                                            bufferRecords);
             !frozen.Done(); frozen.Advance()) {
            *root++ = frozen.Head().root;
        }
    });
    // The merge round's regions lie each in one tile, so its elements are its entries, and its
    // tiles' are set on threads; the small-region round's parts of one region in several tiles
    // share one (CompactEdge).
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
    OnThreads(tiles, !shared, [&](int32_t t) {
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
    });
    rootPixels_ = std::move(roots);

    return regions;
}

std::vector<uint64_t> SpilledRound::ChunkCuts() const {
    // Every so many keys of all the runs' samples in the global order.
    std::vector<uint64_t> cuts;
    {
        std::vector<uint64_t> keys;
        for (const SpilledTile& spilled : tiles_) {
            keys.insert(keys.end(), spilled.samples.begin(), spilled.samples.end());
        }
        std::sort(keys.begin(), keys.end());
        const auto step =
            static_cast<std::size_t>(ChunkTargetFor(DeferredEdges()) / SampleStrideFor(grid_.side));
        for (std::size_t i = step; i < keys.size(); i += step) cuts.push_back(keys[i]);
    }
    return cuts;
}

void SpilledRound::MergeDeferred(int64_t bufferRecords) {
    const int32_t tiles = TileCount();
    firsts_.assign(static_cast<std::size_t>(tiles) + 1, 0);
    int64_t joins = 0;
    for (int32_t t = 0; t < tiles; ++t) {
        firsts_[t + 1] = firsts_[t] + tiles_[static_cast<std::size_t>(t)].frozen.count;
        joins += tiles_[static_cast<std::size_t>(t)].joins;
    }
    const int32_t regions = MakeCompactForest(bufferRecords);
    const std::vector<uint64_t> cuts = ChunkCuts();
    const int64_t chunks = DeferredEdges() == 0 ? 0 : static_cast<int64_t>(cuts.size()) + 1;

    // The chunks go to the merge passes in order, as edges between the compact forest's
    // elements: the passes' prefetching and helpers hide the forest's cache misses, and one chunk
    // after another is the one sequence of joins.
    Forest* forest = compact_.get();
    std::vector<Chunk> flight(static_cast<std::size_t>(std::min<int64_t>(kChunksInFlight, chunks)));
    std::vector<Edge> hints;
    for (int64_t first = 0; first < chunks; first += kChunksInFlight) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(kChunksInFlight, chunks - first));
        for (int32_t i = 0; i < count; ++i) {
            const int64_t j = first + i;
            Chunk& chunk = flight[static_cast<std::size_t>(i)];
            chunk.low = j == 0 ? 0 : cuts[static_cast<std::size_t>(j - 1)];
            chunk.last = j == chunks - 1;
            chunk.high = chunk.last ? 0 : cuts[static_cast<std::size_t>(j)];
        }
        OnThreads(count, true, [&](int32_t i) {
            FillChunk(&flight[static_cast<std::size_t>(i)], bufferRecords);
        });
        for (int32_t i = 0; i < count; ++i) {
            std::vector<Edge>& edges = flight[static_cast<std::size_t>(i)].edges;
            const auto size = static_cast<int32_t>(edges.size());
            if (round_ == Round::kMerge) {
                if (hints.size() < edges.size()) hints.resize(edges.size());
                MergeSortedEdges(forest, thresholds_.data(), params_.k, edges.data(), size,
                                 hints.data(), KeloSegment::MergeThreadsFor(size),
                                 KeloSegment::kPipelineBlockEdges);
            } else {
                PostMergeEdges(forest, edges.data(), size, min_);
            }
        }
    }
    // Nothing reads the dirty regions and deferred edges again: their files and samples go
    // before the next round spills.
    frozenFile_.Discard();
    edgesFile_.Discard();
    for (SpilledTile& spilled : tiles_) std::vector<uint64_t>().swap(spilled.samples);
    if (forest->oversized) throw std::length_error("a region of more than 2147483647 pixels");
    joins += regions - forest->componentCount;
    regionCount_ = startRegions_ - joins;
}

Edge SpilledRound::CompactEdge(const SpilledEdge& edge, int32_t tile) const {
    int64_t b = firsts_[tile] + edge.b;
    if (edge.InOtherTile()) {
        const int32_t neighbour = edge.Neighbour();
        const int32_t other = tile + (neighbour / 2 - 1) * grid_.across + neighbour % 2;
        b = firsts_[other] + tiles_[static_cast<std::size_t>(other)]
                                 .border[static_cast<std::size_t>(edge.BorderPlace())];
    }
    const int64_t a = firsts_[tile] + edge.a;
    if (round_ == Round::kMerge)
        return Edge{edge.w, static_cast<int32_t>(a), static_cast<int32_t>(b)};
    return Edge{edge.w, elementOf_[static_cast<std::size_t>(a)],
                elementOf_[static_cast<std::size_t>(b)]};
}

void SpilledRound::FillChunk(Chunk* chunk, int64_t bufferRecords) const {
    // The stretch of every run that holds the chunk's edges, and a few on either side.
    const int64_t stride = SampleStrideFor(grid_.side);
    std::vector<RunExtent> stretches;
    std::vector<int32_t> tileOf;
    for (int32_t t = 0; t < TileCount(); ++t) {
        const SpilledTile& spilled = tiles_[static_cast<std::size_t>(t)];
        const int64_t count = spilled.edges.count;
        const int64_t from = FirstAtLeastFrom(spilled.samples, count, stride, chunk->low);
        const int64_t to =
            chunk->last ? count : FirstAtLeastBy(spilled.samples, count, stride, chunk->high);
        if (to <= from) continue;
        stretches.push_back(RunExtent{
            spilled.edges.offset + from * static_cast<int64_t>(SpilledEdge::kBytes), to - from});
        tileOf.push_back(t);
    }
    // Each stretch is read in turn, its edges in the chunk kept with their keys; then sorted by
    // key, which within a chunk's narrow range of keys takes a few passes and, unlike a merge of
    // many runs, no unpredictable branch a record.
    std::vector<KeyedEdge>& keyed = chunk->keyed;
    keyed.clear();
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        for (RunReader<SpilledEdge> run(edgesFile_, stretches[i], bufferRecords); !run.Done();
             run.Advance()) {
            const SpilledEdge& edge = run.Head();
            if (edge.key < chunk->low || (!chunk->last && edge.key >= chunk->high)) continue;
            keyed.push_back(KeyedEdge{edge.key, CompactEdge(edge, tileOf[i])});
        }
    }
    chunk->edges.resize(keyed.size());
    SortByKey(&keyed, &chunk->spare, chunk->edges.data());
}

std::vector<RoundRegion> SpilledRound::DirtyRegionsOf(int32_t tile) const {
    const Forest* forest = compact_.get();
    std::vector<RoundRegion> dirty;
    for (int64_t e = firsts_[tile]; e < firsts_[tile + 1]; ++e) {
        const int32_t root = forest->Root(elementOf_[static_cast<std::size_t>(e)]);
        const SetElement& element = forest->elements[root];
        dirty.push_back(RoundRegion{rootPixels_[static_cast<std::size_t>(root)], element.size,
                                    element.rank, thresholds_[static_cast<std::size_t>(root)]});
    }
    return dirty;
}

void SpilledRound::TileRegions(int32_t tile, RoundRegion* regions) const {
    const SpilledTile& spilled = tiles_[static_cast<std::size_t>(tile)];
    const int32_t pixels = Box(tile).Pixels();
    std::vector<FrozenRegion> clean;
    for (RunReader<FrozenRegion> run(cleanFile_, spilled.clean, pixels); !run.Done();
         run.Advance()) {
        clean.push_back(run.Head());
    }
    std::vector<int32_t> codes(static_cast<std::size_t>(pixels));
    ReadArray(rootsFile_, spilled.codes, codes.data());
    RegionsOfCodes(codes, clean, DirtyRegionsOf(tile), regions);
}

int64_t SpilledRound::GlobalBytesFor(int64_t dirtyRegions, int64_t deferredEdges, int64_t tiles,
                                     int32_t side, int64_t bufferRecords) {
    // The thresholds, root pixels and the element of each tile's part (counted as one part per
    // region; a region in several tiles has several, but such regions are few).
    const int64_t perRegion =
        static_cast<int64_t>(sizeof(float) + sizeof(int64_t) + sizeof(int32_t));
    const int64_t borders = tiles * 4 * int64_t{side} * static_cast<int64_t>(sizeof(int32_t));
    // The runs' samples, and all of them again in order while the cuts are made.
    const int64_t stride = SampleStrideFor(side);
    const int64_t samples =
        2 * (deferredEdges / stride + 2 * tiles) * static_cast<int64_t>(sizeof(uint64_t));
    // The chunks in flight: their edges and their sorts' two arrays of keyed edges, which hold a
    // chunk's own edges only, so no more than the stream's between them; each one's buffer of
    // `bufferRecords` records, digit counts and stretches; and the helpers' hints for one.
    const int64_t chunkEdges = ChunkEdgesFor(deferredEdges, tiles, stride);
    const int64_t inFlight = std::min<int64_t>(kChunksInFlight, deferredEdges);
    const int64_t held = std::min(deferredEdges, inFlight * chunkEdges) *
                         static_cast<int64_t>(sizeof(Edge) + 2 * sizeof(KeyedEdge));
    const int64_t chunk = std::min(chunkEdges, std::max<int64_t>(1, bufferRecords)) *
                              static_cast<int64_t>(SpilledEdge::kBytes) +
                          kKeyDigits * static_cast<int64_t>(sizeof(int64_t)) +
                          tiles * static_cast<int64_t>(sizeof(RunExtent) + sizeof(int32_t));
    return Forest::BytesFor(dirtyRegions) + dirtyRegions * perRegion + borders + samples + held +
           inFlight * chunk + chunkEdges * static_cast<int64_t>(sizeof(Edge));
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

}  // namespace tarvel
