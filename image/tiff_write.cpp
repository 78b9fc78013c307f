#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/image_file.h"
#include "image/tiff.h"
#include "image/tiff_codec.h"

namespace tarvel {
namespace {

// Rows of a written strip: about this many bytes, large enough for Deflate to find the runs of a
// painted image, small enough that a reader decodes a little at a time.
constexpr int64_t kWrittenStripBytes = int64_t{64} << 10;

// Beyond this many bytes of samples a written file may need offsets past 4 GiB once the
// directory and a badly compressing image are added, so it becomes BigTIFF.
constexpr int64_t kMostClassicTiffBytes = int64_t{1} << 31;

}  // namespace

namespace {

// Writes a width x height TIFF of `samples` unsigned `bits`-bit samples a pixel, contiguous, in
// strips; `fillRow(y, bytes)` puts row y in the machine's byte order into `bytes`.
template <typename FillRow>
void WriteTiffRows(int32_t width, int32_t height, int samples, int bits, uint16_t photometric,
                   std::FILE* out, FillRow fillRow) {
    TiffMessages messages;
    TiffStream stream(out, &messages);
    const int64_t rowBytes = static_cast<int64_t>(width) * samples * bits / 8;
    // Little-endian whatever the machine, so that the bytes are the same everywhere.
    const char* mode = rowBytes * height > kMostClassicTiffBytes ? "w8l" : "wl";
    {
        TiffFile file(&stream, mode, &messages);
        TIFF* tif = file.get();
        const uint32_t rowsPerStrip = static_cast<uint32_t>(
            std::max<int64_t>(1, kWrittenStripBytes / std::max<int64_t>(rowBytes, 1)));
        if (TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) != 1 ||
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) != 1 ||
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits)) != 1 ||
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(samples)) != 1 ||
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) != 1 ||
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) != 1 ||
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 1 ||
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) != 1 ||
            TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1) != 1 ||
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) != 1 ||
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) != 1) {
            ThrowTiffFailure(messages, "cannot set up the image");
        }
        // The predictor works in place on the row it is handed, so each row is a copy.
        std::vector<uint8_t> row(static_cast<std::size_t>(rowBytes));
        for (int32_t y = 0; y < height; ++y) {
            fillRow(y, row.data());
            if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) != 1) {
                ThrowTiffFailure(messages, "cannot write a row");
            }
        }
        if (TIFFFlush(tif) != 1) ThrowTiffFailure(messages, "cannot write the directory");
    }
    stream.Drain();
    FlushStream(out);
}

}  // namespace

void WriteTiff(const ImageRgb& image, std::FILE* out) {
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
    WriteTiffRows(image.width, image.height, 3, 8, PHOTOMETRIC_RGB, out,
                  [&](int32_t y, uint8_t* row) { std::memcpy(row, image.rows[y], rowBytes); });
}

void WriteTiffGray(const int32_t* values, int32_t width, int32_t height, int bits, std::FILE* out) {
    if (bits != 16 && bits != 32) {
        throw image_error("TIFF: gray samples of " + std::to_string(bits) +
                          " bits are not written (16 or 32)");
    }
    const int64_t most = bits == 16 ? 65535 : std::numeric_limits<int32_t>::max();
    const int64_t count = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < count; ++i) {
        if (values[i] >= 0 && values[i] <= most) continue;
        throw image_error("value " + std::to_string(values[i]) + " at pixel (" +
                          std::to_string(i % width) + ", " + std::to_string(i / width) +
                          ") does not fit " + std::to_string(bits) + " bits");
    }
    WriteTiffRows(width, height, 1, bits, PHOTOMETRIC_MINISBLACK, out,
                  [&](int32_t y, uint8_t* row) {
                      const int32_t* from = values + static_cast<int64_t>(y) * width;
                      for (int32_t x = 0; x < width; ++x) {
                          if (bits == 16) {
                              const uint16_t value = static_cast<uint16_t>(from[x]);
                              std::memcpy(row + 2 * static_cast<int64_t>(x), &value, 2);
                          } else {
                              const uint32_t value = static_cast<uint32_t>(from[x]);
                              std::memcpy(row + 4 * static_cast<int64_t>(x), &value, 4);
                          }
                      }
                  });
}

}  // namespace tarvel