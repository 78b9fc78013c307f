/*
 * Copies windows out of an image in memory through its row pointers, which are borrowed, so rows
 * need not be contiguous.
 */
#include "image/pixel_windows.h"

#include <cstring>
#include <stdexcept>

namespace tarvel {

ImageWindows::ImageWindows(const ImageRgb& image)
    : rows_(image.rows), width_(image.width), height_(image.height), channels_(3) {}

ImageWindows::ImageWindows(const ImageGray& image)
    : rows_(image.rows), width_(image.width), height_(image.height), channels_(1) {}

void ImageWindows::Read(int64_t row, int64_t column, int64_t height, int64_t width, uint8_t* out,
                        int64_t stride) {
    // Windows that are empty or end exactly at the image's edge pass.
    if (row < 0 || column < 0 || height < 0 || width < 0 || row + height > height_ ||
        column + width > width_) {
        throw std::invalid_argument("a window outside the image");
    }
    for (int64_t i = 0; i < height; ++i) {
        // Columns count pixels: column 5 starts at byte 15 in RGB, 5 in gray.
        std::memcpy(out + i * stride, rows_[row + i] + column * channels_,
                    static_cast<std::size_t>(width * channels_));
    }
}

}  // namespace tarvel
