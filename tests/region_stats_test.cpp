// Region statistics and the mean-colour picture, on a fixture worked out by hand.
#include "render/region_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "render/mean_colours.h"
#include "tests/render_fixture.h"

namespace tarvel {
namespace {

// The box is given as left, top, right, bottom, with the last two inclusive: region 0 covers
// (0,0), (1,0) and (0,1), so its box is 0, 0, 1, 1.
void ExpectStats(const RegionStats& s, int32_t size, const std::vector<int32_t>& box,
                 const std::vector<int>& mean, int label) {
    EXPECT_EQ(s.size, size) << "label " << label;
    EXPECT_EQ((std::vector<int32_t>{s.left, s.top, s.right, s.bottom}), box) << "label " << label;
    EXPECT_EQ((std::vector<int>{s.mean[0], s.mean[1], s.mean[2]}), mean) << "label " << label;
}

TEST(MeasureRegions, GivesSizeBoxAndRoundedMeanOfEveryColourRegion) {
    std::unique_ptr<ImageRgb> image = FixtureRgb();
    std::vector<RegionStats> stats = MeasureRegions(kFixtureLabels, FixtureTable(), *image);
    // Stops here on a wrong count, since the lines below index four entries.
    ASSERT_EQ(stats.size(), 4u);
    // Means: red 32/3 rounds up to 11, blue 764/3 to 255; 403/4 = 100.75 gives 101, the halves
    // 2/4 and 1/2 round up.
    ExpectStats(stats[0], 3, {0, 0, 1, 1}, {11, 1, 255}, 0);
    ExpectStats(stats[1], 4, {2, 0, 3, 2}, {101, 50, 1}, 1);
    // Red is 603/3 = 201 and green 600/3 = 200, both exact; blue 601/3 = 200.33 rounds down.
    ExpectStats(stats[2], 3, {1, 1, 2, 2}, {201, 200, 200}, 2);
    ExpectStats(stats[3], 2, {0, 2, 1, 2}, {1, 1, 1}, 3);
}

TEST(MeasureRegions, GivesGrayMeansInAllThreeChannels) {
    std::unique_ptr<ImageGray> image = FixtureGray();
    std::vector<RegionStats> stats = MeasureRegions(kFixtureLabels, FixtureTable(), *image);
    ASSERT_EQ(stats.size(), 4u);
    // The gray fixture is the red channel, so each mean is the red one of the colour test, three
    // times: 32/3 gives 11 here too.
    ExpectStats(stats[0], 3, {0, 0, 1, 1}, {11, 11, 11}, 0);
    ExpectStats(stats[1], 4, {2, 0, 3, 2}, {101, 101, 101}, 1);
    ExpectStats(stats[2], 3, {1, 1, 2, 2}, {201, 201, 201}, 2);
    ExpectStats(stats[3], 2, {0, 2, 1, 2}, {1, 1, 1}, 3);
}

TEST(PaintMeanColours, PaintsEveryPixelWithItsRegionsMean) {
    std::unique_ptr<ImageRgb> image = FixtureRgb();
    std::vector<RegionStats> stats = MeasureRegions(kFixtureLabels, FixtureTable(), *image);
    ImageRgb out(kFixtureWidth, kFixtureHeight);
    PaintMeanColours(kFixtureLabels, stats, &out);
    // Indexed by label, so the order must follow the region numbers.
    const std::vector<std::vector<int>> means = {
        {11, 1, 255}, {101, 50, 1}, {201, 200, 200}, {1, 1, 1}};
    for (int p = 0; p < kFixtureWidth * kFixtureHeight; ++p) {
        // Pixels are three bytes each, row by row: pixel 5 is bytes 15 to 17, has label 2 and must
        // be 201, 200, 200.
        std::vector<int> pixel = {out.data[3 * p], out.data[3 * p + 1], out.data[3 * p + 2]};
        EXPECT_EQ(pixel, means[kFixtureLabels[p]]) << "pixel " << p;
    }
}

}  // namespace
}  // namespace tarvel
