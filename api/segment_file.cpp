// tarvel::SegmentFile: an image file segmented into output files, in memory when it fits and
// else without ever holding the image, its labels or its picture.
#include <omp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "api/engine.h"
#include "engine/budget/run_budget.h"
#include "engine/out_of_core/out_of_core.h"
#include "image/image.h"
#include "image/image_error.h"
#include "image/orientation.h"
#include "image/pixel_windows.h"
#include "image/window_reader.h"
#include "platform/atomic_file.h"
#include "platform/printed_name.h"
#include "platform/scratch_folder.h"
#include "platform/stage_report.h"
#include "render/label_maps.h"
#include "render/streamed_outputs.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// A window reader's reason without the file's name it begins with: the public errors name no
// input file, their callers do.
std::string ReasonOf(const image_error& error, const std::string& path) {
    const std::string& reason = error.reason();
    const std::string prefix = PrintedName(path) + ": ";
    return reason.compare(0, prefix.size(), prefix) == 0 ? reason.substr(prefix.size()) : reason;
}

StreamedOutputs StreamedFor(const FileOutputs& outputs) {
    StreamedOutputs streamed;
    streamed.labels = outputs.labels;
    if (!outputs.labels.empty()) {
        streamed.labelFormat = LabelMapFormatFor(outputs.labels, outputs.labelBits);
    }
    streamed.picture = outputs.picture;
    if (!outputs.picture.empty()) {
        streamed.pictureFormat =
            outputs.pictureFormatGiven ? outputs.pictureFormat : PictureFileFormat(outputs.picture);
    }
    streamed.paint = outputs.paint;
    streamed.jpegQuality = outputs.jpegQuality;
    streamed.stats = outputs.stats;
    return streamed;
}

// The header read and the run admitted; no reader (and not out of core) when the whole-image
// reader is left to read or refuse the file.
struct FileAdmission {
    std::unique_ptr<WindowReader> reader;
    Admission admission;
    RunAdmission run;
};

FileAdmission AdmitOpened(const std::string& input, const FileOutputs& outputs,
                          const Options& options) {
    ValidateOptions(options);
    const StreamedOutputs streamed = StreamedFor(outputs);
    FileAdmission admitted;
    try {
        // The engine reads each band once, copying its margins from the band before: one row
        // kept behind is enough for a decoder that reads from the top.
        admitted.reader = OpenWindowReader(input, WindowReaderOptions(),
                                           DecodeChoicesFor(outputs.decoding).alpha);
    } catch (const image_error&) {
        // No window of it can be read (an interlaced PNG, a file that is no image): the whole
        // image reader decides, reads or refuses it.
        return admitted;
    }
    const WindowLayout& layout = admitted.reader->layout();
    if (!OutOfCoreSizeReason(layout.width, layout.height).empty()) {
        // No size any run takes: the whole-image reader refuses it in its own words.
        admitted.reader.reset();
        return admitted;
    }
    const auto width = static_cast<int32_t>(layout.width);
    const auto height = static_cast<int32_t>(layout.height);
    const int channels = layout.channels;
    // In memory: the decoded image and the picture painted from the labels, as ReadImage and
    // PaintRegions hold them.
    int64_t whole = layout.decoderBytes + (channels == 3 ? ImageRgb::BytesFor(width, height)
                                                         : ImageGray::BytesFor(width, height));
    if (!outputs.picture.empty()) whole += ImageRgb::BytesFor(width, height);
    const int orientation = outputs.decoding.autoOrient ? layout.orientation : 1;
    // The turned copy of the decoded image (image/orientation.h).
    if (orientation != 1) {
        whole +=
            channels == 3 ? ImageRgb::BytesFor(width, height) : ImageGray::BytesFor(width, height);
    }
    bool inMemory = false;
    if (UnsupportedSizeReason(width, height).empty()) {
        try {
            admitted.run = AdmitRun(width, height, channels, options, whole, false);
            inMemory = true;
        } catch (const resource_error&) {
            // Out of core, or refused there.
        }
    }
    if (!inMemory) {
        // Out of core: the decoder and the streamed outputs, bands as tall as the tile rows and
        // as many regions as the image can have, beside the engine. The in-memory check is the
        // one above, which the run failed: the image must be counted there.
        const int64_t regions = MostRegionsFor(width, height, options.merge, options.min);
        admitted.run = AdmitRun(width, height, channels, options, whole, true, [&](int32_t side) {
            return layout.decoderBytes + StreamedOutputsBytesFor(width, height,
                                                                 std::min<int64_t>(height, side),
                                                                 channels, regions, streamed);
        });
    }
    const MemoryBudget& budget = admitted.run.budget;
    admitted.admission = Admission{width,
                                   height,
                                   channels,
                                   budget.needed,
                                   budget.available,
                                   budget.limited,
                                   admitted.run.outOfCore,
                                   orientation};
    if (SwapsSides(orientation)) std::swap(admitted.admission.width, admitted.admission.height);
    if (admitted.run.outOfCore) {
        admitted.admission.tileSide = admitted.run.side;
        admitted.admission.scratch = admitted.run.scratch;
    }
    return admitted;
}

// The bands of an out-of-core result whose read-back errors name its scratch folder.
class ScratchBands final : public RootBands {
  public:
    ScratchBands(const RootBands& bands, std::string folder)
        : bands_(bands), folder_(std::move(folder)) {}
    int64_t Width() const override { return bands_.Width(); }
    int64_t Height() const override { return bands_.Height(); }
    int64_t BandRows() const override { return bands_.BandRows(); }
    int64_t RegionCount() const override { return bands_.RegionCount(); }
    void Band(int64_t band, int64_t* roots) const override {
        try {
            bands_.Band(band, roots);
        } catch (const write_error& error) {
            throw write_error(ScratchText(folder_, error.what()));
        }
    }

    static std::string ScratchText(const std::string& folder, const std::string& reason) {
        return "scratch folder in " + PrintedName(folder) + ": " + reason;
    }

  private:
    const RootBands& bands_;
    std::string folder_;
};

// A write_error of the writers of a whole image, named as the streamed ones name theirs.
template <typename Write>
void WriteNamed(const std::string& path, Write write) {
    try {
        write();
    } catch (const write_error& error) {
        throw write_error(PrintedName(path) + ": " + error.what());
    }
}

FileRun SegmentInMemory(const std::string& input, const FileOutputs& outputs,
                        const Options& options, StageSink* sink) {
    ReadSettings settings;
    settings.admitFor = &options;
    settings.admitted = outputs.admitted;
    settings.decoding = outputs.decoding;
    settings.warnings = outputs.warnings;
    Image image = ReadImage(input, settings);
    // The segmentation gets what the image and the picture leave of a budget.
    Options segmentation = options;
    if (options.memory > 0) {
        int64_t held = image.channels() == 3 ? ImageRgb::BytesFor(image.width(), image.height())
                                             : ImageGray::BytesFor(image.width(), image.height());
        if (!outputs.picture.empty()) held += ImageRgb::BytesFor(image.width(), image.height());
        segmentation.memory = std::max<int64_t>(1, options.memory - held);
    }
    const Segmentation regions = Segment(image, segmentation, sink);
    if (outputs.segmented) outputs.segmented(regions.count());
    FileRun run;
    if (outputs.stats) run.stats = MeasureRegions(regions, image);
    if (!outputs.picture.empty())
        WriteOutputPicture(PaintRegions(regions, image, outputs.paint), outputs);
    if (!outputs.labels.empty()) WriteOutputLabels(regions, outputs);
    run.width = regions.width;
    run.height = regions.height;
    run.colour = regions.colour;
    run.count = regions.count();
    run.sizes = regions.sizes;
    return run;
}

FileRun SegmentStreamed(const std::string& input, const FileOutputs& outputs,
                        const Options& options, FileAdmission* admitted, StageSink* sink) {
    const Admission& admission = admitted->admission;
    const RunPlan plan = PlanRun(options, admission.channels == 3);
    const std::string& scratch = admitted->run.scratch;
    OutOfCoreRun run;
    try {
        run = SegmentOutOfCoreRun(
            admission.width, admission.height, plan, admitted->run, sink,
            [&] { return std::unique_ptr<PixelWindows>(new ReaderWindows(*admitted->reader)); },
            nullptr);
    } catch (const image_error& error) {
        throw read_error(ReasonOf(error, input));
    } catch (const write_error& error) {
        throw write_error(ScratchBands::ScratchText(scratch, error.what()));
    }
    if (outputs.warnings != nullptr) {
        for (const std::string& note : admitted->reader->notes()) outputs.warnings->push_back(note);
    }
    if (outputs.segmented) outputs.segmented(run.regions->RegionCount());
    StreamedRegions written;
    try {
        written = WriteStreamedOutputs(ScratchBands(*run.regions, scratch), run.source.get(),
                                       StreamedFor(outputs));
    } catch (const image_error& error) {
        throw read_error(ReasonOf(error, input));
    }
    FileRun result;
    result.width = admission.width;
    result.height = admission.height;
    result.colour = plan.colour;
    result.outOfCore = true;
    result.count = written.count;
    result.sizes = std::move(written.sizes);
    result.stats = std::move(written.stats);
    return result;
}

}  // namespace

void WriteOutputPicture(const Image& picture, const FileOutputs& outputs) {
    const FileFormat format = StreamedFor(outputs).pictureFormat;
    WriteNamed(outputs.picture, [&] {
        AtomicFile file(outputs.picture);
        WritePicture(picture, format, file.Stream(), outputs.jpegQuality);
        file.Commit();
    });
}

void WriteOutputLabels(const Segmentation& regions, const FileOutputs& outputs) {
    const LabelMapFormat format = StreamedFor(outputs).labelFormat;
    WriteNamed(outputs.labels, [&] {
        CheckLabelMapFits(format, regions.count());
        AtomicFile file(outputs.labels);
        WriteLabelMap(regions,
                      format == LabelMapFormat::kTiff16 ? FileFormat::kTiff16
                                                        : LabelFileFormat(outputs.labels),
                      file.Stream());
        file.Commit();
    });
}

Admission AdmitFile(const std::string& input, const FileOutputs& outputs, const Options& options) {
    ThreadScope threads(options.threads);
    return AdmitOpened(input, outputs, options).admission;
}

FileRun SegmentFile(const std::string& input, const FileOutputs& outputs, const Options& options,
                    StageSink* sink) {
    // The team is set before the estimate, so that the engine it counts is the one that runs.
    ThreadScope threads(options.threads);
    FileAdmission admitted = AdmitOpened(input, outputs, options);
    if (!admitted.admission.outOfCore) {
        admitted.reader.reset();
        return SegmentInMemory(input, outputs, options, sink);
    }
    const int orientation = admitted.admission.orientation;
    if (orientation != 1) {
        throw read_error("stored turned (orientation " + std::to_string(orientation) +
                         "), which a run out of core, reading the stored rows, cannot turn; "
                         "read it as stored (Decoding::autoOrient false) or with the memory to "
                         "hold it");
    }
    CheckStreamedDestinations(StreamedFor(outputs));
    if (outputs.admitted) {
        outputs.admitted(admitted.admission);
        // The caller may have narrowed the team, to the threads it found room for: the tiles get
        // no more, or the runtime would start threads the caller never made room for.
        admitted.run.threads = std::min(admitted.run.threads, omp_get_max_threads());
    }
    return SegmentStreamed(input, outputs, options, &admitted, sink);
}

}  // namespace tarvel
