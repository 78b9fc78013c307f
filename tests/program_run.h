// Starting the built program as a user does, and reading what it left: the exit status, the
// standard streams and the peak memory. One helper for every test that runs the binary.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tarvel_command.h"
#include "tests/temp_files.h"

namespace tarvel {

// A run that has not ended by then is taken for a hang.
constexpr unsigned kSecondsBeforeKill = 60;

// Where the child's standard output goes.
enum class Stdout { Captured, DevFull, ClosedPipe };

struct ProgramRun {
    int status = -1;  // the exit status, or -1 when a signal ended the run
    int signal = 0;
    std::string out;  // standard output, when it was captured
    std::string err;
    long peakKib = 0;
};

struct ProgramSetup {
    Stdout standardOutput = Stdout::Captured;
    std::string argv0 = TARVEL_BINARY;  // argument 0 as the program sees it
    // Runs in the child once its streams are in place, just before the program starts.
    std::function<void()> beforeExec;
};

// Runs the built tarvel with `arguments` after argument 0 and waits for it; its streams are
// captured in files of `scratch`. A run still going after kSecondsBeforeKill is ended by SIGALRM,
// which the caller sees as `signal`.
inline ProgramRun RunTarvelProgram(const std::vector<std::string>& arguments,
                                   const std::filesystem::path& scratch,
                                   const ProgramSetup& setup = {}) {
    const std::filesystem::path outPath = scratch / "stdout.txt";
    const std::filesystem::path errPath = scratch / "stderr.txt";
    std::vector<const char*> argv = {setup.argv0.c_str()};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    int closedPipe[2] = {-1, -1};
    if (setup.standardOutput == Stdout::ClosedPipe && ::pipe(closedPipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return ProgramRun{};
    }
    pid_t child = ::fork();
    if (child == 0) {
        int out = -1;
        if (setup.standardOutput == Stdout::Captured) {
            out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (setup.standardOutput == Stdout::DevFull) {
            out = ::open("/dev/full", O_WRONLY);
        } else {
            ::close(closedPipe[0]);
            out = closedPipe[1];
        }
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        if (setup.beforeExec) setup.beforeExec();
        // The test runner may ignore SIGPIPE itself; the program must meet the default.
        ::signal(SIGPIPE, SIG_DFL);
        ::alarm(kSecondsBeforeKill);
        ExecTarvel(argv.data());
        ::_exit(127);
    }
    if (setup.standardOutput == Stdout::ClosedPipe) {
        ::close(closedPipe[0]);
        ::close(closedPipe[1]);
    }
    ProgramRun run;
    int waitStatus = 0;
    struct rusage usage = {};
    if (child < 0 || ::wait4(child, &waitStatus, 0, &usage) != child) {
        ADD_FAILURE() << "fork or wait failed";
        return run;
    }
    if (WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) run.signal = WTERMSIG(waitStatus);
    run.peakKib = usage.ru_maxrss;
    if (setup.standardOutput == Stdout::Captured) run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every line is "<size><label><milliseconds>" (size "<width> <height>"), the labels in the order
// given and the milliseconds in six significant digits; the text ends with a line end.
inline void ExpectStageLines(const std::string& out, const std::string& size,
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

}  // namespace tarvel
