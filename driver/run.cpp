#include "driver/run.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "driver/arguments.h"
#include "driver/output_check.h"
#include "driver/report_lines.h"
#include "driver/run_budget.h"
#include "driver/thread_team.h"
#include "driver/usage.h"
#include "graph/kelo_segment_gray.h"
#include "graph/kelo_segment_rgb.h"
#include "image/gray.h"
#include "image/ppm.h"
#include "platform/memory.h"
#include "platform/stage_report.h"
#include "render/root_colours.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// A run that cannot go on: its exit status and the line for standard error.
struct RunFailure {
    int status;
    std::string message;
};

void Fail(int status, const std::string& message) { throw RunFailure{status, message}; }

// Refuses, before the raster is allocated, an image that cannot be segmented or whose run needs
// more memory than the machine can give even with one thread; otherwise starts the largest part
// of `team` that fits and can start (see FitThreadTeam), and records the budget in `budget`.
PpmSizeCheck AdmitImage(const Arguments& arguments, const ThreadTeam& team, MemoryBudget* budget,
                        std::ostream& err) {
    return [&arguments, &team, budget, &err](int32_t width, int32_t height) {
        std::string unsupported = UnsupportedSizeReason(width, height);
        if (!unsupported.empty()) throw pnm_error(unsupported);
        budget->needed = EstimateRunBytes(width, height, arguments.isRgb, arguments.doPreprocess,
                                          arguments.sigma);
        budget->available = RunRoomBytes(arguments.isRgb, arguments.doPreprocess);
        std::vector<std::string> warnings;
        int threads =
            FitThreadTeam(team, budget->needed, budget->available, arguments.input, &warnings);
        if (threads == 0) {
            Fail(kExitNoMemory, arguments.input + ": not enough memory: a " +
                                    std::to_string(width) + "x" + std::to_string(height) +
                                    " image needs about " + MebibyteText(budget->needed) +
                                    " MiB, " + MebibyteText(budget->available) + " MiB available");
        }
        for (const std::string& warning : warnings) err << warning << std::endl;
        budget->needed += TeamStackBytes(threads, team.stackBytes);
        StartThreadTeam(threads);
    };
}

std::unique_ptr<ImageRgb> ReadInput(const Arguments& arguments, const ThreadTeam& team,
                                    MemoryBudget* budget, std::ostream& err) {
    RasterCount raster;
    std::unique_ptr<ImageRgb> image;
    try {
        image.reset(LoadPpm(arguments.input, AdmitImage(arguments, team, budget, err), &raster));
    } catch (const pnm_error& error) {
        Fail(kExitBadInput, arguments.input + ": " + error.reason());
    }
    if (raster.read < raster.expected) {
        err << "tarvel: warning: " << arguments.input << ": raster truncated: read " << raster.read
            << " of " << raster.expected << " bytes" << std::endl;
    }
    if (raster.longer) {
        err << "tarvel: warning: " << arguments.input << ": raster longer than declared: "
            << "bytes after the first " << raster.expected << " ignored" << std::endl;
    }
    if (raster.maxValue < 255) {
        err << "tarvel: warning: " << arguments.input << ": maximum value " << raster.maxValue
            << " is below 255: samples segmented as they stand" << std::endl;
    }
    return image;
}

// Creates the segmenter and its source (`prepare` turns the input into what the segmenter
// reads), runs it into `out` and reports the " Inicialization " and " Full " spans.
// The picture is painted inside the " Full " span.
template <typename Segmenter, typename PrepareSource>
void SegmentImage(const Arguments& arguments, const ImageRgb& input, ImageRgb* out,
                  PrepareSource prepare, StageSink* sink) {
    std::unique_ptr<Segmenter> segmenter;
    decltype(prepare(input)) source;
    TimeStage(sink, input.width, input.height, " Inicialization ", [&] {
        segmenter.reset(new Segmenter(input.width, input.height, arguments.doPreprocess,
                                      arguments.doPostprocess));
        source = prepare(input);
    });
    TimeStage(sink, out->width, out->height, " Full ", [&] {
        segmenter->Run(*source, arguments.sigma, arguments.k, arguments.min,
                       std::string(arguments.sort), sink);
        ColorRegions(segmenter->forest, out);
    });
}

// `sigmaText` is the sigma argument as given, for the message that refuses it; `budget` receives
// the run's memory budget once the image size is known.
int Run(const Arguments& arguments, const char* sigmaText, MemoryBudget* budget, std::ostream& out,
        std::ostream& err) {
    if (arguments.doPreprocess && !GaussMaskFits(arguments.sigma)) {
        Fail(kExitBadInput, std::string("sigma ") + sigmaText + " cannot be used for smoothing");
    }
    std::string outputProblem = OutputProblem(arguments.output);
    if (!outputProblem.empty()) Fail(kExitBadOutput, outputProblem);
    ThreadTeam team = ChooseThreadTeam("OMP_NUM_THREADS", RequestedThreadCount());
    for (const std::string& warning : team.warnings) err << warning << std::endl;
    StartThreadTeam(team.threads);
    std::unique_ptr<ImageRgb> input = ReadInput(arguments, team, budget, err);
    std::unique_ptr<ImageRgb> painted(new ImageRgb(input->width, input->height, "output image"));
    PrintedReports reports(out);
    if (arguments.isRgb) {
        SegmentImage<KeloSegmentRgb>(
            arguments, *input, painted.get(), [](const ImageRgb& image) { return &image; },
            &reports);
    } else {
        SegmentImage<KeloSegmentGray>(
            arguments, *input, painted.get(),
            [](const ImageRgb& image) { return std::unique_ptr<ImageGray>(ToGray(image)); },
            &reports);
    }
    if (!out) Fail(kExitBadOutput, "standard output: cannot write");
    std::string reason;
    if (!SavePpm(*painted, arguments.output, &reason))
        Fail(kExitBadOutput, arguments.output + ": " + reason);
    return kExitSuccess;
}

}  // namespace

int RunTarvel(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    if (argc != kArgumentCount + 1) {
        err << UsageText(argc > 0 ? argv[0] : "tarvel");
        return kExitUsage;
    }
    Arguments arguments = ParseArguments(argv);
    MemoryBudget budget;
    try {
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
