// Writes a binary PPM of the given size made from a bundled photograph, scaled up with a little
// noise (photo_scale.h), so that a large input has a photograph's texture and weight ties.
//
//   tarvel_photo_image <photo.ppm> <width> <height> <output.ppm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/photo_scale.h"
#include "image/ppm.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s photo.ppm width height output.ppm\n", argv[0]);
        return 1;
    }
    const int32_t width = std::atoi(argv[2]);
    const int32_t height = std::atoi(argv[3]);
    if (width < 1 || height < 1) {
        std::fprintf(stderr, "%s: width and height must be at least 1\n", argv[0]);
        return 1;
    }
    const std::unique_ptr<tarvel::ImageRgb> photo(tarvel::LoadPpm(argv[1]));
    const std::unique_ptr<tarvel::ImageRgb> image = tarvel::PhotoOfSize(*photo, width, height);
    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "%s: cannot create %s\n", argv[0], argv[4]);
        return 1;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    const auto bytes = static_cast<size_t>(width) * 3;
    bool written = true;
    for (int32_t y = 0; y < height; ++y) {
        written = written && std::fwrite(image->rows[y], 1, bytes, out) == bytes;
    }
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[4]);
        return 1;
    }
    return 0;
}
