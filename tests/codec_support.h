// Helpers of the image-format tests: the samples of a decoded image, the fixture files, and PNG
// and JPEG files made in memory with libpng and libjpeg directly, so that a test can
// hold every colour type, bit depth and damage in a few lines, and decode them raw to check a
// writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/decoded_image.h"

namespace tarvel {

// Every sample of `image`, gray or RGB, row 0 first.
std::string Samples(const DecodedImage& image);

// The bytes of tests/fixtures/`name`.
std::string FixtureFile(const std::string& name);

// One of the readers' stream forms: ReadPnm, ReadPng, ReadJpeg, DecodeImage.
using StreamReader = DecodedImage (*)(std::FILE* in, const ImageSizeCheck& admit);

// `read` run on a memory stream over `bytes`.
DecodedImage ReadBytes(StreamReader read, const std::string& bytes,
                       const ImageSizeCheck& admit = nullptr);

// The header that `read` shows its admit callback for `bytes`, which refuses it; a test failure
// when the reader ends before asking.
ImageHeader AdmittedHeader(StreamReader read, const std::string& bytes);

// A PNG to encode: `rows` holds each row already packed as the format stores it (sub-byte samples
// most significant bits first, 16-bit samples most significant byte first).
struct PngFixture {
    int width = 0;
    int height = 0;
    int colourType = 0;  // a PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<std::string> rows;
    std::string palette;      // red, green, blue per entry, for palette images
    std::string transparent;  // the tRNS chunk's bytes, or empty for none
};

std::string EncodePng(const PngFixture& layout);

// A width x height PNG (gray, 8-bit) whose every row is zero; compressed at zlib's best level.
std::string ZeroPng(int width, int height);

// The PNG's rows as stored, 16-bit samples most significant byte first, with no transformation;
// `bitDepth` and `channels` receive its layout.
std::vector<std::string> DecodePngRaw(const std::string& file, int* bitDepth, int* channels);

// The PNG chunk `type` (its 4-letter name) holding `data`, with its length and CRC.
std::string PngChunk(const std::string& type, const std::string& data);

// The PNG file with the bytes of chunk `type` (its 4-letter name) changed by `edit` (may be null),
// and the CRC recomputed, or made wrong when `breakCrc`.
std::string EditPngChunk(const std::string& png, const char* type, void (*edit)(std::string& data),
                         bool breakCrc = false);

// A JPEG of `components` samples a pixel in colour space `colourSpace` (a J_COLOR_SPACE) holding
// `samples`, width * height * components bytes.
std::string EncodeJpeg(int width, int height, int components, int colourSpace, bool progressive,
                       const std::string& samples);

// The same, baseline, with an APP1 segment holding `app1` after the JFIF header, written with
// jpeg_write_marker.
std::string EncodeJpegWithApp1(int width, int height, int components, int colourSpace,
                               const std::string& samples, const std::string& app1);

// An Exif APP1 payload ("Exif\0\0" and a TIFF structure) whose first directory holds a Make
// tag and then the Orientation tag `orientation`, in either byte order.
std::string ExifOrientationBlock(int orientation, bool bigEndian);

// A progressive colour JPEG of 1140 scans, all valid: each coefficient of each component in its
// own scan, sent in six steps of precision. `samples` is width * height RGB pixels.
std::string EncodeJpegOfManyScans(int width, int height, const std::string& samples);

// The JPEG file with the frame header's height and width replaced.
std::string WithJpegSize(const std::string& jpeg, int width, int height);

// A TIFF page to encode with libtiff: `values` holds width * height * samples unsigned samples,
// pixel by pixel, row 0 first; they are packed, split into planes and cut into strips or tiles
// as the layout says.
struct TiffFixture {
    int width = 0;
    int height = 0;
    int bits = 8;
    int samples = 1;        // per pixel, alpha included; samples beyond the colour ones are alpha
    int photometric = 1;    // a PHOTOMETRIC_*; 1 is min-is-black
    int compression = 1;    // a COMPRESSION_*; 1 is none
    int sampleFormat = 1;   // a SAMPLEFORMAT_*; 1 is unsigned
    bool separate = false;  // planes of one sample each
    int tileSide = 0;       // 0 for strips
    int rowsPerStrip = 0;   // 0: one strip
    std::vector<uint16_t> colourMap;  // red, then green, then blue entries, for palette images
    std::vector<uint32_t> values;
    // The EXTRASAMPLE_* of each sample beyond the colour ones; empty: all straight alpha.
    std::vector<uint16_t> extraTypes;
    int orientation = 0;  // the Orientation tag, or 0 for none
};

// A width x height page whose samples run over every value of `bits` bits, the largest first.
TiffFixture TiffTestPage(int width, int height, int bits, int samples, int photometric,
                         int compression, bool separate, int tileSide, int rowsPerStrip);

// A TIFF file of `pages`, in the machine's byte order or big-endian ("MM"), as BigTIFF if asked.
std::string EncodeTiff(const std::vector<TiffFixture>& pages, bool bigEndian = false,
                       bool bigTiff = false);

// The first page's samples as stored, one value a sample, with its bits a sample; for checking
// the label map writer.
std::vector<uint32_t> DecodeTiffGray(const std::string& file, int* bits);

}  // namespace tarvel
