// The memory budget: the estimates against what is really allocated, how many threads fit, and
// what a late allocation failure says.
#include "engine/budget/run_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "engine/out_of_core/out_of_core.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/gray.h"
#include "image/image.h"
#include "platform/huge_pages.h"
#include "platform/memory.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// The array bytes a run of the command line allocates, counted as it allocates them: the input,
// the painted output, the gray image on the gray path, the segmenter and what its run allocates
// (the tiled engine's buffers where it runs; TiledEngine tests those on their own).
int64_t CountedRunBytes(int32_t width, int32_t height, bool isRgb, bool doPreprocess, float sigma) {
    int64_t before = ArrayBytesAllocated();
    ImageRgb input(width, height);
    ImageRgb painted(width, height);
    if (isRgb) {
        KeloSegmentRgb segmenter(width, height, doPreprocess, true);
        segmenter.Run(input, sigma, 500.0f, 20, "csr", nullptr);
    } else {
        std::unique_ptr<ImageGray> gray(ToGray(input));
        KeloSegmentGray segmenter(width, height, doPreprocess, true);
        segmenter.Run(*gray, sigma, 500.0f, 20, "csr", nullptr);
    }
    return ArrayBytesAllocated() - before;
}

TEST(RunBudget, EstimateIsExactlyTheBytesTheRunAllocates) {
    struct Size {
        int32_t width;
        int32_t height;
    };
    const float sigma = 1.3f;
    for (Size size : {Size{1, 1}, Size{64, 1}, Size{1, 9}, Size{37, 23}, Size{300, 200}}) {
        for (bool isRgb : {false, true}) {
            for (bool doPreprocess : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << size.width << "x" << size.height << (isRgb ? " colour" : " gray")
                             << (doPreprocess ? " smoothed" : ""));
                int64_t mask = doPreprocess ? GaussMaskBytes(sigma) : 0;
                EXPECT_EQ(
                    EstimateRunBytes(size.width, size.height, isRgb, doPreprocess, sigma),
                    CountedRunBytes(size.width, size.height, isRgb, doPreprocess, sigma) + mask);
            }
        }
    }
}

// The in-memory limit stays at 2^31 pixels and edges; out of core an image may have 2^36 pixels,
// with sides up to 2^31 - 1, and its estimates stay exact 64-bit numbers there.
TEST(RunBudget, AnOutOfCoreRunTakesImagesPastTwoToTheThirtyOne) {
    struct SizeCase {
        int64_t width;
        int64_t height;
        bool inMemory;
        bool outOfCore;
    };
    const SizeCase cases[] = {
        {1, 1, true, true},
        {23170, 23170, true, true},
        {23200, 23200, false, true},  // its pixels fit 32 bits, its edges do not
        {65536, 32768, false, true},
        {131072, 131072, false, true},
        {262144, 262144, false, true},
        {262145, 262144, false, false},
        {INT32_MAX, 32, false, true},
        {int64_t{INT32_MAX} + 1, 1, false, false},
        {0, 5, false, false},
    };
    for (const SizeCase& size : cases) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        EXPECT_EQ(UnsupportedSizeReason(size.width, size.height).empty(), size.inMemory);
        const std::string reason = OutOfCoreSizeReason(size.width, size.height);
        EXPECT_EQ(reason.empty(), size.outOfCore) << reason;
        if (!size.outOfCore) {
            EXPECT_EQ(reason.rfind("unsupported image size ", 0), 0u) << reason;
        }
    }
    // Every pixel's code, twice, is a floor of the scratch files; the memory grows with the
    // image's side, its bands with the width.
    const int64_t side = 131072;
    EXPECT_GT(OutOfCoreScratchBytesFor(side, side, true, kPlannedDirtyShare),
              side * side * 2 * static_cast<int64_t>(sizeof(int32_t)));
    EXPECT_GT(OutOfCoreBytesFor(side, side, true, true, 0.5F, 8, 1024, kPlannedDirtyShare),
              OutOfCoreBytesFor(side / 4, side / 4, true, true, 0.5F, 8, 1024, kPlannedDirtyShare));
    EXPECT_GT(OutOfCoreBandBytesFor(INT32_MAX, 4096, 1024, 3, 0), int64_t{INT32_MAX} * 1024 * 3);
}

TEST(RunBudget, MaskBytesAreThoseOfTheBuiltMask) {
    for (float sigma : {-1.0f, 0.0f, 0.01f, 0.5f, 2.0f, 7.25f}) {
        SCOPED_TRACE(sigma);
        EXPECT_EQ(GaussMaskBytes(sigma),
                  static_cast<int64_t>(MakeGaussMask(sigma).size() * sizeof(float)));
    }
}

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(ThreadsThatFit, KeepsAsManyStacksAsTheRoomLeft) {
    struct Case {
        int threads;
        int64_t stack;
        int64_t run;
        int64_t available;
        int fit;
    };
    const Case cases[] = {
        {8, 8 * kMiB, 100 * kMiB, -1, 8},               // nothing known: the whole team
        {8, 8 * kMiB, 100 * kMiB, 200 * kMiB, 8},       // room for every stack
        {8, 8 * kMiB, 100 * kMiB, 124 * kMiB, 4},       // three stacks besides the main thread
        {8, 8 * kMiB, 100 * kMiB, 100 * kMiB, 1},       // the main thread alone
        {8, 8 * kMiB, 100 * kMiB, 99 * kMiB, 0},        // not even that
        {15, 100LL << 30, 10 * kMiB, 20000 * kMiB, 1},  // 100 GiB stacks
        {1, 8 * kMiB, 100 * kMiB, 100 * kMiB, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadsThatFit(c.threads, c.stack, c.run, c.available), c.fit)
            << c.threads << " threads, " << c.available << " bytes available";
    }
    EXPECT_EQ(TeamStackBytes(1, 8 * kMiB), 0);
    EXPECT_EQ(TeamStackBytes(4, 8 * kMiB), 24 * kMiB);
}

TEST(LateShortageText, NamesTheArrayItsSizeAndTheBudget) {
    MemoryBudget budget;
    budget.needed = 500 * kMiB;
    budget.available = 510 * kMiB;
    EXPECT_EQ(LateShortageText("in.ppm", allocation_error("edge array", 384 * kMiB), budget),
              "in.ppm: not enough memory: cannot allocate the edge array (384 MiB); the run needs "
              "about 500 MiB, 510 MiB available");
    EXPECT_EQ(LateShortageText("in.ppm", allocation_error("gray plane", -1), budget),
              "in.ppm: not enough memory: cannot allocate the gray plane (too large to address); "
              "the run needs about 500 MiB, 510 MiB available");
    EXPECT_EQ(LateShortageText("in.ppm", std::bad_alloc(), MemoryBudget{}),
              "in.ppm: not enough memory");
}

// The allocators name what they could not allocate, and how large it was.
TEST(AllocationError, CarriesTheArrayNameAndSize) {
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator ends the process on a request this large instead of failing it.
    const int64_t kBeyondAnyMachine = int64_t{1} << 46;  // 64 TiB
    try {
        FreeHugePageBlock(NewHugePageArray<char>(kBeyondAnyMachine, "edge array"));
        GTEST_SKIP() << "this machine gave 64 TiB";
    } catch (const allocation_error& error) {
        EXPECT_STREQ(error.array(), "edge array");
        EXPECT_EQ(error.bytes(), kBeyondAnyMachine);
    }
#endif
    try {
        delete[] NewArray<int64_t>(INT64_MAX / 4, "histogram");
        ADD_FAILURE() << "an unaddressable array was allocated";
    } catch (const allocation_error& error) {
        EXPECT_STREQ(error.array(), "histogram");
        EXPECT_EQ(error.bytes(), -1);
    }
}

}  // namespace
}  // namespace tarvel
