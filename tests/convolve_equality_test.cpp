// The tiled ConvolveEven against the plain pass, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/baseline/convolve_baseline.h"
#include "smooth/convolve.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

// Plane values as loading leaves them (0 .. 255) but with random fractions, so that every tap
// rounds.
void FillPlane(ImageFloat* plane, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    for (int64_t i = 0; i < static_cast<int64_t>(plane->width) * plane->height; ++i) {
        plane->data[i] = value(random);
    }
}

std::vector<float> NormalizedMask(float sigma) {
    std::vector<float> mask = MakeGaussMask(sigma);
    NormalizeMask(mask);
    return mask;
}

// Runs both passes into zero-filled targets with rows of `targetRowLength` values (at least the
// source height) and compares the whole targets, the values past the transposed shape included.
void ExpectSameBits(const ImageFloat& source, const std::vector<float>& mask,
                    int32_t targetRowLength) {
    SCOPED_TRACE(testing::Message() << source.width << "x" << source.height << ", mask length "
                                    << mask.size() << ", target rows of " << targetRowLength);
    ImageFloat expected(targetRowLength, source.width);
    ImageFloat actual(targetRowLength, source.width);
    ConvolveEvenBaseline(source, &expected, mask);
    ConvolveEven(source, &actual, mask);
    const int64_t count = static_cast<int64_t>(targetRowLength) * source.width;
    for (int64_t i = 0; i < count; ++i) {
        if (std::memcmp(&expected.data[i], &actual.data[i], sizeof(float)) != 0) {
            ADD_FAILURE() << "first difference at target row " << i / targetRowLength << ", column "
                          << i % targetRowLength << ": " << actual.data[i] << " instead of "
                          << expected.data[i];
            return;
        }
    }
}

struct Shape {
    int32_t width;
    int32_t height;
};

TEST(ConvolveEvenEquality, MatchesThePlainPassOnEveryShapeAndMask) {
    // Empty planes, single samples, single rows and columns, sizes on either side of the vector
    // widths, the group sizes and the strip width, several strips, more rows than one tile, and a
    // mask far longer than the row.
    const Shape shapes[] = {{0, 5},    {5, 0},    {1, 1},    {1, 37},   {37, 1},
                            {2, 3},    {3, 5},    {7, 9},    {5, 16},   {16, 5},
                            {17, 15},  {31, 33},  {127, 18}, {128, 16}, {129, 17},
                            {130, 47}, {300, 20}, {517, 83}, {70, 601}, {1031, 263}};
    const float sigmas[] = {0.0f, 0.005f, 0.5f, 1.0f, 2.0f, 5.0f, 30.0f};
    uint32_t seed = 1;
    for (const Shape& shape : shapes) {
        ImageFloat source(shape.width, shape.height);
        FillPlane(&source, seed++);
        for (float sigma : sigmas) {
            ExpectSameBits(source, NormalizedMask(sigma), shape.height);
        }
    }
}

TEST(ConvolveEvenEquality, MatchesThePlainPassIntoLongerTargetRows) {
    // Longer rows shift every target row against the cache lines and must stay untouched past
    // the source height.
    ImageFloat source(203, 45);
    FillPlane(&source, 7);
    for (int32_t extra : {1, 3, 16, 19}) {
        ExpectSameBits(source, NormalizedMask(2.0f), source.height + extra);
    }
}

TEST(ConvolveEvenEquality, MatchesThePlainPassOnLargePlanes) {
    // Planes above the streaming threshold, once with target rows a whole number of cache lines
    // long and once not.
    for (Shape shape : {Shape{1601, 1392}, Shape{1600, 1401}}) {
        ImageFloat source(shape.width, shape.height);
        FillPlane(&source, static_cast<uint32_t>(shape.height));
        for (float sigma : {0.5f, 2.0f}) {
            ExpectSameBits(source, NormalizedMask(sigma), shape.height);
        }
    }
}

TEST(ConvolveEvenEquality, KeepsSubnormalsAndWideRanges) {
    // Values spread over the whole float range, subnormals included, with a mask whose weights
    // underflow: any flushing or reassociation would show here.
    ImageFloat source(67, 21);
    std::mt19937 random(11);
    std::uniform_int_distribution<uint32_t> bits(0, 0x7f7fffffu);
    for (int64_t i = 0; i < static_cast<int64_t>(source.width) * source.height; ++i) {
        uint32_t pattern = bits(random) >> (i % 3 == 0 ? 8 : 0);
        std::memcpy(&source.data[i], &pattern, sizeof pattern);
        if (i % 2) source.data[i] = -source.data[i];
    }
    for (float sigma : {0.1f, 0.5f, 3.0f}) {
        ExpectSameBits(source, NormalizedMask(sigma), source.height);
    }
}

}  // namespace
}  // namespace tarvel
