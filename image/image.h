// The three image containers: ImageRgb (three bytes per pixel: red, green, blue), ImageGray (one
// byte per pixel) and ImageFloat (one single-precision value per element).
//
// Each keeps its elements in one contiguous row-major block, `data`, and a table of row start
// pointers, `rows`, so code reaches a pixel by row then column while the PPM reader and writer
// move the whole block at once. A view holds a caller's rows instead, which need not be one block:
// code that may meet one goes by `rows`. Images live on the heap, are handed on by pointer and are
// never copied.
#pragma once

#include <cstdint>

namespace tarvel {

template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
class Raster {
  public:
    // `width` is the row length in pixels, `height` the row count. Throws allocation_error for
    // `array` when either is negative or the block or the row table cannot be had. With
    // `zeroFill` false the samples are left uninitialised, for a producer that writes every one:
    // pages nobody writes are then never touched.
    Raster(int32_t width, int32_t height, const char* array = "image", bool zeroFill = kZeroFilled);
    // A view of the caller's rows, the first at `first` and each `stride` samples after the one
    // before; only the row table is allocated and freed here.
    Raster(Sample* first, int32_t width, int32_t height, int64_t stride,
           const char* array = "image");
    ~Raster();
    Raster(const Raster&) = delete;
    Raster& operator=(const Raster&) = delete;

    static constexpr int kSamples = kSamplesPerPixel;

    // The bytes the constructor allocates for these sides: the block and the row table.
    static int64_t BytesFor(int32_t width, int32_t height) {
        return static_cast<int64_t>(width) * height * kSamplesPerPixel *
                   static_cast<int64_t>(sizeof(Sample)) +
               height * static_cast<int64_t>(sizeof(Sample*));
    }

    Sample* data;    // row 0, the first of width * height pixels unless a view
    Sample** rows;   // rows[i] == data + i * stride
    int64_t stride;  // samples from a row to the next: width * kSamples unless a view
    int32_t width;
    int32_t height;

    // The whole image is one block, data to data + width * height * kSamples.
    bool Contiguous() const { return stride == int64_t{width} * kSamplesPerPixel; }

  private:
    bool owned_ = true;
};

using ImageRgb = Raster<uint8_t, 3, true>;
// ImageGray is left uninitialised: its producer writes every pixel.
using ImageGray = Raster<uint8_t, 1, false>;
using ImageFloat = Raster<float, 1, true>;

extern template class Raster<uint8_t, 3, true>;
extern template class Raster<uint8_t, 1, false>;
extern template class Raster<float, 1, true>;

}  // namespace tarvel
