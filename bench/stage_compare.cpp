#include "bench/stage_compare.h"

#include <omp.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include "bench/baseline/graph_baseline.h"
#include "bench/baseline/pipeline_baseline.h"
#include "bench/baseline/same_bytes.h"
#include "bench/median.h"
#include "graph/kelo_segment_rgb.h"
#include "render/root_colours.h"
#include "segment/edge_sort.h"

namespace tarvel {
namespace {

// How one stage is compared: `prepare` puts both sides into the stage's input state (not
// timed), `optimised` and `baseline` run it, `same` checks the arrays it wrote.
struct StagePlan {
    std::string stage;
    std::function<void()> prepare;
    std::function<void()> optimised;
    std::function<void()> baseline;
    std::function<bool()> same;
    double bytesMoved;
    bool parallel;
};

StageComparison Measure(const StagePlan& plan, int repetitions) {
    std::vector<double> optimised;
    std::vector<double> baseline;
    bool identical = true;
    for (int i = 0; i < repetitions; ++i) {
        plan.prepare();
        optimised.push_back(Milliseconds(plan.optimised));
        baseline.push_back(Milliseconds(plan.baseline));
        identical = identical && plan.same();
    }
    return StageComparison{plan.stage, Median(optimised), Median(baseline),
                           identical,  plan.bytesMoved,   plan.parallel};
}

}  // namespace

double CopyBytesPerSecond(bool allThreads) {
    const size_t bytes = size_t{512} << 20;  // far beyond every cache
    std::unique_ptr<char[]> from(new char[bytes]);
    std::unique_ptr<char[]> to(new char[bytes]);
    std::memset(from.get(), 1, bytes);
    std::memset(to.get(), 2, bytes);
    int threads = allThreads ? omp_get_max_threads() : 1;
    std::vector<double> times(5);
    for (double& time : times) {
        time = Milliseconds([&] {
#pragma omp parallel for schedule(static) num_threads(threads)
            for (int part = 0; part < threads; ++part) {
                size_t begin = bytes / threads * part;
                size_t end = part + 1 == threads ? bytes : bytes / threads * (part + 1);
                std::memcpy(to.get() + begin, from.get() + begin, end - begin);
            }
        });
    }
    return 2.0 * bytes / (Median(times) / 1000.0);
}

std::vector<StageComparison> CompareColourStages(const ImageRgb& source,
                                                 const CompareParameters& parameters) {
    const int32_t width = source.width;
    const int32_t height = source.height;
    const double pixels = static_cast<double>(width) * height;
    KeloSegmentRgb segment(width, height, true, true);
    BaselineRun baseline(width, height, 3, true, true);
    BaselineSegment* plain = &baseline.segment;
    const int64_t edgeCount = segment.edgeCount;
    const size_t edgeBytes = static_cast<size_t>(edgeCount) * sizeof(Edge);
    const int repetitions = parameters.repetitions;
    std::vector<StageComparison> results;

    auto loadBoth = [&] {
        segment.LoadPlanes(source);
        LoadPlanesBaseline(source, baseline.planes[0].get(), baseline.planes[1].get(),
                           baseline.planes[2].get());
    };
    auto samePlanes = [&] {
        return SameImage(*segment.planeR, *baseline.planes[0]) &&
               SameImage(*segment.planeG, *baseline.planes[1]) &&
               SameImage(*segment.planeB, *baseline.planes[2]);
    };
    results.push_back(Measure({"LoadPlanes", [] {}, [&] { segment.LoadPlanes(source); },
                               [&] {
                                   LoadPlanesBaseline(source, baseline.planes[0].get(),
                                                      baseline.planes[1].get(),
                                                      baseline.planes[2].get());
                               },
                               samePlanes, pixels * (3 + 3 * sizeof(float)), true},
                              repetitions));
    results.push_back(
        Measure({"Preprocess", loadBoth, [&] { segment.Preprocess(parameters.sigma); },
                 [&] { PreprocessBaseline(&baseline, parameters.sigma); }, samePlanes, 0, false},
                repetitions));
    auto sameEdges = [&] { return SameBytes(segment.edges, plain->edges.get(), edgeCount); };
    results.push_back(
        Measure({"BuildGraph", [] {}, [&] { segment.BuildGraph(); },
                 [&] {
                     BuildGraphBaseline(*baseline.planes[0], *baseline.planes[1],
                                        *baseline.planes[2], plain->edges.get());
                 },
                 sameEdges, pixels * 3 * sizeof(float) + static_cast<double>(edgeBytes), true},
                repetitions));

    // The graph in building order, the input of every sort repetition.
    std::vector<Edge> graph(segment.edges, segment.edges + edgeCount);
    for (EdgeSort method : {EdgeSort::CountingFloor, EdgeSort::CountingRound}) {
        auto prepare = [&] {
            std::memcpy(segment.edges, graph.data(), edgeBytes);
            std::memcpy(plain->edges.get(), graph.data(), edgeBytes);
            std::memset(segment.histogram, 0, sizeof(int32_t) * segment.binCount);
            std::memset(plain->histogram.get(), 0, sizeof(int32_t) * plain->binCount);
        };
        std::string label = EdgeSortLabel(method);
        // One read of the edges to count, one read and one scattered write to place.
        results.push_back(Measure(
            {label.substr(1, label.size() - 2), prepare, [&] { SortEdges(&segment, method); },
             [&] { SortEdgesBaseline(plain, method); },
             [&] {
                 return sameEdges() &&
                        SameBytes(segment.histogram, plain->histogram.get(), plain->binCount);
             },
             3.0 * static_cast<double>(edgeBytes), false},
            repetitions));
    }

    auto sameForest = [&] {
        return SameBytes(segment.forest.elements, plain->elements.get(), static_cast<int64_t>(pixels)) &&
               segment.forest.componentCount == plain->componentCount;
    };
    results.push_back(Measure({"Disjoint",
                               [&] {
                                   segment.forest.InitForest();
                                   InitForestBaseline(plain);
                               },
                               [&] { segment.MergeRegions(parameters.k); },
                               [&] { MergeRegionsBaseline(plain, parameters.k); },
                               [&] {
                                   return sameForest() &&
                                          SameBytes(segment.thresholds, plain->thresholds.get(),
                                                    static_cast<int64_t>(pixels));
                               },
                               0, false},
                              repetitions));

    // Each later stage starts from the forest that the one before it left.
    std::vector<SetElement> forest;
    int32_t components = 0;
    auto keepForest = [&] {
        forest.assign(segment.forest.elements, segment.forest.elements + static_cast<int64_t>(pixels));
        components = segment.forest.componentCount;
    };
    auto restoreForest = [&] {
        std::memcpy(segment.forest.elements, forest.data(), forest.size() * sizeof(SetElement));
        std::memcpy(plain->elements.get(), forest.data(), forest.size() * sizeof(SetElement));
        segment.forest.componentCount = components;
        plain->componentCount = components;
    };
    keepForest();
    results.push_back(
        Measure({"PostProcess", restoreForest, [&] { segment.PostProcess(parameters.min); },
                 [&] { PostProcessBaseline(plain, parameters.min); }, sameForest, 0, false},
                repetitions));

    keepForest();
    ImageRgb out(width, height);
    ImageRgb plainOut(width, height);
    results.push_back(Measure({"ColorRegions", restoreForest,
                               [&] { ColorRegions(segment.forest, &out); },
                               [&] { ColorRegionsBaseline(plain, &plainOut); },
                               [&] {
                                   return SameBytes(out.data, plainOut.data,
                                                    static_cast<int64_t>(pixels) * 3);
                               },
                               pixels * (sizeof(SetElement) + 3), false},
                              repetitions));

    // Construction: the forest written twice, the three planes and the scratch zero-filled.
    std::unique_ptr<KeloSegmentRgb> fresh;
    std::unique_ptr<BaselineRun> freshPlain;
    results.push_back(
        Measure({"Inicialization",
                 [&] {
                     fresh.reset();
                     freshPlain.reset();
                 },
                 [&] { fresh.reset(new KeloSegmentRgb(width, height, true, true)); },
                 [&] { freshPlain.reset(new BaselineRun(width, height, 3, true, true)); },
                 [&] {
                     return SameBytes(fresh->forest.elements, freshPlain->segment.elements.get(),
                                      static_cast<int64_t>(pixels));
                 },
                 pixels * (2 * sizeof(SetElement) + 4 * sizeof(float)), false},
                repetitions));
    return results;
}

StageComparison CompareFullRun(const ImageRgb& source, const CompareParameters& parameters) {
    const int32_t width = source.width;
    const int32_t height = source.height;
    std::unique_ptr<KeloSegmentRgb> segment;
    std::unique_ptr<BaselineRun> baseline;
    ImageRgb out(width, height);
    ImageRgb plainOut(width, height);
    return Measure({"Full",
                    [&] {
                        segment.reset();
                        baseline.reset();
                        segment.reset(new KeloSegmentRgb(width, height, true, true));
                        baseline.reset(new BaselineRun(width, height, 3, true, true));
                    },
                    [&] {
                        segment->Run(source, parameters.sigma, parameters.k, parameters.min, "csr",
                                     nullptr);
                        ColorRegions(segment->forest, &out);
                    },
                    [&] {
                        RunBaselineRgb(baseline.get(), source, &plainOut, parameters.sigma,
                                       parameters.k, parameters.min, "csr");
                    },
                    [&] { return SameImage(out, plainOut); }, 0, false},
                   parameters.repetitions);
}

}  // namespace tarvel
