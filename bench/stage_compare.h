// Each optimised stage against its plain baseline on the same data in the same process.
#pragma once

#include <string>
#include <vector>

#include "image/image.h"

namespace tarvel {

// One stage timed both ways: medians over the repetitions, run in turn (baseline, then the
// optimised stage at each thread count, then the baseline again, ...) so that a drift in the
// machine's speed hits all alike.
struct StageComparison {
    std::string stage;
    double baselineMilliseconds;
    std::vector<double> optimisedMilliseconds;  // one per thread count compared
    bool identical;     // every run left the baseline's bytes in every array the stage writes
    double bytesMoved;  // bytes the stage must read and write at least; 0 when not meaningful
};

// The parameters of the compared run.
struct CompareParameters {
    float sigma;
    float k;
    int32_t min;
    int repetitions;
    std::vector<int> threads;  // the OpenMP thread counts the optimised stages run with
};

// Compares every stage of the colour segmenter on `source`: plane loading, smoothing, graph
// building, both counting sorts, the merge, the post-merge, the colouring and the construction.
std::vector<StageComparison> CompareColourStages(const ImageRgb& source,
                                                 const CompareParameters& parameters);

// The whole colour run (construction, plane loading to colouring) both ways.
StageComparison CompareFullRun(const ImageRgb& source, const CompareParameters& parameters);

// The stages of whole colour runs, "csr" with every stage on: the plain pipeline's stages timed
// one by one, and the optimised run's stage reports at each thread count, only one side's arrays
// alive at a time, so that the largest input fits. Rows: Inicialization, the stage report labels
// in order, ColorRegions and Full (plane loading to colouring); identical when every run painted
// the plain run's image.
std::vector<StageComparison> ComparePipelineStages(const ImageRgb& source,
                                                   const CompareParameters& parameters);

// The merge on one thread count: its median time, and what the pipeline did in the median run.
struct MergeRun {
    int threads;
    double milliseconds;
    double droppedFraction;   // of all edges, dropped by the helpers
    double idleMilliseconds;  // the merging thread's waits for its helpers
};

// MergeRegionsIn on `source`'s sorted graph with every thread count of `parameters.threads`,
// pipelined from 2 threads on: where the pipeline starts to pay.
std::vector<MergeRun> CompareMergeThreads(const ImageRgb& source,
                                          const CompareParameters& parameters);

// Bytes per second of a large memcpy, counting the bytes read and the bytes written, on one
// thread or split over all OpenMP threads.
double CopyBytesPerSecond(bool allThreads);

}  // namespace tarvel
