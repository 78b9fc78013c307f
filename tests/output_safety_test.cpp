// The program's outputs under failure, signals and a hostile environment: an output is replaced
// whole or not at all, whatever stops the run, and no thread or memory setting knocks the run
// over. Every case runs the real binary and checks its exit status, its one line on standard
// error and what the destination holds afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/processors.h"
#include "tests/tarvel_command.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A run still going after this long is taken for a hang: it is killed and the case fails.
constexpr std::chrono::seconds kLongestRun{240};
const char kSetpriv[] = "/usr/bin/setpriv";

// How the child is started: its nine arguments, extra environment, one resource limit, and a
// command that runs it (setpriv to drop root), with a copy of the program in place of the built one
// where `program` names it.
struct Launch {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // "NAME=value"
    int limitResource = -1;
    rlim_t limit = 0;
    std::vector<std::string> prefix;
    std::string program;
    std::vector<int> ignored;  // signals ignored when the program starts, as nohup leaves SIGHUP
};

struct Ended {
    int status = -1;  // the exit status, or -1 when a signal ended the run
    int signal = 0;
    std::string out;
    std::string err;
};

// Starts the built tarvel with standard output and error in files of `logs`.
pid_t Start(const Launch& launch, const fs::path& logs) {
    std::vector<std::string> command = launch.prefix;
    std::vector<std::string> tarvel = TarvelCommand();
    if (!launch.program.empty()) tarvel.back() = launch.program;
    command.insert(command.end(), tarvel.begin(), tarvel.end());
    command.insert(command.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string outPath = (logs / "stdout.txt").string();
    const std::string errPath = (logs / "stderr.txt").string();
    pid_t child = fork();
    if (child != 0) return child;
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // Only the case's own thread settings count.
    for (const char* name : {"OMP_NUM_THREADS", "OMP_STACKSIZE", "GOMP_STACKSIZE"}) unsetenv(name);
    for (const std::string& variable : launch.environment) {
        std::size_t equals = variable.find('=');
        setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    if (launch.limitResource >= 0) {
        struct rlimit limit = {launch.limit, launch.limit};
        if (setrlimit(launch.limitResource, &limit) != 0) _exit(127);
    }
    // The test runner may have set these aside; the program must meet the defaults.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) std::signal(signal, SIG_DFL);
    for (int signal : launch.ignored) std::signal(signal, SIG_IGN);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Waits for `child`; one that outlives kLongestRun is killed and reported as a hang.
Ended Wait(pid_t child, const fs::path& logs) {
    Ended ended;
    int waitStatus = 0;
    Clock::time_point deadline = Clock::now() + kLongestRun;
    while (waitpid(child, &waitStatus, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &waitStatus, 0);
            ADD_FAILURE() << "the run hung";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(waitStatus)) ended.status = WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) ended.signal = WTERMSIG(waitStatus);
    ended.out = ReadFile((logs / "stdout.txt").string());
    ended.err = ReadFile((logs / "stderr.txt").string());
    return ended;
}

Ended RunToEnd(const Launch& launch, const fs::path& logs) {
    pid_t child = Start(launch, logs);
    if (child < 0) return Ended{};
    return Wait(child, logs);
}

std::vector<std::string> Arguments(const std::string& input, const std::string& output) {
    return {"0.5", "500", "20", input, output, "0", "0", "csf", "0"};
}

// A P6 file of a fixed pattern with edges in it.
std::string PatternPpm(int32_t width, int32_t height) {
    std::string file = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::string raster(static_cast<std::size_t>(width) * height * 3, '\0');
    for (std::size_t i = 0; i < raster.size(); ++i) {
        raster[i] = static_cast<char>((i * 37 + i / 6000 * 11) & 0xff);
    }
    return file + raster;
}

// Names in `folder` that are temporary files of an output.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.find(".tarvel-") != std::string::npos) names.push_back(name);
    }
    return names;
}

bool OneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// Makes `launch` run as `user` (a name or a number) where the tests run as root; false where
// setpriv is missing. That user may not be able to enter the checkout or the build (a clone in a
// private folder), so the run takes a copy of the program in `folder`, which is opened to
// everyone; the caller puts the run's inputs and outputs there too.
bool RunAsUser(Launch* launch, const fs::path& folder, const std::string& user) {
    if (access(kSetpriv, X_OK) != 0) return false;
    launch->prefix = {kSetpriv, "--reuid=" + user, "--regid=nogroup", "--clear-groups"};
    fs::permissions(folder, fs::perms(0777));
    const fs::path program = folder / "tarvel";
    fs::copy_file(TARVEL_BINARY, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    launch->program = program.string();
    return true;
}

const std::string kOldContent = "the previous file\n";

// A scratch folder holding the runs' logs, an input file and the output folder.
struct Scene {
    explicit Scene(const std::string& inputBytes) {
        fs::create_directory(logs);
        WriteFile(input.string(), inputBytes);
        fs::create_directory(folder);
    }
    TempDir scratch;
    fs::path logs = scratch.path() / "logs";
    fs::path input = scratch.path() / "in.ppm";
    fs::path folder = scratch.path() / "out";
};

// ---------------------------------------------------------------------------------------------
// Where the output goes and what stands in the way.

enum class Destination {
    kNewFile,
    kExistingFile,  // mode 0640 beforehand, kept
    kTheInput,
    kSymlink,   // out.ppm -> elsewhere/target.ppm, an existing file
    kHardLink,  // out.ppm and other.ppm name one existing file
    kMissingFolder,
    kDirectory,
    kDevNull,
    kReadOnlyFolder,          // a new file in a folder the user cannot write, run as nobody
    kReadOnlyFolderExisting,  // an existing file there
    kFullDiskNew,             // a new file on a 300 KiB tmpfs
    kFullDiskExisting,        // an existing file there
};

enum class Limit { kNone, kFileSize };

// What the destination holds afterwards.
enum class After { kNew, kOld, kAbsent, kDirectory, kNothingToCheck };

struct DestinationCase {
    const char* name;
    Destination destination;
    Limit limit;
    int status;
    const char* line;  // expected inside the one line on standard error; "" for none
    After after;
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

// A small tmpfs mounted for one test, unmounted afterwards; `mounted()` false where this user or
// system does not allow it.
class SmallTmpfs {
  public:
    explicit SmallTmpfs(const fs::path& folder) : folder_(folder) {
        fs::create_directory(folder_);
        mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=300k") == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path folder_;
    bool mounted_ = false;
};

class OutputDestination : public testing::TestWithParam<DestinationCase> {};

TEST_P(OutputDestination, IsReplacedWholeOrLeftAsItWas) {
    const DestinationCase& c = GetParam();
    // 400 x 300 gives a 360 KiB image: more than the small tmpfs and the file-size limit take.
    const std::string inputBytes = PatternPpm(400, 300);
    Scene scene(inputBytes);
    const fs::path& scratch = scene.scratch.path();
    const fs::path& input = scene.input;
    const fs::path& folder = scene.folder;
    fs::path output = folder / "out.ppm";
    fs::path holder = output;  // the file whose content is checked
    fs::path other;            // a second name of the old file, for the hard link
    std::unique_ptr<SmallTmpfs> tmpfs;
    Launch launch;

    switch (c.destination) {
        case Destination::kNewFile:
            break;
        case Destination::kExistingFile:
            WriteFile(output.string(), kOldContent);
            fs::permissions(output, fs::perms(0640));
            break;
        case Destination::kTheInput:
            output = holder = input;
            break;
        case Destination::kSymlink:
            fs::create_directory(scratch / "elsewhere");
            holder = scratch / "elsewhere" / "target.ppm";
            WriteFile(holder.string(), kOldContent);
            fs::create_symlink("../elsewhere/target.ppm", output);
            break;
        case Destination::kHardLink:
            WriteFile(output.string(), kOldContent);
            other = folder / "other.ppm";
            fs::create_hard_link(output, other);
            break;
        case Destination::kMissingFolder:
            output = holder = folder / "missing" / "out.ppm";
            break;
        case Destination::kDirectory:
            fs::create_directory(output);
            break;
        case Destination::kDevNull:
            output = "/dev/null";
            break;
        case Destination::kReadOnlyFolder:
        case Destination::kReadOnlyFolderExisting:
            if (c.destination == Destination::kReadOnlyFolderExisting) {
                WriteFile(output.string(), kOldContent);
                fs::permissions(output, fs::perms(0666));
            }
            if (geteuid() == 0) {
                if (!RunAsUser(&launch, scratch, "nobody")) GTEST_SKIP() << "no setpriv";
                // nobody must read the input and write the logs.
                fs::permissions(input, fs::perms(0644));
                fs::permissions(scene.logs, fs::perms(0777));
            }
            fs::permissions(folder, fs::perms(0555));
            break;
        case Destination::kFullDiskNew:
        case Destination::kFullDiskExisting:
            if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
            tmpfs = std::make_unique<SmallTmpfs>(folder);
            if (!tmpfs->mounted()) GTEST_SKIP() << "this system does not allow mounting a tmpfs";
            if (c.destination == Destination::kFullDiskExisting) {
                WriteFile(output.string(), kOldContent);
            }
            break;
    }
    if (c.limit == Limit::kFileSize) {
        launch.limitResource = RLIMIT_FSIZE;
        launch.limit = 100 << 10;
    }
    launch.arguments = Arguments(input.string(), output.string());

    Ended run = RunToEnd(launch, scene.logs);

    ASSERT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.line == '\0') {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_TRUE(OneLine(run.err)) << run.err;
        EXPECT_EQ(run.err, "tarvel: " + output.string() + ": " + c.line + "\n");
    }
    // Refused before the input is read, so before any stage line.
    bool refusedEarly = std::string(c.line).rfind("cannot create", 0) == 0;
    EXPECT_EQ(run.out.empty(), refusedEarly) << run.out;
    EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
    if (holder != output) {
        EXPECT_EQ(Temporaries(holder.parent_path()), std::vector<std::string>{});
    }

    switch (c.after) {
        case After::kNew: {
            std::string written = ReadFile(holder.string());
            EXPECT_EQ(written.substr(0, 15), "P6\n400 300\n255\n");
            EXPECT_EQ(written.size(), inputBytes.size());
            EXPECT_NE(written, inputBytes);
            break;
        }
        case After::kOld:
            EXPECT_EQ(ReadFile(holder.string()), kOldContent);
            break;
        case After::kAbsent:
            EXPECT_FALSE(PathExists(holder.string()));
            break;
        case After::kDirectory:
            EXPECT_TRUE(fs::is_directory(holder));
            break;
        case After::kNothingToCheck:
            break;
    }
    if (c.destination == Destination::kExistingFile) {
        EXPECT_EQ(fs::status(output).permissions(), fs::perms(0640));
    }
    if (c.destination == Destination::kSymlink) {
        EXPECT_TRUE(fs::is_symlink(output));
    }
    if (c.destination == Destination::kHardLink) {
        EXPECT_EQ(ReadFile(other.string()), kOldContent);
    }
    if (c.destination == Destination::kTheInput && c.status != 0) {
        EXPECT_EQ(ReadFile(input.string()), inputBytes);
    }
}

// The lines of the failures that several destinations share.
const char kFileTooLarge[] = "cannot write: File too large";
const char kDiskFull[] = "cannot write: No space left on device";
const char kNoPermission[] = "cannot create: Permission denied";

const DestinationCase kDestinationCases[] = {
    {"NewFile", Destination::kNewFile, Limit::kNone, 0, "", After::kNew},
    {"ExistingFileKeepsItsPermissions", Destination::kExistingFile, Limit::kNone, 0, "",
     After::kNew},
    {"OutputIsTheInput", Destination::kTheInput, Limit::kNone, 0, "", After::kNew},
    {"SymlinkReplacesItsTarget", Destination::kSymlink, Limit::kNone, 0, "", After::kNew},
    {"HardLinkKeepsTheOldContent", Destination::kHardLink, Limit::kNone, 0, "", After::kNew},
    {"FileSizeLimitOnANewFile", Destination::kNewFile, Limit::kFileSize, 3, kFileTooLarge,
     After::kAbsent},
    {"FileSizeLimitKeepsTheOldFile", Destination::kExistingFile, Limit::kFileSize, 3, kFileTooLarge,
     After::kOld},
    {"FileSizeLimitKeepsTheInput", Destination::kTheInput, Limit::kFileSize, 3, kFileTooLarge,
     After::kNothingToCheck},
    {"FileSizeLimitKeepsTheSymlinkTarget", Destination::kSymlink, Limit::kFileSize, 3,
     kFileTooLarge, After::kOld},
    {"FullDiskOnANewFile", Destination::kFullDiskNew, Limit::kNone, 3, kDiskFull, After::kAbsent},
    {"FullDiskKeepsTheOldFile", Destination::kFullDiskExisting, Limit::kNone, 3, kDiskFull,
     After::kOld},
    {"ReadOnlyFolder", Destination::kReadOnlyFolder, Limit::kNone, 3, kNoPermission,
     After::kAbsent},
    {"ReadOnlyFolderKeepsAWritableFile", Destination::kReadOnlyFolderExisting, Limit::kNone, 3,
     kNoPermission, After::kOld},
    {"MissingFolder", Destination::kMissingFolder, Limit::kNone, 3,
     "cannot create: No such file or directory", After::kAbsent},
    {"Directory", Destination::kDirectory, Limit::kNone, 3, "cannot create: Is a directory",
     After::kDirectory},
    {"DevNullIsWrittenInPlace", Destination::kDevNull, Limit::kNone, 0, "", After::kNothingToCheck},
};

INSTANTIATE_TEST_SUITE_P(Outputs, OutputDestination, testing::ValuesIn(kDestinationCases),
                         [](const testing::TestParamInfo<DestinationCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// A run stopped while it writes the raster of a large image.

struct SignalCase {
    const char* name;
    int signal;
    bool ignoredAtStart;  // the run then ignores it too and completes
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StoppedWhileWriting : public testing::TestWithParam<SignalCase> {};

// The signal is sent once the temporary file has begun to grow; the destination, an older file,
// must come out whole: the old content, never a mix, or the new one when the signal was ignored
// from the start.
TEST_P(StoppedWhileWriting, LeavesTheOldFileAndAtMostANamedTemporary) {
    const SignalCase& c = GetParam();
    Scene scene(PatternPpm(3000, 2000));
    const fs::path& folder = scene.folder;
    fs::path output = folder / "out.ppm";
    WriteFile(output.string(), kOldContent);
    Launch launch;
    launch.arguments = Arguments(scene.input.string(), output.string());
    if (c.ignoredAtStart) launch.ignored = {c.signal};

    pid_t child = Start(launch, scene.logs);
    ASSERT_GT(child, 0);
    bool sent = false;
    Clock::time_point deadline = Clock::now() + kLongestRun;
    while (!sent && Clock::now() < deadline && waitpid(child, nullptr, WNOHANG) == 0) {
        for (const std::string& name : Temporaries(folder)) {
            std::error_code missing;
            if (fs::file_size(folder / name, missing) > 0 && !missing) {
                sent = kill(child, c.signal) == 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Ended run = Wait(child, scene.logs);

    ASSERT_TRUE(sent) << "the temporary file was never seen growing\n" << run.err;
    std::vector<std::string> left = Temporaries(folder);
    if (c.ignoredAtStart) {
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(left, std::vector<std::string>{});
        const std::string written = ReadFile(output.string());
        EXPECT_EQ(written.substr(0, 17), "P6\n3000 2000\n255\n");
        EXPECT_EQ(written.size(), 17u + 3000 * 2000 * 3);
        return;
    }
    EXPECT_EQ(ReadFile(output.string()), kOldContent);
    if (c.signal == SIGKILL) {
        EXPECT_EQ(run.signal, SIGKILL);
        ASSERT_LE(left.size(), 1u);
        for (const std::string& name : left) {
            EXPECT_EQ(name.rfind(".out.ppm.tarvel-", 0), 0u) << name;
        }
    } else {
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.status, 128 + c.signal);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

const SignalCase kSignalCases[] = {
    {"Interrupt", SIGINT, false},
    {"Terminate", SIGTERM, false},
    {"HangUp", SIGHUP, false},
    {"Kill", SIGKILL, false},
    // Started under nohup or `trap '' HUP`: the hang-up is not the run's to act on.
    {"HangUpIgnoredAtStart", SIGHUP, true},
};

INSTANTIATE_TEST_SUITE_P(Signals, StoppedWhileWriting, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

// Two runs of different images into one output: both succeed, and what remains is one of the
// two complete results, never one run's header on the other's raster.
TEST(ConcurrentRuns, LeaveOneCompleteImage) {
    TempDir scratch;
    fs::path logs[2] = {scratch.path() / "logs0", scratch.path() / "logs1"};
    std::string results[2];
    std::string inputs[2];
    for (int i = 0; i < 2; ++i) {
        fs::create_directory(logs[i]);
        inputs[i] = scratch.File("in" + std::to_string(i) + ".ppm");
        WriteFile(inputs[i], PatternPpm(1500 + 100 * i, 1000));
        std::string alone = scratch.File("alone" + std::to_string(i) + ".ppm");
        Launch launch;
        launch.arguments = Arguments(inputs[i], alone);
        ASSERT_EQ(RunToEnd(launch, logs[i]).status, 0);
        results[i] = ReadFile(alone);
    }
    const std::string shared = scratch.File("shared.ppm");

    for (int round = 0; round < 3; ++round) {
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            Launch launch;
            launch.arguments = Arguments(inputs[i], shared);
            children[i] = Start(launch, logs[i]);
        }
        for (int i = 0; i < 2; ++i) {
            Ended run = Wait(children[i], logs[i]);
            EXPECT_EQ(run.status, 0) << run.err;
        }
        std::string left = ReadFile(shared);
        EXPECT_TRUE(left == results[0] || left == results[1])
            << "a mixed file of " << left.size() << " bytes";
    }
    EXPECT_EQ(Temporaries(scratch.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Thread and memory settings that used to knock the run over.

struct EnvironmentCase {
    const char* name;
    const char* variable;  // "NAME=value"
    // The warning, "{n}" standing for the processors available and "{in}" for the input; a line
    // whose pieces between the "..." gaps appear in it in order, the first at its start and the
    // last at its end. Empty: no warning at all.
    const char* line;
    bool needsSeveralProcessors;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

std::string Substituted(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
    return text;
}

// What a run of `input` with nothing unusual writes, for the runs under test to match.
std::string ReferenceImage(const std::string& input, const TempDir& scratch) {
    const std::string reference = scratch.File("reference.ppm");
    Launch plain;
    plain.arguments = Arguments(input, reference);
    Ended run = RunToEnd(plain, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadFile(reference);
}

class ThreadEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(ThreadEnvironment, IsWarnedAboutAndGivesTheSameImage) {
    const EnvironmentCase& c = GetParam();
    int processors = AvailableProcessorCount();
    if (c.needsSeveralProcessors && processors == 1) GTEST_SKIP() << "one processor: no team";
    TempDir scratch;
    const std::string input = std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm";
    const std::string reference = ReferenceImage(input, scratch);
    const std::string output = scratch.File("out.ppm");
    Launch launch;
    launch.arguments = Arguments(input, output);
    launch.environment = {c.variable};

    Ended run = RunToEnd(launch, scratch.path());

    ASSERT_EQ(run.signal, 0) << "ended by signal " << run.signal;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(output), reference);
    if (std::string(c.line).empty()) {
        EXPECT_EQ(run.err, "");
        return;
    }
    const std::string line =
        Substituted(Substituted(c.line, "{n}", std::to_string(processors)), "{in}", input) + "\n";
    ASSERT_TRUE(OneLine(run.err)) << run.err;
    std::size_t from = 0;
    std::size_t at = 0;
    for (std::size_t gap = 0; gap != std::string::npos; from = gap + 3) {
        gap = line.find("...", from);
        const std::string piece = line.substr(from, gap == std::string::npos ? gap : gap - from);
        const std::size_t found = run.err.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " in " << run.err;
        if (from == 0) {
            EXPECT_EQ(found, 0u) << run.err;
        }
        if (gap == std::string::npos) {
            EXPECT_EQ(found + piece.size(), run.err.size()) << run.err;
        }
        at = found + piece.size();
    }
}

const EnvironmentCase kEnvironmentCases[] = {
    // 0 asks for every processor, as --threads 0 does.
    {"ZeroThreads", "OMP_NUM_THREADS=0", "", true},
    {"MoreThreadsThanProcessors", "OMP_NUM_THREADS=65536",
     "tarvel: warning: OMP_NUM_THREADS 65536 is more than the {n} processors available: using "
     "{n} threads",
     true},
    {"ThreadCountNotANumber", "OMP_NUM_THREADS=abc",
     "tarvel: warning: OMP_NUM_THREADS \"abc\" is not a whole number: using {n} threads", true},
    {"StacksLargerThanMemory", "OMP_STACKSIZE=100G",
     "tarvel: warning: {in}: the run's ... MiB of working memory and the stacks of {n} threads "
     "(102400 MiB each) do not fit the ... MiB available: using 1 thread",
     true},
    {"StackSizeNotASize", "OMP_STACKSIZE=abc",
     "tarvel: warning: OMP_STACKSIZE \"abc\" is not a usable stack size: threads get the "
     "default of ... MiB",
     false},
};

INSTANTIATE_TEST_SUITE_P(Variables, ThreadEnvironment, testing::ValuesIn(kEnvironmentCases),
                         [](const testing::TestParamInfo<EnvironmentCase>& info) {
                             return std::string(info.param.name);
                         });

// 0 threads asks for every processor, from --threads and from OMP_NUM_THREADS alike: a stack too
// large for the memory shows the team asked for in the warning that reduces it, so the team of
// --threads 0 is every processor even where OMP_NUM_THREADS says 1.
TEST(ThreadCount, ZeroAsksForEveryProcessorFromTheOptionAndTheVariableAlike) {
    const int processors = AvailableProcessorCount();
    if (processors == 1) GTEST_SKIP() << "one processor: no team";
    TempDir scratch;
    const std::string input = std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm";
    const std::string output = scratch.File("out.ppm");
    const std::string team =
        "and the stacks of " + std::to_string(processors) + " threads (102400 MiB each)";
    Launch option;
    option.arguments = {"--quiet", "--threads", "0", input, output};
    option.environment = {"OMP_NUM_THREADS=1", "OMP_STACKSIZE=100G"};
    Launch variable;
    variable.arguments = Arguments(input, output);
    variable.environment = {"OMP_NUM_THREADS=0", "OMP_STACKSIZE=100G"};
    for (const Launch& launch : {option, variable}) {
        const Ended run = RunToEnd(launch, scratch.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(OneLine(run.err)) << run.err;
        EXPECT_NE(run.err.find(team), std::string::npos) << run.err;
    }
}

// Tasks (threads included) of user `uid`, which RLIMIT_NPROC counts.
int TasksOf(uid_t uid) {
    int tasks = 0;
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        struct stat status;
        if (stat(process.path().c_str(), &status) != 0 || status.st_uid != uid) continue;
        for (const auto& task : fs::directory_iterator(process.path() / "task", ignored)) {
            tasks += task.exists(ignored) ? 1 : 0;
        }
    }
    return tasks;
}

// A user id with no account and no tasks, so that no other process counts against a limit on its
// tasks (other tests, other builds on the machine run as nobody); 0 where none is found.
uid_t UnusedUserId() {
    const uid_t first = 60000 + static_cast<uid_t>(getpid()) % 4000;
    for (uid_t uid = first; uid < first + 1000; ++uid) {
        if (getpwuid(uid) == nullptr && TasksOf(uid) == 0) return uid;
    }
    return 0;
}

// A process limit (`ulimit -u`) that leaves room for fewer threads than the team: the OpenMP
// runtime would end the run with status 1, tarvel starts what it can and says so. The limit
// allows what a run of one thread takes (the main thread, and an emulator's own threads), plus
// one helper where the team has three threads or more, so that some but not all of the helpers
// start; with two processors only the main thread.
TEST(ProcessLimit, ShrinksTheTeamToTheThreadsThatStart) {
    const int processors = AvailableProcessorCount();
    if (processors == 1) GTEST_SKIP() << "one processor: no team";
    TempDir scratch;
    fs::permissions(scratch.path(), fs::perms(0777));
    const std::string input = scratch.File("rose.ppm");
    fs::copy_file(std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm", input);
    fs::permissions(input, fs::perms(0644));
    const std::string reference = ReferenceImage(input, scratch);
    const std::string output = scratch.File("out.ppm");
    Launch launch;
    uid_t runner = geteuid();
    const bool ownUser = runner == 0;
    if (ownUser) {
        runner = UnusedUserId();
        ASSERT_NE(runner, 0u) << "no unused user id";
        if (!RunAsUser(&launch, scratch.path(), std::to_string(runner))) {
            GTEST_SKIP() << "no setpriv to drop root";
        }
    }
    launch.arguments = Arguments(input, output);
    launch.limitResource = RLIMIT_NPROC;
    // Under the sanitizers, the leak check at exit needs a task of its own, which the limit
    // refuses; it has nothing to do with the run.
    launch.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    const rlim_t tasks = static_cast<rlim_t>(TasksOf(runner));

    Launch alone = launch;
    alone.environment.push_back("OMP_NUM_THREADS=1");
    rlim_t aloneTasks = 0;
    for (rlim_t need = 1; need <= 8 && aloneTasks == 0; ++need) {
        alone.limit = tasks + need;
        Ended run = RunToEnd(alone, scratch.path());
        if (run.status == 0 && run.err.empty()) aloneTasks = need;
    }
    ASSERT_GT(aloneTasks, 0u) << "a run of one thread fails under any process limit up to 8";
    const int room = processors > 2 ? 2 : 1;
    launch.limit = tasks + aloneTasks + static_cast<rlim_t>(room - 1);

    Ended run = RunToEnd(launch, scratch.path());

    ASSERT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(OneLine(run.err)) << run.err;
    const std::string prefix = "tarvel: warning: " + input + ": only ";
    ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    int started = 0;
    int team = 0;
    int used = 0;
    ASSERT_EQ(std::sscanf(run.err.c_str() + prefix.size(),
                          "%d of %d threads could be started: using %d", &started, &team, &used),
              3)
        << run.err;
    EXPECT_EQ(team, processors);
    EXPECT_EQ(used, started);
    EXPECT_GE(started, 1);
    EXPECT_LT(started, team);
    // Where the user is this test's own, nothing else takes a place within the limit.
    if (ownUser) {
        EXPECT_EQ(started, room) << run.err;
    }
    EXPECT_EQ(ReadFile(output), reference);
}

#if !defined(__SANITIZE_ADDRESS__)
// The needed and available mebibytes of a refusal, "... needs about N MiB, M MiB available".
bool ReadRefusal(const std::string& err, long* needed, long* available) {
    std::size_t at = err.find("needs about ");
    return at != std::string::npos &&
           std::sscanf(err.c_str() + at, "needs about %ld MiB, %ld MiB available", needed,
                       available) == 2;
}

// An address-space limit (`ulimit -v`) far below the need, just below it, and between what one
// thread and the whole team need. The sanitizer runtime reserves terabytes of address space, so
// this runs only without it.
TEST(AddressSpaceLimit, RefusesWithSizesOrShrinksTheTeam) {
    TempDir scratch;
    const std::string input = scratch.File("in.ppm");
    WriteFile(input, PatternPpm(2000, 2000));
    const std::string reference = ReferenceImage(input, scratch);
    const std::string output = scratch.File("out.ppm");
    Launch launch;
    launch.arguments = Arguments(input, output);
    launch.limitResource = RLIMIT_AS;
    const std::string refusal =
        "tarvel: " + input + ": not enough memory: a 2000x2000 image needs about ";

    const rlim_t farBelow = rlim_t{128} << 20;
    launch.limit = farBelow;
    Ended far = RunToEnd(launch, scratch.path());
    EXPECT_EQ(far.status, 4) << far.err;
    EXPECT_EQ(far.err.rfind(refusal, 0), 0u) << far.err;
    EXPECT_TRUE(OneLine(far.err)) << far.err;
    EXPECT_EQ(far.out, "");
    EXPECT_FALSE(PathExists(output));
    long needed = 0;
    long available = 0;
    ASSERT_TRUE(ReadRefusal(far.err, &needed, &available)) << far.err;
    ASSERT_LT(available, needed);
    // What the process had mapped before it asked: the limit less what it found available.
    const rlim_t mapped = farBelow - (rlim_t(available) << 20);

    launch.limit = mapped + (rlim_t(needed - 4) << 20);
    Ended justBelow = RunToEnd(launch, scratch.path());
    EXPECT_EQ(justBelow.status, 4) << justBelow.err;
    EXPECT_EQ(justBelow.err.rfind(refusal, 0), 0u) << justBelow.err;
    EXPECT_TRUE(OneLine(justBelow.err)) << justBelow.err;
    EXPECT_FALSE(PathExists(output));

    int processors = AvailableProcessorCount();
    if (processors == 1) return;
    // Room for the arrays and half the team's stacks.
    int64_t halfTheStacks = (processors - 1) * DefaultThreadStackBytes() / 2;
    launch.limit = mapped + (rlim_t(needed) << 20) + rlim_t(halfTheStacks);
    Ended between = RunToEnd(launch, scratch.path());
    EXPECT_EQ(between.status, 0) << between.err;
    EXPECT_TRUE(OneLine(between.err)) << between.err;
    EXPECT_NE(between.err.find("do not fit the"), std::string::npos) << between.err;
    EXPECT_EQ(ReadFile(output), reference);
}

// Under any address-space limit a run either writes its output or refuses with one line of its
// own: the OpenMP runtime never gets to start a thread there is no room for (it would end the
// process with a blank line and a line of its own first). The limits step through the room of a
// run in memory, of one out of core and of the whole team's stacks; a run out of core plans its
// tiles for more threads than the stacks that fit.
TEST(AddressSpaceLimit, EveryRunEndsWithItsOutputOrOneLineOfItsOwn) {
    TempDir scratch;
    const std::string input = std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm";
    const std::string output = scratch.File("out.png");
    const std::vector<std::vector<std::string>> runs = {
        {input, output},
        {"--memory", "30M", "--scratch", scratch.path().string(), input, output},
        {"0.5", "500", "20", input, scratch.File("out.ppm"), "1", "1", "csr", "1"},
    };
    const auto mebibyte = rlim_t{1} << 20;
    for (const std::vector<std::string>& arguments : runs) {
        for (rlim_t limit = 48 * mebibyte; limit <= 200 * mebibyte; limit += 8 * mebibyte) {
            Launch launch;
            launch.arguments = arguments;
            launch.limitResource = RLIMIT_AS;
            launch.limit = limit;
            const Ended run = RunToEnd(launch, scratch.path());
            const std::string what =
                arguments[0] + " under " + std::to_string(limit / mebibyte) + " MiB: " + run.err;
            ASSERT_TRUE(run.status == 0 || run.status == 4) << what;
            std::istringstream lines(run.err);
            std::string last;
            for (std::string line; std::getline(lines, line); last = line) {
                EXPECT_EQ(line.rfind("tarvel: ", 0), 0u) << what;
            }
            const std::string written = arguments.size() == 9 ? arguments[4] : output;
            if (run.status == 4) {
                EXPECT_EQ(last.rfind("tarvel: ", 0), 0u) << what;
                EXPECT_EQ(last.rfind("tarvel: warning: ", 0), std::string::npos) << what;
                EXPECT_FALSE(PathExists(written)) << what;
            }
            std::remove(written.c_str());
        }
    }
}
#endif

}  // namespace
}  // namespace tarvel
