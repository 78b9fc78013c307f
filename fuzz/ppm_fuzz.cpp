// Feeds arbitrary bytes to the PPM reader through a memory stream, the same ReadPpm that LoadPpm
// runs on an opened file, and checks that an accepted image holds exactly the bytes that followed
// its header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/budget/run_budget.h"
#include "image/ppm.h"

namespace {

// Larger images teach the fuzzer nothing new about the header and only cost time and memory.
constexpr int64_t kLargestPixelCount = 1 << 16;

// Refuses what the driver refuses, then anything above the fuzzing bound.
void CheckSize(int32_t width, int32_t height) {
    std::string unsupported = tarvel::UnsupportedSizeReason(width, height);
    if (!unsupported.empty()) throw tarvel::image_error(unsupported);
    if (static_cast<int64_t>(width) * height > kLargestPixelCount) {
        throw tarvel::image_error("larger than the fuzzing bound");
    }
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "ppm_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The empty input still needs a buffer address for fmemopen.
    uint8_t empty = 0;
    void* buffer = size > 0 ? const_cast<uint8_t*>(data) : &empty;
    std::unique_ptr<std::FILE, FileCloser> in(fmemopen(buffer, size, "rb"));
    Require(in != nullptr, "fmemopen failed");

    tarvel::RasterCount raster;
    std::unique_ptr<tarvel::ImageRgb> image;
    try {
        image.reset(tarvel::ReadPpm(in.get(), CheckSize, &raster));
    } catch (const tarvel::image_error& error) {
        Require(!error.reason().empty(), "a rejected header without a reason");
        return 0;
    }

    int64_t pixels = static_cast<int64_t>(image->width) * image->height;
    Require(raster.expected == pixels * 3, "expected raster size is not width * height * 3");
    Require(raster.read >= 0 && raster.read <= raster.expected, "raster count out of range");
    long end = std::ftell(in.get());
    Require(end >= raster.read && static_cast<size_t>(end) <= size, "stream position past input");
    const uint8_t* rasterStart = data + (end - raster.read);
    Require(raster.read == 0 || std::memcmp(image->data, rasterStart, raster.read) == 0,
            "raster bytes differ from the input");
    Require(raster.read == raster.expected || static_cast<size_t>(end) == size,
            "raster short although the input went on");
    for (int64_t i = raster.read; i < raster.expected; ++i) {
        Require(image->data[i] == 0, "pixel beyond a truncated raster is not black");
    }
    for (int32_t y = 0; y < image->height; ++y) {
        Require(image->rows[y] == image->data + static_cast<int64_t>(y) * image->width * 3,
                "row table out of step with the block");
    }
    return 0;
}
