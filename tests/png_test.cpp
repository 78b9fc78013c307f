/*
 * Exercises the PNG reader and writers from end to end. For reading, a PngFixture describes the
 * raw rows, EncodePng turns it into file bytes, ReadBytes runs the reader on them, and Samples
 * gives the decoded pixels as a string of 8-bit values to compare. Writing goes the other way: the
 * output is read back from its file and passed to DecodePngRaw, to ReadPng or to both. Refusals
 * arrive as image_error and are compared by their reason text, so a change of wording in the codec
 * has to be made here as well.
 */
#include "image/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/ppm.h"
#include "image/sample_scale.h"
#include "platform/atomic_file.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// `layout` holds rows as packed file bytes, while `samples` holds what is left after unpacking,
// scaling and removal of alpha: one byte a gray pixel, three a colour one. maxValue is the range
// before scaling and follows the stored depth (1 bit gives 1, 4 bits give 15), except that a
// palette image has 255 however narrow its indices are.
struct ColourTypeCase {
    const char* name;
    PngFixture layout;
    bool colour;
    int32_t maxValue;
    std::string samples;  // gray or RGB, 0..255
};

// Google Test finds this by argument-dependent lookup and prints the case's name in messages
// instead of a dump of the struct's bytes.
void PrintTo(const ColourTypeCase& c, std::ostream* os) { *os << c.name; }

// The height comes from the number of rows, so a caller that adds rows afterwards, as Pattern
// does, must set it again. Rows are raw packed data: at 1 bit, eight pixels share one byte.
PngFixture Layout(int width, int colourType, int bitDepth, std::vector<std::string> rows,
                  std::string palette = "", std::string transparent = "") {
    PngFixture layout;
    layout.width = width;
    layout.height = static_cast<int>(rows.size());
    layout.colourType = colourType;
    layout.bitDepth = bitDepth;
    layout.rows = std::move(rows);
    layout.palette = std::move(palette);
    layout.transparent = std::move(transparent);
    return layout;
}

// An entry is three bytes, so substr(3 * i, 3) is the colour expected for index i: index 2 is
// substr(6, 3), the bytes 46 50 5a.
const std::string kPalette = "\x0a\x14\x1e\x28\x32\x3c\x46\x50\x5a\xf0\xf1\xf2"s;  // 4 entries

class ReadPngColourType : public ::testing::TestWithParam<ColourTypeCase> {};

TEST_P(ReadPngColourType, KeepsGrayGrayDropsAlphaAndScalesTo8Bits) {
    const ColourTypeCase& c = GetParam();
    DecodedImage image = ReadBytes(ReadPng, EncodePng(c.layout));
    EXPECT_EQ(image.format, ImageFormat::kPng);
    // Channels and size are asserted rather than expected, because the comparison of samples below
    // means little once they differ.
    ASSERT_EQ(image.colour, c.colour);
    ASSERT_EQ(image.width(), c.layout.width);
    ASSERT_EQ(image.height(), c.layout.height);
    EXPECT_EQ(image.raster.maxValue, c.maxValue);
    // Packed pixels come out high bits first. Gray4's first row, 0x3c, holds 3 and 12; times 255 /
    // 15 = 17 they give 51 and 204, which is "\x33\xcc". Palette2's 0xe4 is 11 10 01 00 in binary,
    // so it expects entries 3, 2, 1 and 0.
    EXPECT_EQ(Samples(image), c.samples);
}

// 16-bit samples: 0x0080 = 128 -> 0.498 -> 0, 0x0081 -> 1, 0x8000 -> 127.502 -> 128,
// 0xfffe -> 254.996 -> 255.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadPngColourType,
    ::testing::Values(
        ColourTypeCase{"Gray1", Layout(8, PNG_COLOR_TYPE_GRAY, 1, {"\xb2"s}), false, 1,
                       "\xff\x00\xff\xff\x00\x00\xff\x00"s},
        ColourTypeCase{"Gray2", Layout(4, PNG_COLOR_TYPE_GRAY, 2, {"\x1b"s}), false, 3,
                       "\x00\x55\xaa\xff"s},
        ColourTypeCase{"Gray4", Layout(2, PNG_COLOR_TYPE_GRAY, 4, {"\x3c"s, "\xf0"s}), false, 15,
                       "\x33\xcc\xff\x00"s},
        ColourTypeCase{"Gray8", Layout(3, PNG_COLOR_TYPE_GRAY, 8, {"\x00\x7f\xff"s}), false, 255,
                       "\x00\x7f\xff"s},
        ColourTypeCase{"Gray16",
                       Layout(4, PNG_COLOR_TYPE_GRAY, 16, {"\x00\x80\x00\x81\x80\x00\xff\xff"s}),
                       false, 65535, "\x00\x01\x80\xff"s},
        ColourTypeCase{"GrayAlpha8", Layout(2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {"\x0a\x00\xc8\xff"s}),
                       false, 255, "\x0a\xc8"s},
        ColourTypeCase{"GrayAlpha16",
                       Layout(1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {"\x00\x81\x00\x00"s}), false,
                       65535, "\x01"s},
        ColourTypeCase{"Rgb8", Layout(2, PNG_COLOR_TYPE_RGB, 8, {"abcdef"}), true, 255, "abcdef"},
        ColourTypeCase{"Rgb16", Layout(1, PNG_COLOR_TYPE_RGB, 16, {"\x00\x80\x80\x00\xff\xff"s}),
                       true, 65535, "\x00\x80\xff"s},
        ColourTypeCase{
            "Rgba8", Layout(2, PNG_COLOR_TYPE_RGB_ALPHA, 8, {"\x01\x02\x03\x00\x04\x05\x06\x80"s}),
            true, 255, "\x01\x02\x03\x04\x05\x06"s},
        ColourTypeCase{
            "Rgba16",
            Layout(1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {"\x00\x81\x00\x00\xff\xfe\x12\x34"s}), true,
            65535, "\x01\x00\xff"s},
        ColourTypeCase{"Palette1",
                       Layout(8, PNG_COLOR_TYPE_PALETTE, 1, {"\x81"s}, kPalette.substr(0, 6)), true,
                       255,
                       kPalette.substr(3, 3) + kPalette.substr(0, 3) + kPalette.substr(0, 3) +
                           kPalette.substr(0, 3) + kPalette.substr(0, 3) + kPalette.substr(0, 3) +
                           kPalette.substr(0, 3) + kPalette.substr(3, 3)},
        ColourTypeCase{"Palette2", Layout(4, PNG_COLOR_TYPE_PALETTE, 2, {"\xe4"s}, kPalette), true,
                       255,
                       kPalette.substr(9, 3) + kPalette.substr(6, 3) + kPalette.substr(3, 3) +
                           kPalette.substr(0, 3)},
        ColourTypeCase{"Palette4", Layout(2, PNG_COLOR_TYPE_PALETTE, 4, {"\x21"s}, kPalette), true,
                       255, kPalette.substr(6, 3) + kPalette.substr(3, 3)},
        ColourTypeCase{"Palette8WithTransparency",
                       Layout(2, PNG_COLOR_TYPE_PALETTE, 8, {"\x01\x00"s}, kPalette, "\x00\xff"s),
                       true, 255, kPalette.substr(3, 3) + kPalette.substr(0, 3)},
        ColourTypeCase{"Gray8WithTransparency",
                       Layout(2, PNG_COLOR_TYPE_GRAY, 8, {"\x7f\x10"s}, "", "\x00\x7f"s), false,
                       255, "\x7f\x10"s},
        ColourTypeCase{"Gray1WithTransparency",
                       Layout(8, PNG_COLOR_TYPE_GRAY, 1, {"\x0f"s}, "", "\x00\x01"s), false, 1,
                       "\x00\x00\x00\x00\xff\xff\xff\xff"s},
        ColourTypeCase{"Rgb16WithTransparency",
                       Layout(1, PNG_COLOR_TYPE_RGB, 16, {"\x00\x80\x80\x00\xff\xff"s}, "",
                              "\x00\x80\x80\x00\xff\xff"s),
                       true, 65535, "\x00\x80\xff"s}),
    [](const ::testing::TestParamInfo<ColourTypeCase>& info) { return info.param.name; });

// A 9 x 9 image, large enough for every one of the seven interlace passes to hold pixels.
PngFixture Pattern(int colourType, int bitDepth, bool interlaced) {
    const int channels = colourType == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                         : colourType == PNG_COLOR_TYPE_RGB        ? 3
                         : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                   : 1;
    // Meant for depths 8 and 16. One channel at a lower depth would give 0 here, and so empty
    // rows.
    int bytesPerPixel = channels * bitDepth / 8;
    PngFixture layout = Layout(9, colourType, bitDepth, {});
    // Layout was given no rows and so set the height to 0.
    layout.height = 9;
    layout.interlaced = interlaced;
    for (int y = 0; y < 9; ++y) {
        std::string row;
        // The cast keeps the low byte, so values wrap: row 8 starts at 296, stored as 40. Since 11
        // is odd, no value repeats within a row, which has at most 9 * 8 = 72 bytes, so a byte
        // read from the wrong column of its row shows up.
        for (int i = 0; i < 9 * bytesPerPixel; ++i) row += static_cast<char>(y * 37 + i * 11);
        layout.rows.push_back(row);
    }
    return layout;
}

// Binds the flattening choices so that this has the two-argument shape of a StreamReader and can
// take ReadPng's place in a loop. Background entry 1 is left at its default.
DecodedImage ReadPngFlattened(std::FILE* in, const ImageSizeCheck& admit) {
    DecodeChoices choices;
    choices.alpha.flatten = true;
    choices.alpha.background[0] = 90;
    choices.alpha.background[2] = 250;
    return ReadPng(in, admit, choices);
}

// Alpha too: the pattern's alpha samples vary, so both rules change pixels and give their notes.
TEST(ReadPng, InterlacedImagesGiveThePixelsOfTheirPlainTwins) {
    for (int colourType : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_GRAY_ALPHA,
                           PNG_COLOR_TYPE_RGB_ALPHA}) {
        for (int bitDepth : {8, 16}) {
            // The explicit StreamReader gives the braced list one element type, which the loop
            // needs to deduce it.
            for (StreamReader read : {StreamReader(ReadPng), StreamReader(ReadPngFlattened)}) {
                DecodedImage plain =
                    ReadBytes(read, EncodePng(Pattern(colourType, bitDepth, false)));
                DecodedImage interlaced =
                    ReadBytes(read, EncodePng(Pattern(colourType, bitDepth, true)));
                EXPECT_EQ(Samples(interlaced), Samples(plain)) << colourType << " " << bitDepth;
                EXPECT_EQ(interlaced.notes, plain.notes);
                // One note is due exactly when the type has the alpha bit, whose value is 4: gray
                // alpha (4) and RGBA (6) have it, gray (0) and RGB (2) do not. Dropping and
                // flattening both owe that note.
                EXPECT_EQ(plain.notes.size(), (colourType & PNG_COLOR_MASK_ALPHA) != 0 ? 1u : 0u);
            }
        }
    }
    // And the 16-bit plain one is what the rounding rule gives.
    PngFixture layout = Pattern(PNG_COLOR_TYPE_GRAY, 16, false);
    std::string expected;
    for (const std::string& row : layout.rows) {
        for (std::size_t i = 0; i < row.size(); i += 2) {
            // PNG stores 16-bit samples high byte first. Going through uint8_t matters where char
            // is signed: a byte such as 0x80 would otherwise widen to a negative number and set
            // the upper bits of the value.
            uint32_t value = static_cast<uint32_t>(static_cast<uint8_t>(row[i])) << 8 |
                             static_cast<uint8_t>(row[i + 1]);
            // Row 1 starts with the bytes 37 and 48, which make 9520; 9520 / 257 is about 37.04,
            // so the expected byte is 37.
            expected += static_cast<char>(ScaleSample(value, 65535));
        }
    }
    EXPECT_EQ(Samples(ReadBytes(ReadPng, EncodePng(layout))), expected);
}

TEST(ReadPng, NetpbmFilesGiveThePixelsOfThePhotograph) {
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm"));
    // The photograph is taken as one block of 70 * 46 * 3 = 9660 bytes, which relies on the rows
    // of ImageRgb following each other without padding.
    std::string expected(reinterpret_cast<const char*>(photo->data), 70 * 46 * 3);
    for (const char* name : {"rose.png", "rose_interlaced.png"}) {
        DecodedImage image = ReadBytes(ReadPng, FixtureFile(name));
        ASSERT_TRUE(image.colour) << name;
        EXPECT_EQ(Samples(image), expected) << name;
    }
}

TEST(ReadPng, AdmitSeesTheHeaderAndTheDecodersOwnMemory) {
    ImageHeader seen = AdmittedHeader(ReadPng, EncodePng(Pattern(PNG_COLOR_TYPE_RGB, 16, true)));
    EXPECT_EQ(seen.width, 9);
    EXPECT_EQ(seen.height, 9);
    EXPECT_TRUE(seen.colour);
    // libpng's own chunk and inflater, its two rows of up to 8 bytes a pixel, and the whole
    // 16-bit RGB image.
    EXPECT_EQ(seen.decoderBytes, kPngLibraryBytes + 9 * 16 + 9 * 9 * 6);
    // A plain image adds no buffer for the whole picture. Its row allowance is the same 9 * 16 =
    // 144 bytes, although 8-bit gray takes just one byte a pixel.
    seen = AdmittedHeader(ReadPng, EncodePng(Pattern(PNG_COLOR_TYPE_GRAY, 8, false)));
    EXPECT_FALSE(seen.colour);
    EXPECT_EQ(seen.decoderBytes, kPngLibraryBytes + 9 * 16);
}

// `png` with `chunks` put right after its IHDR chunk (8 bytes of signature, 25 of IHDR).
std::string AfterHeader(const std::string& png, const std::string& chunks) {
    // The 25 bytes are a 4-byte length, a 4-byte type, 13 bytes of data and a 4-byte CRC. `png`
    // must have at least 33 bytes, or substr throws. Placed here, the chunks come before any
    // palette and pixel data.
    return png.substr(0, 33) + chunks + png.substr(33);
}

// `chunks` is a plain function pointer, so the lambdas in the list below must not capture
// anything.
struct AncillaryCase {
    const char* name;
    std::string (*chunks)();  // put after IHDR; made when the case runs, as some are large
    const char* reason;       // the refusal, or nullptr when the image reads as without the chunks
};

void PrintTo(const AncillaryCase& c, std::ostream* os) { *os << c.name; }

class ReadPngAncillary : public ::testing::TestWithParam<AncillaryCase> {};

// Chunks that change nothing in the samples are skipped unread, however damaged; but none may be
// larger than kLargestPngChunkBytes, which is refused before anything is allocated for it.
TEST_P(ReadPngAncillary, IsSkippedUnlessItIsTooLarge) {
    const AncillaryCase& c = GetParam();
    const std::string plain = EncodePng(Pattern(PNG_COLOR_TYPE_RGB, 8, false));
    const std::string edited = AfterHeader(plain, c.chunks());
    if (c.reason == nullptr) {
        EXPECT_EQ(Samples(ReadBytes(ReadPng, edited)), Samples(ReadBytes(ReadPng, plain)));
        // Without this return an accepted case would go on to the part that demands a refusal.
        return;
    }
    try {
        ReadBytes(ReadPng, edited);
        // A read that succeeds throws nothing, so without this line a missing refusal would pass
        // unnoticed.
        ADD_FAILURE() << "read the image";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), c.reason);
    }
}

// Exactly the limit. The cases use it as it is, which must be accepted, and with one more byte,
// which must be refused, so together they pin the boundary to the byte.
std::string LargestChunkData() { return std::string(kLargestPngChunkBytes, 'x'); }

// Literals with embedded zeros need the s suffix: without it "icc\0\0garbage" would end after
// "icc", and the four-byte gamma of zeros would be an empty string.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ReadPngAncillary,
    ::testing::Values(
        AncillaryCase{"TextWithoutKeyword", [] { return PngChunk("tEXt", "no keyword here"); },
                      nullptr},
        AncillaryCase{"ProfileNotCompressed", [] { return PngChunk("iCCP", "icc\0\0garbage"s); },
                      nullptr},
        AncillaryCase{"ZeroGamma", [] { return PngChunk("gAMA", "\0\0\0\0"s); }, nullptr},
        AncillaryCase{
            "TwoGammas",
            [] { return PngChunk("gAMA", "\0\0\xb1\x8f"s) + PngChunk("gAMA", "\0\0\xb1\x8f"s); },
            nullptr},
        AncillaryCase{"PrivateChunk", [] { return PngChunk("prVt", "anything"); }, nullptr},
        AncillaryCase{"TextOfTheLargestSize", [] { return PngChunk("tEXt", LargestChunkData()); },
                      nullptr},
        AncillaryCase{"TextOneByteTooLarge",
                      [] { return PngChunk("tEXt", LargestChunkData() + "x"); },
                      "PNG: tEXt: chunk data is too large"},
        AncillaryCase{"PrivateChunkOneByteTooLarge",
                      [] { return PngChunk("prVt", LargestChunkData() + "x"); },
                      "PNG: prVt: chunk data is too large"}),
    [](const ::testing::TestParamInfo<AncillaryCase>& info) { return info.param.name; });

// `write` is a plain function pointer, so a lambda passed here cannot capture. That is why the
// tests below make their images and values static: a lambda can use a static local without
// capturing it.
std::string WriteToFile(const std::string& path, void (*write)(std::FILE*)) {
    return WrittenThroughFile(path, write);
}

// The PNG holds exactly `rows`, stored at `bitDepth` with `channels` samples a pixel.
void ExpectRawPng(const std::string& file, int bitDepth, int channels,
                  const std::vector<std::string>& rows) {
    // DecodePngRaw is used instead of ReadPng because ReadPng scales samples to 8 bits and would
    // hide a wrong depth or a lost low byte. The zeros match no real depth or channel count, so a
    // value that was not filled in fails the checks below.
    int storedDepth = 0;
    int storedChannels = 0;
    EXPECT_EQ(DecodePngRaw(file, &storedDepth, &storedChannels), rows);
    EXPECT_EQ(storedDepth, bitDepth);
    EXPECT_EQ(storedChannels, channels);
}

class PngFile : public ::testing::Test {
  protected:
    TempDir dir_;
};

TEST_F(PngFile, RgbWriterRoundTripsTheImage) {
    static ImageRgb image(5, 3);
    for (int i = 0; i < 5 * 3 * 3; ++i) image.data[i] = static_cast<uint8_t>(i * 29 + 3);
    std::string file =
        WriteToFile(dir_.File("out.png"), [](std::FILE* out) { WritePng(image, out); });
    std::vector<std::string> rows;
    // A row is 5 pixels of 3 bytes, hence 15; the whole image compared below is 3 * 15 = 45.
    for (int y = 0; y < 3; ++y) rows.emplace_back(reinterpret_cast<const char*>(image.rows[y]), 15);
    ExpectRawPng(file, 8, 3, rows);
    DecodedImage back = ReadBytes(ReadPng, file);
    EXPECT_EQ(Samples(back), std::string(reinterpret_cast<const char*>(image.data), 45));
}

TEST_F(PngFile, Gray16WriterStoresEveryValueExactly) {
    static const std::vector<int32_t> values = {0, 1, 255, 256, 4660, 65535};
    std::string file = WriteToFile(dir_.File("labels.png"), [](std::FILE* out) {
        // The braces give the data, then width 3 and height 2, so the first three values form the
        // top row. 255 and 256 become 00 ff and 01 00, and 4660 becomes 12 34, which fixes the
        // high byte first.
        WritePngGray16({values.data(), 3, 2}, out);
    });
    ExpectRawPng(file, 16, 1, {"\x00\x00\x00\x01\x00\xff"s, "\x01\x00\x12\x34\xff\xff"s});
}

TEST_F(PngFile, Gray16WriterRefusesAValueBeyond16BitsBeforeWriting) {
    // The bad value comes second on purpose for the check at the end: a writer that tested values
    // as it went could have put out a header and the good first row before noticing it. With width
    // 1 and height 2 its position is x = 0, y = 1.
    static const std::vector<int32_t> values = {0, 70000};
    try {
        WriteToFile(dir_.File("labels.png"), [](std::FILE* out) {
            WritePngGray16({values.data(), 1, 2}, out);
        });
        FAIL() << "wrote 70000";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), "value 70000 at pixel (0, 1) does not fit 16 bits");
    }
    // Nothing may have reached the file, so the range check has to cover the whole raster before
    // the first write.
    EXPECT_EQ(ReadFile(dir_.File("labels.png")), "");
}

TEST_F(PngFile, WritesThroughAnAtomicFilesStream) {
    ImageRgb image(4, 2);
    for (int i = 0; i < 4 * 2 * 3; ++i) image.data[i] = static_cast<uint8_t>(200 - i);
    const std::string path = dir_.File("painted.png");
    WriteFile(path, "the old file");
    {
        AtomicFile file(path);
        WritePng(image, file.Stream());
        // The new image is already in the stream, yet the path must still give the old content; it
        // may change at Commit and no sooner.
        EXPECT_EQ(ReadFile(path), "the old file");
        file.Commit();
    }
    EXPECT_EQ(Samples(ReadBytes(ReadPng, ReadFile(path))),
              std::string(reinterpret_cast<const char*>(image.data), 24));
}

TEST(PngDevice, WritersReportAFullDevice) {
    std::FILE* out = std::fopen("/dev/full", "wb");
    // GTEST_SKIP returns from the test, so a system without this device neither fails nor passes a
    // null stream on.
    if (!out) GTEST_SKIP() << "no /dev/full";
    // Noise, so that the compressed data passes the stream's buffer.
    ImageRgb image(256, 256);
    uint32_t state = 1;
    for (int i = 0; i < 256 * 256 * 3; ++i) {
        // Unsigned arithmetic wraps at 32 bits, and the top byte is taken because the low bits of
        // such a generator repeat after short periods. The first state is 1103527590, whose top
        // byte is 65.
        state = state * 1103515245 + 12345;
        image.data[i] = static_cast<uint8_t>(state >> 24);
    }
    try {
        WritePng(image, out);
        ADD_FAILURE() << "wrote to /dev/full";
    } catch (const image_error& error) {
        // The text after the colon is the system's message for ENOSPC, the error a write to
        // /dev/full gives.
        EXPECT_EQ(error.reason(), "cannot write: No space left on device");
    }
    std::fclose(out);
}

TEST(PngWriter, RefusesAnEmptyImageWithLibpngsReason) {
    // PNG does not allow a width or height of zero, so the refusal is expected from libpng itself.
    ImageRgb empty(0, 0);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    try {
        WritePng(empty, out);
        ADD_FAILURE() << "wrote an empty PNG";
    } catch (const image_error& error) {
        // rfind with position 0 can match at the very start or not at all, which makes it a prefix
        // test. The rest of the reason is libpng's own wording and is left open.
        EXPECT_EQ(error.reason().rfind("PNG: ", 0), 0u) << error.reason();
    }
    std::fclose(out);
}

}  // namespace
}  // namespace tarvel
