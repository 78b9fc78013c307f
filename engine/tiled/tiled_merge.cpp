#include "engine/tiled/tiled_merge.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "engine/chunk_split.h"
#include "engine/edge_bins.h"
#include "engine/grid_slots.h"
#include "engine/merge_passes.h"
#include "platform/cache_size.h"
#include "platform/huge_pages.h"
#include "platform/memory.h"
#include "platform/prefetch.h"
#include "platform/relaxed_atomic.h"

namespace tarvel {
namespace {

int32_t SideOf(const KeloSegment& segment) {
    return segment.tileSide > 0 ? segment.tileSide : DefaultTileSide();
}

// The tile phase's threads: one per tile at most, and one where threads may not share the bit
// array's words.
int32_t TileThreads(const TileGrid& grid, int32_t threads) {
    return kHasSharedAccess ? std::max(1, std::min(threads, grid.Count())) : 1;
}

// One bit per slot of the grid layout: the edges the tiles deferred.
int64_t DeferredWordsFor(int32_t width, int32_t height) {
    return (KeloSegment::EdgeCountFor(width, height) + 63) / 64;
}

bool IsDeferred(const uint64_t* bits, int64_t slot) { return (bits[slot >> 6] >> (slot & 63)) & 1; }

// Leaves a tile's result in the image's forest, thresholds and marks (set at the roots of dirty
// regions), and its deferred edges in the bit array.
void KeepTile(const TileScratch& scratch, const TileResult& result, const TileBox& box,
              KeloSegment* segment, uint8_t* dirtyRoots, uint64_t* deferredBits) {
    const int32_t width = segment->width;
    const int32_t boxWidth = box.Width();
    const Forest& local = scratch.forest;
    SetElement* elements = segment->forest.elements;
    // Every pixel points straight at its root, which changes no root, rank or size and spares
    // the later walks from a pixel to its region the climb.
    for (int32_t r = box.top; r < box.bottom; ++r) {
        for (int32_t c = box.left; c < box.right; ++c) {
            const int32_t i = box.Local(r, c);
            const int32_t p = r * width + c;
            const SetElement& element = local.elements[i];
            const int32_t root = local.Root(i);
            const int32_t parent = (box.top + root / boxWidth) * width + box.left + root % boxWidth;
            elements[p] = SetElement{element.rank, parent, element.size, 0};
            segment->thresholds[p] = scratch.thresholds[i];
            dirtyRoots[p] = (scratch.dirty[i] != 0 && root == i) ? 1 : 0;
        }
    }
    for (int64_t i = 0; i < result.deferredCount; ++i) {
        const int64_t slot = result.deferred[i].slot;
        RelaxedOr(&deferredBits[slot >> 6], uint64_t{1} << (slot & 63));
    }
}

// What the tile phase leaves for the global phase.
struct TilePhase {
    int64_t joins = 0;
    std::vector<int32_t> dirtyRoots;  // a tile's frozen dirty regions
};

// Runs every tile and keeps its result; tells `sink` (which may be null) how many are done.
TilePhase RunTiles(KeloSegment* segment, const EdgeWeights& weights, const TileParams& params,
                   const TileGrid& grid, uint64_t* deferredBits, StageSink* sink) {
    const int32_t width = segment->width;
    const int32_t height = segment->height;
    const int32_t tiles = grid.Count();
    const int32_t threads = TileThreads(grid, omp_get_max_threads());
    // Each thread's working memory is allocated here, on the calling thread: a failure must not be
    // thrown inside the parallel region, and a worker's first large allocation would take an
    // allocator arena of its own.
    std::vector<std::unique_ptr<TileScratch>> scratch;
    scratch.reserve(static_cast<size_t>(threads));
    for (int32_t t = 0; t < threads; ++t) {
        scratch.emplace_back(new TileScratch(width, height, grid.side));
    }
    TilePhase phase;
    phase.dirtyRoots.assign(static_cast<size_t>(tiles), 0);
    int64_t joins = 0;
    std::atomic<int32_t> done{0};
#pragma omp parallel num_threads(threads) reduction(+ : joins)
    {
        TileScratch* own = scratch[static_cast<size_t>(omp_get_thread_num())].get();
#pragma omp for schedule(dynamic, 1)
        for (int32_t tile = 0; tile < tiles; ++tile) {
            const TileBox box = grid.Box(tile);
            const TileResult result = RunTile(weights, params, box, own);
            KeepTile(*own, result, box, segment, segment->smallMarks, deferredBits);
            joins += result.joins;
            phase.dirtyRoots[static_cast<size_t>(tile)] = result.dirtyRoots;
            const int32_t finished = done.fetch_add(1, std::memory_order_relaxed) + 1;
            // The sink hears progress on the calling thread alone, the team's first.
            if (sink && omp_get_thread_num() == 0) sink->Progress("BuildGraph", finished, tiles);
        }
    }
    phase.joins = joins;
    return phase;
}

// The global phase's forest: one element for each dirty region, numbered tile by tile and, in a
// tile, in pixel order.
struct CompactForest {
    explicit CompactForest(int32_t regions)
        : forest(regions),
          thresholds(NewArray<float>(regions, "compact thresholds")),
          rootPixels(NewArray<int32_t>(regions, "compact root pixels")) {}

    Forest forest;
    std::unique_ptr<float[]> thresholds;
    std::unique_ptr<int32_t[]> rootPixels;
};

// Numbers the dirty regions, keeping each one's number in its root's spare field until the
// global phase is over, and enters them in `compact` with their frozen state.
void NumberDirtyRegions(KeloSegment* segment, const TileGrid& grid, const TilePhase& phase,
                        CompactForest* compact) {
    const int32_t tiles = grid.Count();
    std::vector<int32_t> firsts(static_cast<size_t>(tiles) + 1, 0);
    for (int32_t t = 0; t < tiles; ++t) firsts[t + 1] = firsts[t] + phase.dirtyRoots[t];
    SetElement* elements = segment->forest.elements;
    const uint8_t* dirtyRoots = segment->smallMarks;
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t tile = 0; tile < tiles; ++tile) {
        const TileBox box = grid.Box(tile);
        int32_t next = firsts[tile];
        for (int32_t r = box.top; r < box.bottom; ++r) {
            for (int32_t p = r * segment->width + box.left; p < r * segment->width + box.right;
                 ++p) {
                if (!dirtyRoots[p]) continue;
                elements[p].spare = next;
                compact->forest.elements[next] =
                    SetElement{elements[p].rank, next, elements[p].size, 0};
                compact->thresholds[next] = segment->thresholds[p];
                compact->rootPixels[next] = p;
                ++next;
            }
        }
    }
}

// An edge on its way to its place, with its bin.
struct PlacedEdge {
    Edge edge;
    int32_t bin;
};
constexpr int32_t kPlaceBlock = 256;
constexpr int32_t kSlotDistance = 16;

struct FreeHugePages {
    void operator()(Edge* edges) const { FreeHugePageBlock(edges); }
};

// Edges made for the global phase or the post-merge, in an array of their own.
struct MadeEdges {
    std::unique_ptr<Edge[], FreeHugePages> edges;
    int64_t count = 0;
};

// A counting sort of edges made on the fly rather than read: `visit(chunk, emit)` calls
// emit(r, c, direction, w) for the chunk's edges in ascending slot order, with their weights,
// `ends(a, b, &edge)` sets the endpoints of the edge between pixels a and b. The edges are
// counted, then land in an array of `array` just large enough, as CountingSortEdges would leave
// the same edges read from an array in slot order: by bin, each bin's in descending slot order.
template <typename Visit, typename Ends>
MadeEdges SortMadeEdges(KeloSegment* segment, EdgeSort method, int32_t chunks, const Visit& visit,
                        const Ends& ends, const char* array) {
    const double scale = CountingScale(segment->sortPrecision);
    const double offset = method == EdgeSort::CountingRound ? 0.5 : 0.0;
    const int32_t width = segment->width;
    const int32_t binCount = segment->binCount;
    int32_t* histogram = segment->histogram;
    std::fill(histogram, histogram + binCount, 0);
    // One chunk counts into the histogram itself; several, each into its own.
    auto countsOf = [&](int32_t t) {
        return chunks > 1 ? segment->chunkCounts + int64_t{t} * binCount : histogram;
    };
    int64_t total = 0;
#pragma omp parallel for num_threads(chunks) schedule(static) reduction(+ : total)
    for (int32_t t = 0; t < chunks; ++t) {
        int32_t* counts = countsOf(t);
        std::fill(counts, counts + binCount, 0);
        visit(t, [&](int32_t, int32_t, int32_t, float w) {
            counts[BinOf(w, scale, offset)]++;
            ++total;
        });
    }
    MadeEdges made;
    made.edges.reset(NewHugePageArray<Edge>(total, array));
    made.count = total;
    Edge* out = made.edges.get();
    if (chunks > 1) {
        ChunkCursors(histogram, binCount, chunks, segment->chunkCounts);
    } else {
        for (int32_t j = 1; j < binCount; ++j) histogram[j] += histogram[j - 1];
    }
#pragma omp parallel for num_threads(chunks) schedule(static)
    for (int32_t t = 0; t < chunks; ++t) {
        int32_t* cursors = countsOf(t);
        // Every edge goes to a slot far from the last one: the edges are placed a block at a
        // time, each slot asked for kSlotDistance edges ahead, as CountingSortEdges does.
        PlacedEdge block[kPlaceBlock];
        int32_t held = 0;
        auto place = [&] {
            for (int32_t j = 0; j < held; ++j) {
                if (j + kSlotDistance < held) {
                    PrefetchLine(&out[cursors[block[j + kSlotDistance].bin] - 1]);
                }
                out[--cursors[block[j].bin]] = block[j].edge;
            }
            held = 0;
        };
        visit(t, [&](int32_t r, int32_t c, int32_t direction, float w) {
            PlacedEdge& next = block[held++];
            next.edge = Edge{w, 0, 0};
            next.bin = BinOf(w, scale, offset);
            ends(r * width + c, (r + kRowStep[direction]) * width + c + kColumnStep[direction],
                 &next.edge);
            if (held == kPlaceBlock) place();
        });
        place();
    }
    return made;
}

float WeighOne(const EdgeWeights& weights, int32_t r, int32_t c, int32_t direction) {
    float w;
    weights.Run(r, c, r + kRowStep[direction], c + kColumnStep[direction], 1, &w);
    return w;
}

// The weights of the 64 slots of bit word `word`, all interior: 16 pixels, four slots each, in
// one row or two.
void WeighInteriorWord(const GridSlots& slots, const EdgeWeights& weights, int64_t word,
                       float* out) {
    constexpr int32_t kPixels = 64 / kDirections;
    const int64_t first = word * kPixels;
    auto r = static_cast<int32_t>(first / slots.Span() + 1);
    auto c = static_cast<int32_t>(first % slots.Span());
    float run[kPixels];
    for (int32_t j = 0; j < kPixels;) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(kPixels - j, slots.Span() - c));
        for (int32_t d = 0; d < kDirections; ++d) {
            weights.Run(r, c, r + kRowStep[d], c + kColumnStep[d], count, run);
            for (int32_t i = 0; i < count; ++i) out[(j + i) * kDirections + d] = run[i];
        }
        j += count;
        c = 0;
        ++r;
    }
}

// The chunks of the slot walks: the counting sorts' chunks, whose histograms are there.
int32_t WalkChunks(const KeloSegment& segment) { return std::max(1, segment.sortChunks); }

// The deferred edges in the global order, their endpoints the compact numbers of their regions.
MadeEdges SortDeferredEdges(KeloSegment* segment, EdgeSort method, const EdgeWeights& weights,
                            const uint64_t* deferredBits) {
    const GridSlots slots(segment->width, segment->height);
    const int64_t edgeCount = segment->edgeCount;
    const int32_t chunks = WalkChunks(*segment);
    const Forest& forest = segment->forest;
    // Words without a deferred edge, which larger tiles make common, are passed over whole; a
    // word of interior slots is weighed at once.
    auto visit = [&](int32_t t, const auto& emit) {
        const int64_t begin = ChunkBegin(edgeCount, chunks, t);
        const int64_t end = ChunkBegin(edgeCount, chunks, t + 1);
        float wordWeights[64];
        for (int64_t word = begin >> 6; word < (end + 63) >> 6; ++word) {
            if (deferredBits[word] == 0) continue;
            const bool interior = ((word + 1) << 6) <= slots.InteriorEnd();
            if (interior) WeighInteriorWord(slots, weights, word, wordWeights);
            slots.ForEach(
                std::max(begin, word << 6), std::min(end, (word + 1) << 6),
                [&](int64_t slot, int32_t r, int32_t c, int32_t direction) {
                    if (!IsDeferred(deferredBits, slot)) return;
                    emit(r, c, direction,
                         interior ? wordWeights[slot & 63] : WeighOne(weights, r, c, direction));
                });
        }
    };
    auto ends = [&](int32_t a, int32_t b, Edge* edge) {
        edge->a = forest.elements[forest.Root(a)].spare;
        edge->b = forest.elements[forest.Root(b)].spare;
    };
    return SortMadeEdges(segment, method, chunks, visit, ends, "deferred edges");
}

// Leaves the merged compact forest in the image's forest: every dirty region's rank, size and
// threshold, and its parent's root pixel; clears the numbers from the spare fields.
void KeepGlobalPhase(const CompactForest& compact, int32_t regions, KeloSegment* segment) {
    SetElement* elements = segment->forest.elements;
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < regions; ++i) {
        const SetElement& element = compact.forest.elements[i];
        const int32_t p = compact.rootPixels[i];
        elements[p] = SetElement{element.rank, compact.rootPixels[element.parent], element.size, 0};
        segment->thresholds[p] = compact.thresholds[i];
    }
}

// The post-merge's edges, made from the slots, in the global order. Requires every element to
// point at its root and `small` to mark the small regions' pixels.
MadeEdges SortPostMergeEdges(KeloSegment* segment, EdgeSort method, const EdgeWeights& weights) {
    const GridSlots slots(segment->width, segment->height);
    const int64_t edgeCount = segment->edgeCount;
    const int32_t chunks = WalkChunks(*segment);
    const int32_t width = segment->width;
    const Forest& forest = segment->forest;
    const uint8_t* small = segment->smallMarks;
    auto visit = [&](int32_t t, const auto& emit) {
        slots.ForEach(ChunkBegin(edgeCount, chunks, t), ChunkBegin(edgeCount, chunks, t + 1),
                      [&](int64_t, int32_t r, int32_t c, int32_t direction) {
                          const int32_t a = r * width + c;
                          const int32_t b =
                              (r + kRowStep[direction]) * width + c + kColumnStep[direction];
                          if (MayJoinSmall(forest, small, Edge{0.0f, a, b})) {
                              emit(r, c, direction, WeighOne(weights, r, c, direction));
                          }
                      });
    };
    auto ends = [](int32_t a, int32_t b, Edge* edge) {
        edge->a = a;
        edge->b = b;
    };
    return SortMadeEdges(segment, method, chunks, visit, ends, "post-merge edges");
}

}  // namespace

bool UsesTilesFor(int32_t width, int32_t height, int32_t binCount, EdgeSort method,
                  MergeEngine engine) {
    if (method == EdgeSort::Comparison || binCount > kMostTileBins) return false;
    switch (engine) {
        case MergeEngine::WholeImage:
            return false;
        case MergeEngine::Tiled:
            return true;
        case MergeEngine::Automatic:
            break;
    }
    return TilesPay(width, height, omp_get_max_threads());
}

MergeEngine SettledEngine(int32_t width, int32_t height, int32_t binCount, EdgeSort method,
                          MergeEngine engine) {
    return UsesTilesFor(width, height, binCount, method, engine) ? MergeEngine::Tiled
                                                                 : MergeEngine::WholeImage;
}

bool UsesTiles(const KeloSegment& segment, EdgeSort method) {
    return UsesTilesFor(segment.width, segment.height, segment.binCount, method, segment.engine);
}

int32_t TileSideFor(int64_t cacheBytes) {
    constexpr int64_t kForestBytesPerPixel = sizeof(SetElement);
    int64_t side = kTileSideStep;
    while ((side + kTileSideStep) * (side + kTileSideStep) * kForestBytesPerPixel <= cacheBytes) {
        side += kTileSideStep;
    }
    return static_cast<int32_t>(side);
}

int32_t DefaultTileSide() {
    static const int32_t side = TileSideFor(SecondLevelCacheBytes());
    return side;
}

bool TilesPay(int32_t width, int32_t height, int32_t threads) {
    if (threads < kMinTiledThreads) return false;
    const int32_t tiles = TileGrid(width, height, DefaultTileSide()).Count();
    return tiles >= (threads >= kManyThreads ? kMinTiledTilesMany : kMinTiledTiles);
}

int64_t TiledRunBytesFor(int32_t width, int32_t height) {
    return TiledBytesFor(width, height, omp_get_max_threads(), DefaultTileSide()) +
           CompactForestBytesFor(int64_t{width} * height) +
           MadeEdgeBytesFor(KeloSegment::EdgeCountFor(width, height));
}

int64_t MadeEdgeBytesFor(int64_t count) { return count * static_cast<int64_t>(sizeof(Edge)); }

int64_t TiledBytesFor(int32_t width, int32_t height, int32_t threads, int32_t side) {
    const TileGrid grid(width, height, side);
    return TileScratch::BytesFor(width, height, side) * TileThreads(grid, threads) +
           DeferredWordsFor(width, height) * static_cast<int64_t>(sizeof(uint64_t));
}

int64_t CompactForestBytesFor(int64_t dirtyRegions) {
    return Forest::BytesFor(dirtyRegions) +
           dirtyRegions * static_cast<int64_t>(sizeof(float) + sizeof(int32_t));
}

TiledStats SegmentInTiles(KeloSegment* segment, const EdgeWeights& weights, float k, int32_t min,
                          EdgeSort method, StageSink* sink) {
    const int32_t width = segment->width;
    const int32_t height = segment->height;
    Forest* forest = &segment->forest;
    const TileGrid grid(width, height, SideOf(*segment));
    TiledStats stats = {grid.Count(), 0, 0, 0};
    segment->StartSegmenting();
    const TileParams params = TileParamsFor(width, height, k, method);
    const std::unique_ptr<uint64_t[]> deferredBits(
        NewZeroedArray<uint64_t>(DeferredWordsFor(width, height), "deferred edge bits"));
    std::unique_ptr<CompactForest> compact;

    TimeStage(sink, width, height, "BuildGraph", [&] {
        const TilePhase phase = RunTiles(segment, weights, params, grid, deferredBits.get(), sink);
        forest->componentCount = forest->count - static_cast<int32_t>(phase.joins);
        int64_t regions = 0;
        for (int32_t roots : phase.dirtyRoots) regions += roots;
        stats.dirtyRegions = static_cast<int32_t>(regions);
        compact.reset(new CompactForest(stats.dirtyRegions));
        NumberDirtyRegions(segment, grid, phase, compact.get());
    });

    MadeEdges deferred;
    TimeStage(sink, width, height, EdgeSortLabel(method), [&] {
        deferred = SortDeferredEdges(segment, method, weights, deferredBits.get());
        stats.deferredEdges = deferred.count;
    });

    TimeStage(sink, width, height, "Disjoint", [&] {
        const auto count = static_cast<int32_t>(deferred.count);
        // The helpers' hints take the place of the edges they were made from, which nothing reads
        // again.
        segment->mergeStats =
            MergeSortedEdges(&compact->forest, compact->thresholds.get(), k, deferred.edges.get(),
                             count, deferred.edges.get(), KeloSegment::MergeThreadsFor(count),
                             KeloSegment::kPipelineBlockEdges);
        forest->componentCount -= stats.dirtyRegions - compact->forest.componentCount;
        KeepGlobalPhase(*compact, stats.dirtyRegions, segment);
        compact.reset();
        deferred = MadeEdges();
    });

    if (segment->doPostprocess) {
        TimeStage(sink, width, height, "PostProcess", [&] {
            MarkSmallRegions(forest, segment->smallMarks, min,
                             PostMergeChunksFor(segment->edgeCount));
            const MadeEdges post = SortPostMergeEdges(segment, method, weights);
            stats.postMergeEdges = post.count;
            PostMergeEdges(forest, post.edges.get(), static_cast<int32_t>(post.count), min);
        });
    }
    return stats;
}

}  // namespace tarvel
