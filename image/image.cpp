#include "image/image.h"

#include <cstring>
#include <memory>
#include <string>

#include "image/image_error.h"
#include "platform/huge_pages.h"
#include "platform/memory.h"

namespace tarvel {

template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
Image<Sample, kSamplesPerPixel, kZeroFilled>::Image(int32_t width, int32_t height)
    : data(nullptr), rows(nullptr), width(width), height(height) {
    if (width < 0 || height < 0) throw std::bad_alloc();
    int64_t pixels = static_cast<int64_t>(width) * height;
    // Two 31-bit sides times three samples can pass 2^63: prove the block's byte count first, so
    // that the sample count below cannot overflow.
    CheckedByteCount(pixels, sizeof(Sample) * kSamplesPerPixel);
    int64_t samples = pixels * kSamplesPerPixel;
    // The planes and images of a large photograph are hundreds of megabytes, first touched here
    // (zero fill) or by the parallel loops; on huge pages that takes 512 times fewer page faults.
    std::unique_ptr<Sample, void (*)(void*)> block(NewHugePageArray<Sample>(samples),
                                                   FreeHugePageBlock);
    if (kZeroFilled) std::memset(block.get(), 0, CheckedByteCount(samples, sizeof(Sample)));
    rows = NewArray<Sample*>(height);
    data = block.release();
    int64_t rowLength = static_cast<int64_t>(width) * kSamplesPerPixel;
    for (int32_t i = 0; i < height; ++i) rows[i] = data + i * rowLength;
}

template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
Image<Sample, kSamplesPerPixel, kZeroFilled>::~Image() {
    delete[] rows;
    FreeHugePageBlock(data);
}

void CheckFits16Bits(const Gray16View& image) {
    int64_t count = static_cast<int64_t>(image.width) * image.height;
    for (int64_t i = 0; i < count; ++i) {
        int32_t value = image.values[i];
        if (value >= 0 && value <= 65535) continue;
        throw image_error("value " + std::to_string(value) + " at pixel (" +
                          std::to_string(i % image.width) + ", " + std::to_string(i / image.width) +
                          ") does not fit 16 bits");
    }
}

void PackRowBigEndian(const Gray16View& image, int32_t y, uint8_t* out) {
    const int32_t* values = image.values + static_cast<int64_t>(y) * image.width;
    for (int64_t x = 0; x < image.width; ++x) {
        out[2 * x] = static_cast<uint8_t>(values[x] >> 8);
        out[2 * x + 1] = static_cast<uint8_t>(values[x]);
    }
}

template class Image<uint8_t, 3, true>;
template class Image<uint8_t, 1, false>;
template class Image<float, 1, true>;

}  // namespace tarvel
