// The orientation a photograph is to be shown in, as its Exif data or TIFF tag records it, and
// the turn that brings the stored pixels there.
//
// The eight values are the tag's: 1 as stored, 2 mirrored left to right, 3 turned 180 degrees,
// 4 mirrored top to bottom, 5 mirrored along the main diagonal (rows become columns), 6 turned
// 90 degrees clockwise, 7 mirrored along the other diagonal, 8 turned 90 degrees anticlockwise.
// 5 to 8 swap the sides. Any other value, or data that cannot be read, counts as 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/decoded_image.h"

namespace tarvel {

// The Orientation tag (274) of the first image directory of a TIFF structure: an Exif block
// without its "Exif\0\0" prefix, as a PNG eXIf chunk holds it. Reads nothing outside `size`.
int TiffStructureOrientation(const uint8_t* data, std::size_t size);

// The same for a JPEG APP1 segment's payload, which begins "Exif\0\0"; 1 for any other APP1.
int ExifSegmentOrientation(const uint8_t* data, std::size_t size);

inline int ValidOrientation(int value) { return value >= 1 && value <= 8 ? value : 1; }
inline bool SwapsSides(int orientation) { return orientation >= 5; }

// The header of the image once it is turned: the sides swapped for 5 to 8, and the decoder's
// bytes grown by the turned copy the turn makes.
ImageHeader OrientedHeader(const ImageHeader& header, int orientation);

// Replaces `image` by its pixels turned as `orientation`, 1 to 8, says.
void OrientImage(int orientation, DecodedImage* image);

}  // namespace tarvel
