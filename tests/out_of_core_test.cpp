// Runs out of core against runs in memory: the library's out-of-core run on small tiles, and the
// named command line with a budget below the in-memory need (same bytes), and its failures
// (scratch space full, a signal), which leave no scratch files and no output.
#include "engine/out_of_core/out_of_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "engine/budget/run_budget.h"
#include "engine/region_labels.h"
#include "image/gray.h"
#include "image/png.h"
#include "image/ppm.h"
#include "image/read_image.h"
#include "image/tiff.h"
#include "image/window_reader.h"
#include "image/window_writer.h"
#include "tests/codec_support.h"
#include "tests/program_run.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

const std::string kEarth = std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm";

struct LibraryCase {
    const char* sort;
    bool colour;
    bool smooth;
    bool merge;
    int32_t side;
    int threads;
    float sigma;
    // The out-of-core run reads the source in the other channels and converts it.
    bool convert = false;
};

// The roots of `regions`, band after band, in one array.
std::vector<int32_t> RootsOf(const RootBands& regions) {
    std::vector<int32_t> roots(static_cast<std::size_t>(regions.Width() * regions.Height()));
    std::vector<int64_t> band(static_cast<std::size_t>(regions.BandRows() * regions.Width()));
    for (int64_t b = 0; b < regions.BandCount(); ++b) {
        regions.Band(b, band.data());
        const int64_t count = regions.RowsOf(b) * regions.Width();
        std::copy(band.begin(), band.begin() + count,
                  roots.begin() + regions.BandTop(b) * regions.Width());
    }
    return roots;
}

// The library's options of `run`, the others at their defaults.
Options OptionsOf(const LibraryCase& run) {
    Options options;
    options.sort = SortNamed(run.sort);
    options.smooth = run.smooth;
    options.merge = run.merge;
    options.threads = run.threads;
    options.sigma = run.sigma;
    return options;
}

// The out-of-core plan of `run` in `dir`.
OutOfCorePlan PlanOf(const LibraryCase& run, const std::string& dir) {
    OutOfCorePlan plan;
    static_cast<RunParameters&>(plan) = ParametersFor(OptionsOf(run), run.colour);
    plan.side = run.side;
    plan.threads = run.threads;
    plan.scratch = dir;
    return plan;
}

// The labels, roots and sizes of `image` segmented in memory and out of core with the case's
// tiles and threads, buffers of 3 records.
void ExpectSameSegmentation(const ImageRgb& photo, const LibraryCase& run, const std::string& dir) {
    SCOPED_TRACE(std::string(run.sort) + (run.colour ? " colour" : " gray") +
                 (run.convert ? " from the other channels" : "") +
                 (run.smooth ? " smoothed " + std::to_string(run.sigma) : "") +
                 (run.merge ? " merged" : "") + ", tiles of " + std::to_string(run.side) + ", " +
                 std::to_string(run.threads) + " threads");
    const Options options = OptionsOf(run);
    const std::unique_ptr<ImageGray> gray(ToGray(photo));
    auto pixels = std::make_unique<ImagePixels>();
    if (run.colour) {
        pixels->rgb.reset(new ImageRgb(photo.width, photo.height));
        if (run.convert) {
            CopyAsRgb(*gray, pixels->rgb.get());
        } else {
            CopyAsRgb(photo, pixels->rgb.get());
        }
    } else {
        pixels->gray.reset(ToGray(photo));
    }
    const Image image = ImageOf(std::move(pixels));
    const Segmentation whole = Segment(image, options);

    OutOfCorePlan plan = PlanOf(run, dir);
    plan.bufferRecords = 3;
    // A colour run converts a gray source, a gray run a colour one.
    ImageWindows source = run.convert == run.colour ? ImageWindows(*gray) : ImageWindows(photo);
    std::unique_ptr<OutOfCoreRegions> regions = SegmentOutOfCore(source, plan, nullptr);
    EXPECT_EQ(regions->BandRows(), run.side);
    EXPECT_FALSE(fs::is_empty(dir)) << "the result is read back from its scratch files";
    std::vector<int32_t> labels = RootsOf(*regions);
    // Asked for again, in another order, a band is the same.
    std::vector<int64_t> again(static_cast<std::size_t>(regions->BandRows() * photo.width));
    regions->Band(0, again.data());
    EXPECT_TRUE(std::equal(labels.begin(), labels.begin() + regions->RowsOf(0) * photo.width,
                           again.begin()));
    const RegionTable table = LabelRoots(labels.data(), static_cast<int32_t>(labels.size()));
    EXPECT_EQ(labels, whole.labels);
    EXPECT_EQ(table.roots, whole.roots);
    EXPECT_EQ(table.sizes, whole.sizes);
    EXPECT_EQ(regions->RegionCount(), whole.count());
    EXPECT_EQ(regions->Stats().regions, whole.count());
    EXPECT_GT(regions->Stats().deferredEdges, 0);
    regions.reset();
    EXPECT_TRUE(fs::is_empty(dir)) << "scratch files left behind";
}

// The top left 400 x 300 pixels of the earth photograph: land, sea and cloud, small enough for
// many runs.
std::unique_ptr<ImageRgb> EarthCorner() {
    const std::unique_ptr<ImageRgb> earth(LoadPpm(kEarth));
    auto corner = std::make_unique<ImageRgb>(400, 300);
    for (int32_t y = 0; y < corner->height; ++y) {
        std::copy(earth->rows[y], earth->rows[y] + 3 * corner->width, corner->rows[y]);
    }
    return corner;
}

// Both counting sorts, gray and colour, the flags in every combination, tiles that divide the
// image and tiles that do not, 1 to 15 threads; with csf and smoothing, from a source of the other
// channels.
TEST(OutOfCore, TheLibrarysRunGivesTheSegmentationOfTheRunInMemory) {
    TempDir dir;
    const std::unique_ptr<ImageRgb> earth = EarthCorner();
    int threads = 1;
    for (const char* sort : {"csr", "csf"}) {
        for (bool colour : {true, false}) {
            for (bool smooth : {true, false}) {
                for (bool merge : {true, false}) {
                    const int32_t side = smooth == merge ? 50 : 64;
                    const bool convert = std::string(sort) == "csf" && smooth;
                    ExpectSameSegmentation(
                        *earth, {sort, colour, smooth, merge, side, threads, 0.5F, convert},
                        dir.path().string());
                    threads = threads % 15 + 1;
                }
            }
        }
    }
}

// A sigma whose mask reaches past a whole tile still smooths each tile's window exactly.
TEST(OutOfCore, AWideSmoothingMaskReachesAcrossTiles) {
    TempDir dir;
    const std::unique_ptr<ImageRgb> earth = EarthCorner();
    ExpectSameSegmentation(*earth, {"csr", true, true, true, 16, 4, 8.0F}, dir.path().string());
}

// The scratch space a run plans for against the most its files really held at once, on the
// photographs with the default smoothing and tiles of 256 (of 32 for the rose), and with tiles of
// 512 also without: the plan holds each, and is at most half again the largest. Smaller tiles,
// or 256 without smoothing, spill more than the plan (the earth with tiles of 128: 58 to 65
// bytes a pixel).
TEST(OutOfCore, TheScratchPlanHoldsWhatARunSpills) {
    TempDir dir;
    const std::unique_ptr<ImageRgb> earth(LoadPpm(kEarth));
    const std::unique_ptr<ImageRgb> rose(LoadPpm(std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm"));
    struct PlanCase {
        const ImageRgb* photo;
        LibraryCase run;
    };
    const PlanCase cases[] = {
        {earth.get(), {"csr", true, true, true, 256, 4, 0.5F}},
        {earth.get(), {"csr", false, true, false, 256, 4, 0.5F}},
        {earth.get(), {"csr", true, true, true, 512, 4, 0.5F}},
        {earth.get(), {"csr", false, false, true, 512, 4, 0.5F}},
        {rose.get(), {"csr", true, true, true, 32, 2, 0.5F}},
        {rose.get(), {"csr", false, false, false, 32, 2, 0.5F}},
    };
    double closest = 0.0;  // the largest share of its plan a run took
    for (const PlanCase& c : cases) {
        const int64_t pixels = int64_t{c.photo->width} * c.photo->height;
        SCOPED_TRACE(std::to_string(c.photo->width) + "x" + std::to_string(c.photo->height) +
                     (c.run.colour ? " colour" : " gray") + (c.run.smooth ? " smoothed" : "") +
                     (c.run.merge ? " merged" : "") + ", tiles of " + std::to_string(c.run.side));
        ImageWindows source(*c.photo);
        const std::unique_ptr<OutOfCoreRegions> regions =
            SegmentOutOfCore(source, PlanOf(c.run, dir.path().string()), nullptr);
        const int64_t spilled = regions->Stats().spilledBytes;
        const int64_t planned = OutOfCoreScratchBytesFor(c.photo->width, c.photo->height,
                                                         c.run.merge, kPlannedDirtyShare);
        EXPECT_LE(spilled, planned) << static_cast<double>(spilled) / pixels << " bytes a pixel, "
                                    << static_cast<double>(planned) / pixels << " planned";
        closest = std::max(closest, static_cast<double>(spilled) / static_cast<double>(planned));
    }
    EXPECT_GE(closest * 1.5, 1.0) << "the plan is " << 1.0 / closest << " times the largest need";
}

// The earth corner written as each format the window reader serves (a PNG from the top, a PNM
// and TIFF strips and tiles as windows), read back a band at a time, segments as the image in
// memory does, in its own channels and converted.
TEST(OutOfCore, AFileReadAWindowAtATimeGivesTheRunOfTheImageInMemory) {
    TempDir dir;
    const std::unique_ptr<ImageRgb> earth = EarthCorner();
    // A null writer: a tiled TIFF.
    struct FileCase {
        const char* name;
        void (*write)(const ImageRgb& image, std::FILE* out);
        bool colour;
    };
    const FileCase cases[] = {
        {"earth.png", WritePng, true},       {"earth-gray.png", WritePng, false},
        {"earth.ppm", WritePpm, true},       {"earth-strips.tif", WriteTiff, true},
        {"earth-tiles.tif", nullptr, false},
    };
    ImageWindows memory(*earth);
    for (const FileCase& file : cases) {
        SCOPED_TRACE(file.name);
        const LibraryCase run = {"csr", file.colour, true, true, 48, 3, 0.8F};
        const std::string path = dir.File(file.name);
        if (file.write != nullptr) {
            std::FILE* out = std::fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            file.write(*earth, out);
            ASSERT_EQ(std::fclose(out), 0);
        } else {
            TiledTiffWriter writer(path, earth->width, earth->height, TiffContent::kRgb, 64);
            writer.Write(PixelWindow{0, 0, earth->height, earth->width}, earth->data,
                         int64_t{earth->width} * 3);
            writer.Finish();
        }
        const std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
        ReaderWindows source(*reader);
        const std::string scratch = dir.File("scratch");
        fs::create_directories(scratch);
        const OutOfCorePlan plan = PlanOf(run, scratch);
        EXPECT_EQ(RootsOf(*SegmentOutOfCore(source, plan, nullptr)),
                  RootsOf(*SegmentOutOfCore(memory, plan, nullptr)));
    }
}

// A source that checks how the run reads it: windows of whole rows, one thread at a time, each
// round from the top, every row once, bands in order; it fails on its read `failAt` (from 0;
// -1: never).
class CheckedWindows final : public PixelWindows {
  public:
    CheckedWindows(const ImageRgb& image, int64_t failAt) : image_(image), failAt_(failAt) {}

    int64_t Width() const override { return image_.Width(); }
    int64_t Height() const override { return image_.Height(); }
    int Channels() const override { return image_.Channels(); }
    void Read(int64_t row, int64_t column, int64_t height, int64_t width, uint8_t* out,
              int64_t stride) override {
        if (busy_.exchange(true)) ++overlapping_;
        if (reads_++ == failAt_) {
            busy_ = false;
            throw std::runtime_error("the source failed");
        }
        if (column != 0 || width != Width()) ++partial_;
        if (row == 0) {
            ++rounds_;
        } else if (row != next_) {
            ++outOfOrder_;
        }
        next_ = row + height;
        image_.Read(row, column, height, width, out, stride);
        busy_ = false;
    }

    int64_t rounds_ = 0;
    int64_t overlapping_ = 0;
    int64_t partial_ = 0;
    int64_t outOfOrder_ = 0;
    int64_t reads_ = 0;

  private:
    ImageWindows image_;
    int64_t failAt_;
    std::atomic<bool> busy_{false};
    int64_t next_ = 0;
};

// With any tiles, threads and smoothing reach (wider than a tile, too), each round reads the
// rows once from the top, one thread at a time; a source that fails, early or late, fails the run
// with its own exception and leaves no scratch files.
TEST(OutOfCore, TheSourceIsReadOnceARoundFromTheTopAndItsFailureEndsTheRun) {
    TempDir dir;
    const std::unique_ptr<ImageRgb> earth = EarthCorner();
    const LibraryCase cases[] = {
        {"csr", true, false, true, 64, 1, 0.5F},
        {"csr", false, true, true, 32, 6, 0.5F},
        {"csf", true, true, false, 16, 4, 8.0F},
        {"csr", true, true, true, 300, 8, 0.5F},
    };
    for (const LibraryCase& run : cases) {
        SCOPED_TRACE("tiles of " + std::to_string(run.side) + ", " + std::to_string(run.threads) +
                     " threads, sigma " + std::to_string(run.sigma));
        const OutOfCorePlan plan = PlanOf(run, dir.path().string());
        CheckedWindows source(*earth, -1);
        const std::unique_ptr<OutOfCoreRegions> regions = SegmentOutOfCore(source, plan, nullptr);
        EXPECT_EQ(source.rounds_, run.merge ? 2 : 1);
        EXPECT_EQ(source.overlapping_, 0);
        EXPECT_EQ(source.partial_, 0);
        EXPECT_EQ(source.outOfOrder_, 0);
        ImageWindows memory(*earth);
        EXPECT_EQ(RootsOf(*regions), RootsOf(*SegmentOutOfCore(memory, plan, nullptr)));
        for (int64_t failAt : {int64_t{0}, source.reads_ / 2, source.reads_ - 1}) {
            CheckedWindows failing(*earth, failAt);
            EXPECT_THROW(SegmentOutOfCore(failing, plan, nullptr), std::runtime_error)
                << "failing at read " << failAt;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "scratch files left behind";
}

// The named command line with a budget below the in-memory need, and one that lets the run stay
// in memory, write the same picture, label map and statistics.
class NamedOutOfCore : public ::testing::Test {
  protected:
    ProgramRun Run(const std::vector<std::string>& arguments, const ProgramSetup& setup = {}) {
        return RunTarvelProgram(arguments, dir_.path(), setup);
    }
    std::string File(const std::string& name) const { return dir_.File(name); }
    std::string ScratchParent() {
        std::string parent = dir_.File("scratch");
        fs::create_directories(parent);
        return parent;
    }
    // Runs `arguments("memory")` as it is and `arguments("disk")` with --memory `budget` in
    // `scratch`, expects the same picture, labels and statistics and an empty scratch folder, and
    // returns the second run's arguments.
    template <typename Arguments>
    std::vector<std::string> ExpectOutOfCoreSameAsInMemory(const Arguments& arguments,
                                                           int64_t budget,
                                                           const std::string& scratch) {
        EXPECT_EQ(Run(arguments("memory")).status, 0);
        std::vector<std::string> outOfCore = arguments("disk");
        outOfCore.insert(outOfCore.begin(),
                         {"--memory", std::to_string(budget), "--scratch", scratch});
        const ProgramRun run = Run(outOfCore);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const char* extension : {".png", ".npy", ".json"}) {
            EXPECT_EQ(ReadFile(File(std::string("disk") + extension)),
                      ReadFile(File(std::string("memory") + extension)))
                << extension;
        }
        EXPECT_TRUE(fs::is_empty(scratch));
        return outOfCore;
    }
    TempDir dir_;
};

// The in-memory estimate of a file run of the earth photo, from the library's own admission.
int64_t InMemoryNeed(const std::string& sort, bool gray) {
    Options options;
    options.sort = SortNamed(sort);
    ReadSettings settings;
    settings.admitFor = &options;
    settings.colour = gray ? Colour::kGray : Colour::kAuto;
    int64_t needed = 0;
    settings.admitted = [&](const Admission& admission) { needed = admission.neededBytes; };
    ReadImage(kEarth, settings);
    return needed;
}

TEST_F(NamedOutOfCore, WritesTheBytesOfTheRunInMemory) {
    const std::string scratch = ScratchParent();
    const struct {
        const char* sort;
        bool gray;
        const char* threads;
        std::vector<std::string> flags;
    } cases[] = {{"csr", false, "1", {}},
                 {"csf", false, "3", {"--no-smooth"}},
                 {"csr", true, "15", {"--no-merge"}},
                 {"csf", true, "2", {"--no-smooth", "--no-merge"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sort) + (c.gray ? " gray" : " colour") + ", " + c.threads +
                     " threads");
        std::vector<std::string> common = {"--quiet", "--sort", c.sort, "--threads", c.threads};
        if (c.gray) common.push_back("--gray");
        common.insert(common.end(), c.flags.begin(), c.flags.end());
        auto outputs = [&](const std::string& name) {
            std::vector<std::string> arguments = common;
            arguments.insert(arguments.end(), {"--labels", File(name + ".npy"), "--stats",
                                               File(name + ".json"), kEarth, File(name + ".png")});
            return arguments;
        };
        std::vector<std::string> outOfCore =
            ExpectOutOfCoreSameAsInMemory(outputs, InMemoryNeed(c.sort, c.gray) / 2, scratch);
        // The same budget with no usable scratch folder shows that the run went out of core.
        outOfCore[3] = File("missing");
        const ProgramRun refused = Run(outOfCore);
        EXPECT_EQ(refused.status, 4);
        EXPECT_NE(refused.err.find("missing: cannot create the scratch folder: No such file or "
                                   "directory\n"),
                  std::string::npos)
            << refused.err;
    }
}

// Out of core the named form never holds the image: every paint, picture format and label map
// format is streamed from the bands, to the run in memory's bytes, but for TIFF, whose tiles
// hold its pixels (a tiled BigTIFF, which only the streamed writers make).
TEST_F(NamedOutOfCore, EveryPaintAndFormatIsStreamedToTheRunInMemorysFiles) {
    const std::string scratch = ScratchParent();
    const struct {
        const char* paint;
        const char* picture;
        const char* labels;
        bool gray;
    } cases[] = {{"index", ".ppm", ".pgm", false},     {"mean", ".png", ".npy", false},
                 {"boundaries", ".jpg", ".png", true}, {"random", ".tif", ".tif", false},
                 {"mean", ".tif", ".npy", true},       {"boundaries", ".png", ".tif", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.paint) + " " + c.picture + " " + c.labels);
        auto arguments = [&](const std::string& name) {
            std::vector<std::string> list = {"--quiet",
                                             "--threads",
                                             "2",
                                             "--paint",
                                             c.paint,
                                             "--labels",
                                             File(name + "-labels" + c.labels),
                                             "--stats",
                                             File(name + ".json")};
            if (c.gray) list.push_back("--gray");
            list.insert(list.end(), {kEarth, File(name + c.picture)});
            return list;
        };
        ASSERT_EQ(Run(arguments("memory")).status, 0);
        std::vector<std::string> outOfCore = arguments("disk");
        const std::string budget = std::to_string(InMemoryNeed("csr", c.gray) / 2);
        outOfCore.insert(outOfCore.begin(), {"--memory", budget, "--scratch", scratch});
        const ProgramRun run = Run(outOfCore);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_empty(scratch));
        EXPECT_EQ(ReadFile(File("disk.json")), ReadFile(File("memory.json")));
        const std::string picture = ReadFile(File(std::string("disk") + c.picture));
        if (std::string(c.picture) == ".tif") {
            EXPECT_EQ(picture.substr(0, 4), std::string("II+\0", 4)) << "not a BigTIFF";
            EXPECT_EQ(Samples(DecodeImage(File(std::string("disk") + c.picture), nullptr)),
                      Samples(DecodeImage(File(std::string("memory") + c.picture), nullptr)));
        } else {
            EXPECT_EQ(picture, ReadFile(File(std::string("memory") + c.picture)));
        }
        const std::string labels = ReadFile(File(std::string("disk-labels") + c.labels));
        const std::string memoryLabels = ReadFile(File(std::string("memory-labels") + c.labels));
        if (std::string(c.labels) == ".tif") {
            int bits = 0;
            int memoryBits = 0;
            EXPECT_EQ(DecodeTiffGray(labels, &bits), DecodeTiffGray(memoryLabels, &memoryBits));
            EXPECT_EQ(bits, memoryBits);
        } else {
            EXPECT_EQ(labels, memoryLabels);
        }
    }
}

// A PNG is decoded from the top: the engine reads it once a round and the outputs once more for
// the pixels under the boundaries and the statistics, each pass from the top, to the in-memory
// run's files.
// A PPM whose raster ends early is warned about in the words of the run in memory, which reads it
// with black where the data ends, and gives the same picture.
TEST_F(NamedOutOfCore, ATruncatedRasterIsWarnedAboutAsInMemory) {
    const std::string input = File("cut.ppm");
    WriteFile(input, ReadFile(kEarth).substr(0, 1000000));
    const std::string scratch = ScratchParent();
    const ProgramRun inMemory = Run({"--quiet", "--threads", "2", input, File("memory.png")});
    EXPECT_EQ(inMemory.status, 0);
    const std::string line =
        "tarvel: warning: " + input + ": raster truncated: read 999984 of 1572864 bytes\n";
    EXPECT_EQ(inMemory.err, line);
    const ProgramRun outOfCore = Run({"--quiet", "--threads", "2", "--memory",
                                      std::to_string(InMemoryNeed("csr", false) / 2), "--scratch",
                                      scratch, input, File("disk.png")});
    EXPECT_EQ(outOfCore.status, 0);
    EXPECT_EQ(outOfCore.err, line);
    EXPECT_EQ(ReadFile(File("disk.png")), ReadFile(File("memory.png")));
    EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(NamedOutOfCore, APngInputIsReadFromTheTopForEachPass) {
    std::unique_ptr<ImageRgb> earth(LoadPpm(kEarth));
    PngFixture png;
    png.width = earth->width;
    png.height = earth->height;
    png.colourType = 2;  // RGB
    for (int32_t row = 0; row < earth->height; ++row) {
        png.rows.emplace_back(reinterpret_cast<const char*>(earth->rows[row]),
                              static_cast<std::size_t>(earth->width) * 3);
    }
    const std::string input = File("earth.png");
    WriteFile(input, EncodePng(png));
    const std::string scratch = ScratchParent();
    auto arguments = [&](const std::string& name) {
        return std::vector<std::string>{"--quiet",
                                        "--threads",
                                        "2",
                                        "--paint",
                                        "boundaries",
                                        "--labels",
                                        File(name + ".npy"),
                                        "--stats",
                                        File(name + ".json"),
                                        input,
                                        File(name + ".png")};
    };
    ExpectOutOfCoreSameAsInMemory(arguments, InMemoryNeed("csr", false) / 2, scratch);
}

// An output that fails while the bands are written ends the run as in memory, with status 3 and
// the same line, and leaves no other output and no scratch file.
TEST_F(NamedOutOfCore, AnOutputThatFailsMidRunLeavesNoOtherOutputAndNoScratch) {
    if (!PathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string scratch = ScratchParent();
    const std::string budget = std::to_string(InMemoryNeed("csr", false) / 2);
    const ProgramRun inMemory =
        Run({"--quiet", "--threads", "1", "--labels", File("memory.npy"), kEarth, "/dev/full"});
    const ProgramRun outOfCore = Run({"--quiet", "--threads", "1", "--memory", budget, "--scratch",
                                      scratch, "--labels", File("disk.npy"), kEarth, "/dev/full"});
    EXPECT_EQ(outOfCore.status, 3);
    EXPECT_EQ(outOfCore.status, inMemory.status);
    EXPECT_EQ(outOfCore.err, "tarvel: /dev/full: cannot write: No space left on device\n");
    EXPECT_EQ(outOfCore.err, inMemory.err);
    EXPECT_FALSE(PathExists(File("disk.npy")));
    EXPECT_TRUE(fs::is_empty(scratch));
}

// A tiled TIFF cannot be written to a pipe: out of core, a picture or label map on one is refused
// before the image is read, with the writer's line, and no stage line shows a run.
TEST_F(NamedOutOfCore, ATiledTiffOnAPipeIsRefusedBeforeTheRun) {
    const std::string scratch = ScratchParent();
    const std::string budget = std::to_string(InMemoryNeed("csr", false) / 2);
    const std::string fifo = File("pipe.tif");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that waits for nothing, so that a writer opening the pipe would not block.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::vector<std::vector<std::string>> outputs = {{fifo},
                                                           {"--labels", fifo, File("out.png")}};
    for (const std::vector<std::string>& output : outputs) {
        SCOPED_TRACE(output.front());
        std::vector<std::string> arguments = {"--threads", "1",     "--memory", budget,
                                              "--scratch", scratch, kEarth};
        arguments.insert(arguments.end(), output.begin(), output.end());
        const ProgramRun run = Run(arguments);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.err, "tarvel: " + fifo +
                               ": a tiled TIFF is written to a file that can seek, not to "
                               "a pipe\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(PathExists(File("out.png")));
        EXPECT_TRUE(fs::is_empty(scratch));
    }
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes were written to the pipe";
    ::close(reader);
}

// The stage lines of a run out of core are those of a run in memory, in the same order; the run
// says once that it goes out of core, with the tiles and the scratch folder it was admitted with,
// and then counts its regions as a run in memory does.
TEST_F(NamedOutOfCore, ReportsTheStageLinesOfTheRunInMemory) {
    const int64_t budget = InMemoryNeed("csr", false) / 2;
    const std::string scratch = ScratchParent();
    const ProgramRun inMemory = Run({"--threads", "1", kEarth, File("memory.ppm")});
    const ProgramRun outOfCore = Run({"--threads", "1", "--memory", std::to_string(budget),
                                      "--scratch", scratch, kEarth, File("disk.ppm")});
    ASSERT_EQ(outOfCore.status, 0) << outOfCore.err;
    std::vector<std::string> labels;
    for (const std::string& line : Lines(inMemory.out)) {
        labels.push_back(line.substr(0, line.find_last_of(' ') + 1));
    }
    ExpectStageLines(outOfCore.out, "", labels);

    Options options;
    options.threads = 1;
    options.memory = budget;
    options.scratch = scratch;
    FileOutputs outputs;
    outputs.picture = File("disk.ppm");
    const Admission admission = AdmitFile(kEarth, outputs, options);
    ASSERT_TRUE(admission.outOfCore);
    ASSERT_GT(admission.tileSide, 0);
    const std::vector<std::string> counted = Lines(inMemory.err);
    ASSERT_EQ(counted.size(), 1u) << inMemory.err;
    EXPECT_EQ(Lines(outOfCore.err),
              (std::vector<std::string>{"tarvel: out of core: tiles of " +
                                            std::to_string(admission.tileSide) + ", scratch in " +
                                            scratch,
                                        counted[0]}));
}

// A run from standard input holds the image, and its segmentation goes out of core when the
// budget leaves it too little: it says so too, as a run from a file does.
TEST_F(NamedOutOfCore, FromStandardInputSaysItGoesOutOfCore) {
    Options options;
    options.threads = 1;
    // The input and the picture painted later, held beside the segmentation.
    const int64_t held = 2 * ImageRgb::BytesFor(1024, 512);
    const std::string budget = std::to_string(held + SegmentBytes(1024, 512, 3, options) / 2);
    const std::string scratch = ScratchParent();
    ProgramSetup fromEarth;
    fromEarth.beforeExec = [] {
        const int in = ::open(kEarth.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0) ::_exit(127);
    };
    const ProgramRun run =
        Run({"--threads", "1", "--memory", budget, "--scratch", scratch, "-", File("disk.png")},
            fromEarth);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(Lines(run.err).size(), 2u) << run.err;
    EXPECT_EQ(Lines(run.err)[0].rfind("tarvel: out of core: tiles of ", 0), 0u) << run.err;
    EXPECT_NE(Lines(run.err)[0].find(", scratch in " + scratch), std::string::npos) << run.err;
    const ProgramRun inMemory = Run({"--threads", "1", kEarth, File("memory.png")});
    EXPECT_EQ(Lines(inMemory.err), std::vector<std::string>{Lines(run.err)[1]});
    EXPECT_TRUE(ReadFile(File("disk.png")) == ReadFile(File("memory.png")));
}

// One region (a k that merges everything) is counted in the singular, in memory and out of core
// alike.
TEST_F(NamedOutOfCore, CountsOneRegionInTheSingular) {
    const std::string budget = std::to_string(InMemoryNeed("csr", false) / 2);
    const ProgramRun inMemory = Run({"--threads", "1", "--k", "1e9", kEarth, File("memory.png")});
    EXPECT_EQ(inMemory.status, 0) << inMemory.err;
    EXPECT_EQ(inMemory.err, "tarvel: 1 region\n");
    const ProgramRun outOfCore = Run({"--threads", "1", "--k", "1e9", "--memory", budget,
                                      "--scratch", ScratchParent(), kEarth, File("disk.png")});
    EXPECT_EQ(outOfCore.status, 0) << outOfCore.err;
    ASSERT_EQ(Lines(outOfCore.err).size(), 2u) << outOfCore.err;
    EXPECT_EQ(Lines(outOfCore.err)[0].rfind("tarvel: out of core: ", 0), 0u) << outOfCore.err;
    EXPECT_EQ(Lines(outOfCore.err)[1], "tarvel: 1 region");
    EXPECT_TRUE(ReadFile(File("disk.png")) == ReadFile(File("memory.png")));
}

// The comparison sort cannot go out of core: the refusal says so and names the counting sorts.
TEST_F(NamedOutOfCore, TheComparisonSortBeyondMemoryIsRefusedNamingTheCountingSorts) {
    const std::string budget = std::to_string(InMemoryNeed("s", false) - 1);
    const ProgramRun run = Run({"--sort", "s", "--memory", budget, kEarth, File("out.ppm")});
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find("; the comparison sort s needs every edge in memory, the counting "
                           "sorts csr and csf can segment the image out of core\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(PathExists(File("out.ppm")));
}

// The named form on an image only a run out of core can take (a header is enough: the refusal
// comes before any pixel is read) refuses it by the memory the run out of core needs, status 4;
// with the comparison sort, by what it is.
TEST_F(NamedOutOfCore, AnImagePastOneArraysIndicesIsRefusedByItsOutOfCoreNeed) {
    const std::string input = File("huge.ppm");
    WriteFile(input, "P6\n30000 30000\n255\n");
    const struct {
        const char* sort;
        int status;
        const char* line;
    } cases[] = {
        {"csr", 4, "tarvel: %s: not enough memory: a 30000x30000 image needs about "},
        {"s", 2,
         "tarvel: %s: unsupported image size 30000x30000: more than 2147483647 pixels or "
         "graph edges; the comparison sort s needs every edge in one array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sort);
        const ProgramRun run =
            Run({"--sort", c.sort, "--memory", "1G", "--scratch", ScratchParent(), "--labels",
                 File("labels.npy"), input, File("out.ppm")});
        EXPECT_EQ(run.status, c.status);
        char line[256];
        std::snprintf(line, sizeof line, c.line, input.c_str());
        EXPECT_EQ(run.err.rfind(line, 0), 0U) << run.err;
        if (c.status == 4) {
            EXPECT_NE(run.err.find(" MiB, 1024 MiB allowed"), std::string::npos) << run.err;
        }
        EXPECT_FALSE(PathExists(File("out.ppm")));
        EXPECT_FALSE(PathExists(File("labels.npy")));
    }
}

// An image past 2^31 pixels or edges goes out of core or nowhere: with a counting sort it is
// measured against the budget by its out-of-core need alone; with the comparison sort, which needs
// every edge in one array, or where the run may not go out of core, or past the out-of-core
// limit, it is refused by what it is, before anything of its size exists. The library's
// in-memory entry points, whose labels are one 32-bit array, refuse it too.
TEST(OutOfCore, AnImagePastOneArraysIndicesIsAdmittedOnlyOutOfCore) {
    TempDir dir;
    Options options;
    options.threads = 2;
    options.memory = 1024;
    options.scratch = dir.path().string();
    struct RefusalCase {
        int32_t width;
        int32_t height;
        Sort sort;
        bool outOfCore;
        const char* reason;  // an invalid_argument's; null: a resource_error's
    };
    const RefusalCase cases[] = {
        {30000, 30000, Sort::kCountingRound, true, nullptr},
        {65536, 32768, Sort::kCountingFloor, true, nullptr},
        {30000, 30000, Sort::kComparison, true,
         "unsupported image size 30000x30000: more than 2147483647 pixels or graph edges; the "
         "comparison sort s needs every edge in one array, the counting sorts csr and csf can "
         "segment the image out of core"},
        {30000, 30000, Sort::kCountingRound, false, "more than 2147483647 pixels or graph edges"},
        {300000, 300000, Sort::kCountingRound, true,
         "a side past 2147483647 or more than 68719476736 pixels"},
    };
    for (const RefusalCase& refusal : cases) {
        SCOPED_TRACE(std::to_string(refusal.width) + "x" + std::to_string(refusal.height));
        options.sort = refusal.sort;
        try {
            AdmitRun(refusal.width, refusal.height, 3, options, 0, refusal.outOfCore);
            ADD_FAILURE() << "admitted";
        } catch (const invalid_argument& error) {
            ASSERT_NE(refusal.reason, nullptr) << error.what();
            EXPECT_EQ(error.reason(), refusal.reason);
        } catch (const resource_error& error) {
            ASSERT_EQ(refusal.reason, nullptr) << error.what();
            // One thread on the tiles that need least: the least an out-of-core run needs.
            int64_t needed = INT64_MAX;
            for (const int32_t side : kOutOfCoreTileSides) {
                needed = std::min(needed, OutOfCoreBytesFor(refusal.width, refusal.height, true,
                                                            true, static_cast<float>(options.sigma),
                                                            1, side, kPlannedDirtyShare));
            }
            EXPECT_EQ(error.needed_bytes(), needed);
            EXPECT_EQ(error.out_of_core_bytes(), needed);
            EXPECT_EQ(error.available_bytes(), 1024);
            EXPECT_EQ(std::string(error.what()),
                      "not enough memory: a " + std::to_string(refusal.width) + "x" +
                          std::to_string(refusal.height) + " image needs about " +
                          NeedText(needed) + ", 1 KiB allowed");
        }
    }
    EXPECT_THROW(Segmenter(30000, 30000, 1), invalid_argument);
    // An image in memory past the labels' reach: its rows are allocated, never touched.
    auto pixels = std::make_unique<ImagePixels>();
    try {
        pixels->gray.reset(new ImageGray(50000, 43000));
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "no address space for a 2 GiB image";
    }
    const Image huge = ImageOf(std::move(pixels));
    try {
        Segment(huge, Options());
        ADD_FAILURE() << "segmented";
    } catch (const invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "image 50000x43000: more than 2147483647 pixels or graph edges");
    }
}

// The admission of a width x height run under `budget`: admitted (in memory or out of core) or
// refused for its memory, with the refusal; a refusal for its scratch space counts as admitted,
// since the memory was.
struct BudgetVerdict {
    bool admitted = false;
    RunAdmission run;
    int64_t outOfCore = -1;  // the refusal's out_of_core_bytes
    std::string message;
};

BudgetVerdict AdmitUnder(int32_t width, int32_t height, Options options, int64_t budget,
                         bool streamed) {
    options.memory = budget;
    // Beside the engine: the decoded image in memory, or a band of outputs as tall as the tiles.
    const int64_t image = ImageRgb::BytesFor(width, height);
    const auto bands = [width](int32_t side) { return int64_t{width} * side * 16; };
    BudgetVerdict verdict;
    try {
        verdict.run = AdmitRun(width, height, 3, options, image, true,
                               streamed ? std::function<int64_t(int32_t)>(bands) : nullptr);
        verdict.admitted = true;
    } catch (const resource_error& error) {
        verdict.admitted = error.out_of_core_bytes() < 0;
        verdict.outOfCore = error.out_of_core_bytes();
        verdict.message = error.what();
    }
    return verdict;
}

// A refusal's least budget out of core is named in its message ("(out of core about N)", or for
// an image only out of core can take, "needs about N, "), admitted when the caller's limit
// decides (below `most`), and a byte less refused.
void ExpectTheNamedBudgetAdmitted(int32_t width, int32_t height, const Options& options,
                                  bool streamed, const BudgetVerdict& refused, double most) {
    const bool alone = refused.message.find("(out of core") == std::string::npos;
    EXPECT_NE(refused.message.find("about " + NeedText(refused.outOfCore) + (alone ? ", " : ")")),
              std::string::npos)
        << refused.message;
    if (static_cast<double>(refused.outOfCore) < most) {
        EXPECT_TRUE(AdmitUnder(width, height, options, refused.outOfCore, streamed).admitted);
    }
    EXPECT_FALSE(AdmitUnder(width, height, options, refused.outOfCore - 1, streamed).admitted);
}

// A larger budget never refuses a run a smaller one admits, nor chooses smaller tiles, nor, at
// the same tiles, fewer threads or less for the global phases; and the least budget out of core
// a refusal names is admitted. From the planning alone, on budgets 3 % apart from 64 KiB up to
// past the in-memory need, for an image held in memory and for one streamed from a file.
TEST(OutOfCore, ALargerBudgetAdmitsWhatASmallerOneAdmits) {
    TempDir dir;
    Options options;
    options.threads = 6;
    options.scratch = dir.path().string();
    const struct {
        int32_t width;
        int32_t height;
    } sizes[] = {{70, 46}, {1024, 512}, {8000, 6000}, {30000, 30000}, {2147000000, 1}};
    // The budgets the caller's limit decides: past what the machine offers, which changes from
    // one moment to the next, the machine does.
    const int64_t room = RunRoomBytes(true, true);
    const double most = room < 0 ? 1e15 : 0.9 * static_cast<double>(room);
    for (const auto& size : sizes) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (streamed ? " streamed" : " with the image"));
            std::vector<BudgetVerdict> admitted;
            int refusals = 0;
            for (double budget = 65536; budget < most; budget *= 1.03) {
                const auto bytes = static_cast<int64_t>(budget);
                const BudgetVerdict verdict =
                    AdmitUnder(size.width, size.height, options, bytes, streamed);
                if (verdict.admitted) {
                    admitted.push_back(verdict);
                    continue;
                }
                ASSERT_TRUE(admitted.empty()) << "refused at " << bytes << ": " << verdict.message;
                ++refusals;
                ASSERT_GT(verdict.outOfCore, bytes) << verdict.message;
                ExpectTheNamedBudgetAdmitted(size.width, size.height, options, streamed, verdict,
                                             most);
            }
            EXPECT_GT(refusals, 0);
            for (std::size_t i = 1; i < admitted.size(); ++i) {
                const RunAdmission& before = admitted[i - 1].run;
                const RunAdmission& after = admitted[i].run;
                if (!before.outOfCore || !after.outOfCore) continue;
                ASSERT_GE(after.side, before.side) << after.budget.available;
                if (after.side != before.side) continue;
                ASSERT_GE(after.threads, before.threads) << after.budget.available;
                ASSERT_GE(after.globalLimit, before.globalLimit) << after.budget.available;
            }
        }
    }
}

// The program's refusal names the least budget out of core, of the run that streams the file and
// the one that holds the image: the same run is admitted and runs with it, and refused with one
// unit less.
TEST_F(NamedOutOfCore, TheBudgetARefusalNamesIsAdmitted) {
    const std::string rose = std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm";
    const ProgramRun refused =
        Run({"--quiet", "--memory", "64K", "--scratch", ScratchParent(), rose, File("out.png")});
    ASSERT_EQ(refused.status, 4) << refused.err;
    const std::string figure = "out of core about ";
    const std::size_t at = refused.err.find(figure);
    ASSERT_NE(at, std::string::npos) << refused.err;
    const std::string amount = refused.err.substr(at + figure.size());
    const int64_t number = std::stoll(amount);
    const char unit = amount[amount.find(' ') + 1];  // K or M
    const std::string budget = std::to_string(number) + unit;
    const std::string less = std::to_string(number - 1) + unit;
    const ProgramRun lessRun =
        Run({"--quiet", "--memory", less, "--scratch", ScratchParent(), rose, File("out.png")});
    EXPECT_EQ(lessRun.status, 4) << less << ": " << lessRun.err;
    EXPECT_FALSE(PathExists(File("out.png")));
    const ProgramRun admitted =
        Run({"--quiet", "--memory", budget, "--scratch", ScratchParent(), rose, File("out.png")});
    EXPECT_EQ(admitted.status, 0) << budget << ": " << admitted.err;
    EXPECT_TRUE(PathExists(File("out.png")));
}

// A scratch file that cannot grow past a size (the file-size limit, as a full disk would stop
// it) ends the run with status 3 and one line, and leaves neither scratch files nor outputs.
TEST_F(NamedOutOfCore, AScratchSpaceThatFillsUpEndsTheRunAndLeavesNothing) {
    const std::string scratch = ScratchParent();
    ProgramSetup setup;
    setup.beforeExec = [] {
        const struct rlimit limit = {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const std::string budget = std::to_string(InMemoryNeed("csr", false) / 2);
    const ProgramRun run = Run({"--quiet", "--threads", "1", "--memory", budget, "--scratch",
                                scratch, "--labels", File("labels.npy"), kEarth, File("out.png")},
                               setup);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "tarvel: scratch folder in " + scratch +
                           ": cannot write the scratch space: File too large\n");
    EXPECT_TRUE(fs::is_empty(scratch));
    EXPECT_FALSE(PathExists(File("out.png")));
    EXPECT_FALSE(PathExists(File("labels.npy")));
}

// A scratch folder on a file system too small for the plan is refused before any work, with
// the sizes. It needs a small tmpfs, which only a privileged run can mount.
TEST_F(NamedOutOfCore, AScratchSpaceTooSmallForThePlanIsRefusedUpFront) {
    const std::string small = ScratchParent();
    if (::mount("tarvel-test", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{small};
    const std::string budget = std::to_string(InMemoryNeed("csr", false) / 2);
    const ProgramRun run = Run({"--quiet", "--threads", "1", "--memory", budget, "--scratch", small,
                                kEarth, File("out.png")});
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find(" of scratch space, 64 KiB free in " + small + "\n"), std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::is_empty(small));
    EXPECT_FALSE(PathExists(File("out.png")));
}

// SIGTERM while the run works out of core removes its scratch folder and its temporary outputs,
// and ends it with status 143.
// Starts the program on `arguments` without waiting for it; its standard error goes to `err`.
pid_t StartTarvel(const std::vector<std::string>& arguments, const std::string& err) {
    std::vector<const char*> argv = {TARVEL_BINARY};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errors < 0 || ::dup2(errors, 2) < 0) ::_exit(127);
        ::alarm(kSecondsBeforeKill);
        ExecTarvel(argv.data());
        ::_exit(127);
    }
    return child;
}

// Waits until a run's scratch folder in `parent` holds a spill file (`spilled`), or only exists;
// returns whether it did within 20 s.
bool WaitForScratch(const std::string& parent, bool spilled) {
    for (int i = 0; i < 20000; ++i) {
        for (const auto& folder : fs::directory_iterator(parent)) {
            if (!spilled) return true;
            for (const auto& entry : fs::directory_iterator(folder.path())) {
                // Its lock file is there from the start.
                if (entry.path().filename().string().rfind(".lock", 0) != 0) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A noise image large enough that a run is still working when the test steps in.
std::string SaveNoise(const std::string& path) {
    const std::shared_ptr<ImageRgb> noise = LevelNoise(2400, 1600, 256, 5);
    std::string reason;
    EXPECT_TRUE(SavePpm(*noise, path, &reason)) << reason;
    return path;
}

TEST_F(NamedOutOfCore, ASignalMidRunLeavesNoScratchFilesAndNoOutput) {
    const std::string input = SaveNoise(File("noise.ppm"));
    const std::string scratch = ScratchParent();
    const std::string output = File("out.png");
    const pid_t child = StartTarvel(
        {"--quiet", "--threads", "2", "--memory", "150M", "--scratch", scratch, input, output},
        File("err.txt"));
    ASSERT_GE(child, 0);
    EXPECT_TRUE(WaitForScratch(scratch, true)) << "the run never spilled";
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_TRUE(fs::is_empty(scratch)) << "scratch files left behind";
    EXPECT_FALSE(PathExists(output));
}

// An input written, cut or replaced while a run reads it (the run is held while the file is
// changed, once its scratch folder exists and before its passes are over) ends the run with
// status 2 and one line, leaving no output and no scratch.
TEST_F(NamedOutOfCore, AnInputChangedMidRunEndsItWithStatusTwo) {
    const std::string noise = SaveNoise(File("noise.ppm"));
    const std::string input = File("input.ppm");
    const std::string scratch = ScratchParent();
    for (FileChange change :
         {FileChange::kZeroedInPlace, FileChange::kTruncated, FileChange::kReplacedByRename}) {
        SCOPED_TRACE(FileChangeName(change));
        WriteFile(input, ReadFile(noise));
        DateBack(input);
        const std::string output = File("out.png");
        const pid_t child =
            StartTarvel({"--quiet", "--threads", "2", "--memory", "150M", "--scratch", scratch,
                         "--paint", "mean", "--labels", File("labels.npy"), input, output},
                        File("err.txt"));
        ASSERT_GE(child, 0);
        const bool started = WaitForScratch(scratch, false);
        ::kill(child, SIGSTOP);
        EXPECT_TRUE(started) << "no scratch folder";
        ChangeFile(input, change);
        ::kill(child, SIGCONT);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(ReadFile(File("err.txt")),
                  "tarvel: " + input + ": the input changed during the run\n");
        EXPECT_TRUE(fs::is_empty(scratch)) << "scratch files left behind";
        EXPECT_FALSE(PathExists(output));
        EXPECT_FALSE(PathExists(File("labels.npy")));
    }
}

// The earth photograph with an alpha that is not fully opaque anywhere along its diagonals, as an
// RGBA PNG.
std::string TransparentEarthPng() {
    const DecodedImage earth = DecodeImage(kEarth, nullptr);
    PngFixture png;
    png.width = earth.width();
    png.height = earth.height();
    png.colourType = 6;  // RGB with alpha
    for (int32_t y = 0; y < earth.height(); ++y) {
        std::string row;
        for (int32_t x = 0; x < earth.width(); ++x) {
            row.append(reinterpret_cast<const char*>(earth.row(y) + 3 * x), 3);
            row += static_cast<char>((x + y) % 256);
        }
        png.rows.push_back(row);
    }
    return EncodePng(png);
}

// Out of core the rows are read with the same alpha rule as in memory, to the same files, and the
// run says so with the same line.
TEST_F(NamedOutOfCore, AlphaIsDroppedOrFlattenedAndWarnedAboutAsInMemory) {
    const std::string scratch = ScratchParent();
    const std::string input = File("earth.png");
    WriteFile(input, TransparentEarthPng());
    const std::string budget = std::to_string(InMemoryNeed("csr", false) / 2);
    const struct {
        std::vector<std::string> options;
        const char* line;
    } cases[] = {
        {{}, "alpha is not fully opaque: dropped, the colours kept as stored"},
        {{"--alpha", "flatten", "--background", "10,200,30"},
         "alpha is not fully opaque: flattened onto 10,200,30"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> memory = {"--quiet", "--threads", "1"};
        memory.insert(memory.end(), c.options.begin(), c.options.end());
        std::vector<std::string> disk = memory;
        disk.insert(disk.end(), {"--memory", budget, "--scratch", scratch, "--labels",
                                 File("disk.npy"), input, File("disk.png")});
        memory.insert(memory.end(), {"--labels", File("memory.npy"), input, File("memory.png")});
        const ProgramRun inMemory = Run(memory);
        const ProgramRun outOfCore = Run(disk);
        ASSERT_EQ(outOfCore.status, 0) << outOfCore.err;
        const std::string warning = "tarvel: warning: " + input + ": " + c.line + "\n";
        EXPECT_EQ(inMemory.err, warning);
        EXPECT_EQ(outOfCore.err, warning);
        EXPECT_EQ(ReadFile(File("disk.png")), ReadFile(File("memory.png")));
        EXPECT_EQ(ReadFile(File("disk.npy")), ReadFile(File("memory.npy")));
        EXPECT_TRUE(fs::is_empty(scratch));
    }
}

// A run out of core reads the stored rows from the top and cannot turn them: a photograph stored
// on its side is refused before anything is written, unless --no-auto-orient asks for the stored
// order.
TEST_F(NamedOutOfCore, RefusesToTurnAPhotographUnlessNoAutoOrientKeepsTheStoredOrder) {
    const DecodedImage earth = DecodeImage(kEarth, nullptr);
    const std::string input = File("earth.jpg");
    WriteFile(input, EncodeJpegWithApp1(earth.width(), earth.height(), 3, 2 /* JCS_RGB */,
                                        Samples(earth), ExifOrientationBlock(6, true)));
    const std::string budget = std::to_string(InMemoryNeed("csr", false) / 2);
    const std::vector<std::string> outOfCore = {
        "--quiet", "--threads", "1", "--memory", budget, "--scratch", ScratchParent()};
    std::vector<std::string> refused = outOfCore;
    refused.insert(refused.end(), {input, File("out.png")});
    const ProgramRun run = Run(refused);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "tarvel: " + input +
                           ": its orientation tag says it is stored turned (orientation 6), which "
                           "a run out of core cannot turn; give --no-auto-orient to segment it "
                           "as stored\n");
    EXPECT_FALSE(PathExists(File("out.png")));

    std::vector<std::string> stored = outOfCore;
    stored.insert(stored.end(), {"--no-auto-orient", input, File("out.png")});
    const ProgramRun kept = Run(stored);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.err, "");
    // In memory the same file is turned.
    const ProgramRun turned = Run({"--quiet", input, File("turned.ppm")});
    EXPECT_EQ(turned.status, 0) << turned.err;
    EXPECT_EQ(ReadFile(File("turned.ppm")).substr(0, 12), "P6\n512 1024\n");
}

}  // namespace
}  // namespace tarvel
