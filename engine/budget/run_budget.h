// What a run can take on: the image sizes the segmenters handle and the memory a run needs.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "engine/kelo_segment.h"

namespace tarvel {

// Why a width x height image cannot be segmented, or empty when it can: both sides must be at
// least 1, and the pixel and edge counts must fit a 32-bit signed integer. The sides are 64-bit so
// that a caller holding larger sides (an array's shape) gets the same reason.
std::string UnsupportedSizeReason(int64_t width, int64_t height);

// The most pixels an out-of-core run takes: 2^36, whose edges (about four a pixel) stay inside the
// 2^40 slots the global order's keys name (engine/spill_runs.h).
constexpr int64_t kMostOutOfCorePixels = int64_t{1} << 36;

// Why a width x height image cannot be segmented out of core, or empty when it can: both sides
// at least 1 and at most 2^31 - 1, and at most kMostOutOfCorePixels pixels.
std::string OutOfCoreSizeReason(int64_t width, int64_t height);

// Bytes as whole mebibytes, rounded up, for messages.
std::string MebibyteText(int64_t bytes);

// Below this, the memory figures of messages are given in KiB: "needs about 1 MiB, 1 MiB left"
// would say nothing.
constexpr int64_t kKibibyteFiguresBelow = int64_t{16} << 20;

// A memory need for messages, with its unit, rounded up ("1100 KiB", "210980 MiB"); and a room,
// rounded down. A need above a room so reads above it, and a need given back as a budget
// (--memory 1100K) is at least the need.
std::string NeedText(int64_t bytes);
std::string RoomText(int64_t bytes);

// What a run needs and what the machine offers it, once the image size is known.
struct MemoryBudget {
    int64_t needed = 0;      // the arrays and the team's stacks
    int64_t available = -1;  // -1: unknown
    bool limited = false;    // `available` is the caller's limit, below what the machine offers
};

// The budget of a run that needs `needed` bytes: the room the machine offers it (RunRoomBytes),
// held to `limit` bytes when that is positive and smaller.
MemoryBudget RunBudget(int64_t needed, int64_t limit, bool isRgb, bool doPreprocess);

// The refusal of a width x height image whose run needs more than is available: "not enough
// memory: a WxH image needs about N MiB, M MiB available" ("allowed" for a limit).
std::string NotEnoughMemoryText(int32_t width, int32_t height, const MemoryBudget& budget);

// Bytes a run may use: what the machine can give (see AvailableMemoryBytes), and no more than the
// address-space limit leaves once the arrays' alignment is paid; -1 when nothing is known.
int64_t RunRoomBytes(bool isRgb, bool doPreprocess);

// The message for an allocation that failed although the budget admitted the run: which array
// and how large, and the budget. `input` names the file.
std::string LateShortageText(const std::string& input, const std::bad_alloc& failure,
                             const MemoryBudget& budget);

// Bytes of the segmenter a run of `sort` (a sort token) and `engine` creates and what its run
// allocates: with the whole-image engine every array of the segmenter, both edge arrays
// included; with the tiled engine (UsesTilesFor) the segmenter without edge arrays and the most
// the tiled engine allocates (TiledRunBytesFor), which a picture that defers every edge reaches.
// Requires a supported size.
int64_t SegmenterRunBytes(int32_t width, int32_t height, bool colour, bool doPreprocess,
                          const std::string& sort, MergeEngine engine);

// Bytes of every array a run allocates: the input and output images, the gray image (gray path),
// the smoothing mask (with smoothing) and SegmenterRunBytes. Requires a supported size.
int64_t EstimateRunBytes(int32_t width, int32_t height, bool isRgb, bool doPreprocess, float sigma,
                         const std::string& sort = "csr",
                         MergeEngine engine = MergeEngine::Automatic);

// Bytes a segmentation allocates beside its source image: SegmenterRunBytes for `segmentColour`,
// the source converted to it when `inputColour` differs, the smoothing mask (with smoothing) and
// the labels with their table. Requires a supported size.
int64_t EstimateSegmentBytes(int32_t width, int32_t height, bool inputColour, bool segmentColour,
                             bool doPreprocess, float sigma, const std::string& sort = "csr",
                             MergeEngine engine = MergeEngine::Automatic);

// The same for a run from a file to a picture: the decoded image, EstimateSegmentBytes and the
// colour picture painted from the labels. Requires a supported size.
int64_t EstimateFileRunBytes(int32_t width, int32_t height, bool inputColour, bool segmentColour,
                             bool doPreprocess, float sigma, const std::string& sort = "csr",
                             MergeEngine engine = MergeEngine::Automatic);

// Address space the allocator may take beyond EstimateRunBytes, never resident: each large array
// is aligned to a huge page.
int64_t AlignmentSlackBytes(bool isRgb, bool doPreprocess);

// Bytes of the stacks of a team of `threads`: every thread but the main one gets its own.
int64_t TeamStackBytes(int threads, int64_t stackBytes);

// The largest team of at most `threads` whose stacks fit besides `runBytes` into `available`
// bytes (-1: unknown, everything fits); 0 when even the main thread alone does not fit.
int ThreadsThatFit(int threads, int64_t stackBytes, int64_t runBytes, int64_t available);

}  // namespace tarvel
