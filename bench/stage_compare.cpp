/*
 * Times the stages of the colour segmenter against a plain baseline and checks that both sides
 * give the same output. One stage can be repeated in isolation, with a StagePlan handed to
 * Measure, or whole pipelines can be run while StageTimes collects a time per stage. The isolated
 * stages form a chain: each reads the planes, edges or forest that earlier measurements left
 * behind, so their order matters. The OpenMP thread count is set around the optimised side and put
 * back, while the baseline runs under the caller's count. Copy speed and merging by thread count
 * are measured separately.
 */
#include "bench/stage_compare.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include "bench/baseline/graph_baseline.h"
#include "bench/baseline/pipeline_baseline.h"
#include "bench/baseline/same_bytes.h"
#include "bench/median.h"
#include "engine/edge_sort.h"
#include "engine/whole/kelo_segment_planes.h"
#include "platform/stage_report.h"
#include "render/root_colours.h"

namespace tarvel {
namespace {

// How one stage is compared: each side's `prepare` puts it into the stage's input state (not
// timed) without touching the other side, `optimised` and `baseline` run the stage, `same`
// checks the arrays it wrote.
struct StagePlan {
    std::string stage;
    std::function<void()> prepareOptimised;
    std::function<void()> prepareBaseline;
    std::function<void()> optimised;
    std::function<void()> baseline;
    // Called after each optimised run, so whatever it reads on the baseline side has to survive
    // prepareOptimised.
    std::function<bool()> same;
    // Estimated bytes read and written by one run of the stage; the plans pass 0 where they give
    // no estimate.
    double bytesMoved;
};

// Prepares and times the optimised side with `threads` OpenMP threads, restoring the count
// afterwards.
double OptimisedMilliseconds(const StagePlan& plan, int threads) {
    // The new count is in force during the preparation too, so arrays constructed there are built
    // with the thread count under test.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    plan.prepareOptimised();
    double milliseconds = Milliseconds(plan.optimised);
    omp_set_num_threads(saved);
    return milliseconds;
}

// Each repetition runs the baseline once and then the optimised side once per thread count, so all
// of them are checked against that repetition's baseline output. With no thread counts nothing is
// compared and `identical` stays true.
StageComparison Measure(const StagePlan& plan, const CompareParameters& parameters) {
    std::vector<double> baseline;
    std::vector<std::vector<double>> optimised(parameters.threads.size());
    bool identical = true;
    for (int i = 0; i < parameters.repetitions; ++i) {
        plan.prepareBaseline();
        baseline.push_back(Milliseconds(plan.baseline));
        for (size_t t = 0; t < parameters.threads.size(); ++t) {
            optimised[t].push_back(OptimisedMilliseconds(plan, parameters.threads[t]));
            // After the first mismatch the short circuit skips further comparisons, and the result
            // stays false.
            identical = identical && plan.same();
        }
    }
    // The empty braces hold the place of the optimised medians, which the loop below appends in
    // the order of parameters.threads.
    StageComparison result{plan.stage, Median(baseline), {}, identical, plan.bytesMoved};
    for (const std::vector<double>& times : optimised) {
        result.optimisedMilliseconds.push_back(Median(times));
    }
    return result;
}

// The preparation for stages whose input is already in place and is not changed by running them.
void Nothing() {}

}  // namespace

// Copies one large block five times and takes the median. The result counts each byte twice, once
// read and once written, to be comparable with the stages' bytesMoved.
double CopyBytesPerSecond(bool allThreads) {
    const size_t bytes = size_t{512} << 20;  // far beyond every cache
    std::unique_ptr<char[]> from(new char[bytes]);
    std::unique_ptr<char[]> to(new char[bytes]);
    // Writing both blocks first gets their pages mapped before the clock starts; otherwise the
    // first copy would also pay for page faults.
    std::memset(from.get(), 1, bytes);
    std::memset(to.get(), 2, bytes);
    int threads = allThreads ? omp_get_max_threads() : 1;
    std::vector<double> times(5);
    for (double& time : times) {
        time = Milliseconds([&] {
#pragma omp parallel for schedule(static) num_threads(threads)
            for (int part = 0; part < threads; ++part) {
                // Each thread gets one contiguous part, and the last part runs to the end to take
                // the remainder of the division. With 3 threads a part is 178956970 bytes, and the
                // last one is 2 bytes longer.
                size_t begin = bytes / threads * part;
                size_t end = part + 1 == threads ? bytes : bytes / threads * (part + 1);
                std::memcpy(to.get() + begin, from.get() + begin, end - begin);
            }
        });
    }
    // A median of 100 ms gives 2 * 536870912 / 0.1, about 10.7 billion bytes per second.
    return 2.0 * bytes / (Median(times) / 1000.0);
}

// Both sides are built once and then taken through the pipeline one measurement at a time. A stage
// that changes its own input needs a preparation that brings that input back, or the second
// repetition would start from the first one's result.
std::vector<StageComparison> CompareColourStages(const ImageRgb& source,
                                                 const CompareParameters& parameters) {
    const int32_t width = source.width;
    const int32_t height = source.height;
    const int64_t pixels = static_cast<int64_t>(width) * height;
    const double pixelCount = static_cast<double>(pixels);
    auto segment = std::make_unique<KeloSegmentRgb>(width, height, true, true);
    auto baseline = std::make_unique<BaselineRun>(width, height, 3, true, true);
    BaselineSegment* plain = &baseline->segment;
    const int64_t edgeCount = segment->edgeCount;
    const double edgeBytes = static_cast<double>(edgeCount) * sizeof(Edge);
    std::vector<StageComparison> results;

    auto loadOptimised = [&] { segment->LoadPlanes(source); };
    auto loadBaseline = [&] {
        LoadPlanesBaseline(source, baseline->planes[0].get(), baseline->planes[1].get(),
                           baseline->planes[2].get());
    };
    auto samePlanes = [&] {
        return SameImage(*segment->planes[0], *baseline->planes[0]) &&
               SameImage(*segment->planes[1], *baseline->planes[1]) &&
               SameImage(*segment->planes[2], *baseline->planes[2]);
    };
    // Per pixel, 3 bytes are read from the source and three floats written: 15 bytes with 4-byte
    // floats.
    results.push_back(Measure({"LoadPlanes", Nothing, Nothing, loadOptimised, loadBaseline,
                               samePlanes, pixelCount * (3 + 3 * sizeof(float))},
                              parameters));
    // Smoothing replaces the planes' contents, so they are loaded again before each run. The last
    // run leaves them smoothed once, which is the input BuildGraph needs.
    results.push_back(Measure(
        {"Preprocess", loadOptimised, loadBaseline, [&] { segment->Preprocess(parameters.sigma); },
         [&] { PreprocessBaseline(baseline.get(), parameters.sigma); }, samePlanes, 0},
        parameters));

    auto buildOptimised = [&] { segment->BuildGraph(); };
    auto buildBaseline = [&] {
        BuildGraphBaseline(*baseline->planes[0], *baseline->planes[1], *baseline->planes[2],
                           plain->edges.get());
    };
    auto sameEdges = [&] { return SameBytes(segment->edges, plain->edges.get(), edgeCount); };
    // Needs no preparation: the planes are only read, and the edges are written afresh by each
    // run.
    results.push_back(Measure({"BuildGraph", Nothing, Nothing, buildOptimised, buildBaseline,
                               sameEdges, pixelCount * 3 * sizeof(float) + edgeBytes},
                              parameters));

    // Every sort starts from the graph in building order, built anew.
    for (EdgeSort method : {EdgeSort::CountingFloor, EdgeSort::CountingRound}) {
        // The substr below drops the first and last character of this label, so a label of 10
        // characters keeps the 8 in the middle.
        std::string label = EdgeSortLabel(method);
        // One read of the edges to count, one read and one scattered write to place.
        results.push_back(Measure(
            {label.substr(1, label.size() - 2),
             [&] {
                 // The previous repetition left the edges sorted, so they are rebuilt outside the
                 // timing. The histogram starts from zero on both sides because it is compared as
                 // well.
                 buildOptimised();
                 std::memset(segment->histogram, 0, sizeof(int32_t) * segment->binCount);
             },
             [&] {
                 buildBaseline();
                 std::memset(plain->histogram.get(), 0, sizeof(int32_t) * plain->binCount);
             },
             [&] { SortEdges(segment.get(), method); }, [&] { SortEdgesBaseline(plain, method); },
             [&] {
                 // Comparing the edge arrays position by position also covers the order of edges
                 // with equal weight.
                 return sameEdges() &&
                        SameBytes(segment->histogram, plain->histogram.get(), plain->binCount);
             },
             3.0 * edgeBytes},
            parameters));
    }

    auto sameForest = [&] {
        return SameRegions(segment->forest.elements, plain->elements.get(), pixels) &&
               segment->forest.componentCount == plain->componentCount;
    };
    // Only the forest is reset between runs. The edges stay in the order left by the last sort in
    // the loop above, CountingRound, so that method has to remain last.
    results.push_back(Measure(
        {"Disjoint", [&] { segment->forest.InitForest(); }, [&] { InitForestBaseline(plain); },
         [&] { segment->MergeRegions(parameters.k); },
         [&] { MergeRegionsBaseline(plain, parameters.k); },
         [&] {
             return sameForest() && SameBytes(segment->thresholds, plain->thresholds.get(), pixels);
         },
         0},
        parameters));

    // Each later stage starts from the forest that the one before it left.
    std::vector<SetElement> forest;
    int32_t components = 0;
    // Saves the optimised side's forest, and both restore functions copy from it. The baseline
    // thus starts the next stage from the very same elements, even where its own were laid out
    // differently.
    auto keepForest = [&] {
        forest.assign(segment->forest.elements, segment->forest.elements + pixels);
        components = segment->forest.componentCount;
    };
    auto restoreOptimised = [&] {
        std::memcpy(segment->forest.elements, forest.data(), forest.size() * sizeof(SetElement));
        segment->forest.componentCount = components;
    };
    auto restoreBaseline = [&] {
        std::memcpy(plain->elements.get(), forest.data(), forest.size() * sizeof(SetElement));
        plain->componentCount = components;
    };
    // Taken after Disjoint, so PostProcess starts from the merged regions in each repetition and
    // not from its own earlier result.
    keepForest();
    results.push_back(Measure({"PostProcess", restoreOptimised, restoreBaseline,
                               [&] { segment->PostProcess(parameters.min); },
                               [&] { PostProcessBaseline(plain, parameters.min); }, sameForest, 0},
                              parameters));

    // Replaces the saved copy with the forest after PostProcess, which is what gets coloured.
    keepForest();
    ImageRgb out(width, height);
    ImageRgb plainOut(width, height);
    results.push_back(
        Measure({"ColorRegions", restoreOptimised, restoreBaseline,
                 [&] { ColorRegions(segment->forest, &out); },
                 [&] { ColorRegionsBaseline(plain, &plainOut); },
                 [&] { return SameImage(out, plainOut); }, pixelCount * (sizeof(SetElement) + 3)},
                parameters));

    // Construction: the forest written, the three planes and the scratch zero-filled. The arrays
    // above are released first, so that the largest input fits twice.
    forest = std::vector<SetElement>();
    // From here on the lambdas that use `segment` or `baseline`, and the pointer `plain`, must not
    // be used: the objects behind them are gone. Only the sizes copied at the top remain valid.
    segment.reset();
    baseline.reset();
    std::unique_ptr<KeloSegmentRgb> fresh;
    std::unique_ptr<BaselineRun> freshPlain;
    // The preparation destroys the previous object, so the timing covers construction alone. The
    // two objects coexist when they are compared, and only their forest elements are checked.
    results.push_back(Measure(
        {"Inicialization", [&] { fresh.reset(); }, [&] { freshPlain.reset(); },
         [&] { fresh.reset(new KeloSegmentRgb(width, height, true, true)); },
         [&] { freshPlain.reset(new BaselineRun(width, height, 3, true, true)); },
         [&] {
             return SameBytes(fresh->forest.elements, freshPlain->segment.elements.get(), pixels);
         },
         pixelCount * (sizeof(SetElement) + 4 * sizeof(float))},
        parameters));
    return results;
}

// Times loading through colouring as one piece, with construction left to the preparation. Each
// preparation frees the other side's arrays, so the check can rely only on the two output images,
// which live outside both.
StageComparison CompareFullRun(const ImageRgb& source, const CompareParameters& parameters) {
    const int32_t width = source.width;
    const int32_t height = source.height;
    std::unique_ptr<KeloSegmentRgb> segment;
    std::unique_ptr<BaselineRun> baseline;
    ImageRgb out(width, height);
    ImageRgb plainOut(width, height);
    // One side's arrays at a time, built with the thread count that runs them.
    return Measure({"Full",
                    [&] {
                        // The explicit reset comes before the one with `new` because the new
                        // object is built before reset deletes the old one; without it two sets of
                        // arrays would exist at once.
                        baseline.reset();
                        segment.reset();
                        segment.reset(new KeloSegmentRgb(width, height, true, true));
                    },
                    [&] {
                        segment.reset();
                        baseline.reset();
                        baseline.reset(new BaselineRun(width, height, 3, true, true));
                    },
                    [&] {
                        // The null argument takes the place of the stage sink that
                        // OptimisedPipelineTimes passes, so no stage times are collected here.
                        segment->Run(source, parameters.sigma, parameters.k, parameters.min, "csr",
                                     nullptr);
                        ColorRegions(segment->forest, &out);
                    },
                    [&] {
                        RunBaselineRgb(baseline.get(), source, &plainOut, parameters.sigma,
                                       parameters.k, parameters.min, "csr");
                    },
                    [&] { return SameImage(out, plainOut); }, 0},
                   parameters);
}

namespace {

// Keeps the milliseconds of every stage report by label, in order.
class StageTimes : public StageSink {
  public:
    void Report(int32_t /*width*/, int32_t /*height*/, const char* label,
                double milliseconds) override {
        Add(label, milliseconds);
    }
    // Appends to both vectors together, which keeps stages[i] and times[i] describing the same
    // stage.
    void Add(const std::string& stage, double milliseconds) {
        stages.push_back(stage);
        times.push_back(milliseconds);
    }
    std::vector<std::string> stages;
    std::vector<double> times;
};

// The plain pipeline's stages, each timed, in the order the optimised run reports them.
StageTimes PlainPipelineTimes(const ImageRgb& source, const CompareParameters& parameters,
                              ImageRgb* out) {
    // Construction gets a row of its own but is left out of the full time.
    StageTimes times;
    std::unique_ptr<BaselineRun> run;
    times.Add("Inicialization", Milliseconds([&] {
                  run.reset(new BaselineRun(source.width, source.height, 3, true, true));
              }));
    BaselineSegment* plain = &run->segment;
    // Loading the planes has no row; its time is only the starting value of the full time. With 5
    // ms for loading and stages of 10, 20, 30, 40, 5 and 10 ms, "Full" becomes 120 ms.
    double full = Milliseconds([&] {
        LoadPlanesBaseline(source, run->planes[0].get(), run->planes[1].get(),
                           run->planes[2].get());
    });
    auto stage = [&](const std::string& name, const std::function<void()>& work) {
        double milliseconds = Milliseconds(work);
        times.Add(name, milliseconds);
        full += milliseconds;
    };
    stage("Preprocess", [&] { PreprocessBaseline(run.get(), parameters.sigma); });
    stage("BuildGraph", [&] {
        BuildGraphBaseline(*run->planes[0], *run->planes[1], *run->planes[2], plain->edges.get());
    });
    // The name has to equal the label the optimised run reports at this position, since
    // ComparePipelineStages matches rows by position and name.
    stage("CountingSort_round", [&] { SortEdgesBaseline(plain, EdgeSort::CountingRound); });
    stage("Disjoint", [&] { MergeRegionsBaseline(plain, parameters.k); });
    stage("PostProcess", [&] { PostProcessBaseline(plain, parameters.min); });
    stage("ColorRegions", [&] { ColorRegionsBaseline(plain, out); });
    times.Add("Full", full);
    return times;
}

// The optimised run's stage reports with `threads` threads, framed like PlainPipelineTimes.
StageTimes OptimisedPipelineTimes(const ImageRgb& source, const CompareParameters& parameters,
                                  int threads, ImageRgb* out) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    StageTimes times;
    std::unique_ptr<KeloSegmentRgb> segment;
    // Added before Run so that construction is the first entry; the reports that Run makes through
    // `times` follow it.
    times.Add("Inicialization", Milliseconds([&] {
                  segment.reset(new KeloSegmentRgb(source.width, source.height, true, true));
              }));
    double colour = 0;
    // The colouring is timed inside the full time, so it counts in both. Its row is added after
    // the lambda ends, behind the entries from Run and ahead of "Full".
    double full = Milliseconds([&] {
        segment->Run(source, parameters.sigma, parameters.k, parameters.min, "csr", &times);
        colour = Milliseconds([&] { ColorRegions(segment->forest, out); });
    });
    times.Add("ColorRegions", colour);
    times.Add("Full", full);
    omp_set_num_threads(saved);
    return times;
}

}  // namespace

// Runs complete pipelines and turns their times into one row per stage. Only the final images are
// compared, so all rows carry the same `identical` flag: a mismatch says that some stage differs,
// not which one.
std::vector<StageComparison> ComparePipelineStages(const ImageRgb& source,
                                                   const CompareParameters& parameters) {
    ImageRgb plainOut(source.width, source.height);
    ImageRgb out(source.width, source.height);
    std::vector<StageTimes> plain;
    std::vector<std::vector<StageTimes>> optimised(parameters.threads.size());
    bool identical = true;
    for (int i = 0; i < parameters.repetitions; ++i) {
        plain.push_back(PlainPipelineTimes(source, parameters, &plainOut));
        for (size_t t = 0; t < parameters.threads.size(); ++t) {
            optimised[t].push_back(
                OptimisedPipelineTimes(source, parameters, parameters.threads[t], &out));
            identical = identical && SameImage(out, plainOut);
        }
    }
    std::vector<StageComparison> rows;
    // The first plain run supplies the row names, so parameters.repetitions must be at least 1.
    const std::vector<std::string>& stages = plain.front().stages;
    for (size_t row = 0; row < stages.size(); ++row) {
        // Takes the median of the current row over a set of runs. A run with another label at this
        // position contributes -1, so if all runs disagree with the plain names the row shows -1
        // instead of another stage's time.
        auto median = [&](const std::vector<StageTimes>& runs) {
            std::vector<double> times;
            times.reserve(runs.size());
            for (const StageTimes& run : runs) {
                // The optimised run reports the same stages in the same order.
                times.push_back(run.stages[row] == stages[row] ? run.times[row] : -1.0);
            }
            return Median(times);
        };
        StageComparison comparison{stages[row], median(plain), {}, identical, 0};
        for (const std::vector<StageTimes>& runs : optimised) {
            comparison.optimisedMilliseconds.push_back(median(runs));
        }
        rows.push_back(comparison);
    }
    return rows;
}

// Prepares the sorted edges once and repeats only the merge, for each thread count. This relies on
// the merge leaving the edges usable for the next run, as only the forest is reset.
std::vector<MergeRun> CompareMergeThreads(const ImageRgb& source,
                                          const CompareParameters& parameters) {
    KeloSegmentRgb segment(source.width, source.height, true, true);
    segment.LoadPlanes(source);
    segment.Preprocess(parameters.sigma);
    segment.BuildGraph();
    SortEdges(&segment, EdgeSort::CountingRound);
    std::vector<MergeRun> runs;
    for (int threads : parameters.threads) {
        std::vector<double> times;
        std::vector<KeloSegment::MergeStats> stats;
        for (int i = 0; i < parameters.repetitions; ++i) {
            segment.forest.InitForest();
            times.push_back(Milliseconds([&] {
                // The thread count is passed as an argument here; the OpenMP setting is left
                // alone.
                segment.MergeRegionsIn(parameters.k, threads, KeloSegment::kPipelineBlockEdges);
            }));
            // Copied after each run so that stats[i] belongs to times[i].
            stats.push_back(segment.mergeStats);
        }
        // The pipeline's figures of the run whose time is the median.
        std::vector<double> sorted = times;
        // Sorting a copy keeps `times` in run order, so the index found also fits `stats`. For an
        // even count this takes the upper middle value, a time that really occurred, while Median
        // averages two: times 4, 1, 3, 2 select the run at index 2 with 3 ms, but 2.5 ms is
        // reported.
        std::sort(sorted.begin(), sorted.end());
        const size_t median =
            std::find(times.begin(), times.end(), sorted[sorted.size() / 2]) - times.begin();
        // The dropped edges are given as a share of all edges, and the idle time is converted from
        // seconds to milliseconds.
        runs.push_back({threads, Median(times),
                        static_cast<double>(stats[median].droppedEdges) / segment.edgeCount,
                        stats[median].mergerIdleSeconds * 1000.0});
    }
    return runs;
}

}  // namespace tarvel
