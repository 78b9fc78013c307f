// make bench: times tarvel on the bundled photograph scaled up to 1, 8 and 48 megapixels, then
// every optimised stage against its plain baseline on the 8- and 48-megapixel inputs, with 2 and
// with all threads, and the merge on a range of thread counts.
//
//   tarvel_bench <work folder> [stages]
//
// With "stages" only the in-process comparison runs, which is quicker while tuning a stage.
// The inputs are written into the work folder, made anew on every run from the photograph.
// Every figure is a median; ratios are optimised / baseline, measured in turn in one process.
#include <omp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/photo_scale.h"
#include "bench/stage_compare.h"
#include "bench/tarvel_runs.h"
#include "engine/budget/run_budget.h"
#include "image/ppm.h"
#include "platform/memory.h"

namespace tarvel {
namespace {

// The run the README's figures are for: colour, smoothing with sigma 0.5, k 500, min 20, both
// flags on, the rounding counting sort.
const float kSigma = 0.5f;
const float kK = 500.0f;
const int32_t kMin = 20;

// The inputs from this size up are compared stage by stage with the baseline.
constexpr int kComparedMegapixels = 8;

struct InputSize {
    int megapixels;
    int runs;         // fewer runs for the inputs that take longest
    bool twoThreads;  // also run with OMP_NUM_THREADS=2
};

void PrintRunTable(const std::string& path, const ImageRgb& image, const std::string& threads,
                   int runs) {
    RunSummary summary = RunTarvel(
        TARVEL_BINARY, {"0.5", "500", "20", path, path + ".out.ppm", "1", "1", "csr", "1"}, runs,
        threads);
    double pixels = static_cast<double>(image.width) * image.height;
    double arrays = EstimateRunBytes(image.width, image.height, true, true, kSigma) / 1048576.0;
    std::printf("%5.1f MP %-8s", pixels / 1e6, threads.empty() ? "all" : threads.c_str());
    for (const std::string& stage : summary.stageOrder) {
        std::printf(" %s %.1f", stage.c_str(), summary.stageMilliseconds[stage]);
    }
    std::printf(" | Full %.1f ns/pixel | peak %.0f MiB, arrays %.0f MiB, peak/arrays %.3f\n",
                summary.stageMilliseconds["Full"] * 1e6 / pixels, summary.peakMebibytes, arrays,
                summary.peakMebibytes / arrays);
}

// The comparisons' thread counts: two, and every thread OpenMP offers.
std::vector<int> ComparedThreads() { return {2, omp_get_max_threads()}; }

void PrintComparison(const StageComparison& row, double copyAll) {
    std::printf("  %-20s %10.1f", row.stage.c_str(), row.baselineMilliseconds);
    for (double milliseconds : row.optimisedMilliseconds) {
        std::printf(" %10.1f %6.3f", milliseconds, milliseconds / row.baselineMilliseconds);
    }
    std::printf("  %-9s", row.identical ? "identical" : "DIFFERENT");
    if (row.bytesMoved > 0) {
        double rate = row.bytesMoved / (row.optimisedMilliseconds.back() / 1000.0);
        std::printf("  %6.1f GB/s = %3.0f%% of the all-thread copy", rate / 1e9,
                    100.0 * rate / copyAll);
    }
    std::printf("\n");
}

// The stage table of one input: the plain single-threaded pipeline against the optimised one on
// 2 and on all threads, side by side; with `everyArray`, each stage also on its own with every
// array it writes compared. Then the merge on the thread counts `mergeThreads`.
void CompareOn(const ImageRgb& image, int repetitions, bool everyArray,
               const std::vector<int>& mergeThreads, double copyAll) {
    const std::vector<int> threads = ComparedThreads();
    CompareParameters parameters{kSigma, kK, kMin, repetitions, threads};
    auto header = [&](const char* what) {
        std::printf("\n%d x %d colour, %s: medians of %d in ms, ratio optimised / plain\n",
                    image.width, image.height, what, repetitions);
        std::printf("  %-20s %10s %10s %6s %10s %6s\n", "stage", "plain", "2 threads", "ratio",
                    (std::to_string(threads.back()) + " threads").c_str(), "ratio");
    };
    header("whole runs, the plain pipeline against the optimised one");
    for (const StageComparison& row : ComparePipelineStages(image, parameters)) {
        PrintComparison(row, copyAll);
    }
    if (everyArray) {
        header("each stage on its own, every array it writes compared");
        for (const StageComparison& row : CompareColourStages(image, parameters)) {
            PrintComparison(row, copyAll);
        }
    }
    parameters.threads = mergeThreads;
    std::printf("  merge by thread count (1 = the sequential pass, then pipelined):\n");
    std::printf("  %8s %10s %7s %14s %14s\n", "threads", "Disjoint", "ratio", "edges dropped",
                "merger idle");
    const std::vector<MergeRun> runs = CompareMergeThreads(image, parameters);
    for (const MergeRun& run : runs) {
        std::printf("  %8d %10.1f %7.3f %13.1f%% %11.1f ms\n", run.threads, run.milliseconds,
                    run.milliseconds / runs.front().milliseconds, 100.0 * run.droppedFraction,
                    run.idleMilliseconds);
    }
}

// Whether the machine has room for one run's arrays of `image` with half again to spare; the
// comparison is skipped, and says so, where it has not.
bool Fits(const ImageRgb& image) {
    double needed = 1.5 * EstimateRunBytes(image.width, image.height, true, true, kSigma);
    double available = static_cast<double>(AvailableMemoryBytes());
    if (available < 0 || needed <= available) return true;
    std::printf("\n%d x %d: skipped, the comparison needs %.1f GiB and %.1f GiB are available\n",
                image.width, image.height, needed / 1073741824.0, available / 1073741824.0);
    return false;
}

int Bench(const std::string& folder, bool stagesOnly) {
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm"));
    const std::vector<InputSize> sizes = {{1, 7, true}, {8, 5, true}, {48, 3, false}};
    std::printf("tarvel %s: medians in ms of every stage line, whole process runs\n",
                "0.5 500 20 <input> <output> 1 1 csr 1");
    std::vector<std::unique_ptr<ImageRgb>> compared;
    for (const InputSize& size : sizes) {
        std::unique_ptr<ImageRgb> image(ScalePhoto(*photo, size.megapixels * 1000000LL, 1));
        if (!stagesOnly) {
            std::string path = folder + "/earth_" + std::to_string(size.megapixels) + "mp.ppm";
            std::string reason;
            if (!SavePpm(*image, path, &reason)) {
                std::cerr << path << ": " << reason << std::endl;
                return 1;
            }
            PrintRunTable(path, *image, "", size.runs);
            if (size.twoThreads) PrintRunTable(path, *image, "2", size.runs);
        }
        if (size.megapixels >= kComparedMegapixels) compared.push_back(std::move(image));
    }

    double copySingle = CopyBytesPerSecond(false);
    double copyAll = CopyBytesPerSecond(true);
    std::printf(
        "\nmemcpy: %.1f GB/s on one thread, %.1f GB/s on %d threads (bytes read + written)\n",
        copySingle / 1e9, copyAll / 1e9, omp_get_max_threads());
    const int all = omp_get_max_threads();
    CompareOn(*compared[0], 5, true, {1, 2, 3, 4, 6, 8, 12, all}, copyAll);
    if (Fits(*compared[1])) CompareOn(*compared[1], 3, false, {1, 4, all}, copyAll);
    return 0;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
    bool stagesOnly = argc == 3 && std::string(argv[2]) == "stages";
    if (argc != 2 && !stagesOnly) {
        std::cerr << "usage: tarvel_bench <work folder> [stages]" << std::endl;
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each table row as soon as it is measured
    try {
        return tarvel::Bench(argv[1], stagesOnly);
    } catch (const std::exception& error) {
        std::cerr << "tarvel_bench: " << error.what() << std::endl;
        return 1;
    }
}
