// make bench: the tiled engine against the whole-image merge, whole process runs of the
// nine-argument form on the bundled photograph scaled up, each engine forced through
// TARVEL_MERGE_ENGINE, the two run in turn.
//
//   tarvel_engine_bench <work folder> [quick]
//
// Tables: the Full span of both engines at 0.3, 2, 8 and 48 megapixels on 1, 2, 4, 8 and all
// threads, with their ratio; the Full ratio of the tiled runs against the plain single-threaded
// pipeline (timed in this process) at 8 and 48 megapixels; the peak memory per pixel of both
// engines, gray and colour, with and without smoothing. "quick" leaves out 48 megapixels.
// Every figure is a median over the runs given in the tables.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/baseline/pipeline_baseline.h"
#include "bench/median.h"
#include "bench/photo_scale.h"
#include "bench/tarvel_runs.h"
#include "image/ppm.h"

namespace tarvel {
namespace {

struct Input {
    double megapixels;
    int runs;
    std::string path;
    std::unique_ptr<ImageRgb> image;
};

// One command line with the engine forced.
RunSummary RunEngine(const Input& input, const char* engine, const std::string& threads,
                     const std::string& colour, const std::string& smooth, int runs) {
    setenv("TARVEL_MERGE_ENGINE", engine, 1);
    RunSummary summary = RunTarvel(
        TARVEL_BINARY,
        {"0.5", "500", "20", input.path, input.path + ".out.ppm", smooth, "1", "csr", colour}, runs,
        threads);
    unsetenv("TARVEL_MERGE_ENGINE");
    return summary;
}

double Pixels(const Input& input) {
    return static_cast<double>(input.image->width) * input.image->height;
}

void PrintThreadTable(const std::vector<Input>& inputs) {
    std::printf("\nFull in ms, colour, 0.5 500 20 csr, both flags: whole-image | tiled | ratio\n");
    const std::vector<std::string> threads = {"1", "2", "4", "8",
                                              std::to_string(omp_get_max_threads())};
    std::printf("%12s", "");
    for (const std::string& t : threads) std::printf(" %24s", (t + " threads").c_str());
    std::printf("\n");
    for (const Input& input : inputs) {
        std::printf("%5.1f MP x%d ", Pixels(input) / 1e6, input.runs);
        for (const std::string& t : threads) {
            const double whole =
                RunEngine(input, "whole", t, "1", "1", input.runs).stageMilliseconds["Full"];
            const double tiled =
                RunEngine(input, "tiled", t, "1", "1", input.runs).stageMilliseconds["Full"];
            std::printf(" %8.0f %8.0f %6.3f", whole, tiled, tiled / whole);
        }
        std::printf("\n");
    }
}

// The plain pipeline's whole run, construction included, as the Full span counts it.
double PlainFullMilliseconds(const ImageRgb& image, int runs) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(runs));
    for (int run = 0; run < runs; ++run) {
        times.push_back(Milliseconds([&] {
            BaselineRun plain(image.width, image.height, 3, true, true);
            ImageRgb out(image.width, image.height);
            RunBaselineRgb(&plain, image, &out, 0.5f, 500.0f, 20, "csr");
        }));
    }
    return Median(times);
}

void PrintPlainRatios(const std::vector<Input>& inputs, int plainRuns) {
    std::printf("\nFull against the plain single-threaded pipeline (colour, csr, both flags)\n");
    const std::string all = std::to_string(omp_get_max_threads());
    for (const Input& input : inputs) {
        if (input.megapixels < 8) continue;
        const double plain = PlainFullMilliseconds(*input.image, plainRuns);
        std::printf("%5.1f MP: plain %.0f ms (x%d)", Pixels(input) / 1e6, plain, plainRuns);
        for (const std::string& t : {all, std::string("2")}) {
            const double whole =
                RunEngine(input, "whole", t, "1", "1", input.runs).stageMilliseconds["Full"];
            const double tiled =
                RunEngine(input, "tiled", t, "1", "1", input.runs).stageMilliseconds["Full"];
            std::printf(" | %s threads: whole %.3f tiled %.3f", t.c_str(), whole / plain,
                        tiled / plain);
        }
        std::printf("\n");
    }
}

void PrintMemoryTable(const Input& input) {
    std::printf("\nPeak resident bytes per pixel, %.1f MP, all threads: whole-image | tiled\n",
                Pixels(input) / 1e6);
    for (const char* colour : {"0", "1"}) {
        for (const char* smooth : {"0", "1"}) {
            const double whole = RunEngine(input, "whole", "", colour, smooth, 1).peakMebibytes;
            const double tiled = RunEngine(input, "tiled", "", colour, smooth, 1).peakMebibytes;
            const double perPixel = 1048576.0 / Pixels(input);
            std::printf("  %-6s %-12s %6.1f %6.1f B/pixel\n", *colour == '1' ? "colour" : "gray",
                        *smooth == '1' ? "smoothed" : "unsmoothed", whole * perPixel,
                        tiled * perPixel);
        }
    }
}

int Bench(const std::string& folder, bool quick) {
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm"));
    struct Size {
        double megapixels;
        int runs;
    };
    std::vector<Size> sizes = {{0.3, 5}, {2, 5}, {8.3, 5}};
    if (!quick) sizes.push_back({48, 5});
    std::vector<Input> inputs;
    for (const Size& size : sizes) {
        Input input{size.megapixels, size.runs, "", nullptr};
        input.image.reset(ScalePhoto(*photo, static_cast<int64_t>(size.megapixels * 1000000.0), 1));
        input.path = folder + "/engine_" + std::to_string(input.image->width) + "x" +
                     std::to_string(input.image->height) + ".ppm";
        std::string reason;
        if (!SavePpm(*input.image, input.path, &reason)) {
            std::cerr << input.path << ": " << reason << std::endl;
            return 1;
        }
        inputs.push_back(std::move(input));
    }
    PrintThreadTable(inputs);
    PrintPlainRatios(inputs, quick ? 1 : 5);
    for (const Input& input : inputs) {
        if (input.megapixels >= 8) PrintMemoryTable(input);
    }
    return 0;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
    const bool quick = argc == 3 && std::string(argv[2]) == "quick";
    if (argc != 2 && !quick) {
        std::cerr << "usage: tarvel_engine_bench <work folder> [quick]" << std::endl;
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return tarvel::Bench(argv[1], quick);
    } catch (const std::exception& error) {
        std::cerr << "tarvel_engine_bench: " << error.what() << std::endl;
        return 1;
    }
}
