// The boundary overlay on the hand-worked fixture.
#include "render/boundaries.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "image/gray.h"
#include "tests/render_fixture.h"

namespace tarvel {
namespace {

// Every pixel has a 4-neighbour in another region except the top corners (0, 0) and (3, 0).
constexpr bool kOnBoundary[kFixtureWidth * kFixtureHeight] = {false, true, true, false,  //
                                                              true,  true, true, true,   //
                                                              true,  true, true, true};

// Pixels are stored as three consecutive channels, so p = 5 reads data[15] to data[17]. The values
// become int, which makes a failed comparison print numbers rather than characters.
std::vector<int> Pixel(const ImageRgb& image, int p) {
    return {image.data[3 * p], image.data[3 * p + 1], image.data[3 * p + 2]};
}

// Paints a copy and keeps the input untouched, so unmarked pixels can be compared with their
// original colours.
TEST(PaintBoundaries, MarksBothSidesOfEveryBoundaryInRedAndKeepsTheRest) {
    std::unique_ptr<ImageRgb> input = FixtureRgb();
    ImageRgb picture(kFixtureWidth, kFixtureHeight);
    CopyAsRgb(*input, &picture);
    PaintBoundaries(kFixtureLabels, &picture);
    for (int p = 0; p < kFixtureWidth * kFixtureHeight; ++p) {
        const std::vector<int> expected =
            kOnBoundary[p] ? std::vector<int>{255, 0, 0} : Pixel(*input, p);
        EXPECT_EQ(Pixel(picture, p), expected) << "pixel " << p;
    }
}

// Pixels 0 and 3 are the two unmarked top corners and keep their gray level in all three channels;
// pixel 1 lies on a boundary.
TEST(PaintBoundaries, DrawsOverTheGrayPictureOfAGrayInput) {
    std::unique_ptr<ImageGray> input = FixtureGray();
    ImageRgb picture(kFixtureWidth, kFixtureHeight);
    CopyAsRgb(*input, &picture);
    PaintBoundaries(kFixtureLabels, &picture);
    EXPECT_EQ(Pixel(picture, 0), (std::vector<int>{10, 10, 10}));
    EXPECT_EQ(Pixel(picture, 3), (std::vector<int>{102, 102, 102}));
    EXPECT_EQ(Pixel(picture, 1), (std::vector<int>{255, 0, 0}));
}

// One set of six labels is read as a row, a column and a block, so missing neighbours on each side
// are covered. The expected black relies on a new ImageRgb starting at zero.
TEST(PaintBoundaries, LeavesASingleRegionUnmarked) {
    const int32_t labels[6] = {0, 0, 0, 0, 0, 0};
    for (auto [width, height] : {std::pair{6, 1}, std::pair{1, 6}, std::pair{3, 2}}) {
        ImageRgb picture(width, height);
        PaintBoundaries(labels, &picture);
        for (int p = 0; p < 6; ++p) EXPECT_EQ(Pixel(picture, p), (std::vector<int>{0, 0, 0}));
    }
}

}  // namespace
}  // namespace tarvel
