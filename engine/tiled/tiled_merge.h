// The tiled engine: the counting sorts' merge and post-merge without the whole-image graph.
//
// The counting sorts put the edges in a total order with a key every edge carries: its bin, then,
// within the bin, the reverse of its slot in the grid layout. The whole-image merge walks all
// edges in that order over one forest of the image. Here the image is cut into square tiles, and
// each tile runs the tile phase (tile_phase.h) on its own: it makes and weighs its edges from the
// pixels, merges its clean regions exactly as the whole-image merge would, and defers every edge
// that meets a dirty region. The tiles then leave their forests in the image's forest, and their
// deferred edges as bits in a bit array over the slots.
//
// The global phase merges only the deferred edges, in the global order, over a compact forest of
// the dirty regions: each enters with the state it was frozen in, which is what the whole-image
// merge had for it when it first met a deferred edge. The deferred edges are the only large array
// of the phase: the slots are walked in order, the marked ones weighed again, and a counting sort
// places each once, with its regions' compact numbers as endpoints. The merged regions go back
// into the image's forest, which then is the whole-image merge's, root for root and size for
// size, for any tile size and thread count.
//
// The post-merge joins along an edge only while one of its regions is small, so only the edges
// that meet a small region when it starts can ever join; the slots are walked again, those
// edges made and sorted as the whole array would be, which puts them in the same order, and the
// post-merge runs over them alone.
#pragma once

#include <cstdint>

#include "engine/edge_sort.h"
#include "engine/kelo_segment.h"
#include "engine/tile_phase.h"
#include "platform/stage_report.h"

namespace tarvel {

// The side of a tile, in pixels: the largest multiple of kTileSideStep whose tile keeps its
// forest (16 bytes a pixel, which the tile's merge reaches at random) within `cacheBytes` of
// second-level cache, at least kTileSideStep. With 1 MiB a core, 256: on 8 megapixels tiles of
// 128 to 256 took times within the noise of each other, 64 and 512 longer (docs/performance.md).
constexpr int32_t kTileSideStep = 64;
int32_t TileSideFor(int64_t cacheBytes);
// TileSideFor the machine's second-level cache.
int32_t DefaultTileSide();

// Whether a run of a width x height segmenter with `binCount` bins goes through the tiled engine
// with `method` and `engine`: forced by the engine, or, on Automatic, where TilesPay on OpenMP's
// threads. Never for the comparison sort, whose order among equal weights is the library's over
// the whole array and cannot be had tile by tile.
bool UsesTilesFor(int32_t width, int32_t height, int32_t binCount, EdgeSort method,
                  MergeEngine engine);
// The engine UsesTilesFor takes now, named: Tiled or WholeImage. A caller that fits the thread
// team to the memory after estimating it runs this engine, so that a smaller team does not take
// the other one, whose memory the estimate did not count.
MergeEngine SettledEngine(int32_t width, int32_t height, int32_t binCount, EdgeSort method,
                          MergeEngine engine);
// UsesTilesFor with `segment`'s size, bins and engine.
bool UsesTiles(const KeloSegment& segment, EdgeSort method);

// The automatic choice takes the tiled engine from kMinTiledThreads threads on, on images of at
// least kMinTiledTiles tiles of DefaultTileSide, and of kMinTiledTilesMany from kManyThreads
// threads on (make bench, docs/performance.md). On one thread the tiles' own work cost more than
// the whole-image merge's cache misses at every size measured (1.35 of its time at 8.3
// megapixels, 1.44 at 48); on 32 tiles (2 megapixels) the tiled engine took 1.12 to 1.20 of the
// whole-image time on 2 and 4 threads and 0.91 to 0.92 on 8 and 15; on 128 tiles (8.3
// megapixels) 1.04 on 2 threads, 0.71 to 0.93 on more; on 780 (48 megapixels) 0.65 to 0.83.
constexpr int32_t kMinTiledThreads = 2;
constexpr int32_t kMinTiledTiles = 64;
constexpr int32_t kManyThreads = 8;
constexpr int32_t kMinTiledTilesMany = 32;

// The rule of the automatic choice for a width x height image on `threads` threads.
bool TilesPay(int32_t width, int32_t height, int32_t threads);

// The most bytes the tiled engine allocates in a run on a width x height image with the default
// tiles on OpenMP's threads, beside a segmenter without edge arrays: TiledBytesFor, and the
// global phase's arrays where every pixel is a dirty region and every edge deferred (the
// post-merge's edges, at most as many, come once those are freed).
int64_t TiledRunBytesFor(int32_t width, int32_t height);

// The bytes the tiled engine allocates, whatever the image holds, while it runs on `threads`
// threads with tiles of `side`: each thread's TileScratch (one thread per tile at most) and the
// bit array of the deferred edges.
int64_t TiledBytesFor(int32_t width, int32_t height, int32_t threads, int32_t side);

// The bytes of the global phase's compact forest of `dirtyRegions` regions: the forest, the
// thresholds and each region's root pixel.
int64_t CompactForestBytesFor(int64_t dirtyRegions);

// The bytes of `count` edges as the global phase and the post-merge keep them.
int64_t MadeEdgeBytesFor(int64_t count);

// What the tiled engine did, for benchmarks and tests.
struct TiledStats {
    int32_t tiles;
    int32_t dirtyRegions;    // the regions of the global phase's forest
    int64_t deferredEdges;   // edges the global phase merged
    int64_t postMergeEdges;  // edges the post-merge walked
};

// Segments `segment`, whose edges `weights` weighs, with the counting sort `method` (not
// Comparison), then post-merges if segment->doPostprocess: the forest and thresholds come out as
// KeloSegment::Segment leaves them. Never touches the segmenter's edge arrays, which may be null:
// the global phase's edges and the post-merge's live in arrays of their own, exactly as large as
// they need, each freed once its phase is over. Reports "BuildGraph" (the tile phase), the sort's
// line (the deferred edges' order), "Disjoint" (the global phase) and "PostProcess" to `sink`,
// which may be null.
TiledStats SegmentInTiles(KeloSegment* segment, const EdgeWeights& weights, float k, int32_t min,
                          EdgeSort method, StageSink* sink);

}  // namespace tarvel
