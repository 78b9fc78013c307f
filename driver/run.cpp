#include "driver/run.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "driver/arguments.h"
#include "driver/named_run.h"
#include "driver/options.h"
#include "driver/report_lines.h"
#include "driver/run_budget.h"
#include "driver/run_steps.h"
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

// Refuses, before the raster is allocated, an image that cannot be segmented or whose run needs
// more memory than the machine can give.
PpmSizeCheck AdmitImage(const Arguments& arguments) {
    return [&arguments](int32_t width, int32_t height) {
        std::string unsupported = UnsupportedSizeReason(width, height);
        if (!unsupported.empty()) throw pnm_error(unsupported);
        CheckMemoryFor(arguments.input, width, height,
                       EstimateRunBytes(width, height, arguments.isRgb, arguments.doPreprocess,
                                        arguments.sigma));
    };
}

std::unique_ptr<ImageRgb> ReadInput(const Arguments& arguments, std::ostream& err) {
    RasterCount raster;
    std::unique_ptr<ImageRgb> image;
    try {
        image.reset(LoadPpm(arguments.input, AdmitImage(arguments), &raster));
    } catch (const pnm_error& error) {
        Fail(kExitBadInput, arguments.input + ": " + error.reason());
    }
    if (raster.read < raster.expected) {
        err << "tarvel: warning: " << arguments.input << ": raster truncated: read " << raster.read
            << " of " << raster.expected << " bytes" << std::endl;
    }
    return image;
}

// `sigmaText` is the sigma argument as given, for the message that refuses it.
int Run(const Arguments& arguments, const char* sigmaText, std::ostream& out, std::ostream& err) {
    if (arguments.doPreprocess && !GaussMaskFits(arguments.sigma)) {
        Fail(kExitBadInput, std::string("sigma ") + sigmaText + " cannot be used for smoothing");
    }
    std::unique_ptr<ImageRgb> input = ReadInput(arguments, err);
    std::unique_ptr<ImageRgb> painted(new ImageRgb(input->width, input->height));
    PrintedReports reports(out);
    // The picture is painted inside the " Full " span.
    auto paint = [&painted](const Forest& forest) { ColorRegions(forest, painted.get()); };
    if (arguments.isRgb) {
        SegmentImage<KeloSegmentRgb>(
            arguments, *input, [](const ImageRgb& image) { return &image; }, paint, &reports);
    } else {
        SegmentImage<KeloSegmentGray>(
            arguments, *input,
            [](const ImageRgb& image) { return std::unique_ptr<ImageGray>(ToGray(image)); }, paint,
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
    if (IsNamedForm(argc, argv)) return RunNamedForm(argc, argv, out, err);
    if (argc != kArgumentCount + 1) {
        err << UsageText(argc > 0 ? argv[0] : "tarvel");
        return kExitUsage;
    }
    Arguments arguments = ParseArguments(argv);
    try {
        return Run(arguments, argv[1], out, err);
    } catch (const RunFailure& failure) {
        err << "tarvel: " << failure.message << std::endl;
        return failure.status;
    } catch (const std::bad_alloc&) {
        err << "tarvel: " << arguments.input << ": not enough memory" << std::endl;
        return kExitNoMemory;
    }
}

}  // namespace tarvel
