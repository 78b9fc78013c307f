#include "driver/named_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "driver/options.h"
#include "driver/output_check.h"
#include "driver/picture_writer.h"
#include "driver/progress_line.h"
#include "driver/report_lines.h"
#include "driver/run.h"
#include "driver/run_steps.h"
#include "driver/stats_json.h"
#include "driver/thread_team.h"
#include "driver/usage.h"
#include "engine/budget/run_budget.h"
#include "image/image.h"
#include "image/window_reader.h"
#include "platform/atomic_file.h"
#include "platform/printed_name.h"
#include "platform/same_file.h"
#include "platform/scratch_folder.h"
#include "platform/terminal.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

const char kStandardStream[] = "-";

std::string InputName(const std::string& path) {
    return path == kStandardStream ? "standard input" : path;
}

// The line that ends a run that is not quiet.
std::string RegionCountLine(int64_t regions) {
    return "tarvel: " + std::to_string(regions) + (regions == 1 ? " region" : " regions");
}

// Says, once and unless the run is quiet, that it goes out of core: tiles of `side`, its scratch
// folder made in `scratch`.
void SayOutOfCore(const NamedOptions& options, int32_t side, const std::string& scratch,
                  ProgressLine* progress, std::ostream& err) {
    if (options.quiet) return;
    if (progress) progress->MakeRoom();
    err << "tarvel: out of core: tiles of " << side << ", scratch in " << PrintedName(scratch)
        << std::endl;
}

// Says so when Segment takes `input` out of core with `segmentation`: from the admission Segment
// makes of it, with the same arguments.
void SayIfSegmentGoesOutOfCore(const NamedOptions& options, const Image& input,
                               const Options& segmentation, ProgressLine* progress,
                               std::ostream& err) {
    RunAdmission admission;
    try {
        admission =
            AdmitRun(input.width(), input.height(), input.channels(), segmentation, 0, true);
    } catch (const std::exception&) {
        // Refused: Segment refuses it in its own words.
        return;
    }
    if (admission.outOfCore)
        SayOutOfCore(options, admission.side, admission.scratch, progress, err);
}

// The library's options for the parsed command line; the team is set before the run.
Options LibraryOptions(const NamedOptions& options) {
    Options library;
    library.sigma = options.run.sigma;
    library.k = options.run.k;
    library.min = options.run.min;
    library.smooth = options.run.smooth;
    library.merge = options.run.merge;
    library.sort = SortNamed(options.run.sort);
    library.colour = options.space == ColourSpace::kAsInput ? Colour::kAuto
                     : options.space == ColourSpace::kGray  ? Colour::kGray
                                                            : Colour::kColour;
    library.memory = options.memory;
    library.scratch = options.scratch;
    return library;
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
        Fail(kExitBadOutput, PrintedName(path) + ": " + error.what());
    }
}

// Fits `team` to the memory an admitted run needs (StartFittedTeam).
void StartAdmittedTeam(const Admission& admission, const ThreadTeam& team, const std::string& name,
                       MemoryBudget* budget, ProgressLine* progress, std::ostream& err) {
    budget->needed = admission.neededBytes;
    budget->available = admission.availableBytes;
    budget->limited = admission.limited;
    StartFittedTeam(name, admission.width, admission.height, team, budget, progress, err);
}

// The reader's warnings about the input's raster, one line each.
void PrintNotes(const std::string& name, const std::vector<std::string>& notes,
                ProgressLine* progress, std::ostream& err) {
    if (progress && !notes.empty()) progress->MakeRoom();
    for (const std::string& note : notes)
        err << "tarvel: warning: " << PrintedName(name) << ": " << note << std::endl;
}

// The refusal of a run streamed from a file, which the whole-image path then tried: out of core
// the one holds the decoder and the outputs' buffers, the other the image, its picture and its
// labels, and either may need less.
struct StreamedRefusal {
    std::string message;
    int64_t outOfCore = -1;  // its out_of_core_bytes
};

// Reads the input, refusing from its header an image that cannot be segmented or that the memory
// cannot hold, the decoder's own included; then starts the largest part of `team` that fits. When
// this path and `streamed` both refuse the run for its memory out of core, the one that names the
// smaller budget is given, so that that budget is admitted by one path or the other.
Image ReadPicture(const NamedOptions& options, const Options& library, const ThreadTeam& team,
                  const StreamedRefusal& streamed, MemoryBudget* budget, ProgressLine* progress,
                  std::ostream& err) {
    const std::string& path = options.run.input;
    const std::string name = InputName(path);
    std::vector<std::string> notes;
    ReadSettings settings;
    settings.admitFor = &library;
    settings.decoding = options.decoding;
    settings.warnings = &notes;
    settings.admitted = [&](const Admission& admission) {
        StartAdmittedTeam(admission, team, name, budget, progress, err);
    };
    Image picture;
    try {
        picture = path == kStandardStream ? ReadImage(stdin, settings) : ReadImage(path, settings);
    } catch (const read_error& error) {
        Fail(kExitBadInput, PrintedName(name) + ": " + error.what());
    } catch (const resource_error& error) {
        const bool streamedLess = streamed.outOfCore >= 0 && error.out_of_core_bytes() >= 0 &&
                                  streamed.outOfCore < error.out_of_core_bytes();
        Fail(kExitNoMemory,
             PrintedName(name) + ": " + (streamedLess ? streamed.message : error.what()));
    }
    PrintNotes(name, notes, progress, err);
    return picture;
}

// Segments the input. A run out of core can still fail: its regions that cross the tiles may
// need more memory than was left for them (status 4), or its scratch folder may fill up
// (status 3, as an output that cannot be written).
Segmentation SegmentPicture(const Image& input, const Options& library, const std::string& path,
                            StageSink* sink) {
    try {
        return Segment(input, library, sink);
    } catch (const resource_error& error) {
        Fail(kExitNoMemory, PrintedName(InputName(path)) + ": " + error.what());
    } catch (const write_error& error) {
        Fail(kExitBadOutput,
             "scratch folder in " +
                 PrintedName(library.scratch.empty() ? DefaultScratchParent() : library.scratch) +
                 ": " + error.what());
    }
}

// The outputs of a run streamed from a file, or nothing when the run reads standard input or
// writes to standard output: a stream is read or written once, from the top, as a whole image.
bool StreamedOutputsFor(const NamedOptions& options, FileOutputs* outputs) {
    const Arguments& run = options.run;
    if (run.input == kStandardStream || run.output == kStandardStream ||
        options.labels == kStandardStream) {
        return false;
    }
    outputs->picture = run.output;
    outputs->pictureFormatGiven = true;
    outputs->pictureFormat = ChoosePictureFormat(options);
    outputs->paint = options.paint;
    outputs->jpegQuality = options.quality;
    outputs->labels = options.labels;
    outputs->labelBits = options.labelBits;
    outputs->stats = !options.stats.empty();
    outputs->decoding = options.decoding;
    return true;
}

// Whether the header of `input` gives a size that only a run out of core can take.
bool OnlyOutOfCore(const std::string& input) {
    try {
        const WindowLayout layout = OpenWindowReader(input)->layout();
        return !UnsupportedSizeReason(layout.width, layout.height).empty() &&
               OutOfCoreSizeReason(layout.width, layout.height).empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Whether the run goes out of core, from the input's header: then it never holds the image.
// Anything the header probe refuses is left to the whole-image path, which refuses it in its
// own words, but for the memory of an image only out of core can take, which that path would
// call an unsupported size: the run out of core refuses it. So does an image to be turned, which
// a run out of core cannot turn. A refusal for memory is kept in `refused` for the whole-image
// path.
bool GoesOutOfCore(const std::string& input, const FileOutputs& outputs, const Options& library,
                   StreamedRefusal* refused) {
    try {
        const Admission admission = AdmitFile(input, outputs, library);
        if (admission.outOfCore && admission.orientation != 1) {
            Fail(kExitBadInput,
                 PrintedName(input) + ": its orientation tag says it is stored turned (orientation " +
                     std::to_string(admission.orientation) +
                     "), which a run out of core cannot turn; give --no-auto-orient to segment it "
                     "as stored");
        }
        return admission.outOfCore;
    } catch (const resource_error& error) {
        if (OnlyOutOfCore(input)) return true;
        *refused = StreamedRefusal{error.what(), error.out_of_core_bytes()};
        return false;
    } catch (const invalid_argument&) {
        // The comparison sort, say, which cannot go out of core.
        return OnlyOutOfCore(input);
    } catch (const std::exception&) {
        return false;
    }
}

// The run out of core from the input file to the output files, band by band; the statistics
// are written as the whole-image path writes them.
void RunStreamed(const NamedOptions& options, const Options& library, FileOutputs outputs,
                 const ThreadTeam& team, MemoryBudget* budget, ProgressLine* progress,
                 StageSink* sink, std::ostream& lines, std::ostream& err) {
    const std::string& path = options.run.input;
    outputs.admitted = [&](const Admission& admission) {
        SayOutOfCore(options, admission.tileSide, admission.scratch, progress, err);
        StartAdmittedTeam(admission, team, path, budget, progress, err);
    };
    std::vector<std::string> notes;
    outputs.warnings = &notes;
    outputs.segmented = [&](int64_t regions) {
        PrintNotes(path, notes, progress, err);
        if (!lines) Fail(kExitBadOutput, "standard output: cannot write");
        if (progress) progress->MakeRoom();
        if (!options.quiet) err << RegionCountLine(regions) << std::endl;
        if (progress) progress->Progress("writing the outputs", 0, 0);
    };
    FileRun run;
    try {
        run = SegmentFile(path, outputs, library, sink);
    } catch (const read_error& error) {
        Fail(kExitBadInput, PrintedName(path) + ": " + error.what());
    } catch (const invalid_argument& error) {
        Fail(kExitBadInput, PrintedName(path) + ": " + error.reason());
    } catch (const resource_error& error) {
        Fail(kExitNoMemory, PrintedName(path) + ": " + error.what());
    } catch (const write_error& error) {
        // It names the output file or the scratch folder.
        Fail(kExitBadOutput, error.what());
    }
    if (!options.stats.empty()) {
        WriteOutput(options.stats, [&](std::FILE* file) {
            WriteStatsJson(file, run.width, run.height, options, run.colour, run.stats);
        });
    }
}

// Runs RunStreamed when the run reads and writes files and goes out of core; returns whether it
// did, with the refusal for memory of a streamed run, if any, in `refused`.
bool RanStreamed(const NamedOptions& options, const Options& library, const ThreadTeam& team,
                 MemoryBudget* budget, ProgressLine* progress, StageSink* sink, std::ostream& lines,
                 std::ostream& err, StreamedRefusal* refused) {
    FileOutputs outputs;
    if (!StreamedOutputsFor(options, &outputs) ||
        !GoesOutOfCore(options.run.input, outputs, library, refused)) {
        return false;
    }
    RunStreamed(options, library, std::move(outputs), team, budget, progress, sink, lines, err);
    return true;
}

// Checks what can be checked of the outputs before any work is done.
void CheckOutputs(const NamedOptions& options) {
    for (const std::string* path : {&options.run.output, &options.labels, &options.stats}) {
        if (path->empty() || *path == kStandardStream) continue;
        std::string problem = OutputProblem(*path);
        if (!problem.empty()) Fail(kExitBadOutput, problem);
    }
    if (!options.labels.empty()) ChooseLabelFormat(options);
    if (options.stats == kStandardStream && options.run.output == kStandardStream) {
        Fail(kExitBadInput, "--stats -: standard output already takes the picture");
    }
}

// Refuses outputs that are the input, or each other, before anything is read.
void CheckCollisions(const NamedOptions& options) {
    const Arguments& run = options.run;
    RunFiles files;
    files.input = {"INPUT", run.input};
    // Both on standard output is refused by CheckOutputs, in its own words.
    const bool statsBesidePicture =
        options.stats == kStandardStream && run.output == kStandardStream;
    files.outputs = {{"OUTPUT", run.output},
                     {"--labels", options.labels},
                     {"--stats", statsBesidePicture ? "" : options.stats}};
    files.dashIsStandardStream = true;
    files.inPlace = options.inPlace;
    files.inPlaceOption = "--in-place";
    const std::string collision = CollisionProblem(files);
    if (!collision.empty()) Fail(kExitUsage, collision);
}

int Run(const NamedOptions& options, MemoryBudget* budget, std::ostream& out, std::ostream& err) {
    const Arguments& run = options.run;
    CheckCollisions(options);
    const Options library = LibraryOptions(options);
    try {
        ValidateOptions(library);
    } catch (const invalid_argument& error) {
        const bool sigma = error.parameter() == "sigma";
        Fail(kExitBadInput,
             error.Describe("--" + error.parameter(), sigma ? options.sigmaText : error.value()));
    }
    const FileFormat pictureFormat = ChoosePictureFormat(options);
    CheckOutputs(options);
    ThreadTeam team = options.threads.empty()
                          ? StartRequestedTeam("OMP_NUM_THREADS", RequestedThreadCount(), err)
                          : StartRequestedTeam("--threads", options.threads.c_str(), err);
    std::ostream& lines =
        run.output == kStandardStream || options.stats == kStandardStream ? err : out;
    PrintedReports reports(lines);
    std::unique_ptr<ProgressLine> progress;
    if (!options.quiet && IsTerminal(stderr)) {
        try {
            progress = std::make_unique<ProgressLine>(&reports, stderr, ProgressDelaySeconds());
        } catch (const std::system_error&) {
            // No thread to draw it (a process limit): the run goes on without the line.
        }
    }
    StageSink* sink = &reports;
    if (progress) sink = progress.get();
    if (options.quiet) sink = nullptr;
    const auto phase = [&](const std::string& label) {
        if (progress) progress->Progress(label.c_str(), 0, 0);
    };
    phase("reading " + PrintedName(InputName(run.input)));
    StreamedRefusal streamed;
    if (RanStreamed(options, library, team, budget, progress.get(), sink, lines, err, &streamed)) {
        return kExitSuccess;
    }
    const Image input = ReadPicture(options, library, team, streamed, budget, progress.get(), err);
    // Under a budget the segmentation gets what the input and the picture painted later leave of
    // it, and goes out of core when it needs more.
    Options segmentation = library;
    if (budget->limited) {
        const int64_t held =
            (input.channels() == 3 ? ImageRgb::BytesFor(input.width(), input.height())
                                   : ImageGray::BytesFor(input.width(), input.height())) +
            ImageRgb::BytesFor(input.width(), input.height());
        segmentation.memory = std::max<int64_t>(1, library.memory - held);
    }
    SayIfSegmentGoesOutOfCore(options, input, segmentation, progress.get(), err);
    const Segmentation regions = SegmentPicture(input, segmentation, run.input, sink);
    if (!lines) Fail(kExitBadOutput, "standard output: cannot write");
    if (progress) progress->MakeRoom();
    if (!options.quiet) err << RegionCountLine(regions.count()) << std::endl;

    std::vector<RegionStats> stats;
    if (!options.stats.empty()) stats = MeasureRegions(regions, input);
    phase("writing the outputs");
    const Image picture = PaintRegions(regions, input, options.paint);
    WriteOutput(run.output, [&](std::FILE* file) {
        WritePicture(picture, pictureFormat, file, options.quality);
    });
    if (!options.stats.empty()) {
        WriteOutput(options.stats, [&](std::FILE* file) {
            WriteStatsJson(file, input.width(), input.height(), options, regions.colour, stats);
        });
    }
    if (!options.labels.empty()) {
        const FileFormat format = ChooseLabelFormat(options);
        WriteOutput(options.labels, [&](std::FILE* file) { WriteLabelMap(regions, format, file); });
    }
    return kExitSuccess;
}

// Prints the help or version text. The stream is flushed before it is judged, so that a write the
// buffer only tried at exit (a full disk) still ends with status 3.
int PrintText(const std::string& text, std::ostream& out, std::ostream& err) {
    out << text << std::flush;
    if (out) return kExitSuccess;
    err << "tarvel: standard output: cannot write: " << std::strerror(errno) << std::endl;
    return kExitBadOutput;
}

}  // namespace

int RunNamedForm(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    if (argc <= 1) {
        err << NoArgumentsText();
        return kExitUsage;
    }
    NamedOptions options;
    try {
        options = ParseNamedOptions(argc, argv);
    } catch (const OptionError& error) {
        err << "tarvel: " << error.message << std::endl;
        if (error.withUsage) err << NamedUsageText();
        return error.status;
    }
    if (options.help) return PrintText(NamedHelpText("tarvel"), out, err);
    if (options.version) return PrintText("tarvel " TARVEL_VERSION "\n", out, err);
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
