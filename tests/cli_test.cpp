// The program as a user runs it: the built binary, its standard streams, its exit status and
// the files it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/run_budget.h"
#include "platform/memory.h"
#include "tests/exec_tarvel.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

const std::string kRose = TARVEL_EXAMPLES "/rose_70x46.ppm";

// What one run of the program left: its exit status (128 + the signal when it was killed) and
// everything it wrote to its standard streams.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built binary with `argv0` as argument 0 and `arguments` after it, standard output
// going to `stdoutPath` (a file of `dir` when empty). `beforeExec` runs in the child.
RunResult RunProgram(const TempDir& dir, const std::string& argv0,
                     const std::vector<std::string>& arguments, std::string stdoutPath = "",
                     const std::function<void()>& beforeExec = nullptr) {
    const bool captureOut = stdoutPath.empty();
    if (captureOut) stdoutPath = dir.File("stdout");
    const std::string stderrPath = dir.File("stderr");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    RunResult result;
    pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (child == 0) {
        int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (beforeExec) beforeExec();
        ExecTarvel(argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) ADD_FAILURE() << "waitpid failed";
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (captureOut) result.out = ReadFile(stdoutPath);
    result.err = ReadFile(stderrPath);
    return result;
}

RunResult RunTarvel(const TempDir& dir, const std::vector<std::string>& arguments,
                    const std::string& stdoutPath = "") {
    return RunProgram(dir, TARVEL_BINARY, arguments, stdoutPath);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The labels a successful run reports, in order.
std::vector<std::string> StageLabels(bool doPreprocess, bool doPostprocess,
                                     const std::string& sortLabel) {
    std::vector<std::string> labels = {" Inicialization "};
    if (doPreprocess) labels.push_back(" Preprocess ");
    labels.push_back(" BuildGraph ");
    labels.push_back(sortLabel);
    labels.push_back(" Disjoint ");
    if (doPostprocess) labels.push_back(" PostProcess ");
    labels.push_back(" Full ");
    return labels;
}

// Every line is "<width> <height><label><milliseconds>", the labels in the order given and the
// milliseconds in six significant digits.
void ExpectStageLines(const std::string& out, const std::string& size,
                      const std::vector<std::string>& labels) {
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), labels.size()) << out;
    EXPECT_EQ(out.back(), '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string prefix = size + labels[i];
        ASSERT_EQ(lines[i].compare(0, prefix.size(), prefix), 0) << lines[i];
        const std::string number = lines[i].substr(prefix.size());
        char* end = nullptr;
        double milliseconds = std::strtod(number.c_str(), &end);
        EXPECT_TRUE(!number.empty() && *end == '\0' && milliseconds >= 0) << lines[i];
        // Default stream formatting: printing the value again gives the same text.
        std::ostringstream reprinted;
        reprinted << milliseconds;
        EXPECT_EQ(reprinted.str(), number) << lines[i];
    }
}

void ExpectPpmOfSize(const std::string& path, int32_t width, int32_t height) {
    std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::string file = ReadFile(path);
    EXPECT_EQ(file.compare(0, header.size(), header), 0) << path;
    EXPECT_EQ(file.size(), header.size() + static_cast<std::size_t>(width) * height * 3) << path;
}

std::string PpmFile(int32_t width, int32_t height) {
    std::string raster(static_cast<std::size_t>(width) * height * 3, '\0');
    for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<char>(i * 37 % 251);
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + raster;
}

class Cli : public ::testing::Test {
  protected:
    TempDir dir_;
};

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
    const std::string out = dir_.File("out.ppm");
    const std::vector<std::vector<std::string>> counts = {
        {},
        {"0.5", "500", "20", kRose, out, "1", "1", "csr"},
        {"0.5", "500", "20", kRose, out, "1", "1", "csr", "1", "extra"}};
    for (const std::string& program : {std::string(TARVEL_BINARY), "./seg"s}) {
        for (const std::vector<std::string>& arguments : counts) {
            RunResult run = RunProgram(dir_, program, arguments);
            EXPECT_EQ(run.status, 1) << arguments.size() << " arguments";
            EXPECT_EQ(run.err, Usage(program)) << arguments.size() << " arguments";
            EXPECT_EQ(run.out, "") << arguments.size() << " arguments";
            EXPECT_FALSE(PathExists(out));
        }
    }
}

struct GoodRun {
    const char* name;
    const char* sigma;
    const char* doPreprocess;
    const char* doPostprocess;
    const char* sort;
    const char* isRgb;
    const char* sortLabel;
};

void PrintTo(const GoodRun& c, std::ostream* os) { *os << c.name; }

class CliGoodRun : public ::testing::TestWithParam<GoodRun> {
  protected:
    TempDir dir_;
};

TEST_P(CliGoodRun, PrintsEveryStageInOrderAndWritesAnImageOfTheInputSize) {
    const GoodRun& c = GetParam();
    const std::string out = dir_.File("out.ppm");
    RunResult run = RunTarvel(
        dir_, {c.sigma, "500", "20", kRose, out, c.doPreprocess, c.doPostprocess, c.sort, c.isRgb});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectStageLines(run.out, "70 46",
                     StageLabels(c.doPreprocess[0] == '1', c.doPostprocess[0] == '1', c.sortLabel));
    ExpectPpmOfSize(out, 70, 46);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliGoodRun,
    ::testing::Values(
        GoodRun{"GrayBothStepsComparisonSort", "0.5", "1", "1", "s", "0", " std::sort "},
        GoodRun{"ColourNoStepsRoundedCounting", "0.5", "0", "0", "csr", "1",
                " CountingSort_round "},
        GoodRun{"ColourSmoothedTruncatedCounting", "0.8", "10", "0", "csf", "1abc",
                " CountingSort_floor "},
        GoodRun{"GrayPostProcessAnyOtherToken", "0.5", "yes", "1", "other", "2",
                " CountingSort_floor "},
        GoodRun{"ColourEmptyFlagsCapitalS", "0.5", "", "", "S", "1", " CountingSort_floor "},
        // Only decimal numbers are read, so the text "nan" is sigma 0.
        GoodRun{"NanTextSigmaReadsAsZero", "nan", "1", "0", "s", "1", " std::sort "},
        GoodRun{"InfiniteSigmaUnusedWithoutSmoothing", "1e999", "0", "0", "s", "0", " std::sort "}),
    [](const ::testing::TestParamInfo<GoodRun>& info) { return info.param.name; });

TEST_F(Cli, SegmentsTheSmallestSupportedSizes) {
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {2, 1}, {5, 1}, {1, 4}, {3, 2}};
    for (const auto& size : sizes) {
        const std::string in = dir_.File("small.ppm");
        const std::string out = dir_.File("small_out.ppm");
        WriteFile(in, PpmFile(size.first, size.second));
        for (const char* isRgb : {"0", "1"}) {
            RunResult run = RunTarvel(dir_, {"0.5", "500", "2", in, out, "1", "1", "s", isRgb});
            const std::string name = std::to_string(size.first) + "x" + std::to_string(size.second);
            EXPECT_EQ(run.status, 0) << name << ": " << run.err;
            ExpectStageLines(run.out,
                             std::to_string(size.first) + " " + std::to_string(size.second),
                             StageLabels(true, true, " std::sort "));
            ExpectPpmOfSize(out, size.first, size.second);
        }
    }
}

enum class Input { kContents, kMissing, kFolder, kUnreadable };
enum class Output { kInFolder, kMissingFolder, kFullDevice, kStdoutFull };

struct FailingRun {
    const char* name;
    Input input;
    std::string contents;  // of the input file, for kContents and kUnreadable
    const char* sigma;
    const char* doPreprocess;
    Output output;
    int status;
    // The standard error line, "{in}" and "{out}" standing for the paths.
    std::string line;
};

void PrintTo(const FailingRun& c, std::ostream* os) { *os << c.name; }

std::string Substitute(std::string text, const std::string& in, const std::string& out) {
    for (auto [key, value] : {std::pair{"{in}"s, in}, std::pair{"{out}"s, out}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), value);
            at += value.size();
        }
    }
    return text;
}

class CliFailingRun : public ::testing::TestWithParam<FailingRun> {
  protected:
    TempDir dir_;
};

TEST_P(CliFailingRun, ExitsWithItsStatusAndOneErrorLineAndNoOutputFile) {
    const FailingRun& c = GetParam();
    if (c.input == Input::kUnreadable && ::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    std::string in = dir_.File("in.ppm");
    if (c.input == Input::kFolder) in = dir_.path();
    if (c.input == Input::kMissing) in = dir_.File("missing.ppm");
    if (c.input == Input::kContents || c.input == Input::kUnreadable) WriteFile(in, c.contents);
    if (c.input == Input::kUnreadable) {
        ASSERT_EQ(::chmod(in.c_str(), 0), 0);
    }
    std::string out = dir_.File("out.ppm");
    if (c.output == Output::kMissingFolder) out = dir_.File("missing/out.ppm");
    if (c.output == Output::kFullDevice) out = "/dev/full";
    const std::string stdoutPath = c.output == Output::kStdoutFull ? "/dev/full" : "";

    RunResult run = RunTarvel(
        dir_, {c.sigma, "500", "20", in, out, c.doPreprocess, "1", "csr", "1"}, stdoutPath);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, Substitute(c.line, in, out) + "\n");
    if (c.status == 2) {
        EXPECT_EQ(run.out, "");
    }
    if (c.output == Output::kMissingFolder || c.output == Output::kFullDevice) {
        ExpectStageLines(run.out, "70 46",
                         StageLabels(c.doPreprocess[0] == '1', true, " CountingSort_round "));
    }
    if (out != "/dev/full") {
        EXPECT_FALSE(PathExists(out));
    }
}

const std::string kRoseFile = ReadFile(kRose);

INSTANTIATE_TEST_SUITE_P(
    Runs, CliFailingRun,
    ::testing::Values(
        FailingRun{"MissingInput", Input::kMissing, "", "0.5", "1", Output::kInFolder, 2,
                   "tarvel: {in}: cannot open: No such file or directory"},
        FailingRun{"FolderAsInput", Input::kFolder, "", "0.5", "1", Output::kInFolder, 2,
                   "tarvel: {in}: cannot open: Is a directory"},
        FailingRun{"UnreadableInput", Input::kUnreadable, kRoseFile, "0.5", "1", Output::kInFolder,
                   2, "tarvel: {in}: cannot open: Permission denied"},
        FailingRun{"EmptyInput", Input::kContents, "", "0.5", "1", Output::kInFolder, 2,
                   "tarvel: {in}: not a binary PPM image (the magic number is not P6)"},
        FailingRun{"BadMagic", Input::kContents, "P3\n1 1\n255\n1 2 3\n", "0.5", "1",
                   Output::kInFolder, 2,
                   "tarvel: {in}: not a binary PPM image (the magic number is not P6)"},
        FailingRun{"MaxValue256", Input::kContents, "P6\n1 1\n256\nabc", "0.5", "1",
                   Output::kInFolder, 2, "tarvel: {in}: maximum value 256 is above 255"},
        FailingRun{"EndlessComment", Input::kContents, "P6\n1 1\n# to the end", "0.5", "1",
                   Output::kInFolder, 2,
                   "tarvel: {in}: header comment runs to the end of the file"},
        FailingRun{"ZeroWidth", Input::kContents, "P6\n0 5\n255\n", "0.5", "1", Output::kInFolder,
                   2,
                   "tarvel: {in}: unsupported image size 0x5: width and height must be at least 1"},
        FailingRun{"NegativeHeight", Input::kContents, "P6\n5 -3\n255\n", "0.5", "1",
                   Output::kInFolder, 2,
                   "tarvel: {in}: unsupported image size 5x-3: width and height must be at least "
                   "1"},
        FailingRun{"WidthPast32Bits", Input::kContents, "P6\n99999999999 1\n255\n", "0.5", "1",
                   Output::kInFolder, 2,
                   "tarvel: {in}: width 99999999999 is outside the 32-bit range"},
        // 9e8 pixels fit 32 bits, but about 3.6e9 edges do not.
        FailingRun{"EdgeCountPast32Bits", Input::kContents, "P6\n30000 30000\n255\n", "0.5", "1",
                   Output::kInFolder, 2,
                   "tarvel: {in}: unsupported image size 30000x30000: more than 2147483647 "
                   "pixels or graph edges"},
        FailingRun{"PixelCountPast32Bits", Input::kContents, "P6\n65536 32768\n255\n", "0.5", "0",
                   Output::kInFolder, 2,
                   "tarvel: {in}: unsupported image size 65536x32768: more than 2147483647 "
                   "pixels or graph edges"},
        FailingRun{"InfiniteSigma", Input::kContents, kRoseFile, "1e999", "1", Output::kInFolder, 2,
                   "tarvel: sigma 1e999 cannot be used for smoothing"},
        FailingRun{"NegativeInfiniteSigma", Input::kContents, kRoseFile, "-1e999", "1",
                   Output::kInFolder, 2, "tarvel: sigma -1e999 cannot be used for smoothing"},
        FailingRun{"SigmaMaskPast32Bits", Input::kContents, kRoseFile, "1e9", "1",
                   Output::kInFolder, 2, "tarvel: sigma 1e9 cannot be used for smoothing"},
        FailingRun{"OutputInMissingFolder", Input::kContents, kRoseFile, "0.5", "1",
                   Output::kMissingFolder, 3,
                   "tarvel: {out}: cannot create: No such file or directory"},
        FailingRun{"OutputFullDevice", Input::kContents, kRoseFile, "0.5", "0", Output::kFullDevice,
                   3, "tarvel: {out}: cannot write: No space left on device"},
        FailingRun{"StandardOutputFull", Input::kContents, kRoseFile, "0.5", "1",
                   Output::kStdoutFull, 3, "tarvel: standard output: cannot write"}),
    [](const ::testing::TestParamInfo<FailingRun>& info) { return info.param.name; });

TEST_F(Cli, BadInputLeavesAnExistingOutputFileUntouched) {
    const std::string out = dir_.File("out.ppm");
    const std::string previous = "an earlier result\n";
    const std::string bad = dir_.File("bad.ppm");
    WriteFile(bad, "P6\n0 0\n255\n");
    const std::vector<std::vector<std::string>> runs = {
        {"0.5", "500", "20", dir_.File("missing.ppm"), out, "1", "1", "s", "1"},
        {"0.5", "500", "20", bad, out, "1", "1", "s", "1"},
        {"1e999", "500", "20", kRose, out, "1", "1", "s", "1"}};
    for (const std::vector<std::string>& arguments : runs) {
        WriteFile(out, previous);
        RunResult run = RunTarvel(dir_, arguments);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(ReadFile(out), previous) << run.err;
    }
}

TEST_F(Cli, TruncatedRasterIsWarnedAboutAndStillSegmented) {
    const std::string in = dir_.File("short.ppm");
    const std::string out = dir_.File("out.ppm");
    WriteFile(in, "P6\n3 2\n255\n\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0"s);
    RunResult run = RunTarvel(dir_, {"0.5", "500", "1", in, out, "0", "0", "s", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "tarvel: warning: " + in + ": raster truncated: read 10 of 18 bytes\n");
    ExpectStageLines(run.out, "3 2", StageLabels(false, false, " std::sort "));
    ExpectPpmOfSize(out, 3, 2);
}

TEST_F(Cli, ImageTooLargeForTheMachineEndsWithTheEstimate) {
    // The largest square whose edge count still fits 32 bits: about 60 GB of arrays.
    const int32_t side = 23170;
    const int64_t needed = EstimateRunBytes(side, side, true, true, 0.5f);
    if (AvailableMemoryBytes() >= needed) GTEST_SKIP() << "this machine could run it";
    const std::string in = dir_.File("huge.ppm");
    const std::string out = dir_.File("out.ppm");
    WriteFile(in, "P6\n23170 23170\n255\n");
    RunResult run = RunTarvel(dir_, {"0.5", "500", "20", in, out, "1", "1", "csr", "1"});
    EXPECT_EQ(run.status, 4);
    const std::string prefix = "tarvel: " + in +
                               ": not enough memory: a 23170x23170 image needs "
                               "about " +
                               std::to_string((needed + (1 << 20) - 1) >> 20) + " MiB, ";
    EXPECT_EQ(run.err.compare(0, prefix.size(), prefix), 0) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(PathExists(out));
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(Cli, AllocationFailureEndsWithStatus4AndNoOutputFile) {
    // Small enough for the estimate, too large for a 128 MiB address space: the edge arrays alone
    // take 384 MiB.
    const std::string in = dir_.File("large.ppm");
    const std::string out = dir_.File("out.ppm");
    WriteFile(in, PpmFile(2000, 2000));
    auto limitAddressSpace = [] {
        struct rlimit limit = {128 << 20, 128 << 20};
        ::setrlimit(RLIMIT_AS, &limit);
    };
    RunResult run =
        RunProgram(dir_, TARVEL_BINARY, {"0.5", "500", "20", in, out, "0", "0", "s", "0"}, "",
                   limitAddressSpace);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "tarvel: " + in + ": not enough memory\n");
    EXPECT_FALSE(PathExists(out));
}
#endif

}  // namespace
}  // namespace tarvel
