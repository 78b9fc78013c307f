// Writes a binary PPM of the given size with structure a segmenter has to work on: a diagonal
// colour gradient, a grid of discs in colours of their own, and low noise over everything.
//
//   tarvel_pattern_image <width> <height> <output.ppm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t kDiscSpacing = 400;  // one disc per 400 x 400 cell
constexpr int32_t kDiscRadius = 150;

// A small xorshift generator: the same image on every machine.
uint32_t NextNoise(uint32_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

uint8_t Clamp(int32_t value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s width height output.ppm\n", argv[0]);
        return 1;
    }
    const int32_t width = std::atoi(argv[1]);
    const int32_t height = std::atoi(argv[2]);
    if (width < 1 || height < 1) {
        std::fprintf(stderr, "%s: width and height must be at least 1\n", argv[0]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out) {
        std::perror(argv[3]);
        return 1;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    std::vector<uint8_t> row(static_cast<std::size_t>(width) * 3);
    uint32_t noise = 2463534242u;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            int32_t cellX = x / kDiscSpacing;
            int32_t cellY = y / kDiscSpacing;
            int32_t dx = x % kDiscSpacing - kDiscSpacing / 2;
            int32_t dy = y % kDiscSpacing - kDiscSpacing / 2;
            bool inDisc = dx * dx + dy * dy < kDiscRadius * kDiscRadius;
            int32_t gradient = static_cast<int32_t>((static_cast<int64_t>(x) + y) * 255 /
                                                    (static_cast<int64_t>(width) + height));
            int32_t r = inDisc ? (cellX * 53 + cellY * 29) % 256 : gradient;
            int32_t g = inDisc ? (cellX * 17 + cellY * 71) % 256 : 255 - gradient;
            int32_t b = inDisc ? (cellX * 97 + cellY * 13) % 256 : 128;
            int32_t jitter = static_cast<int32_t>(NextNoise(&noise) % 9) - 4;
            row[3 * static_cast<std::size_t>(x)] = Clamp(r + jitter);
            row[3 * x + 1] = Clamp(g + jitter);
            row[3 * x + 2] = Clamp(b - jitter);
        }
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
            std::perror(argv[3]);
            return 1;
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
