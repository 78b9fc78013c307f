// Segmenting an image whose run does not fit in memory: the tiled engine's rounds with their
// tiles' results in a scratch folder (segment/spilled_round.h).
//
// The source raster stays in memory; nothing else of the image's size does but the caller's
// root array. Each tile loads and smooths its own window of the planes (graph/window_weights.h),
// makes and walks its edges and spills its result, on OpenMP's threads, one tile a thread at a
// time; the global phases stream the deferred edges from the files. The small-region round
// starts each tile from the merge round's regions read back from the files. The regions are the
// in-memory run's, root for root, for every tile size, buffer size and thread count.
#pragma once

#include <cstdint>
#include <string>

#include "image/image.h"
#include "platform/stage_report.h"
#include "segment/edge_sort.h"

namespace tarvel {

// What an out-of-core run needs beyond the segmentation's parameters.
struct OutOfCorePlan {
    float sigma = 0.5f;
    float k = 500.0f;
    int32_t min = 20;
    bool smooth = true;
    bool merge = true;
    EdgeSort method = EdgeSort::CountingRound;  // a counting sort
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
    int32_t tiles = 0;
    int64_t deferredEdges = 0;  // both rounds
    int64_t dirtyRegions = 0;   // both rounds
    int64_t spilledBytes = 0;   // the scratch files at their largest
    int64_t regions = 0;
};

// Segments `source` (colour or gray) out of core, writing each pixel's root pixel to `roots`
// (width * height values, row by row). Reports "Preprocess" (with smoothing: the mask's reach;
// the smoothing itself runs tile by tile), "BuildGraph" (the merge round's tiles, with their
// progress), the sort's line (nothing of its own: the tiles sort their edges, the merge streams
// them in order), "Disjoint" (the merge round's global phase) and "PostProcess" (the
// small-region round) to `sink`, which may be null. Throws write_error (scratch space),
// std::bad_alloc.
OutOfCoreStats SegmentOutOfCore(const ImageRgb& source, const OutOfCorePlan& plan, int32_t* roots,
                                StageSink* sink);
OutOfCoreStats SegmentOutOfCore(const ImageGray& source, const OutOfCorePlan& plan,
                                int32_t* roots, StageSink* sink);

// The bytes an out-of-core run of a width x height image with tiles of `side` allocates beside
// its source and the roots, on `threads` threads: each thread's tile working memory and window,
// and the global phase planned for `dirtyShare` of the pixels in dirty regions.
int64_t OutOfCoreBytesFor(int32_t width, int32_t height, bool colour, bool smooth, float sigma,
                          int32_t threads, int32_t side, double dirtyShare);

// The part of that which is the global phase's.
int64_t OutOfCoreGlobalBytesFor(int32_t width, int32_t height, int32_t side, double dirtyShare);

// The scratch bytes an out-of-core run holds at its largest, planned for `dirtyShare` of the
// pixels as roots of regions and kPlannedDeferredEdges deferred edges a pixel: a round's files
// are every pixel's code, its regions and its deferred edges, and once its global phase ran only
// the codes and clean regions stay, beside the small-region round's files.
int64_t OutOfCoreScratchBytesFor(int32_t width, int32_t height, bool merge, double dirtyShare);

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
