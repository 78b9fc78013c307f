#include "smooth/convolve.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bench/baseline/convolve_baseline.h"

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

}  // namespace
}  // namespace tarvel
