// The public calls of tarvel/tarvel.h as a library user makes them: reading, segmenting (once and
// with a reused Segmenter), the refusals every front end shares, and the option table that the
// help text, the manual, the README and the Python stubs are checked against.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "engine/budget/run_budget.h"
#include "tarvel/tarvel.h"
#include "tests/program_run.h"
#include "tests/segment_test_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

// The macro has to expand to a string literal, because the path is joined to it by literal
// concatenation.
const std::string kRose = TARVEL_EXAMPLES "/rose_70x46.ppm";

// Reads the file in binary mode so that rasters and .npy data arrive byte for byte. A file that
// cannot be opened gives an empty string and no error, so a wrong path shows up only in the
// caller's own checks.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A P5 file of the luminance the library reads from the rose, so a gray input is a real photo.
std::string GrayRoseFile() {
    ReadSettings gray;
    gray.colour = Colour::kGray;
    const Image image = ReadImage(kRose, gray);
    // One byte per pixel is enough because the image was read as gray: 70 x 46 gives 3220 bytes.
    // The width is widened before the product so that it is not computed in int.
    const std::string raster(reinterpret_cast<const char*>(image.data()),
                             static_cast<std::size_t>(image.width()) * image.height());
    return "P5\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) +
           "\n255\n" + raster;
}

// The rose with every sample shifted, a second image of the same size.
Image ShiftedRose() {
    Image image = ReadImage(kRose);
    uint8_t* samples = image.data();
    const std::size_t count = static_cast<std::size_t>(image.width()) * image.height() * 3;
    // The result wraps modulo 256, so a sample of 200 becomes 1413 and is stored as 133. As 7 is
    // odd, different samples stay different, but the steps between neighbours change, which gives
    // the image other regions.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<uint8_t>(samples[i] * 7 + 13);
    return image;
}

// Copies the raster into a vector so that two images can be compared with one EXPECT_EQ. The
// channel count is part of the length, so gray and colour images both work, and equal vectors do
// not prove equal width and height.
std::vector<uint8_t> Samples(const Image& image) {
    const uint8_t* data = image.data();
    return std::vector<uint8_t>(
        data, data + static_cast<std::size_t>(image.width()) * image.height() * image.channels());
}

// Each of the six sort and colour combinations compares one reused Segmenter with fresh Segment
// calls on the same images.
TEST(Segmenter, RunsAnyNumberOfTimesWithSegmentsResults) {
    const Image rose = ReadImage(kRose);
    const Image shifted = ShiftedRose();
    for (Sort sort : {Sort::kComparison, Sort::kCountingRound, Sort::kCountingFloor}) {
        for (Colour colour : {Colour::kColour, Colour::kGray}) {
            SCOPED_TRACE(std::string(SortName(sort)) + (colour == Colour::kGray ? " gray" : ""));
            Options options;
            options.sort = sort;
            options.colour = colour;
            const Segmentation once = Segment(rose, options);
            const Segmentation other = Segment(shifted, options);
            // If both images had the same labels, results left over from one run could pass for
            // those of the next, so the test stops here when they agree.
            ASSERT_NE(once.labels, other.labels);
            // The 3 is the channel count of the images handed to Run and stays 3 when the options
            // ask for gray segmentation.
            Segmenter segmenter(rose.width(), rose.height(), 3, options);
            const Segmentation first = segmenter.Run(rose);
            const Segmentation second = segmenter.Run(shifted);
            // The rose runs again after the other image, so anything the second run leaves in the
            // reused object would show as a difference from the first result.
            const Segmentation third = segmenter.Run(rose);
            for (const Segmentation* run : {&first, &third}) {
                EXPECT_EQ(run->labels, once.labels);
                EXPECT_EQ(run->sizes, once.sizes);
                EXPECT_EQ(run->roots, once.roots);
            }
            EXPECT_EQ(second.labels, other.labels);
            EXPECT_EQ(second.roots, other.roots);
        }
    }
}

// Segment makes its engine in the "Inicialization" stage; a Segmenter, made once, reports every
// run's stages without it, each run the same, ending in "Full".
TEST(Segmenter, ReportsTheStagesOfSegmentButItsInicialization) {
    const Image rose = ReadImage(kRose);
    StageLabels once;
    Segment(rose, Options(), &once);
    ASSERT_FALSE(once.labels.empty());
    EXPECT_EQ(once.labels.front(), "Inicialization");
    const std::vector<std::string> runStages(once.labels.begin() + 1, once.labels.end());
    EXPECT_EQ(runStages.back(), "Full");
    Segmenter segmenter(rose.width(), rose.height(), 3);
    for (int run = 0; run < 2; ++run) {
        StageLabels stages;
        segmenter.Run(rose, &stages);
        EXPECT_EQ(stages.labels, runStages) << "run " << run;
    }
}

// The object is built for 70x46 with three channels, and each image breaks that in its own way:
// the channel count, the two sides swapped, and no image at all. The swapped one has the same 3220
// pixels, so comparing pixel counts alone would let it through.
TEST(Segmenter, RefusesAnImageOfAnotherShape) {
    Segmenter segmenter(70, 46, 3);
    EXPECT_THROW(segmenter.Run(Image(70, 46, 1)), invalid_argument);
    EXPECT_THROW(segmenter.Run(Image(46, 70, 3)), invalid_argument);
    EXPECT_THROW(segmenter.Run(Image()), invalid_argument);
}

TEST(Segment, LabelsNumberRegionsByFirstAppearanceWithTheirSizes) {
    const Segmentation regions = Segment(ReadImage(kRose));
    ASSERT_EQ(regions.labels.size(), 70u * 46u);
    std::vector<int32_t> counted(regions.sizes.size(), 0);
    // The smallest label not seen so far, which is also the number of regions met up to this
    // pixel.
    int32_t next = 0;
    for (std::size_t p = 0; p < regions.labels.size(); ++p) {
        const int32_t label = regions.labels[p];
        // A label may repeat an earlier region or open the next one, but not skip ahead. The
        // sequence 0 0 1 0 2 passes, while 0 2 stops at its second pixel because 2 is greater than
        // 1.
        ASSERT_LE(label, next) << "pixel " << p;
        if (label == next) {
            ++next;
            // A region's root lies inside it.
            EXPECT_EQ(regions.labels[static_cast<std::size_t>(regions.roots[label])], label);
        }
        ++counted[static_cast<std::size_t>(label)];
    }
    // Equality here means that each label below count() appeared in the map, so no region is
    // listed without pixels.
    EXPECT_EQ(next, regions.count());
    // The sizes are recounted from the labels alone, so this ties the two arrays of the result
    // together.
    EXPECT_EQ(counted, regions.sizes);
}

// Reads one P5 file with and without a colour request, then checks that converting while reading
// and converting inside Segment lead to the same labels, in both directions.
TEST(ReadImage, AGrayFileComesBackGrayOrAsColourOnRequest) {
    const std::string p5 = GrayRoseFile();
    const Image gray = ReadImage(p5.data(), p5.size());
    ASSERT_EQ(gray.channels(), 1);
    ReadSettings asColour;
    asColour.colour = Colour::kColour;
    const Image colour = ReadImage(p5.data(), p5.size(), asColour);
    ASSERT_EQ(colour.channels(), 3);
    const std::vector<uint8_t> g = Samples(gray);
    const std::vector<uint8_t> c = Samples(colour);
    for (std::size_t p = 0; p < g.size(); ++p) {
        // Gray becomes colour by repeating the sample in all three channels, so pixel p of the
        // gray raster is found at 3p, 3p + 1 and 3p + 2.
        ASSERT_TRUE(c[3 * p] == g[p] && c[3 * p + 1] == g[p] && c[3 * p + 2] == g[p]) << p;
    }
    // Segmenting the converted gray in colour is what the colour request of Segment does.
    Options inColour;
    inColour.colour = Colour::kColour;
    EXPECT_EQ(Segment(colour).labels, Segment(gray, inColour).labels);
    // And a colour file read as gray segments as Segment's own luminance.
    ReadSettings asGray;
    asGray.colour = Colour::kGray;
    Options inGray;
    inGray.colour = Colour::kGray;
    EXPECT_EQ(Segment(ReadImage(kRose, asGray)).labels, Segment(ReadImage(kRose), inGray).labels);
}

// The memory overload must give the same samples as the path overload, and it must refuse bad
// bytes with the exact text listed for each case.
TEST(ReadImage, FromMemoryReadsWhatTheFileHolds) {
    const std::string bytes = FileText(kRose);
    EXPECT_EQ(Samples(ReadImage(bytes.data(), bytes.size())), Samples(ReadImage(kRose)));
    struct Case {
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"", "the file is empty"},
        {"P6\n0 4\n255\n", "unsupported image size 0x4: width and height must be at least 1"},
    };
    for (const Case& c : cases) {
        try {
            ReadImage(c.bytes.data(), c.bytes.size());
            // Reached only when the read did not throw. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << c.reason;
        } catch (const read_error& error) {
            EXPECT_STREQ(error.what(), c.reason);
        }
    }
    // The explicit length of 16 counts 11 characters, the null and 4 more. Without it the string
    // would end at the null and be a plain missing.ppm, whereas here the embedded null itself must
    // be refused as an invalid argument.
    EXPECT_THROW(ReadImage(std::string("missing.ppm\0.png", 16)), invalid_argument);
}

TEST(ReadImage, WarnsAboutATruncatedRaster) {
    // A 2x2 P6 raster needs 2 * 2 * 3 = 12 bytes and this one has 10, so the last two samples are
    // missing.
    const std::string shortFile = "P6\n2 2\n255\n" + std::string(10, '\x7f');
    std::vector<std::string> warnings;
    ReadSettings settings;
    settings.warnings = &warnings;
    const Image image = ReadImage(shortFile.data(), shortFile.size(), settings);
    EXPECT_EQ(warnings, std::vector<std::string>{"raster truncated: read 10 of 12 bytes"});
    // The read still succeeds, and a sample that the file did not supply comes back as 0, not as
    // the 0x7f of the bytes before it.
    EXPECT_EQ(image.data()[11], 0);
}

#if !defined(__SANITIZE_ADDRESS__)
// Under a 128 MiB address space a 2000x2000 colour run (about 230 MiB) is refused before its
// arrays exist; the image itself (12 MiB) fits.
// The exit status of a process that segments under the limit: 0 for the refusal with the sizes.
[[noreturn]] void SegmentUnderAddressLimit() {
    // The image is made before the limit is set, so the later refusal can only concern the
    // segmentation and not this allocation.
    const Image image(2000, 2000, 3);
    struct rlimit limit = {128 << 20, 128 << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    try {
        Segment(image);
    } catch (const resource_error& error) {
        const std::string prefix = "not enough memory: a 2000x2000 image needs about ";
        // Comparing only the first prefix.size() characters makes this a starts-with test, which
        // leaves the sizes in the rest of the message free to vary.
        const bool named = std::string(error.what()).compare(0, prefix.size(), prefix) == 0;
        // Status 2 marks a refusal with the wrong text or with sizes that do not explain it, which
        // keeps it apart from a run that was not refused.
        std::exit(named && error.needed_bytes() > error.available_bytes() ? 0 : 2);
    }
    // Segment returned although the limit should have made it refuse. This exit also keeps the
    // promise that the function does not return.
    std::exit(1);
}

// EXPECT_EXIT runs the function in a child process, so the address space limit does not reach the
// other tests. AddressSanitizer reserves far more address space than this limit allows, which is
// why its builds leave the test out.
TEST(SegmentDeathTest, ARunTheMemoryCannotHoldIsARefusalWithTheSizes) {
    EXPECT_EXIT(SegmentUnderAddressLimit(), ::testing::ExitedWithCode(0), "");
}
#endif

// One row of tests/fixtures/parameter_refusals.tsv.
struct Refusal {
    // The option name without its dashes, as the error's parameter() reports it.
    std::string name;
    std::string value;
    // What follows the value in the message, including its leading separator, because it is
    // appended to the value with nothing in between.
    std::string tail;
};

std::vector<Refusal> Refusals() {
    std::vector<Refusal> rows;
    std::istringstream table(FileText(TARVEL_FIXTURES "/parameter_refusals.tsv"));
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        // A data line needs two tabs. For a line starting with k, tab, -1, tab, they are at 1 and
        // 4, so the value is the 4 - 1 - 1 = 2 characters from position 2. Tabs after the second
        // one stay in the tail.
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        rows.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                        line.substr(second + 1)});
    }
    return rows;
}

TEST(Options, TheSharedRefusalsAreTheLibrarysAndTheCommandLinesWithOneText) {
    const std::vector<Refusal> rows = Refusals();
    // An unreadable table would give no rows, and the loop below would then pass without checking
    // anything.
    ASSERT_FALSE(rows.empty());
    TempDir dir;
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name + " " + row.value);
        const std::string expected = "--" + row.name + " " + row.value + row.tail;
        // SortNamed and MemorySizeNamed are called inside the try because an unknown word can be
        // refused while it is converted, before ValidateOptions sees it. The other fields keep
        // their defaults, so the refusal should be about the row's own option.
        try {
            Options options;
            if (row.name == "sigma") options.sigma = std::strtod(row.value.c_str(), nullptr);
            if (row.name == "k") options.k = std::strtod(row.value.c_str(), nullptr);
            if (row.name == "min") options.min = std::strtoll(row.value.c_str(), nullptr, 10);
            if (row.name == "sort") options.sort = SortNamed(row.value);
            if (row.name == "memory") options.memory = MemorySizeNamed(row.value);
            ValidateOptions(options);
            ADD_FAILURE() << "accepted";
        } catch (const invalid_argument& error) {
            EXPECT_EQ(error.parameter(), row.name);
            // The error knows the bare parameter name, and Describe puts in the spelling the user
            // typed. This is how the library and the command line come to share one text.
            EXPECT_EQ(error.Describe("--" + row.name, row.value), expected);
        }
        const std::string out = dir.File("out.ppm");
        ProgramRun run = RunTarvelProgram({"--" + row.name, row.value, kRose, out}, dir.path());
        EXPECT_EQ(run.status, 2);
        // The whole of stderr is compared, so an extra line such as a usage hint would fail the
        // row.
        EXPECT_EQ(run.err, "tarvel: " + expected + "\n");
        EXPECT_FALSE(PathExists(out));
    }
}

// The labels of a named-form run's .npy label map, after its 128-byte header.
std::vector<int32_t> NpyLabels(const std::string& path) {
    const std::string bytes = FileText(path);
    // Four bytes per label after the header: a 70x46 map of 13008 bytes gives (13008 - 128) / 4 =
    // 3220 labels. The subtraction is unsigned, so the file must hold at least 128 bytes.
    std::vector<int32_t> labels((bytes.size() - 128) / 4);
    std::memcpy(labels.data(), bytes.data() + 128, labels.size() * 4);
    return labels;
}

TEST(Options, MemorySizesAreBytesOrPowersOf1024InAnyLetterCase) {
    const std::string nines(400, '9');
    const struct {
        const char* text;
        int64_t bytes;
    } rows[] = {
        {"1", 1},
        {"1048576", 1048576},
        {"100B", 100},
        {"64kb", 64 << 10},
        {"512M", int64_t{512} << 20},
        {"1.5G", int64_t{3} << 29},
        {"16GiB", int64_t{16} << 30},
        {"2t", int64_t{2} << 40},
        {".5K", 512},
        // More than any machine has: held to the machine, as the largest size.
        {"4611686018427387904", int64_t{1} << 62},
        {"4611686018427387905", int64_t{1} << 62},
        {"99999999T", int64_t{1} << 62},
        {"1180591620717411303424", int64_t{1} << 62},
        {nines.c_str(), int64_t{1} << 62},
    };
    for (const auto& row : rows) EXPECT_EQ(MemorySizeNamed(row.text), row.bytes) << row.text;
}

// The program takes a budget beyond any machine as all the machine offers: the run is the one
// without --memory.
TEST(Options, TheCommandLineHoldsABudgetBeyondAnyMachineToTheMachine) {
    TempDir dir;
    auto labels = [&dir](std::vector<std::string> budget) {
        budget.insert(budget.end(),
                      {"--quiet", "--labels", dir.File("labels.npy"), kRose, dir.File("out.png")});
        const ProgramRun run = RunTarvelProgram(budget, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return FileText(dir.File("labels.npy"));
    };
    const std::string expected = labels({});
    for (const char* budget : {"99999999T", "1180591620717411303424"})
        EXPECT_EQ(labels({"--memory", budget}), expected) << budget;
}

// A budget below what the run needs in memory sends it out of core, to the same labels; one that
// cannot hold it even so, or a run with the comparison sort, which cannot go out of core, is
// refused before anything of its size exists, with both sizes and "allowed"; a budget of
// exactly the need admits it in memory. The same in the library, the named command line and its
// memory of a file run.
TEST(Options, AMemoryBudgetAdmitsExactlyTheRunsThatFitIt) {
    const Image image = ReadImage(kRose);
    Options options;
    const int64_t needed = SegmentBytes(image.width(), image.height(), 3, options);
    options.memory = needed - 1;
    EXPECT_EQ(Segment(image, options).labels, Segment(image).labels);
    options.sort = Sort::kComparison;
    const int64_t neededSorting = SegmentBytes(image.width(), image.height(), 3, options);
    options.memory = neededSorting - 1;
    try {
        Segment(image, options);
        ADD_FAILURE() << "admitted";
    } catch (const resource_error& error) {
        EXPECT_EQ(error.available_bytes(), neededSorting - 1);
        EXPECT_EQ(error.needed_bytes(), neededSorting);
        EXPECT_EQ(std::string(error.what()),
                  "not enough memory: a 70x46 image needs about " + NeedText(neededSorting) + ", " +
                      RoomText(neededSorting - 1) +
                      " allowed; the comparison sort s needs every edge in memory, the "
                      "counting sorts csr and csf can segment the image out of core");
        // One byte apart, and still the need reads above the budget.
        EXPECT_NE(NeedText(neededSorting), RoomText(neededSorting - 1));
    }
    Options unlimited = options;
    unlimited.memory = 0;
    options.memory = neededSorting;
    EXPECT_EQ(Segment(image, options).labels, Segment(image, unlimited).labels);

    TempDir dir;
    const std::string out = dir.File("out.png");
    const std::string labels = dir.File("labels.npy");
    ProgramRun refused =
        RunTarvelProgram({"--quiet", "--memory", "1K", "--labels", labels, kRose, out}, dir.path());
    EXPECT_EQ(refused.status, 4);
    EXPECT_EQ(refused.err.rfind("tarvel: " + kRose +
                                    ": not enough memory: a 70x46 image needs "
                                    "about ",
                                0),
              0u)
        << refused.err;
    EXPECT_NE(refused.err.find(" KiB, 1 KiB allowed (out of core about "), std::string::npos)
        << refused.err;
    EXPECT_FALSE(PathExists(out));
    EXPECT_FALSE(PathExists(labels));
    ProgramRun admitted =
        RunTarvelProgram({"--quiet", "--memory", "1G", "--labels", labels, kRose, out}, dir.path());
    EXPECT_EQ(admitted.status, 0) << admitted.err;
    EXPECT_EQ(NpyLabels(labels), Segment(image).labels);
}

TEST(Segment, IsWhatBothCommandLineFormsWrite) {
    TempDir dir;
    const std::string grayFile = dir.File("gray.pgm");
    WriteFile(grayFile, GrayRoseFile());
    for (const std::string& input : {kRose, grayFile}) {
        for (const char* sort : {"s", "csr", "csf"}) {
            // Smoothing and merging are switched together, so the loops make 2 * 3 * 2 = 12
            // combinations.
            for (bool flags : {true, false}) {
                SCOPED_TRACE(input + " " + sort + (flags ? "" : " --no-smooth --no-merge"));
                Options options;
                options.sort = SortNamed(sort);
                options.smooth = flags;
                options.merge = flags;
                const Image image = ReadImage(input);
                const Segmentation regions = Segment(image, options);

                std::vector<std::string> named = {"--quiet", "--sort", sort, "--labels",
                                                  dir.File("labels.npy")};
                if (!flags) named.insert(named.end(), {"--no-smooth", "--no-merge"});
                named.insert(named.end(), {input, dir.File("named.ppm")});
                ASSERT_EQ(RunTarvelProgram(named, dir.path()).status, 0);
                EXPECT_EQ(NpyLabels(dir.File("labels.npy")), regions.labels);

                // The nine-argument form paints from the forest; PaintRegions from the labels.
                if (image.channels() == 3) {
                    const std::string out = dir.File("nine.ppm");
                    // The values 0.5, 500 and 20 must equal the defaults of Options, since the
                    // regions they are compared with were computed without setting them. The last
                    // argument is 1 because only colour input gets here.
                    ASSERT_EQ(RunTarvelProgram({"0.5", "500", "20", input, out, flags ? "1" : "0",
                                                flags ? "1" : "0", sort, "1"},
                                               dir.path())
                                  .status,
                              0);
                    const std::string picture = dir.File("index.ppm");
                    WritePicture(PaintRegions(regions, image, Paint::kIndex), picture);
                    EXPECT_EQ(FileText(picture), FileText(out));
                }
            }
        }
    }
}

TEST(PaintRegions, RefusesAMissingOrMismatchedImage) {
    const Image rose = ReadImage(kRose);
    const Segmentation regions = Segment(rose);
    // Mean and boundary painting take samples from the image, so it must be present and have the
    // shape of the regions. Random colours need no image, and the last check shows that an empty
    // one is accepted for them.
    EXPECT_THROW(PaintRegions(regions, Image(), Paint::kMean), invalid_argument);
    EXPECT_THROW(PaintRegions(regions, Image(46, 70, 3), Paint::kBoundaries), invalid_argument);
    EXPECT_EQ(PaintRegions(regions, Image(), Paint::kRandom).channels(), 3);
}

// The text after `key` in `text` up to the end of the line, or "" when `key` is missing.
std::string LineAfter(const std::string& text, const std::string& key, std::size_t lines = 1) {
    // The returned text starts with the key itself, not after it, and runs through the given
    // number of lines. With the text a, b, c on three lines, the key a and 2 lines give a and b.
    std::size_t at = text.find(key);
    if (at == std::string::npos) return "";
    std::size_t end = at;
    // Each search starts one past the last position, so a newline that opens the key is not
    // counted. The loop must stop at npos, because npos + 1 is 0 and would restart the search at
    // the top of the text.
    for (std::size_t i = 0; i < lines && end != std::string::npos; ++i)
        end = text.find('\n', end + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Every place that states a default states the option table's: the library's Options, --help,
// the manual, the README's option table, the Python stubs and docstrings. (The module's own
// defaults are Options', and the Dask recipe reads them from the module's signatures.)
TEST(OptionTable, EveryFrontEndStatesTheTablesDefaults) {
    const Options defaults;
    const std::string help = NamedHelpText("tarvel");
    const std::string manual = FileText(TARVEL_SOURCE "/docs/tarvel.1");
    const std::string readme = FileText(TARVEL_SOURCE "/README.md");
    const std::string stubs = FileText(TARVEL_SOURCE "/python/tarvel/__init__.pyi");
    const std::string docstrings = FileText(TARVEL_SOURCE "/python/docstrings.h");
    for (const OptionInfo& option : OptionTable()) {
        const std::string name = option.name;
        const std::string value = option.defaultValue;
        SCOPED_TRACE(name);
        if (name == "sigma") {
            // The table holds its defaults as text, so they are parsed and compared as numbers,
            // which lets 20 and 20.0 count as equal.
            EXPECT_EQ(std::strtod(option.defaultValue, nullptr), defaults.sigma);
        } else if (name == "k") {
            EXPECT_EQ(std::strtod(option.defaultValue, nullptr), defaults.k);
        } else if (name == "min") {
            EXPECT_EQ(std::strtoll(option.defaultValue, nullptr, 10), defaults.min);
        } else if (name == "sort") {
            EXPECT_EQ(value, SortName(defaults.sort));
        }
        // The checks below cover only these four options; other rows of the table are passed over.
        if (name != "sigma" && name != "k" && name != "min" && name != "sort") continue;

        // Two lines are taken because the default may stand on the continuation line. A missing
        // entry gives an empty string, so it fails here just like a wrong default.
        EXPECT_NE(LineAfter(help, "  --" + name + " ", 2).find("(default " + value + ")"),
                  std::string::npos)
            << help;
        // The manual is read as roff source, where each dash is written as a backslash and a dash.
        // The sort entry uses the BR macro and the others BI, so the key has to differ.
        const std::string manualEntry = LineAfter(
            manual, "\n." + std::string(name == "sort" ? "BR" : "BI") + " \\-\\-" + name + " ", 6);
        EXPECT_NE(manualEntry.find("default " + value + "."), std::string::npos) << manualEntry;
        EXPECT_NE(LineAfter(readme, "| `--" + name + " ").find("| " + value + " |"),
                  std::string::npos);

        // Python writes numbers as floats where the parameter is one.
        const std::string python = option.python;
        const bool number = std::string(option.type) == "number";
        // A default of 500 becomes 500.0 if its type is number, 0.5 stays as it is, and a sort
        // name gets double quotes.
        const std::string pyValue = name == "sort" ? "\"" + value + "\""
                                    : number && value.find('.') == std::string::npos ? value + ".0"
                                                                                     : value;
        // The closing comma is part of the search, so a stub that says 500.05 cannot pass for
        // 500.0.
        EXPECT_NE(LineAfter(stubs, "        " + python + ": ").find("= " + pyValue + ","),
                  std::string::npos);
        const std::string docValue = name == "sort" ? "'" + value + "'" : pyValue;
        EXPECT_NE(docstrings.find("\"" + python + " : "), std::string::npos);
        // The header is read as C++ source, so the line break inside a docstring is still a
        // backslash and an n, and the search looks for those two characters.
        EXPECT_NE(LineAfter(docstrings, "\"" + python + " : ").find("default " + docValue + "\\n"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// SegmentFile in memory and out of core: the same files and the same regions, and a budget too
// small for either refused from the header with both sizes, before any file is made.
TEST(SegmentFile, OutOfCoreWritesTheInMemoryRunsFilesAndRegions) {
    TempDir dir;
    const std::string earth = std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm";
    const auto outputs = [&](const std::string& name) {
        FileOutputs files;
        files.labels = dir.File(name + ".npy");
        files.picture = dir.File(name + ".png");
        files.paint = Paint::kMean;
        files.stats = true;
        return files;
    };
    Options options;
    options.threads = 2;
    const Admission inMemoryAdmission = AdmitFile(earth, outputs("memory"), options);
    EXPECT_FALSE(inMemoryAdmission.outOfCore);
    const FileRun inMemory = SegmentFile(earth, outputs("memory"), options);
    EXPECT_FALSE(inMemory.outOfCore);

    options.memory = inMemoryAdmission.neededBytes / 2;
    options.scratch = dir.path().string();
    EXPECT_TRUE(AdmitFile(earth, outputs("disk"), options).outOfCore);
    int64_t segmented = -1;
    FileOutputs disk = outputs("disk");
    disk.segmented = [&](int64_t regions) { segmented = regions; };
    const FileRun outOfCore = SegmentFile(earth, disk, options);
    EXPECT_TRUE(outOfCore.outOfCore);
    EXPECT_EQ(segmented, outOfCore.count);
    EXPECT_EQ(outOfCore.count, inMemory.count);
    EXPECT_EQ(outOfCore.sizes, inMemory.sizes);
    ASSERT_EQ(outOfCore.stats.size(), inMemory.stats.size());
    for (std::size_t i = 0; i < inMemory.stats.size(); ++i) {
        EXPECT_EQ(std::memcmp(&outOfCore.stats[i], &inMemory.stats[i], sizeof(RegionStats)), 0);
    }
    EXPECT_EQ(ReadFile(dir.File("disk.npy")), ReadFile(dir.File("memory.npy")));
    EXPECT_EQ(ReadFile(dir.File("disk.png")), ReadFile(dir.File("memory.png")));

    options.memory = 1 << 20;
    try {
        SegmentFile(earth, outputs("refused"), options);
        ADD_FAILURE() << "1 MiB admitted";
    } catch (const resource_error& error) {
        EXPECT_GT(error.needed_bytes(), error.available_bytes());
        EXPECT_EQ(error.available_bytes(), 1 << 20);
    }
    EXPECT_FALSE(PathExists(dir.File("refused.npy")));
    EXPECT_FALSE(PathExists(dir.File("refused.png")));
}

// An input changed between the passes of a run out of core (here once the regions are counted,
// before the outputs are read from it again) ends the run with read_error, whether the file is
// read from any window (PPM) or from the top (PNG), and leaves no output and no scratch.
TEST(SegmentFile, AnInputChangedBetweenThePassesEndsTheRunWithoutOutputs) {
    TempDir dir;
    const std::string earth = std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm";
    WritePicture(ReadImage(earth), dir.File("earth.png"));
    const std::string scratch = dir.File("scratch");
    std::filesystem::create_directory(scratch);
    const struct {
        std::string source;
        std::string input;
    } files[] = {{earth, dir.File("input.ppm")}, {dir.File("earth.png"), dir.File("input.png")}};
    for (const auto& file : files) {
        for (FileChange change :
             {FileChange::kZeroedInPlace, FileChange::kTruncated, FileChange::kReplacedByRename}) {
            SCOPED_TRACE(file.input + ", " + FileChangeName(change));
            const std::string& input = file.input;
            WriteFile(input, ReadFile(file.source));
            DateBack(input);
            FileOutputs outputs;
            outputs.labels = dir.File("labels.npy");
            outputs.picture = dir.File("picture.png");
            outputs.paint = Paint::kMean;
            bool changed = false;
            outputs.segmented = [&](int64_t) {
                ChangeFile(input, change);
                changed = true;
            };
            Options options;
            options.threads = 2;
            options.memory = AdmitFile(input, outputs, options).neededBytes / 2;
            options.scratch = scratch;
            ASSERT_TRUE(AdmitFile(input, outputs, options).outOfCore);
            try {
                SegmentFile(input, outputs, options);
                ADD_FAILURE() << "the run ended well";
            } catch (const read_error& error) {
                EXPECT_EQ(std::string(error.what()), "the input changed during the run");
            }
            EXPECT_TRUE(changed);
            EXPECT_FALSE(PathExists(outputs.labels));
            EXPECT_FALSE(PathExists(outputs.picture));
            EXPECT_TRUE(std::filesystem::is_empty(scratch));
        }
    }
}

}  // namespace
}  // namespace tarvel
