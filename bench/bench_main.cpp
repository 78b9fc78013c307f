// make bench: times tarvel on the bundled photograph scaled up to 1, 8 and 48 megapixels, then
// every optimised stage against its plain baseline on the 8-megapixel input.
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
#include "driver/run_budget.h"
#include "image/ppm.h"

namespace tarvel {
namespace {

// The run of the measurements: colour, smoothing with sigma 0.5, k 500, min 20, both
// flags on, the rounding counting sort.
const float kSigma = 0.5f;
const float kK = 500.0f;
const int32_t kMin = 20;

// The input on which every stage is compared with its baseline.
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

void PrintComparison(const StageComparison& row, double copySingle, double copyAll) {
    std::printf("  %-20s %10.1f %10.1f %7.3f  %-9s", row.stage.c_str(), row.optimisedMilliseconds,
                row.baselineMilliseconds, row.optimisedMilliseconds / row.baselineMilliseconds,
                row.identical ? "identical" : "DIFFERENT");
    if (row.bytesMoved > 0) {
        double rate = row.bytesMoved / (row.optimisedMilliseconds / 1000.0);
        double copy = row.parallel ? copyAll : copySingle;
        std::printf("  %6.1f GB/s = %3.0f%% of %s copy", rate / 1e9, 100.0 * rate / copy,
                    row.parallel ? "all-thread" : "one-thread");
    }
    std::printf("\n");
}

int Bench(const std::string& folder, bool stagesOnly) {
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm"));
    const std::vector<InputSize> sizes = {{1, 7, true}, {8, 5, true}, {48, 3, false}};
    std::unique_ptr<ImageRgb> compared;
    std::printf("tarvel %s: medians in ms of every stage line, whole process runs\n",
                "0.5 500 20 <input> <output> 1 1 csr 1");
    for (const InputSize& size : sizes) {
        bool compareHere = size.megapixels == kComparedMegapixels;
        if (stagesOnly && !compareHere) continue;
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
        if (compareHere) compared = std::move(image);
    }

    double copySingle = CopyBytesPerSecond(false);
    double copyAll = CopyBytesPerSecond(true);
    std::printf(
        "\nmemcpy: %.1f GB/s on one thread, %.1f GB/s on %d threads (bytes read + written)\n",
        copySingle / 1e9, copyAll / 1e9, omp_get_max_threads());
    std::printf("\n%d x %d colour, in one process: optimised vs baseline, medians in ms\n",
                compared->width, compared->height);
    std::printf("  %-20s %10s %10s %7s\n", "stage", "optimised", "baseline", "ratio");
    CompareParameters parameters{kSigma, kK, kMin, 5};
    for (const StageComparison& row : CompareColourStages(*compared, parameters)) {
        PrintComparison(row, copySingle, copyAll);
    }
    parameters.repetitions = 3;
    StageComparison full = CompareFullRun(*compared, parameters);
    full.stage = "Full, all threads";
    PrintComparison(full, copySingle, copyAll);
    int threads = omp_get_max_threads();
    omp_set_num_threads(2);
    full = CompareFullRun(*compared, parameters);
    omp_set_num_threads(threads);
    full.stage = "Full, 2 threads";
    PrintComparison(full, copySingle, copyAll);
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
