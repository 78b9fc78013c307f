#include "image/decoded_image.h"

namespace tarvel {

DecodedImage AllocateDecodedImage(const ImageHeader& header, ImageFormat format, int32_t maxValue) {
    DecodedImage image;
    image.colour = header.colour;
    image.format = format;
    image.maxValue = maxValue;
    if (header.colour) {
        image.rgb.reset(new ImageRgb(header.width, header.height));
    } else {
        image.gray.reset(new ImageGray(header.width, header.height));
    }
    return image;
}

}  // namespace tarvel
