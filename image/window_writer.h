// Writing an image or a label map a part at a time, never the whole of it in memory.
//
//   NpyLabelWriter   a label map as NumPy .npy (int32, or int64 when asked), row band by row band
//                    from the top. The header comes first and is the whole-map writer's
//                    (render/label_maps.h) for the same data, and so are the bytes that follow.
//   PngRowWriter     a picture (8-bit RGB or gray) or a 16-bit gray label map as PNG, row band
//                    by row band from the top, with the whole-image writers' libpng settings
//                    (image/png.h): an RGB picture or a label map written here is byte for byte
//                    the one WritePng or WritePngGray16 writes.
//   JpegRowWriter    an RGB picture as JPEG, scanline by scanline, with the whole-image writer's
//                    settings (image/jpeg_write.h): byte for byte the file WriteJpeg writes.
//   TiledTiffWriter  a picture (8-bit RGB or gray) or a label map (32- or 16-bit unsigned samples,
//                    as the whole-map TIFF writer's) as tiled BigTIFF, Deflate-compressed after the
//                    horizontal predictor, window by window in any order. A window is a whole
//                    number of tiles: it starts on the tile grid and ends on it or at the image's
//                    edge. Each tile is compressed as soon as it is written, so the writer holds
//                    one tile. The pixels never depend on the order; the file's bytes do (tiles
//                    are stored in the order they come).
// Each writes to a temporary file beside the destination, put in place by Finish() once the last
// row or tile is written (platform/atomic_file.h); a writer destroyed before that removes it, and
// the destination stays as it was. A tiled TIFF needs a destination that can seek: a pipe is
// refused. Errors are write_error, whose reason begins with the destination's name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image/window_reader.h"

namespace tarvel {

enum class NpyType { kInt32, kInt64 };

// The .npy header of a height x width array of `type`: magic, version 1.0, header length and the
// padded dictionary, a multiple of 64 bytes in all, as NumPy's own writer makes it.
std::string NpyArrayHeader(int64_t width, int64_t height, NpyType type);

class NpyLabelWriter {
  public:
    // Creates the temporary file and writes the header. Throws write_error.
    NpyLabelWriter(const std::string& path, int64_t width, int64_t height, NpyType type);
    ~NpyLabelWriter();
    NpyLabelWriter(const NpyLabelWriter&) = delete;
    NpyLabelWriter& operator=(const NpyLabelWriter&) = delete;

    // Writes the next `rows` rows: row i at labels + i * stride, width values each. An int32 map
    // refuses a value beyond int32. Throws write_error, also for rows beyond the map's height.
    void WriteRows(const int32_t* labels, int64_t rows, int64_t stride);
    void WriteRows(const int64_t* labels, int64_t rows, int64_t stride);

    // Puts the file in place; throws write_error when rows are missing or it cannot be.
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class PngRowWriter {
  public:
    // `channels` 3 (RGB) or 1 (gray) of 8 bits, or 1 of 16 bits (a label map); sides of 1 to
    // 2^31 - 1. Throws write_error.
    PngRowWriter(const std::string& path, int64_t width, int64_t height, int channels,
                 int bits = 8);
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    // Writes the next `rows` rows: row i at samples + i * stride, width * channels bytes each.
    void WriteRows(const uint8_t* samples, int64_t rows, int64_t stride);
    // The same for a 16-bit map: width values a row, each 0 .. 65535 (write_error otherwise,
    // before any of the rows is written).
    void WriteRows(const int64_t* values, int64_t rows, int64_t stride);

    // Ends the PNG and puts the file in place; throws write_error when rows are missing.
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class JpegRowWriter {
  public:
    // An RGB picture of `quality` 1 .. 100; sides of 1 to 65500, JPEG's own limit. Throws
    // write_error. The compressor keeps the whole image's coefficients until Finish, to optimise
    // its Huffman tables as the whole-image writer does (JpegWriterBytes counts them); the
    // compressed bytes go to the file as they come.
    JpegRowWriter(const std::string& path, int64_t width, int64_t height, int quality);
    ~JpegRowWriter();
    JpegRowWriter(const JpegRowWriter&) = delete;
    JpegRowWriter& operator=(const JpegRowWriter&) = delete;

    // Writes the next `rows` rows: row i at samples + i * stride, width * 3 bytes each.
    void WriteRows(const uint8_t* samples, int64_t rows, int64_t stride);

    // Ends the JPEG and puts the file in place; throws write_error when rows are missing.
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The bytes a JpegRowWriter of a width x height picture holds at its largest: the coefficients
// of every block, 64 of 2 bytes for each 8 x 8 block of each of the three components, and
// libjpeg's own state and row buffers.
int64_t JpegWriterBytes(int64_t width, int64_t height);

// What a tiled TIFF holds.
enum class TiffContent {
    kRgb,       // 8-bit RGB picture
    kGray,      // 8-bit gray picture
    kLabels32,  // label map of 32-bit unsigned samples
    kLabels16,  // label map of 16-bit unsigned samples
};

// Refuses `path` as the TiledTiffWriter of it would, with the same write_error, when it is a
// destination that cannot seek (a pipe, a terminal); found without opening it for writing, for a
// run that checks its outputs before the work.
void CheckTiledTiffDestination(const std::string& path);

class TiledTiffWriter {
  public:
    // Sides of 1 to 2^31 - 1; tiles of `tileSide` x `tileSide` pixels, a multiple of 16 as TIFF
    // requires. Throws write_error (invalid_argument for a tile side that is not).
    TiledTiffWriter(const std::string& path, int64_t width, int64_t height, TiffContent content,
                    int64_t tileSide = 256);
    ~TiledTiffWriter();
    TiledTiffWriter(const TiledTiffWriter&) = delete;
    TiledTiffWriter& operator=(const TiledTiffWriter&) = delete;

    // Writes the tiles of `window`, row i of it at data + i * stride: width * channels bytes of a
    // picture, width values of a label map. The window must be a whole number of tiles, each
    // written once; a label beyond the map's unsigned bits is refused. Throws write_error.
    void Write(const PixelWindow& window, const uint8_t* samples, int64_t stride);
    void Write(const PixelWindow& window, const int32_t* labels, int64_t stride);
    void Write(const PixelWindow& window, const int64_t* labels, int64_t stride);

    // Writes the directory and puts the file in place; throws write_error when a tile is missing.
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvel
