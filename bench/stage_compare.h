// Each optimised stage against its plain baseline on the same data in the same process.
#pragma once

#include <string>
#include <vector>

#include "image/image.h"

namespace tarvel {

// One stage timed both ways: medians over the repetitions, run in turn (optimised, baseline,
// optimised, ...) so that a drift in the machine's speed hits both alike.
struct StageComparison {
    std::string stage;
    double optimisedMilliseconds;
    double baselineMilliseconds;
    bool identical;     // both left the same bytes in every array the stage writes
    double bytesMoved;  // bytes the stage must read and write at least; 0 when not meaningful
    bool parallel;      // the stage is a parallel loop (compare with the all-thread copy rate)
};

// The parameters of the compared run.
struct CompareParameters {
    float sigma;
    float k;
    int32_t min;
    int repetitions;
};

// Compares every stage of the colour segmenter on `source`: plane loading, smoothing, graph
// building, both counting sorts, the merge, the post-merge, the colouring and the construction.
std::vector<StageComparison> CompareColourStages(const ImageRgb& source,
                                                 const CompareParameters& parameters);

// The whole colour run (plane loading to colouring) both ways, with the current OpenMP threads.
StageComparison CompareFullRun(const ImageRgb& source, const CompareParameters& parameters);

// Bytes per second of a large memcpy, counting the bytes read and the bytes written, on one
// thread or split over all OpenMP threads.
double CopyBytesPerSecond(bool allThreads);

}  // namespace tarvel
