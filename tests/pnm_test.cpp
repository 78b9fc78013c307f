/*
 * Feeds short PNM files, written out as string literals, through ReadPnm and compares the decoded
 * samples, or the reason of the image_error, with values worked out by hand. Header checks, the
 * admit step and the raster are tested apart, since a short binary raster is tolerated while a
 * short plain one is refused. The sample scaling is also checked on its own against floating-point
 * arithmetic, and the stream writer is compared byte for byte with SavePpm.
 */
#include "image/pnm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/ppm.h"
#include "image/sample_scale.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// maxValue is the one named in the file's header, and `samples` is the result after scaling from
// it, so the two differ in range unless maxValue is 255.
struct GoodPnm {
    const char* name;
    std::string file;
    bool colour;
    int32_t width;
    int32_t height;
    int32_t maxValue;
    std::string samples;  // after scaling to 0..255
};

void PrintTo(const GoodPnm& c, std::ostream* os) { *os << c.name; }

class ReadPnmGood : public ::testing::TestWithParam<GoodPnm> {};

TEST_P(ReadPnmGood, GivesTheScaledSamplesOfEachKind) {
    const GoodPnm& c = GetParam();
    DecodedImage image = ReadBytes(ReadPnm, c.file);
    EXPECT_EQ(image.format, ImageFormat::kPnm);
    ASSERT_EQ(image.colour, c.colour);
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    EXPECT_EQ(image.raster.maxValue, c.maxValue);
    // In BinaryGrayMax15 the sample 8 gives 255 * 8 / 15 = 136, which is 0x88. In the last case
    // the "1" right after "P6" is not taken as the width, "+2" is accepted as a number, and "0255"
    // is decimal 255, not octal.
    EXPECT_EQ(Samples(image), c.samples);
    // These files are complete, so the count read must reach the expected one, for plain rasters
    // as well as binary ones.
    EXPECT_EQ(image.raster.read, image.raster.expected);
}

// Rounding: 255 * v / maxValue to the nearest, halves up. At maxValue 100, 10 gives 25.5 -> 26
// and 30 gives 76.5 -> 77; at 65535, 128 gives 0.498 -> 0 and 129 gives 0.502 -> 1.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadPnmGood,
    ::testing::Values(
        GoodPnm{"BinaryColour255PassesThrough", "P6\n2 1\n255\nabcdef", true, 2, 1, 255, "abcdef"},
        GoodPnm{"BinaryGray255PassesThrough", "P5 3 1 255\n\x00\x7f\xff"s, false, 3, 1, 255,
                "\x00\x7f\xff"s},
        GoodPnm{"BinaryGrayMax15", "P5 4 1 15\n\x00\x01\x08\x0f"s, false, 4, 1, 15,
                "\x00\x11\x88\xff"s},
        GoodPnm{"BinaryColourMax100RoundsHalvesUp", "P6 1 1 100\n\x0a\x1e\x64"s, true, 1, 1, 100,
                "\x1a\x4d\xff"s},
        GoodPnm{"BinaryGray16Bit", "P5 4 1 65535\n\x00\x80\x00\x81\x80\x00\xff\xff"s, false, 4, 1,
                65535, "\x00\x01\x80\xff"s},
        GoodPnm{"BinaryColour16BitMax1000", "P6 1 1 1000\n\x00\x02\x01\xf4\x03\xe8"s, true, 1, 1,
                1000, "\x01\x80\xff"s},
        GoodPnm{"PlainGray", "P2\n# plain\n3 2\n255\n0 1 2\n253 254 255\n", false, 3, 2, 255,
                "\x00\x01\x02\xfd\xfe\xff"s},
        GoodPnm{"PlainColourMax100WithCommentInTheRaster", "P3 1 1 100\n10\n# c\n30 100", true, 1,
                1, 100, "\x1a\x4d\xff"s},
        GoodPnm{"PlainGray16Bit", "P2 2 1 65535 65535\t257", false, 2, 1, 65535, "\xff\x01"s},
        GoodPnm{"MaxValue1", "P5 2 1 1\n\x00\x01"s, false, 2, 1, 1, "\x00\xff"s},
        GoodPnm{"HeaderAsThePpmReaderTakesIt", "# first\nP61\t+2 #x\n01 0255\nabcdef", true, 2, 1,
                255, "abcdef"}),
    [](const ::testing::TestParamInfo<GoodPnm>& info) { return info.param.name; });

struct BadPnm {
    const char* name;
    std::string file;
    const char* reason;  // the whole reason
};

void PrintTo(const BadPnm& c, std::ostream* os) { *os << c.name; }

class ReadPnmBad : public ::testing::TestWithParam<BadPnm> {};

TEST_P(ReadPnmBad, ThrowsImageErrorSayingWhy) {
    const BadPnm& c = GetParam();
    try {
        DecodedImage image = ReadBytes(ReadPnm, c.file);
        // Reaching this line means the bad file was accepted; the size in the message helps to see
        // how its header was understood.
        FAIL() << "read a " << image.width() << "x" << image.height() << " image";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), c.reason);
    }
}

// Shared by the cases whose first bytes match no supported kind. P1, P4 and P7 belong to the
// Netpbm family but are refused just like ordinary text.
const char* const kNotAnImage =
    "not an image tarvel reads: the content is not PNM (P2, P3, P5, P6), PNG, JPEG or TIFF";

// Several cases sit one step past a limit: 0 and 65536 around 1..65535, a comment of 256
// characters, and 4294967296, which is 2^32 and would wrap to 0 in 32 bits. The bytes 03 e9 make
// 1001, one above its maximum. A sign is refused in a plain raster, though the header accepts one.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadPnmBad,
    ::testing::Values(
        BadPnm{"Bitmap", "P4 8 1\n\x55"s, kNotAnImage},
        BadPnm{"PlainBitmap", "P1 2 1\n0 1", kNotAnImage},
        BadPnm{"ArbitraryMap", "P7\nWIDTH 1\n", kNotAnImage},
        BadPnm{"Text", "hello\n", kNotAnImage},
        BadPnm{"MaxValue0", "P5 1 1 0\n\x00"s, "maximum value 0 is outside 1..65535"},
        BadPnm{"MaxValue65536", "P5 1 1 65536\n", "maximum value 65536 is outside 1..65535"},
        BadPnm{"WidthPast32Bits", "P5 4294967296 1 255\n",
               "width 4294967296 is outside the 32-bit range"},
        BadPnm{"ByteSampleAboveMax", "P5 2 1 15\n\x0f\x10"s,
               "sample 16 is above the maximum value 15"},
        BadPnm{"WordSampleAboveMax", "P5 1 1 1000\n\x03\xe9"s,
               "sample 1001 is above the maximum value 1000"},
        BadPnm{"PlainSampleAboveMax", "P2 1 1 7 8", "sample 8 is above the maximum value 7"},
        BadPnm{"PlainSampleNotANumber", "P3 1 1 255 1 2 x3",
               "plain raster sample \"x3\" is not a decimal number"},
        BadPnm{"PlainSampleSigned", "P2 1 1 255 +1",
               "plain raster sample \"+1\" is not a decimal number"},
        BadPnm{"PlainRasterEndsEarly", "P3 2 1 255 1 2 3 4",
               "plain raster ends after 4 of 6 samples"},
        BadPnm{"CommentOf256Characters", "P2 1 1 255\n#" + std::string(256, 'c') + "\n0",
               "header comment longer than 255 characters"}),
    [](const ::testing::TestParamInfo<BadPnm>& info) { return info.param.name; });

TEST(ReadPnm, AdmitSeesTheHeaderBeforeTheRasterIsRead) {
    // No raster follows this header, and the height is negative, yet the check still receives both
    // numbers unchanged. Judging the size is therefore left to the check, and the parser must not
    // reject it first.
    ImageHeader seen = AdmittedHeader(ReadPnm, "P3 2147483647 -7 65535\n");
    EXPECT_EQ(seen.width, INT32_MAX);
    EXPECT_EQ(seen.height, -7);
    EXPECT_TRUE(seen.colour);
    seen = AdmittedHeader(ReadPnm, "P2 3 4 255 garbage");
    EXPECT_EQ(seen.width, 3);
    EXPECT_EQ(seen.height, 4);
    EXPECT_FALSE(seen.colour);
}

// Samples that did not arrive stay 0, and raster.read against raster.expected tells how much is
// missing. Both count bytes of the file, not samples: three 16-bit pixels expect 6.
TEST(ReadPnm, TruncatedBinaryRasterKeepsWhatArrivedAndCountsItsBytes) {
    struct Case {
        const char* name;
        std::string file;
        std::string samples;
        int64_t read;
        int64_t expected;
    };
    const Case cases[] = {
        {"8-bit gray", "P5 3 2 255\nabcd", "abcd\0\0"s, 4, 6},
        {"8-bit colour, scaled", "P6 2 1 15\n\x0f\x01"s, "\xff\x11\0\0\0\0"s, 2, 6},
        // The half sample at the end counts as read bytes but stays black.
        {"16-bit gray", "P5 3 1 65535\n\xff\xff\x80"s, "\xff\0\0"s, 3, 6},
        {"no raster", "P5 2 1 255", "\0\0"s, 0, 2},
    };
    for (const Case& c : cases) {
        DecodedImage image = ReadBytes(ReadPnm, c.file);
        EXPECT_EQ(Samples(image), c.samples) << c.name;
        EXPECT_EQ(image.raster.read, c.read) << c.name;
        EXPECT_EQ(image.raster.expected, c.expected) << c.name;
    }
}

TEST(ReadPnm, SixteenBitRasterLongerThanOneChunkIsReadWhole) {
    const int32_t width = 40000;  // 80000 bytes of samples, more than one read chunk
    std::string raster;
    std::string expected;
    for (int32_t x = 0; x < width; ++x) {
        // Steps of 257 that wrap at 65536: x = 256 gives 65792, stored as 256, the bytes 01 00.
        // From there on the two halves of a sample often differ, so losing or swapping a byte
        // between chunks changes the result.
        uint32_t value = static_cast<uint32_t>(x) * 257 % 65536;
        raster += static_cast<char>(value >> 8);
        raster += static_cast<char>(value);
        expected += static_cast<char>(ScaleSample(value, 65535));
    }
    DecodedImage image = ReadBytes(ReadPnm, "P5 " + std::to_string(width) + " 1 65535\n" + raster);
    EXPECT_EQ(Samples(image), expected);
    // Counted in bytes, two for each sample, so 80000 here.
    EXPECT_EQ(image.raster.read, 2 * width);
}

TEST(ScaleSample, IsTheNearestIntegerWithHalvesUp) {
    for (uint32_t maxValue : {1u, 2u, 3u, 15u, 100u, 254u, 255u, 256u, 1000u, 65535u}) {
        // The step is 1 for maxima below 500, so those are tested in full. For 65535 it is 1 + 131
        // = 132, which keeps the loop to about 500 values.
        for (uint32_t value = 0; value <= maxValue; value += 1 + maxValue / 500) {
            // 255 * value / maxValue is exact in double for these sizes, and so is the half.
            double exact = 255.0 * value / maxValue;
            // The cast cuts off the fraction, so adding 0.5 first rounds to the nearest with
            // halves up: 1 of 2 is 127.5, which becomes 128.
            auto nearest = static_cast<uint32_t>(exact + 0.5);
            ASSERT_EQ(ScaleSample(value, maxValue), nearest) << value << " of " << maxValue;
        }
    }
}

TEST(WritePpm, WritesTheSameBytesAsSavePpm) {
    TempDir dir;
    ImageRgb image(3, 2);
    for (int i = 0; i < 18; ++i) image.data[i] = static_cast<uint8_t>(i * 14);
    std::string reason;
    ASSERT_TRUE(SavePpm(image, dir.File("saved.ppm"), &reason)) << reason;
    std::FILE* out = std::fopen(dir.File("written.ppm").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    WritePpm(image, out);
    // Closing flushes the stream's buffer; read before this, the file could still be empty or cut
    // short.
    std::fclose(out);
    EXPECT_EQ(ReadFile(dir.File("written.ppm")), ReadFile(dir.File("saved.ppm")));
}

}  // namespace
}  // namespace tarvel
