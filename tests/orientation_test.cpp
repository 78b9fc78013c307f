#include "image/orientation.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <string>

#include "image/jpeg.h"
#include "image/jpeg_library.h"
#include "image/png.h"
#include "image/tiff.h"
#include "tests/codec_support.h"

namespace tarvel {
namespace {

constexpr int kWidth = 5;
constexpr int kHeight = 3;

// Where the stored image's first row and first column are shown, in the words of the tag's own
// table: the side of the shown image that each of them runs along.
enum class Side { kTop, kBottom, kLeft, kRight };

struct OrientationCase {
    int orientation;
    Side firstRow;
    Side firstColumn;
};

const OrientationCase kOrientations[] = {
    {1, Side::kTop, Side::kLeft},     {2, Side::kTop, Side::kRight},
    {3, Side::kBottom, Side::kRight}, {4, Side::kBottom, Side::kLeft},
    {5, Side::kLeft, Side::kTop},     {6, Side::kRight, Side::kTop},
    {7, Side::kRight, Side::kBottom}, {8, Side::kLeft, Side::kBottom},
};

// Places a stored index (a row or a column number) on the shown image, `along` the side that
// stored index 0 runs along: a row along the top is shown row `index`, along the right shown
// column width - 1 - index, and so on.
void Place(Side along, int index, int shownWidth, int shownHeight, int* x, int* y) {
    switch (along) {
        case Side::kTop:
            *y = index;
            break;
        case Side::kBottom:
            *y = shownHeight - 1 - index;
            break;
        case Side::kLeft:
            *x = index;
            break;
        case Side::kRight:
            *x = shownWidth - 1 - index;
            break;
    }
}

// Expects `shown` to be `stored` shown as `c` says, pixel by pixel.
void ExpectShownAsTheTagSays(const DecodedImage& stored, const DecodedImage& shown,
                             const OrientationCase& c) {
    const bool swapped = c.firstRow == Side::kLeft || c.firstRow == Side::kRight;
    ASSERT_EQ(shown.width(), swapped ? stored.height() : stored.width());
    ASSERT_EQ(shown.height(), swapped ? stored.width() : stored.height());
    const int channels = stored.colour ? 3 : 1;
    ASSERT_EQ(shown.colour, stored.colour);
    for (int sy = 0; sy < stored.height(); ++sy) {
        for (int sx = 0; sx < stored.width(); ++sx) {
            int x = -1;
            int y = -1;
            Place(c.firstRow, sy, shown.width(), shown.height(), &x, &y);
            Place(c.firstColumn, sx, shown.width(), shown.height(), &x, &y);
            ASSERT_TRUE(x >= 0 && y >= 0) << "the table places both coordinates";
            for (int k = 0; k < channels; ++k) {
                EXPECT_EQ(shown.row(y)[x * channels + k], stored.row(sy)[sx * channels + k])
                    << "stored (" << sx << ", " << sy << ") shown at (" << x << ", " << y << ")";
            }
        }
    }
}

DecodedImage ReadJpegTurned(std::FILE* in, const ImageSizeCheck& admit) {
    DecodeChoices choices;
    choices.autoOrient = true;
    return ReadJpeg(in, admit, choices);
}

DecodedImage ReadTiffTurned(std::FILE* in, const ImageSizeCheck& admit) {
    DecodeChoices choices;
    choices.autoOrient = true;
    return ReadTiff(in, admit, choices);
}

DecodedImage ReadPngTurned(std::FILE* in, const ImageSizeCheck& admit) {
    DecodeChoices choices;
    choices.autoOrient = true;
    return ReadPng(in, admit, choices);
}

// Pixels that all differ, in both gray and every colour channel.
std::string DistinctSamples(int channels) {
    std::string samples;
    for (int i = 0; i < kWidth * kHeight * channels; ++i) {
        samples += static_cast<char>(i * 251 / (kWidth * kHeight * channels));
    }
    return samples;
}

class Orientation : public testing::TestWithParam<OrientationCase> {};

// The JPEG is decoded as stored and turned; the comparison is with its own stored pixels, so
// the compression's losses do not matter. Odd orientations are written big-endian.
TEST_P(Orientation, OfAJpegsExifSegmentShowsTheStoredPixelsAsTheTagsTableSays) {
    const OrientationCase& c = GetParam();
    for (int channels : {1, 3}) {
        const std::string jpeg = EncodeJpegWithApp1(
            kWidth, kHeight, channels, channels == 3 ? JCS_RGB : JCS_GRAYSCALE,
            DistinctSamples(channels), ExifOrientationBlock(c.orientation, c.orientation % 2 == 1));
        const DecodedImage stored = ReadBytes(ReadJpeg, jpeg);
        const DecodedImage shown = ReadBytes(ReadJpegTurned, jpeg);
        ExpectShownAsTheTagSays(stored, shown, c);
        const ImageHeader header = AdmittedHeader(ReadJpegTurned, jpeg);
        EXPECT_EQ(header.width, shown.width());
        EXPECT_EQ(header.height, shown.height());
        EXPECT_EQ(header.orientation, c.orientation);
    }
}

TEST_P(Orientation, OfATiffTagShowsTheStoredPixelsAsTheTagsTableSays) {
    const OrientationCase& c = GetParam();
    TiffFixture page =
        TiffTestPage(kWidth, kHeight, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, false, 0, 0);
    page.orientation = c.orientation;
    const std::string tiff = EncodeTiff({page});
    ExpectShownAsTheTagSays(ReadBytes(ReadTiff, tiff), ReadBytes(ReadTiffTurned, tiff), c);
}

// A kWidth x kHeight RGB PNG of distinct pixels with `chunks` right after its IHDR chunk (8 bytes
// of signature, 25 of IHDR), or after its image data when `afterImage`.
std::string PngWith(const std::string& chunks, bool afterImage = false) {
    PngFixture png;
    png.width = kWidth;
    png.height = kHeight;
    png.colourType = PNG_COLOR_TYPE_RGB;
    const std::string samples = DistinctSamples(3);
    for (int y = 0; y < kHeight; ++y)
        png.rows.push_back(samples.substr(y * kWidth * 3, kWidth * 3));
    const std::string file = EncodePng(png);
    const std::size_t at = afterImage ? file.size() - 12 : 33;  // IEND is the last 12 bytes
    return file.substr(0, at) + chunks + file.substr(at);
}

// The eXIf chunk holds the Exif block without its "Exif\0\0" prefix.
TEST_P(Orientation, OfAPngsExifChunkShowsTheStoredPixelsAsTheTagsTableSays) {
    const OrientationCase& c = GetParam();
    const std::string png = PngWith(
        PngChunk("eXIf", ExifOrientationBlock(c.orientation, c.orientation % 2 == 0).substr(6)));
    ExpectShownAsTheTagSays(ReadBytes(ReadPng, png), ReadBytes(ReadPngTurned, png), c);
    EXPECT_EQ(AdmittedHeader(ReadPngTurned, png).orientation, c.orientation);
}

INSTANTIATE_TEST_SUITE_P(AllEight, Orientation, testing::ValuesIn(kOrientations),
                         [](const testing::TestParamInfo<OrientationCase>& info) {
                             return "Orientation" + std::to_string(info.param.orientation);
                         });

TEST(OrientationTag, AnythingButAReadableTagInRangeMeansAsStored) {
    struct Case {
        const char* name;
        std::string app1;
    };
    std::string truncated = ExifOrientationBlock(6, false);
    truncated.resize(truncated.size() - 10);  // the Orientation entry cut in the middle
    std::string longer = ExifOrientationBlock(6, true);
    longer[6 + 8 + 2 + 12 + 4 + 3] = 2;  // the Orientation entry's count: 2 values, not 1
    const Case cases[] = {
        {"no APP1 at all", ""},
        {"an APP1 that is not Exif", "http://ns.adobe.com/xap/1.0/"},
        {"orientation 0", ExifOrientationBlock(0, false)},
        {"orientation 9", ExifOrientationBlock(9, true)},
        {"a directory cut short", truncated},
        {"an entry of two values", longer},
        {"no byte-order mark", std::string("Exif\0\0XX\0*\0\0\0\x08", 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg =
            EncodeJpegWithApp1(kWidth, kHeight, 1, JCS_GRAYSCALE, DistinctSamples(1), c.app1);
        EXPECT_EQ(Samples(ReadBytes(ReadJpegTurned, jpeg)), Samples(ReadBytes(ReadJpeg, jpeg)));
        EXPECT_EQ(AdmittedHeader(ReadJpegTurned, jpeg).orientation, 1);
    }
}

// An eXIf chunk is never a reason to refuse a PNG, as no other ancillary chunk is; one after the
// image data comes too late to turn it.
TEST(OrientationTag, APngsDamagedOrLateExifChunkLeavesTheStoredOrder) {
    const std::string plain = Samples(ReadBytes(ReadPng, PngWith("")));
    const std::string cases[] = {
        PngWith(PngChunk("eXIf", "garbage")),
        PngWith(PngChunk("eXIf", "")),
        PngWith(PngChunk("eXIf", ExifOrientationBlock(6, false).substr(6)), true),
    };
    for (const std::string& png : cases) {
        EXPECT_EQ(Samples(ReadBytes(ReadPngTurned, png)), plain);
        EXPECT_EQ(AdmittedHeader(ReadPngTurned, png).orientation, 1);
    }
}

TEST(OrientationTag, OnlyTheFirstExifSegmentCounts) {
    // A second Exif APP1 (as some editors leave behind) saying 3 after one that says 6.
    std::string jpeg = EncodeJpegWithApp1(kWidth, kHeight, 1, JCS_GRAYSCALE, DistinctSamples(1),
                                          ExifOrientationBlock(6, false));
    const std::string second = ExifOrientationBlock(3, false);
    const std::size_t firstScan = jpeg.find("\xFF\xDB");
    ASSERT_NE(firstScan, std::string::npos);
    const std::size_t length = second.size() + 2;
    jpeg.insert(firstScan,
                "\xFF\xE1" +
                    std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} +
                    second);
    EXPECT_EQ(AdmittedHeader(ReadJpegTurned, jpeg).orientation, 6);
}

}  // namespace
}  // namespace tarvel
