// Label maps: one integer per pixel, the dense labels of engine/region_labels.h, in a file other
// programs read.
//
//   .npy  NumPy's format, version 1.0: int32 little-endian, shape (height, width), C order. Any
//         region count fits.
//   .pgm  binary PGM with maximum value 65535: two bytes per label, most significant first.
//   .png  16-bit gray PNG (written by the PNG writer of image/).
//   .tif  gray TIFF of unsigned 32-bit samples (written by the TIFF writer of image/), or of
//   .tiff 16-bit samples when asked for. 32 bits hold any region count of an image in memory.
// The 16-bit formats hold labels up to 65534, so at most kMaxSixteenBitRegions regions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tarvel/tarvel.h"

namespace tarvel {

enum class LabelMapFormat { kNpy, kPgm, kPng, kTiff16, kTiff32 };

// At most 65535 regions in a 16-bit map: labels 0 .. 65534 and the count itself then fit 16 bits,
// which leaves 65535 free for a reader's "no region".
constexpr int32_t kMaxSixteenBitRegions = 65535;

// At most 2^32 regions in a 32-bit TIFF map, whose samples are unsigned. A .npy map is int64 when
// the labels pass int32, so it holds any count.
constexpr int64_t kMostThirtyTwoBitRegions = int64_t{1} << 32;

// The extension of the last component of `path`, its dot included, in lower case; "" without one.
// Output formats are chosen by it.
std::string LowerCaseExtension(const std::string& path);

// The format a file name asks for by its extension (any letter case): .npy, .pgm, .png, or
// .tif and .tiff (32-bit). Throws invalid_argument (parameter "labels", the path as value) for any
// other name.
LabelMapFormat LabelMapFormatFor(const std::string& path);

// The format for `path` with labels of `bits` bits: 0 takes the extension's own width, 16 or 32
// must be one the format has (TIFF has both). Throws invalid_argument, like the form
// above, naming the widths it has.
LabelMapFormat LabelMapFormatFor(const std::string& path, int bits);

// The bits of one label in `format`: 16 or 32.
int LabelBits(LabelMapFormat format);

// Throws write_error when `format` cannot number `regionCount` regions, saying how many there
// are and which formats hold them.
void CheckLabelMapFits(LabelMapFormat format, int64_t regionCount);

// The .npy header: magic, version 1.0, header length and the padded dictionary, a multiple of 64
// bytes in all.
std::string NpyHeader(int32_t width, int32_t height);

// Writes `labels` (width * height values, row 0 first) to `out` as a whole .npy file.
void WriteNpyLabels(const int32_t* labels, int32_t width, int32_t height, std::FILE* out);

// The P5 header of a label map of maximum value 65535.
std::string PgmLabelHeader(int64_t width, int64_t height);

// Packs `width` labels of 0 .. 65535 as a P5 row: two bytes each, most significant first.
void PackPgmRow(const int32_t* labels, int64_t width, uint8_t* bytes);
void PackPgmRow(const int64_t* labels, int64_t width, uint8_t* bytes);

// Writes `labels` to `out` as a P5 file of maximum value 65535. Requires labels in 0 .. 65535.
void WritePgmLabels(const int32_t* labels, int32_t width, int32_t height, std::FILE* out);

}  // namespace tarvel
