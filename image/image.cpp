#include "image/image.h"

#include <cstring>
#include <memory>

#include "platform/huge_pages.h"
#include "platform/memory.h"

namespace tarvel {

template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
Raster<Sample, kSamplesPerPixel, kZeroFilled>::Raster(int32_t width, int32_t height,
                                                      const char* array, bool zeroFill)
    : data(nullptr),
      rows(nullptr),
      stride(static_cast<int64_t>(width) * kSamplesPerPixel),
      width(width),
      height(height) {
    if (width < 0 || height < 0) throw allocation_error(array, -1);
    int64_t pixels = static_cast<int64_t>(width) * height;
    // Two 31-bit sides times three samples can pass 2^63: prove the block's byte count first, so
    // that the sample count below cannot overflow.
    CheckedByteCount(pixels, sizeof(Sample) * kSamplesPerPixel, array);
    int64_t samples = pixels * kSamplesPerPixel;
    // The planes and images of a large photograph are hundreds of megabytes, first touched here
    // (zero fill) or by the parallel loops; on huge pages that takes 512 times fewer page faults.
    std::unique_ptr<Sample, void (*)(void*)> block(NewHugePageArray<Sample>(samples, array),
                                                   FreeHugePageBlock);
    rows = NewArray<Sample*>(height, array);
    data = block.release();
    int64_t rowLength = static_cast<int64_t>(width) * kSamplesPerPixel;
    for (int32_t i = 0; i < height; ++i) rows[i] = data + i * rowLength;
    // Row by row in the parallel loops' static schedule, so that each thread first touches the
    // pages of the rows it will later load.
    if (zeroFill) {
        const std::size_t rowBytes = CheckedByteCount(rowLength, sizeof(Sample), array);
        const bool parallel = rowBytes * static_cast<std::size_t>(height) >= kParallelTouchBytes;
#pragma omp parallel for schedule(static) if (parallel)
        for (int32_t i = 0; i < height; ++i) std::memset(rows[i], 0, rowBytes);
    }
}

template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
Raster<Sample, kSamplesPerPixel, kZeroFilled>::Raster(Sample* first, int32_t width, int32_t height,
                                                      int64_t stride, const char* array)
    : data(first), rows(nullptr), stride(stride), width(width), height(height), owned_(false) {
    if (width < 0 || height < 0) throw allocation_error(array, -1);
    rows = NewArray<Sample*>(height, array);
    for (int32_t i = 0; i < height; ++i) rows[i] = first + i * stride;
}

template <typename Sample, int kSamplesPerPixel, bool kZeroFilled>
Raster<Sample, kSamplesPerPixel, kZeroFilled>::~Raster() {
    delete[] rows;
    if (owned_) FreeHugePageBlock(data);
}

template class Raster<uint8_t, 3, true>;
template class Raster<uint8_t, 1, false>;
template class Raster<float, 1, true>;

}  // namespace tarvel
