#include "driver/named_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/output_check.h"
#include "driver/picture_writer.h"
#include "driver/report_lines.h"
#include "driver/run.h"
#include "driver/run_budget.h"
#include "driver/run_steps.h"
#include "driver/stats_json.h"
#include "driver/thread_team.h"
#include "graph/kelo_segment_gray.h"
#include "graph/kelo_segment_rgb.h"
#include "image/gray.h"
#include "image/image_error.h"
#include "image/png.h"
#include "image/tiff.h"
#include "image/read_image.h"
#include "platform/atomic_file.h"
#include "render/boundaries.h"
#include "render/label_maps.h"
#include "render/mean_colours.h"
#include "render/region_stats.h"
#include "render/root_colours.h"
#include "segment/region_labels.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

const char kStandardStream[] = "-";

std::string InputName(const std::string& path) {
    return path == kStandardStream ? "standard input" : path;
}

// Whether the run needs the dense labels: for a label map, the statistics or a picture made from
// them.
bool NumbersRegions(const NamedOptions& options) {
    return !options.labels.empty() || !options.stats.empty() || options.paint != Paint::kIndex;
}

bool SegmentsInColour(const NamedOptions& options, bool inputColour) {
    return options.space == ColourSpace::kAsInput ? inputColour
                                                  : options.space == ColourSpace::kColour;
}

// Refuses, before anything of the image's size is allocated, an image that cannot be segmented;
// AdmitRun decides its memory, the decoder's own included, and threads.
void AdmitImage(const NamedOptions& options, const ImageHeader& header, const ThreadTeam& team,
                MemoryBudget* budget, std::ostream& err) {
    std::string unsupported = UnsupportedSizeReason(header.width, header.height);
    if (!unsupported.empty()) throw image_error(unsupported);
    const bool segmentColour = SegmentsInColour(options, header.colour);
    AdmitRun(
        InputName(options.run.input), header.width, header.height,
        header.decoderBytes + EstimateNamedRunBytes(header.width, header.height, header.colour,
                                                    segmentColour, options.run.doPreprocess,
                                                    options.run.sigma, NumbersRegions(options)),
        segmentColour, options.run.doPreprocess, team, budget, err);
}

DecodedImage ReadPicture(const NamedOptions& options, const ThreadTeam& team, MemoryBudget* budget,
                         std::ostream& err) {
    const std::string& path = options.run.input;
    DecodedImage picture;
    try {
        picture = ReadImage(path, [&](const ImageHeader& header) {
            AdmitImage(options, header, team, budget, err);
        });
    } catch (const image_error& error) {
        Fail(kExitBadInput, InputName(path) + ": " + error.reason());
    }
    WarnAboutRaster(InputName(path), picture.raster, err);
    return picture;
}

// Writes one output file, or standard output for "-": `write` puts the bytes on the stream and
// may throw std::runtime_error with a reason. A file is replaced only once it is complete.
template <typename Write>
void WriteOutput(const std::string& path, Write write) {
    if (path == kStandardStream) {
        try {
            write(stdout);
        } catch (const std::runtime_error& error) {
            Fail(kExitBadOutput, std::string("standard output: ") + error.what());
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            Fail(kExitBadOutput,
                 std::string("standard output: cannot write: ") + std::strerror(errno));
        }
        return;
    }
    try {
        AtomicFile file(path);
        write(file.Stream());
        file.Commit();
    } catch (const std::runtime_error& error) {
        Fail(kExitBadOutput, path + ": " + error.what());
    }
}

// What a segmentation leaves for the outputs: the dense labels when they are needed.
struct Regions {
    std::vector<int32_t> labels;
    RegionTable table;
    int32_t count = 0;
};

// Segments `input` as the options say and paints the index picture, if chosen, into `painted`.
Regions Segment(const NamedOptions& options, const DecodedImage& input, bool colour,
                ImageRgb* painted, StageSink* sink) {
    Regions regions;
    Arguments run = options.run;
    run.isRgb = colour;
    auto use = [&](const Forest& forest) {
        regions.count = forest.componentCount;
        if (options.paint == Paint::kIndex) ColorRegions(forest, painted);
        if (NumbersRegions(options)) {
            regions.labels.resize(static_cast<std::size_t>(forest.count));
            regions.table = LabelRegions(forest, regions.labels.data());
        }
    };
    if (colour && input.colour) {
        SegmentImage<KeloSegmentRgb>(
            run, *input.rgb, [](const ImageRgb& image) { return &image; }, use, sink);
    } else if (colour) {
        SegmentImage<KeloSegmentRgb>(
            run, *input.gray,
            [](const ImageGray& image) {
                std::unique_ptr<ImageRgb> rgb(new ImageRgb(image.width, image.height));
                CopyAsRgb(image, rgb.get());
                return rgb;
            },
            use, sink);
    } else if (input.colour) {
        SegmentImage<KeloSegmentGray>(
            run, *input.rgb,
            [](const ImageRgb& image) { return std::unique_ptr<ImageGray>(ToGray(image)); }, use,
            sink);
    } else {
        SegmentImage<KeloSegmentGray>(
            run, *input.gray, [](const ImageGray& image) { return &image; }, use, sink);
    }
    return regions;
}

std::vector<RegionStats> Measure(const Regions& regions, const DecodedImage& input) {
    return input.colour ? MeasureRegions(regions.labels.data(), regions.table, *input.rgb)
                        : MeasureRegions(regions.labels.data(), regions.table, *input.gray);
}

// Checks what can be checked of the outputs before any work is done.
void CheckOutputs(const NamedOptions& options) {
    for (const std::string* path : {&options.run.output, &options.labels, &options.stats}) {
        if (path->empty() || *path == kStandardStream) continue;
        std::string problem = OutputProblem(*path);
        if (!problem.empty()) Fail(kExitBadOutput, problem);
    }
    if (!options.labels.empty()) {
        try {
            LabelMapFormatFor(options.labels, options.labelBits);
        } catch (const label_map_error& error) {
            Fail(kExitBadInput, "--labels " + options.labels + ": " + error.what());
        }
    }
    if (options.stats == kStandardStream && options.run.output == kStandardStream) {
        Fail(kExitBadInput, "--stats -: standard output already takes the picture");
    }
}

void WriteLabels(const NamedOptions& options, const Regions& regions, int32_t width,
                 int32_t height) {
    const LabelMapFormat format = LabelMapFormatFor(options.labels, options.labelBits);
    try {
        CheckLabelMapFits(format, regions.table.Count());
    } catch (const label_map_error& error) {
        Fail(kExitBadOutput, options.labels + ": " + error.what());
    }
    WriteOutput(options.labels, [&](std::FILE* out) {
        if (format == LabelMapFormat::kNpy) {
            WriteNpyLabels(regions.labels.data(), width, height, out);
        } else if (format == LabelMapFormat::kPgm) {
            WritePgmLabels(regions.labels.data(), width, height, out);
        } else if (format == LabelMapFormat::kPng) {
            WritePngGray16(Gray16View{regions.labels.data(), width, height}, out);
        } else {
            WriteTiffGray(regions.labels.data(), width, height, LabelBits(format), out);
        }
    });
}

int Run(const NamedOptions& options, MemoryBudget* budget, std::ostream& out, std::ostream& err) {
    const Arguments& run = options.run;
    if (run.doPreprocess && !GaussMaskFits(run.sigma)) {
        Fail(kExitBadInput, "--sigma " + options.sigmaText + " cannot be used for smoothing");
    }
    const PictureWriter writePicture = ChoosePictureWriter(options);
    CheckOutputs(options);
    ThreadTeam team = options.threads.empty()
                          ? StartRequestedTeam("OMP_NUM_THREADS", RequestedThreadCount(), err)
                          : StartRequestedTeam("--threads", options.threads.c_str(), err);
    DecodedImage input = ReadPicture(options, team, budget, err);
    const bool colour = SegmentsInColour(options, input.colour);
    const int32_t width = input.width();
    const int32_t height = input.height();
    std::unique_ptr<ImageRgb> painted(new ImageRgb(width, height, "output image"));

    std::ostream& lines =
        run.output == kStandardStream || options.stats == kStandardStream ? err : out;
    PrintedReports reports(lines);
    Regions regions =
        Segment(options, input, colour, painted.get(), options.quiet ? nullptr : &reports);
    if (!lines) Fail(kExitBadOutput, "standard output: cannot write");
    if (!options.quiet) err << "tarvel: " << regions.count << " regions" << std::endl;

    std::vector<RegionStats> stats;
    if (!options.stats.empty() || options.paint == Paint::kMean) stats = Measure(regions, input);
    if (options.paint == Paint::kMean)
        PaintMeanColours(regions.labels.data(), stats, painted.get());
    if (options.paint == Paint::kBoundaries) {
        if (input.colour) {
            CopyAsRgb(*input.rgb, painted.get());
        } else {
            CopyAsRgb(*input.gray, painted.get());
        }
        PaintBoundaries(regions.labels.data(), painted.get());
    }
    WriteOutput(run.output, [&](std::FILE* file) { writePicture(*painted, file); });
    if (!options.stats.empty()) {
        WriteOutput(options.stats, [&](std::FILE* file) {
            WriteStatsJson(file, width, height, options, colour, stats);
        });
    }
    if (!options.labels.empty()) WriteLabels(options, regions, width, height);
    return kExitSuccess;
}

}  // namespace

int RunNamedForm(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    NamedOptions options;
    try {
        options = ParseNamedOptions(argc, argv);
    } catch (const OptionError& error) {
        err << "tarvel: " << error.message << std::endl;
        return error.status;
    }
    if (options.help) {
        out << NamedHelpText("tarvel");
        return out ? kExitSuccess : kExitBadOutput;
    }
    if (options.version) {
        out << "tarvel " TARVEL_VERSION "\n";
        return out ? kExitSuccess : kExitBadOutput;
    }
    MemoryBudget budget;
    try {
        return Run(options, &budget, out, err);
    } catch (const RunFailure& failure) {
        err << "tarvel: " << failure.message << std::endl;
        return failure.status;
    } catch (const std::bad_alloc& failure) {
        err << "tarvel: " << LateShortageText(InputName(options.run.input), failure, budget)
            << std::endl;
        return kExitNoMemory;
    }
}

}  // namespace tarvel
