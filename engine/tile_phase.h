// The tiled engine's tile phase: one tile's part of the merge, from the edges that meet the tile
// alone (both pixels in it, or one in it and one in the one-pixel ring around it).
//
// A tile makes its own edges (both endpoints inside) and the cross edges that meet it (one
// endpoint inside), weighs them from the pixels, puts them in the global order of the counting
// sorts (bin, then descending slot in the grid layout) and walks them over a forest of its own
// pixels:
//
// - A region is clean while nothing from outside the tile can have reached it. While both
//   regions of an edge are clean, the tile's decision and the state it leaves (parent, size,
//   rank, threshold, root) are the whole-image merge's, since that merge has seen exactly the
//   same edges at those regions.
// - A region becomes dirty when a cross edge at one of its pixels comes up, or when an edge that
//   meets a dirty region comes up: then both regions of the edge become dirty. (Leaving the other
//   one clean is wrong: the edge may join it to the dirty region in the whole-image merge, and
//   the tile would go on merging it on its own.) A dirty region is frozen as it stands.
// - But an edge inside the tile between a clean region and a dirty one that the round can decide
//   from the clean one alone is dropped, and the clean one stays clean: in the merge round, one
//   heavier than the clean region's threshold. The clean region's members, size and threshold
//   are the whole-image merge's at that edge, so whatever the dirty one has grown into, the
//   merge test fails there too, and leaves both as they were. Between two dirty regions nothing
//   is known and the edge is deferred.
// - Every other edge that meets a dirty region is deferred by the tile that holds its writing
//   pixel; the other tile of a cross edge only marks its region dirty. An edge inside one region
//   joins nothing anywhere and is skipped.
//
// The result depends on the tile's box, the weights of its edges and the run's parameters only,
// so a tile may run anywhere, at any time, any number of times.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/edge_sort.h"
#include "engine/forest.h"
#include "engine/grid_slots.h"

namespace tarvel {

// The weights of runs of pixel pairs, from whatever holds the pixels: out[j] is the weight
// between pixel (ra, ca + j) and pixel (rb, cb + j), in image coordinates. A tile weighs whole
// rows of its box and ring in every direction and keeps the edges that meet the box, so the
// pairs it asks for reach two rows above and below the box, one column to its left and two to
// its right.
class EdgeWeights {
  public:
    EdgeWeights() = default;
    EdgeWeights(const EdgeWeights&) = delete;
    EdgeWeights& operator=(const EdgeWeights&) = delete;
    virtual ~EdgeWeights() = default;
    virtual void Run(int32_t ra, int32_t ca, int32_t rb, int32_t cb, int32_t count,
                     float* out) const = 0;
};

// A tile of the image: rows top .. bottom - 1, columns left .. right - 1.
struct TileBox {
    int32_t top, bottom, left, right;

    bool Holds(int32_t r, int32_t c) const {
        return r >= top && r < bottom && c >= left && c < right;
    }
    int32_t Width() const { return right - left; }
    int32_t Pixels() const { return (bottom - top) * Width(); }
    // The index of pixel (r, c) of the box in the tile's own arrays, row by row.
    int32_t Local(int32_t r, int32_t c) const { return (r - top) * Width() + (c - left); }
};

// The tiles of `side` pixels that cover a width x height image, numbered row by row of tiles;
// the last tile of a row or column ends at the image's border. There is at least one tile a row
// and a column, and their counts are summed in 64 bits, since a length near 2^31 would overflow.
struct TileGrid {
    int32_t width;
    int32_t height;
    int32_t side;
    int32_t across;
    int32_t down;

    TileGrid(int32_t width, int32_t height, int32_t side);
    int32_t Count() const { return across * down; }
    TileBox Box(int32_t tile) const;
    // The tile that holds pixel (r, c).
    int32_t TileOf(int32_t r, int32_t c) const { return (r / side) * across + c / side; }
};

// What every tile of a run shares: the image's size and the merge's parameters.
struct TileParams {
    int32_t width;
    int32_t height;
    float k;
    double scale;   // the counting sort's bin of a weight w is (int32_t)(w * scale + offset)
    double offset;  // 0.5 when the sort rounds, 0 when it truncates
};

// The parameters of the tiles of a width x height run with `k` whose counting sort is `method`
// (CountingRound rounds its bins, every other truncates them), at KeloSegment's precision.
TileParams TileParamsFor(int32_t width, int32_t height, float k, EdgeSort method);

// An edge as a tile walks it: its weight, its endpoints as indices in the tile's arrays (-1 for
// one outside the tile), and its bin times 4 plus its direction from `a`, which with a's place
// gives its slot.
struct TileEdge {
    float w;
    int32_t a;
    int32_t b;
    uint32_t binDirection;

    int32_t Direction() const { return static_cast<int32_t>(binDirection & 3); }
};

// An edge a tile defers: its weight and its slot in the grid layout, which name the edge and its
// pixels and give its place in the global order.
struct DeferredEdge {
    int64_t slot;
    float w;
};

// The bins a tile's sort covers: two stable passes of kTileDigitBits bits each.
constexpr int32_t kTileDigitBits = 10;
constexpr int32_t kMostTileBins = 1 << (2 * kTileDigitBits);

// One thread's working memory for tiles up to `side` pixels a side in a width x height image,
// reused tile after tile; allocated once, outside the parallel region. After RunTile it holds the
// tile's result.
class TileScratch {
  public:
    TileScratch(int32_t width, int32_t height, int32_t side);

    // The bytes one TileScratch allocates.
    static int64_t BytesFor(int32_t width, int32_t height, int32_t side);
    // The most edges one tile walks: four from every pixel of the tile and of the ring around it.
    static int64_t EdgeCapacity(int32_t width, int32_t height, int32_t side);

    // The tile's forest (its pixels in TileBox::Local order), the regions' thresholds, and a byte
    // per pixel, set at the roots of the dirty regions.
    Forest forest;
    std::unique_ptr<float[]> thresholds;
    std::unique_ptr<uint8_t[]> dirty;
    // A byte per pixel for a round that keeps only some of the edges inside the tile
    // (GatherSortedTileEdges).
    std::unique_ptr<uint8_t[]> keep;
    // The gathered edges, the sort's other half, and the deferred edges.
    std::unique_ptr<TileEdge[]> edges;
    std::unique_ptr<TileEdge[]> spare;
    std::unique_ptr<DeferredEdge[]> deferred;
    // The weights of one row of pixels in each direction, with the ring's.
    std::unique_ptr<float[]> rowWeights;
    int32_t rowStride;
};

// What RunTile leaves, beside the forest, thresholds and dirty marks in the scratch.
struct TileResult {
    const DeferredEdge* deferred;  // in the global order
    int64_t deferredCount;
    int64_t joins;       // the tile's merges
    int32_t dirtyRoots;  // the tile's frozen dirty regions
};

// Makes the edges with an endpoint in the tile `box` into scratch->edges, in the global order;
// returns how many. The first step of RunTile, for rounds that walk them by other rules. With
// `keep` (a byte a pixel of the tile, in TileBox::Local order), an edge with both endpoints in the
// tile is made only when one of them is marked: a round whose walk would pass the others by sorts
// and walks only the few it may use.
int64_t GatherSortedTileEdges(const EdgeWeights& weights, const TileParams& params,
                              const TileBox& box, TileScratch* scratch,
                              const uint8_t* keep = nullptr);

// Walks the `count` edges GatherSortedTileEdges left in scratch->edges over the tile's forest by
// the dirty rule above, deferring to scratch->deferred: an edge between two different regions
// that `skip(ra, rb)` passes is skipped; one inside the tile between a clean region and a dirty
// one that `fails(edge, clean)` passes is dropped, the clean one left clean; any other that
// meets a dirty region makes both dirty and is deferred; one between two clean regions is
// `join(edge, ra, rb)`'s, which returns whether it joined them. Returns the deferred edges and
// the joins.
template <typename Skip, typename Fails, typename Join>
TileResult WalkTileEdges(const TileParams& params, const TileBox& box, int64_t count,
                         TileScratch* scratch, Skip skip, Fails fails, Join join);

// Runs the tile `box` of an image whose edges `weights` weighs, in `scratch` (made for tiles at
// least as large).
TileResult RunTile(const EdgeWeights& weights, const TileParams& params, const TileBox& box,
                   TileScratch* scratch);

template <typename Skip, typename Fails, typename Join>
TileResult WalkTileEdges(const TileParams& params, const TileBox& box, int64_t count,
                         TileScratch* scratch, Skip skip, Fails fails, Join join) {
    Forest* forest = &scratch->forest;
    uint8_t* dirty = scratch->dirty.get();
    DeferredEdge* deferred = scratch->deferred.get();
    const GridSlots slots(params.width, params.height);
    const int32_t boxWidth = box.Width();
    // A deferred edge's slot, from its writing pixel, which lies in the tile.
    auto defer = [&](const TileEdge& edge, int64_t* next) {
        const int32_t r = box.top + edge.a / boxWidth;
        const int32_t c = box.left + edge.a % boxWidth;
        deferred[(*next)++] = DeferredEdge{slots.Slot(r, c, edge.Direction()), edge.w};
    };
    TileResult result = {deferred, 0, 0, 0};
    const TileEdge* edges = scratch->edges.get();
    for (int64_t i = 0; i < count; ++i) {
        const TileEdge& edge = edges[i];
        if (edge.a >= 0 && edge.b >= 0) {
            const int32_t ra = forest->Find(edge.a);
            const int32_t rb = forest->Find(edge.b);
            if (ra == rb || skip(ra, rb)) continue;
            if (dirty[ra] | dirty[rb]) {
                // A clean region is as the whole-image merge has it here, whatever the dirty one
                // has grown into elsewhere: an edge that cannot join the clean one joins nothing.
                if ((dirty[ra] ^ dirty[rb]) && fails(edge, dirty[ra] ? rb : ra)) continue;
                // Else both: the edge may join the clean one to the dirty one in the global phase.
                dirty[ra] = 1;
                dirty[rb] = 1;
                defer(edge, &result.deferredCount);
            } else if (join(edge, ra, rb)) {
                ++result.joins;
            }
        } else if (edge.a >= 0) {
            dirty[forest->Find(edge.a)] = 1;
            defer(edge, &result.deferredCount);
        } else {
            dirty[forest->Find(edge.b)] = 1;
        }
    }
    return result;
}

}  // namespace tarvel
