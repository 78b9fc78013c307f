/*
 * Creates the raster a reader fills and turns its byte counts into warnings.
 */
#include "image/decoded_image.h"

namespace tarvel {

DecodedImage AllocateDecodedImage(const ImageHeader& header, ImageFormat format, int32_t maxValue) {
    DecodedImage image;
    image.colour = header.colour;
    image.format = format;
    // `read` and `expected` stay zero here, which RasterNotes takes as complete.
    image.raster.maxValue = maxValue;
    if (header.colour) {
        // Colour rasters are zero-filled by default, gray ones are not, so only this call passes
        // false.
        image.rgb.reset(new ImageRgb(header.width, header.height, "input image", false));
    } else {
        image.gray.reset(new ImageGray(header.width, header.height, "input image"));
    }
    return image;
}

std::vector<std::string> RasterNotes(const RasterCount& raster) {
    std::vector<std::string> notes;
    if (raster.read < raster.expected) {
        notes.push_back("raster truncated: read " + std::to_string(raster.read) + " of " +
                        std::to_string(raster.expected) + " bytes");
    }
    // Independent of the counts: only this flag reports surplus bytes.
    if (raster.longer) {
        notes.push_back("raster longer than declared: bytes after the first " +
                        std::to_string(raster.expected) + " ignored");
    }
    return notes;
}

}  // namespace tarvel
