// The tiled engine's two rounds with the tiles' results on disk instead of in memory.
//
// Each tile runs on the weights of its own window and leaves its result in the scratch space as
// runs (spill_runs.h): its frozen dirty regions, its deferred edges in the global order, its
// clean regions and the root of each of its pixels. In memory stays only what the global phase
// needs to find a region from outside the tile: for every pixel on the tile's border, the number
// of its dirty region among the tile's.
//
// The merge round is the tile phase of tile_phase.h. The small-region round starts from the
// merge round's regions: a region that lies wholly in the tile starts clean with its size and
// rank, one that reaches out of it is dirty from the start, frozen as the merge round left it.
// The tile then walks its edges in the global order again, joining two clean regions when one is
// smaller than `min` and deferring, as the merge round does, every edge that meets a dirty
// region; an edge whose two regions hold at least `min` pixels joins nothing, now or later,
// since regions only grow, and is skipped.
//
// The global phase then takes the deferred edges of all tiles in the global order over a
// compact forest of the dirty regions, one element for each root, so that the parts of one
// region in several tiles are one; each enters with the state it was frozen in. The stream is
// cut into chunks at keys sampled from every run as it was spilled; threads read a few chunks at
// once, each from the stretch of every run that holds it, and sort them by key, and the merge
// passes take the chunks one after another. The regions that come out are the whole-image
// run's, root for root, size for size and rank for rank, for any tile size, buffer size and
// thread count: the tiles' order of spilling decides only where the runs lie in the files.
//
// Pixel indices are 64-bit (row * width + column); inside a tile they are 32-bit, and the
// compact forest holds up to 2^31 - 1 dirty regions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kelo_segment.h"
#include "engine/spill_runs.h"
#include "engine/tile_phase.h"
#include "platform/scratch_folder.h"

namespace tarvel {

// A region as a round leaves it: its root pixel, its size and its rank in the forest, and the
// threshold the merge round left at its root (the small-region round keeps the merge round's).
struct RoundRegion {
    int64_t root;
    int32_t size;
    int32_t rank;
    float threshold;
};

// The window of the planes a tile's weights are read from: the box and two rings of pixels
// around it, clamped at the image's border. The tile phase weighs whole rows of the ring in every
// direction before it keeps the edges that meet the tile, so it reads a pixel beyond the ring
// above, below and to the right; two rings all round cover that. Smoothing those planes from the
// source reads `reach` (SmoothingReach) pixels further on every side, which the window then holds
// too.
constexpr int32_t kWindowRings = 2;
TileBox WeightWindow(const TileBox& box, int32_t width, int32_t height, int32_t reach = 0);
// The smoothing mask's reach: its length less one, 0 without smoothing.
int32_t SmoothingReach(bool smooth, float sigma);

enum class Round {
    kMerge,         // the adaptive-threshold merge
    kSmallRegions,  // the merge of regions smaller than `min` into a neighbour
};

// What a round's tile leaves, the same whether the round keeps it in its spill files or a tile
// task hands it to a coordinator as bytes (engine/cluster/tile_exchange.h).
struct TileOutcome {
    // Each pixel's region, row by row of the tile: its number among the dirty regions, or -1 - its
    // number among the clean ones.
    std::vector<int32_t> codes;
    std::vector<FrozenRegion> frozen;  // the dirty regions, in the order of their roots
    std::vector<FrozenRegion> clean;   // the clean ones, likewise
    std::vector<SpilledEdge> edges;    // the deferred edges, in the global order
    // The dirty region of each pixel of the border (-1 for a clean one): the top row, the
    // bottom row, the left column and the right column, each from its first pixel.
    std::vector<int32_t> border;
    int64_t joins = 0;
};

// Runs `tile` of `grid` in `scratch` (made for tiles of its side) on `weights`, which weigh at
// least the pairs of WeightWindow. The small-region round merges regions smaller than `min` and
// starts from `start`, the merge round's region of every pixel of the tile; the merge round
// takes null. Depends on nothing but its arguments, so that it may run anywhere.
TileOutcome RunRoundTile(const TileParams& params, const TileGrid& grid, Round round, int32_t min,
                         int32_t tile, const EdgeWeights& weights, const RoundRegion* start,
                         TileScratch* scratch);

// The region of every pixel of a tile once its round is over, from the tile's codes and clean
// regions and its dirty regions as the global phase left them (SpilledRound::DirtyRegionsOf).
void RegionsOfCodes(const std::vector<int32_t>& codes, const std::vector<FrozenRegion>& clean,
                    const std::vector<RoundRegion>& dirty, RoundRegion* regions);

class SpilledRound {
  public:
    // A round over the tiles of `side` pixels (at least 1) of the image `params` describes, with
    // its spill files in `folder`, which must outlive it. The small-region round takes `min` and
    // the merge round's region count. Throws write_error.
    SpilledRound(const ScratchFolder& folder, const TileParams& params, int32_t side, Round round,
                 int32_t min = 0, int64_t startRegions = 0);

    int32_t TileCount() const { return grid_.Count(); }
    // The tiles of a row of tiles, and the rows; tile t lies in row t / TilesAcross().
    int32_t TilesAcross() const { return grid_.across; }
    int32_t TileRows() const { return grid_.down; }
    TileBox Box(int32_t tile) const { return grid_.Box(tile); }

    // Runs `tile` in `scratch` (made for tiles of this side) on `weights`, which weigh at least
    // the pairs of WeightWindow, and spills the result. The small-region round starts from
    // `start`, the merge round's region of every pixel of the tile (TileRegions); the merge round
    // takes null. May run for different tiles on several threads at once. Throws write_error
    // (scratch space full).
    void RunTile(int32_t tile, const EdgeWeights& weights, const RoundRegion* start,
                 TileScratch* scratch);
    // Spills the outcome of `tile`, wherever it ran; one without codes and clean regions (a
    // coordinator's) leaves TileRegions nothing to read. Throws write_error.
    void KeepTile(int32_t tile, const TileOutcome& outcome);

    // The global phase, once every tile has run: merges the deferred edges, read from the spill
    // files with `bufferRecords` records a run in memory, on OpenMP's threads; then gives the
    // files of the dirty regions and deferred edges back. Throws write_error, and
    // std::length_error when the dirty regions do not fit the compact forest, or when a region
    // grows past 2147483647 pixels.
    void MergeDeferred(int64_t bufferRecords);

    // The region of every pixel of `tile` once the round is over, row by row of the tile.
    // Requires MergeDeferred. Throws write_error when the spill files cannot be read back.
    void TileRegions(int32_t tile, RoundRegion* regions) const;
    // The regions of the dirty regions of `tile`, in their order in its outcome, once
    // MergeDeferred ran.
    std::vector<RoundRegion> DirtyRegionsOf(int32_t tile) const;

    // The bytes the global phase holds for `dirtyRegions` regions, `deferredEdges` edges, `tiles`
    // tiles of `side` and `bufferRecords` records a run: the compact forest with its thresholds,
    // root pixels and the tiles' numbers of it, the tiles' borders, the runs' samples, and the
    // chunks in flight with their sorts and the merge passes' hints.
    static int64_t GlobalBytesFor(int64_t dirtyRegions, int64_t deferredEdges, int64_t tiles,
                                  int32_t side, int64_t bufferRecords);

    // What the round did.
    int64_t DeferredEdges() const;
    int64_t DirtyRegions() const;
    // The regions the round leaves, once MergeDeferred ran.
    int64_t RegionCount() const { return regionCount_; }

  private:
    // What one tile left: where its runs lie, and its border's dirty regions.
    struct SpilledTile {
        RunExtent frozen;  // FrozenRegion, the dirty roots in pixel order
        RunExtent clean;   // FrozenRegion, the clean roots in pixel order
        RunExtent edges;   // SpilledEdge, in the global order
        // int32_t, each pixel's region: its number among the dirty ones, or -1 - its number
        // among the clean ones.
        RunExtent codes;
        int64_t joins = 0;
        // The keys of the deferred edges at every stride-th place of the run and of its last one,
        // from which the global phase cuts the stream into chunks.
        std::vector<uint64_t> samples;
        // The dirty region of each pixel of the border (-1 for a clean one): the top row, the
        // bottom row, the left column and the right column, each from its first pixel.
        std::vector<int32_t> border;
    };

    // A stretch of the stream in the global order, the keys from `low` up to `high` (the end
    // when `last`), as edges between the compact forest's elements.
    struct KeyedEdge {
        uint64_t key;
        Edge edge;
    };
    struct Chunk {
        uint64_t low = 0;
        uint64_t high = 0;
        bool last = false;
        std::vector<Edge> edges;
        std::vector<KeyedEdge> keyed;  // the sort's
        std::vector<KeyedEdge> spare;
    };
    // The global phase's compact forest of the tiles' dirty regions, once firsts_ numbers them,
    // read from the spill files with `bufferRecords` records a run in memory; returns its
    // elements.
    int32_t MakeCompactForest(int64_t bufferRecords);
    // The keys at which the stream of deferred edges is cut into chunks, from the runs' samples.
    std::vector<uint64_t> ChunkCuts() const;
    // Reads and merges the deferred edges of `chunk` from every tile's run.
    void FillChunk(Chunk* chunk, int64_t bufferRecords) const;
    // The edge of the compact forest a spilled edge of `tile` stands for.
    Edge CompactEdge(const SpilledEdge& edge, int32_t tile) const;

    TileParams params_;
    TileGrid grid_;
    Round round_;
    int32_t min_;
    int64_t startRegions_;
    ScratchFile frozenFile_;
    ScratchFile cleanFile_;
    ScratchFile edgesFile_;
    ScratchFile rootsFile_;
    std::vector<SpilledTile> tiles_;

    // The global phase's compact forest of the dirty regions with their thresholds and root
    // pixels, the element of each tile's dirty regions, and the first of those of each tile.
    std::vector<int64_t> firsts_;
    std::vector<int32_t> elementOf_;
    std::unique_ptr<Forest> compact_;
    std::vector<float> thresholds_;
    std::vector<int64_t> rootPixels_;
    int64_t regionCount_ = 0;
};

}  // namespace tarvel
