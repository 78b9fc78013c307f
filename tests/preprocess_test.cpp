// Preprocess of both segmenters: every plane smoothed along its rows, then its columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/baseline/convolve_baseline.h"
#include "engine/whole/kelo_segment_planes.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// The planes a segmenter smooths: the gray plane, or red, green and blue.
template <typename Segmenter>
std::vector<ImageFloat*> PlanesOf(Segmenter* segmenter);

// The returned pointers are borrowed: the segmenter's `planes` keep the images, so the list must
// not outlive the segmenter.
template <>
std::vector<ImageFloat*> PlanesOf(KeloSegmentGray* segmenter) {
    return {segmenter->planes[0].get()};
}

template <>
std::vector<ImageFloat*> PlanesOf(KeloSegmentRgb* segmenter) {
    return {segmenter->planes[0].get(), segmenter->planes[1].get(), segmenter->planes[2].get()};
}

// A given seed gives the same noise on each run, so a failure can be repeated. The cast comes
// before the product, so the sample count is worked out in 64 bits.
void FillPlane(ImageFloat* plane, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    for (int64_t i = 0; i < static_cast<int64_t>(plane->width) * plane->height; ++i) {
        plane->data[i] = value(random);
    }
}

// Returns a copy, not a view, because Preprocess overwrites the planes and the tests compare
// against what was there before.
std::vector<float> Samples(const ImageFloat& plane) {
    return std::vector<float>(plane.data,
                              plane.data + static_cast<int64_t>(plane.width) * plane.height);
}

// Also on planes one pixel wide or high, where every tap but the centre is clamped to the border.
template <typename Segmenter>
void ExpectUniformPlaneSmoothsTo(float value, float sigma, float expected) {
    const int32_t shapes[][2] = {{9, 7}, {1, 9}, {9, 1}, {1, 1}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape[0] << " x " << shape[1] << ", sigma " << sigma);
        Segmenter segmenter(shape[0], shape[1], true, false);
        for (ImageFloat* plane : PlanesOf(&segmenter)) {
            std::fill(plane->data, plane->data + shape[0] * shape[1], value);
        }
        segmenter.Preprocess(sigma);
        for (ImageFloat* plane : PlanesOf(&segmenter)) {
            // The comparison is exact, with no tolerance. A failing ASSERT_EQ leaves only this
            // helper, so the remaining shapes are skipped while the calling test goes on to its
            // next line.
            for (float sample : Samples(*plane)) ASSERT_EQ(sample, expected);
        }
    }
}

TEST(Preprocess, UniformPlaneKeepsItsValueUpToFloatRounding) {
    // Floats just below 255 lie 2^-16 apart, so 254.99995f is three steps under 255: the rounded
    // mask weights need not add up to exactly one.
    ExpectUniformPlaneSmoothsTo<KeloSegmentGray>(255.0f, 0.5f, 254.99995f);
    ExpectUniformPlaneSmoothsTo<KeloSegmentRgb>(255.0f, 0.5f, 254.99995f);
    ExpectUniformPlaneSmoothsTo<KeloSegmentGray>(255.0f, 1.0f, 255.0f);
    ExpectUniformPlaneSmoothsTo<KeloSegmentRgb>(255.0f, 1.0f, 255.0f);
    // Zero times a finite weight is zero, so nothing is rounded here, whatever mask the sigma
    // gives.
    ExpectUniformPlaneSmoothsTo<KeloSegmentGray>(0.0f, 3.0f, 0.0f);
}

template <typename Segmenter>
void ExpectTinySigmaLeavesPlanesUnchanged(float sigma) {
    Segmenter segmenter(6, 5, true, false);
    uint32_t seed = 1;
    std::vector<std::vector<float>> before;
    for (ImageFloat* plane : PlanesOf(&segmenter)) {
        // Each plane gets its own seed, so an RGB segmenter that mixed up its planes would not
        // pass.
        FillPlane(plane, seed++);
        before.push_back(Samples(*plane));
    }
    segmenter.Preprocess(sigma);
    std::vector<ImageFloat*> planes = PlanesOf(&segmenter);
    for (std::size_t i = 0; i < planes.size(); ++i) EXPECT_EQ(Samples(*planes[i]), before[i]);
}

TEST(Preprocess, SigmaBelowTheFloorLeavesThePlanesBitForBitUnchanged) {
    for (float sigma : {0.0f, -1.0f, 0.005f}) {
        SCOPED_TRACE(testing::Message() << "sigma " << sigma);
        ExpectTinySigmaLeavesPlanesUnchanged<KeloSegmentGray>(sigma);
        ExpectTinySigmaLeavesPlanesUnchanged<KeloSegmentRgb>(sigma);
    }
}

// Each plane goes along its rows into the transposed scratch and back along the scratch's rows,
// with a mask built and normalised from sigma: the same as two plain passes.
template <typename Segmenter>
void ExpectPreprocessIsTwoTransposingPasses(int32_t width, int32_t height, float sigma) {
    Segmenter segmenter(width, height, true, false);
    std::vector<ImageFloat*> planes = PlanesOf(&segmenter);
    std::vector<std::vector<float>> expected;
    // The seed depends on the shape: 7 x 13 gives 7 * 31 + 13 = 230 and 13 x 7 gives 410. The RGB
    // planes of the first then use 230, 231 and 232.
    uint32_t seed = static_cast<uint32_t>(width * 31 + height);
    std::vector<float> mask = MakeGaussMask(sigma);
    NormalizeMask(mask);
    for (ImageFloat* plane : planes) {
        FillPlane(plane, seed++);
        // Width and height are swapped because each pass writes its result transposed. A 7 x 13
        // plane goes through a 13 x 7 scratch, and the second pass turns it back upright.
        ImageFloat scratch(height, width);
        ImageFloat smoothed(width, height);
        ConvolveEvenBaseline(*plane, &scratch, mask);
        ConvolveEvenBaseline(scratch, &smoothed, mask);
        expected.push_back(Samples(smoothed));
    }
    // Must come after the loop, which needs the unsmoothed planes as its input. The pointers in
    // `planes` are read again below, so Preprocess has to leave its result in the same ImageFloat
    // objects.
    segmenter.Preprocess(sigma);
    for (std::size_t i = 0; i < planes.size(); ++i) {
        EXPECT_EQ(Samples(*planes[i]), expected[i]) << "plane " << i;
    }
}

TEST(Preprocess, SmoothsAlongRowsThenColumnsThroughTheTransposedScratch) {
    struct Case {
        int32_t width;
        int32_t height;
        float sigma;
    };
    // 7 x 13 and 13 x 7 would expose swapped dimensions, which a square plane hides. On 5 x 3 a
    // single sigma of 5 already spans the whole width, so clamping at the borders matters
    // throughout.
    const Case cases[] = {
        {1, 1, 0.5f}, {1, 9, 0.5f}, {9, 1, 1.0f}, {7, 13, 0.5f}, {13, 7, 2.0f}, {5, 3, 5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", sigma " << c.sigma);
        ExpectPreprocessIsTwoTransposingPasses<KeloSegmentGray>(c.width, c.height, c.sigma);
        ExpectPreprocessIsTwoTransposingPasses<KeloSegmentRgb>(c.width, c.height, c.sigma);
    }
}

}  // namespace
}  // namespace tarvel
