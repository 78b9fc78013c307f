// Writing an image or a label map a part at a time, never the whole of it in memory.
//
//   NpyLabelWriter   a label map as NumPy .npy (int32, or int64 when asked), row band by row band
//                    from the top. The header comes first and is the whole-map writer's
//                    (render/label_maps.h) for the same data, and so are the bytes that follow.
//   PngRowWriter     a picture (8-bit RGB or gray) as PNG, row band by row band from the top,
//                    with the whole-image writer's libpng settings (image/png.h): an RGB picture
//                    written here is byte for byte the one WritePng writes.
//   TiledTiffWriter  a picture (8-bit RGB or gray) or a label map (32-bit unsigned samples, as
//                    the whole-map TIFF writer's) as tiled BigTIFF, Deflate-compressed after the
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
    // `channels` 3 (RGB) or 1 (gray), 8 bits a sample; sides of 1 to 2^31 - 1. Throws
    // write_error.
    PngRowWriter(const std::string& path, int64_t width, int64_t height, int channels);
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    // Writes the next `rows` rows: row i at samples + i * stride, width * channels bytes each.
    void WriteRows(const uint8_t* samples, int64_t rows, int64_t stride);

    // Ends the PNG and puts the file in place; throws write_error when rows are missing.
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// What a tiled TIFF holds.
enum class TiffContent {
    kRgb,       // 8-bit RGB picture
    kGray,      // 8-bit gray picture
    kLabels32,  // label map of 32-bit unsigned samples
};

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
    // written once; a label beyond 32 unsigned bits is refused. Throws write_error.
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
