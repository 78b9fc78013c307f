// Reading an image a window at a time, never the whole image at once.
//
// OpenWindowReader reads only the header: the size, the channels, the source's bit depth and the
// memory the decoder will hold. Read then delivers any window (first row, first column, height,
// width) of the same 8-bit values the whole-image reader (image/read_image.h) gives for those
// pixels: gray stays gray (one byte a pixel), colour is RGB (three), and every sample goes through
// the same conversion code as there. Nothing of the image's size is allocated: a window costs its
// own rows, which the caller provides, plus the decoder's state (`decoderBytes`).
//
// How each format is read, and which windows it serves (`access`):
//   TIFF       any window, in any order (kAnyWindow). Only the strips or tiles that meet the
//              window are decoded (TIFFReadEncodedTile / TIFFReadEncodedStrip); the last one
//              decoded is kept, so windows that follow the block grid decode each block once.
//              Classic TIFF and BigTIFF, strips and tiles, contiguous or separate planes.
//   PNM        binary P5/P6 from a file that can seek: any window (kAnyWindow); each row of a
//              window is one seek and one read. Plain P2/P3, and any PNM on a stream that cannot
//              seek: rows from the top (kForwardRows).
//   PNG, JPEG  rows from the top (kForwardRows), as their libraries decode them. An interlaced
//              PNG is refused (its rows are complete only after the last pass over the whole
//              image); a progressive JPEG is served, but its decoder holds the coefficients of the
//              whole image, which decoderBytes counts.
// A kForwardRows reader keeps the last `keptRows` rows it decoded (WindowReaderOptions), so that
// windows may overlap by that much (a tile's halo) or lie side by side in one band. A window that
// starts further back than that decodes the file again from the top, from the file opened at the
// start (never opened again by its name); on a stream it is refused.
//
// A reader opened by path keeps its file open until it is destroyed, and before every window
// checks that the file is as it was when opened: the same file under the name, of the same size,
// modification and change times. A file written, truncated or replaced meanwhile (between the
// passes of a run out of core, say) throws image_error "<path>: the input changed during the
// run", where reading on would mix two images.
//
// Errors are image_error, whose reason begins with the file's name (the path, or the name given
// with a stream), since they may come long after the file was opened: "scan.tif: TIFF: ...".
// A binary PNM whose raster is shorter than announced gives black where the data ends, as the
// whole-image reader does; notes() then says so with that reader's words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/decode_choices.h"
#include "image/decoded_image.h"
#include "image/image_file.h"
#include "platform/input_file.h"

namespace tarvel {

// Which windows a reader serves.
enum class WindowAccess {
    kAnyWindow,    // any window, in any order
    kForwardRows,  // rows from the top: a window may start at most keptRows behind the last row
};

// A rectangle of pixels: `height` rows from `row`, `width` columns from `column`.
struct PixelWindow {
    int64_t row = 0;
    int64_t column = 0;
    int64_t height = 0;
    int64_t width = 0;
};

// What the header says, known before any pixel is decoded.
struct WindowLayout {
    ImageFormat format = ImageFormat::kPnm;
    int64_t width = 0;
    int64_t height = 0;
    int channels = 1;        // 1 (gray) or 3 (RGB), as the whole-image reader decodes it
    int bits = 8;            // bits of one sample in the file, 1 to 16
    int32_t maxValue = 255;  // the source's largest sample value, as RasterCount's
    WindowAccess access = WindowAccess::kAnyWindow;
    // The file's own grid: a TIFF's tiles or strips, one row for the other formats. Windows on
    // this grid decode the least.
    int64_t blockWidth = 0;
    int64_t blockHeight = 1;
    // Memory the reader holds beside the caller's windows, at most: the decoder's state and
    // buffers, the kept rows of a kForwardRows reader.
    int64_t decoderBytes = 0;
    // The orientation the file's tag gives (image/orientation.h), whether or not the reader was
    // asked to turn: windows are always of the stored pixels.
    int orientation = 1;
};

// A reader whose decoder would hold more than this is refused when it is opened: a few bytes of
// header can declare a strip or tile of gigabytes. A real file's blocks are far smaller, unless
// it holds a large image in one strip; a caller that can afford that raises the bound.
constexpr int64_t kMostWindowDecoderBytes = int64_t{1} << 30;

struct WindowReaderOptions {
    // Rows a kForwardRows reader keeps behind the last one it decoded (at least 1).
    int64_t keptRows = 1;
    // The most layout().decoderBytes may be.
    int64_t mostDecoderBytes = kMostWindowDecoderBytes;
};

class WindowReader {
  public:
    virtual ~WindowReader() = default;
    WindowReader(const WindowReader&) = delete;
    WindowReader& operator=(const WindowReader&) = delete;

    const WindowLayout& layout() const { return layout_; }

    // Puts the samples of `window` into `out`: row i of the window at out + i * stride, each
    // window.width * channels bytes. The window must lie inside the image (an empty one reads
    // nothing); throws std::invalid_argument otherwise, and image_error for what the file holds.
    void Read(const PixelWindow& window, uint8_t* out, int64_t stride);

    // What the caller should be told of the image so far (image/decoded_image.h, RasterNotes and
    // DecodedImage::notes): for a binary PNM, a raster shorter than announced or followed by
    // more bytes; alpha that was not fully opaque; pages or bands not read.
    virtual std::vector<std::string> notes() const { return {}; }

  protected:
    explicit WindowReader(const std::string& name) : name_(name) {}

    // Read's work on a window already checked to lie inside the image and not to be empty.
    virtual void ReadInside(const PixelWindow& window, uint8_t* out, int64_t stride) = 0;

    const std::string& name() const { return name_; }

    WindowLayout layout_;

  private:
    friend std::unique_ptr<WindowReader> OpenWindowReader(const std::string& path,
                                                          const WindowReaderOptions& options,
                                                          const AlphaRule& alpha);

    // Throws image_error when the file opened by path is no longer as it was opened.
    void CheckUnchanged() const;

    std::string name_;
    // The file opened by path, closed after everything that reads it, and its state then.
    InputFile file_;
    FileState opened_;
};

// Opens `path` and reads its header; the format is recognised by its content, as DecodeImage
// does. Throws image_error "<path>: <reason>", also when the decoder would hold more than
// options.mostDecoderBytes.
std::unique_ptr<WindowReader> OpenWindowReader(const std::string& path,
                                               const WindowReaderOptions& options = {});
// The same with alpha dropped or flattened by `alpha` (image/decode_choices.h); the forms without
// it drop alpha. Windows are never turned: layout().orientation says how the image is shown.
std::unique_ptr<WindowReader> OpenWindowReader(const std::string& path,
                                               const WindowReaderOptions& options,
                                               const AlphaRule& alpha);

// The same on a stream positioned at the image's first byte, which must outlive the reader;
// `name` names it in errors. A stream is never opened again: a kForwardRows reader refuses a
// window that starts before its kept rows.
std::unique_ptr<WindowReader> OpenWindowReader(std::FILE* stream, const std::string& name,
                                               const WindowReaderOptions& options = {});
std::unique_ptr<WindowReader> OpenWindowReader(std::FILE* stream, const std::string& name,
                                               const WindowReaderOptions& options,
                                               const AlphaRule& alpha);

}  // namespace tarvel
