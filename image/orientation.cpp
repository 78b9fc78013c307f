/*
 * Finds the orientation stored in Exif data and applies it to a decoded image. The parsing half
 * walks the first TIFF directory and answers 1, the stored order, whenever the data is short,
 * malformed or lacks the tag, so it never reports an error. The other half works in two steps that
 * must agree: the header is first adjusted to the turned size and its extra memory, which a caller
 * can check before decoding, and the pixels are later copied into a second image allocated from
 * such a header.
 */
#include "image/orientation.h"

#include <cstring>
#include <utility>

namespace tarvel {
namespace {

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kShortType = 3;

// Reads the structure's 16- and 32-bit numbers in its byte order.
struct TiffBytes {
    const uint8_t* data;
    std::size_t size;
    bool bigEndian;

    // Tests `at` first so that `size - at` can't wrap below zero; the sum `at + bytes` is avoided
    // because a large offset from the file could overflow it.
    bool Has(std::size_t at, std::size_t bytes) const { return at <= size && bytes <= size - at; }
    // Does no bounds check, and neither does Long: the caller must have established the range,
    // with Has or the size test at the start.
    uint32_t Short(std::size_t at) const {
        return bigEndian ? uint32_t{data[at]} << 8 | data[at + 1]
                         : uint32_t{data[at + 1]} << 8 | data[at];
    }
    uint32_t Long(std::size_t at) const {
        return bigEndian ? Short(at) << 16 | Short(at + 2) : Short(at + 2) << 16 | Short(at);
    }
};

}  // namespace

int TiffStructureOrientation(const uint8_t* data, std::size_t size) {
    if (size < 8) return 1;
    const bool big = data[0] == 'M' && data[1] == 'M';
    if (!big && !(data[0] == 'I' && data[1] == 'I')) return 1;
    const TiffBytes bytes{data, size, big};
    if (bytes.Short(2) != 42) return 1;
    // The offset counts from the byte-order mark, not from the start of the Exif segment. After
    // "II", the bytes 2A 00 08 00 00 00 give 42 and a directory at 8.
    const std::size_t directory = bytes.Long(4);
    if (!bytes.Has(directory, 2)) return 1;
    const uint32_t entries = bytes.Short(directory);
    for (uint32_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each after the 2-byte count: with the directory at 8, entry 1
        // starts at 8 + 2 + 12 = 22.
        const std::size_t entry = directory + 2 + std::size_t{12} * i;
        // The entry count may exceed what `data` holds, as when only the beginning of a segment
        // was kept, so each entry is checked before it is read.
        if (!bytes.Has(entry, 12)) return 1;
        if (bytes.Short(entry) != kOrientationTag) continue;
        if (bytes.Short(entry + 2) != kShortType || bytes.Long(entry + 4) != 1) return 1;
        // A single 16-bit value sits in the first two bytes of the entry's four-byte value field,
        // in either byte order.
        return ValidOrientation(static_cast<int>(bytes.Short(entry + 8)));
    }
    return 1;
}

int ExifSegmentOrientation(const uint8_t* data, std::size_t size) {
    static const uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < sizeof kPrefix || std::memcmp(data, kPrefix, sizeof kPrefix) != 0) return 1;
    return TiffStructureOrientation(data + sizeof kPrefix, size - sizeof kPrefix);
}

ImageHeader OrientedHeader(const ImageHeader& header, int orientation) {
    ImageHeader oriented = header;
    oriented.orientation = orientation;
    if (orientation == 1) return oriented;
    if (SwapsSides(orientation)) std::swap(oriented.width, oriented.height);
    // Turning holds the stored and the turned pixels at once, so the second image is counted as
    // decoder memory.
    oriented.decoderBytes += header.colour ? ImageRgb::BytesFor(header.width, header.height)
                                           : ImageGray::BytesFor(header.width, header.height);
    return oriented;
}

void OrientImage(int orientation, DecodedImage* image) {
    if (orientation == 1) return;
    const int32_t width = image->width();
    const int32_t height = image->height();
    ImageHeader header;
    header.width = width;
    header.height = height;
    header.colour = image->colour;
    DecodedImage turned = AllocateDecodedImage(OrientedHeader(header, orientation), image->format,
                                               image->raster.maxValue);
    const int channels = image->colour ? 3 : 1;
    // Pixel (x, y) of the turned image is stored pixel (sx, sy): (x, y) or, for the turns that
    // swap the sides, (y, x), then mirrored left to right and top to bottom as the tag's table
    // says for each of 1 to 8.
    static const struct {
        bool swap;
        bool mirrorX;
        bool mirrorY;
    } kTurns[9] = {{false, false, false}, {false, false, false}, {false, true, false},
                   {false, true, true},   {false, false, true},  {true, false, false},
                   {true, false, true},   {true, true, true},    {true, true, false}};
    // Indexes without a check, so the orientation must be within the table. For 6, a stored 3 x 2
    // image becomes 2 x 3: pixel (0, 0) comes from stored (0, 1), the bottom left, and pixel (1,
    // 2) from stored (2, 0), the top right.
    const auto& turn = kTurns[orientation];
    for (int32_t y = 0; y < turned.height(); ++y) {
        uint8_t* out = turned.row(y);
        for (int32_t x = 0; x < turned.width(); ++x) {
            const int32_t u = turn.swap ? y : x;
            const int32_t v = turn.swap ? x : y;
            const int32_t sx = turn.mirrorX ? width - 1 - u : u;
            const int32_t sy = turn.mirrorY ? height - 1 - v : v;
            std::memcpy(out + static_cast<int64_t>(x) * channels,
                        image->row(sy) + static_cast<int64_t>(sx) * channels,
                        static_cast<std::size_t>(channels));
        }
    }
    turned.raster = image->raster;
    turned.notes = std::move(image->notes);
    *image = std::move(turned);
}

}  // namespace tarvel
