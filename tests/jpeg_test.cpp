#include "image/jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "image/image_error.h"
#include "image/jpeg_library.h"
#include "image/pnm.h"
#include "tests/codec_support.h"
#include "tests/memory_stream.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

DecodedImage ReadJpegBytes(const std::string& bytes, const ImageSizeCheck& admit = nullptr) {
    MemoryStream in(bytes);
    return ReadJpeg(in.get(), admit);
}

TEST(ReadJpeg, GivesThePixelsThatNetpbmGives) {
    struct Case {
        const char* jpeg;
        const char* netpbm;  // jpegtopnm's output for it
        bool colour;
    };
    const Case cases[] = {{"rose.jpg", "rose_jpeg.ppm", true},
                          {"rose_progressive.jpg", "rose_jpeg.ppm", true},
                          {"rose_gray.jpg", "rose_gray_jpeg.pgm", false}};
    for (const Case& c : cases) {
        DecodedImage image = ReadJpegBytes(FixtureFile(c.jpeg));
        MemoryStream netpbm(FixtureFile(c.netpbm));
        DecodedImage expected = ReadPnm(netpbm.get(), nullptr);
        EXPECT_EQ(image.format, ImageFormat::kJpeg);
        ASSERT_EQ(image.colour, c.colour) << c.jpeg;
        ASSERT_EQ(image.width(), 70) << c.jpeg;
        ASSERT_EQ(image.height(), 46) << c.jpeg;
        EXPECT_EQ(image.maxValue, 255);
        EXPECT_EQ(Samples(image), Samples(expected)) << c.jpeg;
    }
}

TEST(ReadJpeg, AdmitCountsTheCoefficientsOfAProgressiveImage) {
    struct Refused {};
    ImageHeader seen;
    auto admit = [&](const ImageHeader& header) {
        seen = header;
        throw Refused();
    };
    const std::string samples(16 * 16 * 3, '\x40');
    EXPECT_THROW(ReadJpegBytes(EncodeJpeg(16, 16, 3, JCS_RGB, true, samples), admit), Refused);
    EXPECT_EQ(seen.width, 16);
    EXPECT_EQ(seen.height, 16);
    EXPECT_TRUE(seen.colour);
    // 4:2:0 sampling: four luminance blocks and one of each chroma, 64 coefficients of 2 bytes.
    EXPECT_EQ(seen.decoderBytes, 6 * 128);
    EXPECT_THROW(ReadJpegBytes(EncodeJpeg(16, 16, 3, JCS_RGB, false, samples), admit), Refused);
    EXPECT_EQ(seen.decoderBytes, 0);
    EXPECT_THROW(ReadJpegBytes(EncodeJpeg(16, 16, 1, JCS_GRAYSCALE, false, samples), admit),
                 Refused);
    EXPECT_FALSE(seen.colour);
}

TEST(ReadJpeg, RefusesCmykWithTheReason) {
    const std::string samples(8 * 8 * 4, '\x10');
    try {
        ReadJpegBytes(EncodeJpeg(8, 8, 4, JCS_CMYK, false, samples));
        FAIL() << "read a CMYK image";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), "JPEG: CMYK images are not supported; convert it to RGB first");
    }
}

}  // namespace
}  // namespace tarvel
