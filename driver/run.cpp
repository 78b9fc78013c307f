/*
 * Runs the nine-argument form from its argument list to the written picture, and passes named
 * lists on to RunNamedForm. Run checks sigma and the output before it loads the input. The
 * callback made by AdmitImage then settles the engine, the memory budget and the thread team
 * during the load, once the image size is known. The regions are painted into a second raster,
 * which is saved last. RunFailure and std::bad_alloc travel up to RunTarvel, which turns them into
 * a line on `err` and an exit status.
 */
#include "driver/run.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "api/engine.h"
#include "driver/arguments.h"
#include "driver/named_run.h"
#include "driver/options.h"
#include "driver/output_check.h"
#include "driver/report_lines.h"
#include "driver/run_steps.h"
#include "driver/thread_team.h"
#include "driver/usage.h"
#include "engine/budget/run_budget.h"
#include "engine/tiled/tiled_merge.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/ppm.h"
#include "platform/memory.h"
#include "platform/printed_name.h"
#include "platform/stage_report.h"
#include "render/root_colours.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// Refuses, before the raster is allocated, an image that cannot be segmented; StartFittedTeam
// decides its memory and threads. The engine is settled on the team asked for, before the team
// is fitted: `engine` receives it for the run.
PpmSizeCheck AdmitImage(const Arguments& arguments, const ThreadTeam& team, MemoryBudget* budget,
                        MergeEngine* engine, std::ostream& err) {
    // Holds references to `arguments`, `team` and `err`, so it may be called only while they live;
    // ReadInput passes it to LoadPpm as a temporary.
    return [&arguments, &team, budget, engine, &err](int32_t width, int32_t height) {
        std::string unsupported = UnsupportedSizeReason(width, height);
        // ReadInput catches this exception and reports it under the input's name with
        // kExitBadInput.
        if (!unsupported.empty()) throw image_error(unsupported);
        const int32_t bins =
            arguments.colour ? KeloSegmentRgb::BinCount() : KeloSegmentGray::BinCount();
        *engine = SettledEngine(width, height, bins, SelectEdgeSort(arguments.sort),
                                RequestedMergeEngine());
        // The estimate takes the engine as an argument, so it has to follow the line that settles
        // it. Both budget figures must be in place before StartFittedTeam receives the budget.
        budget->needed = EstimateRunBytes(width, height, arguments.colour, arguments.smooth,
                                          arguments.sigma, arguments.sort, *engine);
        budget->available = RunRoomBytes(arguments.colour, arguments.smooth);
        StartFittedTeam(arguments.input, width, height, team, budget, nullptr, err);
    };
}

std::unique_ptr<ImageRgb> ReadInput(const Arguments& arguments, const ThreadTeam& team,
                                    MemoryBudget* budget, MergeEngine* engine, std::ostream& err) {
    RasterCount raster;
    std::unique_ptr<ImageRgb> image;
    try {
        image.reset(
            LoadPpm(arguments.input, AdmitImage(arguments, team, budget, engine, err), &raster));
    } catch (const image_error& error) {
        Fail(kExitBadInput, PrintedName(arguments.input) + ": " + error.reason());
    }
    // `raster` is filled by LoadPpm, so the warnings wait until the load has succeeded; a refused
    // file gets only its error.
    WarnAboutRaster(arguments.input, raster, err);
    if (raster.maxValue < 255) {
        err << "tarvel: warning: " << PrintedName(arguments.input) << ": maximum value "
            << raster.maxValue << " is below 255: samples segmented as they stand" << std::endl;
    }
    return image;
}

// `sigmaText` is the sigma argument as given, for the message that refuses it; `budget` receives
// the run's memory budget once the image size is known.
int Run(const Arguments& arguments, const char* sigmaText, MemoryBudget* budget, std::ostream& out,
        std::ostream& err) {
    // Sigma is tested only when the run smooths, so with smoothing off an unsuitable one does not
    // end the run here.
    if (arguments.smooth && !GaussMaskFits(arguments.sigma)) {
        Fail(kExitBadInput, std::string("sigma ") + sigmaText + " cannot be used for smoothing");
    }
    // Asked before the input is loaded, so that an output that cannot be written costs no work.
    std::string outputProblem = OutputProblem(arguments.output);
    if (!outputProblem.empty()) Fail(kExitBadOutput, outputProblem);
    // The team must exist before ReadInput, whose callback fits it to the image.
    ThreadTeam team = StartRequestedTeam("OMP_NUM_THREADS", RequestedThreadCount(), err);
    MergeEngine engine = MergeEngine::Automatic;
    // `engine` gets its settled value during this call, so the plan, which takes it, must be made
    // afterwards.
    std::unique_ptr<ImageRgb> input = ReadInput(arguments, team, budget, &engine, err);
    std::unique_ptr<ImageRgb> painted(new ImageRgb(input->width, input->height, "output image"));
    PrintedReports reports(out);
    const RunPlan plan{arguments, engine};
    // The picture is painted from the forest inside the "Full" stage, and no labels are made.
    RunEngine(input.get(), nullptr, plan, &reports,
              [&painted](const Forest& forest) { ColorRegions(forest, painted.get()); });
    // A stage line that could not be written shows up only as the stream's failed state. Testing
    // it before SavePpm means that such a run ends without writing its picture.
    if (!out) Fail(kExitBadOutput, "standard output: cannot write");
    std::string reason;
    if (!SavePpm(*painted, arguments.output, &reason))
        Fail(kExitBadOutput, PrintedName(arguments.output) + ": " + reason);
    return kExitSuccess;
}

}  // namespace

int RunTarvel(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // Comes before the count is tested, because a named list can also have nine arguments.
    if (IsNamedForm(argc, argv)) return RunNamedForm(argc, argv, out, err);
    if (argc != kArgumentCount + 1) {
        // What arrives here begins with a number but has the wrong count. The fallback name covers
        // an argc of 0, where argv[0] names no program.
        err << UsageText(argc > 0 ? argv[0] : "tarvel");
        return kExitUsage;
    }
    Arguments arguments = ParseArguments(argv);
    // Declared outside the try block so that the handler for std::bad_alloc can still read it. It
    // keeps its initial state if memory runs out before the image size is known.
    MemoryBudget budget;
    try {
        // argv[1] is the sigma as typed, so that a refusal can quote it and not the converted
        // number.
        return Run(arguments, argv[1], &budget, out, err);
    } catch (const RunFailure& failure) {
        err << "tarvel: " << failure.message << std::endl;
        return failure.status;
    } catch (const std::bad_alloc& failure) {
        err << "tarvel: " << LateShortageText(arguments.input, failure, budget) << std::endl;
        return kExitNoMemory;
    }
}

}  // namespace tarvel
