// The library's side of the public header: what tarvel::Image holds, and the run sequence of an
// in-memory segmentation (RunEngine) that the public Segment and the nine-argument command line,
// which paints from the forest itself, go through. A Segmenter makes the same engine once and
// runs it itself, in the "Full" stage alone; an out-of-core run goes through SegmentOutOfCoreRun.
#pragma once

#include <omp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "graph/out_of_core.h"
#include "image/image.h"
#include "segment/forest.h"
#include "segment/kelo_segment.h"
#include "segment/run_budget.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// A colour image holds `rgb`, a gray one `gray`; never both.
struct Image::Pixels {
    std::unique_ptr<ImageRgb> rgb;
    std::unique_ptr<ImageGray> gray;
};

// Narrows to float with round-to-nearest, but without the undefined conversion of values beyond
// the float range: those become infinite, as IEEE rounding would make them. Every k and sigma a
// run uses is stored this way.
float NarrowToFloat(double value);

// A run's parameters as the segmenters take them.
struct RunPlan {
    float sigma = 0.5f;
    float k = 500.0f;
    int32_t min = 20;
    bool smooth = true;
    bool merge = true;
    // Any text: "s" and "csr" select their sorts, everything else the truncating counting sort.
    std::string sort = "csr";
    bool colour = true;  // the colour segmenter, else the luminance one
    // The merge engine; Automatic leaves it to UsesTiles (segment/tiled_merge.h).
    MergeEngine engine = MergeEngine::Automatic;
};

// The plan for `options` (validated) on an image with `imageColour` pixels.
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

// How a run was admitted: its budget, and whether and how it goes out of core.
struct RunAdmission {
    MemoryBudget budget;
    bool outOfCore = false;
    int32_t side = 0;          // the out-of-core tiles' side
    int32_t threads = 0;       // and the threads that work them
    int64_t scratchBytes = 0;  // the scratch space planned for
    std::string scratch;       // the scratch folder's parent
    int64_t globalLimit = -1;  // the bytes left for a global phase (-1: no limit)
};

// Admits a run of a width x height image of `channels` channels with `options` beside
// `otherBytes` (the decoding, a copy of the caller's array): in memory when SegmentBytes fits the
// budget; else, when `outOfCore` allows and the sort is a counting one, out of core with the
// largest tile side whose estimate fits and a scratch folder that can hold the spill files;
// else refused with resource_error, whose message gives the sizes. The one place that chooses.
// `streamedBytes`, when set, is a caller that streams the result from the bands instead of
// holding the labels: out of core, it holds streamedBytes(side) beside the engine with tiles of
// `side`, in place of otherBytes and the labels.
RunAdmission AdmitRun(int32_t width, int32_t height, int channels, const Options& options,
                      int64_t otherBytes, bool outOfCore,
                      const std::function<int64_t(int32_t side)>& streamedBytes = nullptr);

// The out-of-core engine's plan for a run of `plan` admitted as `admission` says.
OutOfCorePlan OutOfCorePlanFor(const RunPlan& plan, const RunAdmission& admission);

// Segments `pixels` out of core as `admission` says, in the stages "Inicialization" and "Full",
// as RunEngine does.
Segmentation SegmentOutOfCoreRun(const Image::Pixels& pixels, const RunPlan& plan,
                                 const RunAdmission& admission, StageSink* sink);

// SegmentFile's writers of a whole image: `picture` to outputs.picture (the format its name or
// pictureFormat asks for, jpegQuality) and `regions` to outputs.labels (the format its name asks
// for, labelBits), each replaced only once complete. Throws write_error naming the file, and
// invalid_argument for a name or labelBits no format has, before the file is touched.
void WriteOutputPicture(const Image& picture, const FileOutputs& outputs);
void WriteOutputLabels(const Segmentation& regions, const FileOutputs& outputs);

}  // namespace tarvel
