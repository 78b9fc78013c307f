/*
 * Turns image dimensions and run options into byte estimates, sets them against the memory at
 * hand, and words the refusals. The size checks belong before the estimates, which take 32-bit
 * sides and require a supported size. SegmenterRunBytes is the common base that the whole-run
 * estimates build on, each adding the images its kind of run holds. RunBudget pairs such a need
 * with the room from RunRoomBytes, and the message functions read that pair. A negative room means
 * unknown, which is different from zero, so code that clamps or compares rooms has to keep the two
 * apart.
 */
#include "engine/budget/run_budget.h"

#include "engine/edge_sort.h"
#include "engine/kelo_segment.h"
#include "engine/region_labels.h"
#include "engine/tiled/tiled_merge.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/image.h"
#include "platform/huge_pages.h"
#include "platform/memory.h"
#include "platform/printed_name.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

std::string SizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// "N MiB available", or "N MiB allowed" where the caller's limit is the budget.
std::string BudgetText(const MemoryBudget& budget) {
    return RoomText(budget.available) + (budget.limited ? " allowed" : " available");
}

// `bytes` >= 0 in KiB below kKibibyteFiguresBelow, else in MiB, rounded up or down.
std::string FigureText(int64_t bytes, bool up) {
    // The unit is chosen before rounding, so one byte short of 16 MiB, rounded up, reads "16384
    // KiB".
    const int shift = bytes < kKibibyteFiguresBelow ? 10 : 20;
    const int64_t unit = int64_t{1} << shift;
    // Testing the remainder avoids adding to `bytes`, which could overflow. 1500000 bytes become
    // 1465 KiB as a need and 1464 KiB as a room.
    const int64_t whole = bytes / unit + (up && bytes % unit != 0 ? 1 : 0);
    return std::to_string(whole) + (shift == 10 ? " KiB" : " MiB");
}

}  // namespace

std::string UnsupportedSizeReason(int64_t width, int64_t height) {
    if (width < 1 || height < 1) {
        return "unsupported image size " + SizeText(width, height) +
               ": width and height must be at least 1";
    }
    // A side beyond 32 bits makes the pixel count pass INT32_MAX whatever the other side is; past
    // that test both sides fit 32 bits, as EdgeCountFor requires.
    bool bigSide = width > INT32_MAX || height > INT32_MAX;
    // `bigSide` has to be tested first: once it is false the product stays below 2^62 and both
    // casts keep their values. 46341 x 46341 is refused here, at 2147488281 pixels.
    if (bigSide || width * height > INT32_MAX ||
        KeloSegment::EdgeCountFor(static_cast<int32_t>(width), static_cast<int32_t>(height)) >
            INT32_MAX) {
        return "unsupported image size " + SizeText(width, height) +
               ": more than 2147483647 pixels or graph edges";
    }
    return "";
}

std::string OutOfCoreSizeReason(int64_t width, int64_t height) {
    if (width < 1 || height < 1) {
        return "unsupported image size " + SizeText(width, height) +
               ": width and height must be at least 1";
    }
    // The side tests come first so that the 64-bit product cannot overflow. 262144 x 262144 is
    // exactly 2^36 and passes; one more column is refused.
    if (width > INT32_MAX || height > INT32_MAX || width * height > kMostOutOfCorePixels) {
        return "unsupported image size " + SizeText(width, height) +
               ": a side past 2147483647 or more than " + std::to_string(kMostOutOfCorePixels) +
               " pixels";
    }
    return "";
}

int64_t SegmenterRunBytes(int32_t width, int32_t height, bool colour, bool doPreprocess,
                          const std::string& sort, MergeEngine engine) {
    const int32_t bins = colour ? KeloSegmentRgb::BinCount() : KeloSegmentGray::BinCount();
    const bool tiled = UsesTilesFor(width, height, bins, SelectEdgeSort(sort), engine);
    // `tiled` is used twice and must agree: it drops the edge arrays here and adds the tiled
    // engine's own arrays below.
    const int64_t segmenter = colour
                                  ? KeloSegmentRgb::BytesFor(width, height, doPreprocess, !tiled)
                                  : KeloSegmentGray::BytesFor(width, height, doPreprocess, !tiled);
    return segmenter + (tiled ? TiledRunBytesFor(width, height) : 0);
}

int64_t EstimateRunBytes(int32_t width, int32_t height, bool isRgb, bool doPreprocess, float sigma,
                         const std::string& sort, MergeEngine engine) {
    int64_t bytes = 2 * ImageRgb::BytesFor(width, height);  // input and output
    // A gray run still counts two RGB images above, so its gray image comes on top of them.
    if (!isRgb) bytes += ImageGray::BytesFor(width, height);
    bytes += SegmenterRunBytes(width, height, isRgb, doPreprocess, sort, engine);
    if (doPreprocess && GaussMaskFits(sigma)) bytes += GaussMaskBytes(sigma);
    return bytes;
}

int64_t AlignmentSlackBytes(bool isRgb, bool doPreprocess) {
    // Input and output images, the planes, the gray image, the smoothing scratch, the
    // thresholds, the small-region marks and the forest, and either both edge arrays or the
    // tiled engine's compact forest and its deferred edges at once.
    int64_t arrays = 2 + (isRgb ? 3 : 2) + (doPreprocess ? 1 : 0) + 5;
    // Colour with smoothing counts 2 + 3 + 1 + 5 = 11 arrays, gray without smoothing 2 + 2 + 0 + 5
    // = 9.
    return arrays * static_cast<int64_t>(kHugePageBlockSlackBytes);
}

int64_t TeamStackBytes(int threads, int64_t stackBytes) {
    return threads > 1 ? (threads - 1) * stackBytes : 0;
}

int ThreadsThatFit(int threads, int64_t stackBytes, int64_t runBytes, int64_t available) {
    if (available < 0) return threads;
    // Returning here keeps the subtraction below from going negative. An exact fit passes and
    // yields one thread, with no spare stack.
    if (runBytes > available) return 0;
    // With 130 MiB available, a 100 MiB run and 8 MiB stacks, 30 / 8 leaves 3 spare stacks, so 4
    // threads. A stack size of zero would divide by zero; it costs nothing, so the whole team is
    // kept.
    int64_t spareStacks = stackBytes > 0 ? (available - runBytes) / stackBytes : threads;
    return spareStacks + 1 < threads ? static_cast<int>(spareStacks + 1) : threads;
}

std::string MebibyteText(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

std::string NeedText(int64_t bytes) { return FigureText(bytes, true); }

std::string RoomText(int64_t bytes) { return FigureText(bytes, false); }

std::string NotEnoughMemoryText(int32_t width, int32_t height, const MemoryBudget& budget) {
    return "not enough memory: a " + SizeText(width, height) + " image needs about " +
           NeedText(budget.needed) + ", " + BudgetText(budget);
}

MemoryBudget RunBudget(int64_t needed, int64_t limit, bool isRgb, bool doPreprocess) {
    MemoryBudget budget;
    budget.needed = needed;
    budget.available = RunRoomBytes(isRgb, doPreprocess);
    // A limit of zero or less means none was given. With an unknown room the limit becomes the
    // budget; a limit equal to the room changes nothing, and the message keeps saying "available".
    if (limit > 0 && (budget.available < 0 || limit < budget.available)) {
        budget.available = limit;
        budget.limited = true;
    }
    return budget;
}

int64_t RunRoomBytes(bool isRgb, bool doPreprocess) {
    int64_t room = AvailableMemoryBytes();
    int64_t addressRoom = AddressSpaceRoomBytes();
    if (addressRoom < 0) return room;
    addressRoom -= AlignmentSlackBytes(isRgb, doPreprocess);
    // Slack larger than the address room must end as zero, since a negative result would be read
    // as unknown and admit the run.
    if (addressRoom < 0) addressRoom = 0;
    return room < 0 || addressRoom < room ? addressRoom : room;
}

std::string LateShortageText(const std::string& input, const std::bad_alloc& failure,
                             const MemoryBudget& budget) {
    std::string text = PrintedName(input) + ": not enough memory";
    // A plain std::bad_alloc makes the cast null, and the message then names no array.
    if (const auto* array = dynamic_cast<const allocation_error*>(&failure)) {
        text += std::string(": cannot allocate the ") + array->array();
        text +=
            array->bytes() < 0 ? " (too large to address)" : " (" + NeedText(array->bytes()) + ")";
    }
    // A default MemoryBudget has a need of 0, meaning no estimate exists, so the budget part is
    // left out.
    if (budget.needed > 0) {
        text += "; the run needs about " + NeedText(budget.needed);
        if (budget.available >= 0) text += ", " + BudgetText(budget);
    }
    return text;
}

int64_t EstimateSegmentBytes(int32_t width, int32_t height, bool inputColour, bool segmentColour,
                             bool doPreprocess, float sigma, const std::string& sort,
                             MergeEngine engine) {
    int64_t bytes = SegmenterRunBytes(width, height, segmentColour, doPreprocess, sort, engine);
    // At most one of these two conversions applies; equal formats need no second image.
    if (inputColour && !segmentColour) bytes += ImageGray::BytesFor(width, height);
    if (!inputColour && segmentColour) bytes += ImageRgb::BytesFor(width, height);
    if (doPreprocess && GaussMaskFits(sigma)) bytes += GaussMaskBytes(sigma);
    return bytes + LabelRegionsBytesFor(static_cast<int64_t>(width) * height);
}

int64_t EstimateFileRunBytes(int32_t width, int32_t height, bool inputColour, bool segmentColour,
                             bool doPreprocess, float sigma, const std::string& sort,
                             MergeEngine engine) {
    const int64_t input =
        inputColour ? ImageRgb::BytesFor(width, height) : ImageGray::BytesFor(width, height);
    // Unlike EstimateRunBytes, the input is counted in its own format, so a gray file adds one
    // gray image rather than an RGB one.
    return input + ImageRgb::BytesFor(width, height) +
           EstimateSegmentBytes(width, height, inputColour, segmentColour, doPreprocess, sigma,
                                sort, engine);
}

}  // namespace tarvel
