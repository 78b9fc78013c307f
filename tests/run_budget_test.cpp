#include "driver/run_budget.h"

#include <gtest/gtest.h>

#include <memory>

#include "graph/kelo_segment_gray.h"
#include "graph/kelo_segment_rgb.h"
#include "image/gray.h"
#include "image/image.h"
#include "platform/memory.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// The array bytes a run of the command line allocates, counted as it allocates them: the input,
// the painted output, the gray image on the gray path and the segmenter.
int64_t CountedRunBytes(int32_t width, int32_t height, bool isRgb, bool doPreprocess) {
    int64_t before = ArrayBytesAllocated();
    ImageRgb input(width, height);
    ImageRgb painted(width, height);
    if (isRgb) {
        KeloSegmentRgb segmenter(width, height, doPreprocess, true);
    } else {
        std::unique_ptr<ImageGray> gray(ToGray(input));
        KeloSegmentGray segmenter(width, height, doPreprocess, true);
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
                EXPECT_EQ(EstimateRunBytes(size.width, size.height, isRgb, doPreprocess, sigma),
                          CountedRunBytes(size.width, size.height, isRgb, doPreprocess) + mask);
            }
        }
    }
}

TEST(RunBudget, MaskBytesAreThoseOfTheBuiltMask) {
    for (float sigma : {-1.0f, 0.0f, 0.01f, 0.5f, 2.0f, 7.25f}) {
        SCOPED_TRACE(sigma);
        EXPECT_EQ(GaussMaskBytes(sigma),
                  static_cast<int64_t>(MakeGaussMask(sigma).size() * sizeof(float)));
    }
}

}  // namespace
}  // namespace tarvel
