// The program against hostile input and failing output: every run must end by itself, with the
// documented exit status, exactly its one line on standard error, no output file after an input
// error, and without allocating more than a small run needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/budget/run_budget.h"
#include "image/ppm.h"
#include "platform/memory.h"
#include "tests/program_run.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Peak memory of a run on a tiny or refused input, sanitizer runtime included; a run that
// allocated what a refused header announces would need gigabytes.
constexpr long kSmallRunKib = 200 * 1024;

// The exit status of a child that could not move into the control group it was to run in.
constexpr int kCannotJoinGroup = 126;

std::string Repeated(char c, std::size_t count) { return std::string(count, c); }

std::string RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(generator() & 0xff));
    return bytes;
}

// Header of a canonical file, followed by `rasterBytes` bytes of a simple pattern.
std::string Ppm(const std::string& header, std::size_t rasterBytes) {
    std::string raster;
    for (std::size_t i = 0; i < rasterBytes; ++i) raster.push_back(static_cast<char>(i * 37));
    return header + raster;
}

// The nine arguments of a run with every stage on.
std::vector<std::string> EveryStage(const std::string& input, const std::string& output) {
    return {"0.5", "500", "20", input, output, "1", "1", "csr", "1"};
}

const std::string kRoseFile = ReadFile(TARVEL_EXAMPLES "/rose_70x46.ppm");
const std::string kSmallFile = Ppm("P6\n3 2\n255\n", 18);

struct HostileCase {
    const char* name;
    std::string input;  // contents of in.ppm in the scratch folder
    // Instead of in.ppm: "<scratch>" for the scratch folder itself, "<missing>" for a file that
    // is not there, "<unreadable>" for in.ppm without read permission, or a device.
    const char* inputPath;
    const char* sigma;
    const char* doPreprocess;  // the run is otherwise that of EveryStage
    // Instead of out.ppm in the scratch folder: a path relative to it, or a device.
    const char* outputPath;
    Stdout standardOutput;
    int status;
    // The one line on standard error, a warning when the run succeeds, with "{in}" and "{out}"
    // standing for the paths; "" for none.
    std::string line;
    int32_t width;  // of the input, for the report lines and the output image
    int32_t height;
};

std::string Substitute(std::string text, const std::string& in, const std::string& out) {
    for (auto [key, value] : {std::pair{"{in}"s, in}, std::pair{"{out}"s, out}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), value);
            at += value.size();
        }
    }
    return text;
}

const HostileCase kHostileCases[] = {
    {"EmptyFile", "", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: not a binary PPM image (the magic number is not P6)", 0, 0},
    {"OneByte", "P", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: not a binary PPM image (the magic number is not P6)", 0, 0},
    {"RandomBytes", "\x17" + RandomBytes(4096, 1), nullptr, "0.5", "1", nullptr, Stdout::Captured,
     2, "tarvel: {in}: not a binary PPM image (the magic number is not P6)", 0, 0},
    {"PlainPpmMagic", "P3\n1 1\n255\n1 2 3\n", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: not a binary PPM image (the magic number is not P6)", 0, 0},
    {"RandomBytesAfterTheMagic", "P6\n" + RandomBytes(4096, 2), nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size 0x0: width and height must be at least 1", 0, 0},
    {"MagicAlone", "P6", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size 0x0: width and height must be at least 1", 0, 0},
    {"NulBeforeTheMagic", std::string("\0P6\n3 2\n255\n", 12) + Repeated('a', 18), nullptr, "0.5",
     "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: not a binary PPM image (the magic number is not P6)", 0, 0},
    {"NulAsTheWidth", std::string("P6\n\0 2\n255\n", 11) + Repeated('a', 18), nullptr, "0.5", "1",
     nullptr, Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size 0x2: width and height must be at least 1", 0, 0},
    // A NUL inside a word ends its number, as the end of the text would.
    {"NulEndsTheWidth", Ppm(std::string("P6\n3\0 2\n255\n", 12), 18), nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 0, "", 3, 2},
    {"CommentOf100000Characters",
     "P6\n#" + Repeated('c', 100000) + "\n3 2\n255\n" + Repeated('a', 18), nullptr, "0.5", "1",
     nullptr, Stdout::Captured, 2, "tarvel: {in}: header comment longer than 255 characters", 0, 0},
    {"CommentRunsToTheEnd", "P6\n3 2\n# no line feed", nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 2, "tarvel: {in}: header comment runs to the end of the file", 0, 0},
    {"WordOf300Characters", "P6\n" + Repeated('7', 300) + " 2\n255\n", nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 2, "tarvel: {in}: header word longer than 255 characters", 0, 0},
    {"MaximumValueWithTrailingLetters", Ppm("P6\n3 2\n255abc\n", 18), nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 0, "", 3, 2},
    {"NegativeMaximumValue", Ppm("P6\n3 2\n-1\n", 18), nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 0,
     "tarvel: warning: {in}: maximum value -1 is below 255: samples segmented as they stand", 3, 2},
    {"MaximumValueBelow255", Ppm("P6\n3 2\n15\n", 18), nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 0,
     "tarvel: warning: {in}: maximum value 15 is below 255: samples segmented as they stand", 3, 2},
    {"MaximumValue256", "P6\n1 1\n256\nabc", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: maximum value 256 is above 255", 0, 0},
    {"WidthBeyond32Bits", "P6\n99999999999 2\n255\n", nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 2, "tarvel: {in}: width 99999999999 is outside the 32-bit range", 0, 0},
    {"HeightBeyond32Bits", "P6\n2 99999999999\n255\n", nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 2, "tarvel: {in}: height 99999999999 is outside the 32-bit range", 0, 0},
    {"MaximumValueBeyond32Bits", "P6\n2 2\n99999999999\n", nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 2, "tarvel: {in}: maximum value 99999999999 is outside the 32-bit range", 0,
     0},
    {"ZeroWidth", "P6\n0 5\n255\n", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size 0x5: width and height must be at least 1", 0, 0},
    {"NegativeWidth", "P6\n-1 2\n255\n", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size -1x2: width and height must be at least 1", 0, 0},
    {"NegativeHeight", "P6\n5 -3\n255\n", nullptr, "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size 5x-3: width and height must be at least 1", 0, 0},
    // 9e8 pixels fit 32 bits, but about 3.6e9 edges do not.
    {"EdgeCountBeyond32Bits", "P6\n30000 30000\n255\n", nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size 30000x30000: more than 2147483647 pixels or graph "
     "edges",
     0, 0},
    {"PixelCountBeyond32Bits", "P6\n65536 32768\n255\n", nullptr, "0.5", "0", nullptr,
     Stdout::Captured, 2,
     "tarvel: {in}: unsupported image size 65536x32768: more than 2147483647 pixels or graph "
     "edges",
     0, 0},
    {"RasterLongerThanDeclared", Ppm("P6\n3 2\n255\n", 18 + 5000), nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 0,
     "tarvel: warning: {in}: raster longer than declared: bytes after the first 18 ignored", 3, 2},
    {"RasterShorterThanDeclared", Ppm("P6\n3 2\n255\n", 10), nullptr, "0.5", "1", nullptr,
     Stdout::Captured, 0, "tarvel: warning: {in}: raster truncated: read 10 of 18 bytes", 3, 2},
    {"Directory", "", "<scratch>", "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: cannot open: Is a directory", 0, 0},
    {"MissingInput", "", "<missing>", "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: cannot open: No such file or directory", 0, 0},
    {"UnreadableInput", kRoseFile, "<unreadable>", "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: {in}: cannot open: Permission denied", 0, 0},
    {"EndlessStream", "", "/dev/zero", "0.5", "1", nullptr, Stdout::Captured, 2,
     "tarvel: /dev/zero: header word longer than 255 characters", 0, 0},
    {"InfiniteSigma", kRoseFile, nullptr, "1e999", "1", nullptr, Stdout::Captured, 2,
     "tarvel: sigma 1e999 cannot be used for smoothing", 0, 0},
    {"NegativeInfiniteSigma", kRoseFile, nullptr, "-1e999", "1", nullptr, Stdout::Captured, 2,
     "tarvel: sigma -1e999 cannot be used for smoothing", 0, 0},
    {"SigmaMaskBeyond32Bits", kRoseFile, nullptr, "1e9", "1", nullptr, Stdout::Captured, 2,
     "tarvel: sigma 1e9 cannot be used for smoothing", 0, 0},
    {"OutputOnFullDevice", kRoseFile, nullptr, "0.5", "0", "/dev/full", Stdout::Captured, 3,
     "tarvel: {out}: cannot write: No space left on device", 70, 46},
    {"ReportOnFullDevice", kSmallFile, nullptr, "0.5", "1", nullptr, Stdout::DevFull, 3,
     "tarvel: standard output: cannot write", 3, 2},
    {"ReportIntoClosedPipe", kSmallFile, nullptr, "0.5", "1", nullptr, Stdout::ClosedPipe, 3,
     "tarvel: standard output: cannot write", 3, 2},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileRun : public testing::TestWithParam<HostileCase> {};

bool IsDevice(const char* path) { return path && std::string(path).rfind("/dev/", 0) == 0; }

// The input argument of a case, after writing in.ppm.
std::string PrepareInput(const HostileCase& c, const TempDir& scratch) {
    std::string file = scratch.File("in.ppm");
    WriteFile(file, c.input);
    if (c.inputPath == nullptr) return file;
    std::string path = c.inputPath;
    if (path == "<scratch>") return scratch.path().string();
    if (path == "<missing>") return scratch.File("missing.ppm");
    if (path == "<unreadable>") {
        EXPECT_EQ(::chmod(file.c_str(), 0), 0);
        return file;
    }
    return path;
}

TEST_P(HostileRun, EndsWithItsStatusItsLineAndNoStrayOutput) {
    const HostileCase& c = GetParam();
    const bool unreadable = c.inputPath && c.inputPath == "<unreadable>"s;
    if (unreadable && ::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string input = PrepareInput(c, scratch);
    std::string output = scratch.File("out.ppm");
    if (c.outputPath) output = IsDevice(c.outputPath) ? c.outputPath : scratch.File(c.outputPath);

    ProgramRun run =
        RunTarvelProgram({c.sigma, "500", "20", input, output, c.doPreprocess, "1", "csr", "1"},
                         scratch.path(), {c.standardOutput, TARVEL_BINARY, nullptr});

    ASSERT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_LT(run.peakKib, kSmallRunKib);
    EXPECT_EQ(run.err, c.line.empty() ? "" : Substitute(c.line, input, output) + "\n");
    if (c.standardOutput == Stdout::Captured) {
        if (c.status == 0 || c.status == 3) {
            std::vector<std::string> labels = {" Inicialization "};
            if (c.doPreprocess[0] == '1') labels.push_back(" Preprocess ");
            for (const char* label : {" BuildGraph ", " CountingSort_round ", " Disjoint ",
                                      " PostProcess ", " Full "}) {
                labels.push_back(label);
            }
            ExpectStageLines(run.out, std::to_string(c.width) + " " + std::to_string(c.height),
                             labels);
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
    if (IsDevice(c.outputPath)) return;
    if (c.status != 0) {
        EXPECT_FALSE(PathExists(output)) << output;
        return;
    }
    std::string header =
        "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
    std::string written = ReadFile(output);
    EXPECT_EQ(written.substr(0, header.size()), header);
    EXPECT_EQ(written.size(), header.size() + 3u * c.width * c.height);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileRun, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

// The header passes every size limit, but the run would need tens of gigabytes: the estimate
// refuses it before the raster or any array is allocated. Skipped on a machine that has that
// much memory to give.
TEST(HostileInput, ImageLargerThanMemoryIsRefusedBeforeAllocating) {
    const int32_t side = 20000;
    int64_t needed = EstimateRunBytes(side, side, true, true, 0.5f);
    int64_t available = AvailableMemoryBytes();
    if (available < 0 || needed <= available) GTEST_SKIP() << "the machine could run it";
    TempDir scratch;
    fs::path input = scratch.path() / "in.ppm";
    WriteFile(input, "P6\n20000 20000\n255\n\x01");
    ASSERT_EQ(fs::file_size(input), 20u);
    fs::path output = scratch.path() / "out.ppm";

    ProgramRun run = RunTarvelProgram(EveryStage(input.string(), output.string()), scratch.path());

    ASSERT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 4);
    // The estimate, rounded up to whole mebibytes, then what the machine has.
    const std::string prefix = "tarvel: " + input.string() +
                               ": not enough memory: a 20000x20000 image needs about " +
                               std::to_string((needed + (1 << 20) - 1) >> 20) + " MiB, ";
    EXPECT_EQ(run.err.compare(0, prefix.size(), prefix), 0) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
    EXPECT_EQ(run.out, "");
    EXPECT_LT(run.peakKib, kSmallRunKib);
    EXPECT_FALSE(fs::exists(output));
}

// A memory-limited control group of our own below the process's group (cgroup v2 or the v1
// memory hierarchy), removed again afterwards; empty where the system does not let us make one.
class LimitedControlGroup {
  public:
    explicit LimitedControlGroup(int64_t limitBytes) {
        std::ifstream groups("/proc/self/cgroup");
        std::string line;
        while (std::getline(groups, line)) {
            std::size_t first = line.find(':');
            std::size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            std::string controllers = line.substr(first + 1, second - first - 1);
            std::string group = line.substr(second + 1);
            if (controllers == "memory") {
                TryCreate(fs::path("/sys/fs/cgroup/memory" + group), "memory.limit_in_bytes",
                          limitBytes);
            } else if (controllers.empty()) {
                TryCreate(fs::path("/sys/fs/cgroup" + group), "memory.max", limitBytes);
            }
            if (!path_.empty()) return;
        }
    }
    ~LimitedControlGroup() {
        if (!path_.empty()) rmdir(path_.c_str());
    }
    const fs::path& path() const { return path_; }

  private:
    void TryCreate(const fs::path& parent, const char* limitFile, int64_t limitBytes) {
        fs::path candidate = parent / ("tarvel-limit-" + std::to_string(getpid()));
        if (!fs::exists(parent / limitFile) || mkdir(candidate.c_str(), 0755) != 0) return;
        std::ofstream limit(candidate / limitFile);
        limit << limitBytes << std::endl;
        if (limit) {
            path_ = candidate;
        } else {
            rmdir(candidate.c_str());
        }
    }

    fs::path path_;
};

// Inside a container the machine's free memory says little: a run that would pass the group's
// memory limit is refused with status 4 instead of being killed by the kernel.
TEST(HostileInput, ImageLargerThanTheControlGroupLimitIsRefused) {
    LimitedControlGroup group(64 << 20);
    if (group.path().empty()) GTEST_SKIP() << "no memory control group can be made here";
    TempDir scratch;
    fs::path input = scratch.path() / "in.ppm";
    WriteFile(input, Ppm("P6\n3000 3000\n255\n", 3000 * 3000 * 3));
    fs::path output = scratch.path() / "out.ppm";

    auto joinGroup = [&group] {
        std::ofstream procs(group.path() / "cgroup.procs");
        procs << ::getpid() << std::endl;
        if (!procs) ::_exit(kCannotJoinGroup);
    };
    ProgramRun run = RunTarvelProgram(EveryStage(input.string(), output.string()), scratch.path(),
                                      {Stdout::Captured, TARVEL_BINARY, joinGroup});
    if (run.status == kCannotJoinGroup) GTEST_SKIP() << "the group takes no processes here";

    ASSERT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 4);
    EXPECT_NE(run.err.find(": not enough memory: a 3000x3000 image needs about "),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(output));
}

// The reader learns the raster's length from what arrives, never from the file's size, so a file
// cut short after its header has been read is a truncated raster like any other.
TEST(ShrinkingInput, FileCutShortWhileReadIsATruncatedRaster) {
    TempDir scratch;
    fs::path input = scratch.path() / "in.ppm";
    const std::string header = "P6\n200 200\n255\n";
    const std::string file = Ppm(header, 200 * 200 * 3);
    WriteFile(input, file);
    const std::size_t kept = 50000;
    auto cutShort = [&](int32_t, int32_t) {
        ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(header.size() + kept)), 0);
    };

    RasterCount raster;
    std::unique_ptr<ImageRgb> image(LoadPpm(input.string(), cutShort, &raster));

    EXPECT_EQ(raster.expected, 200 * 200 * 3);
    EXPECT_EQ(raster.read, static_cast<int64_t>(kept));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image->data), kept),
              file.substr(header.size(), kept));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image->data) + kept, raster.expected - kept),
              std::string(raster.expected - kept, '\0'));
}

}  // namespace
}  // namespace tarvel
