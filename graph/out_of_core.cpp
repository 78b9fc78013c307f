/*
 * Segments an image tile by tile, spilling what the tiles cannot settle alone to a scratch folder,
 * and estimates the memory and disk that takes. A run weighs and merges every tile in parallel,
 * then joins regions across tile borders in one global phase. With merging asked for, a second
 * round does the same for small regions, starting from the first round's result. The surviving
 * round's roots are copied out at the end. Tiles must all be done before a round's global phase,
 * and the first round must outlive the second's tiles, which read it.
 */
#include "graph/out_of_core.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "graph/kelo_segment_planes.h"
#include "graph/window_weights.h"
#include "platform/scratch_folder.h"
#include "segment/edge_bins.h"
#include "segment/kelo_segment.h"
#include "segment/run_budget.h"
#include "segment/spilled_round.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// The smoothing mask's reach: its length less one.
int32_t SmoothingReach(bool smooth, float sigma) {
    // A mask of 5 weights gives a reach of 4; without smoothing no mask is built and the reach is
    // 0.
    return smooth ? static_cast<int32_t>(MakeGaussMask(sigma).size()) - 1 : 0;
}

// Runs `work(tile, scratch)` for every tile on OpenMP's threads, each with a TileScratch of its
// own; the first exception thrown by any tile is thrown again once all have stopped. Reports
// the tiles done of all to `sink` from the calling thread.
template <typename Work>
void ForEachTile(int32_t tiles, int32_t width, int32_t height, int32_t side, int32_t team,
                 const char* label, StageSink* sink, Work work) {
    // Never more threads than tiles, since each costs a TileScratch: a team of 8 on 3 tiles
    // becomes 3. A team of 0 or less means OpenMP's maximum.
    const int32_t threads =
        std::max(1, std::min(team > 0 ? team : omp_get_max_threads(), tiles));
    std::vector<std::unique_ptr<TileScratch>> scratch;
    scratch.reserve(static_cast<std::size_t>(threads));
    // Allocated before the parallel region, so a failed allocation throws straight to the caller;
    // an exception may not leave an OpenMP region.
    for (int32_t t = 0; t < threads; ++t) scratch.emplace_back(new TileScratch(width, height, side));
    std::exception_ptr failure;
    std::mutex failing;
    int64_t done = 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int32_t tile = 0; tile < tiles; ++tile) {
        {
            const std::lock_guard<std::mutex> hold(failing);
            // An OpenMP loop cannot be left with break, so after a failure the remaining tiles are
            // passed over one by one.
            if (failure) continue;
        }
        try {
            work(tile, scratch[static_cast<std::size_t>(omp_get_thread_num())].get());
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failing);
            if (!failure) failure = std::current_exception();
        }
        // Thread 0 of the team is the calling thread, so the sink is never called from two threads
        // at once here. Tiles finished by the others show up in its next report.
        if (omp_get_thread_num() == 0 && sink != nullptr) {
            int64_t now = 0;
#pragma omp atomic read
            now = done;
            // This tile is not yet in `done`, hence the + 1: with 4 counted before it, the report
            // says 5.
            sink->Progress(label, now + 1, tiles);
        }
#pragma omp atomic
        ++done;
    }
    if (failure) std::rethrow_exception(failure);
}

template <typename Pixels>
OutOfCoreStats RunOutOfCore(const typename Pixels::Source& source, const OutOfCorePlan& plan,
                            int32_t* roots, StageSink* sink) {
    const int32_t width = source.width;
    const int32_t height = source.height;
    const int32_t side = plan.side;
    // Zero or a negative count selects the default buffer size.
    const int64_t buffer = plan.bufferRecords > 0 ? plan.bufferRecords : kSpillBufferRecords;
    const TileParams params = {width, height, plan.k, CountingScale(KeloSegment::kSortPrecision),
                               plan.method == EdgeSort::CountingRound ? 0.5 : 0.0};
    int32_t reach = 0;
    if (plan.smooth) {
        // Only the reach is worked out in this stage. The smoothing itself happens per window in
        // weighTile, so its time falls under BuildGraph and PostProcess.
        TimeStage(sink, width, height, "Preprocess",
                  [&] { reach = SmoothingReach(plan.smooth, plan.sigma); });
    }
    // Declared before the rounds that use it, so that it is destroyed after them, also when an
    // exception unwinds.
    ScratchFolder folder(plan.scratch);
    OutOfCoreStats stats;
    // Runs between a round's tiles and its MergeDeferred: the counts of dirty regions and deferred
    // edges depend on the image and are known only once the tiles have run. A negative globalLimit
    // means no limit. The statistics add up over both rounds.
    auto checkGlobal = [&](const SpilledRound& round) {
        const int64_t bytes = SpilledRound::GlobalBytesFor(
            round.DirtyRegions(), round.DeferredEdges(), round.TileCount(), side, buffer);
        if (plan.globalLimit >= 0 && bytes > plan.globalLimit) {
            throw resource_error("not enough memory: the " + std::to_string(width) + "x" +
                                     std::to_string(height) + " image has " +
                                     std::to_string(round.DirtyRegions()) +
                                     " regions that cross its tiles, whose merge needs about " +
                                     MebibyteText(bytes) + " MiB, " +
                                     MebibyteText(plan.globalLimit) + " MiB left for it",
                                 bytes, plan.globalLimit);
        }
        stats.deferredEdges += round.DeferredEdges();
        stats.dirtyRegions += round.DirtyRegions();
    };
    // The weights are handed to a callback because they come from `window`, which lives only until
    // this call returns; `use` must not keep them.
    auto weighTile = [&](const TileBox& box, const auto& use) {
        const WindowPlanes<Pixels> window(source, WeightWindow(box, width, height), plan.smooth,
                                          plan.sigma, reach);
        use(window.Weights());
    };

    std::unique_ptr<SpilledRound> merge(new SpilledRound(folder, params, side, Round::kMerge));
    stats.tiles = merge->TileCount();
    TimeStage(sink, width, height, "BuildGraph", [&] {
        ForEachTile(merge->TileCount(), width, height, side, plan.threads, "BuildGraph", sink,
                    [&](int32_t tile, TileScratch* scratch) {
                        weighTile(merge->Box(tile), [&](const EdgeWeights& weights) {
                            merge->RunTile(tile, weights, nullptr, scratch);
                        });
                    });
    });
    // The tiles sorted their own edges, and the global phase's merge streams them in order.
    TimeStage(sink, width, height, EdgeSortLabel(plan.method), [] {});
    TimeStage(sink, width, height, "Disjoint", [&] {
        checkGlobal(*merge);
        stats.spilledBytes = merge->SpilledBytes();
        merge->MergeDeferred(buffer);
    });

    std::unique_ptr<SpilledRound> last = std::move(merge);
    if (plan.merge) {
        TimeStage(sink, width, height, "PostProcess", [&] {
            std::unique_ptr<SpilledRound> small(new SpilledRound(
                folder, params, side, Round::kSmallRegions, plan.min, last->RegionCount()));
            ForEachTile(small->TileCount(), width, height, side, plan.threads, "PostProcess",
                        sink,
                        [&](int32_t tile, TileScratch* scratch) {
                            const TileBox box = small->Box(tile);
                            std::vector<RoundRegion> start(static_cast<std::size_t>(box.Pixels()));
                            // Both rounds are built with the same side, so a tile number names the
                            // same box in each, and `start` has the right length for it.
                            last->TileRegions(tile, start.data());
                            weighTile(box, [&](const EdgeWeights& weights) {
                                small->RunTile(tile, weights, start.data(), scratch);
                            });
                        });
            // The merge round's regions are all read; its files and compact forest go.
            stats.spilledBytes = std::max(stats.spilledBytes, last->SpilledBytes() + small->SpilledBytes());
            last.reset();
            checkGlobal(*small);
            small->MergeDeferred(buffer);
            last = std::move(small);
        });
    }

    std::vector<RoundRegion> regions;
    for (int32_t tile = 0; tile < last->TileCount(); ++tile) {
        const TileBox box = last->Box(tile);
        regions.resize(static_cast<std::size_t>(box.Pixels()));
        last->TileRegions(tile, regions.data());
        for (int32_t r = box.top; r < box.bottom; ++r) {
            for (int32_t c = box.left; c < box.right; ++c) {
                // `roots` is row by row over the whole image, whatever the tiling: in an image
                // 1000 wide, pixel (2, 5) goes to entry 2005. The caller provides width * height
                // entries.
                roots[int64_t{r} * width + c] =
                    static_cast<int32_t>(regions[static_cast<std::size_t>(box.Local(r, c))].root);
            }
        }
    }
    stats.regions = last->RegionCount();
    return stats;
}

}  // namespace

OutOfCoreStats SegmentOutOfCore(const ImageRgb& source, const OutOfCorePlan& plan, int32_t* roots,
                                StageSink* sink) {
    return RunOutOfCore<RgbPixels>(source, plan, roots, sink);
}

OutOfCoreStats SegmentOutOfCore(const ImageGray& source, const OutOfCorePlan& plan,
                                int32_t* roots, StageSink* sink) {
    return RunOutOfCore<GrayPixels>(source, plan, roots, sink);
}

int64_t OutOfCoreGlobalBytesFor(int32_t width, int32_t height, int32_t side, double dirtyShare) {
    const int64_t pixels = int64_t{width} * height;
    // Tiles per side are rounded up, as a partial tile counts in full: 1000 pixels at side 256
    // give (1000 + 255) / 256 = 4. Adding in 64 bits keeps the sum from overflowing.
    const int64_t tiles = ((width + int64_t{side} - 1) / side) * ((height + int64_t{side} - 1) / side);
    const auto planned = [&](double share) {
        return static_cast<int64_t>(share * static_cast<double>(pixels));
    };
    return SpilledRound::GlobalBytesFor(planned(dirtyShare), planned(kPlannedDeferredEdges), tiles,
                                        side, kSpillBufferRecords);
}

int64_t OutOfCoreBytesFor(int32_t width, int32_t height, bool colour, bool smooth, float sigma,
                          int32_t threads, int32_t side, double dirtyShare) {
    const int32_t planes = colour ? RgbPixels::kPlanes : GrayPixels::kPlanes;
    const int32_t reach = SmoothingReach(smooth, sigma);
    // A window: the tile, two rings and the smoothing's reach on every side, one float plane a
    // channel, and the transposed scratch of one plane when smoothing.
    const int64_t windowSide = int64_t{side} + 2 * (2 + int64_t{reach});
    const int64_t windowPlanes = planes + (smooth ? 1 : 0);
    const int64_t window = windowPlanes * windowSide * windowSide * static_cast<int64_t>(sizeof(float));
    // A tile's start and result in the small-region round, and its codes and regions read back.
    const int64_t tilePixels = int64_t{std::min(width, side)} * std::min(height, side);
    const int64_t regions = 2 * tilePixels * static_cast<int64_t>(sizeof(RoundRegion) + sizeof(int32_t));
    const int64_t perThread = TileScratch::BytesFor(width, height, side) + window + regions;
    // Zero counts as one thread here, while ForEachTile takes it as OpenMP's maximum, so the
    // caller must pass the real team size for the estimate to match.
    const int32_t team = std::max(1, threads);
    return team * perThread + OutOfCoreGlobalBytesFor(width, height, side, dirtyShare);
}

int64_t OutOfCoreScratchBytesFor(int32_t width, int32_t height, bool merge, double dirtyShare) {
    const auto pixels = static_cast<double>(int64_t{width} * height);
    // A round writes every pixel's code, a record for each root, clean or dirty, and one for
    // each deferred edge, of which there are up to four a pixel. Once its global phase ran, only
    // the codes and the clean roots stay, for the small-region round to start from.
    const double kept = static_cast<double>(sizeof(int32_t)) +
                        dirtyShare * static_cast<double>(FrozenRegion::kBytes);
    auto round = [&](double deferredEdges) {
        return kept + deferredEdges * static_cast<double>(SpilledEdge::kBytes);
    };
    // With merging, the peak is the larger of two moments: the first round with all its deferred
    // edges, or the second round written beside what the first one kept.
    const double most = merge ? std::max(round(kPlannedDeferredEdges),
                                         kept + round(kPlannedSmallRegionDeferredEdges))
                              : round(kPlannedDeferredEdges);
    return static_cast<int64_t>(pixels * most);
}

}  // namespace tarvel
