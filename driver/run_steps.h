// The steps both command-line forms take: refusing a run, warning, checking its memory.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "driver/arguments.h"
#include "driver/progress_line.h"
#include "driver/thread_team.h"
#include "engine/budget/run_budget.h"
#include "engine/kelo_segment.h"
#include "image/ppm.h"

namespace tarvel {

// A run that cannot go on: its exit status and the line for standard error (without "tarvel: ").
struct RunFailure {
    int status;
    std::string message;
};

[[noreturn]] void Fail(int status, const std::string& message);

// The warnings about a raster shorter than its header announced (the missing pixels are black)
// or followed by more bytes (ignored), each beginning with `input`, which names the file.
std::vector<std::string> RasterWarnings(const std::string& input, const RasterCount& raster);

// Prints the RasterWarnings on `err`, each as a "tarvel: warning: " line.
void WarnAboutRaster(const std::string& input, const RasterCount& raster, std::ostream& err);

// The merge engine the environment asks for: TARVEL_MERGE_ENGINE=whole forces the whole-image
// merge and =tiled the tiled one, for comparisons; unset or anything else leaves the choice to the
// segmenter.
MergeEngine RequestedMergeEngine();

// Chooses the thread team for the request `text` from `source` (see ChooseThreadTeam), prints its
// warnings on `err` and starts it.
ThreadTeam StartRequestedTeam(const char* source, const char* text, std::ostream& err);

// Fits `team` to the run of a width x height image from `input`, whose need and room `budget`
// holds: ends the run with status 4 when the machine cannot give the need even with one thread;
// otherwise starts the largest part of `team` that fits and can start (see FitThreadTeam),
// printing its warnings on `err` (below `progress`, when there is one), and adds the threads'
// stacks to the need.
void StartFittedTeam(const std::string& input, int32_t width, int32_t height,
                     const ThreadTeam& team, MemoryBudget* budget, ProgressLine* progress,
                     std::ostream& err);

}  // namespace tarvel
