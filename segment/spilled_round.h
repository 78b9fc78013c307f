// The tiled engine's merge round with the tiles' results on disk instead of in memory.
//
// Each tile runs the tile phase (tile_phase.h) on the weights of its own window and leaves its
// result in the scratch space as runs (spill_runs.h): its frozen dirty regions, its deferred
// edges in the global order, its clean regions and the root of each of its pixels. In memory
// stays only what the global phase needs to find a region from outside the tile: for every
// pixel on the tile's border, the number of its dirty region among the tile's.
//
// The global phase then streams the deferred edges of all tiles in the global order (a k-way
// merge of their runs) over a compact forest of the dirty regions, numbered tile by tile and,
// in a tile, in pixel order; each enters with the state its tile froze it in. The regions that
// come out are the whole-image merge's, root for root and size for size, as in the in-memory
// tiled engine, for any tile size, buffer size and thread count; only the tiles' order of
// spilling differs, and the runs' places in the files do not enter the result.
//
// Pixel indices are 64-bit (row * width + column); inside a tile they are 32-bit, and the
// compact forest holds up to 2^31 - 1 dirty regions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/scratch_folder.h"
#include "segment/spill_runs.h"
#include "segment/tile_phase.h"

namespace tarvel {

// A region as the round leaves it: its root pixel, its size and its rank in the forest, and the
// threshold the merge left at its root.
struct RoundRegion {
    int64_t root;
    int32_t size;
    int32_t rank;
    float threshold;
};

// The window of the planes a tile's weights are read from: the box and two rings of pixels
// around it, clamped at the image's border. The tile phase weighs whole rows of the ring in every
// direction before it keeps the edges that meet the tile, so it reads a pixel beyond the ring
// above and below; two rings all round cover that.
TileBox WeightWindow(const TileBox& box, int32_t width, int32_t height);

class SpilledRound {
  public:
    // A round over the tiles of `side` pixels (at least 1) of the image `params` describes, with
    // its spill files in `folder`, which must outlive it. Throws write_error.
    SpilledRound(const ScratchFolder& folder, const TileParams& params, int32_t side);

    int32_t TileCount() const { return across_ * down_; }
    TileBox Box(int32_t tile) const;

    // Runs the tile phase of `tile` in `scratch` (made for tiles of this side) on `weights`,
    // which weigh at least the pairs of the tile and its ring, and spills the result. May run
    // for different tiles on several threads at once. Throws write_error (scratch space full).
    void RunTile(int32_t tile, const EdgeWeights& weights, TileScratch* scratch);

    // The global phase, once every tile has run: merges the deferred edges, read from the spill
    // files with `bufferRecords` records a run in memory. Throws write_error, and
    // std::length_error when the dirty regions do not fit the compact forest.
    void MergeDeferred(int64_t bufferRecords);

    // The region of every pixel of `tile` once the round is over, row by row of the tile.
    // Requires MergeDeferred. Throws write_error when the spill files cannot be read back.
    void TileRegions(int32_t tile, RoundRegion* regions) const;

    // The bytes the global phase holds for `dirtyRegions` regions, `tiles` tiles of `side` and
    // `bufferRecords` records a run: the compact forest with its thresholds and root pixels, the
    // tiles' borders and the merge's buffers.
    static int64_t GlobalBytesFor(int64_t dirtyRegions, int64_t tiles, int32_t side,
                                  int64_t bufferRecords);

    // What the round did.
    int64_t DeferredEdges() const;
    int64_t DirtyRegions() const;
    // The regions the round leaves, once MergeDeferred ran.
    int64_t RegionCount() const { return regionCount_; }
    // Bytes spilled so far.
    int64_t SpilledBytes() const;

  private:
    // What one tile left: where its runs lie, and its border's dirty regions.
    struct SpilledTile {
        RunExtent frozen;  // FrozenRegion, the dirty roots in pixel order
        RunExtent clean;   // FrozenRegion, the clean roots in pixel order
        RunExtent edges;   // SpilledEdge, in the global order
        RunExtent roots;   // int32_t, each pixel's root in the tile
        int64_t joins = 0;
        // The dirty region of each pixel of the border (-1 for a clean one): the top row, the
        // bottom row, the left column and the right column, each from its first pixel.
        std::vector<int32_t> border;
    };

    int32_t TileOf(int32_t r, int32_t c) const;
    // The number among its tile's dirty regions of the region of (r, c), a pixel on the border
    // of `tile`.
    int32_t BorderRegion(int32_t tile, int32_t r, int32_t c) const;

    TileParams params_;
    int32_t side_;
    int32_t across_;
    int32_t down_;
    ScratchFile frozenFile_;
    ScratchFile cleanFile_;
    ScratchFile edgesFile_;
    ScratchFile rootsFile_;
    std::vector<SpilledTile> tiles_;

    // The global phase's compact forest of the dirty regions, their thresholds and root pixels,
    // and the first number of each tile's.
    std::vector<int64_t> firsts_;
    std::unique_ptr<Forest> compact_;
    std::vector<float> thresholds_;
    std::vector<int64_t> rootPixels_;
    int64_t regionCount_ = 0;
};

}  // namespace tarvel
