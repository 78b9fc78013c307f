// make bench: the program's default team against one thread on the bundled photograph scaled to
// 1920 x 1080 and 3840 x 2160, first on the machine as it is, then with every processor kept
// busy by a process of this benchmark's own that does nothing but loop.
//
//   busy_bench <work folder> [other tarvel]
//
// Every figure is the median wall-clock time of whole runs of
// `tarvel --quiet [--threads 1] <photo>.ppm <out>.ppm`, the configurations taken in turn, run
// after run, so that a change in the machine's load meets all of them alike. With a second
// program (another build, say of an older version), its default team is timed beside this one's
// in both tables. The busy processes are ended when the benchmark ends, however it ends: by the
// benchmark itself, and by the kernel should the benchmark die first.
//
// OMP_NUM_THREADS, OMP_WAIT_POLICY and GOMP_SPINCOUNT are removed from the environment first,
// so that "default" is what a user gets who sets none of them.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/photo_scale.h"
#include "bench/tarvel_runs.h"
#include "image/ppm.h"
#include "platform/processors.h"

namespace tarvel {
namespace {

constexpr int kRuns = 7;

struct Size {
    int32_t width;
    int32_t height;
};
const Size kSizes[] = {{1920, 1080}, {3840, 2160}};

// One busy process per processor while it lives: each spins on its own counter, so the load is
// on the processors alone, not on memory.
class BusyProcesses {
  public:
    explicit BusyProcesses(int count) {
        const pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child < 0) {
                End();
                throw std::runtime_error("fork failed for a busy process");
            }
            if (child == 0) Spin(parent);
            children_.push_back(child);
        }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    ~BusyProcesses() { End(); }

  private:
    [[noreturn]] static void Spin(pid_t parent) {
        // Killed with the benchmark, should it end without ending them.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile uint64_t counter = 0;
        for (;;) counter = counter + 1;
    }

    void End() {
        for (pid_t child : children_) kill(child, SIGKILL);
        for (pid_t child : children_) waitpid(child, nullptr, 0);
        children_.clear();
    }

    std::vector<pid_t> children_;
};

struct Configuration {
    std::string name;
    std::string binary;
    std::vector<std::string> options;
};

// The median milliseconds of each configuration on `input`, measured in turn.
std::vector<double> TimeInTurn(const std::vector<Configuration>& configurations,
                               const std::string& input, const std::string& output) {
    std::vector<std::vector<double>> times(configurations.size());
    for (int run = 0; run < kRuns; ++run) {
        for (std::size_t c = 0; c < configurations.size(); ++c) {
            std::vector<std::string> arguments = configurations[c].options;
            arguments.insert(arguments.end(), {input, output});
            times[c].push_back(TimeTarvel(configurations[c].binary, arguments, ""));
        }
    }
    std::vector<double> medians;
    medians.reserve(times.size());
    for (const std::vector<double>& values : times) medians.push_back(Median(values));
    return medians;
}

void PrintTable(const char* title, const std::vector<Configuration>& configurations,
                const std::vector<std::string>& inputs, const std::string& output) {
    std::printf("\n%s: medians of %d runs in ms\n  %-10s", title, kRuns, "image");
    for (const Configuration& configuration : configurations)
        std::printf(" %12s", configuration.name.c_str());
    std::printf(" %18s", "default / 1 thread");
    if (configurations.size() > 2) std::printf(" %16s", "default / other");
    std::printf("\n");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::vector<double> medians = TimeInTurn(configurations, inputs[i], output);
        std::printf("  %4dx%-5d", kSizes[i].width, kSizes[i].height);
        for (double milliseconds : medians) std::printf(" %12.1f", milliseconds);
        std::printf(" %18.3f", medians[0] / medians[1]);
        if (medians.size() > 2) std::printf(" %16.3f", medians[0] / medians[2]);
        std::printf("\n");
    }
}

int Bench(const std::string& folder, const std::string& other) {
    for (const char* name : {"OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT"})
        unsetenv(name);
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm"));
    std::vector<std::string> inputs;
    for (const Size& size : kSizes) {
        std::unique_ptr<ImageRgb> image = PhotoOfSize(*photo, size.width, size.height);
        inputs.push_back(folder + "/earth_" + std::to_string(size.width) + "x" +
                         std::to_string(size.height) + ".ppm");
        std::string reason;
        if (!SavePpm(*image, inputs.back(), &reason))
            throw std::runtime_error(inputs.back() + ": " + reason);
    }
    const std::string output = folder + "/busy_bench_out.ppm";
    std::vector<Configuration> configurations = {
        {"default", TARVEL_BINARY, {"--quiet"}},
        {"1 thread", TARVEL_BINARY, {"--quiet", "--threads", "1"}}};
    if (!other.empty()) configurations.push_back({"other", other, {"--quiet"}});

    const int processors = AvailableProcessorCount();
    std::printf("tarvel --quiet [--threads 1] <photo> <out>, whole runs, %d processors%s\n",
                processors, other.empty() ? "" : (", other: " + other).c_str());
    PrintTable("idle (as the machine is)", configurations, inputs, output);
    {
        BusyProcesses busy(processors);
        PrintTable(("loaded: " + std::to_string(processors) + " busy processes").c_str(),
                   configurations, inputs, output);
    }
    return 0;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: busy_bench <work folder> [other tarvel]" << std::endl;
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return tarvel::Bench(argv[1], argc == 3 ? argv[2] : "");
    } catch (const std::exception& error) {
        std::cerr << "busy_bench: " << error.what() << std::endl;
        return 1;
    }
}
