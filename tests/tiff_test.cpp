// The TIFF reader against the PNM of the same picture for every sample type and layout, its
// refusals, and the writers read back.
#include "image/tiff.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image/image_error.h"
#include "image/pnm.h"
#include "image/read_image.h"
#include "tarvel/tarvel.h"
#include "tests/codec_support.h"
#include "tests/program_run.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// Odd sides, so that the last strip is short and the edge tiles stick out of the image.
constexpr int kWidth = 37;
// Rows in strips of 5 make four full strips and one of 3. Tiles of 16 need three across, the last
// holding 5 image columns, and two down, the last holding 7 rows.
constexpr int kHeight = 23;

// A page of kWidth x kHeight pixels whose samples run over every value of `bits` bits.
TiffFixture Page(int bits, int samples, int photometric, int compression = COMPRESSION_NONE,
                 bool separate = false, int tileSide = 0, int rowsPerStrip = 0) {
    return TiffTestPage(kWidth, kHeight, bits, samples, photometric, compression, separate,
                        tileSide, rowsPerStrip);
}

// A palette page; `wide` entries use all 16 bits, the others stay below 256.
TiffFixture PalettePage(int bits, bool wide, int compression = COMPRESSION_NONE) {
    TiffFixture page = Page(bits, 1, PHOTOMETRIC_PALETTE, compression);
    // The map holds all reds, then all greens, then all blues, as ShownAsPnm indexes it: 4 bits
    // give 16 entries a colour and 48 in all.
    const uint32_t entries = uint32_t{1} << bits;
    for (uint32_t i = 0; i < 3 * entries; ++i) {
        // 40503 is odd, so the wide entries differ from each other and spread over both bytes: 17,
        // 40520, 15487 for i = 0, 1, 2. The narrow ones wrap at 256, so i = 7 gives 3.
        page.colourMap.push_back(
            static_cast<uint16_t>(wide ? (i * 40503u + 17) % 65536 : (i * 37) % 256));
    }
    return page;
}

void PutPnmSample(std::string* pnm, uint32_t value, uint32_t maxValue) {
    // PNM stores a sample in two bytes, high byte first, once the maximum exceeds 255. The maximum
    // decides, not the value: under 4095 the value 5 still takes two bytes, 0 and 5.
    if (maxValue > 255) *pnm += static_cast<char>(value >> 8);
    *pnm += static_cast<char>(value & 0xff);
}

// The binary PNM of what `page` shows: its gray or RGB samples at their own maximum, min-is-white
// turned over, a palette looked up, alpha left out.
std::string ShownAsPnm(const TiffFixture& page) {
    const bool palette = page.photometric == PHOTOMETRIC_PALETTE;
    const bool rgb = page.photometric == PHOTOMETRIC_RGB;
    // 8 bits give 255 and 12 bits give 4095. The shift needs fewer than 32 bits, so the 32-bit
    // pages go to the refusal cases alone, which do not come through here.
    uint32_t maxValue = (uint32_t{1} << page.bits) - 1;
    if (palette) {
        maxValue = 255;
        // One entry above 255 makes the whole picture 16-bit. Later small entries keep the raised
        // maximum, because the other branch assigns maxValue to itself.
        for (uint16_t entry : page.colourMap) maxValue = entry > 255 ? 65535 : maxValue;
    }
    std::string pnm = std::string(palette || rgb ? "P6" : "P5") + "\n" +
                      std::to_string(page.width) + " " + std::to_string(page.height) + "\n" +
                      std::to_string(maxValue) + "\n";
    // Zero for a page without a colour map; the palette branch alone uses it.
    const std::size_t entries = page.colourMap.size() / 3;
    const std::size_t pixels = static_cast<std::size_t>(page.width) * page.height;
    for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
        // The values lie pixel by pixel here, also for pages stored as separate planes. Stepping
        // by all samples but reading just the first one or three skips alpha: pixel 3 of a
        // gray-alpha page starts at value 6, and value 7 is not read.
        const uint32_t* samples = &page.values[pixel * page.samples];
        if (palette) {
            // The three parts of the map are `entries` apart: with 16 entries, sample 5 takes its
            // red from 5, its green from 21 and its blue from 37.
            for (int c = 0; c < 3; ++c)
                PutPnmSample(&pnm, page.colourMap[c * entries + samples[0]], maxValue);
        } else if (rgb) {
            for (int c = 0; c < 3; ++c) PutPnmSample(&pnm, samples[c], maxValue);
        } else {
            // Min-is-white stores white as 0, so at 8 bits a stored 0 becomes 255 and a stored 255
            // becomes 0.
            const bool white = page.photometric == PHOTOMETRIC_MINISWHITE;
            PutPnmSample(&pnm, white ? maxValue - samples[0] : samples[0], maxValue);
        }
    }
    return pnm;
}

// One way of storing the picture, with the byte order and container it is encoded in. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct LayoutCase {
    const char* name;
    TiffFixture page;
    bool bigEndian;
    bool bigTiff;
};

// GoogleTest finds this by argument lookup and prints the name; without it a failure would dump
// the bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ReadTiffLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReadTiffLayout, GivesThePixelsOfThePnmOfTheSamePicture) {
    const LayoutCase& c = GetParam();
    // Checked before encoding, since the fixture is compressed by the same libtiff that reads it.
    // Codecs such as Zstandard and LZMA are optional in a libtiff build.
    if (!TIFFIsCODECConfigured(static_cast<uint16_t>(c.page.compression))) {
        GTEST_SKIP() << "libtiff here has no codec " << c.page.compression;
    }
    const std::string tiff = EncodeTiff({c.page}, c.bigEndian, c.bigTiff);
    // Checks the fixture itself: a big-endian case that came out little-endian would pass below
    // without testing any byte swapping.
    ASSERT_EQ(tiff.substr(0, 2), c.bigEndian ? "MM" : "II");
    // Goes through DecodeImage rather than ReadTiff, so that the recognition of the format is
    // tested too. The expected side takes the independent PNM reader.
    DecodedImage image = ReadBytes(DecodeImage, tiff);
    DecodedImage pnm = ReadBytes(ReadPnm, ShownAsPnm(c.page));
    EXPECT_EQ(image.format, ImageFormat::kTiff);
    // Colour and size stop the test when they differ, because a comparison of the samples would
    // then say nothing about their values.
    ASSERT_EQ(image.colour, pnm.colour);
    ASSERT_EQ(image.width(), kWidth);
    ASSERT_EQ(image.height(), kHeight);
    EXPECT_EQ(image.raster.maxValue, pnm.raster.maxValue);
    EXPECT_EQ(Samples(image), Samples(pnm));
}

const LayoutCase kLayouts[] = {
    {"Gray1", Page(1, 1, PHOTOMETRIC_MINISBLACK), false, false},
    {"Gray2PackBitsStrips", Page(2, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, false, 0, 4),
     false, false},
    {"Gray4Lzw", Page(4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW), false, false},
    {"Gray8DeflateStrips",
     Page(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, false, 0, 5), false, false},
    {"Gray12", Page(12, 1, PHOTOMETRIC_MINISBLACK), false, false},
    {"Gray16Tiles", Page(16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, false, 16),
     false, false},
    {"Gray16BigEndian", Page(16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, false, 0, 3), true,
     false},
    {"MinIsWhite1", Page(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTRLE), false, false},
    {"MinIsWhite8", Page(8, 1, PHOTOMETRIC_MINISWHITE), false, false},
    {"GrayAlpha8", Page(8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW), false, false},
    {"GrayAlpha16SeparatePlanes", Page(16, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, true),
     false, false},
    {"Rgb8Lzw", Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW), false, false},
    {"Rgb8SeparatePlanesTiles", Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, true, 16),
     false, false},
    {"Rgb16Strips", Page(16, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, false, 0, 3), false, false},
    {"Rgb16BigEndianTiles", Page(16, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, false, 32), true, false},
    {"Rgba8PackBitsTiles", Page(8, 4, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, false, 16), false,
     false},
    {"Rgba16SeparatePlanesStrips", Page(16, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW, true, 0, 7), false,
     false},
    {"Palette8WideEntries", PalettePage(8, true), false, false},
    {"Palette4EightBitEntries", PalettePage(4, false, COMPRESSION_LZW), false, false},
    {"BigTiffRgb8", Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE), false, true},
    {"BigTiffGray16TilesBigEndian",
     Page(16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false, 16), true, true},
    {"MinIsWhite1FaxGroup3", Page(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3), false,
     false},
    {"MinIsWhite1FaxGroup4Strips",
     Page(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, false, 0, 5), false, false},
    {"MinIsWhite2PackBits", Page(2, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS), false, false},
    {"MinIsWhite4Tiles", Page(4, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, false, 16), false,
     false},
    {"MinIsWhite16", Page(16, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_ADOBE_DEFLATE), false, false},
    {"Gray8OldStyleDeflate", Page(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_DEFLATE), false, false},
    {"Palette1", PalettePage(1, false), false, false},
    {"Palette16Lzw", PalettePage(16, true, COMPRESSION_LZW), false, false},
    {"Rgb8Zstd", Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_ZSTD), false, false},
    {"Gray16Lzma", Page(16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZMA), false, false},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ReadTiffLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::string(info.param.name);
                         });

// JPEG is lossy: each decodes near its source, YCbCr (subsampled 2 x 2 by libtiff's writer)
// converted to RGB, in strips and in tiles, and gray.
TEST(ReadTiff, JpegCompressedPagesComeOutNearTheSource) {
    struct JpegCase {
        const char* name;
        int samples;
        int photometric;
        int tileSide;
    };
    const JpegCase cases[] = {{"YcbcrStrips", 3, PHOTOMETRIC_YCBCR, 0},
                              {"YcbcrTiles", 3, PHOTOMETRIC_YCBCR, 16},
                              {"RgbStrips", 3, PHOTOMETRIC_RGB, 0},
                              {"Gray", 1, PHOTOMETRIC_MINISBLACK, 0}};
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        TiffFixture page =
            Page(8, c.samples, c.photometric, COMPRESSION_JPEG, false, c.tileSide, 16);
        page.width = 32;
        page.height = 32;
        page.values.clear();
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const uint32_t pixel[] = {x * 8u, y * 8u, 128u};
                page.values.insert(page.values.end(), pixel, pixel + c.samples);
            }
        }
        DecodedImage image = ReadBytes(ReadTiff, EncodeTiff({page}));
        ASSERT_EQ(image.colour, c.samples == 3);
        ASSERT_EQ(image.width(), 32);
        const std::string samples = Samples(image);
        ASSERT_EQ(samples.size(), page.values.size());
        int64_t error = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            error += std::abs(static_cast<int>(static_cast<uint8_t>(samples[i])) -
                              static_cast<int>(page.values[i]));
        }
        EXPECT_LT(static_cast<double>(error) / static_cast<double>(samples.size()), 2.0);
    }
}

// The second page differs in size, depth and colour, so taking anything from it would change the
// samples. Its values are cut to 5 x 4 = 20 to fit the new size.
TEST(ReadTiff, TakesTheFirstPageOnly) {
    TiffFixture first = Page(8, 3, PHOTOMETRIC_RGB);
    TiffFixture second = Page(16, 1, PHOTOMETRIC_MINISBLACK);
    second.width = 5;
    second.height = 4;
    second.values.resize(20);
    DecodedImage image = ReadBytes(ReadTiff, EncodeTiff({first, second}));
    EXPECT_EQ(Samples(image), Samples(ReadBytes(ReadPnm, ShownAsPnm(first))));
}

// A stream that cannot seek, fed `bytes` by a thread of its own.
class PipeStream {
  public:
    explicit PipeStream(const std::string& bytes) {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe(ends), 0);
        in_ = ::fdopen(ends[0], "rb");
        // A pipe holds a limited number of bytes, so writing a larger file before anyone reads
        // would block for good; hence the thread. It keeps its own copy of the bytes, and closing
        // its end gives the reader the end of the file.
        writer_ = std::thread([bytes, fd = ends[1]] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                // A write to a pipe may take just part of what it is given, so the loop goes on
                // from where the last one stopped.
                const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (wrote <= 0) break;
                done += static_cast<std::size_t>(wrote);
            }
            ::close(fd);
        });
    }
    ~PipeStream() {
        // The read end closes before the join. Joining first could wait forever if the reader
        // stopped early and left the thread blocked on a full pipe.
        std::fclose(in_);
        writer_.join();
    }
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;
    std::FILE* get() const { return in_; }

  private:
    std::FILE* in_ = nullptr;
    std::thread writer_;
};

TEST(ReadTiff, ReadsAStreamThatCannotSeekLikeAFile) {
    // libtiff puts the directory after the pixel data, so a reader has to come back to the tiles
    // once it has found them, which a pipe by itself does not allow.
    const TiffFixture page = Page(16, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, false, 16);
    const std::string tiff = EncodeTiff({page});
    PipeStream pipe(tiff);
    DecodedImage image = DecodeImage(pipe.get(), nullptr);
    EXPECT_EQ(Samples(image), Samples(ReadBytes(ReadPnm, ShownAsPnm(page))));
    // Without a TIFF header after the byte-order mark, nothing more is held.
    PipeStream words("II\nII\nII\n");
    // The text starts like a little-endian TIFF but has a newline where the number 42 belongs. It
    // must be refused with libtiff's own message, and an exception of another type fails the test.
    try {
        DecodeImage(words.get(), nullptr);
        ADD_FAILURE() << "read";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), "TIFF: Not a TIFF or MDI file, bad magic number");
    }
}

// A stream that cannot seek is held whole: up to the caller's memory limit, and admit counts it.
TEST(ReadTiff, AStreamThatCannotSeekIsHeldWithinTheMemoryLimit) {
    const std::string tiff = EncodeTiff({Page(16, 3, PHOTOMETRIC_RGB)});
    const auto size = static_cast<int64_t>(tiff.size());
    {
        PipeStream pipe(tiff);
        ImageHeader seen;
        ReadTiffWithin(
            pipe.get(), [&](const ImageHeader& header) { seen = header; }, DecodeChoices(), size);
        EXPECT_GE(seen.decoderBytes, AdmittedHeader(ReadTiff, tiff).decoderBytes + size);
    }
    {
        PipeStream pipe(tiff);
        try {
            ReadTiffWithin(pipe.get(), nullptr, DecodeChoices(), size - 1);
            ADD_FAILURE() << "read";
        } catch (const image_error& error) {
            EXPECT_EQ(error.reason(), "TIFF: more than " + std::to_string(size - 1) +
                                          " bytes on a stream that cannot seek; give it as a file");
        }
    }
    // The library's reader holds it to Options::memory. (Less than a read of the stream's, so
    // that it is read to its end and its writer never meets a closed pipe.)
    PipeStream endless("II*\0"s + std::string(40000, '\0'));
    Options options;
    options.memory = 16384;
    ReadSettings settings;
    settings.admitFor = &options;
    try {
        ReadImage(endless.get(), settings);
        ADD_FAILURE() << "read";
    } catch (const read_error& error) {
        EXPECT_STREQ(error.what(),
                     "TIFF: more than 16384 bytes on a stream that cannot seek; give it as a file");
    }
}

TEST(ReadTiff, AdmitSeesTheHeaderAndTheTileBuffersBeforeAllocating) {
    // 37 x 23 pixels in one tile of 256 x 256 RGB 16-bit samples: the tile, not the image,
    // decides the decoder's memory.
    ImageHeader seen = AdmittedHeader(
        ReadTiff,
        EncodeTiff({Page(16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, false, 256)}));
    EXPECT_EQ(seen.width, kWidth);
    EXPECT_EQ(seen.height, kHeight);
    EXPECT_TRUE(seen.colour);
    // One tile takes 256 x 256 pixels of 6 bytes, 393216 bytes, and the header must count at least
    // two of that size. The image's own pixels are just 37 x 23 x 6 = 5106 bytes.
    EXPECT_GE(seen.decoderBytes, 2 * 256 * 256 * 6);
}

struct RefusalCase {
    const char* name;
    TiffFixture page;
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Works on its own copy of the page, so that a case can be written as one expression in the table
// below.
TiffFixture WithSampleFormat(TiffFixture page, int sampleFormat) {
    page.sampleFormat = sampleFormat;
    return page;
}

class ReadTiffRefuses : public ::testing::TestWithParam<RefusalCase> {};

// The whole reason is compared, so a file refused for a different cause fails the test as well.
TEST_P(ReadTiffRefuses, WithItsReason) {
    const RefusalCase& c = GetParam();
    try {
        ReadBytes(ReadTiff, EncodeTiff({c.page}));
        FAIL() << "read";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadTiffRefuses,
    ::testing::Values(
        RefusalCase{"Cmyk", Page(8, 4, PHOTOMETRIC_SEPARATED),
                    "TIFF: CMYK images are not supported; convert it to RGB first"},
        RefusalCase{"UncompressedYcbcr", Page(8, 3, PHOTOMETRIC_YCBCR),
                    "TIFF: photometric interpretation 6 is not supported"},
        RefusalCase{"CieLab", Page(8, 3, PHOTOMETRIC_CIELAB),
                    "TIFF: photometric interpretation 8 is not supported"},
        RefusalCase{"JbigCompression", Page(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_JBIG),
                    "TIFF: compression ISO JBIG is not supported"},
        RefusalCase{"ThirtyTwoBitSamples", Page(32, 1, PHOTOMETRIC_MINISBLACK),
                    "TIFF: 32-bit samples are not supported (1 to 16 bits)"},
        RefusalCase{"FloatingPointSamples",
                    WithSampleFormat(Page(32, 1, PHOTOMETRIC_MINISBLACK), SAMPLEFORMAT_IEEEFP),
                    "TIFF: signed or floating-point samples are not supported"},
        RefusalCase{"SignedSamples",
                    WithSampleFormat(Page(16, 1, PHOTOMETRIC_MINISBLACK), SAMPLEFORMAT_INT),
                    "TIFF: signed or floating-point samples are not supported"},
        RefusalCase{"RgbOfTwoSamples", Page(8, 2, PHOTOMETRIC_RGB),
                    "TIFF: 2 samples a pixel for 3 colour samples"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A picture of noise, so that nothing compresses away.
void FillNoise(ImageRgb* image) {
    // The fixed start gives the same picture in every run. The arithmetic wraps at 32 bits, and
    // the top byte is taken because the low bits of such a generator repeat after short periods.
    // The first byte is 204.
    uint32_t state = 7;
    for (int64_t i = 0; i < static_cast<int64_t>(image->width) * image->height * 3; ++i) {
        state = state * 1103515245 + 12345;
        image->data[i] = static_cast<uint8_t>(state >> 24);
    }
}

// Takes the pixel memory as one block of rows without padding, three bytes a pixel, to compare
// with Samples of an 8-bit colour image.
std::string Pixels(const ImageRgb& image) {
    return std::string(reinterpret_cast<const char*>(image.data),
                       static_cast<std::size_t>(image.width) * image.height * 3);
}

class TiffFile : public ::testing::Test {
  protected:
    // What `write` puts in a file of the scratch folder.
    template <typename Write>
    std::string Written(Write write) {
        // Each call opens the same name afresh and so empties what an earlier call left. An
        // exception from `write` reaches the test after the file is closed.
        return WrittenThroughFile(dir_.File("out.tif"), write);
    }
    TempDir dir_;
};

TEST_F(TiffFile, RgbWriterRoundTripsThePicture) {
    ImageRgb image(300, 217);  // several strips, the last one short
    FillNoise(&image);
    const std::string file = Written([&](std::FILE* out) { WriteTiff(image, out); });
    DecodedImage back = ReadBytes(DecodeImage, file);
    EXPECT_EQ(back.format, ImageFormat::kTiff);
    ASSERT_TRUE(back.colour);
    EXPECT_EQ(Samples(back), Pixels(image));
}

TEST_F(TiffFile, RgbWriterGivesTheSameFileThroughAStreamThatCannotSeek) {
    ImageRgb image(64, 40);
    FillNoise(&image);
    const std::string file = Written([&](std::FILE* out) { WriteTiff(image, out); });
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    std::string piped;
    // Reads while the writer is still writing, since a file larger than the pipe's capacity would
    // otherwise block WriteTiff. A read of 0 at the end of the stream, or an error, ends the loop.
    std::thread reader([&piped, fd = ends[0]] {
        char chunk[4096];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) piped.append(chunk, got);
        ::close(fd);
    });
    std::FILE* out = ::fdopen(ends[1], "wb");
    WriteTiff(image, out);
    // Closing flushes the last buffered bytes and ends the reader's loop. The join must come after
    // it, and before `piped` is compared, because the reader still appends to it until then.
    std::fclose(out);
    reader.join();
    EXPECT_EQ(piped, file);
}

TEST_F(TiffFile, GrayWriterStoresEveryValueAtItsDepth) {
    const std::vector<int32_t> values = {0, 1, 255, 256, 4660, 65535, 65536, 2147483647};
    struct Depth {
        int bits;
        std::vector<int32_t> values;
    };
    // Each depth gets a 3 x 2 picture with values on both sides of a byte boundary and the largest
    // it can take: 65535 at 16 bits, and at 32 bits 2147483647, the limit of the int32_t input.
    for (const Depth& depth : {Depth{16, {0, 1, 255, 256, 4660, 65535}},
                               Depth{32, {0, 1, 65535, 65536, 1234567, 2147483647}}}) {
        const std::string file = Written(
            [&](std::FILE* out) { WriteTiffGray(depth.values.data(), 3, 2, depth.bits, out); });
        int bits = 0;
        std::vector<uint32_t> back = DecodeTiffGray(file, &bits);
        EXPECT_EQ(bits, depth.bits);
        EXPECT_EQ(back, std::vector<uint32_t>(depth.values.begin(), depth.values.end()));
    }
}

TEST_F(TiffFile, GrayWriterRefusesAValueBeyondItsDepthBeforeWriting) {
    // In a picture 1 wide and 2 high the second value lies at x 0, y 1, so the message also shows
    // that the column comes first.
    const std::vector<int32_t> values = {0, 70000};
    try {
        Written([&](std::FILE* out) { WriteTiffGray(values.data(), 1, 2, 16, out); });
        FAIL() << "wrote 70000 in 16 bits";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), "value 70000 at pixel (0, 1) does not fit 16 bits");
    }
    // The stream was closed on the way out, so bytes still in its buffer would have reached the
    // file by now. Empty means that the values were checked before the header was written.
    EXPECT_EQ(ReadFile(dir_.File("out.tif")), "");
}

// Every write to /dev/full fails for lack of space. The error has to come out of WriteTiff itself,
// as the result of the closing call below is not looked at.
TEST(TiffDevice, WriterReportsAFullDevice) {
    std::FILE* out = std::fopen("/dev/full", "wb");
    if (!out) GTEST_SKIP() << "no /dev/full";
    ImageRgb image(256, 256);
    FillNoise(&image);
    try {
        WriteTiff(image, out);
        ADD_FAILURE() << "wrote to /dev/full";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(), "cannot write: No space left on device");
    }
    std::fclose(out);
}

// A little-endian classic TIFF of one directory holding `tags` (tag, type, value; one value
// each, 3 SHORT or 4 LONG), after `data` at offset 8.
struct TagEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t value;
};

// Appends the low `size` bytes of the value, lowest first: 24 in 4 bytes gives 24, 0, 0, 0.
void PutLittleEndian(std::string* bytes, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) *bytes += static_cast<char>(value >> (8 * i));
}

std::string HandMadeTiff(const std::vector<TagEntry>& tags, const std::string& data) {
    std::string file = "II*";
    // Added by itself, because a string built from a literal ends at the first null character.
    // With the star it makes the number 42 in two bytes.
    file += '\0';
    // The directory follows the 8 header bytes and the data: 16 data bytes put it at offset 24.
    PutLittleEndian(&file, 8 + static_cast<uint32_t>(data.size()), 4);
    file += data;
    PutLittleEndian(&file, static_cast<uint32_t>(tags.size()), 2);
    // Entries are written in the order given, and TIFF wants them ascending by tag, so the callers
    // list them that way.
    for (const TagEntry& entry : tags) {
        PutLittleEndian(&file, entry.tag, 2);
        PutLittleEndian(&file, entry.type, 2);
        PutLittleEndian(&file, 1, 4);
        // A SHORT sits in the first two bytes of the four-byte field. In little-endian order a
        // small value written as four bytes puts it there, so both types share this line.
        PutLittleEndian(&file, entry.value, 4);
    }
    // A next-directory offset of 0 ends the chain of pages.
    PutLittleEndian(&file, 0, 4);
    return file;
}

// The tags of a width x height 8-bit gray image of one strip of `bytes` bytes at `offset`.
std::vector<TagEntry> GrayStrip(uint32_t width, uint32_t height, uint32_t offset, uint32_t bytes,
                                uint16_t compression = COMPRESSION_NONE) {
    // Rows per strip equals the height, which makes it a single strip. Offset and byte count go in
    // unchecked, so that a case can point beyond its file.
    return {{TIFFTAG_IMAGEWIDTH, 4, width},
            {TIFFTAG_IMAGELENGTH, 4, height},
            {TIFFTAG_BITSPERSAMPLE, 3, 8},
            {TIFFTAG_COMPRESSION, 3, compression},
            {TIFFTAG_PHOTOMETRIC, 3, PHOTOMETRIC_MINISBLACK},
            {TIFFTAG_STRIPOFFSETS, 4, offset},
            {TIFFTAG_SAMPLESPERPIXEL, 3, 1},
            {TIFFTAG_ROWSPERSTRIP, 4, height},
            {TIFFTAG_STRIPBYTECOUNTS, 4, bytes}};
}

// A damaged or oversized file with the exit status and message the program must end with.
struct HostileTiff {
    const char* name;
    std::string file;
    int status;
    const char* reason;  // what the one line says after "tarvel: <input>: "
};

void PrintTo(const HostileTiff& c, std::ostream* os) { *os << c.name; }

std::string TruncatedTiff() {
    const std::string whole =
        EncodeTiff({Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, false, 0, 4)});
    return whole.substr(0, whole.size() / 2);
}

uint32_t LittleEndianAt(const std::string& bytes, std::size_t at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// Where a directory entry of a little-endian classic TIFF holds its count and its value.
constexpr std::size_t kEntryCount = 4;
constexpr std::size_t kEntryValue = 8;

// A valid little-endian classic TIFF of `page` with the count or value (`field`) of `tag` in its
// directory set to `value`; all else stays where it was.
std::string WithTagField(const TiffFixture& page, uint16_t tag, std::size_t field, uint32_t value) {
    std::string file = EncodeTiff({page});
    const std::size_t directory = LittleEndianAt(file, 4, 4);
    const uint32_t entries = LittleEndianAt(file, directory, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + 12 * i;
        if (LittleEndianAt(file, entry, 2) != tag) continue;
        std::string patched;
        PutLittleEndian(&patched, value, 4);
        return file.replace(entry + field, 4, patched);
    }
    ADD_FAILURE() << "no tag " << tag;
    return file;
}

// 23 rows in 6 strips (or 4 tiles), with the offsets of only 2 of them: libtiff drops the tag and
// would read the other blocks from the file's first byte.
std::string DamagedOffsets(int tileSide, uint16_t tag) {
    return WithTagField(Page(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false, tileSide, 4),
                        tag, kEntryCount, 2);
}

// JPEG planes of one sample each, called YCbCr: libtiff converts no colours there and would hand
// over Y, Cb and Cr as they are. (Its writer makes them only as RGB.)
std::string JpegYcbcrInSeparatePlanes() {
    return WithTagField(Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_JPEG, true, 0, 16),
                        TIFFTAG_PHOTOMETRIC, kEntryValue, PHOTOMETRIC_YCBCR);
}

// One strip of 1-bit JBIG whose own header declares 200000 x 200000 pixels, which libjbig
// cannot allocate: it ends the process.
std::string JbigDeclaringItsOwnSize() {
    std::vector<TagEntry> tags = GrayStrip(16, 16, 8, 20, COMPRESSION_JBIG);
    tags[2].value = 1;
    tags[4].value = PHOTOMETRIC_MINISWHITE;
    // One layer of one plane, 200000 (0x30d40) pixels a side, stripes of 128 rows.
    std::string header = "\x00\x00\x01\x00"s;
    for (int i = 0; i < 2; ++i) header += "\x00\x03\x0d\x40"s;
    header += "\x00\x00\x00\x80\x00\x00\x00\x00"s;
    return HandMadeTiff(tags, header);
}

// 16 x 16 pixels in one Deflate tile of side x side, of 16 bytes of data.
std::string OneTileDeclared(uint32_t side, uint16_t photometric, uint16_t samples) {
    return HandMadeTiff({{TIFFTAG_IMAGEWIDTH, 4, 16},
                         {TIFFTAG_IMAGELENGTH, 4, 16},
                         {TIFFTAG_BITSPERSAMPLE, 3, 8},
                         {TIFFTAG_COMPRESSION, 3, COMPRESSION_ADOBE_DEFLATE},
                         {TIFFTAG_PHOTOMETRIC, 3, photometric},
                         {TIFFTAG_SAMPLESPERPIXEL, 3, samples},
                         {TIFFTAG_TILEWIDTH, 4, side},
                         {TIFFTAG_TILELENGTH, 4, side},
                         {TIFFTAG_TILEOFFSETS, 4, 8},
                         {TIFFTAG_TILEBYTECOUNTS, 4, 16}},
                        std::string(16, 'x'));
}

const HostileTiff kHostileTiffs[] = {
    {"ByteOrderMarkAlone", "II", 2, "TIFF: Cannot read TIFF header"},
    {"HeaderWithoutADirectory", "II*\0\x08\0\0\0"s, 2, "TIFF: Can not read TIFF directory count"},
    {"DirectoryBeyondTheEnd", "II*\0\x00\xff\xff\x7f"s, 2,
     "TIFF: Can not read TIFF directory count"},
    // libtiff writes the directory after the strips, so the cut loses it.
    {"Truncated", TruncatedTiff(), 2, "TIFF: Can not read TIFF directory count"},
    {"DamagedDeflateData",
     HandMadeTiff(GrayStrip(16, 16, 8, 16, COMPRESSION_ADOBE_DEFLATE), std::string(16, 'x')), 2,
     "TIFF: Decoding error at scanline 0"},
    {"HugeDeclaredSize",
     HandMadeTiff(GrayStrip(2000000000, 2000000000, 8, 16), std::string(16, 'x')), 2,
     "unsupported image size 2000000000x2000000000: more than 2147483647 pixels or graph edges"},
    {"StripBeyondTheEnd", HandMadeTiff(GrayStrip(16, 16, 0x7ffffff0, 256), ""), 2,
     "TIFF: Read error at scanline 4294967295; got 0 bytes, expected 256"},
    {"StripByteCountBeyondTheFile",
     HandMadeTiff(GrayStrip(16, 16, 8, 0xfffffff0, COMPRESSION_ADOBE_DEFLATE),
                  std::string(16, 'x')),
     2, "TIFF: Too large strip byte count 4294967280, strip 0. Limiting to "},
    // 16 x 16 pixels declaring one RGB tile of 65536 x 65536: 12 GiB of buffer for 768 bytes.
    {"TileBomb", OneTileDeclared(65536, PHOTOMETRIC_RGB, 3), 4, "not enough memory"},
    // One gray tile of 16384 x 16384 (256 MiB), which the machine can hold: its buffer is not
    // filled before the data, which ends at once.
    {"GrayTile", OneTileDeclared(16384, PHOTOMETRIC_MINISBLACK, 1), 2, "TIFF: Decoding error"},
    {"JbigDeclaringItsOwnSize", JbigDeclaringItsOwnSize(), 2,
     "TIFF: compression ISO JBIG is not supported"},
    {"OldStyleJpeg",
     HandMadeTiff(GrayStrip(16, 16, 8, 16, COMPRESSION_OJPEG), std::string(16, 'x')), 2,
     "TIFF: compression Old-style JPEG is not supported"},
    {"UnknownCompression", HandMadeTiff(GrayStrip(16, 16, 8, 16, 40000), std::string(16, 'x')), 2,
     "TIFF: compression 40000 is not supported"},
    {"JpegYcbcrInSeparatePlanes", JpegYcbcrInSeparatePlanes(), 2,
     "TIFF: YCbCr in separate planes is not supported"},
    // libjpeg fills the rows past the data's end with gray and warns; libtiff passes it on.
    {"JpegStripCutShort",
     WithTagField(Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_JPEG), TIFFTAG_STRIPBYTECOUNTS,
                  kEntryValue, 200),
     2, "TIFF: the file is damaged: Premature end of JPEG file"},
    // libtiff's fax decoder fills the rows past the data's end with white and warns.
    {"FaxStripCutShort",
     WithTagField(Page(1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4),
                  TIFFTAG_STRIPBYTECOUNTS, kEntryValue, 20),
     2, "TIFF: the file is damaged: Premature EOF at line"},
    // A JPEG frame narrower than its strip leaves columns the data never gives.
    {"JpegFrameSmallerThanItsStrip",
     WithTagField(Page(8, 3, PHOTOMETRIC_RGB, COMPRESSION_JPEG), TIFFTAG_IMAGEWIDTH, kEntryValue,
                  kWidth + 8),
     2, "TIFF: the file is damaged: Improper JPEG strip/tile size, expected 45x23, got 37x23"},
    // libtiff converts three samples only, and refuses four itself.
    {"JpegYcbcrWithAlpha",
     WithTagField(Page(8, 4, PHOTOMETRIC_RGB, COMPRESSION_JPEG, false, 0, 16), TIFFTAG_PHOTOMETRIC,
                  kEntryValue, PHOTOMETRIC_YCBCR),
     2, "TIFF: Invalid td_samplesperpixel value"},
    {"StripOffsetsMissing", DamagedOffsets(0, TIFFTAG_STRIPOFFSETS), 2,
     "TIFF: the file is damaged: Incorrect count for \"StripOffsets\"; tag ignored"},
    {"StripByteCountsMissing", DamagedOffsets(0, TIFFTAG_STRIPBYTECOUNTS), 2,
     "TIFF: the file is damaged: Incorrect count for \"StripByteCounts\"; tag ignored"},
    {"TileOffsetsMissing", DamagedOffsets(16, TIFFTAG_TILEOFFSETS), 2,
     "TIFF: the file is damaged: Incorrect count for \"TileOffsets\"; tag ignored"},
    // An uncompressed strip of 256 bytes whose file ends 42 bytes short of it.
    {"ShortStrip", HandMadeTiff(GrayStrip(16, 16, 8, 256), std::string(100, 'x')), 2,
     "TIFF: Read error at scanline"},
};

// Out of core the window reader opens the file: a damaged one is refused there, before any
// window is read or any work sized by the file is done.
TEST(TiffWindows, ADamagedFileIsRefusedWhenOpened) {
    const std::pair<std::string, const char*> files[] = {
        {DamagedOffsets(0, TIFFTAG_STRIPOFFSETS), "StripOffsets"},
        {DamagedOffsets(16, TIFFTAG_TILEOFFSETS), "TileOffsets"}};
    for (const auto& [file, tag] : files) {
        SCOPED_TRACE(tag);
        TempDir dir;
        const std::string path = dir.File("damaged.tif");
        WriteFile(path, file);
        std::FILE* in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        try {
            OpenTiffWindows(in, path);
            ADD_FAILURE() << "opened";
        } catch (const image_error& error) {
            EXPECT_EQ(error.reason(), "TIFF: the file is damaged: Incorrect count for \""s + tag +
                                          "\"; tag ignored");
        }
        std::fclose(in);
    }
}

class HostileTiffRun : public ::testing::TestWithParam<HostileTiff> {};

// Runs the real program in a process of its own, so that a crash shows as a signal and the peak
// memory belongs to this file alone.
TEST_P(HostileTiffRun, EndsWithItsStatusAndOneLineInBoundedMemory) {
    const HostileTiff& c = GetParam();
    TempDir scratch;
    const std::string input = scratch.File("in.tif");
    WriteFile(input, c.file);
    ProgramRun run = RunTarvelProgram({"--quiet", input, scratch.File("out.ppm")}, scratch.path());
    ASSERT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string prefix = "tarvel: " + input + ": " + c.reason;
    // Compares the start of the line, since a reason in the table may leave out its end. A shorter
    // output is compared whole and fails as a normal mismatch.
    EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_EQ(run.out, "");
    // A sanitizer build alone takes about 175 MiB; the files declare up to 24 GiB.
    EXPECT_LT(run.peakKib, 200 * 1024);
    // A refused input must not leave an output file behind, not even an empty or partial one.
    EXPECT_FALSE(PathExists(scratch.File("out.ppm")));
}

INSTANTIATE_TEST_SUITE_P(Files, HostileTiffRun, ::testing::ValuesIn(kHostileTiffs),
                         [](const ::testing::TestParamInfo<HostileTiff>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarvel
