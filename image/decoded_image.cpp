#include "image/decoded_image.h"

namespace tarvel {

DecodedImage AllocateDecodedImage(const ImageHeader& header, ImageFormat format, int32_t maxValue) {
    DecodedImage image;
    image.colour = header.colour;
    image.format = format;
    image.raster.maxValue = maxValue;
    if (header.colour) {
        image.rgb.reset(new ImageRgb(header.width, header.height, "input image"));
    } else {
        image.gray.reset(new ImageGray(header.width, header.height, "input image"));
    }
    return image;
}

}  // namespace tarvel
