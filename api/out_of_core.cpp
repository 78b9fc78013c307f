// The choice between the in-memory and the out-of-core run, and the out-of-core run sequence
// of tarvel::Segment and tarvel::SegmentFile.
#include "engine/out_of_core/out_of_core.h"

#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "api/engine.h"
#include "engine/budget/run_budget.h"
#include "engine/edge_sort.h"
#include "engine/region_labels.h"
#include "image/pixel_windows.h"
#include "platform/printed_name.h"
#include "platform/scratch_folder.h"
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

// The tiles and threads of a run out of core, and what it needs with them.
struct TileChoice {
    int32_t side = 0;
    int32_t threads = 0;
    int64_t needed = 0;
    bool fits = false;
};

// The choice for up to `threads` threads, the run needing need(t, side) with t threads on tiles
// of `side`, which grows with t. The side at which one thread needs least is the floor: that need
// is the least of any choice, the figure a refusal names, which, given as the budget, is
// admitted. Above it, the largest side at which all the threads fit, for the fewest pixels on
// tile borders; else the floor, with as many threads as fit there. So a larger budget never
// refuses what a smaller one admits, nor takes smaller tiles, nor fewer threads on the same ones.
TileChoice ChooseTiles(int32_t threads, const std::function<bool(int64_t)>& fits,
                       const std::function<int64_t(int32_t, int32_t)>& need) {
    TileChoice least;
    for (int32_t side : kOutOfCoreTileSides) {
        const int64_t bytes = need(1, side);
        if (least.side == 0 || bytes < least.needed) least = {side, 1, bytes, false};
    }
    if (!fits(least.needed)) return least;
    for (int32_t side : kOutOfCoreTileSides) {
        if (side < least.side) break;
        const int64_t bytes = need(threads, side);
        if (fits(bytes)) return {side, threads, bytes, true};
    }
    // The most threads that fit at that side, `most` always one that does.
    int32_t most = 1;
    int32_t beyond = threads + 1;  // a count known not to fit, or one past the team
    while (beyond - most > 1) {
        const int32_t middle = most + (beyond - most) / 2;
        if (fits(need(middle, least.side))) {
            most = middle;
        } else {
            beyond = middle;
        }
    }
    return {least.side, most, need(most, least.side), true};
}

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
    const TileChoice choice = ChooseTiles(threads, fits, outOfCoreNeed);
    admission.side = choice.side;
    admission.threads = choice.threads;
    const int64_t needed = choice.needed;
    if (refusal.empty()) {
        // Out of core is the only way: what it needs is the run's need.
        budget.needed = needed;
        refusal = NotEnoughMemoryText(width, height, budget);
        if (!fits(needed)) throw resource_error(refusal, budget.needed, budget.available, needed);
    } else if (!fits(needed)) {
        throw resource_error(refusal + " (out of core about " + NeedText(needed) + ")",
                             budget.needed, budget.available, needed);
    }
    admission.scratch = options.scratch.empty() ? DefaultScratchParent() : options.scratch;
    admission.scratchBytes =
        OutOfCoreScratchBytesFor(width, height, plan.merge, kPlannedDirtyShare);
    const std::string outOfCoreText = "; out of core it needs about " + NeedText(needed) + " and " +
                                      NeedText(admission.scratchBytes) + " of scratch space";
    const std::string obstacle = ScratchObstacle(admission.scratch);
    if (!obstacle.empty()) {
        throw resource_error(
            refusal + outOfCoreText + ", and " + PrintedName(admission.scratch) + ": " + obstacle,
            budget.needed, budget.available);
    }
    const int64_t free = FreeSpaceBytes(admission.scratch);
    if (free >= 0 && free < admission.scratchBytes) {
        throw resource_error(refusal + outOfCoreText + ", " + RoomText(free) + " free in " +
                                 PrintedName(admission.scratch),
                             budget.needed, budget.available);
    }
    admission.outOfCore = true;
    // The tiles' bands and working memory are freed before a global phase starts: what it may
    // take is the budget less what stays held, whatever the threads, so that more threads never
    // leave it less.
    const int64_t held = needed -
                         OutOfCoreTileBytesFor(width, height, plan.colour, plan.smooth, plan.sigma,
                                               admission.threads, admission.side) -
                         OutOfCoreGlobalBytesFor(width, height, admission.side, kPlannedDirtyShare);
    admission.globalLimit = budget.available < 0 ? -1 : budget.available - held;
    budget.needed = needed;
    return admission;
}

OutOfCoreRun SegmentOutOfCoreRun(int32_t width, int32_t height, const RunPlan& plan,
                                 const RunAdmission& admission, StageSink* sink,
                                 const std::function<std::unique_ptr<PixelWindows>()>& open,
                                 const std::function<void(const OutOfCoreRegions&)>& finish) {
    OutOfCorePlan run;
    static_cast<RunParameters&>(run) = plan;
    run.side = admission.side;
    run.threads = admission.threads;
    run.scratch = admission.scratch;
    run.globalLimit = admission.globalLimit;
    OutOfCoreRun result;
    TimeStage(sink, width, height, "Inicialization", [&] { result.source = open(); });
    TimeStage(sink, width, height, "Full", [&] {
        result.regions = SegmentOutOfCore(*result.source, run, sink);
        if (finish) finish(*result.regions);
    });
    return result;
}

}  // namespace tarvel
