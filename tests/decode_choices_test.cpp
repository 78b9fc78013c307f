#include "image/decode_choices.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/read_image.h"
#include "image/window_reader.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// Three pixels of every fixture, as straight colour and alpha: half covered (alpha 128), wholly
// transparent, opaque. Flattened onto 200,100,50 they give, by round half up of
// (c * a + b * (255 - a)) / 255:
//   (255, 0, 100) at 128: 58040 / 255 = 227.6 -> 228, 12700 / 255 = 49.8 -> 50,
//                         19150 / 255 = 75.1 -> 75
//   (10, 20, 30) at 0: the background, 200, 100, 50
//   (7, 8, 9) at 255: itself
// The gray fixtures hold 255, 10, 7 at the same alphas, and the background's luminance is
// GrayOf(200, 100, 50) = trunc(58.7 + 59.8 + 5.7) = 124: 255 at 128 gives 48388 / 255 = 189.8
// -> 190.
const uint8_t kBackground[3] = {200, 100, 50};
const std::string kRgbStored = "\xff\x00\x64\x0a\x14\x1e\x07\x08\x09"s;
const std::string kRgbFlat = "\xe4\x32\x4b\xc8\x64\x32\x07\x08\x09"s;
const std::string kGrayStored = "\xff\x0a\x07"s;
const std::string kGrayFlat = "\xbe\x7c\x07"s;
const std::string kDropNote = "alpha is not fully opaque: dropped, the colours kept as stored";
const std::string kFlatNote = "alpha is not fully opaque: flattened onto 200,100,50";

// Each 8-bit value v as the 16-bit v * 257, which ScaleSample brings back to v exactly.
std::string Wide(const std::string& narrow) {
    std::string wide;
    for (char c : narrow) wide += std::string{c, c};
    return wide;
}

PngFixture Png(int colourType, int bitDepth, std::string row, std::string palette = "",
               std::string transparent = "") {
    PngFixture png;
    png.width = 3;
    png.height = 1;
    png.colourType = colourType;
    png.bitDepth = bitDepth;
    png.rows = {std::move(row)};
    png.palette = std::move(palette);
    png.transparent = std::move(transparent);
    return png;
}

TiffFixture Tiff(int bits, int samples, int photometric, bool separate,
                 std::vector<uint32_t> values, uint16_t alphaType = EXTRASAMPLE_UNASSALPHA) {
    TiffFixture page;
    page.width = 3;
    page.height = 1;
    page.bits = bits;
    page.samples = samples;
    page.photometric = photometric;
    page.separate = separate;
    page.extraTypes = {alphaType};
    page.values = std::move(values);
    return page;
}

struct AlphaCase {
    const char* name;
    std::string file;
    std::string stored;     // the samples with the alpha dropped
    std::string flattened;  // onto kBackground
};

void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

const std::string kRgba = "\xff\x00\x64\x80\x0a\x14\x1e\x00\x07\x08\x09\xff"s;
const std::string kGrayAlpha = "\xff\x80\x0a\x00\x07\xff"s;

const AlphaCase kAlphaCases[] = {
    {"PngRgba8", EncodePng(Png(PNG_COLOR_TYPE_RGB_ALPHA, 8, kRgba)), kRgbStored, kRgbFlat},
    {"PngRgba16", EncodePng(Png(PNG_COLOR_TYPE_RGB_ALPHA, 16, Wide(kRgba))), kRgbStored, kRgbFlat},
    {"PngGrayAlpha8", EncodePng(Png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, kGrayAlpha)), kGrayStored,
     kGrayFlat},
    {"PngGrayAlpha16", EncodePng(Png(PNG_COLOR_TYPE_GRAY_ALPHA, 16, Wide(kGrayAlpha))), kGrayStored,
     kGrayFlat},
    // Entries 0 and 1 of the transparency chunk; entry 2 has none, so it is opaque.
    {"PngPaletteWithTransparency",
     EncodePng(Png(PNG_COLOR_TYPE_PALETTE, 8, "\x00\x01\x02"s, kRgbStored, "\x80\x00"s)),
     kRgbStored, kRgbFlat},
    // The gray value 10 is transparent.
    {"PngGrayWithTransparency",
     EncodePng(Png(PNG_COLOR_TYPE_GRAY, 8, kGrayStored, "", "\x00\x0a"s)), kGrayStored,
     "\xff\x7c\x07"s},
    {"TiffRgba8",
     EncodeTiff(
         {Tiff(8, 4, PHOTOMETRIC_RGB, false, {255, 0, 100, 128, 10, 20, 30, 0, 7, 8, 9, 255})}),
     kRgbStored, kRgbFlat},
    {"TiffRgba16SeparatePlanes",
     EncodeTiff({Tiff(16, 4, PHOTOMETRIC_RGB, true,
                      {65535, 0, 25700, 32896, 2570, 5140, 7710, 0, 1799, 2056, 2313, 65535})}),
     kRgbStored, kRgbFlat},
    {"TiffGrayAlpha8",
     EncodeTiff({Tiff(8, 2, PHOTOMETRIC_MINISBLACK, false, {255, 128, 10, 0, 7, 255})}),
     kGrayStored, kGrayFlat},
    // Associated alpha: the colours are stored multiplied by it, (255, 0, 100) at 128 as
    // (128, 0, 50), and flatten as c + b * (255 - a) / 255: 228, 50, 75 again (rounded from
    // 227.6, 49.8, 75.4).
    {"TiffRgbaAssociated",
     EncodeTiff({Tiff(8, 4, PHOTOMETRIC_RGB, false, {128, 0, 50, 128, 0, 0, 0, 0, 7, 8, 9, 255},
                      EXTRASAMPLE_ASSOCALPHA)}),
     "\x80\x00\x32\x00\x00\x00\x07\x08\x09"s, kRgbFlat},
};

DecodeChoices Choices(bool flatten) {
    DecodeChoices choices;
    choices.alpha.flatten = flatten;
    for (int c = 0; c < 3; ++c) choices.alpha.background[c] = kBackground[c];
    return choices;
}

class AlphaRuleOf : public testing::TestWithParam<AlphaCase> {};

// In memory and by windows alike (a run out of core reads the windows), both rules give their
// samples and the one note that names what was done.
TEST_P(AlphaRuleOf, DropsOrFlattensAndSaysWhichItDid) {
    const AlphaCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("image");
    WriteFile(path, c.file);
    for (bool flatten : {false, true}) {
        SCOPED_TRACE(flatten ? "flatten" : "drop");
        const std::string& expected = flatten ? c.flattened : c.stored;
        const std::vector<std::string> notes = {flatten ? kFlatNote : kDropNote};
        const DecodedImage whole = DecodeImage(path, nullptr, Choices(flatten));
        EXPECT_EQ(Samples(whole), expected);
        EXPECT_EQ(whole.notes, notes);

        std::unique_ptr<WindowReader> reader =
            OpenWindowReader(path, WindowReaderOptions(), Choices(flatten).alpha);
        const int channels = reader->layout().channels;
        std::string windows(expected.size(), '\0');
        // Pixel by pixel, so that each window meets one alpha.
        for (int64_t x = 0; x < 3; ++x) {
            reader->Read(
                PixelWindow{0, x, 1, 1},
                reinterpret_cast<uint8_t*>(&windows[static_cast<std::size_t>(x * channels)]),
                channels);
        }
        EXPECT_EQ(windows, expected);
        EXPECT_EQ(reader->notes(), notes);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AlphaRuleOf, testing::ValuesIn(kAlphaCases),
                         [](const testing::TestParamInfo<AlphaCase>& info) {
                             return info.param.name;
                         });

TEST(AlphaRule, FullyOpaqueAlphaChangesNothingAndGivesNoNote) {
    const std::string opaque = "\xff\x00\x64\xff\x0a\x14\x1e\xff\x07\x08\x09\xff"s;
    const std::string files[] = {
        EncodePng(Png(PNG_COLOR_TYPE_RGB_ALPHA, 8, opaque)),
        EncodeTiff({Tiff(8, 4, PHOTOMETRIC_RGB, false,
                         {255, 0, 100, 255, 10, 20, 30, 255, 7, 8, 9, 255})}),
    };
    for (const std::string& file : files) {
        const DecodedImage flattened = ReadBytes(
            [](std::FILE* in, const ImageSizeCheck& admit) {
                return DecodeImage(in, admit, Choices(true));
            },
            file);
        EXPECT_EQ(Samples(flattened), kRgbStored);
        EXPECT_TRUE(flattened.notes.empty());
        const DecodedImage dropped = ReadBytes(DecodeImage, file);
        EXPECT_EQ(Samples(dropped), kRgbStored);
        EXPECT_TRUE(dropped.notes.empty());
    }
}

}  // namespace
}  // namespace tarvel
