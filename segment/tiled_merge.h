// The tiled engine: the counting sorts' merge and post-merge, run tile by tile in parallel.
//
// The counting sorts put the edges in a total order with a key every edge carries: its bin, then,
// within the bin, the reverse of its slot in the grid layout. The whole-image merge walks all
// edges in that order over one forest of the image. Here the image is cut into square tiles, and
// each tile walks, in the same order, its own edges (both endpoints inside) and the cross edges
// that meet it (one endpoint inside), over its own part of the forest, which stays in cache:
//
// - A region is clean while nothing from outside the tile has reached it. While both regions of
//   an edge are clean, the tile's decision and the state it leaves (parent, size, rank,
//   threshold, root) are the whole-image merge's, since that merge has seen exactly the same
//   edges at those regions.
// - A region becomes dirty when a cross edge at one of its pixels comes up, or when an edge that
//   meets a dirty region comes up: then both regions of the edge become dirty. (Leaving the other
//   one clean is wrong: the edge may join it to the dirty region in the whole-image merge, and
//   the tile would go on merging it on its own.) A dirty region is frozen as it stands.
// - Every cross edge and every edge that meets a dirty region is deferred; an edge inside one
//   region joins nothing anywhere and is skipped.
//
// The global phase then merges only the deferred edges, in the global order, over the forest as
// the tiles left it: each dirty region enters with the state it was frozen in, which is what the
// whole-image merge had for it when it first met a deferred edge. The result is the same forest
// as the whole-image merge's, root for root and size for size, for any tile size and thread
// count.
//
// The post-merge joins along an edge only while one of its regions is small, so only the edges
// that meet a small region when it starts can ever join; those are picked from the rebuilt graph
// in layout order and sorted as the whole array would be, which puts them in the same order.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/stage_report.h"
#include "segment/edge_sort.h"
#include "segment/kelo_segment.h"

namespace tarvel {

// The side of a tile, in pixels. A tile's share of the forest and thresholds (20 bytes a pixel)
// and its sorted edges (four of 24 bytes a pixel) then take about 7.6 MiB, within the
// second-level caches the tile's thread shares with few others; see README (Performance) for the
// measurement behind it.
constexpr int32_t kTileSide = 256;

// Whether a run of `segment` with `method` goes through the tiled engine: forced by
// segment.engine, or, on Automatic, where TilesPay on OpenMP's threads. Never for the comparison
// sort, whose order among equal weights is the library's over the whole array and cannot be had
// tile by tile.
bool UsesTiles(const KeloSegment& segment, EdgeSort method);

// The automatic choice takes the tiled engine on images of at least kMinTiledTiles tiles of
// kTileSide, from kMinTiledThreads threads on, and on one thread from kMinTiledTilesAlone tiles
// on (make bench, README). On fewer tiles the tiles' fixed costs outweigh the gain (2 megapixels,
// 32 tiles: 0.94 to 1.17 of the whole-image time); on one thread the tiles' gathering, sorting
// and the rebuilt graph cost more than the whole-image merge's cache misses at 8 megapixels
// (1.37) but less at 48 (0.94), and the boundary lies between those two sizes.
constexpr int32_t kMinTiledThreads = 2;
constexpr int32_t kMinTiledTiles = 64;
constexpr int32_t kMinTiledTilesAlone = 512;

// The rule of the automatic choice for a width x height image on `threads` threads.
bool TilesPay(int32_t width, int32_t height, int32_t threads);

// The bytes the tiled engine adds to a counting-sort run of a width x height image that leaves
// the choice to the segmenter, on OpenMP's threads: TiledBytesFor where TilesPay, else 0.
int64_t TiledRunBytesFor(int32_t width, int32_t height);

// The bytes the tiled engine allocates while it runs on `threads` threads with tiles of `side`:
// each thread's two buffers for one tile's edges (one thread per tile at most).
int64_t TiledBytesFor(int32_t width, int32_t height, int32_t threads, int32_t side);

// What the tiled engine did, for benchmarks and tests.
struct TiledStats {
    int32_t tiles;
    int64_t deferredEdges;   // edges the global phase merged
    int64_t postMergeEdges;  // edges the post-merge walked
};

// Sorts and merges `segment`'s edges, filled in the grid layout, with the counting sort `method`
// (not Comparison), then post-merges if segment->doPostprocess: the forest comes out as
// KeloSegment::Segment leaves it. `rebuildGraph` refills segment->edges in the layout, which the
// post-merge needs after the merge has used the arrays. Reports the sort's, " Disjoint " and
// " PostProcess " lines to `sink`, which may be null.
TiledStats SegmentInTiles(KeloSegment* segment, float k, int32_t min, EdgeSort method,
                          StageSink* sink, const std::function<void()>& rebuildGraph);

}  // namespace tarvel
