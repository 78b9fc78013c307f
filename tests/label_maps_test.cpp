// The label map encoders: their exact bytes, their names and the 16-bit limit.
#include "render/label_maps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {
namespace {

using namespace std::string_literals;

// A unique_ptr calls its deleter for a non-null pointer alone, so a failed tmpfile() never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// What `write` puts into a stream.
template <typename Write>
std::string Written(Write write) {
    // tmpfile() opens for update, so the one stream can be written and then read back, and its
    // file goes away when it is closed.
    std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    write(file.get());
    std::fflush(file.get());
    std::string bytes;
    std::rewind(file.get());
    // `c` is an int so that a 0xff byte of the data, 255, stays distinct from EOF; as a char it
    // could end the loop early.
    for (int c; (c = std::fgetc(file.get())) != EOF;) bytes += static_cast<char>(c);
    return bytes;
}

TEST(LabelMaps, NpyHeaderIsTheOneNumPyWrites) {
    // numpy.save of a (3, 4) int32 array.
    const std::string dictionary = "{'descr': '<i4', 'fortran_order': False, 'shape': (3, 4), }";
    // Ten bytes come before the dictionary: six of magic, two of version and the length, low byte
    // first. The length 0x76 is 118, so the whole header is 10 + 118 = 128 bytes, a multiple of
    // 64. Spaces fill the dictionary to 117 bytes and the newline is the last. The `s` suffix
    // keeps the NULs that would end a plain literal.
    const std::string expected = "\x93NUMPY\x01\x00\x76\x00"s + dictionary +
                                 std::string(118 - dictionary.size() - 1, ' ') + "\n";
    // The arguments are width, then height, while the shape in the header is rows first: (4, 3)
    // here gives (3, 4) there.
    EXPECT_EQ(NpyHeader(4, 3), expected);
    for (auto [width, height] :
         {std::pair{1, 1}, std::pair{23170, 23170}, std::pair{2147483647, 1}}) {
        const std::string header = NpyHeader(width, height);
        EXPECT_EQ(header.size() % 64, 0u);
        // The casts keep bytes of 128 and more from turning negative where char is signed.
        EXPECT_EQ(static_cast<uint8_t>(header[8]) + 256 * static_cast<uint8_t>(header[9]),
                  static_cast<int>(header.size()) - 10);
        EXPECT_NE(header.find("(" + std::to_string(height) + ", " + std::to_string(width) + ")"),
                  std::string::npos);
        EXPECT_EQ(header.back(), '\n');
    }
}

TEST(LabelMaps, NpyDataIsLittleEndianInt32RowByRow) {
    const int32_t labels[6] = {0, 1, 258, 65536, 2147483647, 7};
    const std::string bytes = Written([&](std::FILE* out) { WriteNpyLabels(labels, 3, 2, out); });
    const std::string header = NpyHeader(3, 2);
    ASSERT_EQ(bytes.size(), header.size() + 24);
    // Six labels take 24 bytes. 258 is 0x0102 and becomes 2 1 0 0; 65536 becomes 0 0 1 0.
    EXPECT_EQ(bytes.substr(header.size()),
              "\0\0\0\0\1\0\0\0\2\1\0\0\0\0\1\0\xff\xff\xff\x7f\7\0\0\0"s);
}

TEST(LabelMaps, PgmHoldsTwoBytesALabelMostSignificantFirst) {
    // 258 is 1 * 256 + 2, stored as 1 2, the reverse of the .npy order; 65535 is the largest label
    // two bytes hold.
    const int32_t labels[4] = {0, 258, 65535, 1};
    const std::string bytes = Written([&](std::FILE* out) { WritePgmLabels(labels, 2, 2, out); });
    EXPECT_EQ(bytes, "P5\n2 2\n65535\n\0\0\1\2\xff\xff\0\1"s);
}

TEST(LabelMaps, FormatComesFromTheExtensionInAnyCase) {
    const std::vector<std::pair<std::string, LabelMapFormat>> names = {
        {"labels.npy", LabelMapFormat::kNpy},    {"a.b/LABELS.NPY", LabelMapFormat::kNpy},
        {"labels.pgm", LabelMapFormat::kPgm},    {"labels.Png", LabelMapFormat::kPng},
        {"labels.tif", LabelMapFormat::kTiff32}, {"labels.TIFF", LabelMapFormat::kTiff32}};
    for (const auto& [name, format] : names) EXPECT_EQ(LabelMapFormatFor(name), format) << name;
    // A name is judged by its last extension, matched whole: a dot in a directory name does not
    // count, nor does an extension that another follows or one that merely begins like a known
    // one.
    for (const char* name :
         {"labels", "labels.ppm", "maps.npy/labels", "labels.npy.txt", ".npyx"}) {
        EXPECT_THROW(LabelMapFormatFor(name), invalid_argument) << name;
    }
}

TEST(LabelMaps, SixteenBitFormatsTakeAtMost65535Regions) {
    for (LabelMapFormat format :
         {LabelMapFormat::kPgm, LabelMapFormat::kPng, LabelMapFormat::kTiff16}) {
        EXPECT_NO_THROW(CheckLabelMapFits(format, 65535));
        // The message is checked along with the type, which EXPECT_THROW alone would not do. The
        // limit is inclusive: 65535 regions pass and one more is refused.
        try {
            CheckLabelMapFits(format, 65536);
            ADD_FAILURE() << "65536 regions accepted";
        } catch (const write_error& error) {
            EXPECT_STREQ(error.what(),
                         "65536 regions do not fit a 16-bit label map (at most 65535): use .npy or "
                         "32-bit .tif");
        }
    }
    EXPECT_NO_THROW(CheckLabelMapFits(LabelMapFormat::kNpy, 2147483647));
    EXPECT_NO_THROW(CheckLabelMapFits(LabelMapFormat::kTiff32, 2147483647));
    // Past int32 (out of core): a TIFF map's unsigned 32 bits number 2^32 regions, a .npy any.
    EXPECT_NO_THROW(CheckLabelMapFits(LabelMapFormat::kTiff32, int64_t{1} << 32));
    try {
        // The shift is done in int64_t, since an int cannot hold 2^32; the count must reach the
        // check without being narrowed.
        CheckLabelMapFits(LabelMapFormat::kTiff32, (int64_t{1} << 32) + 1);
        ADD_FAILURE() << "2^32 + 1 regions accepted";
    } catch (const write_error& error) {
        EXPECT_STREQ(error.what(),
                     "4294967297 regions do not fit a 32-bit label map (at most 4294967296): use "
                     ".npy");
    }
    EXPECT_NO_THROW(CheckLabelMapFits(LabelMapFormat::kNpy, int64_t{1} << 36));
}

// Zero bits means no width was asked for, and a .tif then gets 32. A width that the format has
// anyway is accepted, such as 16 for .png or 32 for .npy.
TEST(LabelMaps, LabelBitsPickTheTiffWidthAndRefuseOtherFormatsWidths) {
    EXPECT_EQ(LabelMapFormatFor("a.tif", 0), LabelMapFormat::kTiff32);
    EXPECT_EQ(LabelMapFormatFor("a.tif", 32), LabelMapFormat::kTiff32);
    EXPECT_EQ(LabelMapFormatFor("a.tiff", 16), LabelMapFormat::kTiff16);
    EXPECT_EQ(LabelMapFormatFor("a.png", 16), LabelMapFormat::kPng);
    EXPECT_EQ(LabelMapFormatFor("a.npy", 32), LabelMapFormat::kNpy);
    EXPECT_THROW(LabelMapFormatFor("a.png", 32), invalid_argument);
    EXPECT_THROW(LabelMapFormatFor("a.pgm", 32), invalid_argument);
    EXPECT_THROW(LabelMapFormatFor("a.npy", 16), invalid_argument);
}

}  // namespace
}  // namespace tarvel
