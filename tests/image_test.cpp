/*
 * Checks the image containers and the colour-to-gray conversion. A container has one block of
 * samples and a table of row pointers into it, and the tests pin down how the two line up, what an
 * empty or impossible size does, and that RGB and float images start at zero. ToGray is then given
 * small images filled through those row pointers, so its tests depend on the layout checked first.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "image/gray.h"

namespace tarvel {
namespace {

// Every element reads zero, and the row table steps exactly one row length through the block.
template <typename ImageType>
void ExpectZeroFilledRowTable(const ImageType& image) {
    // The width is widened before the multiplication so that a long row cannot overflow 32 bits. A
    // 7-pixel RGB row has 21 samples, so row 2 has to start at data + 42.
    const int64_t rowLength = static_cast<int64_t>(image.width) * ImageType::kSamples;
    for (int32_t y = 0; y < image.height; ++y) {
        ASSERT_EQ(image.rows[y], image.data + y * rowLength) << "row " << y;
        for (int64_t x = 0; x < rowLength; ++x) {
            ASSERT_EQ(image.rows[y][x], 0) << "row " << y << ", sample " << x;
        }
    }
}

TEST(ImageContainers, RgbAndFloatStartZeroFilledWithRowsOneRowLengthApart) {
    ImageRgb rgb(7, 5);
    EXPECT_EQ(rgb.width, 7);
    EXPECT_EQ(rgb.height, 5);
    ExpectZeroFilledRowTable(rgb);

    ImageFloat plane(5, 3);
    EXPECT_EQ(plane.width, 5);
    EXPECT_EQ(plane.height, 3);
    EXPECT_EQ(plane.rows[2], plane.data + 10);
    ExpectZeroFilledRowTable(plane);
}

TEST(ImageContainers, GrayRowsPointIntoItsBlock) {
    // Only the row pointers are compared here; nothing is expected of the samples a new gray image
    // holds.
    ImageGray gray(4, 3);
    EXPECT_EQ(gray.rows[0], gray.data);
    EXPECT_EQ(gray.rows[2], gray.data + 8);
}

TEST(ImageContainers, ZeroWidthOrHeightGivesAnEmptyImage) {
    ImageRgb noRows(6, 0);
    EXPECT_EQ(noRows.width, 6);
    EXPECT_EQ(noRows.height, 0);
    ImageFloat emptyRows(0, 4);
    EXPECT_EQ(emptyRows.height, 4);
    // With a row length of zero the row pointers step by nothing, so they all equal data.
    for (int32_t y = 0; y < emptyRows.height; ++y) EXPECT_EQ(emptyRows.rows[y], emptyRows.data);
    ImageGray nothing(0, 0);
    EXPECT_EQ(nothing.width, 0);
    EXPECT_EQ(nothing.height, 0);
}

struct NegativeSize {
    int32_t width;
    int32_t height;
};

std::string SizeName(const ::testing::TestParamInfo<NegativeSize>& info) {
    auto side = [](int32_t n) {
        // Test names may hold only letters, digits and underscores, so the minus sign is spelled
        // out: {-3, 0} becomes minus3x0. The value is widened before it is negated because
        // -INT32_MIN does not fit in 32 bits.
        return n < 0 ? "minus" + std::to_string(-int64_t{n}) : std::to_string(n);
    };
    return side(info.param.width) + "x" + side(info.param.height);
}

class ImageNegativeSize : public ::testing::TestWithParam<NegativeSize> {};

TEST_P(ImageNegativeSize, ThrowsBadAlloc) {
    const NegativeSize size = GetParam();
    EXPECT_THROW(ImageRgb(size.width, size.height), std::bad_alloc);
    EXPECT_THROW(ImageGray(size.width, size.height), std::bad_alloc);
    EXPECT_THROW(ImageFloat(size.width, size.height), std::bad_alloc);
}

// The pairs with a zero or with two negative sides show that the sign of the product is not
// enough: -3 * 0 is 0 and INT32_MIN squared is 2^62, yet both sizes must throw.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageNegativeSize,
                         ::testing::Values(NegativeSize{-1, 1}, NegativeSize{1, -1},
                                           NegativeSize{-3, 0}, NegativeSize{0, -3},
                                           NegativeSize{INT32_MIN, INT32_MAX},
                                           NegativeSize{INT32_MAX, INT32_MIN},
                                           NegativeSize{INT32_MIN, INT32_MIN}),
                         SizeName);

TEST(ImageContainers, BlockBeyondWhatCanBeAddressedThrowsBadAlloc) {
    // (2^31 - 1)^2 pixels: three bytes or four bytes each pass 2^63.
    EXPECT_THROW(ImageRgb(INT32_MAX, INT32_MAX), std::bad_alloc);
    // Gray is left out because at one byte a pixel its block stays just under 2^62.
    EXPECT_THROW(ImageFloat(INT32_MAX, INT32_MAX), std::bad_alloc);
}

struct GrayCase {
    uint8_t red, green, blue;
    uint8_t gray;
};

class ToGrayValue : public ::testing::TestWithParam<GrayCase> {};

TEST_P(ToGrayValue, TruncatesTheDoubleSumGreenAndRedFirst) {
    const GrayCase c = GetParam();
    // The case goes into the second pixel and the first stays black, so a conversion that read the
    // wrong three samples would show up in the output.
    ImageRgb source(2, 1);
    source.rows[0][3] = c.red;
    source.rows[0][4] = c.green;
    source.rows[0][5] = c.blue;
    std::unique_ptr<ImageGray> gray(ToGray(source));
    ASSERT_EQ(gray->width, 2);
    ASSERT_EQ(gray->height, 1);
    EXPECT_EQ(gray->rows[0][0], 0);
    EXPECT_EQ(gray->rows[0][1], c.gray);
}

// Three samples of 128 give 127 and three of 1 give 0, since the double sum falls just below the
// whole number and is cut, not rounded.
INSTANTIATE_TEST_SUITE_P(Samples, ToGrayValue,
                         ::testing::Values(GrayCase{128, 128, 128, 127}, GrayCase{1, 1, 1, 0},
                                           GrayCase{255, 255, 255, 255}, GrayCase{10, 20, 30, 18},
                                           // 15 if blue were added to green first.
                                           GrayCase{5, 15, 50, 16}, GrayCase{255, 0, 0, 76},
                                           GrayCase{0, 255, 0, 149}, GrayCase{0, 0, 255, 29}),
                         [](const ::testing::TestParamInfo<GrayCase>& info) {
                             const GrayCase& c = info.param;
                             return "R" + std::to_string(c.red) + "G" + std::to_string(c.green) +
                                    "B" + std::to_string(c.blue);
                         });

TEST(ToGray, ConvertsEveryPixelInRowOrderAndLeavesTheSourceAlone) {
    const GrayCase pixels[6] = {{128, 128, 128, 127}, {10, 20, 30, 18}, {255, 255, 255, 255},
                                {5, 15, 50, 16},      {1, 1, 1, 0},     {0, 255, 0, 149}};
    ImageRgb source(3, 2);
    for (int p = 0; p < 6; ++p) {
        uint8_t* pixel = source.rows[p / 3] + 3 * (p % 3);
        pixel[0] = pixels[p].red;
        pixel[1] = pixels[p].green;
        pixel[2] = pixels[p].blue;
    }
    std::unique_ptr<ImageGray> gray(ToGray(source));
    ASSERT_EQ(gray->width, 3);
    ASSERT_EQ(gray->height, 2);
    for (int p = 0; p < 6; ++p) {
        EXPECT_EQ(gray->rows[p / 3][p % 3], pixels[p].gray) << "pixel " << p;
        EXPECT_EQ(source.rows[p / 3][3 * (p % 3)], pixels[p].red) << "pixel " << p;
    }
}

TEST(ToGray, EmptyImageGivesEmptyGray) {
    ImageRgb source(0, 0);
    std::unique_ptr<ImageGray> gray(ToGray(source));
    EXPECT_EQ(gray->width, 0);
    EXPECT_EQ(gray->height, 0);
}

}  // namespace
}  // namespace tarvel
