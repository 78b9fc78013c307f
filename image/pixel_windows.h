// An image's 8-bit samples handed out a window at a time, so that a run can read an image that
// is never whole in memory: one decoded from a file as it goes, or one already in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "image/image.h"
#include "image/window_reader.h"

namespace tarvel {

// Where a run's pixels come from: windows of the image's 8-bit samples, Channels() (1, gray, or
// 3, RGB) a pixel.
class PixelWindows {
  public:
    PixelWindows() = default;
    PixelWindows(const PixelWindows&) = delete;
    PixelWindows& operator=(const PixelWindows&) = delete;
    virtual ~PixelWindows() = default;

    virtual int64_t Width() const = 0;
    virtual int64_t Height() const = 0;
    virtual int Channels() const = 0;
    // Row i of the window of `height` rows from `row` and `width` columns from `column` at
    // out + i * stride. A run calls it from one thread at a time, with windows in band order (each
    // band's first row not before the previous band's), once a round: a source decoded from the
    // top serves it.
    virtual void Read(int64_t row, int64_t column, int64_t height, int64_t width, uint8_t* out,
                      int64_t stride) = 0;
};

// The windows of an image in memory, which must outlive them.
class ImageWindows final : public PixelWindows {
  public:
    explicit ImageWindows(const ImageRgb& image);
    explicit ImageWindows(const ImageGray& image);

    int64_t Width() const override { return width_; }
    int64_t Height() const override { return height_; }
    int Channels() const override { return channels_; }
    void Read(int64_t row, int64_t column, int64_t height, int64_t width, uint8_t* out,
              int64_t stride) override;

  private:
    const uint8_t* const* rows_;
    int64_t width_;
    int64_t height_;
    int channels_;
};

// The windows of a file a WindowReader reads, which must outlive them. Errors are the reader's
// (image_error naming the file).
class ReaderWindows final : public PixelWindows {
  public:
    explicit ReaderWindows(WindowReader& reader) : reader_(reader) {}

    int64_t Width() const override { return reader_.layout().width; }
    int64_t Height() const override { return reader_.layout().height; }
    int Channels() const override { return reader_.layout().channels; }
    void Read(int64_t row, int64_t column, int64_t height, int64_t width, uint8_t* out,
              int64_t stride) override {
        reader_.Read(PixelWindow{row, column, height, width}, out, stride);
    }

  private:
    WindowReader& reader_;
};

}  // namespace tarvel
