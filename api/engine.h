// The library's side of the public header: the run sequence of an in-memory segmentation
// (RunEngine) that the public Segment and the nine-argument command line, which paints from the
// forest itself, go through, and a Segmenter with the engine it made once; an out-of-core run
// goes through SegmentOutOfCoreRun.
#pragma once

#include <omp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/front_end.h"
#include "engine/budget/run_budget.h"
#include "engine/forest.h"
#include "engine/kelo_segment.h"
#include "engine/out_of_core/out_of_core.h"
#include "engine/run_parameters.h"
#include "image/decode_choices.h"
#include "image/image.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// Narrows to float with round-to-nearest, but without the undefined conversion of values beyond
// the float range: those become infinite, as IEEE rounding would make them. Every k and sigma a
// run uses is stored this way.
float NarrowToFloat(double value);

// The readers' choices for a Decoding.
DecodeChoices DecodeChoicesFor(const Decoding& decoding);

// A run's parameters as the segmenters take them, and the merge engine they run on.
struct RunPlan : RunParameters {
    // The merge engine; Automatic leaves it to UsesTiles (engine/tiled/tiled_merge.h).
    MergeEngine engine = MergeEngine::Automatic;
};

// The parameters of `options` (validated) on an image with `imageColour` pixels: sigma and k
// narrowed as NarrowToFloat does, the sort by its name, the colour Colour::kAuto leaves to the
// image.
RunParameters ParametersFor(const Options& options, bool imageColour);

// The plan for `options` (validated) on an image with `imageColour` pixels, on the engine the
// image's size settles.
RunPlan PlanRun(const Options& options, bool imageColour);

// The run sequence: creates the segmenter and converts the source to what it reads (a colour
// source to luminance, a gray one to three channels) inside the "Inicialization" stage, then
// segments and hands the forest to `use` inside the "Full" stage. Exactly one of `rgb` and
// `gray` is set. The segmenter's arrays are released on return.
void RunEngine(const ImageRgb* rgb, const ImageGray* gray, const RunPlan& plan, StageSink* sink,
               const std::function<void(const Forest&)>& use);

// Runs its scope's parallel loops with `threads` threads (0: as they would run anyway).
class ThreadScope {
  public:
    explicit ThreadScope(int64_t threads) : previous_(omp_get_max_threads()), set_(threads > 0) {
        if (set_) omp_set_num_threads(static_cast<int>(threads));
    }
    ~ThreadScope() {
        if (set_) omp_set_num_threads(previous_);
    }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

  private:
    int previous_;
    bool set_;
};

// The labels, sizes and roots of `forest`, a width x height segmentation.
Segmentation LabelForest(const Forest& forest, int32_t width, int32_t height, bool colour);

// Refuses a run of `neededBytes` for a width x height image that the machine, or the caller's
// `limit` (Options::memory), cannot hold (resource_error); `colour` and `smooth` say which arrays
// are aligned. Returns the budget that admitted it.
MemoryBudget AdmitMemory(int32_t width, int32_t height, int64_t neededBytes, bool colour,
                         bool smooth, int64_t limit);

// Throws invalid_argument ("image", "WxH", the reason) for an image the in-memory engine and its
// 32-bit labels cannot hold (UnsupportedSizeReason); returns otherwise.
void RefuseUnsupportedSize(int64_t width, int64_t height);

// What an out-of-core run leaves: its source and its regions, read back from the scratch files.
struct OutOfCoreRun {
    std::unique_ptr<PixelWindows> source;
    std::unique_ptr<OutOfCoreRegions> regions;
};

// The one out-of-core run sequence, as RunEngine's: in the "Inicialization" stage, `open` makes
// the source (and what its caller holds beside it); in the "Full" stage the source is segmented
// out of core as `admission` says and `finish`, when set, gets the regions.
OutOfCoreRun SegmentOutOfCoreRun(int32_t width, int32_t height, const RunPlan& plan,
                                 const RunAdmission& admission, StageSink* sink,
                                 const std::function<std::unique_ptr<PixelWindows>()>& open,
                                 const std::function<void(const OutOfCoreRegions&)>& finish);

}  // namespace tarvel
