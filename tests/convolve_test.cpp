#include "smooth/convolve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/baseline/convolve_baseline.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

TEST(ConvolveEven, WritesTheRowTransposedWithClampedBorders) {
    ImageFloat source(3, 1);
    source.rows[0][0] = 10;
    source.rows[0][1] = 20;
    source.rows[0][2] = 30;
    ImageFloat target(1, 3);
    ConvolveEven(source, &target, {0.5f, 0.25f});
    EXPECT_EQ(target.rows[0][0], 12.5f);
    EXPECT_EQ(target.rows[1][0], 20.0f);
    EXPECT_EQ(target.rows[2][0], 27.5f);
}

// Masks of exact binary fractions on small whole numbers, so every step is exact and the results
// can be worked out by hand. Samples beyond a row's ends repeat its border sample, as often as
// the mask reaches past it.
TEST(ConvolveEven, ClampsEveryOutOfRangeSampleToTheBorder) {
    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
        std::vector<float> source;  // row by row
        std::vector<float> mask;
        std::vector<float> target;  // row by row, transposed shape
    };
    const Case cases[] = {
        // One column: each row is a single sample, which every tap repeats.
        {"one column", 1, 3, {8, 16, 40}, {0.5f, 0.125f, 0.125f}, {8, 16, 40}},
        {"one column, unnormalised mask", 1, 2, {4, 12}, {0.5f, 0.25f, 0.25f}, {6, 18}},
        // Mask longer than the row: 0.5*8 + 0.125*(16+8) + 0.0625*(16+8) + 0.0625*(16+8) = 10.
        {"mask beyond the row", 2, 1, {8, 16}, {0.5f, 0.125f, 0.0625f, 0.0625f}, {10, 14}},
        {"one sample", 1, 1, {64}, {0.5f, 0.25f, 0.125f, 0.0625f}, {88}},
        {"two rows", 3, 2, {0, 8, 16, 32, 0, 32}, {0.5f, 0.25f}, {2, 24, 8, 16, 14, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFloat source(c.width, c.height);
        std::copy(c.source.begin(), c.source.end(), source.data);
        ImageFloat target(c.height, c.width);
        ConvolveEven(source, &target, c.mask);
        EXPECT_EQ(std::vector<float>(target.data, target.data + c.width * c.height), c.target);
    }
}

// Worked out by hand in float steps with the normalised mask of sigma 1.5: a running sum kept in
// double between taps would end the fourth sample in 112.145805 and the last in 38.8249817.
TEST(ConvolveEven, RoundsTheRunningSumToFloatAfterEveryTap) {
    const std::vector<float> mask = {0.26596424f,    0.212967515f,   0.109341159f,   0.0359943472f,
                                     0.00759739941f, 0.00102819677f, 8.92210664e-05f};
    const std::vector<float> row = {10, 200, 37, 255, 0, 128, 3};
    ImageFloat source(7, 1);
    std::copy(row.begin(), row.end(), source.data);
    ImageFloat target(1, 7);
    ConvolveEven(source, &target, mask);
    EXPECT_EQ(std::vector<float>(target.data, target.data + 7),
              (std::vector<float>{62.2793808f, 93.6006393f, 112.914818f, 112.145798f, 93.3603516f,
                                  65.888916f, 38.8249855f}));
}

// A destination larger than the transposed shape keeps everything outside that shape.
TEST(ConvolveEven, WritesOnlyTheTransposedShapeOfALargerTarget) {
    ImageFloat source(4, 3);
    for (int32_t i = 0; i < 12; ++i) source.data[i] = static_cast<float>(i);
    ImageFloat target(5, 6);
    std::fill(target.data, target.data + 30, -1.0f);
    ConvolveEven(source, &target, {1.0f, 0.0f});
    for (int32_t row = 0; row < 6; ++row) {
        for (int32_t column = 0; column < 5; ++column) {
            bool inside = row < 4 && column < 3;
            float expected = inside ? source.rows[column][row] : -1.0f;
            EXPECT_EQ(target.rows[row][column], expected) << row << ", " << column;
        }
    }
}

// The pass must match the plain reference bit for bit on every shape, from single samples to
// masks longer than the row, with normalised, raw and arbitrary masks.
TEST(ConvolveEven, MatchesThePlainPassBitForBit) {
    struct Shape {
        int32_t width;
        int32_t height;
    };
    const Shape shapes[] = {{1, 1},  {1, 17}, {17, 1}, {7, 13}, {13, 7},
                            {64, 3}, {3, 64}, {2, 2},  {31, 5}, {100, 2}};
    std::vector<std::vector<float>> masks;
    for (float sigma : {0.5f, 1.0f, 2.0f, 5.0f, 30.0f}) {
        std::vector<float> mask = MakeGaussMask(sigma);
        masks.push_back(mask);
        NormalizeMask(mask);
        masks.push_back(mask);
    }
    masks.push_back({1.0f, 0.0f});
    masks.push_back({0.3f, 0.2f, 0.1f, 0.05f, 0.05f, 0.03f, 0.01f});

    std::mt19937 random(17);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    for (Shape shape : shapes) {
        ImageFloat source(shape.width, shape.height);
        for (int32_t i = 0; i < shape.width * shape.height; ++i) source.data[i] = value(random);
        for (const std::vector<float>& mask : masks) {
            SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height << ", mask of "
                                            << mask.size() << " starting " << mask[0]);
            ImageFloat expected(shape.height, shape.width);
            ImageFloat actual(shape.height, shape.width);
            ConvolveEvenBaseline(source, &expected, mask);
            ConvolveEven(source, &actual, mask);
            EXPECT_EQ(
                std::memcmp(actual.data, expected.data, sizeof(float) * shape.width * shape.height),
                0);
        }
    }
}

}  // namespace
}  // namespace tarvel
