// Times the smoothing of one colour image, three planes of two passes each as the colour
// segmenter's Preprocess runs them, with the plain pass and with the tiled ConvolveEven. Same
// planes, same process; every result is checked bit for bit against the plain one. Prints medians
// and the ratio tiled / plain.
//
//   preprocess_bench [width height [runs]]     (default 3840 2160 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/baseline/convolve_baseline.h"
#include "smooth/convolve.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

using Pass = void (*)(const ImageFloat&, ImageFloat*, const std::vector<float>&);

struct Planes {
    Planes(int32_t width, int32_t height) : scratch(height, width) {
        for (auto& plane : planes) plane.reset(new ImageFloat(width, height));
    }
    std::unique_ptr<ImageFloat> planes[3];
    ImageFloat scratch;
};

int64_t Samples(const ImageFloat& plane) {
    return static_cast<int64_t>(plane.width) * plane.height;
}

void CopyPlanes(const Planes& from, Planes* to) {
    for (int p = 0; p < 3; ++p) {
        std::memcpy(to->planes[p]->data, from.planes[p]->data,
                    sizeof(float) * Samples(*from.planes[p]));
    }
}

bool SamePlanes(const Planes& a, const Planes& b) {
    for (int p = 0; p < 3; ++p) {
        if (std::memcmp(a.planes[p]->data, b.planes[p]->data,
                        sizeof(float) * Samples(*a.planes[p])) != 0) {
            return false;
        }
    }
    return true;
}

// The stage as the colour segmenter runs it: per plane a fresh mask, then both passes.
double SmoothSeconds(Planes* work, float sigma, Pass pass) {
    auto start = std::chrono::steady_clock::now();
    for (auto& plane : work->planes) {
        std::vector<float> mask = MakeGaussMask(sigma);
        NormalizeMask(mask);
        pass(*plane, &work->scratch, mask);
        pass(work->scratch, plane.get(), mask);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int Run(int32_t width, int32_t height, int runs) {
    Planes input(width, height);
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> sample(0, 255);
    for (auto& plane : input.planes) {
        for (int64_t i = 0; i < Samples(*plane); ++i)
            plane->data[i] = static_cast<float>(sample(random));
    }
    Planes plain(width, height);
    Planes tiled(width, height);
    std::printf("Preprocess, %dx%d colour, median of %d runs\n", width, height, runs);
    std::printf("%-6s %-8s %12s %8s %s\n", "sigma", "pass", "median ms", "ratio", "output");
    bool allSame = true;
    for (float sigma : {0.5f, 2.0f}) {
        std::vector<double> plainTimes;
        std::vector<double> tiledTimes;
        bool same = true;
        // Runs alternate between the two passes, so that a change in the machine's load falls on
        // both alike.
        for (int run = 0; run < runs; ++run) {
            CopyPlanes(input, &plain);
            plainTimes.push_back(SmoothSeconds(&plain, sigma, ConvolveEvenBaseline));
            CopyPlanes(input, &tiled);
            tiledTimes.push_back(SmoothSeconds(&tiled, sigma, ConvolveEven));
            same = same && SamePlanes(plain, tiled);
        }
        const double plainMedian = Median(plainTimes);
        const double tiledMedian = Median(tiledTimes);
        std::printf("%-6.1f %-8s %12.1f %8s %s\n", sigma, "plain", plainMedian * 1e3, "1", "");
        std::printf("%-6.1f %-8s %12.1f %8.3f %s\n", sigma, "tiled", tiledMedian * 1e3,
                    tiledMedian / plainMedian, same ? "identical" : "DIFFERS");
        allSame = allSame && same;
    }
    return allSame ? 0 : 1;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
    int32_t width = argc > 2 ? std::atoi(argv[1]) : 3840;
    int32_t height = argc > 2 ? std::atoi(argv[2]) : 2160;
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (width <= 0 || height <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: preprocess_bench [width height [runs]]\n");
        return 2;
    }
    return tarvel::Run(width, height, runs);
}
