// Feeds arbitrary bytes to the windowed TIFF reader through a memory stream: opening it and
// reading windows of every kind (the whole image, its corners, single pixels, a band) must end in
// pixels or in one image_error, never in a crash or an allocation beyond the decoder's bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/reader_fuzz.h"
#include "image/image_error.h"
#include "image/window_reader.h"

namespace {

// Windows beyond this many pixels are cut to it: larger ones only cost time.
constexpr int64_t kFuzzLargestWindowPixels = int64_t{1} << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
        return 0;
    }
    std::unique_ptr<std::FILE, tarvel::FuzzFileCloser> in(
        fmemopen(const_cast<uint8_t*>(data), size, "rb"));
    tarvel::FuzzRequire(in != nullptr, "fmemopen failed");
    tarvel::WindowReaderOptions options;
    options.mostDecoderBytes = tarvel::kFuzzLargestDecoderBytes;
    try {
        std::unique_ptr<tarvel::WindowReader> reader =
            tarvel::OpenWindowReader(in.get(), "fuzz", options, tarvel::FuzzChoices().alpha);
        const tarvel::WindowLayout& layout = reader->layout();
        tarvel::FuzzRequire(layout.width >= 0 && layout.height >= 0, "negative sides");
        tarvel::FuzzRequire(layout.channels == 1 || layout.channels == 3, "channels out of range");
        tarvel::FuzzRequire(layout.decoderBytes <= options.mostDecoderBytes,
                            "a decoder beyond its bound was opened");
        const int64_t side = std::min<int64_t>(256, std::max<int64_t>(layout.width, 1));
        const int64_t w = std::min(layout.width, side);
        const int64_t h =
            std::min(layout.height, kFuzzLargestWindowPixels / std::max<int64_t>(w, 1));
        const tarvel::PixelWindow windows[] = {
            {0, 0, h, w},
            {layout.height - std::min<int64_t>(layout.height, 3),
             layout.width - std::min<int64_t>(layout.width, 5), std::min<int64_t>(layout.height, 3),
             std::min<int64_t>(layout.width, 5)},
            {layout.height / 2, layout.width / 2, std::min<int64_t>(layout.height, 1),
             std::min<int64_t>(layout.width, 1)},
        };
        std::vector<uint8_t> out(static_cast<std::size_t>(kFuzzLargestWindowPixels * 3));
        for (const tarvel::PixelWindow& window : windows) {
            reader->Read(window, out.data(), window.width * layout.channels);
        }
    } catch (const tarvel::image_error& error) {
        tarvel::FuzzRequire(error.what()[0] != '\0', "a refusal without a reason");
    }
    return 0;
}
