// The exact segmentation of one image by independent tile tasks and one coordinator, for a run
// spread over machines that share the image's file (python/ tarvel.huge, examples/
// segment_huge_dask.py).
//
// The work is the tiled engine's (engine/tile_phase.h), cut where tasks can run anywhere:
//
//   1. Every tile task reads its tile's window of the file (the tile, two rings of pixels for
//      the weights and the smoothing mask's radius, clamped at the image's border), smooths and
//      weighs it and runs the tile phase. It hands back a TileOutcome as bytes: the tile's dirty
//      roots (size, rank, threshold, root and first pixel), its deferred edges in the global
//      order and the dirty regions of its border pixels. A clean root is a region of the tile
//      alone, which the later rounds find again in the tile. The bytes depend on the tile's
//      window and the run's parameters alone, so a task run twice gives them twice.
//   2. The coordinator (TileMerge) spills the dirty roots and the deferred edges to its scratch
//      folder as it gets them, keeps the tiles' borders, and runs the global phase: a k-way
//      merge streams the edges of all tiles in the global order over a compact forest of the
//      dirty regions. Then only the first round's region of each dirty root stays in memory.
//   3. When small regions merge, every tile task reads its window again and, given the first
//      round's regions of its dirty roots and of the ring around it (RoundTable), runs its part
//      of the small-region merge: it decides the edges between its clean regions, and hands the
//      coordinator those that meet a dirty one, making its clean end dirty there and then. The
//      coordinator merges those in the global order over a forest of the dirty regions.
//      Regions only grow, so an edge between two regions that hold `min` pixels never joins:
//      these are the whole-image post-merge's joins, in its order. Without small regions to
//      merge, the round still runs: the tiles count their regions.
//   4. Every tile counts, by row, the clean regions that start there; a region's label is the
//      number of regions that start before it in raster order, which the coordinator finds from
//      those counts and the first pixels of the dirty regions. It gives every tile a LabelTable
//      (its rows' first labels and its dirty regions' labels and colours); the tile task reads
//      its window once more and writes its labels (and the root-colour picture) for its box.
//
// The regions, roots and labels are the single-process run's, for any tile side. Windows are
// read again rather than results kept on the workers, so any task may run on any worker and be
// retried. The bytes handed between tasks are in the machine's byte order: the workers and the
// coordinator must share it. Pixel indices and labels are 64-bit; the compact forests hold up to
// 2^31 - 1 dirty regions each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/forest.h"
#include "engine/spill_runs.h"
#include "engine/tile_phase.h"
#include "image/window_reader.h"
#include "platform/scratch_folder.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// What every task of one run shares.
struct TilePlan {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 1;  // 1: the gray segmenter, 3: the colour one, as the file holds
    int32_t side = 0;  // the tiles' side, in pixels
    float k = 500.0f;
    float sigma = 0.5f;
    bool smooth = true;
    bool merge = true;
    int32_t min = 20;
    bool roundBins = true;  // csr; csf truncates

    TileGrid Grid() const { return TileGrid(width, height, side); }
    int32_t Across() const { return Grid().across; }
    int32_t TileCount() const { return Grid().Count(); }
    TileBox Box(int32_t tile) const { return Grid().Box(tile); }
    // The window a tile task reads: the tile's WeightWindow with the smoothing's reach.
    TileBox Window(int32_t tile) const;
    // Pixels the window reaches beyond the box on a side that is not the image's border.
    int32_t Halo() const;
    TileParams Params() const;
    bool MergesSmall() const { return merge && min > 0; }
};

// The smallest and the default tile side. Below 16 a window is mostly halo. 1024 against 512 on
// an 8000x6000 photo (docs/batch.md): the deferred edges fall from 1.72 to 1.32 a pixel, the
// coordinator's merge of them from 12 to 8 s and the whole run on 4 workers from 55 to 42 s; a
// tile task's working memory is about 190 MB.
constexpr int32_t kLeastTaskTileSide = 16;
constexpr int32_t kDefaultTaskTileSide = 1024;
// The largest: a tile's pixels are numbered in 32 bits.
constexpr int32_t kMostTaskTileSide = 32768;

// The plan of a run of `options` (validated) on the image `layout` describes, with tiles of
// `side`. Throws invalid_argument for the comparison sort, which cannot be tiled (its order
// among equal weights is the library's over the whole array), and for a side outside
// kLeastTaskTileSide .. kMostTaskTileSide.
TilePlan PlanTiles(const WindowLayout& layout, const Options& options, int64_t side);

// The tasks run the tile phase in `scratch`, made for tiles of plan.side in the plan's image
// (TileScratch(plan.width, plan.height, plan.side)), which a caller running many tasks keeps:
// its first use costs the page faults of about 190 MB at the default side.

// Step 1: the tile phase of `tile`, read from `reader`, as bytes.
std::string RunTileTask(const TilePlan& plan, WindowReader* reader, int32_t tile,
                        TileScratch* scratch);

// Step 3: the tile's edges that may join small regions, as bytes; `table` is the coordinator's
// RoundTable for the tile.
std::string SmallEdgeTask(const TilePlan& plan, WindowReader* reader, int32_t tile,
                          const std::string& table, TileScratch* scratch);

// Step 4: the labels of the tile's box, row by row (labels[i * box width + j]), and, when
// `picture` is not null, its root colours (three bytes a pixel); `table` is the coordinator's
// LabelTable for the tile.
void LabelTask(const TilePlan& plan, WindowReader* reader, int32_t tile, const std::string& table,
               TileScratch* scratch, int64_t* labels, uint8_t* picture);
// The regions of the whole image, which a LabelTable for `tile` tells.
int64_t LabelTableRegions(const std::string& table, int32_t tile);

// A region of the result that reaches out of its tiles, as a LabelTable gives it: its label,
// the root pixel its colour comes from, and its first pixel.
struct FinalRegion {
    int64_t label;
    int64_t root;
    int64_t first;
};

// The coordinator: steps 2 and 3's merges, and the tables. It holds in memory the compact
// forests and what every tile's border and rows need (a few bytes a border pixel and a row);
// the tiles' dirty regions and deferred edges wait in its scratch folder until their merge.
class TileMerge {
  public:
    // Spills into a private folder made in `scratchParent`. Throws write_error.
    TileMerge(const TilePlan& plan, const std::string& scratchParent);
    ~TileMerge();
    TileMerge(const TileMerge&) = delete;
    TileMerge& operator=(const TileMerge&) = delete;

    // Takes the outcome of `tile` (RunTileTask's bytes); a tile given twice keeps its first.
    // Throws std::invalid_argument for bytes that are not a tile's outcome of this plan.
    void AddTile(int32_t tile, std::string_view outcome);
    // The tiles still missing in the current round.
    int32_t MissingTiles() const;
    // The global phase once every tile is in; then the first round's regions, whose table
    // RoundTable gives. Throws std::logic_error when a tile is missing.
    void MergeTiles();
    std::string RoundTable(int32_t tile) const;

    // Takes SmallEdgeTask's bytes of `tile`, after MergeTiles; a tile given twice keeps its first.
    // Every tile's are needed, also when the plan merges no small regions: they count the
    // tile's regions for the labels.
    void AddSmallEdges(int32_t tile, std::string_view edges);
    // The small-region merge over the regions the tiles left dirty, once every tile's edges are
    // in, then the labels. Throws std::logic_error when a tile is missing.
    void MergeSmallRegions();
    std::string LabelTable(int32_t tile) const;

    // The regions of the result, once MergeSmallRegions has run.
    int64_t RegionCount() const { return regionCount_; }
    // What the run handed the coordinator and kept on its disk, for reports.
    int64_t ReceivedBytes() const { return received_; }
    int64_t DeferredEdges() const { return deferred_; }
    int64_t DirtyRegions() const { return dirtyRegions_; }
    int64_t SmallEdges() const { return smallEdges_; }
    int64_t SmallDirtyRegions() const { return smallRegions_; }

  private:
    // Where a tile's parts of the run lie, and its counts for the labels.
    struct TileState {
        bool present = false;
        bool smallPresent = false;
        RunExtent parts;        // its dirty roots, in partsFile_
        RunExtent edges;        // its deferred edges, in edgesFile_
        int32_t firstPart = 0;  // the compact number of its first dirty root
        RunExtent partBefore;   // by dirty root: the clean regions before it in its row
        RunExtent smallParts;   // the regions it made dirty in the small-region merge
        RunExtent smallEdges;
        int32_t firstSmallPart = 0;  // their first number after the first round's regions
        std::vector<int32_t> rows;   // by row of the box: the clean regions that start there
    };
    void MergeDeferred(Forest* forest, float* thresholds) const;
    // The first round's regions a tile touches (its dirty roots' and its ring's), as bytes.
    std::string RoundRegionsOf(int32_t tile) const;
    void NumberRegions();
    // The clean regions that start before the row `r` of `tile`'s box.
    int64_t CleanBeforeRow(int32_t tile, int32_t r) const;

    TilePlan plan_;
    std::unique_ptr<ScratchFolder> folder_;
    std::unique_ptr<ScratchFile> edgesFile_;
    std::unique_ptr<ScratchFile> partsFile_;
    std::unique_ptr<ScratchFile> smallFile_;
    std::unique_ptr<ScratchFile> smallPartsFile_;
    std::unique_ptr<ScratchFile> beforeFile_;
    std::vector<TileState> tiles_;
    // The compact number of the dirty region of every tile's border pixels (-1 for none), 4 * side
    // places a tile.
    std::vector<int32_t> borderIds_;
    // After the global phase: the first round's region of every dirty root, and of each region
    // its size, rank and the dirty root at its root.
    std::vector<int32_t> regionOf_;
    std::vector<int32_t> regionSize_;
    std::vector<int32_t> regionRank_;
    std::vector<int32_t> regionRootPart_;
    // The small-region merge's forest: the first round's regions, then those the tiles made
    // dirty; after it, the result's dirty regions by the number of their root.
    std::unique_ptr<Forest> forest_;
    std::vector<int32_t> finalOf_;
    std::vector<FinalRegion> finals_;
    std::vector<int64_t> dirtyFirst_;  // the dirty regions' first pixels, in order
    std::vector<int64_t> rowsBefore_;  // by row: the clean regions that start in the rows above
    bool merged_ = false;
    bool small_ = false;
    int64_t regionCount_ = 0;
    int64_t received_ = 0;
    int64_t deferred_ = 0;
    int64_t dirtyRegions_ = 0;
    int64_t smallRegions_ = 0;
    int64_t smallEdges_ = 0;
};

}  // namespace tarvel
