// tarvel::Segment and tarvel::Segmenter over the one run sequence, and what is made of their
// result: pictures, statistics and label maps.
#include <omp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "api/front_end.h"
#include "engine/budget/run_budget.h"
#include "engine/region_labels.h"
#include "engine/tiled/tiled_merge.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/gray.h"
#include "image/image_error.h"
#include "image/pixel_windows.h"
#include "image/png.h"
#include "image/tiff.h"
#include "platform/atomic_file.h"
#include "platform/stage_report.h"
#include "render/boundaries.h"
#include "render/label_colours.h"
#include "render/label_maps.h"
#include "render/mean_colours.h"
#include "render/region_stats.h"
#include "render/root_colours.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// The segmenter of a plan and the source converted for it, kept from run to run.
struct PlanEngine {
    // The edge arrays only where the whole-image engine will run.
    PlanEngine(int32_t width, int32_t height, const RunPlan& plan) : plan(plan) {
        // The bin count passed below differs between the colour and the gray segmenter, so the
        // tiling choice is made separately in each branch. Its negation tells the constructor
        // whether to make the edge arrays, and the same plan.engine is then stored in the
        // segmenter, so both work from one engine setting.
        const EdgeSort method = SelectEdgeSort(plan.sort);
        if (plan.colour) {
            const bool tiled =
                UsesTilesFor(width, height, KeloSegmentRgb::BinCount(), method, plan.engine);
            rgb.reset(new KeloSegmentRgb(width, height, plan.smooth, plan.merge, !tiled));
            rgb->engine = plan.engine;
        } else {
            const bool tiled =
                UsesTilesFor(width, height, KeloSegmentGray::BinCount(), method, plan.engine);
            gray.reset(new KeloSegmentGray(width, height, plan.smooth, plan.merge, !tiled));
            gray->engine = plan.engine;
        }
    }

    // Converts `source` into what the segmenter reads, when it is not that already.
    void Prepare(const ImageRgb* sourceRgb, const ImageGray* sourceGray) {
        // Two mismatches need a conversion: a gray source under a colour plan, and a colour source
        // under a gray plan. In the other cases `converted` stays empty and the caller's image is
        // read directly.
        if (plan.colour && sourceGray != nullptr) {
            // The colour buffer is made once, at the first source's size, and refilled on later
            // runs, so later sources must have that size. Segmenter::Run checks this before it
            // gets here.
            if (!converted.rgb) {
                converted.rgb.reset(
                    new ImageRgb(sourceGray->width, sourceGray->height, "colour image"));
            }
            CopyAsRgb(*sourceGray, converted.rgb.get());
        } else if (!plan.colour && sourceRgb != nullptr) {
            // Unlike the colour buffer, the gray one is replaced on every call, so pointers to the
            // previous one end here.
            converted.gray.reset(ToGray(*sourceRgb));
        }
        // A converted image wins over the source whenever one exists, even one left from an
        // earlier run. One engine must therefore see the same channel count all its life, which
        // Segmenter::Run enforces.
        rgbSource = converted.rgb ? converted.rgb.get() : sourceRgb;
        graySource = converted.gray ? converted.gray.get() : sourceGray;
    }

    // Prepare must have run first, since the source pointers dereferenced here start as null. The
    // forest returned is a member of the segmenter, so the reference is good only while this
    // engine lives.
    const Forest& Run(StageSink* sink) {
        if (rgb) {
            rgb->Run(*rgbSource, plan.sigma, plan.k, plan.min, plan.sort, sink);
            return rgb->forest;
        }
        gray->Run(*graySource, plan.sigma, plan.k, plan.min, plan.sort, sink);
        return gray->forest;
    }

    RunPlan plan;
    // The constructor makes exactly one of `rgb` and `gray`, by plan.colour, and Run picks its
    // branch by which one is set.
    std::unique_ptr<KeloSegmentRgb> rgb;
    std::unique_ptr<KeloSegmentGray> gray;
    ImagePixels converted;
    // Neither source pointer owns its image: it points into `converted` or at the caller's image,
    // which must outlive the Run that follows Prepare. Each Prepare sets both again.
    const ImageRgb* rgbSource = nullptr;
    const ImageGray* graySource = nullptr;
};

// Validates `options` and admits a run on a width x height image of `channels` channels, out of
// core where `outOfCore` allows and memory asks for it.
RunPlan Admit(int32_t width, int32_t height, int channels, const Options& options,
              bool outOfCore = false, RunAdmission* admission = nullptr) {
    ValidateOptions(options);
    if (channels != 1 && channels != 3) {
        throw invalid_argument("image", std::to_string(channels) + " channels",
                               "expected an image of 1 or 3 channels");
    }
    // The segmentation's labels are one 32-bit array, out of core too.
    RefuseUnsupportedSize(width, height);
    // The plan decides on its own whether to work in colour, so plan.colour can differ from
    // `channels == 3`; PlanEngine::Prepare bridges the two.
    RunPlan plan = PlanRun(options, channels == 3);
    // The 0 adds no bytes held beside the engine, where the file path passes its decoded image and
    // picture. With outOfCore left false the run has to fit in memory.
    const RunAdmission admitted = AdmitRun(width, height, channels, options, 0, outOfCore);
    if (admission != nullptr) *admission = admitted;
    return plan;
}

// Labels are matched to pixels by position, so an equal pixel count is not enough: a 4x6 image is
// refused for a 6x4 segmentation.
void CheckSameSize(const Segmentation& regions, const Image& image) {
    if (image.width() != regions.width || image.height() != regions.height) {
        throw invalid_argument(
            "image", std::to_string(image.width()) + "x" + std::to_string(image.height()),
            "expected the segmentation's size, " + std::to_string(regions.width) + "x" +
                std::to_string(regions.height),
            " ");
    }
}

// Plain kTiff means 32-bit labels here; 16 bits have to be asked for with kTiff16. The switch has
// no default, so a compiler can warn when a new FileFormat is not handled.
LabelMapFormat MapFormatOf(FileFormat format) {
    switch (format) {
        case FileFormat::kNpy:
            return LabelMapFormat::kNpy;
        case FileFormat::kPgm:
            return LabelMapFormat::kPgm;
        case FileFormat::kPng:
            return LabelMapFormat::kPng;
        case FileFormat::kTiff:
            return LabelMapFormat::kTiff32;
        case FileFormat::kTiff16:
            return LabelMapFormat::kTiff16;
        case FileFormat::kPpm:
        case FileFormat::kJpeg:
            break;
    }
    // Only kPpm and kJpeg break out of the switch, so the two-way choice names the right one.
    throw invalid_argument("format", format == FileFormat::kPpm ? "ppm" : "jpeg",
                           "expected a label map format, npy, tiff, pgm or png");
}

// The run sequence on `kept`, the Segmenter's engine made once, which converts each source inside
// the "Full" stage, the one stage its runs report; or, when it is null, on an engine made and the
// source converted in the "Inicialization" stage, and released on return. Then it segments and
// hands the forest to `use` in the "Full" stage.
void RunSequence(PlanEngine* kept, const ImageRgb* rgb, const ImageGray* gray, const RunPlan& plan,
                 StageSink* sink, const std::function<void(const Forest&)>& use) {
    // One of `rgb` and `gray` must be non-null; the size is taken from `rgb` when it is there.
    const int32_t width = rgb ? rgb->width : gray->width;
    const int32_t height = rgb ? rgb->height : gray->height;
    // Declared outside the stage's lambda so that an engine made there lives through the "Full"
    // stage and is freed on return.
    std::unique_ptr<PlanEngine> made;
    PlanEngine* engine = kept;
    if (engine == nullptr) {
        TimeStage(sink, width, height, "Inicialization", [&] {
            made.reset(new PlanEngine(width, height, plan));
            made->Prepare(rgb, gray);
        });
        engine = made.get();
    }
    TimeStage(sink, width, height, "Full", [&] {
        if (kept != nullptr) kept->Prepare(rgb, gray);
        // `use` runs while the engine is still alive and inside the timed stage. It must copy what
        // it wants to keep: with an engine made here, the forest is gone once this function
        // returns.
        use(engine->Run(sink));
    });
}

// Puts back together the table that LabelForest split into `roots` and `sizes`. Both vectors are
// copied, the labels are not.
RegionTable TableOf(const Segmentation& regions) {
    RegionTable table;
    table.roots = regions.roots;
    table.sizes = regions.sizes;
    return table;
}

}  // namespace

// An empty reason means the size is supported. Otherwise the text up to and including the first ":
// " is cut off, as the exception names the image and its size itself; a reason of the form "A: B"
// is passed on as "B". Every reason must hold that separator.
void RefuseUnsupportedSize(int64_t width, int64_t height) {
    const std::string unsupported = UnsupportedSizeReason(width, height);
    if (!unsupported.empty()) {
        throw invalid_argument("image", std::to_string(width) + "x" + std::to_string(height),
                               unsupported.substr(unsupported.find(": ") + 2));
    }
}

MemoryBudget AdmitMemory(int32_t width, int32_t height, int64_t neededBytes, bool colour,
                         bool smooth, int64_t limit) {
    const MemoryBudget budget = RunBudget(neededBytes, limit, colour, smooth);
    // A negative `available` turns the check off, and a need equal to what is available passes:
    // with 100 bytes available, 100 are admitted and 101 throw.
    if (budget.available >= 0 && budget.needed > budget.available) {
        throw resource_error(NotEnoughMemoryText(width, height, budget), budget.needed,
                             budget.available);
    }
    return budget;
}

// Adds nothing to PlanEngine but its constructors. It gives Segmenter a nested type to hold
// through engine_, which RunSequence then takes as a plain PlanEngine pointer.
struct Segmenter::Engine : PlanEngine {
    using PlanEngine::PlanEngine;
};

// Only an estimate: nothing is validated or admitted, and a channel count other than 3 is counted
// as gray. The colour of the source and that of the plan go in separately, because they can
// differ.
int64_t SegmentBytes(int32_t width, int32_t height, int channels, const Options& options) {
    const RunPlan plan = PlanRun(options, channels == 3);
    return EstimateSegmentBytes(width, height, channels == 3, plan.colour, plan.smooth, plan.sigma,
                                plan.sort, plan.engine);
}

// Passing no kept engine makes RunSequence build one for this call alone, so the forest handed to
// `use` must not be referred to after the return.
void RunEngine(const ImageRgb* rgb, const ImageGray* gray, const RunPlan& plan, StageSink* sink,
               const std::function<void(const Forest&)>& use) {
    RunSequence(nullptr, rgb, gray, plan, sink, use);
}

// The length of `labels` comes from forest.count, while width and height are stored without being
// compared with it, so callers must pass the size the forest was built for. LabelRegions fills the
// labels in place and returns the root and size of the regions, which are moved into the result.
Segmentation LabelForest(const Forest& forest, int32_t width, int32_t height, bool colour) {
    Segmentation regions;
    regions.width = width;
    regions.height = height;
    regions.colour = colour;
    regions.labels.resize(static_cast<std::size_t>(forest.count));
    RegionTable table = LabelRegions(forest, regions.labels.data());
    regions.roots = std::move(table.roots);
    regions.sizes = std::move(table.sizes);
    return regions;
}

// Admission picks one of two ways to the same kind of result: bands merged out of core and
// labelled by LabelBands, or a whole forest labelled by LabelForest. Either way the labels end up
// in one array in memory.
Segmentation Segment(const Image& image, const Options& options, StageSink* sink) {
    const ImagePixels& pixels = PixelsOf(image);
    // The team is set before the estimate, so that the engine it counts is the one that runs.
    ValidateOptions(options);
    ThreadScope threads(options.threads);
    RunAdmission admission;
    const RunPlan plan =
        Admit(image.width(), image.height(), image.channels(), options, true, &admission);
    Segmentation regions;
    if (admission.outOfCore) {
        // Allocating the labels is put off until the run opens its source. It has to come before
        // the result callback below, which writes through labels.data(). The product is taken in
        // 64 bits, so it cannot overflow int32_t.
        const auto open = [&] {
            regions.labels.resize(
                static_cast<std::size_t>(int64_t{image.width()} * image.height()));
            return std::unique_ptr<PixelWindows>(pixels.rgb ? new ImageWindows(*pixels.rgb)
                                                            : new ImageWindows(*pixels.gray));
        };
        SegmentOutOfCoreRun(image.width(), image.height(), plan, admission, sink, open,
                            [&](const OutOfCoreRegions& result) {
                                RegionTable table = LabelBands(result, regions.labels.data());
                                regions.roots = std::move(table.roots);
                                regions.sizes = std::move(table.sizes);
                            });
        regions.width = image.width();
        regions.height = image.height();
        regions.colour = plan.colour;
        return regions;
    }
    // The labels are built inside the callback, as the engine that owns the forest is released
    // before RunEngine returns.
    RunEngine(pixels.rgb.get(), pixels.gray.get(), plan, sink, [&](const Forest& forest) {
        regions = LabelForest(forest, image.width(), image.height(), plan.colour);
    });
    return regions;
}

// Options are turned into a plan once, here, and later runs reuse it from the engine. The thread
// scope ends with the constructor, so the count is kept in threads_ for Run to set again.
Segmenter::Segmenter(int32_t width, int32_t height, int channels, const Options& options) {
    ValidateOptions(options);
    ThreadScope threads(options.threads);
    const RunPlan plan = Admit(width, height, channels, options);
    engine_.reset(new Engine(width, height, plan));
    width_ = width;
    height_ = height;
    channels_ = channels;
    threads_ = options.threads;
}

// Defined here, where Engine is a complete type, as deleting it through engine_ requires.
Segmenter::~Segmenter() = default;

// Reuses the one engine, rewriting its source pointers and conversion buffers, so calls on the
// same Segmenter must not overlap. The result owns its labels and stays valid after the next run.
Segmentation Segmenter::Run(const Image& image, StageSink* sink) {
    const ImagePixels& pixels = PixelsOf(image);
    if (image.width() != width_ || image.height() != height_ || image.channels() != channels_) {
        throw invalid_argument("image",
                               std::to_string(image.width()) + "x" +
                                   std::to_string(image.height()) + "x" +
                                   std::to_string(image.channels()),
                               "expected the segmenter's " + std::to_string(width_) + "x" +
                                   std::to_string(height_) + "x" + std::to_string(channels_),
                               " ");
    }
    ThreadScope threads(threads_);
    Segmentation regions;
    RunSequence(engine_.get(), pixels.rgb.get(), pixels.gray.get(), engine_->plan, sink,
                [&](const Forest& forest) {
                    regions = LabelForest(forest, width_, height_, engine_->plan.colour);
                });
    return regions;
}

// The picture takes the segmentation's size and always has 3 channels. The index and random paints
// never look at `image`; the mean and boundaries paints need one of the same size.
Image PaintRegions(const Segmentation& regions, const Image& image, Paint paint) {
    Image picture(regions.width, regions.height, 3);
    ImageRgb* out = PixelsOf(picture).rgb.get();
    const int32_t* labels = regions.labels.data();
    switch (paint) {
        case Paint::kIndex:
            PaintRootColours(labels, regions.roots.data(), out);
            break;
        case Paint::kRandom:
            PaintLabelColours(labels, out);
            break;
        case Paint::kMean:
            // No size check is needed in this case, as MeasureRegions makes it before reading
            // pixels.
            PaintMeanColours(labels, MeasureRegions(regions, image), out);
            break;
        case Paint::kBoundaries: {
            const ImagePixels& pixels = PixelsOf(image);
            CheckSameSize(regions, image);
            if (pixels.rgb) {
                CopyAsRgb(*pixels.rgb, out);
            } else {
                CopyAsRgb(*pixels.gray, out);
            }
            // Boundaries are drawn over the copied image, so the copy has to come first or it
            // would wipe them out.
            PaintBoundaries(labels, out);
            break;
        }
    }
    return picture;
}

// The empty Image passed on is harmless only because the two paints let through ignore it; a new
// paint that reads pixels must stay refused here.
Image PaintRegions(const Segmentation& regions, Paint paint) {
    if (paint != Paint::kIndex && paint != Paint::kRandom) {
        throw invalid_argument("paint", PaintName(paint),
                               "expected index or random, the paints that need no image");
    }
    return PaintRegions(regions, Image(), paint);
}

std::vector<RegionStats> MeasureRegions(const Segmentation& regions, const Image& image) {
    const ImagePixels& pixels = PixelsOf(image);
    CheckSameSize(regions, image);
    const RegionTable table = TableOf(regions);
    // These calls go to the overloads that take a label pointer and a table, not back to this
    // function.
    return pixels.rgb ? MeasureRegions(regions.labels.data(), table, *pixels.rgb)
                      : MeasureRegions(regions.labels.data(), table, *pixels.gray);
}

// Both TIFF depths become kTiff, which MapFormatOf turns into 32 bits: a path judged kTiff16 would
// come back as kTiff32. WriteOutputLabels therefore passes kTiff16 itself when it wants 16 bits.
FileFormat LabelFileFormat(const std::string& path) {
    switch (LabelMapFormatFor(path)) {
        case LabelMapFormat::kNpy:
            return FileFormat::kNpy;
        case LabelMapFormat::kPgm:
            return FileFormat::kPgm;
        case LabelMapFormat::kTiff16:
        case LabelMapFormat::kTiff32:
            return FileFormat::kTiff;
        case LabelMapFormat::kPng:
            break;
    }
    return FileFormat::kPng;
}

// Writes to a stream the caller owns and neither closes nor commits it. The region count is
// checked against the format before the first byte goes out.
void WriteLabelMap(const Segmentation& regions, FileFormat format, std::FILE* stream) {
    const LabelMapFormat mapFormat = MapFormatOf(format);
    const int32_t* labels = regions.labels.data();
    try {
        CheckLabelMapFits(mapFormat, regions.count());
        if (mapFormat == LabelMapFormat::kNpy) {
            WriteNpyLabels(labels, regions.width, regions.height, stream);
        } else if (mapFormat == LabelMapFormat::kPgm) {
            WritePgmLabels(labels, regions.width, regions.height, stream);
        } else if (mapFormat == LabelMapFormat::kPng) {
            WritePngGray16(Gray16View{labels, regions.width, regions.height}, stream);
        } else {
            // Only the two TIFF formats are left here, and LabelBits tells the writer which depth
            // to use.
            WriteTiffGray(labels, regions.width, regions.height, LabelBits(mapFormat), stream);
        }
    } catch (const image_error& error) {
        // The image library writers report their libraries' failures as image_error.
        throw write_error(error.reason());
    }
}

void WriteLabelMap(const Segmentation& regions, const std::string& path) {
    const FileFormat format = LabelFileFormat(path);
    // Refused before the destination is touched.
    CheckLabelMapFits(MapFormatOf(format), regions.count());
    AtomicFile file(path);
    WriteLabelMap(regions, format, file.Stream());
    // Reached only when the writer has returned normally; an exception from it skips the commit.
    file.Commit();
}

}  // namespace tarvel
