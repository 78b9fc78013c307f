// The body of the image-format fuzz targets: feeds arbitrary bytes to one reader through a memory
// stream, refusing what the program refuses plus anything above a fuzzing bound, and checks that
// an accepted image is what its header announced.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/budget/run_budget.h"
#include "image/decode_choices.h"
#include "image/decoded_image.h"
#include "image/image_error.h"

namespace tarvel {

// Larger images teach the fuzzer nothing new about a header or a decoder and only cost time.
constexpr int64_t kFuzzLargestPixelCount = 1 << 16;
constexpr int64_t kFuzzLargestDecoderBytes = 64 << 20;

struct FuzzFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

inline void FuzzRequire(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "reader fuzz: %s\n", what);
    std::abort();
}

// The readers' choices that take the most code: alpha flattened onto a colour that is no gray,
// the orientation tag applied.
inline DecodeChoices FuzzChoices() {
    DecodeChoices choices;
    choices.alpha.flatten = true;
    choices.alpha.background[0] = 200;
    choices.alpha.background[1] = 100;
    choices.alpha.background[2] = 50;
    choices.autoOrient = true;
    return choices;
}

// Runs `read(stream, admit)` on the bytes; every refusal must be an image_error with a reason.
template <typename Read>
int FuzzImageReader(const uint8_t* data, size_t size, Read read) {
    // The empty input still needs a buffer address for fmemopen.
    uint8_t empty = 0;
    void* buffer = size > 0 ? const_cast<uint8_t*>(data) : &empty;
    std::unique_ptr<std::FILE, FuzzFileCloser> in(fmemopen(buffer, size, "rb"));
    FuzzRequire(in != nullptr, "fmemopen failed");

    ImageHeader admitted;
    bool seen = false;
    auto admit = [&](const ImageHeader& header) {
        std::string unsupported = UnsupportedSizeReason(header.width, header.height);
        if (!unsupported.empty()) throw image_error(unsupported);
        if (static_cast<int64_t>(header.width) * header.height > kFuzzLargestPixelCount ||
            header.decoderBytes > kFuzzLargestDecoderBytes) {
            throw image_error("larger than the fuzzing bound");
        }
        FuzzRequire(header.decoderBytes >= 0, "negative decoder memory");
        admitted = header;
        seen = true;
    };
    DecodedImage image;
    try {
        image = read(in.get(), admit);
    } catch (const image_error& error) {
        FuzzRequire(error.what()[0] != '\0', "a refusal without a reason");
        return 0;
    }
    FuzzRequire(seen, "an image accepted without its header being admitted");
    FuzzRequire(image.width() == admitted.width && image.height() == admitted.height,
                "the image is not the size its header announced");
    FuzzRequire(image.colour == admitted.colour, "the image is not the kind its header announced");
    FuzzRequire(image.colour ? image.rgb && !image.gray : image.gray && !image.rgb,
                "not exactly one image, of the announced kind");
    FuzzRequire(image.raster.maxValue >= 1 && image.raster.maxValue <= 65535,
                "maximum value out of range");
    FuzzRequire(image.raster.read >= 0 && image.raster.read <= image.raster.expected,
                "raster count out of range");
    for (int32_t y = 0; y < image.height(); ++y) {
        FuzzRequire(image.row(y) == image.samples() + static_cast<int64_t>(y) * image.width() *
                                                          (image.colour ? 3 : 1),
                    "row table out of step with the block");
    }
    return 0;
}

}  // namespace tarvel
