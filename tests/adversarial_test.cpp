// The program against hostile input and failing output: every run must end by itself, with the
// documented exit status, exactly one line on standard error, no output file after an input
// error, and without allocating more than a small run needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/run_budget.h"
#include "image/ppm.h"
#include "platform/memory.h"
#include "tests/exec_tarvel.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// A hostile run that has not ended by then is taken for a hang.
constexpr unsigned kSecondsBeforeKill = 60;
// Peak memory of a run on a tiny or refused input, sanitizer runtime included; a run that
// allocated what a refused header announces would need gigabytes.
constexpr long kSmallRunKib = 200 * 1024;

// The exit status of a child that could not move into the control group it was to run in.
constexpr int kCannotJoinGroup = 126;

// Where the child's standard output goes.
enum class Stdout { Captured, DevFull, ClosedPipe };

struct ProgramRun {
    int status = -1;  // the exit status, or -1 when a signal ended the run
    int signal = 0;
    std::string out;
    std::string err;
    long peakKib = 0;
};

// Runs the built tarvel with `arguments` (argument 0 excluded) and waits for it; a run still
// going after kSecondsBeforeKill is ended by SIGALRM, which the caller sees as `signal`.
ProgramRun RunTarvelProgram(const std::vector<std::string>& arguments, const fs::path& scratch,
                            Stdout standardOutput = Stdout::Captured,
                            const fs::path& controlGroup = {}) {
    const fs::path outPath = scratch / "stdout.txt";
    const fs::path errPath = scratch / "stderr.txt";
    std::vector<const char*> argv = {TARVEL_BINARY};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    int closedPipe[2] = {-1, -1};
    if (standardOutput == Stdout::ClosedPipe && pipe(closedPipe) != 0) return ProgramRun{};
    pid_t child = fork();
    if (child == 0) {
        int out = -1;
        if (standardOutput == Stdout::Captured) {
            out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (standardOutput == Stdout::DevFull) {
            out = open("/dev/full", O_WRONLY);
        } else {
            close(closedPipe[0]);
            out = closedPipe[1];
        }
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        if (!controlGroup.empty()) {
            std::ofstream procs(controlGroup / "cgroup.procs");
            procs << getpid() << std::endl;
            if (!procs) _exit(kCannotJoinGroup);
        }
        // The test runner may ignore SIGPIPE itself; the program must meet the default.
        signal(SIGPIPE, SIG_DFL);
        alarm(kSecondsBeforeKill);
        ExecTarvel(argv.data());
        _exit(127);
    }
    if (standardOutput == Stdout::ClosedPipe) {
        close(closedPipe[0]);
        close(closedPipe[1]);
    }
    ProgramRun run;
    int waitStatus = 0;
    struct rusage usage = {};
    if (child < 0 || wait4(child, &waitStatus, 0, &usage) != child) return run;
    if (WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) run.signal = WTERMSIG(waitStatus);
    run.peakKib = usage.ru_maxrss;
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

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

struct HostileCase {
    const char* name;
    std::string input;  // contents of the input file
    // Instead of that file: "<scratch>" for the scratch folder itself, or a device.
    const char* inputPath;
    // Instead of out.ppm in the scratch folder: a path relative to it, or a device.
    const char* outputPath;
    Stdout standardOutput;
    int status;
    // Expected inside the one line on standard error, a warning when the run succeeds; "" for
    // none.
    const char* message;
    int32_t width;  // of the output image, on success
    int32_t height;
};

const HostileCase kHostileCases[] = {
    {"EmptyFile", "", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: not a binary PPM image (the magic number is not P6)", 0, 0},
    {"OneByte", "P", nullptr, nullptr, Stdout::Captured, 2, "in.ppm: not a binary PPM image", 0, 0},
    {"RandomBytes", "\x17" + RandomBytes(4096, 1), nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: not a binary PPM image", 0, 0},
    {"RandomBytesAfterTheMagic", "P6\n" + RandomBytes(4096, 2), nullptr, nullptr, Stdout::Captured,
     2, "in.ppm: unsupported image size 0x0", 0, 0},
    {"MagicAlone", "P6", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: unsupported image size 0x0", 0, 0},
    {"NulBeforeTheMagic", std::string("\0P6\n3 2\n255\n", 12) + Repeated('a', 18), nullptr, nullptr,
     Stdout::Captured, 2, "in.ppm: not a binary PPM image", 0, 0},
    {"NulAsTheWidth", std::string("P6\n\0 2\n255\n", 11) + Repeated('a', 18), nullptr, nullptr,
     Stdout::Captured, 2, "in.ppm: unsupported image size 0x2", 0, 0},
    // A NUL inside a word ends its number, as the end of the text would.
    {"NulEndsTheWidth", Ppm(std::string("P6\n3\0 2\n255\n", 12), 18), nullptr, nullptr,
     Stdout::Captured, 0, "", 3, 2},
    {"CommentOf100000Characters",
     "P6\n#" + Repeated('c', 100000) + "\n3 2\n255\n" + Repeated('a', 18), nullptr, nullptr,
     Stdout::Captured, 2, "in.ppm: header comment longer than 255 characters", 0, 0},
    {"CommentWithoutLineFeedAtTheEnd", "P6\n3 2\n# no line feed", nullptr, nullptr,
     Stdout::Captured, 2, "in.ppm: header comment runs to the end of the file", 0, 0},
    {"WordOf300Characters", "P6\n" + Repeated('7', 300) + " 2\n255\n", nullptr, nullptr,
     Stdout::Captured, 2, "in.ppm: header word longer than 255 characters", 0, 0},
    {"MaximumValueWithTrailingLetters", Ppm("P6\n3 2\n255abc\n", 18), nullptr, nullptr,
     Stdout::Captured, 0, "", 3, 2},
    {"NegativeMaximumValue", Ppm("P6\n3 2\n-1\n", 18), nullptr, nullptr, Stdout::Captured, 0, "", 3,
     2},
    {"WidthBeyond32Bits", "P6\n99999999999 2\n255\n", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: width 99999999999 is outside the 32-bit range", 0, 0},
    {"HeightBeyond32Bits", "P6\n2 99999999999\n255\n", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: height 99999999999 is outside the 32-bit range", 0, 0},
    {"MaximumValueBeyond32Bits", "P6\n2 2\n99999999999\n", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: maximum value 99999999999 is outside the 32-bit range", 0, 0},
    {"NegativeWidth", "P6\n-1 2\n255\n", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: unsupported image size -1x2", 0, 0},
    {"NegativeHeight", "P6\n2 -1\n255\n", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: unsupported image size 2x-1", 0, 0},
    {"EdgeCountBeyond32Bits", "P6\n30000 30000\n255\n", nullptr, nullptr, Stdout::Captured, 2,
     "in.ppm: unsupported image size 30000x30000", 0, 0},
    {"RasterLongerThanDeclared", Ppm("P6\n3 2\n255\n", 18 + 5000), nullptr, nullptr,
     Stdout::Captured, 0, "", 3, 2},
    {"RasterShorterThanDeclared", Ppm("P6\n3 2\n255\n", 10), nullptr, nullptr, Stdout::Captured, 0,
     "in.ppm: raster truncated: read 10 of 18 bytes", 3, 2},
    {"Directory", "", "<scratch>", nullptr, Stdout::Captured, 2, ": cannot open: Is a directory", 0,
     0},
    {"EndlessStream", "", "/dev/zero", nullptr, Stdout::Captured, 2,
     "/dev/zero: header word longer than 255 characters", 0, 0},
    {"OutputIntoMissingFolder", Ppm("P6\n3 2\n255\n", 18), nullptr, "missing/out.ppm",
     Stdout::Captured, 3, "missing/out.ppm: cannot create: No such file or directory", 0, 0},
    {"OutputOnFullDevice", Ppm("P6\n3 2\n255\n", 18), nullptr, "/dev/full", Stdout::Captured, 3,
     "/dev/full: cannot write: No space left on device", 0, 0},
    {"ReportOnFullDevice", Ppm("P6\n3 2\n255\n", 18), nullptr, nullptr, Stdout::DevFull, 3,
     "tarvel: standard output: cannot write", 0, 0},
    {"ReportIntoClosedPipe", Ppm("P6\n3 2\n255\n", 18), nullptr, nullptr, Stdout::ClosedPipe, 3,
     "tarvel: standard output: cannot write", 0, 0},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileRun : public testing::TestWithParam<HostileCase> {};

bool IsDevice(const char* path) { return path && std::string(path).rfind("/dev/", 0) == 0; }

TEST_P(HostileRun, EndsWithItsStatusOneLineAndNoStrayOutput) {
    const HostileCase& c = GetParam();
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    fs::path input = scratch.path() / "in.ppm";
    WriteFile(input, c.input);
    std::string inputArgument = input.string();
    if (c.inputPath) {
        inputArgument = std::string(c.inputPath) == "<scratch>" ? scratch.path().string()
                                                                : std::string(c.inputPath);
    }
    fs::path output = scratch.path() / "out.ppm";
    if (c.outputPath)
        output = IsDevice(c.outputPath) ? c.outputPath : scratch.path() / c.outputPath;

    ProgramRun run = RunTarvelProgram(EveryStage(inputArgument, output.string()), scratch.path(),
                                      c.standardOutput);

    ASSERT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_LT(run.peakKib, kSmallRunKib);
    if (*c.message == '\0') {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        const char* prefix = c.status == 0 ? "tarvel: warning: " : "tarvel: ";
        EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not exactly one line: " << run.err;
    }
    bool reportsPrinted = c.status == 0 || c.status == 3;
    if (c.standardOutput == Stdout::Captured) {
        if (reportsPrinted) {
            EXPECT_NE(run.out.find(" Full "), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
    if (IsDevice(c.outputPath)) return;
    if (c.status != 0) {
        EXPECT_FALSE(fs::exists(output)) << output;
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

TEST(HostileOutput, ReadOnlyFolderIsRefusedWithoutAFile) {
    TempDir scratch;
    fs::path input = scratch.path() / "in.ppm";
    WriteFile(input, Ppm("P6\n3 2\n255\n", 18));
    fs::path folder = scratch.path() / "read-only";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (access(folder.c_str(), W_OK) == 0) GTEST_SKIP() << "this user can write anyway (root)";
    fs::path output = folder / "out.ppm";

    ProgramRun run = RunTarvelProgram(EveryStage(input.string(), output.string()), scratch.path());

    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "tarvel: " + output.string() + ": cannot create: Permission denied\n");
    EXPECT_NE(run.out.find(" Full "), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
}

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
    EXPECT_NE(run.err.find(": not enough memory: a 20000x20000 image needs about "),
              std::string::npos)
        << run.err;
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

    ProgramRun run = RunTarvelProgram(EveryStage(input.string(), output.string()), scratch.path(),
                                      Stdout::Captured, group.path());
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
