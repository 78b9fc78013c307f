/*
 * Writes TIFF files through libtiff in two ways: whole images row by row in strips, and large
 * images tile by tile through TiledTiffWriter. Both share SetUpImage for the common tags, and both
 * reach the output through a TiffStream, with libtiff's messages gathered in a TiffMessages that
 * outlives the handle. The strip path also serves streams that cannot seek, by building the file
 * in memory and draining it at the end. The tiled path refuses such streams, takes windows in
 * whatever order the caller likes, records each tile once written, and commits its AtomicFile in
 * Finish only when no tile is missing.
 */
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/image_file.h"
#include "image/tiff.h"
#include "image/tiff_codec.h"
#include "image/window_writer.h"
#include "platform/atomic_file.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

// Shared by the check of a path before any writing and by the State constructor, so both refuse
// with the same words.
constexpr char kTiledTiffNeedsSeeking[] =
    "a tiled TIFF is written to a file that can seek, not to a pipe";

// Rows of a written strip: about this many bytes, large enough for Deflate to find the runs of a
// painted image, small enough that a reader decodes a little at a time.
constexpr int64_t kWrittenStripBytes = int64_t{64} << 10;

// Beyond this many bytes of samples a written file may need offsets past 4 GiB once the
// directory and a badly compressing image are added, so it becomes BigTIFF.
constexpr int64_t kMostClassicTiffBytes = int64_t{1} << 31;

}  // namespace

namespace {

// Sets the fields every written image has: its size, `samples` unsigned `bits`-bit samples a
// pixel, contiguous, and Deflate at level 1 after the horizontal predictor.
void SetUpImage(TIFF* tif, int64_t width, int64_t height, int samples, int bits,
                uint16_t photometric, const TiffMessages& messages) {
    // TIFFSetField takes variable arguments, which the compiler does not convert, so the 64-bit
    // sizes are cast to the exact types libtiff reads back. The order matters too: the Deflate
    // quality and the predictor are tags that libtiff knows only once the compression that owns
    // them is set.
    if (TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) != 1 ||
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) != 1 ||
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits)) != 1 ||
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(samples)) != 1 ||
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) != 1 ||
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) != 1 ||
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != 1 ||
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) != 1 ||
        TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1) != 1 ||
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) != 1) {
        ThrowTiffFailure(messages, "cannot set up the image");
    }
}

// Writes a width x height TIFF of `samples` unsigned `bits`-bit samples a pixel, contiguous, in
// strips; `fillRow(y, bytes)` puts row y in the machine's byte order into `bytes`.
template <typename FillRow>
void WriteTiffRows(int32_t width, int32_t height, int samples, int bits, uint16_t photometric,
                   std::FILE* out, FillRow fillRow) {
    // Declared before the stream and the handle, which both keep its address and may still report
    // into it while they close.
    TiffMessages messages;
    TiffStream stream(out, &messages);
    // Widened before multiplying, since three samples a pixel can pass the 32-bit range. The
    // product with the height picks the format: 30000 x 30000 RGB has rows of 90000 bytes, 2.7
    // billion in all, and becomes BigTIFF; 20000 x 20000 has 1.2 billion and stays classic.
    const int64_t rowBytes = static_cast<int64_t>(width) * samples * bits / 8;
    // Little-endian whatever the machine, so that the bytes are the same everywhere.
    const char* mode = rowBytes * height > kMostClassicTiffBytes ? "w8l" : "wl";
    {
        TiffFile file(&stream, mode, &messages);
        TIFF* tif = file.get();
        // At 1000 RGB pixels a row has 3000 bytes, which gives 65536 / 3000 = 21 rows a strip. A
        // row longer than 64 KiB would give 0, so the outer maximum keeps one row; the inner one
        // avoids dividing by zero for an empty row.
        const uint32_t rowsPerStrip = static_cast<uint32_t>(
            std::max<int64_t>(1, kWrittenStripBytes / std::max<int64_t>(rowBytes, 1)));
        SetUpImage(tif, width, height, samples, bits, photometric, messages);
        if (TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) != 1) {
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
        // Closing the handle returns no result, so the last strip and the directory are flushed
        // here, where a failure can still be thrown.
        if (TIFFFlush(tif) != 1) ThrowTiffFailure(messages, "cannot write the directory");
    }
    // Runs after the block has closed the handle, since libtiff may seek back and rewrite the
    // header until then. A failure inside the block therefore puts nothing on a stream that cannot
    // seek. For a seekable stream Drain does nothing, the bytes being there already.
    stream.Drain();
    FlushStream(out);
}

}  // namespace

// Copies each row through its own pointer in image.rows, so the rows need not be adjacent in
// memory; each must hold three packed bytes a pixel.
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
    // The values are signed 32-bit, so at 32 bits only negative ones can fail; at 16 bits 65535 is
    // the last that fits.
    const int64_t most = bits == 16 ? 65535 : std::numeric_limits<int32_t>::max();
    const int64_t count = static_cast<int64_t>(width) * height;
    // A full pass before the stream is touched, so a bad value leaves no partial file. The index
    // gives the pixel back: at width 100, i = 250 is column 50, row 2.
    for (int64_t i = 0; i < count; ++i) {
        if (values[i] >= 0 && values[i] <= most) continue;
        throw image_error("value " + std::to_string(values[i]) + " at pixel (" +
                          std::to_string(i % width) + ", " + std::to_string(i / width) +
                          ") does not fit " + std::to_string(bits) + " bits");
    }
    WriteTiffRows(width, height, 1, bits, PHOTOMETRIC_MINISBLACK, out,
                  [&](int32_t y, uint8_t* row) {
                      // The row offset is computed in 64 bits, as y * width can exceed 32 bits in
                      // a large map.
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

// Everything one tiled file needs between the constructor and Finish. The members are built in
// declaration order and destroyed in reverse, which the pointers between them rely on: the handle
// uses the stream and the messages, and the stream uses the file.
struct TiledTiffWriter::State {
    State(const std::string& path, int64_t width, int64_t height, TiffContent content, int64_t side)
        : name(path),
          file(path),
          stream(file.Stream(), &messages),
          width(width),
          height(height),
          side(side),
          samples(content == TiffContent::kRgb ? 3 : 1),
          bytes(content == TiffContent::kLabels32   ? 4
                : content == TiffContent::kLabels16 ? 2
                                                    : 1),
          across((width + side - 1) / side),
          written(static_cast<std::size_t>(across * ((height + side - 1) / side)), false) {
        // Finish never drains the stream, so tiles gathered in memory would not reach the output.
        if (stream.inMemory()) {
            throw image_error(kTiledTiffNeedsSeeking);
        }
        // BigTIFF whatever the size, unlike the strip writer, so offsets past 4 GiB are always
        // possible.
        tiff = std::make_unique<TiffFile>(&stream, "w8l", &messages);
        SetUpImage(tiff->get(), width, height, samples, bytes * 8,
                   content == TiffContent::kRgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK,
                   messages);
        if (TIFFSetField(tiff->get(), TIFFTAG_TILEWIDTH, static_cast<uint32_t>(side)) != 1 ||
            TIFFSetField(tiff->get(), TIFFTAG_TILELENGTH, static_cast<uint32_t>(side)) != 1) {
            ThrowTiffFailure(messages, "cannot set up the tiles");
        }
    }

    // Writes the tiles of `window`; `put(row, column, count, out)` puts `count` pixels of the
    // window's row from its column as stored.
    template <typename Put>
    void Write(const PixelWindow& window, Put put) {
        const bool inside = window.row >= 0 && window.column >= 0 && window.height > 0 &&
                            window.width > 0 && window.row <= height - window.height &&
                            window.column <= width - window.width;
        // A window starts on a tile corner and ends on one or at the image's edge. With tiles of
        // 256 in an image 1000 wide, column 768 with width 232 is accepted, as 768 + 232 = 1000;
        // width 200 there is refused, since it would leave a tile partly filled.
        const bool onGrid = window.row % side == 0 && window.column % side == 0 &&
                            (window.height % side == 0 || window.row + window.height == height) &&
                            (window.width % side == 0 || window.column + window.width == width);
        if (!inside || !onGrid) {
            throw image_error("rows " + std::to_string(window.row) + " + " +
                              std::to_string(window.height) + ", columns " +
                              std::to_string(window.column) + " + " + std::to_string(window.width) +
                              " are not whole " + std::to_string(side) + " x " +
                              std::to_string(side) + " tiles of the " + std::to_string(width) +
                              "x" + std::to_string(height) + " image");
        }
        const int64_t pixelBytes = static_cast<int64_t>(samples) * bytes;
        // Kept between calls; its size is the same for each tile, so only the first call
        // allocates.
        tile.resize(static_cast<std::size_t>(side * side * pixelBytes));
        for (int64_t y0 = window.row; y0 < window.row + window.height; y0 += side) {
            for (int64_t x0 = window.column; x0 < window.column + window.width; x0 += side) {
                // Tiles are counted row by row. With tiles of 256, four across, the tile at row
                // 256, column 768 has index 1 * 4 + 3 = 7; Finish turns the index back into the
                // same position.
                const std::size_t index = static_cast<std::size_t>(y0 / side * across + x0 / side);
                if (written[index]) {
                    throw image_error("the tile at row " + std::to_string(y0) + ", column " +
                                      std::to_string(x0) + " was written before");
                }
                // The parts of edge tiles beyond the image are zero.
                std::fill(tile.begin(), tile.end(), uint8_t{0});
                const int64_t rows = std::min(side, height - y0);
                const int64_t columns = std::min(side, width - x0);
                // The put callback gets coordinates relative to the window, while the output
                // advances by a full tile's width even at the right edge, where fewer columns are
                // filled.
                for (int64_t y = 0; y < rows; ++y) {
                    put(y0 - window.row + y, x0 - window.column, columns,
                        tile.data() + y * side * pixelBytes);
                }
                // The first message of each kind is kept, so an old warning would otherwise be
                // given as the reason for this tile's failure. Assigning in place keeps the
                // address libtiff's handlers hold.
                messages = TiffMessages();
                const uint32_t number = TIFFComputeTile(tiff->get(), static_cast<uint32_t>(x0),
                                                        static_cast<uint32_t>(y0), 0, 0);
                if (TIFFWriteEncodedTile(tiff->get(), number, tile.data(),
                                         static_cast<tmsize_t>(tile.size())) < 0) {
                    ThrowTiffFailure(messages, "cannot write a tile");
                }
                // Set only after success. When a later tile of the window fails, the earlier ones
                // stay written, so repeating the whole window is refused at the first of them.
                written[index] = true;
            }
        }
    }

    // Serves 32- and 64-bit labels alike by widening each to 64 bits before the range check.
    // Labels are checked as their tile is filled, so a bad one stops its own tile from being
    // written, but not the tiles of the window before it.
    template <typename Label>
    void WriteLabels(const PixelWindow& window, const Label* labels, int64_t stride) {
        if (bytes == 1) throw image_error("labels written to a picture");
        // Up to 4294967295 for 32-bit maps, which only 64-bit labels can reach, and 65535 for
        // 16-bit ones.
        const int64_t most = bytes == 4 ? int64_t{UINT32_MAX} : int64_t{UINT16_MAX};
        Write(window, [&](int64_t row, int64_t column, int64_t count, uint8_t* out) {
            const Label* from = labels + row * stride + column;
            for (int64_t x = 0; x < count; ++x) {
                const int64_t label = from[x];
                if (label < 0 || label > most) {
                    throw image_error("label " + std::to_string(label) + " at row " +
                                      std::to_string(window.row + row) + ", column " +
                                      std::to_string(window.column + column + x) +
                                      " does not fit " + std::to_string(8 * bytes) +
                                      " unsigned bits");
                }
                // In the machine's order, as libtiff takes the samples it writes.
                if (bytes == 4) {
                    const auto value = static_cast<uint32_t>(label);
                    std::memcpy(out + 4 * x, &value, 4);
                } else {
                    const auto value = static_cast<uint16_t>(label);
                    std::memcpy(out + 2 * x, &value, 2);
                }
            }
        });
    }

    std::string name;
    AtomicFile file;
    TiffMessages messages;
    TiffStream stream;
    std::unique_ptr<TiffFile> tiff;  // closed before the file
    int64_t width;
    int64_t height;
    int64_t side;
    int samples;
    int bytes;       // of one sample
    int64_t across;  // tiles in a row of tiles
    // One flag a tile, rounded up on both sides: 1000 x 600 pixels in tiles of 256 make 4 x 3 = 12
    // flags. It catches a tile written twice and, in Finish, one left out.
    std::vector<bool> written;
    std::vector<uint8_t> tile;
};

TiledTiffWriter::TiledTiffWriter(const std::string& path, int64_t width, int64_t height,
                                 TiffContent content, int64_t tileSide) {
    // The TIFF format asks for tile sides in multiples of 16. Checking first also keeps zero away
    // from the divisions by the side in State.
    if (tileSide < 16 || tileSide % 16 != 0 || tileSide > (int64_t{1} << 16)) {
        throw invalid_argument("tile side", std::to_string(tileSide),
                               "expected a multiple of 16 up to 65536");
    }
    RunNamedWrite(path, [&] {
        // Refused before State is built, so no output file is opened for an impossible size, and
        // the later casts to 32 bits lose nothing.
        if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) {
            throw image_error("TIFF: an image of " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels (1 to 2147483647 a side)");
        }
        state_ = std::make_unique<State>(path, width, height, content, tileSide);
    });
}

// Defined here, where State is complete, as unique_ptr needs to delete it. Without a successful
// Finish the file is destroyed with no Commit.
TiledTiffWriter::~TiledTiffWriter() = default;

// Lets a caller learn from the path alone that the output cannot take tiles, before it builds a
// writer or computes any pixels.
void CheckTiledTiffDestination(const std::string& path) {
    RunNamedWrite(path, [&] {
        if (!OutputCanSeek(path)) throw image_error(kTiledTiffNeedsSeeking);
    });
}

// The stride counts samples, not pixels: tightly packed RGB rows of 100 pixels have a stride of
// 300. The first sample belongs to the window's top left corner, not the image's.
void TiledTiffWriter::Write(const PixelWindow& window, const uint8_t* samples, int64_t stride) {
    State& state = *state_;
    RunNamedWrite(state.name, [&] {
        if (state.bytes != 1) throw image_error("picture samples written to a label map");
        const int64_t pixelBytes = state.samples;
        state.Write(window, [&](int64_t row, int64_t column, int64_t count, uint8_t* out) {
            std::memcpy(out, samples + row * stride + column * pixelBytes,
                        static_cast<std::size_t>(count * pixelBytes));
        });
    });
}

// Here the stride counts labels, one a pixel.
void TiledTiffWriter::Write(const PixelWindow& window, const int32_t* labels, int64_t stride) {
    RunNamedWrite(state_->name, [&] { state_->WriteLabels(window, labels, stride); });
}

void TiledTiffWriter::Write(const PixelWindow& window, const int64_t* labels, int64_t stride) {
    RunNamedWrite(state_->name, [&] { state_->WriteLabels(window, labels, stride); });
}

// The order is fixed: check that the tiles are complete, write the directory, close the handle,
// flush the stream, then commit. An exception at one step skips the commit. To be called once,
// since it uses the handle that it then closes.
void TiledTiffWriter::Finish() {
    State& state = *state_;
    RunNamedWrite(state.name, [&] {
        for (std::size_t i = 0; i < state.written.size(); ++i) {
            if (state.written[i]) continue;
            const int64_t index = static_cast<int64_t>(i);
            throw image_error("the tile at row " +
                              std::to_string(index / state.across * state.side) + ", column " +
                              std::to_string(index % state.across * state.side) +
                              " was never written");
        }
        state.messages = TiffMessages();
        if (TIFFFlush(state.tiff->get()) != 1) {
            ThrowTiffFailure(state.messages, "cannot write the directory");
        }
        // Closing may still write through the stream, so it comes before the flush and the commit.
        // No tile can follow: all flags are set by now, and Write tests them before it uses the
        // handle.
        state.tiff.reset();
        FlushStream(state.file.Stream());
        state.file.Commit();
    });
}

}  // namespace tarvel
