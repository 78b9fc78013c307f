// Segmenting an image whose run does not fit in memory: the tiled engine's rounds with their
// tiles' results in a scratch folder (engine/spilled_round.h).
//
// Nothing of the image's size is held in memory: the source is read a band of rows at a time
// (image/pixel_windows.h), a tile row and the margins its windows reach, from the top, once a
// round, while the previous band's tiles run; the result is read back from the scratch files a
// tile row at a time (OutOfCoreRegions). Each tile loads and smooths its own window of the band
// (graph/window_weights.h), makes and walks its edges and spills its result, on OpenMP's threads,
// one tile a thread at a time; the global phases stream the deferred edges from the files. The
// small-region round starts each tile from the merge round's regions read back from the files.
// The regions are the in-memory run's, root for root, for every tile size, buffer size and
// thread count.
//
// Pixel and edge indices are 64-bit, so an image may have up to kMostOutOfCorePixels pixels
// (engine/budget/run_budget.h); a region's size is 32-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/edge_sort.h"
#include "engine/root_bands.h"
#include "engine/run_parameters.h"
#include "image/pixel_windows.h"
#include "platform/scratch_folder.h"
#include "platform/stage_report.h"

namespace tarvel {

// What an out-of-core run needs beyond the segmentation's parameters, whose sort must be a
// counting one; `colour` segments RGB, else gray, whatever the source's channels.
struct OutOfCorePlan : RunParameters {
    int32_t side = 256;                         // the tiles' side
    int32_t threads = 0;                        // the tiles' threads; 0: OpenMP's
    int64_t bufferRecords = 0;                  // a run's buffer in the merges; 0: the default
    std::string scratch;                        // the scratch folder's parent
    // The most bytes a global phase may hold (-1: no limit): a run whose dirty regions need more
    // is refused when the phase starts, with resource_error.
    int64_t globalLimit = -1;
};

// The tile sides an out-of-core run tries, largest first: larger tiles leave fewer pixels on a
// border, and so fewer dirty regions and deferred edges, but each thread's tile takes about 50
// bytes a pixel of it (its edges, twice, and its deferred edges). The small ones are for small
// budgets.
constexpr int32_t kOutOfCoreTileSides[] = {1024, 512, 256, 128, 64, 32};
// Records of a run held in memory by the global phases' reads: 16 KiB of 20-byte records, so
// that every read from the scratch files is large enough to stream.
constexpr int64_t kSpillBufferRecords = 819;

// What the run did.
struct OutOfCoreStats {
    int64_t tiles = 0;
    int64_t deferredEdges = 0;  // both rounds
    int64_t dirtyRegions = 0;   // both rounds
    int64_t spilledBytes = 0;   // the scratch folder's files at their largest (PeakBytes)
    int64_t regions = 0;
};

class SpilledRound;

// The regions of a finished run, read back from its scratch files, whose folder it owns and
// removes when it is destroyed; its bands are the tile rows.
class OutOfCoreRegions final : public RootBands {
  public:
    OutOfCoreRegions(std::unique_ptr<ScratchFolder> folder, std::unique_ptr<SpilledRound> last,
                     int64_t width, int64_t height, int32_t side, const OutOfCoreStats& stats);
    ~OutOfCoreRegions() override;
    OutOfCoreRegions(const OutOfCoreRegions&) = delete;
    OutOfCoreRegions& operator=(const OutOfCoreRegions&) = delete;

    int64_t Width() const override { return width_; }
    int64_t Height() const override { return height_; }
    int64_t BandRows() const override { return side_; }
    int64_t RegionCount() const override { return stats_.regions; }
    void Band(int64_t band, int64_t* roots) const override;

    const OutOfCoreStats& Stats() const { return stats_; }

  private:
    // In this order, so that the round's files go before their folder.
    std::unique_ptr<ScratchFolder> folder_;
    std::unique_ptr<SpilledRound> last_;
    int64_t width_;
    int64_t height_;
    int32_t side_;
    OutOfCoreStats stats_;
};

// Segments `source` out of core, in RGB or gray as plan.colour says: a gray source's pixels
// become (v, v, v), an RGB source's GrayOf (image/gray.h), as the whole-image conversions make
// them. Its sides must be at most 2^31 - 1 and its pixels at most kMostOutOfCorePixels. Reports
// "Preprocess" (with smoothing: the mask's reach; the smoothing itself runs tile by tile),
// "BuildGraph" (the merge round's tiles, with their progress), the sort's line (nothing of its
// own: the tiles sort their edges, the merge streams them in order), "Disjoint" (the merge
// round's global phase) and "PostProcess" (the small-region round) to `sink`, which may be null.
// Throws write_error (scratch space), resource_error (a global phase past plan.globalLimit),
// std::bad_alloc, and what the source throws.
std::unique_ptr<OutOfCoreRegions> SegmentOutOfCore(PixelWindows& source, const OutOfCorePlan& plan,
                                                   StageSink* sink);

// The bytes of one of the bands a run holds for a width x height image with tiles of `side`,
// `planes` samples a pixel, and smoothing that reaches `reach` pixels: a tile row, its windows'
// rings and the reach above and below, the whole width. A run holds three, and a few rows of the
// source's own samples when it converts them.
int64_t OutOfCoreBandBytesFor(int64_t width, int64_t height, int32_t side, int planes,
                              int32_t reach);

// The bytes an out-of-core run of a width x height image with tiles of `side` allocates, on
// `threads` threads: its bands, each thread's tile working memory and window, and the global
// phase planned for `dirtyShare` of the pixels in dirty regions; and a band of roots handed out.
int64_t OutOfCoreBytesFor(int64_t width, int64_t height, bool colour, bool smooth, float sigma,
                          int32_t threads, int32_t side, double dirtyShare);

// The part of that which only the tiles' phases hold, and which is freed before a global phase
// starts: the bands and each thread's tile working memory and window.
int64_t OutOfCoreTileBytesFor(int64_t width, int64_t height, bool colour, bool smooth, float sigma,
                              int32_t threads, int32_t side);

// The part of that which is the global phase's.
int64_t OutOfCoreGlobalBytesFor(int64_t width, int64_t height, int32_t side, double dirtyShare);

// The scratch bytes an out-of-core run holds at its largest, planned for `dirtyShare` of the
// pixels as roots of regions and kPlannedDeferredEdges deferred edges a pixel: a round's files
// are every pixel's code, its regions and its deferred edges, and once its global phase ran only
// the codes and clean regions stay, beside the small-region round's files.
int64_t OutOfCoreScratchBytesFor(int64_t width, int64_t height, bool merge, double dirtyShare);

// What a run plans for: the share of the pixels in the dirty regions of a round (so many roots of
// regions, clean or dirty, in the files), and the deferred edges a pixel. Measured on an 8000 x
// 6000 photograph with tiles of 512 (README, "Images larger than memory"): 12.6 % of the pixels
// dirty and 1.6 deferred edges a pixel in the merge round, 1.7 % and 0.3 in the small-region
// round; these leave room for images with finer texture. An image that needs more memory fails
// when its global phase starts (resource_error); one that needs more scratch space, when the
// space runs out (write_error).
constexpr double kPlannedDirtyShare = 0.25;
constexpr double kPlannedDeferredEdges = 2.0;
// The small-region round's deferred edges a pixel, which only its scratch files plan apart (with
// tiles of 256 the photograph's were 0.29 a pixel against 1.72 in the merge round): its global
// phase is planned as the merge round's.
constexpr double kPlannedSmallRegionDeferredEdges = 0.5;

}  // namespace tarvel
