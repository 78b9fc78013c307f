#include "driver/run.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <memory>
#include <new>
#include <string>

#include "driver/arguments.h"
#include "driver/report_lines.h"
#include "driver/run_budget.h"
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

std::string Mebibytes(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

// Refuses, before the raster is allocated, an image that cannot be segmented or whose run needs
// more memory than the machine can give.
PpmSizeCheck AdmitImage(const Arguments& arguments) {
    return [&arguments](int32_t width, int32_t height) {
        std::string unsupported = UnsupportedSizeReason(width, height);
        if (!unsupported.empty()) throw pnm_error(unsupported);
        int64_t needed = EstimateRunBytes(width, height, arguments.isRgb, arguments.doPreprocess,
                                          arguments.sigma);
        int64_t available = AvailableMemoryBytes();
        if (available >= 0 && needed > available) {
            Fail(kExitNoMemory, arguments.input + ": not enough memory: a " +
                                    std::to_string(width) + "x" + std::to_string(height) +
                                    " image needs about " + Mebibytes(needed) + " MiB, " +
                                    Mebibytes(available) + " MiB available");
        }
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
        err << "tarvel: warning: " << arguments.input << ": raster truncated: read "
                  << raster.read << " of " << raster.expected << " bytes" << std::endl;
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

// `sigmaText` is the sigma argument as given, for the message that refuses it.
int Run(const Arguments& arguments, const char* sigmaText, std::ostream& out,
        std::ostream& err) {
    if (arguments.doPreprocess && !GaussMaskFits(arguments.sigma)) {
        Fail(kExitBadInput, std::string("sigma ") + sigmaText + " cannot be used for smoothing");
    }
    std::unique_ptr<ImageRgb> input = ReadInput(arguments, err);
    std::unique_ptr<ImageRgb> painted(new ImageRgb(input->width, input->height));
    PrintedReports reports(out);
    if (arguments.isRgb) {
        SegmentImage<KeloSegmentRgb>(
            arguments, *input, painted.get(), [](const ImageRgb& image) { return &image; }, &reports);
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
