/*
 * Picks a label map's format from its file name, checks that a region count fits it, and writes
 * the .npy and .pgm forms to an open stream. Both writers send a header and then go through
 * WriteRows, which packs one row at a time and hands it to WriteBytes, where a short write becomes
 * a write_error. Packing for .pgm keeps the low 16 bits of a label, so CheckLabelMapFits belongs
 * before the writing.
 */
#include "render/label_maps.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "image/window_writer.h"

namespace tarvel {
namespace {

void WriteBytes(const void* bytes, std::size_t size, std::FILE* out) {
    if (std::fwrite(bytes, 1, size, out) != size) {
        throw write_error(std::string("cannot write: ") + std::strerror(errno));
    }
}

// Writes the labels row by row, each packed by `pack` into `bytesPerLabel` bytes, so the file
// needs one row of buffer whatever the image's size.
template <typename Pack>
void WriteRows(const int32_t* labels, int32_t width, int32_t height, int bytesPerLabel, Pack pack,
               std::FILE* out) {
    // The width is widened before the multiplication, so the product is not formed in int.
    std::vector<uint8_t> row(static_cast<std::size_t>(width) * bytesPerLabel);
    for (int32_t y = 0; y < height; ++y) {
        // The row offset is computed in 64 bits: row 50000 of a picture 50000 wide starts at
        // 2500000000, past int32.
        const int32_t* label = labels + static_cast<int64_t>(y) * width;
        for (int32_t x = 0; x < width; ++x)
            pack(label[x], &row[static_cast<std::size_t>(x) * bytesPerLabel]);
        WriteBytes(row.data(), row.size(), out);
    }
}

// A 16-bit label as P5 stores it, most significant byte first.
template <typename Label>
void PackPgmLabel(Label label, uint8_t* bytes) {
    // Label 258 (0x0102) becomes the bytes 1, 2.
    bytes[0] = static_cast<uint8_t>(label >> 8);
    bytes[1] = static_cast<uint8_t>(label & 0xff);
}

}  // namespace

std::string LowerCaseExtension(const std::string& path) {
    // The search stops at the last dot or slash, whichever comes later, so a dot in a directory
    // name is not taken for an extension: "v1.2/map" stops at the slash and gives "", while
    // "v1.2/map.PNG" gives ".png".
    const std::size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return "";
    std::string extension = path.substr(dot);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast to unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

LabelMapFormat LabelMapFormatFor(const std::string& path) {
    const std::string extension = LowerCaseExtension(path);
    if (extension == ".npy") return LabelMapFormat::kNpy;
    if (extension == ".pgm") return LabelMapFormat::kPgm;
    if (extension == ".png") return LabelMapFormat::kPng;
    if (extension == ".tif" || extension == ".tiff") return LabelMapFormat::kTiff32;
    throw invalid_argument("labels", path,
                           "a label map's name must end in .npy, .pgm, .png, .tif or .tiff");
}

LabelMapFormat LabelMapFormatFor(const std::string& path, int bits) {
    const LabelMapFormat format = LabelMapFormatFor(path);
    // A TIFF name gives kTiff32, so 0 and 32 bits both return here and 16 bits falls to the next
    // test.
    if (bits == 0 || bits == LabelBits(format)) return format;
    if (format == LabelMapFormat::kTiff32 && bits == 16) return LabelMapFormat::kTiff16;
    throw invalid_argument("labels", path,
                           format == LabelMapFormat::kTiff32
                               ? "a TIFF label map has 16 or 32 bits a label"
                               : "a " + LowerCaseExtension(path) + " label map has " +
                                     std::to_string(LabelBits(format)) +
                                     " bits a label; .tif has 16 or 32");
}

int LabelBits(LabelMapFormat format) {
    return format == LabelMapFormat::kNpy || format == LabelMapFormat::kTiff32 ? 32 : 16;
}

void CheckLabelMapFits(LabelMapFormat format, int64_t regionCount) {
    // Only TIFF has this limit: .npy also counts as 32 bits in LabelBits, but passes the next test
    // with any count.
    if (format == LabelMapFormat::kTiff32 && regionCount > kMostThirtyTwoBitRegions) {
        throw write_error(std::to_string(regionCount) +
                          " regions do not fit a 32-bit label map (at most " +
                          std::to_string(kMostThirtyTwoBitRegions) + "): use .npy");
    }
    // 65535 regions still pass, with 65534 as their highest label; 65536 are refused.
    if (LabelBits(format) == 32 || regionCount <= kMaxSixteenBitRegions) return;
    throw write_error(std::to_string(regionCount) +
                      " regions do not fit a 16-bit label map (at most " +
                      std::to_string(kMaxSixteenBitRegions) + "): use .npy or 32-bit .tif");
}

std::string NpyHeader(int32_t width, int32_t height) {
    return NpyArrayHeader(width, height, NpyType::kInt32);
}

void WriteNpyLabels(const int32_t* labels, int32_t width, int32_t height, std::FILE* out) {
    const std::string header = NpyHeader(width, height);
    WriteBytes(header.data(), header.size(), out);
    // Little-endian by construction, whatever the machine's byte order.
    WriteRows(
        labels, width, height, 4,
        [](int32_t label, uint8_t* bytes) {
            // The shifts work on an unsigned copy; label 258 becomes the bytes 2, 1, 0, 0.
            const uint32_t value = static_cast<uint32_t>(label);
            for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        },
        out);
}

std::string PgmLabelHeader(int64_t width, int64_t height) {
    return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
}

void PackPgmRow(const int32_t* labels, int64_t width, uint8_t* bytes) {
    for (int64_t x = 0; x < width; ++x) PackPgmLabel(labels[x], bytes + 2 * x);
}

void PackPgmRow(const int64_t* labels, int64_t width, uint8_t* bytes) {
    for (int64_t x = 0; x < width; ++x) PackPgmLabel(labels[x], bytes + 2 * x);
}

void WritePgmLabels(const int32_t* labels, int32_t width, int32_t height, std::FILE* out) {
    const std::string header = PgmLabelHeader(width, height);
    WriteBytes(header.data(), header.size(), out);
    WriteRows(
        labels, width, height, 2, [](int32_t label, uint8_t* bytes) { PackPgmLabel(label, bytes); },
        out);
}

}  // namespace tarvel
