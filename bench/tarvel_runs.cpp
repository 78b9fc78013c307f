/*
 * Runs a command in a child process, captures what it prints on standard output and turns repeated
 * runs into medians. RunOnce does the process work for both entry points: RunTarvel parses the
 * captured text into times by label and keeps the peak memory, while TimeTarvel drops both and
 * times the call itself. Nothing is kept between runs, and a failed run ends the series with an
 * exception.
 */
#include "bench/tarvel_runs.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "bench/median.h"

namespace tarvel {
namespace {

struct OneRun {
    std::string output;
    double peakMebibytes;
};

OneRun RunOnce(const std::string& binary, const std::vector<std::string>& arguments,
               const std::string& threads) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        if (!threads.empty()) setenv("OMP_NUM_THREADS", threads.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached only when execv fails; the status 127 makes RunOnce throw in the parent.
        _exit(127);
    }
    // The parent must drop its own write end: read reports the end only when no writer is left, so
    // the loop below would otherwise never finish.
    close(pipeEnds[1]);
    OneRun run;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, got);
    close(pipeEnds[0]);
    int status = 0;
    struct rusage usage {};
    // Reaped only after the output is drained, as a child blocked on a full pipe would never exit.
    // wait4 gives the usage of this child alone, not the largest of all runs so far.
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(binary + " failed with status " + std::to_string(status));
    }
    run.peakMebibytes = usage.ru_maxrss / 1024.0;  // ru_maxrss is in KiB on Linux
    return run;
}

}  // namespace

RunSummary RunTarvel(const std::string& binary, const std::vector<std::string>& arguments, int runs,
                     const std::string& threads) {
    std::map<std::string, std::vector<double>> stages;
    std::vector<double> peaks;
    RunSummary summary;
    for (int i = 0; i < runs; ++i) {
        OneRun run = RunOnce(binary, arguments, threads);
        peaks.push_back(run.peakMebibytes);
        std::istringstream lines(run.output);
        std::string line;
        while (std::getline(lines, line)) {
            // "<width> <height> <label> <milliseconds>"; the label may hold "::" but no blank.
            std::istringstream fields(line);
            std::string width;
            std::string height;
            std::string label;
            double milliseconds;
            if (!(fields >> width >> height >> label >> milliseconds)) continue;
            // The map sorts by label, so the printed order is taken from the first run.
            if (i == 0) summary.stageOrder.push_back(label);
            stages[label].push_back(milliseconds);
        }
    }
    for (const auto& stage : stages) summary.stageMilliseconds[stage.first] = Median(stage.second);
    summary.peakMebibytes = Median(peaks);
    return summary;
}

double TimeTarvel(const std::string& binary, const std::vector<std::string>& arguments,
                  const std::string& threads) {
    return Milliseconds([&] { RunOnce(binary, arguments, threads); });
}

}  // namespace tarvel
