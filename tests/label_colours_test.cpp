// Display colours of labels.
#include "render/label_colours.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace tarvel {
namespace {

// Widened to int so that differences can go negative and failures print numbers instead of
// characters.
std::vector<int> Colour(int64_t label) {
    uint8_t rgb[3];
    LabelColour(label, rgb);
    return {rgb[0], rgb[1], rgb[2]};
}

// Sum of the three channel differences, from 0 for equal colours to 765 for black against white.
int Distance(const std::vector<int>& a, const std::vector<int>& b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

TEST(LabelColour, LabelsCloseInNumberGetClearlyDifferentColours) {
    // Any two of ten consecutive labels, anywhere in the range, differ by a visible amount.
    for (int64_t first : {int64_t{0}, int64_t{1000}, int64_t{-50}, int64_t{2147483600}}) {
        // Ten labels give 45 pairs per start; the highest label tried is 2147483609, still within
        // int32.
        for (int64_t a = first; a < first + 10; ++a) {
            for (int64_t b = a + 1; b < first + 10; ++b)
                EXPECT_GE(Distance(Colour(a), Colour(b)), 60) << a << " and " << b;
        }
    }
}

TEST(LabelColour, TheColourDependsOnTheLabelAlone) {
    // Labels 5, 0 and 7 appear twice at different positions, so a colour that depended on the
    // pixel would fail.
    const int32_t labels[6] = {5, 0, 5, 7, 0, 7};
    ImageRgb picture(3, 2);
    PaintLabelColours(labels, &picture);
    for (int p = 0; p < 6; ++p) {
        const std::vector<int> painted = {picture.data[3 * p], picture.data[3 * p + 1],
                                          picture.data[3 * p + 2]};
        EXPECT_EQ(painted, Colour(labels[p])) << "pixel " << p;
    }
    EXPECT_NE(Colour(5), Colour(7));
}

}  // namespace
}  // namespace tarvel
