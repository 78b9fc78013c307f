// The named command-line form as a user runs it: the same bytes as the nine-argument form for
// the same values, strict option errors, label maps, statistics and the painted pictures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/read_image.h"
#include "render/label_colours.h"
#include "tests/codec_support.h"
#include "tests/program_run.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// The picture is 70 x 46. Other tests rely on that size: the 13-byte header `P6\n70 46\n255\n`
// they cut off, the 70 * 46 * 3 = 9660 raster bytes they count and the array shape the NumPy
// script checks. Another picture here would need those numbers changed too.
const std::string kRose = TARVEL_EXAMPLES "/rose_70x46.ppm";
// The larger picture, 1024 x 512, for the tests that the rose is too small for: the flood check of
// a real label map, the sizes of JPEG files at two qualities and a run under a 20M memory limit.
const std::string kEarth = TARVEL_EXAMPLES "/earth_1024x512.ppm";

// googletest builds a new fixture object for each test, so each test starts in its own folder.
// That is why names such as out.ppm and stats.json can be reused from test to test without one
// reading another's result.
class NamedForm : public ::testing::Test {
  protected:
    // Hands the runner the test's own folder along with the arguments. The refusal tests expect to
    // find stdout.txt and stderr.txt there afterwards, so a test must not use these two names for
    // its own files.
    ProgramRun Run(const std::vector<std::string>& arguments, const ProgramSetup& setup = {}) {
        return RunTarvelProgram(arguments, dir_.path(), setup);
    }
    std::string File(const std::string& name) const { return dir_.File(name); }
    // Runs the program in the test's folder, where relative names lead.
    ProgramSetup InTheFolder() const {
        ProgramSetup setup;
        // The folder is captured as a string by value, because the hook runs after this function
        // has returned. If chdir fails, `_exit` ends the process at once, without exit handlers or
        // flushing of stdio buffers. Its status 127 is none that the tests using this setup
        // expect, so a run in the wrong folder cannot pass.
        setup.beforeExec = [folder = dir_.path().string()] {
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
        };
        return setup;
    }
    // `Run`, `File` and `InTheFolder` all lead to this one folder, so a name written through
    // `File` is the relative name the program finds after `InTheFolder`.
    TempDir dir_;
};

// The stage labels of a run's lines, in order, without sizes and times.
std::vector<std::string> StageNames(const std::string& text) {
    std::vector<std::string> names;
    for (const std::string& line : Lines(text)) {
        // A stage line is two numbers, a label and a time, parted by spaces. In `70 46
        // Inicialization 12` the spaces stand at 2, 5 and 20, so the label is the 14 characters
        // from 6. Cutting at the last space rather than the third keeps a label that itself holds
        // spaces whole.
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first + 1);
        const std::size_t last = line.rfind(' ');
        // Skips lines with fewer than three spaces. The region count, `tarvel: 12 regions`, has
        // two, so `last` equals `second` and the line drops out. With one space `second` is npos,
        // which no position exceeds, and the line drops out as well.
        if (first == std::string::npos || last <= second) continue;
        names.push_back(line.substr(second + 1, last - second - 1));
    }
    return names;
}

struct SameRun {
    const char* name;
    // The test reads indices 0 to 6 without checking, so each case must give exactly seven values.
    // The first three go before the two file names and the other four after them.
    std::vector<std::string> nine;   // sigma k min, then doPreprocess doPostprocess sort isRgb
    std::vector<std::string> named;  // the options before INPUT OUTPUT
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. A failure then shows the case's name instead of a dump of the object's bytes.
void PrintTo(const SameRun& c, std::ostream* os) { *os << c.name; }

// `NamedForm` brings the folder and the runner, `WithParamInterface` brings `GetParam`. Each
// parameterised suite in these tests has a fixture class of its own, since the suite is named by
// the class and its cases are bound to that name.
class NamedFormSameBytes : public NamedForm, public ::testing::WithParamInterface<SameRun> {};

TEST_P(NamedFormSameBytes, AsTheNineArgumentFormWithTheSameValues) {
    const SameRun& c = GetParam();
    // The nine-argument form is positional: sigma, k, min, input, output, then the four switches.
    // The two forms write to different files, so neither run can pass by leaving the other's
    // picture in place.
    std::vector<std::string> nine = {c.nine[0], c.nine[1], c.nine[2], kRose,    File("nine.ppm"),
                                     c.nine[3], c.nine[4], c.nine[5], c.nine[6]};
    std::vector<std::string> named = c.named;
    named.push_back(kRose);
    named.push_back(File("named.ppm"));
    ProgramRun nineRun = Run(nine);
    ProgramRun namedRun = Run(named);
    // Both statuses are asserted before the pictures are read, so a failed run reports its own
    // message instead of a puzzling difference in bytes.
    ASSERT_EQ(nineRun.status, 0) << nineRun.err;
    ASSERT_EQ(namedRun.status, 0) << namedRun.err;
    EXPECT_EQ(ReadFile(File("named.ppm")), ReadFile(File("nine.ppm")));
    // The labels are compared without their times, which differ from run to run. Both forms must
    // go through the same stages in the same order, so a step switched off in one and not in the
    // other shows up here even if the picture happens to match.
    EXPECT_EQ(StageNames(namedRun.out), StageNames(nineRun.out));
    // With the stage lines on standard output, one line is left for standard error, the region
    // count. A second line would be a warning or an error that the run hid behind status 0.
    EXPECT_EQ(Lines(namedRun.err).size(), 1u) << namedRun.err;
}

// `Defaults` gives no options at all, so it ties the named form's defaults to 0.5, 500, 20, both
// steps on, csr and colour. The other cases mix `--k 300` with `--sort=csf`, so both spellings of
// an option's value are covered. The last argument turns a case into a test name, so the names
// must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, NamedFormSameBytes,
    ::testing::Values(SameRun{"Defaults", {"0.5", "500", "20", "1", "1", "csr", "1"}, {}},
                      SameRun{
                          "GrayComparisonSort",
                          {"0.8", "300", "10", "1", "1", "s", "0"},
                          {"--sigma", "0.8", "--k", "300", "--min", "10", "--sort", "s", "--gray"}},
                      SameRun{"NoStepsTruncatedBinsEqualsSigns",
                              {"0.5", "500", "20", "0", "0", "csf", "1"},
                              {"--no-smooth", "--no-merge", "--sort=csf", "--colour"}},
                      // Values that only the conversion to float decides: sigma and k are read as
                      // double and stored as float, min as a 32-bit integer.
                      SameRun{"FloatConversions",
                              {"0.30000001", "123.456789", "7", "1", "1", "csr", "1"},
                              {"--sigma=0.30000001", "--k=123.456789", "--min=7"}},
                      SameRun{"ExponentsAndSigns",
                              {"+2.5e-1", "1.5e3", "+0", "1", "0", "s", "0"},
                              {"--sigma", "+2.5e-1", "--k", "1.5e3", "--min", "+0", "--no-merge",
                               "--sort", "s", "--gray"}},
                      SameRun{"TinySigmaAndZeroK",
                              {"0.001", "0", "0", "1", "1", "csr", "1"},
                              {"--sigma", "0.001", "--k", "0", "--min", "0"}}),
    [](const ::testing::TestParamInfo<SameRun>& info) { return info.param.name; });

TEST_F(NamedForm, StandardInputAndOutputCarryTheSameBytes) {
    // The nine-argument run writes the reference picture first. Its status is asserted because the
    // byte comparison below means nothing without that file.
    ASSERT_EQ(Run({"0.5", "500", "20", kRose, File("nine.ppm"), "1", "1", "csr", "1"}).status, 0);
    ProgramSetup setup;
    // `kRose` has static storage, so the lambda can use it without capturing it. The file is put
    // on descriptor 0, where `-` as the input name is read from. Status 126 marks a failure to set
    // this up, apart from the 127 of a failed chdir.
    setup.beforeExec = [] {
        int in = ::open(kRose.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0) ::_exit(126);
    };
    ProgramRun run = Run({"-", "-"}, setup);
    EXPECT_EQ(run.status, 0) << run.err;
    // Standard output must be the picture and nothing else. One stage line among the bytes would
    // make the picture unreadable for the next program in a pipe, and this comparison would fail.
    EXPECT_EQ(run.out, ReadFile(File("nine.ppm")));
    // The stage lines moved to standard error, ahead of the region count.
    std::vector<std::string> lines = Lines(run.err);
    // Eight lines are the seven stages and the region count. The size is asserted because
    // `lines[7]` is read next.
    ASSERT_EQ(lines.size(), 8u) << run.err;
    // The 21 bytes compared are the width and height, `70 46 `, the 14-letter label and the space
    // after it. The time that follows varies and is left out. The label is matched letter for
    // letter as the program prints it.
    EXPECT_EQ(lines[0].compare(0, 21, "70 46 Inicialization "), 0) << run.err;
    EXPECT_EQ(lines[7].compare(0, 8, "tarvel: "), 0) << run.err;
}

TEST_F(NamedForm, QuietPrintsNothingAndStatisticsMayGoToStandardOutput) {
    // Both streams must be empty, so `--quiet` silences the region count on standard error as well
    // as the stage lines.
    ProgramRun quiet = Run({"--quiet", kRose, File("out.ppm")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    ProgramRun stats = Run({"--quiet", "--stats", "-", kRose, File("out.ppm")});
    EXPECT_EQ(stats.status, 0) << stats.err;
    // Just the start of the JSON is compared, enough to show that it opens on the first byte of
    // standard output with nothing printed ahead of it. The fixture worked out by hand checks a
    // whole statistics file.
    const std::string head = "{\n  \"width\": 70,\n  \"height\": 46,\n";
    EXPECT_EQ(stats.out.compare(0, head.size(), head), 0) << stats.out;
    // The same run without `--quiet`. Equal standard output means the stage lines gave way to the
    // statistics, and the seven labels found on standard error show that they moved there instead
    // of being lost.
    ProgramRun loud = Run({"--stats", "-", kRose, File("out.ppm")});
    EXPECT_EQ(loud.out, stats.out);
    EXPECT_EQ(StageNames(loud.err).size(), 7u) << loud.err;
}

// In `arguments` a word that is exactly IN or OUT stands for a real path. `line` is the message
// without its `tarvel: ` prefix and its line end, which the test adds.
struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string line;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class NamedFormRefuses : public NamedForm, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(NamedFormRefuses, WithItsStatusAndOneLineAndWritesNothing) {
    const OptionCase& c = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "IN"    ? kRose
                            : argument == "OUT" ? File("out.ppm")
                                                : argument);
    }
    // In the test's folder, so that a word taken for a file name would be written there.
    ProgramRun run = Run(arguments, InTheFolder());
    // Status, message and empty standard output are compared in full, so even a change of wording
    // in the program must be matched in the cases. Stage lines on standard output would show that
    // the run had begun before it refused.
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "tarvel: " + c.line + "\n");
    EXPECT_EQ(run.out, "");
    // A directory iterator gives its entries in no fixed order, and the set makes the comparison
    // independent of it. The two names left are the captured streams. Anything else would be an
    // output, a scratch file or a mistaken name that the refused run left behind.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"stderr.txt", "stdout.txt"}));
}

const std::string kNumber = "expected a finite decimal number of at least 0, such as 0.8 or 300";
// `kShortUsage` is built from this string. Objects at namespace scope are initialised from top to
// bottom within a source file, so this one has to stand above it.
const std::string kSeeHelp = "; see tarvel --help";
const std::string kColour =
    "expected a colour R,G,B of whole numbers 0 to 255, such as 255,255,255, or #rrggbb, such as "
    "#ffffff";
// The named form's short usage, after the line that says what is wrong with the file names.
const std::string kShortUsage = "\nusage: tarvel [options] INPUT OUTPUT" + kSeeHelp;

// Pairs of cases mark the borders. `--sigma --no-smooth` lacks a value, yet in `--sigma -0.5` the
// word is taken as the value and refused as a number. 1e39 fits a double but is past the largest
// float, about 3.4e38. 2147483648 is one more than a signed 32-bit integer holds. An empty value
// leaves a bare space in its message, `--k : `, and a leading blank is kept, so `--sigma  0.5` has
// two spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedFormRefuses,
    ::testing::Values(
        OptionCase{
            "UnknownOption", {"--kk", "300", "IN", "OUT"}, 1, "unknown option --kk" + kSeeHelp},
        // A word that begins with one "-" is an option too, wherever it stands, and is never
        // taken for a file name.
        OptionCase{
            "UnknownShortOption", {"-k", "300", "IN", "OUT"}, 1, "unknown option -k" + kSeeHelp},
        OptionCase{"UnknownShortOptionAfterInput", {"IN", "-q"}, 1, "unknown option -q" + kSeeHelp},
        OptionCase{"UnknownShortOptionWithValue",
                   {"IN", "-x=3", "OUT"},
                   1,
                   "unknown option -x" + kSeeHelp},
        OptionCase{
            "NegativeNumberWhereANameBelongs", {"-5", "IN"}, 1, "unknown option -5" + kSeeHelp},
        OptionCase{"ShortHelpWithValue", {"-h=1"}, 1, "option -h takes no value" + kSeeHelp},
        OptionCase{"DashNameAfterTheOptionsEnd",
                   {"--", "-dash.png"},
                   1,
                   "expected INPUT and OUTPUT, got 1 file name" + kShortUsage},
        OptionCase{"UnknownWithValue",
                   {"--colour=yes", "IN", "OUT"},
                   1,
                   "option --colour takes no value" + kSeeHelp},
        OptionCase{
            "MissingValueAtTheEnd", {"IN", "OUT", "--k"}, 1, "option --k needs a value" + kSeeHelp},
        OptionCase{"OptionWhereTheValueBelongs",
                   {"--sigma", "--no-smooth", "IN", "OUT"},
                   1,
                   "option --sigma needs a value" + kSeeHelp},
        OptionCase{"OneFileName",
                   {"--quiet", "IN"},
                   1,
                   "expected INPUT and OUTPUT, got 1 file name" + kShortUsage},
        OptionCase{"ThreeFileNames",
                   {"--quiet", "IN", "OUT", "third"},
                   1,
                   "expected INPUT and OUTPUT, got 3 file names" + kShortUsage},
        // Without an option, a list that does not begin with a number is the named form's too.
        OptionCase{"ForgottenOutput",
                   {"IN"},
                   1,
                   "expected INPUT and OUTPUT, got 1 file name" + kShortUsage},
        OptionCase{"ThreeFileNamesWithoutAnOption",
                   {"IN", "OUT", "third"},
                   1,
                   "expected INPUT and OUTPUT, got 3 file names" + kShortUsage},
        OptionCase{"OptionWithoutOutput",
                   {"--k", "300", "IN"},
                   1,
                   "expected INPUT and OUTPUT, got 1 file name" + kShortUsage},
        OptionCase{"DecimalComma", {"--sigma", "0,5", "IN", "OUT"}, 2, "--sigma 0,5: " + kNumber},
        OptionCase{"Word", {"--k", "abc", "IN", "OUT"}, 2, "--k abc: " + kNumber},
        OptionCase{"ExponentWithoutDigits", {"--k=1e", "IN", "OUT"}, 2, "--k 1e: " + kNumber},
        OptionCase{"Empty", {"--k=", "IN", "OUT"}, 2, "--k : " + kNumber},
        OptionCase{"Blank", {"--sigma", " 0.5", "IN", "OUT"}, 2, "--sigma  0.5: " + kNumber},
        OptionCase{"Nan", {"--sigma", "nan", "IN", "OUT"}, 2, "--sigma nan: " + kNumber},
        OptionCase{"Inf", {"--k", "inf", "IN", "OUT"}, 2, "--k inf: " + kNumber},
        OptionCase{"Overflow", {"--k", "1e39", "IN", "OUT"}, 2, "--k 1e39: " + kNumber},
        OptionCase{
            "NegativeSigma", {"--sigma", "-0.5", "IN", "OUT"}, 2, "--sigma -0.5: " + kNumber},
        OptionCase{"NegativeK", {"--k", "-1", "IN", "OUT"}, 2, "--k -1: " + kNumber},
        OptionCase{"FractionalMin",
                   {"--min", "2.5", "IN", "OUT"},
                   2,
                   "--min 2.5: expected a whole number from 0 to 2147483647"},
        OptionCase{"NegativeMin",
                   {"--min", "-1", "IN", "OUT"},
                   2,
                   "--min -1: expected a whole number from 0 to 2147483647"},
        OptionCase{"MinPast32Bits",
                   {"--min", "2147483648", "IN", "OUT"},
                   2,
                   "--min 2147483648: expected a whole number from 0 to 2147483647"},
        OptionCase{"NegativeThreads",
                   {"--threads", "-1", "IN", "OUT"},
                   2,
                   "--threads -1: expected a whole number from 0 to 2147483647"},
        OptionCase{"SortInCapitals",
                   {"--sort", "CSR", "IN", "OUT"},
                   2,
                   "--sort CSR: expected s, csr or csf"},
        OptionCase{"UnknownPaint",
                   {"--paint", "edges", "IN", "OUT"},
                   2,
                   "--paint edges: expected index, mean, boundaries or random"},
        OptionCase{"UnknownFormat",
                   {"--format", "gif", "IN", "OUT"},
                   2,
                   "--format gif: expected png, jpg, jpeg, tif, tiff, ppm or pnm"},
        OptionCase{"QualityAbove100",
                   {"--quality", "101", "IN", "OUT"},
                   2,
                   "--quality 101: expected a whole number from 1 to 100"},
        OptionCase{"QualityZero",
                   {"--quality", "0", "IN", "OUT"},
                   2,
                   "--quality 0: expected a whole number from 1 to 100"},
        OptionCase{"LabelBitsOf8",
                   {"--label-bits", "8", "IN", "OUT"},
                   2,
                   "--label-bits 8: expected 16 or 32"},
        OptionCase{"LabelMapExtension",
                   {"--labels", "labels.txt", "IN", "OUT"},
                   2,
                   "--labels labels.txt: a label map's name must end in .npy, .pgm, .png, .tif "
                   "or .tiff"},
        OptionCase{"ThirtyTwoBitPng",
                   {"--label-bits", "32", "--labels", "labels.png", "IN", "OUT"},
                   2,
                   "--labels labels.png: a .png label map has 16 bits a label; .tif has 16 or 32"},
        OptionCase{"SixteenBitNpy",
                   {"--label-bits", "16", "--labels", "labels.npy", "IN", "OUT"},
                   2,
                   "--labels labels.npy: a .npy label map has 32 bits a label; .tif has 16 or 32"},
        // Refused before the input is opened, so a missing input is not what it reports.
        OptionCase{"PictureExtensionWithoutAWriter",
                   {"missing.ppm", "out.xyz"},
                   1,
                   "out.xyz: no picture format ends in .xyz; name it .png, .jpg, .jpeg, .tif, "
                   ".tiff, .ppm or .pnm, or choose one with --format png|jpeg|tiff|ppm"},
        OptionCase{"StatisticsAndPictureOnStandardOutput",
                   {"--stats", "-", "IN", "-"},
                   2,
                   "--stats -: standard output already takes the picture"},
        OptionCase{"SigmaWithoutAMask",
                   {"--sigma", "1e9", "IN", "OUT"},
                   2,
                   "--sigma 1e9 cannot be used for smoothing"},
        OptionCase{"MissingInput",
                   {"--quiet", "missing.ppm", "OUT"},
                   2,
                   "missing.ppm: cannot open: No such file or directory"},
        OptionCase{"UnknownAlpha",
                   {"--alpha", "keep", "IN", "OUT"},
                   2,
                   "--alpha keep: expected drop or flatten"},
        OptionCase{"BackgroundOfTwoSamples",
                   {"--alpha", "flatten", "--background", "1,2", "IN", "OUT"},
                   2,
                   "--background 1,2: " + kColour},
        OptionCase{"BackgroundBeyond255",
                   {"--alpha", "flatten", "--background", "0,256,0", "IN", "OUT"},
                   2,
                   "--background 0,256,0: " + kColour},
        OptionCase{"BackgroundNotHex",
                   {"--alpha", "flatten", "--background", "#12345g", "IN", "OUT"},
                   2,
                   "--background #12345g: " + kColour},
        OptionCase{"BackgroundWithoutFlatten",
                   {"--background", "#ffffff", "IN", "OUT"},
                   1,
                   "--background is the colour --alpha flatten puts transparent pixels on; give "
                   "--alpha flatten with it" +
                       kSeeHelp}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// Unlike the refusals, these cases may succeed: the truncated input ends with status 0 and a
// warning. The name is passed as a full path, which is why the expected line has to name the
// folder through a placeholder.
struct NameCase {
    const char* name;
    std::string file;                    // the name under test, in the test's folder
    std::string content;                 // written to `file` first unless empty
    std::vector<std::string> arguments;  // "FILE" stands for the name, "IN" and "OUT" as above
    int status;
    // The one line on standard error, "{dir}" standing for the test's folder; it may hold one
    // "...", which stands for any text.
    std::string line;
};

// Prints the short case name, which also keeps the control bytes of `file` out of the test log.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NamedFormNames : public NamedForm, public ::testing::WithParamInterface<NameCase> {};

// A name's control bytes reach no message raw: the message stays one line, names the file as
// the escapes print it, and holds no control byte but its line end.
TEST_P(NamedFormNames, ArePrintedWithTheirControlBytesEscaped) {
    const NameCase& c = GetParam();
    const std::string path = File(c.file);
    // The file is created just for cases that bring content. The others need the name to be
    // missing, since the message about the missing file or folder is what carries the name.
    if (!c.content.empty()) WriteFile(path, c.content);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "FILE"  ? path
                            : argument == "IN"  ? kRose
                            : argument == "OUT" ? File("out.ppm")
                                                : argument);
    }
    const ProgramRun run = Run(arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    ASSERT_FALSE(run.err.empty());
    // The first line end must be the last byte, which proves two things at once: the message is
    // one line, and it does end its line. A raw newline from the name would be found earlier.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    for (std::size_t i = 0; i + 1 < run.err.size(); ++i) {
        // `char` may be signed, and then a byte of 0x80 or more would be negative and fail the
        // test against 0x20. The cast keeps bytes of UTF-8 names, which are allowed here, apart
        // from control bytes.
        const auto byte = static_cast<unsigned char>(run.err[i]);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << i << " of " << run.err;
    }
    std::string line = c.line + "\n";
    for (std::size_t at = line.find("{dir}"); at != std::string::npos; at = line.find("{dir}"))
        line.replace(at, 5, dir_.path().string());
    // The search runs after the folder has been filled in. Lines without a gap are compared whole,
    // so the looser check below is used just by a case whose message holds figures that can change
    // with the program.
    const std::size_t gap = line.find("...");
    if (gap == std::string::npos) {
        EXPECT_EQ(run.err, line);
    } else {
        const std::string end = line.substr(gap + 3);
        // `rfind` with position 0 looks at the start alone, so this asks whether the message
        // begins with the text before the gap.
        EXPECT_EQ(run.err.rfind(line.substr(0, gap), 0), 0u) << run.err;
        // Without this the subtraction in the next line would wrap for a message shorter than
        // `end`, and `substr` would throw instead of reporting the difference.
        ASSERT_GE(run.err.size(), end.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - end.size()), end) << run.err;
    }
}

// A PPM that ends inside its raster, for a warning that names it.
const std::string kTruncated = "P6\n4 2\n255\n" + std::string(9, '\x40');

// The escapes are those of C: `\n`, `\r` and `\t` by letter, others as three octal digits, so ESC
// is `\033`, BEL `\007` and DEL `\177`. A backslash is doubled: the file name `back\n.ppm`, with a
// real backslash and the letter n, prints as `back\\n.ppm` and cannot be mistaken for a name with
// a newline in it. The cases cover inputs, outputs, label maps, the scratch folder, a warning and
// the nine-argument form.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedFormNames,
    ::testing::Values(
        NameCase{"EscapeSequenceAndNewlineInAMissingInput",
                 "a\x1b[31m\nb.ppm",
                 "",
                 {"FILE", "OUT"},
                 2,
                 "tarvel: {dir}/a\\033[31m\\nb.ppm: cannot open: No such file or directory"},
        NameCase{"BackslashInAMissingInput",
                 "back\\n.ppm",
                 "",
                 {"--quiet", "FILE", "OUT"},
                 2,
                 "tarvel: {dir}/back\\\\n.ppm: cannot open: No such file or directory"},
        NameCase{"BellInAnOutputWithoutAFormat",
                 "o\a.xyz",
                 "",
                 {"IN", "FILE"},
                 1,
                 "tarvel: {dir}/o\\007.xyz: no picture format ends in .xyz; name it .png, .jpg, "
                 ".jpeg, .tif, .tiff, .ppm or .pnm, or choose one with --format png|jpeg|tiff|ppm"},
        NameCase{"CarriageReturnInAMissingFolder",
                 "no\rdir/out.ppm",
                 "",
                 {"IN", "FILE"},
                 3,
                 "tarvel: {dir}/no\\rdir/out.ppm: cannot create: No such file or directory"},
        NameCase{"TabInTwoOutputsThatAreOne",
                 "s\tx.png",
                 "",
                 {"--labels", "FILE", "IN", "FILE"},
                 1,
                 "tarvel: --labels {dir}/s\\tx.png and OUTPUT {dir}/s\\tx.png are the same file: "
                 "one output would replace the other"},
        NameCase{"DeleteInALabelMapOfNoFormat",
                 "labels\x7f.txt",
                 "",
                 {"--labels", "FILE", "IN", "OUT"},
                 2,
                 "tarvel: --labels {dir}/labels\\177.txt: a label map's name must end in .npy, "
                 ".pgm, .png, .tif or .tiff"},
        NameCase{"NewlineInATruncatedInput",
                 "t\nr.ppm",
                 kTruncated,
                 {"--quiet", "FILE", "OUT"},
                 0,
                 "tarvel: warning: {dir}/t\\nr.ppm: raster truncated: read 9 of 24 bytes"},
        NameCase{"EscapeInTheScratchFolderOfARunOutOfCore",
                 "s\x1bx",
                 "",
                 {"--quiet", "--memory", "20M", "--scratch", "FILE", kEarth, "OUT"},
                 4,
                 "tarvel: " + kEarth +
                     ": not enough memory: ...and {dir}/s\\033x: cannot create the scratch "
                     "folder: No such file or directory"},
        NameCase{"NewlineInTheNineArgumentForm",
                 "n\nl.ppm",
                 "",
                 {"0.5", "500", "20", "FILE", "OUT", "1", "1", "csr", "1"},
                 2,
                 "tarvel: {dir}/n\\nl.ppm: cannot open: No such file or directory"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(NamedForm, HelpAndVersionGoToStandardOutput) {
    ProgramRun help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Every option, each with its default, in --help and in the manual.
    const std::string manual = ReadFile(TARVEL_EXAMPLES "/../docs/tarvel.1");
    for (const char* option :
         {"--sigma", "--k", "--min", "--no-smooth", "--no-merge", "--sort", "--gray", "--colour",
          "--labels", "--paint", "--format", "--stats", "--quiet", "--threads", "--alpha",
          "--background", "--no-auto-orient", "--help", "--version"}) {
        // The two spaces before and the one after tie the match to an entry of the option list. A
        // mention inside a sentence, or an option that merely begins with the same letters, does
        // not count.
        EXPECT_NE(help.out.find("  "s + option + " "), std::string::npos) << option;
        std::string manualName;  // roff writes every hyphen of a name as "\-"
        // For example `--no-merge` is looked up in the manual as `\-\-no\-merge`. Searching for
        // the plain name would miss it.
        for (const char* c = option; *c != '\0'; ++c)
            manualName += *c == '-' ? "\\-"s : std::string(1, *c);
        EXPECT_NE(manual.find(manualName), std::string::npos) << option;
    }
    for (const char* fallback :
         {"(default 0.5)", "(default 500)", "(default 20)", "(default csr)", "(default index)"}) {
        // The fallbacks are matched as literal text, so changing a default means changing the help
        // text and this list as well as the program.
        EXPECT_NE(help.out.find(fallback), std::string::npos) << fallback;
    }
    // --help wins over everything after it.
    EXPECT_EQ(Run({"--help", "--bogus"}).out, help.out);
    ProgramRun version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Just the program's name is fixed. The version after it may change without touching the test,
    // as long as the answer stays on one line.
    EXPECT_EQ(version.out.compare(0, 7, "tarvel "), 0);
    EXPECT_EQ(Lines(version.out).size(), 1u);
    // The one-letter spellings.
    ProgramRun shortHelp = Run({"-h"});
    EXPECT_EQ(shortHelp.status, 0);
    EXPECT_EQ(shortHelp.out, help.out);
    ProgramRun shortVersion = Run({"-V"});
    EXPECT_EQ(shortVersion.status, 0);
    EXPECT_EQ(shortVersion.out, version.out);
}

TEST_F(NamedForm, NoArgumentsPrintTheShortUsageAndWhereToReadMore) {
    ProgramRun run = Run({});
    // A call without arguments counts as a mistake, so it ends with status 1 and the usage goes to
    // standard error. Asked for through `--help`, the text goes to standard output with status 0.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "usage: tarvel [options] INPUT OUTPUT\n"
              "Segments the image INPUT into regions and writes OUTPUT, a picture of them.\n"
              "Every option is in tarvel --help, the whole manual in man tarvel.\n");
    // Its summary is the one --help opens with.
    EXPECT_EQ(Lines(Run({"--help"}).out)[1], Lines(run.err)[1]);
}

TEST_F(NamedForm, DoubleDashEndsTheOptions) {
    WriteFile(File("--in.ppm"), ReadFile(kRose));
    // `File` puts the folder in front, so these arguments do not begin with a dash themselves.
    // This run shows that `--` is dropped and not counted as a third file name; the relative names
    // further down test the dashes.
    ProgramRun run = Run({"--quiet", "--", File("--in.ppm"), File("out.ppm")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(PathExists(File("out.ppm")));
    // Names that begin with one "-", as the program sees them in its working folder.
    WriteFile(File("-dash.ppm"), ReadFile(kRose));
    // The run has to start in the test's folder, because prefixing the names with a path would
    // hide their dashes. Equal pictures show that both words were taken as file names, one to read
    // and one to write.
    ProgramRun dashed = Run({"--quiet", "--", "-dash.ppm", "-out.ppm"}, InTheFolder());
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(ReadFile(File("-out.ppm")), ReadFile(File("out.ppm")));
}

// A 4 x 2 picture of two flat-ish halves that k 10 keeps apart and joins within:
//   left (10,20,30) (12,20,30) / (10,20,31) (11,20,30), right (200,100,50) (200,101,50) /
//   (201,100,50) (200,100,50).
const std::string kHalves =
    "P6\n4 2\n255\n"
    "\x0a\x14\x1e\x0c\x14\x1e\xc8\x64\x32\xc8\x65\x32"
    "\x0a\x14\x1f\x0b\x14\x1e\xc9\x64\x32\xc8\x64\x32"s;
// Smoothing is off so that the pixels reach the segmentation as written, which is what makes the
// result workable by hand. Merging is off because each half has 4 pixels, fewer than the default
// min of 20.
const std::vector<std::string> kHalvesOptions = {"--quiet", "--no-smooth", "--no-merge", "--sort",
                                                 "s",       "--k",         "10"};

// The casts are needed because braces do not allow narrowing from int to char. Where char is
// signed a value such as 200 is stored as a negative one, but the byte is the same and the
// comparison of strings holds.
std::string Rgb(int r, int g, int b) {
    return std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
}

TEST_F(NamedForm, MeanBoundariesAndStatisticsOfAFixtureWorkedOutByHand) {
    WriteFile(File("halves.ppm"), kHalves);
    // Runs the fixture with extra options, which go ahead of the two file names, and returns the
    // raster without the 11 bytes of `P6\n4 2\n255\n`. The status is checked with EXPECT because
    // googletest's ASSERT macros return without a value and cannot be used in a lambda that
    // returns one.
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments = kHalvesOptions;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(File("halves.ppm"));
        arguments.push_back(File("out.ppm"));
        ProgramRun result = Run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        return ReadFile(File("out.ppm")).substr(11);
    };
    // Left: red (10 + 12 + 10 + 11) / 4 = 10.75 rounds to 11, blue 121 / 4 to 30; right: 801 / 4
    // and 401 / 4 round down.
    const std::string left = Rgb(11, 20, 30);
    const std::string right = Rgb(200, 100, 50);
    // The raster runs row by row, so each row is two pixels of the left mean and two of the right,
    // and the pair comes twice.
    EXPECT_EQ(run({"--paint", "mean", "--stats", File("stats.json")}),
              left + left + right + right + left + left + right + right);
    // The whole file is compared. The box is inclusive: the left half is two pixels wide and runs
    // from 0 to 1. The parameters report sigma 0.5 and min 20 even though both steps are off, and
    // the means are the rounded ones that the picture shows.
    EXPECT_EQ(ReadFile(File("stats.json")),
              "{\n  \"width\": 4,\n  \"height\": 2,\n"
              "  \"parameters\": {\"sigma\": 0.5, \"k\": 10, \"min\": 20, \"smooth\": false, "
              "\"merge\": false, \"sort\": \"s\", \"colour\": true},\n"
              "  \"region_count\": 2,\n  \"regions\": [\n"
              "    {\"label\": 0, \"size\": 4, \"bbox\": {\"left\": 0, \"top\": 0, \"right\": 1, "
              "\"bottom\": 1}, \"mean\": [11, 20, 30]},\n"
              "    {\"label\": 1, \"size\": 4, \"bbox\": {\"left\": 2, \"top\": 0, \"right\": 3, "
              "\"bottom\": 1}, \"mean\": [200, 100, 50]}\n  ]\n}\n");
    // The two middle columns touch the other half; the outer ones keep the input.
    const std::string red = Rgb(255, 0, 0);
    // With the 11-byte header and three bytes a pixel, offset 11 is the first pixel of the top row
    // and 20 its fourth. 23 and 32 are the same two pixels of the bottom row.
    EXPECT_EQ(run({"--paint", "boundaries"}), kHalves.substr(11, 3) + red + red +
                                                  kHalves.substr(20, 3) + kHalves.substr(23, 3) +
                                                  red + red + kHalves.substr(32, 3));
    // Each half in the display colour of its label, 0 on the left and 1 on the right.
    uint8_t colours[2][3];
    // The colours come from the function itself, not from copied numbers, so the test fixes which
    // label each half gets and leaves the choice of colours free.
    LabelColour(0, colours[0]);
    LabelColour(1, colours[1]);
    const std::string first(colours[0], colours[0] + 3);
    const std::string second(colours[1], colours[1] + 3);
    EXPECT_EQ(run({"--paint", "random"}),
              first + first + second + second + first + first + second + second);
}

// The labels of a P5 label map of maximum value 65535.
std::vector<int32_t> PgmLabels(const std::string& file, int32_t width, int32_t height) {
    // The header is rebuilt from the expected size and compared byte for byte, so a comment or
    // other spacing in the file would fail. As this function returns a value it uses EXPECT, and
    // callers check the number of labels themselves before indexing.
    const std::string header =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
    EXPECT_EQ(file.compare(0, header.size(), header), 0);
    EXPECT_EQ(file.size(), header.size() + 2u * width * height);
    std::vector<int32_t> labels;
    for (std::size_t at = header.size(); at + 1 < file.size(); at += 2) {
        // Two-byte PGM samples have the high byte first: 0x01 0x2c is 1 * 256 + 44 = 300. The
        // casts keep a byte of 0x80 or more from counting as negative.
        labels.push_back(static_cast<uint8_t>(file[at]) * 256 + static_cast<uint8_t>(file[at + 1]));
    }
    return labels;
}

// Label maps of the photograph: numbered by first appearance, one painted index colour per label,
// each label's pixels one 8-connected region, and as many labels as the run counts regions.
TEST_F(NamedForm, LabelMapsNumberTheRegionsOfThePaintedPicture) {
    ProgramRun run = Run({"--k", "300", "--labels", File("labels.pgm"), "--stats",
                          File("stats.json"), kEarth, File("index.ppm")});
    ASSERT_EQ(run.status, 0) << run.err;
    const int32_t width = 1024;
    const int32_t height = 512;
    std::vector<int32_t> labels = PgmLabels(ReadFile(File("labels.pgm")), width, height);
    // Asserted because the loops below use positions in `labels` to index the painted raster and
    // the neighbours of a pixel.
    ASSERT_EQ(labels.size(), static_cast<std::size_t>(width) * height);
    const std::string painted =
        ReadFile(File("index.ppm")).substr(16);  // after "P6\n1024 512\n255\n"
    // `next` is the lowest label not yet seen. A pixel may carry a label below it or exactly it,
    // which then moves it up. The row 0 0 1 0 2 passes; in 0 0 2 the label 2 is above `next`,
    // which is 1, and fails. After the loop `next` is the number of labels, with no gaps between
    // them.
    int32_t next = 0;
    std::map<int32_t, std::string> colourOf;
    for (std::size_t p = 0; p < labels.size(); ++p) {
        ASSERT_LE(labels[p], next) << "pixel " << p;
        if (labels[p] == next) ++next;
        // `emplace` stores a colour just for a label's first pixel and otherwise returns the one
        // stored, so each later pixel is compared with the first. The reverse is not asked: two
        // labels may share a colour.
        auto found = colourOf.emplace(labels[p], painted.substr(3 * p, 3));
        ASSERT_EQ(found.first->second, painted.substr(3 * p, 3)) << "pixel " << p;
    }
    // Flooding over 8-neighbours of the same label finds exactly one piece per label.
    std::vector<bool> reached(labels.size(), false);
    int32_t pieces = 0;
    for (std::size_t start = 0; start < labels.size(); ++start) {
        if (reached[start]) continue;
        ++pieces;
        // A stack on the heap instead of recursion, since one region could cover up to 1024 * 512
        // = 524288 pixels and recursion that deep could exhaust the call stack.
        std::vector<std::size_t> stack = {start};
        reached[start] = true;
        while (!stack.empty()) {
            const std::size_t p = stack.back();
            stack.pop_back();
            const int32_t x = static_cast<int32_t>(p % width);
            const int32_t y = static_cast<int32_t>(p / width);
            // The limits keep the neighbours inside the picture. Without them a step left from
            // column 0 would land on the last pixel of the row above and could join pieces that do
            // not touch.
            for (int32_t ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
                for (int32_t nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                    const std::size_t q = static_cast<std::size_t>(ny) * width + nx;
                    if (!reached[q] && labels[q] == labels[p]) {
                        // Marked when pushed and not when popped, so a pixel reached from several
                        // neighbours enters the stack once.
                        reached[q] = true;
                        stack.push_back(q);
                    }
                }
            }
        }
    }
    // There cannot be fewer pieces than labels, as a piece holds a single label. One more piece
    // than `next` means that some label is split into two parts that do not touch.
    EXPECT_EQ(pieces, next);
    // The comma closes the number: without it a count of 12 would also be found in 123. The line
    // on standard error is closed in the same way by the words around it.
    EXPECT_NE(ReadFile(File("stats.json")).find("\"region_count\": " + std::to_string(next) + ","),
              std::string::npos);
    EXPECT_NE(run.err.find("tarvel: " + std::to_string(next) + " regions\n"), std::string::npos);
}

TEST_F(NamedForm, NpyLabelMapLoadsInNumPyWithTheLabelsOfThePgm) {
    // Importing numpy tells whether both the interpreter and the module are there. A machine
    // without them skips the test instead of failing it.
    if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
        GTEST_SKIP() << "NumPy is not installed";
    }
    ASSERT_EQ(Run({"--quiet", "--labels", File("labels.npy"), kRose, File("a.ppm")}).status, 0);
    ASSERT_EQ(Run({"--quiet", "--labels", File("labels.pgm"), kRose, File("b.ppm")}).status, 0);
    // The script reads the PGM as big-endian 16-bit numbers and the .npy through NumPy's own
    // loader. The shape is rows first, 46 by 70. Requiring a largest label above 0 stops two maps
    // of nothing but zeros from passing as equal. The doubled backslashes leave `\n` for Python to
    // interpret.
    const std::string script =
        "import numpy, sys\n"
        "a = numpy.load(sys.argv[1])\n"
        "pgm = open(sys.argv[2], 'rb').read()\n"
        "b = numpy.frombuffer(pgm[len(b'P5\\n70 46\\n65535\\n'):], '>u2').reshape(46, 70)\n"
        "ok = a.dtype == numpy.int32 and a.shape == (46, 70) and a.flags.c_contiguous\n"
        "sys.exit(0 if ok and (a == b).all() and a.max() > 0 else 1)\n";
    WriteFile(File("check.py"), script);
    EXPECT_EQ(std::system(("/usr/bin/python3 " + File("check.py") + " " + File("labels.npy") + " " +
                           File("labels.pgm"))
                              .c_str()),
              0);
}

// 300 x 300 pixels of noise, each pixel its own region with k 0 and nothing merged.
std::string NoisePpm() {
    std::string raster(300 * 300 * 3, '\0');
    // A fixed start gives the same picture on each run, and unsigned arithmetic wraps modulo 2^32
    // by definition, so it is also the same on each platform. The 90000 pixels leave ample room
    // above the 65535 labels that the tests need to exceed.
    uint32_t state = 12345;
    for (char& sample : raster) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods
        // and would give a pattern instead of noise.
        sample = static_cast<char>(state >> 24);
    }
    return "P6\n300 300\n255\n" + raster;
}

TEST_F(NamedForm, SixteenBitLabelMapsRefuseMoreThan65535RegionsAfterTheOtherOutputs) {
    WriteFile(File("noise.ppm"), NoisePpm());
    const std::vector<std::string> options = {
        "--k", "0", "--no-merge", "--no-smooth", "--quiet", "--stats", File("stats.json")};
    // The three formats that can hold 16-bit labels. The bits are asked for outright because a
    // .tif map can also have 32, in which case nothing would be refused.
    for (const char* name : {"labels.pgm", "labels.png", "labels.tif"}) {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"--label-bits", "16", "--labels", File(name),
                                           File("noise.ppm"), File("out.ppm")});
        ProgramRun run = Run(arguments);
        EXPECT_EQ(run.status, 3);
        const std::string prefix = "tarvel: " + File(name) + ": ";
        const std::string suffix =
            " regions do not fit a 16-bit label map (at most 65535): use .npy or 32-bit .tif\n";
        // The length check makes sure that at least one character stands between prefix and
        // suffix, where the count is read next.
        ASSERT_GT(run.err.size(), prefix.size() + suffix.size()) << run.err;
        EXPECT_EQ(run.err.compare(0, prefix.size(), prefix), 0) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - suffix.size()), suffix) << run.err;
        // `atoi` stops at the space after the digits. The number is taken from the message because
        // the exact count depends on the noise; it only has to exceed 65535 and agree with the
        // statistics.
        const int count = std::atoi(run.err.c_str() + prefix.size());
        EXPECT_GT(count, 65535) << run.err;
        // The refused map must not exist at all, not even as an empty file, while the picture and
        // the statistics are complete. The picture's size is the 15 bytes of `P6\n300 300\n255\n`
        // plus 270000 samples.
        EXPECT_FALSE(PathExists(File(name)));
        EXPECT_EQ(ReadFile(File("out.ppm")).size(), 15u + 300 * 300 * 3);
        EXPECT_NE(ReadFile(File("stats.json")).find("\"region_count\": " + std::to_string(count)),
                  std::string::npos);
    }
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(),
                     {"--labels", File("labels.npy"), File("noise.ppm"), File("out.ppm")});
    EXPECT_EQ(Run(arguments).status, 0);
    // A 128-byte header and four bytes a label make 360128 bytes. The same options with a .npy map
    // succeed, so the regions themselves were not what was refused.
    EXPECT_EQ(ReadFile(File("labels.npy")).size(), 128u + 300 * 300 * 4);
}

TEST_F(NamedForm, ThirtyTwoBitTiffLabelMapHoldsMoreThan65535RegionsAsTheNpyDoes) {
    WriteFile(File("noise.ppm"), NoisePpm());
    // No `--label-bits` is given for either file. The .tif is later found to have 32 bits, so that
    // is the width it gets when nothing is asked.
    for (const char* name : {"labels.npy", "labels.tif"}) {
        ASSERT_EQ(Run({"--k", "0", "--no-merge", "--no-smooth", "--quiet", "--labels", File(name),
                       File("noise.ppm"), File("out.ppm")})
                      .status,
                  0)
            << name;
    }
    const std::string npy = ReadFile(File("labels.npy"));
    ASSERT_EQ(npy.size(), 128u + 300 * 300 * 4);
    std::vector<uint32_t> expected(300 * 300);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The .npy data is little-endian, so the bytes are taken from the last to the first: 10 27
        // 00 00 becomes 0x2710, which is 10000. Each value starts at 0 from the vector's
        // constructor.
        for (int b = 3; b >= 0; --b) {
            expected[i] = expected[i] << 8 | static_cast<uint8_t>(npy[128 + 4 * i + b]);
        }
    }
    int bits = 0;
    std::vector<uint32_t> labels = DecodeTiffGray(ReadFile(File("labels.tif")), &bits);
    EXPECT_EQ(bits, 32);
    // Shows that the map really holds labels past 16 bits. Without this the comparison would prove
    // nothing about the width.
    EXPECT_GT(*std::max_element(labels.begin(), labels.end()), 65535u);
    EXPECT_EQ(labels, expected);
}

TEST_F(NamedForm, UnwritableOutputsEndWithStatus3AndLeaveNoFile) {
    const std::string missing = File("missing/out.ppm");
    ProgramRun picture = Run({"--quiet", kRose, missing});
    EXPECT_EQ(picture.status, 3);
    EXPECT_EQ(picture.err, "tarvel: " + missing + ": cannot create: No such file or directory\n");
    ProgramRun full = Run({"--quiet", "--labels", "/dev/full.npy", kRose, "/dev/full"});
    EXPECT_EQ(full.status, 3);
    EXPECT_EQ(full.err, "tarvel: /dev/full: cannot write: No space left on device\n");
    // A label map or statistics file that cannot be created stops the run before it starts.
    const std::string missingLabels = File("missing/labels.npy");
    ProgramRun labels = Run({"--labels", missingLabels, kRose, File("out.ppm")});
    EXPECT_EQ(labels.status, 3);
    EXPECT_EQ(labels.err,
              "tarvel: " + missingLabels + ": cannot create: No such file or directory\n");
    // No `--quiet` was given, so the empty standard output shows that not one stage had run when
    // the label map's folder was found missing. A long segmentation is not wasted on an output
    // that cannot be created.
    EXPECT_EQ(labels.out, "");
    EXPECT_FALSE(PathExists(File("out.ppm")));
    // /dev/full can be opened, but writing to it fails with ENOSPC. Because standard output is
    // buffered, such an error may show up as late as the final flush, so a program that ignores
    // the flush's result would end with status 0 here.
    ProgramSetup toFull;
    toFull.standardOutput = Stdout::DevFull;
    // The picture, the help and the version each write to standard output. The first list names
    // its type because the element type is deduced from it; the bare braces after it could not
    // supply one.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--quiet", kRose, "-"}, {"--help"}, {"--version"}}) {
        ProgramRun out = Run(arguments, toFull);
        EXPECT_EQ(out.status, 3) << arguments[0];
        EXPECT_EQ(out.err, "tarvel: standard output: cannot write: No space left on device\n")
            << arguments[0];
    }
}

// PNG and JPEG inputs segment exactly as their pixels converted to PNM by netpbm do, in colour
// and, for a gray input, in gray.
TEST_F(NamedForm, PngAndJpegInputsGiveTheBytesOfTheirPnmForms) {
    const std::string fixtures = TARVEL_FIXTURES;
    // Each JPEG has a PNM made from its own decoded pixels, as lossy coding changes them and
    // `kRose` would no longer match. The PNG is lossless and can be compared with `kRose` itself.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {fixtures + "/rose.png", kRose},
        {fixtures + "/rose.jpg", fixtures + "/rose_jpeg.ppm"},
        {fixtures + "/rose_gray.jpg", fixtures + "/rose_gray_jpeg.pgm"}};
    for (const auto& [coded, pnm] : pairs) {
        // The two paintings catch different faults: `mean` is computed from the pixel values,
        // while `index` depends on how the regions are numbered.
        for (const char* paint : {"index", "mean"}) {
            ASSERT_EQ(Run({"--quiet", "--paint", paint, coded, File("coded.ppm")}).status, 0)
                << coded;
            ASSERT_EQ(Run({"--quiet", "--paint", paint, pnm, File("pnm.ppm")}).status, 0) << pnm;
            EXPECT_EQ(ReadFile(File("coded.ppm")), ReadFile(File("pnm.ppm")))
                << coded << " " << paint;
        }
    }
}

struct PictureCase {
    const char* name;
    std::vector<std::string> options;
    const char* output;
    // Compared up to the string's terminating zero, so it must not hold a zero byte itself. `II*`
    // therefore stops short of the fourth byte of a little-endian TIFF's signature, which is zero.
    const char* magic;  // the written file's first bytes
    bool lossy;         // JPEG: near the PPM's pixels, else equal
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class NamedFormPicture : public NamedForm, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(NamedFormPicture, IsWrittenInTheFormatItsNameOrFormatSays) {
    const PictureCase& c = GetParam();
    std::vector<std::string> arguments = {"--quiet"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {kRose, File(c.output)});
    ASSERT_EQ(Run(arguments).status, 0);
    // The reference is written without the case's options, so it is the same plain PPM for each
    // case and the picture under test has to decode to its pixels.
    ASSERT_EQ(Run({"--quiet", kRose, File("reference.ppm")}).status, 0);
    const std::string written = ReadFile(File(c.output));
    EXPECT_EQ(written.substr(0, std::strlen(c.magic)), c.magic);
    const std::string expected = ReadFile(File("reference.ppm")).substr(13);  // after the header
    DecodedImage picture = DecodeImage(File(c.output), nullptr);
    ASSERT_TRUE(picture.colour);
    // Asserted before the samples are copied, because the next line reads as many bytes as the
    // reference holds: 70 * 46 * 3 = 9660.
    ASSERT_EQ(picture.width() * picture.height() * 3, static_cast<int>(expected.size()));
    const std::string samples(reinterpret_cast<const char*>(picture.samples()), expected.size());
    if (!c.lossy) {
        EXPECT_EQ(samples, expected);
        return;
    }
    // At quality 95 the rose's painted picture comes back about 1.7 off on average; with
    // subsampled chroma it would be over 6, and other regions or colours tens.
    double error = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The casts give values from 0 to 255 even where char is signed; the difference of two
        // such bytes is taken as int and can be negative before `abs`.
        error += std::abs(static_cast<uint8_t>(samples[i]) - static_cast<uint8_t>(expected[i]));
    }
    EXPECT_LT(error / static_cast<double>(expected.size()), 3.0);
}

// The extension chooses the format in any letter case, a name without one gets a PPM, and
// `--format` overrides both. `FormatTiffOverTheName` leaves TIFF bytes in out.png, and the test
// decodes them again, so it also relies on the reader going by content and not by name.
INSTANTIATE_TEST_SUITE_P(
    Names, NamedFormPicture,
    ::testing::Values(
        PictureCase{"Png", {}, "out.png", "\x89PNG", false},
        PictureCase{"Tif", {}, "out.tif", "II*", false},
        PictureCase{"TiffInCapitals", {}, "out.TIFF", "II*", false},
        PictureCase{"Jpg", {}, "out.jpg", "\xff\xd8\xff", true},
        PictureCase{"JpegInCapitals", {}, "out.JPEG", "\xff\xd8\xff", true},
        PictureCase{"Pnm", {}, "out.pnm", "P6\n", false},
        PictureCase{"NoExtension", {}, "picture", "P6\n", false},
        PictureCase{"FormatPpmForAnyName", {"--format", "ppm"}, "out.xyz", "P6\n", false},
        PictureCase{"FormatTiffOverTheName", {"--format", "tiff"}, "out.png", "II*", false},
        PictureCase{"FormatJpegOverTheName", {"--format", "jpeg"}, "out.ppm", "\xff\xd8\xff", true},
        // --format takes every name an extension has, in any letter case as the names do.
        PictureCase{"FormatJpg", {"--format", "jpg"}, "out.ppm", "\xff\xd8\xff", true},
        PictureCase{"FormatTif", {"--format=tif"}, "out.png", "II*", false},
        PictureCase{"FormatPnm", {"--format", "pnm"}, "out.png", "P6\n", false},
        PictureCase{"FormatPngInCapitals", {"--format", "PNG"}, "out.tif", "\x89PNG", false}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

TEST_F(NamedForm, JpegQualityReachesTheWriter) {
    // The boundaries picture keeps the photograph's pixels between the lines, so it has the fine
    // detail whose coding depends on the quality.
    ASSERT_EQ(Run({"--quiet", "--paint", "boundaries", kEarth, File("default.jpg")}).status, 0);
    ASSERT_EQ(
        Run({"--quiet", "--paint", "boundaries", "--quality", "95", kEarth, File("95.jpg")}).status,
        0);
    ASSERT_EQ(
        Run({"--quiet", "--paint", "boundaries", "--quality", "40", kEarth, File("40.jpg")}).status,
        0);
    // Equal files tie the default quality to 95. The next check asks for less than half the size
    // at 40, a margin too wide to come from anything but the setting.
    EXPECT_EQ(ReadFile(File("default.jpg")), ReadFile(File("95.jpg")));
    EXPECT_LT(ReadFile(File("40.jpg")).size() * 2, ReadFile(File("95.jpg")).size());
}

TEST_F(NamedForm, PngOutputsHoldThePictureAndSixteenBitLabels) {
    ASSERT_EQ(Run({"--quiet", "--labels", File("labels.png"), kRose, File("out.png")}).status, 0);
    ASSERT_EQ(Run({"--quiet", "--format", "png", kRose, File("picture.ppm")}).status, 0);
    ASSERT_EQ(Run({"--quiet", kRose, File("out.ppm")}).status, 0);
    // Two things at once: `--format png` writes PNG bytes under a .ppm name, and writing a label
    // map in the same run does not change the picture by a byte.
    EXPECT_EQ(ReadFile(File("picture.ppm")), ReadFile(File("out.png")));
    DecodedImage png = DecodeImage(File("out.png"), nullptr);
    DecodedImage ppm = DecodeImage(File("out.ppm"), nullptr);
    ASSERT_TRUE(png.colour);
    EXPECT_EQ(std::string(png.rgb->data, png.rgb->data + 70 * 46 * 3),
              std::string(ppm.rgb->data, ppm.rgb->data + 70 * 46 * 3));
    // The header chunk: 16-bit samples, colour type 0 (gray).
    const std::string labels = ReadFile(File("labels.png"));
    // A PNG starts with 8 signature bytes, then the length and type of the header chunk, 4 bytes
    // each, then width and height, 4 bytes each. The bit depth is therefore at 8 + 8 + 8 = 24 and
    // the colour type at 25.
    ASSERT_GT(labels.size(), 26u);
    EXPECT_EQ(labels.substr(0, 8), "\x89PNG\r\n\x1a\n"s);
    EXPECT_EQ(labels[24], 16);
    EXPECT_EQ(labels[25], 0);
}

TEST_F(NamedForm, GrayInputIsSegmentedAndPaintedInGrayUnlessColourIsAsked) {
    const std::string gray = std::string(TARVEL_FIXTURES) + "/rose_gray_jpeg.pgm";
    // Neither `--gray` nor `--colour` is given, so the choice comes from the input. The statistics
    // report which one was made.
    ProgramRun byDefault = Run({"--quiet", "--paint", "mean", "--stats", "-", gray, File("g.ppm")});
    ASSERT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_NE(byDefault.out.find("\"colour\": false}"), std::string::npos) << byDefault.out;
    const std::string picture = ReadFile(File("g.ppm")).substr(13);  // after "P6\n70 46\n255\n"
    ASSERT_EQ(picture.size(), 70u * 46 * 3);
    for (std::size_t p = 0; p < picture.size(); p += 3) {
        // The output is still a P6 file with three samples a pixel; gray shows in the three being
        // equal. ASSERT stops at the first pixel that differs instead of reporting thousands.
        ASSERT_TRUE(picture[p] == picture[p + 1] && picture[p] == picture[p + 2])
            << "pixel " << p / 3;
    }
    ProgramRun colour = Run({"--quiet", "--colour", "--stats", "-", gray, File("c.ppm")});
    ASSERT_EQ(colour.status, 0) << colour.err;
    EXPECT_NE(colour.out.find("\"colour\": true}"), std::string::npos) << colour.out;
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// Three pixels with alpha 128, 0 and 255, and what flattening them onto 200,100,50 gives (the
// reader's tests work the values out).
const std::string kRgba = "\xff\x00\x64\x80\x0a\x14\x1e\x00\x07\x08\x09\xff"s;
// Worked out per sample as (colour * alpha + background * (255 - alpha)) / 255, rounded. The first
// pixel's red is (255 * 128 + 200 * 127) / 255 = 227.6, so 228 or 0xe4; green is 49.8, so 50; blue
// is 75.1, so 75. Alpha 0 gives the background itself and alpha 255 leaves 7, 8, 9 as stored.
const std::string kRgbaFlattened = "\xe4\x32\x4b\xc8\x64\x32\x07\x08\x09"s;

// `row` must hold 12 bytes, three pixels of four samples. It is a std::string so that zero samples
// count as data; a plain C string would end at the first of them.
PngFixture RgbaPng(const std::string& row) {
    PngFixture png;
    png.width = 3;
    png.height = 1;
    png.colourType = 6;  // RGB with alpha
    png.rows = {row};
    return png;
}

// A 4 x 2 page with 8-bit samples. Despite the name it also makes RGB pages: photometric 1 is gray
// and 2 is RGB. `extraTypes` has one entry for each sample beyond the colour ones, so 5 samples
// need four entries with gray and two with RGB. In TIFF, type 0 is unspecified and 2 is alpha not
// multiplied into the colours.
TiffFixture GrayTiffPage(int samples, int photometric, std::vector<uint16_t> extraTypes) {
    TiffFixture page = TiffTestPage(4, 2, 8, samples, photometric, 1, false, 0, 0);
    page.extraTypes = std::move(extraTypes);
    return page;
}

// `file` holds the bytes of the picture, not its name; the test writes them out. An empty `notes`
// means that standard error must stay empty.
struct WarningCase {
    const char* name;
    std::string file;
    std::vector<std::string> options;
    std::vector<std::string> notes;  // each warning line after "tarvel: warning: FILE: "
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

// Used by the table below, which is built during static initialisation, so this string and `kRgba`
// have to be defined above it.
const std::string kDropped = "alpha is not fully opaque: dropped, the colours kept as stored";

// The pictures are encoded when the test program starts, before any test runs. The opaque PNG has
// an alpha channel with 255 throughout and gives no warning, so it is the values that count and
// not the channel. Flattening without a background uses black. Where two notes are expected their
// order matters, pages before bands and bands before alpha.
const WarningCase kWarningCases[] = {
    {"TransparentPngDropped", EncodePng(RgbaPng(kRgba)), {}, {kDropped}},
    {"TransparentPngFlattened",
     EncodePng(RgbaPng(kRgba)),
     {"--alpha", "flatten", "--background", "#ffffff"},
     {"alpha is not fully opaque: flattened onto 255,255,255"}},
    {"TransparentPngFlattenedOntoBlack",
     EncodePng(RgbaPng(kRgba)),
     {"--alpha", "flatten"},
     {"alpha is not fully opaque: flattened onto 0,0,0"}},
    {"OpaquePng", EncodePng(RgbaPng("\xff\x00\x64\xff\x0a\x14\x1e\xff\x07\x08\x09\xff"s)), {}, {}},
    {"PlainTiff", EncodeTiff({GrayTiffPage(3, 2, {})}), {}, {}},
    {"ThreePageTiff",
     EncodeTiff({GrayTiffPage(1, 1, {}), GrayTiffPage(1, 1, {}), GrayTiffPage(1, 1, {})}),
     {},
     {"3 pages; read page 1"}},
    {"FiveBandTiff", EncodeTiff({GrayTiffPage(5, 1, {0, 0, 0, 0})}), {}, {"5 bands; read band 1"}},
    {"RgbAndAnExtraBandTiff",
     EncodeTiff({GrayTiffPage(4, 2, {0})}),
     {},
     {"4 bands; read bands 1-3 as RGB"}},
    // TiffTestPage's samples run down from the largest, so some alpha is below it.
    {"RgbaAndAnExtraBandTiff",
     EncodeTiff({GrayTiffPage(5, 2, {2, 0})}),
     {},
     {"5 bands; read bands 1-3 as RGB, band 4 as alpha", kDropped}},
    {"TwoPagesOfTwoBands",
     EncodeTiff({GrayTiffPage(2, 1, {0}), GrayTiffPage(1, 1, {})}),
     {},
     {"2 pages; read page 1", "2 bands; read band 1"}},
};

class NamedFormWarns : public NamedForm, public ::testing::WithParamInterface<WarningCase> {};

// Whatever the reader leaves out or changes is said, one line each; a plain input gives none.
TEST_P(NamedFormWarns, OnceALineForWhatTheReaderLeftOutOrChanged) {
    const WarningCase& c = GetParam();
    // The name has no extension, so PNG and TIFF files alike must be recognised by their content.
    const std::string input = File("input");
    WriteFile(input, c.file);
    // Warnings are expected in spite of `--quiet`, which silences progress and not what was done
    // to the input.
    std::vector<std::string> arguments = {"--quiet"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {input, File("out.ppm")});
    const ProgramRun run = Run(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string expected;
    for (const std::string& note : c.notes) {
        expected += "tarvel: warning: ";
        expected += input;
        expected += ": " + note + "\n";
    }
    // The whole of standard error is compared, so a repeated warning, another order or an extra
    // line fails as much as a missing one.
    EXPECT_EQ(run.err, expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, NamedFormWarns, ::testing::ValuesIn(kWarningCases),
                         [](const ::testing::TestParamInfo<WarningCase>& info) {
                             return info.param.name;
                         });

// With k 0 and neither smoothing nor merging every pixel of the three is a region of its own, so
// the mean picture is the flattened image itself; both spellings of the colour give it.
TEST_F(NamedForm, AlphaFlattenPaintsThePixelsWorkedOutByHand) {
    WriteFile(File("rgba.png"), EncodePng(RgbaPng(kRgba)));
    // The two hexadecimal spellings differ in letter case alone, and c8, 64 and 32 are 200, 100
    // and 50.
    for (const char* background : {"200,100,50", "#c86432", "#C86432"}) {
        const ProgramRun run =
            Run({"--quiet", "--k", "0", "--no-smooth", "--no-merge", "--paint", "mean", "--alpha",
                 "flatten", "--background", background, File("rgba.png"), File("flat.ppm")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadFile(File("flat.ppm")), "P6\n3 1\n255\n" + kRgbaFlattened) << background;
    }
    const ProgramRun dropped = Run({"--quiet", "--k", "0", "--no-smooth", "--no-merge", "--paint",
                                    "mean", File("rgba.png"), File("dropped.ppm")});
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    // Without flattening the colours come through as stored, including 10, 20, 30 of the fully
    // transparent second pixel. The `s` suffix is needed because the expected bytes hold a zero,
    // at which a plain literal would be cut off.
    EXPECT_EQ(ReadFile(File("dropped.ppm")), "P6\n3 1\n255\n\xff\x00\x64\x0a\x14\x1e\x07\x08\x09"s);
}

// A binary PPM of `image`'s pixels, as they were decoded.
std::string PpmOf(const DecodedImage& image) {
    std::string ppm =
        "P6\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) + "\n255\n";
    // Goes through `row` for each line instead of running one pointer over the whole picture, so
    // nothing is assumed about how lines follow each other in memory. A gray sample is written
    // three times, as P6 needs three a pixel.
    for (int32_t y = 0; y < image.height(); ++y) {
        for (int32_t x = 0; x < image.width(); ++x) {
            const uint8_t* pixel = image.row(y) + x * (image.colour ? 3 : 1);
            for (int c = 0; c < 3; ++c) ppm += static_cast<char>(pixel[image.colour ? c : 0]);
        }
    }
    return ppm;
}

// A photograph stored on its side (orientation 6) is segmented as it is shown: the picture and
// the label map are those of the turned pixels, and --no-auto-orient gives those of the stored
// ones.
TEST_F(NamedForm, APhotographIsSegmentedTheWayUpItsOrientationSays) {
    const DecodedImage rose = DecodeImage(kRose, nullptr);
    // The pixels go in unturned and the orientation stands just in the Exif block. JPEG changes
    // the pixel values, so both twins below are decoded from this file and not taken from `kRose`.
    const std::string jpeg =
        EncodeJpegWithApp1(rose.width(), rose.height(), 3, 2 /* JCS_RGB */,
                           std::string(reinterpret_cast<const char*>(rose.samples()),
                                       static_cast<std::size_t>(rose.width()) * rose.height() * 3),
                           ExifOrientationBlock(6, false));
    WriteFile(File("turned.jpg"), jpeg);
    // The decoder is called with `autoOrient` set for the shown picture and with its default
    // choices for the stored one. The program itself turns pictures unless told not to.
    DecodeChoices turn;
    turn.autoOrient = true;
    const DecodedImage shown = DecodeImage(File("turned.jpg"), nullptr, turn);
    // Orientation 6 is a quarter turn, so 70 x 46 becomes 46 x 70. Had the decoder ignored the
    // tag, both twins would be the same picture and the comparisons below could not tell turned
    // from stored.
    ASSERT_EQ(shown.width(), rose.height());
    WriteFile(File("shown.ppm"), PpmOf(shown));
    WriteFile(File("stored.ppm"), PpmOf(DecodeImage(File("turned.jpg"), nullptr)));

    const struct {
        std::vector<std::string> options;
        const char* twin;  // the PPM whose run gives the same files
    } cases[] = {{{}, "shown.ppm"}, {{"--no-auto-orient"}, "stored.ppm"}};
    for (const auto& c : cases) {
        std::vector<std::string> jpegRun = {"--quiet", "--labels", File("jpeg.pgm")};
        jpegRun.insert(jpegRun.end(), c.options.begin(), c.options.end());
        jpegRun.insert(jpegRun.end(), {File("turned.jpg"), File("jpeg.ppm")});
        ASSERT_EQ(Run(jpegRun).status, 0);
        // A PPM carries no orientation, so this run takes the twin's pixels exactly as they are,
        // with no option needed for either case.
        ASSERT_EQ(
            Run({"--quiet", "--labels", File("twin.pgm"), File(c.twin), File("twin.ppm")}).status,
            0);
        // The picture and the label map are both compared. If just the painted result were turned
        // after segmenting the stored pixels, the regions would still be numbered in the stored
        // order and the label map would differ.
        EXPECT_EQ(ReadFile(File("jpeg.ppm")), ReadFile(File("twin.ppm"))) << c.twin;
        EXPECT_EQ(ReadFile(File("jpeg.pgm")), ReadFile(File("twin.pgm"))) << c.twin;
    }
}

}  // namespace
}  // namespace tarvel
