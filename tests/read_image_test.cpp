/*
 * Checks DecodeImage on intact pictures, read by path or from standard input, and on damaged or
 * oversized ones. The tests pass it AdmitLikeTheProgram, a callback that judges the header and
 * throws image_error to refuse a picture. Intact files must give the right format, colour and
 * samples. Hostile files are built in memory from small fixtures, one test instance per file, and
 * must end in an image_error whose reason begins as listed.
 */
#include "image/read_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/budget/run_budget.h"
#include "image/image_error.h"
#include "image/ppm.h"
#include "tests/codec_support.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

using namespace std::string_literals;

std::string Rose() { return ReadFile(std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm"); }

// What the program admits, with a fixed memory budget in place of the machine's.
constexpr int64_t kBudgetBytes = int64_t{1} << 30;

// The order of the two checks decides which reason is reported. A size that is unsupported is
// refused as such, even if it would also exceed the memory budget.
void AdmitLikeTheProgram(const ImageHeader& header) {
    std::string unsupported = UnsupportedSizeReason(header.width, header.height);
    if (!unsupported.empty()) throw image_error(unsupported);
    // The decoder's own memory is added to the segmentation's estimate, since a header can ask for
    // a costly decoder as well as a large picture.
    int64_t needed = EstimateRunBytes(header.width, header.height, header.colour, true, 0.5f) +
                     header.decoderBytes;
    // A need of exactly 1 GiB is admitted. The message rounds down to whole MiB, so a need of one
    // byte more is refused with "needs 1024 MiB".
    if (needed > kBudgetBytes) {
        throw image_error("not enough memory: a " + std::to_string(header.width) + "x" +
                          std::to_string(header.height) + " image needs " +
                          std::to_string(needed >> 20) + " MiB");
    }
}

TEST(DecodeImage, RecognisesEachFormatByItsContentNotItsName) {
    struct Case {
        std::string bytes;
        ImageFormat format;
        bool colour;
    };
    // The PGM that starts with a comment shows that the first two bytes alone cannot settle the
    // format: its P2 comes only after the comment line. The rest declares one pixel, with maximum
    // 9 and value 9.
    const Case cases[] = {{FixtureFile("rose.png"), ImageFormat::kPng, true},
                          {FixtureFile("rose.jpg"), ImageFormat::kJpeg, true},
                          {FixtureFile("rose_gray.jpg"), ImageFormat::kJpeg, false},
                          {FixtureFile("rose_gray_jpeg.pgm"), ImageFormat::kPnm, false},
                          {"# a comment first\nP2 1 1 9 9", ImageFormat::kPnm, false},
                          {Rose(), ImageFormat::kPnm, true}};
    TempDir dir;
    for (const Case& c : cases) {
        // Every case is written under the same .ppm name, so a decoder that went by the extension
        // would get the PNG and JPEG cases wrong.
        WriteFile(dir.File("photo.ppm"), c.bytes);
        DecodedImage image = DecodeImage(dir.File("photo.ppm"), AdmitLikeTheProgram);
        EXPECT_EQ(image.format, c.format) << c.bytes.substr(0, 4);
        EXPECT_EQ(image.colour, c.colour) << c.bytes.substr(0, 4);
    }
}

TEST(DecodeImage, BinaryPpmGivesWhatTheNineArgumentReaderGives) {
    TempDir dir;
    WriteFile(dir.File("rose.ppm"), Rose());
    // LoadPpm hands back a raw pointer, and the unique_ptr takes over deleting it.
    std::unique_ptr<ImageRgb> expected(LoadPpm(dir.File("rose.ppm")));
    DecodedImage image = DecodeImage(dir.File("rose.ppm"), AdmitLikeTheProgram);
    ASSERT_TRUE(image.colour);
    EXPECT_EQ(Samples(image), std::string(reinterpret_cast<const char*>(expected->data),
                                          static_cast<std::size_t>(70 * 46 * 3)));
    // The count must be 70 * 46 * 3 = 9660, the whole raster at one byte a sample.
    EXPECT_EQ(image.raster.read, 70 * 46 * 3);
}

TEST(DecodeImage, ReportsFilesThatCannotBeOpenedWithTheSystemsReason) {
    TempDir dir;
    // On Linux a directory can be opened for reading and fails only when it is read, yet the
    // reason expected for it still begins with "cannot open".
    const std::pair<std::string, const char*> cases[] = {
        {dir.File("missing.png"), "cannot open: No such file or directory"},
        {dir.path().string(), "cannot open: Is a directory"}};
    for (const auto& [path, reason] : cases) {
        try {
            DecodeImage(path, AdmitLikeTheProgram);
            ADD_FAILURE() << path << " was read";
        } catch (const image_error& error) {
            EXPECT_EQ(error.reason(), reason) << path;
        }
    }
}

// Reads standard input, `file`, in a child process; exits 0 when the image is the 70 x 46 rose
// in colour.
[[noreturn]] void ReadRoseFromStandardInput(const std::string& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    // Descriptor 0 is replaced before anything is read through `stdin`, so no earlier input is
    // left in its buffer. Status 2 marks a failed setup, apart from 1 for a wrong picture.
    if (!in || ::dup2(::fileno(in), STDIN_FILENO) < 0) std::_Exit(2);
    DecodedImage image = DecodeImage(stdin, AdmitLikeTheProgram);
    std::_Exit(image.colour && image.width() == 70 && image.height() == 46 ? 0 : 1);
}

TEST(DecodeImage, ReadsEveryFormatFromStandardInput) {
    TempDir dir;
    for (const char* name : {"rose.png", "rose.jpg"}) {
        WriteFile(dir.File("input"), FixtureFile(name));
        // EXPECT_EXIT runs the reader in a child process, so redirecting standard input and
        // leaving through _Exit do not touch the test runner.
        EXPECT_EXIT(ReadRoseFromStandardInput(dir.File("input")), ::testing::ExitedWithCode(0), "")
            << name;
    }
}

struct HostileFile {
    const char* name;
    std::string (*bytes)();  // made when the case runs, not when every test starts
    const char* reason;      // the reason's beginning
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostileFile. Without it a failing case would be printed as raw bytes.
void PrintTo(const HostileFile& c, std::ostream* os) { *os << c.name; }

std::string Half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// A zlib stream's first two bytes, read as one number, must be a multiple of 31. For a stream
// starting 0x78 0x9c that is 30876 = 31 * 996; the flip makes it 0x2d 0x9c, 11676, which leaves
// 20.
void FlipFirstByte(std::string& data) { data[0] = static_cast<char>(data[0] ^ 0x55); }
// IHDR begins with the width and height, 32 bits each, most significant byte first.
void Declare100000Square(std::string& data) {
    // 0x000186a0 is 100000. The `s` suffix matters: the text starts with a zero byte, at which a
    // plain C string would end.
    data.replace(0, 8, "\x00\x01\x86\xa0\x00\x01\x86\xa0"s);
}
// PNG allows lengths up to 2^31 - 1 and this is 2^31, so the reason expected is the PNG library's
// own and not the size check's.
void DeclareWidthBeyond31Bits(std::string& data) { data.replace(0, 4, "\x80\x00\x00\x00"s); }

// IEND carries no data, so it takes 12 bytes: length, type and CRC of 4 each. This holds only when
// IEND is the very end of the file. The image data stay complete, and the file must still be
// refused.
std::string WithoutIend(const std::string& png) { return png.substr(0, png.size() - 12); }

class ReadHostileFile : public ::testing::TestWithParam<HostileFile> {};

TEST_P(ReadHostileFile, IsRefusedWithOneReason) {
    const HostileFile& c = GetParam();
    try {
        DecodedImage image = ReadBytes(DecodeImage, c.bytes(), AdmitLikeTheProgram);
        FAIL() << "read a " << image.width() << "x" << image.height() << " image";
    } catch (const image_error& error) {
        // rfind from position 0 can match only at the start, so this is a prefix test. It leaves
        // open the MiB figure after "a 4000x4000 image", and for "PNG: " whatever the library says
        // next. Another type of exception is not caught here and fails the test.
        EXPECT_EQ(error.reason().rfind(c.reason, 0), 0u) << error.reason();
    }
}

// Sizes are chosen for the check they should meet: 20000x20000 has to pass the size check and fail
// on memory, while 50000x50000 stops at the size check. The 4000x4000 case needs an estimate above
// 2^30 / 16000000, about 67 bytes a pixel, so raising kBudgetBytes could let it through. Each name
// becomes part of a test name and must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadHostileFile,
    ::testing::Values(
        HostileFile{"Empty", [] { return ""s; }, "the file is empty"},
        HostileFile{"OtherFormat", [] { return "GIF89a\x01\x00\x01\x00"s; },
                    "not an image tarvel reads"},
        HostileFile{"PngTruncated", [] { return Half(FixtureFile("rose.png")); },
                    "PNG: the file ends inside the image"},
        HostileFile{"PngCutInsideTheSignature", [] { return FixtureFile("rose.png").substr(0, 5); },
                    "PNG: the file ends inside the image"},
        HostileFile{"PngWithoutItsEnd", [] { return WithoutIend(FixtureFile("rose.png")); },
                    "PNG: the file ends inside the image"},
        HostileFile{"PngWrongCrcOfTheData",
                    [] { return EditPngChunk(FixtureFile("rose.png"), "IDAT", nullptr, true); },
                    "PNG: IDAT: CRC error"},
        HostileFile{"PngWrongCrcOfTheHeader",
                    [] { return EditPngChunk(FixtureFile("rose.png"), "IHDR", nullptr, true); },
                    "PNG: IHDR: CRC error"},
        HostileFile{"PngDamagedDataStream",
                    [] { return EditPngChunk(FixtureFile("rose.png"), "IDAT", FlipFirstByte); },
                    "PNG: IDAT: incorrect header check"},
        HostileFile{
            "PngHugeDeclaredSize",
            [] { return EditPngChunk(FixtureFile("rose.png"), "IHDR", Declare100000Square); },
            "unsupported image size 100000x100000"},
        HostileFile{
            "PngWidthBeyond31Bits",
            [] { return EditPngChunk(FixtureFile("rose.png"), "IHDR", DeclareWidthBeyond31Bits); },
            "PNG: PNG unsigned integer out of range"},
        // About 16 KB that inflate to 16 MB of zeros: refused by the memory estimate before any
        // of it is inflated.
        HostileFile{"PngDecompressionBomb", [] { return ZeroPng(4000, 4000); },
                    "not enough memory: a 4000x4000 image"},
        HostileFile{"PngGarbageAfterTheSignature",
                    [] { return "\x89PNG\r\n\x1a\nthis is no chunk"s; }, "PNG: "},
        HostileFile{"PngSignatureDamaged",
                    [] { return "\x89PNG\n\x1a\n\r" + FixtureFile("rose.png").substr(8); },
                    "PNG: "},
        HostileFile{"JpegTruncated", [] { return Half(FixtureFile("rose.jpg")); },
                    "JPEG: Premature end of JPEG file"},
        HostileFile{"JpegProgressiveTruncated",
                    [] { return Half(FixtureFile("rose_progressive.jpg")); },
                    "JPEG: Premature end of JPEG file"},
        HostileFile{"JpegGarbageAfterTheStartMarker", [] { return "\xff\xd8this is no marker"s; },
                    "JPEG: "},
        HostileFile{"JpegOnlyTheStartMarker", [] { return "\xff\xd8"s; }, "JPEG: "},
        HostileFile{"JpegHugeDeclaredSize",
                    [] { return WithJpegSize(FixtureFile("rose.jpg"), 65000, 65000); },
                    "unsupported image size 65000x65000"},
        HostileFile{"JpegProgressiveBomb",
                    [] { return WithJpegSize(FixtureFile("rose_progressive.jpg"), 20000, 20000); },
                    "not enough memory: a 20000x20000 image"},
        HostileFile{"JpegZeroHeight", [] { return WithJpegSize(FixtureFile("rose.jpg"), 70, 0); },
                    "JPEG: "},
        HostileFile{"JpegOfMoreThan1000Scans",
                    [] { return EncodeJpegOfManyScans(8, 8, std::string(8 * 8 * 3, '\x60')); },
                    "JPEG: more than 1000 scans"},
        HostileFile{"PnmHugeDeclaredSize", [] { return "P6 50000 50000 255\n"s; },
                    "unsupported image size 50000x50000"}),
    [](const ::testing::TestParamInfo<HostileFile>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvel
