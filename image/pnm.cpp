#include "image/pnm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/ppm.h"
#include "image/sample_scale.h"

namespace tarvel {
namespace {

constexpr int32_t kLargestMaxValue = 65535;
// Above this maximum value a binary sample takes two bytes.
constexpr int32_t kLargestByteSample = 255;
// Binary 16-bit samples are read and scaled this many bytes at a time.
constexpr std::size_t kChunkBytes = 1 << 16;

struct PnmKind {
    bool colour;
    bool plain;
};

// The kind the magic token names; its first two characters decide, as for the P6 reader.
PnmKind KindOfMagic(const char* magic) {
    if (magic[0] == 'P') {
        switch (magic[1]) {
            case '2':
                return {false, true};
            case '3':
                return {true, true};
            case '5':
                return {false, false};
            case '6':
                return {true, false};
            default:
                break;
        }
    }
    throw image_error(
        "not an image tarvel reads: the content is not PNM (P2, P3, P5, P6), PNG "
        "or JPEG");
}

[[noreturn]] void ThrowSampleAbove(uint32_t value, int32_t maxValue) {
    throw image_error("sample " + std::to_string(value) + " is above the maximum value " +
                      std::to_string(maxValue));
}

// Brings the `read` one-byte samples ReadByteRaster delivered to 0..255, unless the maximum value
// is 255 already.
void ScaleByteSamples(uint8_t* samples, int64_t read, int32_t maxValue) {
    if (maxValue == kLargestByteSample) return;
    SampleTable scale(maxValue);
    for (int64_t i = 0; i < read; ++i) {
        if (samples[i] > maxValue) ThrowSampleAbove(samples[i], maxValue);
        samples[i] = scale[samples[i]];
    }
}

// Binary two-byte samples, most significant byte first, read a chunk at a time. A sample whose
// second byte is missing counts as missing: black, like those after it.
int64_t ReadWordSamples(std::FILE* in, uint8_t* samples, int64_t count, int32_t maxValue) {
    SampleTable scale(maxValue);
    std::vector<uint8_t> chunk(kChunkBytes);
    int64_t bytesRead = 0;
    int64_t done = 0;
    while (done < count) {
        std::size_t wanted =
            static_cast<std::size_t>(std::min<int64_t>(count - done, kChunkBytes / 2));
        std::size_t got = std::fread(chunk.data(), 1, 2 * wanted, in);
        bytesRead += static_cast<int64_t>(got);
        for (std::size_t i = 0; i + 1 < got; i += 2) {
            uint32_t value = static_cast<uint32_t>(chunk[i]) << 8 | chunk[i + 1];
            if (value > static_cast<uint32_t>(maxValue)) ThrowSampleAbove(value, maxValue);
            samples[done++] = scale[value];
        }
        if (got < 2 * wanted) break;
    }
    std::memset(samples + done, 0, static_cast<std::size_t>(count - done));
    return bytesRead;
}

// Plain samples: one decimal number per token, all digits, at most the maximum value.
void ReadPlainSamples(std::FILE* in, uint8_t* samples, int64_t count, int32_t maxValue) {
    SampleTable scale(maxValue);
    char token[kPnmTokenLength + 1];
    for (int64_t i = 0; i < count; ++i) {
        ReadPnmToken(in, token);
        if (token[0] == '\0') {
            throw image_error("plain raster ends after " + std::to_string(i) + " of " +
                              std::to_string(count) + " samples");
        }
        uint32_t value = 0;
        for (const char* p = token; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') {
                throw image_error(std::string("plain raster sample \"") + token +
                                  "\" is not a decimal number");
            }
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > static_cast<uint32_t>(maxValue)) ThrowSampleAbove(value, maxValue);
        }
        samples[i] = scale[value];
    }
}

}  // namespace

DecodedImage ReadPnm(std::FILE* in, const ImageSizeCheck& admit) {
    char magic[kPnmTokenLength + 1];
    ReadPnmToken(in, magic);
    PnmKind kind = KindOfMagic(magic);
    PnmSizes sizes = ReadPnmSizes(in);
    if (sizes.maxValue < 1 || sizes.maxValue > kLargestMaxValue) {
        throw image_error("maximum value " + std::to_string(sizes.maxValue) +
                          " is outside 1..65535");
    }
    ImageHeader header;
    header.width = sizes.width;
    header.height = sizes.height;
    header.colour = kind.colour;
    header.decoderBytes = sizes.maxValue > kLargestByteSample ? kChunkBytes : 0;
    if (admit) admit(header);

    DecodedImage image = AllocateDecodedImage(header, ImageFormat::kPnm, sizes.maxValue);
    int64_t count = static_cast<int64_t>(sizes.width) * sizes.height * (kind.colour ? 3 : 1);
    if (count == 0) return image;
    if (kind.plain) {
        ReadPlainSamples(in, image.samples(), count, sizes.maxValue);
        image.raster = RasterCount{count, count, false, sizes.maxValue};
    } else if (sizes.maxValue <= kLargestByteSample) {
        image.raster = ReadByteRaster(in, image.samples(), count, sizes.maxValue);
        ScaleByteSamples(image.samples(), image.raster.read, sizes.maxValue);
    } else {
        int64_t read = ReadWordSamples(in, image.samples(), count, sizes.maxValue);
        image.raster = CountRaster(in, read, 2 * count, sizes.maxValue);
    }
    return image;
}

}  // namespace tarvel
