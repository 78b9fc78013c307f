/*
 * Compares the JPEG reader's pixels with netpbm's decoding of the same pictures, then checks the
 * header it offers for admission and its refusal of CMYK. The pixel test reads fixture files,
 * while the other two encode small flat images in memory. Colour and size are asserted ahead of
 * the samples, so a mismatch there is reported by itself.
 */
#include "image/jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "image/image_error.h"
#include "image/jpeg_library.h"
#include "image/pnm.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

TEST(ReadJpeg, GivesThePixelsThatNetpbmGives) {
    struct Case {
        const char* jpeg;
        const char* netpbm;  // jpegtopnm's output for it
        bool colour;
    };
    // The first two pictures share one expected file, so the progressive one must decode to the
    // same samples as rose.jpg.
    const Case cases[] = {{"rose.jpg", "rose_jpeg.ppm", true},
                          {"rose_progressive.jpg", "rose_jpeg.ppm", true},
                          {"rose_gray.jpg", "rose_gray_jpeg.pgm", false}};
    for (const Case& c : cases) {
        DecodedImage image = ReadBytes(ReadJpeg, FixtureFile(c.jpeg));
        DecodedImage expected = ReadBytes(ReadPnm, FixtureFile(c.netpbm));
        EXPECT_EQ(image.format, ImageFormat::kJpeg);
        ASSERT_EQ(image.colour, c.colour) << c.jpeg;
        ASSERT_EQ(image.width(), 70) << c.jpeg;
        ASSERT_EQ(image.height(), 46) << c.jpeg;
        EXPECT_EQ(image.raster.maxValue, 255);
        EXPECT_EQ(Samples(image), Samples(expected)) << c.jpeg;
    }
}

TEST(ReadJpeg, AdmitCountsTheCoefficientsOfAProgressiveImage) {
    // A side of 16 is the smallest that fills one 4:2:0 unit: chroma halved both ways is 8 x 8, a
    // single block.
    const std::string samples(16 * 16 * 3, '\x40');
    ImageHeader seen = AdmittedHeader(ReadJpeg, EncodeJpeg(16, 16, 3, JCS_RGB, true, samples));
    EXPECT_EQ(seen.width, 16);
    EXPECT_EQ(seen.height, 16);
    EXPECT_TRUE(seen.colour);
    // 4:2:0 sampling: four luminance blocks and one of each chroma, 64 coefficients of 2 bytes.
    EXPECT_EQ(seen.decoderBytes, 6 * 128);
    EXPECT_EQ(AdmittedHeader(ReadJpeg, EncodeJpeg(16, 16, 3, JCS_RGB, false, samples)).decoderBytes,
              0);
    EXPECT_FALSE(
        AdmittedHeader(ReadJpeg, EncodeJpeg(16, 16, 1, JCS_GRAYSCALE, false, samples)).colour);
}

TEST(ReadJpeg, RefusesCmykWithTheReason) {
    const std::string samples(8 * 8 * 4, '\x10');
    try {
        ReadBytes(ReadJpeg, EncodeJpeg(8, 8, 4, JCS_CMYK, false, samples));
        FAIL() << "read a CMYK image";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), "JPEG: CMYK images are not supported; convert it to RGB first");
    }
}

}  // namespace
}  // namespace tarvel
