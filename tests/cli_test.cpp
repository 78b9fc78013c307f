// The program as a user runs it: the built binary, its standard streams, its exit status and
// the files it leaves behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "engine/budget/run_budget.h"
#include "tests/program_run.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// The macro is a string literal, which the compiler joins with the one next to it.
const std::string kRose = TARVEL_EXAMPLES "/rose_70x46.ppm";

// The 64-bit FNV-1a hash of `bytes`.
uint64_t Fnv1a64(const std::string& bytes) {
    // The offset basis of the 64-bit hash, which is also the result for an empty string because
    // the loop then never runs.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char byte : bytes) {
        // The cast matters where char is signed: a byte of 0xff would otherwise widen to 64 one
        // bits and flip the whole upper part of the hash. The exclusive or comes before the
        // multiplication, which is what sets FNV-1a apart from FNV-1.
        hash ^= static_cast<unsigned char>(byte);
        // The product wraps modulo 2^64, which unsigned arithmetic guarantees and the hash relies
        // on.
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Tests the helper itself, so that a digest mismatch in the recorded runs can be put down to the
// output and not to the hash. The empty text checks the start value, "a" a single step and
// "foobar" that the steps chain.
TEST(Fnv1a64, MatchesThePublishedValues) {
    EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// One successful run: its arguments but the output path, and what the program printed and
// wrote.
struct GoldenRun {
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    // sigma k min input doPreprocess doPostprocess sort isRgb; the input relative to the source
    // folder.
    std::array<const char*, 8> arguments;
    const char* size;    // "<width> <height>" at the start of every report line
    const char* labels;  // the report lines' labels in order, without their blanks
    // Rows may share a digest where different settings paint the same image.
    // RoseGrayRoundedNeither and RoseGrayTruncatedNeither do, while their smoothed counterparts
    // differ.
    uint64_t digest;     // Fnv1a64 of the whole output file
};

// GoogleTest finds this function through the namespace of the argument and uses it to show a
// parameter. Without it the struct would be dumped as raw bytes, pointers included, which say
// nothing about the row.
void PrintTo(const GoldenRun& c, std::ostream* os) { *os << c.name; }

// Splits at white space and puts a blank on each side of every word: "Disjoint Full" becomes "
// Disjoint " and " Full ". The blanks keep a label from matching inside a longer word. An empty
// text gives an empty list.
std::vector<std::string> Labels(const std::string& words) {
    std::vector<std::string> labels;
    std::istringstream in(words);
    // The extraction is the loop condition, so the loop ends when no word is left, and runs of
    // blanks never produce an empty label.
    for (std::string word; in >> word;) labels.push_back(" " + word + " ");
    return labels;
}

class GoldenRuns : public ::testing::TestWithParam<GoldenRun> {
  protected:
    // Every test gets its own folder, so out.ppm does not exist when the program starts and tests
    // running side by side cannot meet in one file.
    TempDir dir_;
};

// The regression guard: every output byte, the report lines and the exit status of these runs
// stay as they were. The digests and labels were recorded with the program built from commit
// d72087e, before the core became a library of its own: each row was run from the source folder
// as `tarvel <arguments with out.ppm as the output>`, its standard output split into labels (the
// third word of each line), and out.ppm hashed by a separate FNV-1a script (Python), so neither
// the program under test nor the hash below produced the expected values.
TEST_P(GoldenRuns, WriteTheRecordedImageAndReportTheRecordedStages) {
    const GoldenRun& c = GetParam();
    const std::string out = dir_.File("out.ppm");
    // The eight recorded texts become nine arguments: the output path goes in between a[3], the
    // input, and a[4], the smoothing flag. The input is prefixed with the source folder because
    // the program is started in the temporary one.
    const std::array<const char*, 8>& a = c.arguments;
    ProgramRun run = RunTarvelProgram(
        {a[0], a[1], a[2], TARVEL_SOURCE "/"s + a[3], out, a[4], a[5], a[6], a[7]}, dir_.path());
    // These are expectations and not assertions, so one failing run reports its status, its error
    // text, its stages and its digest together.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Only the image size and the labels are handed over for the check. The labels also tell which
    // optional steps ran: Preprocess is listed only in rows whose smoothing flag starts with 1,
    // and PostProcess only in those whose merging flag does.
    ExpectStageLines(run.out, c.size, Labels(c.labels));
    // The digest covers the whole file, so a change in the header counts as much as a change in a
    // pixel.
    EXPECT_EQ(Fnv1a64(ReadFile(out)), c.digest)
        << "output differs from the recorded one; size " << ReadFile(out).size() << " bytes";
}

// The bundled photographs (the 1024-column earth among them) and crops of the rose down to one
// pixel, one row and one column, in gray and colour, with the three sorts and every combination
// of smoothing and merging; odd flag and number texts.
const GoldenRun kGoldenRuns[] = {
    {"EarthColourDemo",
     {"0.5", "500", "20", "examples/earth_1024x512.ppm", "1", "1", "csr", "1"},
     "1024 512",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint PostProcess Full",
     0x9fdd86b3facec573ull},
    {"EarthColourComparisonSortBoth",
     {"0.5", "500", "20", "examples/earth_1024x512.ppm", "1", "1", "s", "1"},
     "1024 512",
     "Inicialization Preprocess BuildGraph std::sort Disjoint PostProcess Full",
     0xbb67c42ba466e183ull},
    {"EarthColourTruncatedCountingBoth",
     {"0.5", "500", "20", "examples/earth_1024x512.ppm", "1", "1", "csf", "1"},
     "1024 512",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0x16d80bc0c8bc8d95ull},
    {"EarthGrayTruncatedCountingMergeOnly",
     {"0.8", "300", "50", "examples/earth_1024x512.ppm", "0", "1", "csf", "0"},
     "1024 512",
     "Inicialization BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0x8d92a62a68b73674ull},
    {"EarthColourComparisonSortSmoothOnly",
     {"0.5", "1000", "0", "examples/earth_1024x512.ppm", "1", "0", "s", "1"},
     "1024 512",
     "Inicialization Preprocess BuildGraph std::sort Disjoint Full",
     0x06a14d18a3ce99d1ull},
    {"EarthGrayComparisonSortNeitherStep",
     {"0.3", "200", "10", "examples/earth_1024x512.ppm", "0", "0", "s", "0"},
     "1024 512",
     "Inicialization BuildGraph std::sort Disjoint Full",
     0x57f64e5e931a06b3ull},
    {"EarthColourWideSigmaLargeMin",
     {"2.0", "500", "100", "examples/earth_1024x512.ppm", "1", "1", "csf", "1"},
     "1024 512",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0x54b2b8845e3b1fdaull},
    {"RoseGraySortNeither",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "0", "s", "0"},
     "70 46",
     "Inicialization BuildGraph std::sort Disjoint Full",
     0xbe60eb51477d54c0ull},
    {"RoseGraySortMerge",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "1", "s", "0"},
     "70 46",
     "Inicialization BuildGraph std::sort Disjoint PostProcess Full",
     0xbda469c3ff3bb34bull},
    {"RoseGraySortSmooth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "0", "s", "0"},
     "70 46",
     "Inicialization Preprocess BuildGraph std::sort Disjoint Full",
     0x9e7b2676b7da7c23ull},
    {"RoseGraySortBoth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "1", "s", "0"},
     "70 46",
     "Inicialization Preprocess BuildGraph std::sort Disjoint PostProcess Full",
     0x2e303ba7f50d57bdull},
    {"RoseGrayRoundedNeither",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "0", "csr", "0"},
     "70 46",
     "Inicialization BuildGraph CountingSort_round Disjoint Full",
     0x728b1d809554fafcull},
    {"RoseGrayRoundedMerge",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "1", "csr", "0"},
     "70 46",
     "Inicialization BuildGraph CountingSort_round Disjoint PostProcess Full",
     0xdb0a8cb01c6d3e5cull},
    {"RoseGrayRoundedSmooth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "0", "csr", "0"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint Full",
     0x0b3a04ed12309f86ull},
    {"RoseGrayRoundedBoth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "1", "csr", "0"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint PostProcess Full",
     0x7603bec39ad798d4ull},
    {"RoseGrayTruncatedNeither",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "0", "csf", "0"},
     "70 46",
     "Inicialization BuildGraph CountingSort_floor Disjoint Full",
     0x728b1d809554fafcull},
    {"RoseGrayTruncatedMerge",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "1", "csf", "0"},
     "70 46",
     "Inicialization BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0xdb0a8cb01c6d3e5cull},
    {"RoseGrayTruncatedSmooth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "0", "csf", "0"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint Full",
     0x4af33e51d5e1de1eull},
    {"RoseGrayTruncatedBoth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "1", "csf", "0"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0xe5e734c36c6d97d8ull},
    {"RoseColourSortNeither",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "0", "s", "1"},
     "70 46",
     "Inicialization BuildGraph std::sort Disjoint Full",
     0x940e86a54a57666cull},
    {"RoseColourSortMerge",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "1", "s", "1"},
     "70 46",
     "Inicialization BuildGraph std::sort Disjoint PostProcess Full",
     0xb44c010fce6c82bbull},
    {"RoseColourSortSmooth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "0", "s", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph std::sort Disjoint Full",
     0xf882c959b8f61098ull},
    {"RoseColourSortBoth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "1", "s", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph std::sort Disjoint PostProcess Full",
     0x14fd234cc40147deull},
    {"RoseColourRoundedNeither",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "0", "csr", "1"},
     "70 46",
     "Inicialization BuildGraph CountingSort_round Disjoint Full",
     0x2e4859792e50dc88ull},
    {"RoseColourRoundedMerge",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "1", "csr", "1"},
     "70 46",
     "Inicialization BuildGraph CountingSort_round Disjoint PostProcess Full",
     0x98638b9e0d7ac1f3ull},
    {"RoseColourRoundedSmooth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "0", "csr", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint Full",
     0xf882c959b8f61098ull},
    {"RoseColourRoundedBoth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "1", "csr", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint PostProcess Full",
     0x14fd234cc40147deull},
    {"RoseColourTruncatedNeither",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "0", "csf", "1"},
     "70 46",
     "Inicialization BuildGraph CountingSort_floor Disjoint Full",
     0x2e4859792e50dc88ull},
    {"RoseColourTruncatedMerge",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "0", "1", "csf", "1"},
     "70 46",
     "Inicialization BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0x98638b9e0d7ac1f3ull},
    {"RoseColourTruncatedSmooth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "0", "csf", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint Full",
     0xf882c959b8f61098ull},
    {"RoseColourTruncatedBoth",
     {"0.5", "300", "20", "examples/rose_70x46.ppm", "1", "1", "csf", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0x14fd234cc40147deull},
    {"FlagTextsStartingWithOneAreOn",
     {"0.8", "500", "20", "examples/rose_70x46.ppm", "10", "0", "csf", "1abc"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint Full",
     0xf7ee275abb5dde13ull},
    {"OtherSortTokenAndFlagTextsAreOff",
     {"0.5", "500", "20", "examples/rose_70x46.ppm", "yes", "1", "other", "2"},
     "70 46",
     "Inicialization BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0xc30176db40831fe8ull},
    {"EmptyFlagsAndCapitalSortToken",
     {"0.5", "500", "20", "examples/rose_70x46.ppm", "", "", "S", "1"},
     "70 46",
     "Inicialization BuildGraph CountingSort_floor Disjoint Full",
     0xdf2eab605f1a10daull},
    {"NanTextSigmaReadsAsZero",
     {"nan", "500", "20", "examples/rose_70x46.ppm", "1", "0", "s", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph std::sort Disjoint Full",
     0xfe0057e9684032b3ull},
    {"InfiniteSigmaUnusedWithoutSmoothing",
     {"1e999", "500", "20", "examples/rose_70x46.ppm", "0", "0", "s", "0"},
     "70 46",
     "Inicialization BuildGraph std::sort Disjoint Full",
     0xd301a4a363d86d87ull},
    {"SigmaBelowTheFloorActsAsTheFloor",
     {"0.001", "500", "20", "examples/rose_70x46.ppm", "1", "1", "csr", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint PostProcess Full",
     0x1a15b725d7c129f8ull},
    {"FractionalKAndTextAfterNumbers",
     {"0.5x", "250.5abc", "20.9", "examples/rose_70x46.ppm", "1", "1", "csr", "0"},
     "70 46",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint PostProcess Full",
     0xe8be3def520430d9ull},
    {"HugeKAndMinAboveThePixelCount",
     {"0.5", "9e9", "5000", "examples/rose_70x46.ppm", "1", "1", "s", "1"},
     "70 46",
     "Inicialization Preprocess BuildGraph std::sort Disjoint PostProcess Full",
     0xb089c9739e4fa802ull},
    {"OnePixelGray",
     {"0.5", "500", "2", "tests/fixtures/rose_crop_1x1.ppm", "1", "1", "s", "0"},
     "1 1",
     "Inicialization Preprocess BuildGraph std::sort Disjoint PostProcess Full",
     0x200d279535759e76ull},
    {"OnePixelColour",
     {"0.5", "500", "2", "tests/fixtures/rose_crop_1x1.ppm", "0", "0", "csr", "1"},
     "1 1",
     "Inicialization BuildGraph CountingSort_round Disjoint Full",
     0x200d279535759e76ull},
    {"OneRowGray",
     {"0.5", "5", "2", "tests/fixtures/rose_crop_9x1.ppm", "1", "1", "csf", "0"},
     "9 1",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0xba6b8326fd59f565ull},
    {"OneRowColour",
     {"0.5", "5", "0", "tests/fixtures/rose_crop_9x1.ppm", "0", "0", "s", "1"},
     "9 1",
     "Inicialization BuildGraph std::sort Disjoint Full",
     0xd0397722cd3113d5ull},
    {"OneColumnGray",
     {"0.5", "5", "2", "tests/fixtures/rose_crop_1x7.ppm", "0", "1", "csr", "0"},
     "1 7",
     "Inicialization BuildGraph CountingSort_round Disjoint PostProcess Full",
     0x252d27fd27e239c8ull},
    {"OneColumnColour",
     {"0.5", "5", "0", "tests/fixtures/rose_crop_1x7.ppm", "1", "0", "csr", "1"},
     "1 7",
     "Inicialization Preprocess BuildGraph CountingSort_round Disjoint Full",
     0xf1e41518e870d73dull},
    {"TwoByTwoGray",
     {"0.5", "1", "0", "tests/fixtures/rose_crop_2x2.ppm", "0", "0", "csf", "0"},
     "2 2",
     "Inicialization BuildGraph CountingSort_floor Disjoint Full",
     0x3b05b713d793824bull},
    {"TwoByTwoColour",
     {"0.5", "5", "2", "tests/fixtures/rose_crop_2x2.ppm", "1", "1", "s", "1"},
     "2 2",
     "Inicialization Preprocess BuildGraph std::sort Disjoint PostProcess Full",
     0x99b4ee6e9113ee5bull},
    {"ThreeByTwoGray",
     {"0.5", "5", "0", "tests/fixtures/rose_crop_3x2.ppm", "0", "0", "s", "0"},
     "3 2",
     "Inicialization BuildGraph std::sort Disjoint Full",
     0xc1fac46a147b5f39ull},
    {"ThreeByTwoColour",
     {"0.8", "5", "2", "tests/fixtures/rose_crop_3x2.ppm", "1", "1", "csf", "1"},
     "3 2",
     "Inicialization Preprocess BuildGraph CountingSort_floor Disjoint PostProcess Full",
     0xd45d7659185b3d5eull},
};

// Adding a row to the table is enough to add a test; nothing else lists the rows.
INSTANTIATE_TEST_SUITE_P(Recorded, GoldenRuns, ::testing::ValuesIn(kGoldenRuns),
                         [](const ::testing::TestParamInfo<GoldenRun>& info) {
                             // Replaces the running index GoogleTest would use by default, so a
                             // row keeps its test name when others are inserted before it and can
                             // be picked by that name in a filter.
                             return std::string(info.param.name);
                         });

// The base for the tests that are not driven by the table; each of them starts with an empty
// folder.
class Cli : public ::testing::Test {
  protected:
    TempDir dir_;
};

// The complete text expected on standard error. It is compared as a whole, so every letter and
// every trailing blank counts, and a change to the program's text has to be made here too. Only
// the first line depends on the argument.
std::string Usage(const std::string& program) {
    return "usage: " + program +
           " sigma k min input output doPreprocess doPostprocess sort isRgb\n"
           "   sigma:  float, parameter of gauss filter \n"
           "   k:      integer, controlls merging \n"
           "   min:    minimum area of segments (postporcess) \n"
           "   input:  portable pixelmap (uncompressed) \n"
           "   output: portable pixelmap (uncompressed)\n"
           "   doPreprocess: 0 - without preprocess,  1 - with preprocess\n"
           "   doPostprocess: 0 - without postprocess,  1 - with postprocess\n"
           "   sort: s   - std::sort\n"
           "   sort: csf - counting sort, bin index truncated, one thread (also any other token)\n"
           "   sort: csr - counting sort, bin index rounded, one thread\n"
           "   isRgb: 1 - RGB image, 0 - Gray-level (8 bit) images.\n"
           "example: tarvel.exe 0.5 500 20 dragon.ppm dragonOut.ppm 1 1 csr 1 \n";
}

TEST_F(Cli, WrongArgumentCountPrintsTheUsageTextAndOpensNoFile) {
    // The lists below name this file as their output, and it must not exist after any of the runs.
    const std::string out = dir_.File("out.ppm");
    // A list that begins with a number, a negative one too, but is not nine long; other lists go
    // to the named form, whose refusals are its own.
    const std::vector<std::vector<std::string>> counts = {
        {"0.5", kRose, out},
        {"-5", kRose, out},
        {"0.5", "500", "20", kRose, out, "1", "1", "csr"},
        {"0.5", "500", "20", kRose, out, "1", "1", "csr", "1", "extra"}};
    // The name handed over with a run has to come back in the first line of the usage text. The
    // second name shows that the program repeats what it was called and prints no fixed word. The
    // lists hold 3, 3, 8 and 10 arguments, so both neighbours of nine are covered.
    for (const std::string& program : {std::string(TARVEL_BINARY), "./seg"s}) {
        for (const std::vector<std::string>& arguments : counts) {
            ProgramRun run =
                RunTarvelProgram(arguments, dir_.path(), {Stdout::Captured, program, nullptr});
            // The tests here tell failures apart by status: 1 for a wrong argument count, 2 for
            // input or parameters that cannot be used, 4 for too little memory.
            EXPECT_EQ(run.status, 1) << arguments.size() << " arguments";
            EXPECT_EQ(run.err, Usage(program)) << arguments.size() << " arguments";
            // The usage text goes to standard error alone, so a caller that reads standard output
            // gets nothing it could take for a report.
            EXPECT_EQ(run.out, "") << arguments.size() << " arguments";
            // In the list of ten the first nine arguments form a valid call with a readable input.
            // If the program ignored the extra one, it would write the image, and this line would
            // notice.
            EXPECT_FALSE(PathExists(out));
        }
    }
}

TEST_F(Cli, BadInputLeavesAnExistingOutputFileUntouched) {
    const std::string out = dir_.File("out.ppm");
    // Deliberately no image, so any byte the program wrote in its place would show.
    const std::string previous = "an earlier result\n";
    const std::string bad = dir_.File("bad.ppm");
    // The header is well formed and complete, but an image of 0 by 0 pixels must be refused.
    WriteFile(bad, "P6\n0 0\n255\n");
    // Three different reasons to refuse: an input that is not there, an input without pixels, and
    // a sigma that reads as infinity. The last one fails only because smoothing is on; the
    // recorded run InfiniteSigmaUnusedWithoutSmoothing passes the same text with smoothing off and
    // succeeds.
    const std::vector<std::vector<std::string>> runs = {
        {"0.5", "500", "20", dir_.File("missing.ppm"), out, "1", "1", "s", "1"},
        {"0.5", "500", "20", bad, out, "1", "1", "s", "1"},
        {"1e999", "500", "20", kRose, out, "1", "1", "s", "1"}};
    for (const std::vector<std::string>& arguments : runs) {
        // Written anew before each run, so damage done by one run cannot be mistaken for damage
        // done by the next.
        WriteFile(out, previous);
        ProgramRun run = RunTarvelProgram(arguments, dir_.path());
        EXPECT_EQ(run.status, 2) << run.err;
        // Holds only if the program leaves the output alone until the input and the parameters are
        // accepted; opening it for writing earlier would already have emptied it.
        EXPECT_EQ(ReadFile(out), previous) << run.err;
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Builds a binary pixmap: a text header followed by three bytes per pixel. This part is compiled
// out under AddressSanitizer, whose shadow memory reserves far more address space than the limit
// set below would allow.
std::string PpmFile(int32_t width, int32_t height) {
    // The cast makes the whole product a size_t; 2000 by 2000 pixels take 12,000,000 bytes.
    std::string raster(static_cast<std::size_t>(width) * height * 3, '\0');
    // A fixed pattern that varies from byte to byte: 0, 37, 74 and so on up to 222, then 259 % 251
    // = 8. As 251 is prime, the pattern takes all values from 0 to 250 before it repeats.
    for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<char>(i * 37 % 251);
    // The single newline after 255 ends the header, and the raster starts right behind it. The
    // raster contains zero bytes, which survive because std::string keeps its length and does not
    // stop at them.
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + raster;
}

TEST_F(Cli, AddressSpaceLimitIsRefusedWithTheEstimate) {
    // Small enough for the machine, too large for a 128 MiB address space: the edge arrays alone
    // take 384 MiB. The limit counts in the memory available, so the run is refused before
    // anything large is allocated.
    const std::string in = dir_.File("large.ppm");
    const std::string out = dir_.File("out.ppm");
    // The file itself takes about 12 MB, far below the limit, so reading it is not what the run
    // fails on.
    WriteFile(in, PpmFile(2000, 2000));
    // Passed along with the run and not called here: setrlimit acts on the process that calls it,
    // so calling it in the test would restrict the test program itself.
    auto limitAddressSpace = [] {
        // 128 << 20 is 134,217,728 bytes. Soft and hard limit are the same, so an unprivileged
        // program cannot raise its own limit again.
        struct rlimit limit = {128 << 20, 128 << 20};
        ::setrlimit(RLIMIT_AS, &limit);
    };
    ProgramRun run =
        RunTarvelProgram({"0.5", "500", "20", in, out, "0", "0", "s", "0"}, dir_.path(),
                         {Stdout::Captured, TARVEL_BINARY, limitAddressSpace});
    EXPECT_EQ(run.status, 4);
    // The estimate comes from EstimateRunBytes with the same size, flags, sigma and sort as the
    // command line above, so the two must be changed together. Adding 2^20 - 1 before the shift
    // rounds up to whole MiB: 1,048,576 bytes give 1 and 1,048,577 give 2.
    const std::string prefix =
        "tarvel: " + in + ": not enough memory: a 2000x2000 image needs " + "about " +
        std::to_string((EstimateRunBytes(2000, 2000, false, false, 0.5f, "s") + (1 << 20) - 1) >>
                       20) +
        " MiB, ";
    // Only the beginning is compared, and what follows "MiB, " is left open. If the message is
    // shorter than the prefix, compare returns a nonzero value and the test fails without reading
    // past the end.
    EXPECT_EQ(run.err.compare(0, prefix.size(), prefix), 0) << run.err;
    // A single line shows that the refusal is the only complaint, with no failed allocation
    // reported after it.
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    // The refusal must also come before the output is created, so no empty or partial file is left
    // behind.
    EXPECT_FALSE(PathExists(out));
}
#endif

}  // namespace
}  // namespace tarvel
