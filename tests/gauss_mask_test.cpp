/*
 * Checks the one-sided Gaussian mask that MakeGaussMask builds, its scaling by NormalizeMask, and
 * the GaussMaskFits check on sigma. A mask holds the centre weight first and then the falling
 * tail, so a two-sided use counts each later entry twice. NormalizedMask chains building and
 * scaling for the tests that need finished weights. Many values are compared exactly, because the
 * rounding to float is part of what is being pinned down.
 */
#include "smooth/gauss_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarvel {
namespace {

std::vector<float> NormalizedMask(float sigma) {
    std::vector<float> mask = MakeGaussMask(sigma);
    NormalizeMask(mask);
    return mask;
}

TEST(GaussMask, LengthIsTheCeilingOfFourSigmaPlusOne) {
    struct Case {
        float sigma;
        std::size_t length;
    };
    // The tail takes ceil(4 * sigma) entries after the centre: 0.3 gives 1.2, rounded up to 2, so
    // the length is 3, while 0.25 gives exactly 1 and a length of 2. Zero and negative sigmas
    // still give 2 because sigma is first raised to a small positive floor.
    const Case cases[] = {
        {0.25f, 2}, {0.3f, 3},  {0.5f, 3},   {1.0f, 5}, {2.0f, 9},  {10.0f, 41},
        {0.0f, 2},  {-1.0f, 2}, {0.005f, 2}, {0.1f, 2}, {0.75f, 4}, {30.0f, 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma);
        std::vector<float> mask = MakeGaussMask(c.sigma);
        EXPECT_EQ(mask.size(), c.length);
        EXPECT_EQ(mask[0], 1.0f);
    }
}

TEST(GaussMask, SigmaBelowTheFloorGivesTheIdentityMask) {
    for (float sigma : {0.0f, -0.0f, -1.0f, 0.005f, -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(testing::Message() << "sigma " << sigma);
        EXPECT_EQ(MakeGaussMask(sigma), (std::vector<float>{1.0f, 0.0f}));
        EXPECT_EQ(NormalizedMask(sigma), (std::vector<float>{1.0f, 0.0f}));
    }
}

TEST(GaussMask, SigmaOfOneTenthKeepsATinyTail) {
    std::vector<float> raw = MakeGaussMask(0.1f);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], 1.0f);
    EXPECT_GT(raw[1], 0.0f);
    EXPECT_NEAR(raw[1], 1.93e-22f, 0.01e-22f);
    EXPECT_EQ(NormalizedMask(0.1f), raw);  // 1 + 2 * 1.93e-22 is 1 in float
}

// Worked out by hand in float steps. For sigma 1.5, t = i / sigma kept in double would change the
// raw mask; for 1.5 and 2.2, a tail summed in double would change the normalised one.
TEST(GaussMask, ValuesAreRoundedToFloatAtEveryStep) {
    EXPECT_EQ(MakeGaussMask(0.5f), (std::vector<float>{1.0f, 0.13533528f, 0.00033546262f}));
    // The raw tail sums to about 0.13567, so the divisor is 1 + 2 * 0.13567 = 1.27134 and the
    // centre weight becomes 1 / 1.27134 = 0.78657.
    EXPECT_EQ(NormalizedMask(0.5f), (std::vector<float>{0.78657067f, 0.10645077f, 0.00026386508f}));
    EXPECT_EQ(NormalizedMask(1.0f)[0], 0.39894345f);
    EXPECT_EQ(MakeGaussMask(1.5f),
              (std::vector<float>{1.0f, 0.800737381f, 0.411112249f, 0.135335281f, 0.0285654925f,
                                  0.00386592094f, 0.000335462624f}));
    EXPECT_EQ(NormalizedMask(1.5f),
              (std::vector<float>{0.26596424f, 0.212967515f, 0.109341159f, 0.0359943472f,
                                  0.00759739941f, 0.00102819677f, 8.92210664e-05f}));
    EXPECT_EQ(NormalizedMask(2.2f),
              (std::vector<float>{0.181339815f, 0.163541526f, 0.119958952f, 0.0715660453f,
                                  0.034725707f, 0.0137045542f, 0.00439894432f, 0.00114842283f,
                                  0.000243851173f, 4.21131372e-05f}));
}

TEST(GaussMask, NormalizedMaskSumsToOneAppliedTwoSided) {
    for (float sigma : {0.3f, 0.5f, 1.0f, 2.5f, 7.0f, 30.0f}) {
        SCOPED_TRACE(testing::Message() << "sigma " << sigma);
        std::vector<float> mask = NormalizedMask(sigma);
        double total = mask[0];
        for (std::size_t i = 1; i < mask.size(); ++i) {
            EXPECT_LE(mask[i], mask[i - 1]);
            total += 2.0 * mask[i];
        }
        // The tolerance leaves room for the float rounding gathered over as many as 120 tail
        // entries.
        EXPECT_NEAR(total, 1.0, 1e-5);
    }
}

TEST(GaussMask, FitsRejectsNaNInfinitiesAndLengthsBeyond32Bits) {
    EXPECT_FALSE(GaussMaskFits(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(GaussMaskFits(std::numeric_limits<float>::infinity()));
    // Negative infinity is refused here although MakeGaussMask turns it into the identity mask; a
    // finite negative sigma such as -5 is accepted.
    EXPECT_FALSE(GaussMaskFits(-std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(GaussMaskFits(536870912.0f));  // 4 sigma = 2^31
    EXPECT_FALSE(GaussMaskFits(std::numeric_limits<float>::max()));
    EXPECT_TRUE(GaussMaskFits(536870880.0f));  // the float below: length 2147483521
    for (float sigma : {0.0f, -5.0f, 0.005f, 0.5f, 30.0f, 1e6f}) {
        EXPECT_TRUE(GaussMaskFits(sigma)) << "sigma " << sigma;
    }
}

}  // namespace
}  // namespace tarvel
