// The choice between the in-memory and the out-of-core run, and the out-of-core run behind
// tarvel::Segment.
#include "graph/out_of_core.h"

#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/engine.h"
#include "image/pixel_windows.h"
#include "platform/printed_name.h"
#include "platform/scratch_folder.h"
#include "segment/edge_sort.h"
#include "segment/region_labels.h"
#include "segment/run_budget.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// The bytes an out-of-core segmentation holds beside its source: the engine's, and for an image
// the in-memory labels can hold, the labels with their table.
int64_t OutOfCoreSegmentBytes(int64_t width, int64_t height, const RunPlan& plan, int32_t threads,
                              int32_t side) {
    const int64_t labels =
        UnsupportedSizeReason(width, height).empty() ? LabelRegionsBytesFor(width * height) : 0;
    return labels + OutOfCoreBytesFor(width, height, plan.colour, plan.smooth, plan.sigma, threads,
                                      side, kPlannedDirtyShare);
}

constexpr std::size_t kLastSide = sizeof kOutOfCoreTileSides / sizeof kOutOfCoreTileSides[0] - 1;

// The first step of AdmitRun: the run in memory, when the image's size allows it. Returns whether
// the budget admits it there (*admission holds the budget), else the refusal out of core adds to
// (`refusal`; empty for an image only out of core can take, whose budget is then the bare room),
// or throws the refusal of a run that cannot go out of core.
bool AdmittedInMemory(int32_t width, int32_t height, int channels, const Options& options,
                      int64_t otherBytes, bool outOfCore, RunAdmission* admission,
                      std::string* refusal) {
    const RunPlan plan = PlanRun(options, channels == 3);
    const std::string unsupported = UnsupportedSizeReason(width, height);
    const bool comparison = SelectEdgeSort(plan.sort) == EdgeSort::Comparison;
    if (!unsupported.empty()) {
        // Past what one array indexes: out of core or not at all.
        if (!outOfCore) RefuseUnsupportedSize(width, height);
        const std::string beyond = OutOfCoreSizeReason(width, height);
        if (!beyond.empty()) {
            throw invalid_argument("image", std::to_string(width) + "x" + std::to_string(height),
                                   beyond.substr(beyond.find(": ") + 2));
        }
        if (comparison) {
            throw invalid_argument(
                "sort", "s",
                unsupported +
                    "; the comparison sort s needs every edge in one array, the "
                    "counting sorts csr and csf can segment the image out of core");
        }
        admission->budget = RunBudget(0, options.memory, plan.colour, plan.smooth);
        return false;
    }
    const int64_t segment = SegmentBytes(width, height, channels, options);
    admission->budget = RunBudget(otherBytes + segment, options.memory, plan.colour, plan.smooth);
    const MemoryBudget& budget = admission->budget;
    if (budget.available < 0 || budget.needed <= budget.available) return true;
    *refusal = NotEnoughMemoryText(width, height, budget);
    if (!outOfCore) throw resource_error(*refusal, budget.needed, budget.available);
    if (comparison) {
        throw resource_error(*refusal +
                                 "; the comparison sort s needs every edge in memory, the "
                                 "counting sorts csr and csf can segment the image out of core",
                             budget.needed, budget.available);
    }
    return false;
}

}  // namespace

RunAdmission AdmitRun(int32_t width, int32_t height, int channels, const Options& options,
                      int64_t otherBytes, bool outOfCore,
                      const std::function<int64_t(int32_t side)>& streamedBytes) {
    const RunPlan plan = PlanRun(options, channels == 3);
    RunAdmission admission;
    std::string refusal;
    if (AdmittedInMemory(width, height, channels, options, otherBytes, outOfCore, &admission,
                         &refusal)) {
        return admission;
    }
    MemoryBudget& budget = admission.budget;
    const auto fits = [&](int64_t bytes) {
        return budget.available < 0 || bytes <= budget.available;
    };
    const auto threads =
        static_cast<int32_t>(options.threads > 0 ? std::min<int64_t>(options.threads, INT32_MAX)
                                                 : omp_get_max_threads());
    // What the run holds out of core: the engine's, and the labels and otherBytes, or what the
    // caller streams instead.
    const auto outOfCoreNeed = [&](int32_t threads, int32_t side) {
        if (!streamedBytes) {
            return otherBytes + OutOfCoreSegmentBytes(width, height, plan, threads, side);
        }
        return streamedBytes(side) + OutOfCoreBytesFor(width, height, plan.colour, plan.smooth,
                                                       plan.sigma, threads, side,
                                                       kPlannedDirtyShare);
    };
    // The largest side at which every thread fits, else the smallest with the most threads.
    int64_t needed = 0;
    for (int32_t side : kOutOfCoreTileSides) {
        admission.side = side;
        for (admission.threads = threads; admission.threads >= 1; --admission.threads) {
            needed = outOfCoreNeed(admission.threads, side);
            if (fits(needed) || side != kOutOfCoreTileSides[kLastSide]) break;
        }
        if (fits(needed)) break;
    }
    if (refusal.empty()) {
        // Out of core is the only way: what it needs is the run's need.
        budget.needed = needed;
        refusal = NotEnoughMemoryText(width, height, budget);
        if (!fits(needed)) throw resource_error(refusal, budget.needed, budget.available);
    } else if (!fits(needed)) {
        throw resource_error(refusal + " (out of core about " + MebibyteText(needed) + " MiB)",
                             budget.needed, budget.available);
    }
    admission.scratch = options.scratch.empty() ? DefaultScratchParent() : options.scratch;
    admission.scratchBytes =
        OutOfCoreScratchBytesFor(width, height, plan.merge, kPlannedDirtyShare);
    const std::string outOfCoreText = "; out of core it needs about " + MebibyteText(needed) +
                                      " MiB and " + MebibyteText(admission.scratchBytes) +
                                      " MiB of scratch space";
    const std::string obstacle = ScratchObstacle(admission.scratch);
    if (!obstacle.empty()) {
        throw resource_error(
            refusal + outOfCoreText + ", and " + PrintedName(admission.scratch) + ": " + obstacle,
            budget.needed, budget.available);
    }
    const int64_t free = FreeSpaceBytes(admission.scratch);
    if (free >= 0 && free < admission.scratchBytes) {
        throw resource_error(refusal + outOfCoreText + ", " + MebibyteText(free) + " MiB free in " +
                                 PrintedName(admission.scratch),
                             budget.needed, budget.available);
    }
    admission.outOfCore = true;
    admission.globalLimit =
        budget.available < 0
            ? -1
            : budget.available - needed +
                  OutOfCoreGlobalBytesFor(width, height, admission.side, kPlannedDirtyShare);
    budget.needed = needed;
    return admission;
}

OutOfCorePlan OutOfCorePlanFor(const RunPlan& plan, const RunAdmission& admission) {
    OutOfCorePlan run;
    run.colour = plan.colour;
    run.sigma = plan.sigma;
    run.k = plan.k;
    run.min = plan.min;
    run.smooth = plan.smooth;
    run.merge = plan.merge;
    run.method = SelectEdgeSort(plan.sort);
    run.side = admission.side;
    run.threads = admission.threads;
    run.scratch = admission.scratch;
    run.globalLimit = admission.globalLimit;
    return run;
}

Segmentation SegmentOutOfCoreRun(const ImagePixels& pixels, const RunPlan& plan,
                                 const RunAdmission& admission, StageSink* sink) {
    const int32_t width = pixels.rgb ? pixels.rgb->width : pixels.gray->width;
    const int32_t height = pixels.rgb ? pixels.rgb->height : pixels.gray->height;
    const OutOfCorePlan run = OutOfCorePlanFor(plan, admission);
    std::unique_ptr<ImageWindows> source;
    Segmentation regions;
    TimeStage(sink, width, height, "Inicialization", [&] {
        source.reset(pixels.rgb ? new ImageWindows(*pixels.rgb) : new ImageWindows(*pixels.gray));
        regions.labels.resize(static_cast<std::size_t>(int64_t{width} * height));
    });
    TimeStage(sink, width, height, "Full", [&] {
        const std::unique_ptr<OutOfCoreRegions> result = SegmentOutOfCore(*source, run, sink);
        // The roots, a band at a time, as the labels' first pass wants them: 32-bit, since the
        // image fits one array.
        std::vector<int64_t> band(static_cast<std::size_t>(result->BandRows() * width));
        for (int64_t b = 0; b < result->BandCount(); ++b) {
            result->Band(b, band.data());
            int32_t* out = regions.labels.data() + result->BandTop(b) * width;
            const int64_t count = result->RowsOf(b) * width;
            for (int64_t i = 0; i < count; ++i)
                out[i] = static_cast<int32_t>(band[static_cast<std::size_t>(i)]);
        }
        RegionTable table =
            LabelRoots(regions.labels.data(), static_cast<int32_t>(regions.labels.size()));
        regions.roots = std::move(table.roots);
        regions.sizes = std::move(table.sizes);
    });
    regions.width = width;
    regions.height = height;
    regions.colour = plan.colour;
    return regions;
}

}  // namespace tarvel
