// Reading images window by window and writing them by rows or tiles: every window of every format
// and layout equal to the whole-image reader's pixels, the writers byte for byte the whole-image
// writers' where the formats overlap, hostile files refused cleanly, and a large tiled TIFF read
// band by band in a small part of its size.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image/image_error.h"
#include "image/jpeg_library.h"
#include "image/png.h"
#include "image/read_image.h"
#include "image/tiff.h"
#include "image/window_reader.h"
#include "image/window_writer.h"
#include "render/label_maps.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

// Odd sides: neither a multiple of the 16-pixel tiles nor of the strips.
constexpr int kWidth = 37;
// A page cut into 16-pixel tiles is thus 3 tiles across and 2 down, the last ones holding 5
// columns and 7 rows of the image. Strips of 5 rows give four full ones and a last one of 3 rows.
constexpr int kHeight = 23;

// Samples that run over every value of `bits` bits.
std::vector<uint32_t> Values(int count, int bits) {
    // `count` must be at least 1, because the first element is written unconditionally at the end.
    std::vector<uint32_t> values;
    // The shift is done in 64 bits, so that a range of 2^32 would still be held.
    const uint64_t range = uint64_t{1} << bits;
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        // The product wraps in 32 bits and loses its low 7 bits, which leaves a 25-bit number to
        // reduce to the range. The sequence depends on nothing but the index, so that repeated
        // calls build the same file.
        values.push_back(static_cast<uint32_t>((i * 2654435761u >> 7) % range));
    }
    // Index 0 would hash to 0; the largest value takes its place, so that every fixture built
    // straight from these numbers holds the top of its range, such as 4095 for 12 bits.
    values[0] = static_cast<uint32_t>(range - 1);
    return values;
}

// The cases below pass a tile side and 0 rows per strip for tiles, a tile side of 0 and a row
// count for strips, and 0 for both to get a single strip.
TiffFixture TiffPage(int bits, int samples, int photometric, int tileSide, int rowsPerStrip,
                     bool separate = false, int compression = COMPRESSION_NONE) {
    TiffFixture page = TiffTestPage(kWidth, kHeight, bits, samples, photometric, compression,
                                    separate, tileSide, rowsPerStrip);
    if (photometric == PHOTOMETRIC_PALETTE) {
        // A TIFF colour map holds all reds, then all greens, then all blues, 2^bits 16-bit entries
        // each: 48 for 4 bits. Multiplying by an odd number keeps the entries apart, as in 17,
        // 40520, 15487 for the first three, so a wrong index or a swapped plane shows up in the
        // pixels.
        for (uint32_t i = 0; i < 3u << bits; ++i) {
            page.colourMap.push_back(static_cast<uint16_t>((i * 40503u + 17) % 65536));
        }
    }
    return page;
}

// A binary or plain PNM of kWidth x kHeight with samples up to `maxValue`.
std::string Pnm(const char* magic, int channels, uint32_t maxValue) {
    const bool plain = magic[1] == '2' || magic[1] == '3';
    std::string pnm = std::string(magic) + "\n# a comment\n" + std::to_string(kWidth) + " " +
                      std::to_string(kHeight) + "\n" + std::to_string(maxValue) + "\n";
    for (uint32_t value : Values(kWidth * kHeight * channels, 16)) {
        // The 16-bit values are folded into 0 to maxValue, since a sample above the declared
        // maximum would make the file invalid. With a maximum of 100 the first value, 65535,
        // becomes 65535 % 101 = 87.
        value %= maxValue + 1;
        if (plain) {
            pnm += std::to_string(value) + " ";
        } else {
            // Binary samples take two bytes, the high one first, as soon as the maximum exceeds
            // 255. A maximum of 1000 therefore doubles the size of the pixel data, though the
            // values need only 10 bits.
            if (maxValue > 255) pnm += static_cast<char>(value >> 8);
            pnm += static_cast<char>(value & 0xff);
        }
    }
    return pnm;
}

std::string PngOf(int colourType, int bitDepth) {
    PngFixture png;
    png.width = kWidth;
    png.height = kHeight;
    png.colourType = colourType;
    png.bitDepth = bitDepth;
    // Gray and palette images have one channel. A colour type with alpha would need another count
    // here, or the rows would come out too short for the encoder.
    const int channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    // Rows are packed and rounded up to whole bytes. At 2 bits, 37 gray pixels are 74 bits, so (74
    // + 7) / 8 = 10 bytes, the last 6 bits being padding. The random bytes fill that padding too,
    // and it must not appear as pixels.
    const int rowBytes = (kWidth * channels * bitDepth + 7) / 8;
    const std::vector<uint32_t> bytes = Values(rowBytes * kHeight, 8);
    for (int y = 0; y < kHeight; ++y) {
        std::string row;
        for (int i = 0; i < rowBytes; ++i) row += static_cast<char>(bytes[y * rowBytes + i]);
        png.rows.push_back(row);
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        // One red, green and blue byte for each of the 2^bitDepth indices, 48 bytes at 4 bits. A
        // full palette is needed because the random rows may contain any index.
        for (int i = 0; i < 3 << bitDepth; ++i) png.palette += static_cast<char>(i * 37);
    }
    return EncodePng(png);
}

std::string JpegOf(int components, bool progressive) {
    std::string samples;
    for (uint32_t value : Values(kWidth * kHeight * components, 8)) {
        samples += static_cast<char>(value);
    }
    return EncodeJpeg(kWidth, kHeight, components, components == 3 ? JCS_RGB : JCS_GRAYSCALE,
                      progressive, samples);
}

struct FormatCase {
    // Also the suffix of the test's name, so it must be unique in its table and made of letters,
    // digits and underscores only, as googletest demands.
    const char* name;
    // A function rather than the bytes themselves: the table then costs nothing to initialise, and
    // each file is encoded inside the test that uses it. The lambdas convert to this pointer only
    // because they capture nothing.
    std::string (*file)();
    WindowAccess access;
    // The bits the reader must report, which for PNM follow from the declared maximum and not from
    // the storage: 7 for a maximum of 100, 10 for 1000 and 12 for 4000.
    int bits;
};

// googletest finds this by overload and prints the case's name in its messages instead of the
// bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The truncated PNM has a header of 26 bytes and two bytes a sample, so the 900 bytes kept hold
// 437 of its 851 pixels: 11 whole rows and 30 pixels of the twelfth. It stands among the readable
// formats, as does the one with trailing bytes, so the window reader must accept what the
// whole-image reader accepts and return the same pixels for it.
const FormatCase kFormats[] = {
    {"TiffGray8Strips", [] { return EncodeTiff({TiffPage(8, 1, PHOTOMETRIC_MINISBLACK, 0, 5)}); },
     WindowAccess::kAnyWindow, 8},
    {"TiffGray16Tiles", [] { return EncodeTiff({TiffPage(16, 1, PHOTOMETRIC_MINISBLACK, 16, 0)}); },
     WindowAccess::kAnyWindow, 16},
    {"TiffGray1Strips", [] { return EncodeTiff({TiffPage(1, 1, PHOTOMETRIC_MINISWHITE, 0, 3)}); },
     WindowAccess::kAnyWindow, 1},
    {"TiffPalette4Tiles", [] { return EncodeTiff({TiffPage(4, 1, PHOTOMETRIC_PALETTE, 16, 0)}); },
     WindowAccess::kAnyWindow, 4},
    {"TiffRgb8TilesDeflate",
     [] {
         return EncodeTiff(
             {TiffPage(8, 3, PHOTOMETRIC_RGB, 16, 0, false, COMPRESSION_ADOBE_DEFLATE)});
     },
     WindowAccess::kAnyWindow, 8},
    {"TiffRgba16SeparateTilesBigEndian",
     [] { return EncodeTiff({TiffPage(16, 4, PHOTOMETRIC_RGB, 16, 0, true)}, true); },
     WindowAccess::kAnyWindow, 16},
    {"TiffRgb12SeparateStripsBigTiff",
     [] { return EncodeTiff({TiffPage(12, 3, PHOTOMETRIC_RGB, 0, 4, true)}, false, true); },
     WindowAccess::kAnyWindow, 12},
    {"TiffGray8OneStripBigTiffLzw",
     [] {
         return EncodeTiff({TiffPage(8, 1, PHOTOMETRIC_MINISBLACK, 0, 0, false, COMPRESSION_LZW)},
                           false, true);
     },
     WindowAccess::kAnyWindow, 8},
    {"PnmP5", [] { return Pnm("P5", 1, 255); }, WindowAccess::kAnyWindow, 8},
    {"PnmP6Max100", [] { return Pnm("P6", 3, 100); }, WindowAccess::kAnyWindow, 7},
    {"PnmP6Wide", [] { return Pnm("P6", 3, 65535); }, WindowAccess::kAnyWindow, 16},
    {"PnmP5Truncated", [] { return Pnm("P5", 1, 1000).substr(0, 900); }, WindowAccess::kAnyWindow,
     10},
    {"PnmP5Longer", [] { return Pnm("P5", 1, 255) + "more"; }, WindowAccess::kAnyWindow, 8},
    {"PnmP2Plain", [] { return Pnm("P2", 1, 4000); }, WindowAccess::kForwardRows, 12},
    {"PnmP3Plain", [] { return Pnm("P3", 3, 255); }, WindowAccess::kForwardRows, 8},
    {"PngGray8", [] { return PngOf(PNG_COLOR_TYPE_GRAY, 8); }, WindowAccess::kForwardRows, 8},
    {"PngGray2", [] { return PngOf(PNG_COLOR_TYPE_GRAY, 2); }, WindowAccess::kForwardRows, 2},
    {"PngRgb16", [] { return PngOf(PNG_COLOR_TYPE_RGB, 16); }, WindowAccess::kForwardRows, 16},
    {"PngPalette4", [] { return PngOf(PNG_COLOR_TYPE_PALETTE, 4); }, WindowAccess::kForwardRows, 4},
    {"JpegGray", [] { return JpegOf(1, false); }, WindowAccess::kForwardRows, 8},
    {"JpegColourProgressive", [] { return JpegOf(3, true); }, WindowAccess::kForwardRows, 8},
};

// The windows every format is read in, in this order: the forward readers go back to the top
// several times, so they also re-open the file.
const PixelWindow kWindows[] = {
    {0, 0, kHeight, kWidth},          // the whole image
    {0, 0, 1, 1},                     // the first pixel
    {kHeight - 1, kWidth - 1, 1, 1},  // the last pixel
    {0, kWidth - 1, kHeight, 1},      // the last column
    {kHeight - 1, 0, 1, kWidth},      // the last row
    {3, 5, 17, 29},                   // larger than a tile, across tiles and strips
    {16, 16, 7, 21},                  // the corner tile, short both ways
    {7, 0, 2, kWidth},                // a band
    {9, 30, 14, 7},                   // along the right edge to the bottom
    {5, 3, 0, 4},                     // empty
};

// The samples of `window` from the samples of the whole image.
std::string Cut(const std::string& whole, int channels, const PixelWindow& window) {
    std::string cut;
    for (int64_t y = window.row; y < window.row + window.height; ++y) {
        // One byte a sample, rows without gaps. For the 29-pixel window at row 3, column 5 of a
        // colour image the first piece starts at (3 * 37 + 5) * 3 = 348 and is 87 bytes long. A
        // window of height 0 never enters the loop and gives an empty string.
        cut += whole.substr(static_cast<std::size_t>((y * kWidth + window.column) * channels),
                            static_cast<std::size_t>(window.width * channels));
    }
    return cut;
}

std::string ReadWindow(WindowReader& reader, const PixelWindow& window) {
    const int channels = reader.layout().channels;
    // Rows a few bytes further apart than they are long, to catch a stride taken for the width.
    const int64_t stride = window.width * channels + 3;
    // At least one byte is allocated, so the empty window still passes a pointer to real storage.
    // The fill value makes samples the reader left unwritten differ from most expected ones,
    // instead of passing as black.
    std::string out(static_cast<std::size_t>(std::max<int64_t>(window.height * stride, 1)), '\x55');
    reader.Read(window, reinterpret_cast<uint8_t*>(out.data()), stride);
    std::string packed;
    for (int64_t y = 0; y < window.height; ++y) {
        // Only the samples are kept and the 3 gap bytes after each row are dropped, which makes
        // the result comparable with what Cut returns. A 29-pixel colour window is read with a
        // stride of 90, and 87 bytes of each row are copied.
        packed += out.substr(static_cast<std::size_t>(y * stride),
                             static_cast<std::size_t>(window.width * channels));
    }
    return packed;
}

class WindowRead : public testing::TestWithParam<FormatCase> {};

// The whole-image decoder serves as the reference: its samples, channel count, maximum and notes
// are what the window reader has to reproduce. Only the bits and the access kind are stated by the
// table.
TEST_P(WindowRead, EveryWindowHasTheWholeImageReadersValues) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("image");
    const std::string file = c.file();
    WriteFile(path, file);
    const DecodedImage whole = DecodeImage(path, nullptr);
    const std::string samples = Samples(whole);
    const int channels = whole.colour ? 3 : 1;

    // One kept row is too few for the windows that go back up, while 30 is more than the image's
    // 23 rows. Both settings must give the same pixels, since the option may change the work done
    // but not the result.
    for (int64_t kept : {1, 30}) {
        std::unique_ptr<WindowReader> reader = OpenWindowReader(path, {kept});
        const WindowLayout& layout = reader->layout();
        EXPECT_EQ(layout.width, kWidth);
        EXPECT_EQ(layout.height, kHeight);
        EXPECT_EQ(layout.channels, channels);
        EXPECT_EQ(layout.bits, c.bits);
        EXPECT_EQ(layout.maxValue, whole.raster.maxValue);
        EXPECT_EQ(layout.access, c.access);
        EXPECT_GT(layout.blockWidth, 0);
        EXPECT_GT(layout.blockHeight, 0);
        for (const PixelWindow& window : kWindows) {
            SCOPED_TRACE("window at row " + std::to_string(window.row) + ", column " +
                         std::to_string(window.column) + ", " + std::to_string(window.height) +
                         " x " + std::to_string(window.width) + ", keeping " +
                         std::to_string(kept));
            EXPECT_EQ(ReadWindow(*reader, window), Cut(samples, channels, window));
        }
        // The raster's notes come first and the decoder's own after them, and the vectors are
        // compared in order. The comparison follows all the windows, several of which start again
        // above the last, so a note repeated by a second pass over the file would fail it.
        std::vector<std::string> notes = RasterNotes(whole.raster);
        notes.insert(notes.end(), whole.notes.begin(), whole.notes.end());
        EXPECT_EQ(reader->notes(), notes);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WindowRead, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(WindowRead, EveryPixelAloneInShuffledOrderFromATiledTiff) {
    TempDir dir;
    const std::string path = dir.File("rgb.tif");
    WriteFile(path, EncodeTiff({TiffPage(16, 3, PHOTOMETRIC_RGB, 16, 0)}));
    const std::string samples = Samples(DecodeImage(path, nullptr));
    std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
    for (int i = 0; i < kWidth * kHeight; ++i) {
        // 7919 shares no factor with the 851 pixels, so the multiplication visits each pixel
        // exactly once in a scattered order. The first ones are 0, 260, 520 and 780, which lie in
        // different rows and make the reader jump between tiles.
        const int pixel = static_cast<int>((i * 7919u) % (kWidth * kHeight));
        const PixelWindow window{pixel / kWidth, pixel % kWidth, 1, 1};
        ASSERT_EQ(ReadWindow(*reader, window), Cut(samples, 3, window)) << pixel;
    }
}

// A stream fed through a pipe by a thread of its own, closed when the test ends.
class PipeStream {
  public:
    explicit PipeStream(const std::string& bytes) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        // The bytes are captured by copy, since callers pass temporaries that are gone before the
        // thread ends. A thread is needed at all because a pipe holds a limited amount: writing a
        // larger file from the test's own thread would block before anyone reads.
        feeder_ = std::thread([bytes, end = ends[1]] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                // A write to a pipe may take fewer bytes than offered, so the loop goes on from
                // what was accepted. The descriptor is closed after it, which is what gives the
                // reader its end of file.
                const ssize_t put = ::write(end, bytes.data() + done, bytes.size() - done);
                if (put <= 0) break;
                done += static_cast<std::size_t>(put);
            }
            ::close(end);
        });
        stream_ = ::fdopen(ends[0], "rb");
    }
    ~PipeStream() {
        // The reading end is closed before the join. In the other order a feeder blocked on a full
        // pipe would never finish, because nobody is left to drain it, and the join would wait for
        // ever.
        std::fclose(stream_);
        feeder_.join();
    }
    std::FILE* get() const { return stream_; }

  private:
    std::thread feeder_;
    std::FILE* stream_ = nullptr;
};

// A file written, cut or replaced after the reader opened it is refused at the next window, by
// readers of any window and by those that decode again from the top; a read before the change
// and one after a mere re-read go through.
TEST(WindowRead, AFileChangedSinceItWasOpenedIsRefusedAtTheNextWindow) {
    for (const FormatCase& format : kFormats) {
        for (FileChange change :
             {FileChange::kZeroedInPlace, FileChange::kTruncated, FileChange::kReplacedByRename}) {
            SCOPED_TRACE(std::string(format.name) + ", " + FileChangeName(change));
            TempDir dir;
            const std::string path = dir.File("image");
            WriteFile(path, format.file());
            DateBack(path);
            std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
            const PixelWindow whole = {0, 0, kHeight, kWidth};
            const std::string first = ReadWindow(*reader, whole);
            EXPECT_EQ(ReadWindow(*reader, whole), first);
            ChangeFile(path, change);
            // The pattern of the refusal tests here: ADD_FAILURE is reached only when nothing was
            // thrown, and it records the failure without ending the loop. An exception of another
            // type is not caught and fails the test through googletest.
            try {
                ReadWindow(*reader, whole);
                ADD_FAILURE() << "the changed file was read";
            } catch (const image_error& error) {
                // The same message is expected for all three changes and every format, so a
                // truncated file must be reported as changed and not as a decoding error.
                EXPECT_EQ(error.reason(), path + ": the input changed during the run");
            }
        }
    }
}

TEST(WindowRead, AStreamIsReadForwardWithinItsKeptRows) {
    for (const char* format : {"PNM", "PNG"}) {
        SCOPED_TRACE(format);
        // The `s` suffix makes this a comparison of text. Between two plain character pointers it
        // would compare addresses.
        const std::string file =
            format == "PNM"s ? Pnm("P6", 3, 255) : PngOf(PNG_COLOR_TYPE_RGB, 8);
        std::string samples;
        {
            // A pipe can be consumed only once, so the reference samples come from a stream of
            // their own, which is closed before the second one is opened.
            PipeStream whole(file);
            samples = Samples(DecodeImage(whole.get(), nullptr));
        }
        PipeStream pipe(file);
        std::unique_ptr<WindowReader> reader = OpenWindowReader(pipe.get(), "standard input", {4});
        EXPECT_EQ(reader->layout().access, WindowAccess::kForwardRows);
        // Bands of 6 rows that overlap by 3, as tiles with a halo would.
        for (int64_t row = 0; row + 6 <= kHeight; row += 3) {
            // The windows start at rows 0, 3, 6, 9, 12 and 15. Each needs the last 3 rows of the
            // one before, which the 4 kept rows cover: after rows 0 to 5 the next window starts at
            // row 3. A larger overlap than the kept rows would be refused, as the request for row
            // 0 below is.
            const PixelWindow window{row, 2, 6, 30};
            ASSERT_EQ(ReadWindow(*reader, window), Cut(samples, 3, window)) << row;
        }
        try {
            ReadWindow(*reader, {0, 0, 1, 1});
            ADD_FAILURE() << "a window before the kept rows was read from a stream";
        } catch (const image_error& error) {
            EXPECT_EQ(error.reason(), "standard input: "s + format +
                                          " is read by rows from the top: row 0 is behind the 4 "
                                          "rows kept, and a stream is read only once");
        }
    }
}

// A TIFF's header gives the offset of its directory, which may lie anywhere in the file, so
// reading it means seeking. The refusal has to come from the open itself, before any window is
// asked for.
TEST(WindowRead, ATiffOnAStreamThatCannotSeekIsRefused) {
    PipeStream pipe(EncodeTiff({TiffPage(8, 1, PHOTOMETRIC_MINISBLACK, 0, 5)}));
    try {
        OpenWindowReader(pipe.get(), "standard input");
        ADD_FAILURE() << "no refusal";
    } catch (const image_error& error) {
        EXPECT_EQ(error.reason(),
                  "standard input: TIFF: a stream that cannot seek is not read by windows; give "
                  "it as a file");
    }
}

TEST(WindowRead, AWindowOutsideTheImageIsAnInvalidArgument) {
    TempDir dir;
    const std::string path = dir.File("gray.pgm");
    WriteFile(path, Pnm("P5", 1, 255));
    std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
    uint8_t out[64];
    // In turn: above the first row, starting past the right edge, one row past the bottom, one
    // column past the right edge (1 + 37), a negative height, and a row and height whose sum
    // overflows 64 bits. The last one demands a bounds check that does not simply add the two. The
    // error is the caller's, hence a standard exception and not an image_error.
    for (const PixelWindow& window :
         {PixelWindow{-1, 0, 1, 1}, PixelWindow{0, kWidth, 1, 1}, PixelWindow{kHeight - 1, 0, 2, 1},
          PixelWindow{0, 1, 1, kWidth}, PixelWindow{0, 0, -1, 1},
          PixelWindow{INT64_MAX, 0, INT64_MAX, 1}}) {
        EXPECT_THROW(reader->Read(window, out, 64), std::invalid_argument) << window.row;
    }
}

// Files that are damaged or declare more than they hold: each open or read ends with one
// image_error naming the file, and nothing of the declared size is allocated.
struct HostileCase {
    const char* name;
    std::string (*file)();
    // Null where the wording is not fixed by the test; then only the path prefix and some text
    // after it are required.
    const char* reason;  // after "<path>: "; the open or the read of the first window says it
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// A little-endian TIFF whose first directory claims `width` x `height` 8-bit gray pixels in one
// strip, or one tile of `tileSide`, of 1000 bytes at offset 8: past the end of the file.
std::string TiffDeclaring(uint32_t width, uint32_t height, uint32_t tileSide) {
    auto u16 = [](uint32_t v) {
        return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)};
    };
    // The low half comes first, each half with its low byte first: 2000000000, or 0x77359400,
    // becomes the bytes 00 94 35 77.
    auto u32 = [&](uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    std::vector<std::pair<uint16_t, std::string>> entries;
    // A directory entry is 12 bytes: tag, type, a count of 1 and a 4-byte value field. Type 3 is a
    // 16-bit value, which sits in the first two bytes of that field and is padded with zeros; the
    // other type used here, 4, fills it.
    auto add = [&](uint16_t tag, uint16_t type, uint32_t value) {
        entries.emplace_back(
            tag, u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(value) + u16(0) : u32(value)));
    };
    add(256, 4, width);
    add(257, 4, height);
    add(258, 3, 8);
    add(259, 3, 1);
    add(262, 3, 1);
    if (tileSide > 0) {
        add(322, 4, tileSide);
        add(323, 4, tileSide);
        add(324, 4, 8);
        add(325, 4, 1000);
    } else {
        add(273, 4, 8);
        // As many rows per strip as the image is high, which is what makes it a single strip.
        add(278, 4, height);
        add(279, 4, 1000);
    }
    // TIFF wants its entries in ascending order of tag. The calls above already add them so; the
    // sort keeps the file valid if an entry is added out of order.
    std::sort(entries.begin(), entries.end());
    // The suffix keeps the zero byte of the signature, at which a plain C string would end. The
    // directory follows at offset 8, so the whole file is 8 + 2 + 8 * 12 + 4 = 110 bytes with a
    // strip and 122 with a tile, and the 1000 bytes of pixels it promises cannot be there.
    std::string tiff = "II*\0"s + u32(8) + u16(static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) tiff += entry.second;
    return tiff + u32(0);
}

const HostileCase kHostile[] = {
    {"DamagedDeflateTiles",
     [] {
         const std::string tiff = EncodeTiff(
             {TiffPage(8, 1, PHOTOMETRIC_MINISBLACK, 16, 0, false, COMPRESSION_ADOBE_DEFLATE)});
         // The 8-byte header stays, everything from there to the middle of the file becomes zero,
         // and the second half is untouched. The length does not change, so the damage cannot be
         // noticed from the file's size.
         return tiff.substr(0, 8) + std::string(tiff.size() / 2 - 8, '\0') +
                tiff.substr(tiff.size() / 2);
     },
     nullptr},
    {"HugeStrip", [] { return TiffDeclaring(2000000000, 2000000000, 0); }, nullptr},
    {"TilePastTheEnd", [] { return TiffDeclaring(4096, 4096, 4096); }, nullptr},
    {"TileBomb", [] { return TiffDeclaring(65536, 65536, 65536); },
     "TIFF: reading needs 8193 MiB beside the windows (the decoder's buffers and kept rows), more "
     "than the 1024 MiB allowed"},
    {"TruncatedPng", [] { return PngOf(PNG_COLOR_TYPE_RGB, 8).substr(0, 150); },
     "PNG: the file ends inside the image"},
    {"InterlacedPng",
     [] {
         PngFixture png;
         png.width = 4;
         png.height = 4;
         png.colourType = PNG_COLOR_TYPE_GRAY;
         png.interlaced = true;
         png.rows.assign(4, std::string(4, 'a'));
         return EncodePng(png);
     },
     "PNG: an interlaced image is not read by rows, since its rows are complete only after the "
     "last pass over the whole image; save it without interlacing"},
    {"TruncatedJpeg", [] { return JpegOf(3, false).substr(0, 400); }, nullptr},
    {"PlainPnmEndsEarly", [] { return Pnm("P2", 1, 255).substr(0, 200); }, nullptr},
    {"Empty", [] { return ""s; }, "the file is empty"},
};

class WindowReadHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(WindowReadHostile, EndsWithOneErrorNamingTheFile) {
    const HostileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("hostile");
    WriteFile(path, c.file());
    std::string reason;
    try {
        std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
        const WindowLayout& layout = reader->layout();
        // The top left corner, then the last row, where the declared size puts data the file
        // does not have.
        const int64_t width = std::min<int64_t>(layout.width, 64);
        std::vector<uint8_t> out(static_cast<std::size_t>(16 * width * layout.channels));
        const int64_t stride = width * layout.channels;
        reader->Read({0, 0, std::min<int64_t>(layout.height, 16), width}, out.data(), stride);
        reader->Read({layout.height - 1, 0, 1, width}, out.data(), stride);
        ADD_FAILURE() << "read without an error";
    } catch (const image_error& error) {
        reason = error.reason();
    }
    // An rfind that may only match at position 0 is a test for a prefix. If nothing was thrown the
    // reason is still empty, and the test stops here as well.
    ASSERT_EQ(reason.rfind(path + ": ", 0), 0u) << reason;
    EXPECT_GT(reason.size(), path.size() + 2);
    if (c.reason != nullptr) {
        EXPECT_EQ(reason, path + ": " + c.reason);
    }
    // Nothing of the declared size was held: the test process stays small.
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports the peak in KiB, so the limit is 1 GiB. The peak belongs to the whole process
    // and never falls, which means that memory used by tests run earlier in the same process
    // counts too.
    EXPECT_LT(usage.ru_maxrss, 1L << 20) << "KiB";
}

INSTANTIATE_TEST_SUITE_P(Files, WindowReadHostile, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(WindowRead, ATileBombIsAnnouncedInTheLayoutBeforeAnythingIsAllocated) {
    TempDir dir;
    const std::string path = dir.File("bomb.tif");
    WriteFile(path, TiffDeclaring(65536, 65536, 65536));
    WindowReaderOptions options;
    // With the default limit this file is refused at the open, as the TileBomb case shows. Lifting
    // the limit lets the open succeed, so that the announced cost can be read; no window is
    // requested, since that would start the decoding.
    options.mostDecoderBytes = INT64_MAX;
    std::unique_ptr<WindowReader> reader = OpenWindowReader(path, options);
    // One 65536 x 65536 tile of 8-bit gray: 4 GiB to decode, known from the header alone.
    EXPECT_GE(reader->layout().decoderBytes, int64_t{65536} * 65536);
    EXPECT_EQ(reader->layout().blockWidth, 65536);
}

// The labels of a w x h map: every value of a range that needs `bits` bits, and a few negative
// ones where asked.
std::vector<int32_t> Labels(int64_t width, int64_t height, bool negative) {
    std::vector<int32_t> labels;
    for (int64_t i = 0; i < width * height; ++i) {
        // The index is 64 bits wide, so the product does not wrap, and the remainder lies between
        // 0 and 2147483646, within int32 and never negative. Index 1 gives 2654435761 - 2147483647
        // = 506952114.
        labels.push_back(static_cast<int32_t>((i * 2654435761u) % 2147483647u));
    }
    // One negative label in the middle shows whether the sign survives. The test for emptiness is
    // needed for the 0 x 0 map, which has no element to replace.
    if (negative && !labels.empty()) labels[labels.size() / 2] = -7;
    return labels;
}

TEST(NpyLabelWriter, RowBandsGiveTheWholeMapWritersBytes) {
    TempDir dir;
    for (const std::pair<int, int>& sides : {std::pair<int, int>{37, 23}, {1, 9}, {9, 1}, {0, 0}}) {
        const int width = sides.first;
        const int height = sides.second;
        const std::vector<int32_t> labels = Labels(width, height, true);
        const std::string whole = WrittenThroughFile(dir.File("whole.npy"), [&](std::FILE* out) {
            WriteNpyLabels(labels.data(), width, height, out);
        });
        const std::string path = dir.File("rows.npy");
        NpyLabelWriter writer(path, width, height, NpyType::kInt32);
        // Bands of 1, 2, 3, ... rows.
        for (int64_t row = 0, band = 1; row < height; row += band, ++band) {
            // The last band is cut to the rows left. For 23 rows the bands are 1, 2, 3, 4, 5 and 6
            // rows, 21 together, and then 2 instead of 7. The 0 x 0 map writes no band at all, and
            // Finish alone must produce the file.
            const int64_t rows = std::min<int64_t>(band, height - row);
            writer.WriteRows(labels.data() + row * width, rows, width);
        }
        writer.Finish();
        EXPECT_EQ(ReadFile(path), whole) << width << " x " << height;
    }
}

TEST(NpyLabelWriter, AnInt64MapHoldsLabelsBeyondInt32) {
    TempDir dir;
    const std::string path = dir.File("wide.npy");
    const std::vector<int64_t> labels = {0, 1, int64_t{1} << 40, -(int64_t{1} << 35), 5, 6};
    NpyLabelWriter writer(path, 3, 2, NpyType::kInt64);
    writer.WriteRows(labels.data(), 2, 3);
    writer.Finish();
    const std::string header = NpyArrayHeader(3, 2, NpyType::kInt64);
    // The shape names the rows first, so a width of 3 and a height of 2 appear as (2, 3).
    EXPECT_NE(header.find("'descr': '<i8', 'fortran_order': False, 'shape': (2, 3), }"),
              std::string::npos);
    // The format wants the array data aligned to 64 bytes, which the padding of the header
    // provides.
    EXPECT_EQ(header.size() % 64, 0u);
    std::string expected = header;
    for (int64_t label : labels) {
        for (int i = 0; i < 8; ++i) {
            // Builds the little-endian bytes by shifting, whatever the machine's own order. The
            // cast to unsigned keeps the two's complement pattern of negative labels: -(2^35)
            // becomes 00 00 00 00 F8 FF FF FF.
            expected += static_cast<char>(static_cast<uint64_t>(label) >> (8 * i));
        }
    }
    EXPECT_EQ(ReadFile(path), expected);
    // Sides past 2^31 are written as they are.
    EXPECT_NE(NpyArrayHeader(int64_t{3} << 31, 5, NpyType::kInt32).find("(5, 6442450944)"),
              std::string::npos);
}

// What a failed or abandoned writer leaves: the destination as it was, and no other file.
void ExpectOnlyTheOldFile(const TempDir& dir, const std::string& path, const std::string& old) {
    EXPECT_EQ(ReadFile(path), old);
    int files = 0;
    // Counting every entry of the directory also catches a temporary file left behind. It requires
    // that the test put nothing but `path` there, and that the writer has been destroyed first,
    // which is why the callers confine each writer to a block.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        EXPECT_EQ(entry.path().string(), path);
    }
    EXPECT_EQ(files, 1);
}

TEST(NpyLabelWriter, RefusalsLeaveTheDestinationAsItWas) {
    TempDir dir;
    const std::string path = dir.File("labels.npy");
    WriteFile(path, "old");
    const std::vector<int64_t> wide = {1, int64_t{1} << 33};
    const std::vector<int32_t> rows(8, 1);
    {
        NpyLabelWriter writer(path, 2, 1, NpyType::kInt32);
        try {
            writer.WriteRows(wide.data(), 1, 2);
            ADD_FAILURE() << "no refusal";
        } catch (const write_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      path +
                          ": label 8589934592 at row 0, column 1 does not fit int32: write an "
                          "int64 map");
        }
    }
    ExpectOnlyTheOldFile(dir, path, "old");
    {
        NpyLabelWriter writer(path, 2, 3, NpyType::kInt32);
        writer.WriteRows(rows.data(), 2, 2);
        // Two rows are in and only one more fits, so a second pair is refused. Finish then still
        // speaks of 2 of 3 rows: a refused call must not count any of its rows.
        EXPECT_THROW(writer.WriteRows(rows.data(), 2, 2), write_error);
        try {
            writer.Finish();
            ADD_FAILURE() << "no refusal";
        } catch (const write_error& error) {
            EXPECT_EQ(std::string(error.what()), path + ": only 2 of 3 rows were written");
        }
    }
    ExpectOnlyTheOldFile(dir, path, "old");
}

TEST(PngRowWriter, RowBandsGiveTheWholeImageWritersBytes) {
    TempDir dir;
    for (const auto& [width, height] : {std::pair<int, int>{37, 23}, {1, 9}, {9, 1}}) {
        ImageRgb image(width, height);
        for (int64_t i = 0; i < int64_t{width} * height * 3; ++i) {
            image.data[i] = static_cast<uint8_t>(i * 7 % 251);
        }
        const std::string whole = WrittenThroughFile(dir.File("whole.png"),
                                                     [&](std::FILE* out) { WritePng(image, out); });
        const std::string path = dir.File("rows.png");
        PngRowWriter writer(path, width, height, 3);
        for (int64_t row = 0; row < height; row += 4) {
            // Bands of 4 rows, the last one shorter: 23 rows are written as five bands of 4 and
            // one of 3. Where the bands end must not be visible in the compressed bytes.
            writer.WriteRows(image.rows[row], std::min<int64_t>(4, height - row), width * 3);
        }
        writer.Finish();
        EXPECT_EQ(ReadFile(path), whole) << width << " x " << height;
    }
}

TEST(PngRowWriter, AGrayPictureReadsBackAndMissingRowsAreRefused) {
    TempDir dir;
    const std::string path = dir.File("gray.png");
    std::string gray;
    for (int i = 0; i < kWidth * kHeight; ++i) gray += static_cast<char>(i * 13);
    {
        PngRowWriter writer(path, kWidth, kHeight, 1);
        writer.WriteRows(reinterpret_cast<const uint8_t*>(gray.data()), kHeight, kWidth);
        writer.Finish();
    }
    const DecodedImage back = DecodeImage(path, nullptr);
    EXPECT_FALSE(back.colour);
    EXPECT_EQ(Samples(back), gray);

    // Replaces the finished picture with a known text, so that the refusal below can be told from
    // a writer that touched the destination.
    WriteFile(path, "old");
    {
        PngRowWriter writer(path, kWidth, kHeight, 1);
        writer.WriteRows(reinterpret_cast<const uint8_t*>(gray.data()), 3, kWidth);
        EXPECT_THROW(writer.Finish(), write_error);
    }
    ExpectOnlyTheOldFile(dir, path, "old");
}

// Window orders the tiled writer is given: row by row, and backwards column by column.
std::vector<PixelWindow> TileWindows(int64_t width, int64_t height, int64_t side,
                                     int64_t tilesAWindow, bool backwards) {
    std::vector<PixelWindow> windows;
    // Windows are whole tiles except at the right and bottom edges, where they are cut to the
    // image, the only place the writer permits it. For 37 x 23 and two 16-pixel tiles a window,
    // the step is 32 and there are two windows, 32 and 5 columns wide and both 23 rows high.
    const int64_t step = side * tilesAWindow;
    for (int64_t row = 0; row < height; row += step) {
        for (int64_t column = 0; column < width; column += step) {
            windows.push_back(
                {row, column, std::min(step, height - row), std::min(step, width - column)});
        }
    }
    // The corner at the bottom right then comes first, so the writer meets its partial tiles
    // before any full one.
    if (backwards) std::reverse(windows.begin(), windows.end());
    return windows;
}

// Writes `samples` (width x height pixels of `content`) to a tiled TIFF at `path` with 16-pixel
// tiles, in the windows TileWindows gives.
void WriteTiled(const std::string& path, const std::string& samples, int64_t width, int64_t height,
                TiffContent content, int64_t tilesAWindow, bool backwards) {
    const int channels = content == TiffContent::kRgb ? 3 : 1;
    TiledTiffWriter writer(path, width, height, content, 16);
    for (const PixelWindow& window : TileWindows(width, height, 16, tilesAWindow, backwards)) {
        // The pointer goes to the window's first sample inside the full picture and the stride is
        // the full picture's row, so nothing is copied out beforehand. A stride of the window's
        // width would shear all windows narrower than the image.
        writer.Write(window,
                     reinterpret_cast<const uint8_t*>(samples.data()) +
                         (window.row * width + window.column) * channels,
                     width * channels);
    }
    writer.Finish();
}

TEST(TiledTiffWriter, PicturesInAnyWindowOrderReadBackAsWritten) {
    TempDir dir;
    for (const std::pair<int64_t, int64_t>& sides :
         {std::pair<int64_t, int64_t>{37, 23}, {1, 40}, {40, 1}, {32, 16}}) {
        const int64_t width = sides.first;
        const int64_t height = sides.second;
        for (TiffContent content : {TiffContent::kRgb, TiffContent::kGray}) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
            const int channels = content == TiffContent::kRgb ? 3 : 1;
            std::string samples;
            for (int64_t i = 0; i < width * height * channels; ++i) {
                samples += static_cast<char>(i * 29 % 256);
            }
            for (bool backwards : {false, true}) {
                const std::string path = dir.File(backwards ? "b.tif" : "a.tif");
                // Forwards with two tiles a side in a window, so that one call fills several
                // tiles, and backwards with one. The sizes include a picture narrower than a tile
                // and one made of whole tiles only.
                WriteTiled(path, samples, width, height, content, backwards ? 1 : 2, backwards);
                const DecodedImage back = DecodeImage(path, nullptr);
                EXPECT_EQ(back.colour, content == TiffContent::kRgb);
                EXPECT_EQ(Samples(back), samples);
                std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
                EXPECT_EQ(reader->layout().blockWidth, 16);
                EXPECT_EQ(ReadWindow(*reader, {0, 0, height, width}), samples);
            }
            // Written in the same order, a file is the same bytes every time.
            WriteTiled(dir.File("c.tif"), samples, width, height, content, 2, false);
            EXPECT_EQ(ReadFile(dir.File("c.tif")), ReadFile(dir.File("a.tif")));
        }
    }
}

TEST(TiledTiffWriter, LabelMapsHoldThirtyTwoUnsignedBits) {
    TempDir dir;
    const int64_t width = 37;
    const int64_t height = 23;
    std::vector<int64_t> labels;
    for (int64_t i = 0; i < width * height; ++i) {
        labels.push_back(static_cast<int64_t>((i * 2654435761u) % 4294967296u));
    }
    // The largest value of 32 unsigned bits, which would read back as -1 if it were handled as a
    // signed number anywhere on the way.
    labels[5] = 4294967295;
    const std::string path = dir.File("labels.tif");
    TiledTiffWriter writer(path, width, height, TiffContent::kLabels32, 16);
    for (const PixelWindow& window : TileWindows(width, height, 16, 1, true)) {
        // The stride counts labels and not bytes: it is `width` here, although each label takes 8
        // bytes in memory.
        writer.Write(window, labels.data() + window.row * width + window.column, width);
    }
    writer.Finish();
    int bits = 0;
    const std::vector<uint32_t> back = DecodeTiffGray(ReadFile(path), &bits);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(std::vector<int64_t>(back.begin(), back.end()), labels);

    // The same map from int32 labels, as the whole-map writer's values.
    const std::vector<int32_t> small = Labels(width, height, false);
    TiledTiffWriter narrow(path, width, height, TiffContent::kLabels32, 32);
    for (const PixelWindow& window : TileWindows(width, height, 32, 1, false)) {
        narrow.Write(window, small.data() + window.row * width + window.column, width);
    }
    narrow.Finish();
    const std::vector<uint32_t> narrowBack = DecodeTiffGray(ReadFile(path), &bits);
    EXPECT_EQ(std::vector<int32_t>(narrowBack.begin(), narrowBack.end()), small);
}

TEST(TiledTiffWriter, RefusalsLeaveTheDestinationAsItWas) {
    TempDir dir;
    const std::string path = dir.File("out.tif");
    WriteFile(path, "old");
    const std::vector<uint8_t> samples(40 * 40 * 3, 9);
    const std::vector<int32_t> negative(40 * 40, -1);
    struct Refusal {
        PixelWindow window;
        const char* reason;
    };
    // In turn: a column that is no multiple of 16, a height of 20 that neither ends on a tile nor
    // at the image's edge, and rows that reach 41 in a 40-row image. In the last one the 8 columns
    // are allowed, because 32 + 8 is exactly the edge.
    const Refusal refusals[] = {
        {{0, 8, 16, 16},
         "rows 0 + 16, columns 8 + 16 are not whole 16 x 16 tiles of the 40x40 image"},
        {{0, 0, 20, 16},
         "rows 0 + 20, columns 0 + 16 are not whole 16 x 16 tiles of the 40x40 image"},
        {{32, 32, 9, 8},
         "rows 32 + 9, columns 32 + 8 are not whole 16 x 16 tiles of the 40x40 image"},
    };
    for (const Refusal& refusal : refusals) {
        TiledTiffWriter writer(path, 40, 40, TiffContent::kRgb, 16);
        try {
            writer.Write(refusal.window, samples.data(), 40 * 3);
            ADD_FAILURE() << refusal.reason;
        } catch (const write_error& error) {
            EXPECT_EQ(std::string(error.what()), path + ": " + refusal.reason);
        }
    }
    ExpectOnlyTheOldFile(dir, path, "old");
    {
        TiledTiffWriter writer(path, 40, 40, TiffContent::kRgb, 16);
        // Covers the tiles at columns 0 and 16 in one call. Writing column 16 again is then a
        // duplicate, and Finish names the first gap, the tile at column 32, which shows that the
        // refused call did not spoil the record of written tiles.
        writer.Write({0, 0, 16, 32}, samples.data(), 40 * 3);
        try {
            writer.Write({0, 16, 16, 16}, samples.data(), 40 * 3);
            ADD_FAILURE() << "a tile written twice";
        } catch (const write_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      path + ": the tile at row 0, column 16 was written before");
        }
        try {
            writer.Finish();
            ADD_FAILURE() << "a tile missing";
        } catch (const write_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      path + ": the tile at row 0, column 32 was never written");
        }
    }
    ExpectOnlyTheOldFile(dir, path, "old");
    {
        TiledTiffWriter writer(path, 40, 40, TiffContent::kLabels32, 16);
        try {
            writer.Write({16, 16, 16, 16}, negative.data(), 40);
            ADD_FAILURE() << "a negative label";
        } catch (const write_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      path + ": label -1 at row 16, column 16 does not fit 32 unsigned bits");
        }
        EXPECT_THROW(writer.Write({0, 0, 16, 16}, samples.data(), 40 * 3), write_error);
    }
    ExpectOnlyTheOldFile(dir, path, "old");
    // TIFF demands tile sides that are multiples of 16, so 24 is the caller's mistake and reported
    // as an invalid argument, while an image without columns is a write_error. Both are refused in
    // the constructor.
    EXPECT_THROW(TiledTiffWriter(path, 40, 40, TiffContent::kRgb, 24), std::invalid_argument);
    EXPECT_THROW(TiledTiffWriter(path, 0, 40, TiffContent::kRgb, 16), write_error);
}

TEST(TiledTiffWriter, APipeIsRefused) {
    TempDir dir;
    const std::string fifo = dir.File("fifo.tif");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader holds the other end, so that opening the pipe for writing does not wait.
    std::FILE* reader = std::fopen(fifo.c_str(), "rb+");
    ASSERT_NE(reader, nullptr);
    try {
        TiledTiffWriter writer(fifo, 40, 40, TiffContent::kGray, 16);
        ADD_FAILURE() << "no refusal";
    } catch (const write_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  fifo + ": a tiled TIFF is written to a file that can seek, not to a pipe");
    }
    std::fclose(reader);
}

// The peak resident memory of `work` run in a child process beyond what the child began with, in
// KiB; -1 when the child failed.
template <typename Work>
long ChildPeakGrowthKib(Work work) {
    // The result travels through a pipe, since the child has its own copy of all memory. A child
    // is used because a process's peak never falls: in the test process an earlier, higher peak
    // would hide the growth.
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        struct rusage before = {};
        ::getrusage(RUSAGE_SELF, &before);
        const bool ok = work();
        struct rusage after = {};
        ::getrusage(RUSAGE_SELF, &after);
        const long growth = ok ? after.ru_maxrss - before.ru_maxrss : -1;
        // The child leaves with _exit, which runs no exit handlers and does not flush output
        // buffers copied from the parent. Failures recorded by googletest inside `work` would be
        // lost with it, so `work` has to report through its return value.
        if (::write(ends[1], &growth, sizeof growth) != sizeof growth) ::_exit(2);
        ::_exit(0);
    }
    ::close(ends[1]);
    long growth = -1;
    // A child that dies before writing leaves the pipe at its end, and the read returns 0 instead
    // of blocking. That holds only because the parent has closed its own writing end first.
    if (::read(ends[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return growth;
}

TEST(WindowRead, ALargeTiledTiffIsReadBandByBandInSmallMemory) {
    constexpr int64_t kSide = 8192;
    constexpr int64_t kTile = 256;
    TempDir dir;
    const std::string path = dir.File("large.tif");
    auto value = [](int64_t y, int64_t x) {
        // The first part repeats every 256 rows, exactly the height of a band, so on its own it
        // would make all bands identical and hide a reader that returns the wrong one. The term y
        // >> 5 grows by 8 from one band to the next and tells the 32 bands apart.
        return static_cast<uint8_t>((x * 3 + y * 5) ^ (y >> 5));
    };
    {
        TiledTiffWriter writer(path, kSide, kSide, TiffContent::kGray, kTile);
        std::vector<uint8_t> band(static_cast<std::size_t>(kTile * kSide));
        for (int64_t row = 0; row < kSide; row += kTile) {
            for (int64_t y = 0; y < kTile; ++y) {
                for (int64_t x = 0; x < kSide; ++x) band[y * kSide + x] = value(row + y, x);
            }
            writer.Write({row, 0, kTile, kSide}, band.data(), kSide);
        }
        writer.Finish();
    }
    // The 64 MiB image read in bands of one tile row, 2 MiB each.
    const long growth = ChildPeakGrowthKib([&] {
        std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
        std::vector<uint8_t> band(static_cast<std::size_t>(kTile * kSide));
        bool same = true;
        for (int64_t row = 0; row < kSide; row += kTile) {
            reader->Read({row, 0, kTile, kSide}, band.data(), kSide);
            // Whole bands are read but only a sample is compared, 7 rows and 745 columns of each.
            // The steps of 37 and 11 share no factor with the tile side, so the columns checked
            // fall at varying places within the tiles.
            for (int64_t y = 0; y < kTile; y += 37) {
                for (int64_t x = 0; x < kSide; x += 11) {
                    same = same && band[y * kSide + x] == value(row + y, x);
                }
            }
        }
        return same;
    });
    ASSERT_GE(growth, 0) << "the child's pixels differ or it failed";
    // The band (2 MiB), one tile and libtiff's buffers and tables: far below the image's 64 MiB.
    EXPECT_LT(growth, 16 * 1024) << "KiB";
    RecordProperty("peak_growth_kib", std::to_string(growth));
}

}  // namespace
}  // namespace tarvel
