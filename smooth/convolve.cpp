#include "smooth/convolve.h"

#include <vector>

#include "smooth/convolve_paths.h"

namespace tarvel {

int64_t TileLinesFor(int32_t width, int32_t length) {
    const int64_t columns = kStripColumns + 2 * (static_cast<int64_t>(length) - 1);
    return (columns < width ? columns : width) * (kMaxGroupRows / 8);
}

bool ConvolveIsaSupported(ConvolveIsa isa) {
    switch (isa) {
        case ConvolveIsa::kSse2:
            return true;
        case ConvolveIsa::kAvx2:
            return __builtin_cpu_supports("avx2");
        case ConvolveIsa::kAvx512:
            return __builtin_cpu_supports("avx512f");
    }
    return false;
}

const char* ConvolveIsaName(ConvolveIsa isa) {
    switch (isa) {
        case ConvolveIsa::kSse2:
            return "sse2";
        case ConvolveIsa::kAvx2:
            return "avx2";
        case ConvolveIsa::kAvx512:
            return "avx512";
    }
    return "unknown";
}

void ConvolveEvenOn(ConvolveIsa isa, const ImageFloat& source, ImageFloat* target,
                    const std::vector<float>& mask) {
    if (source.width == 0 || source.height == 0) return;
    // The pass's only allocations, outside its loops: one strip's tile and staged results, a
    // few hundred kilobytes for the usual masks.
    std::vector<TileLine> tile(TileLinesFor(source.width, static_cast<int32_t>(mask.size())));
    std::vector<StagedLine> staged(kStagedLines);
    const ConvolveJob job{&source,     target,       mask.data(), static_cast<int32_t>(mask.size()),
                          tile.data(), staged.data()};
    switch (isa) {
        case ConvolveIsa::kSse2:
            ConvolveEvenSse2(job);
            break;
        case ConvolveIsa::kAvx2:
            ConvolveEvenAvx2(job);
            break;
        case ConvolveIsa::kAvx512:
            ConvolveEvenAvx512(job);
            break;
    }
}

namespace {

// The widest supported instruction set, found on first use.
ConvolveIsa WidestIsa() {
    static const ConvolveIsa widest =
        ConvolveIsaSupported(ConvolveIsa::kAvx512) ? ConvolveIsa::kAvx512
        : ConvolveIsaSupported(ConvolveIsa::kAvx2) ? ConvolveIsa::kAvx2
                                                   : ConvolveIsa::kSse2;
    return widest;
}

}  // namespace

void ConvolveEven(const ImageFloat& source, ImageFloat* target, const std::vector<float>& mask) {
    ConvolveEvenOn(WidestIsa(), source, target, mask);
}

}  // namespace tarvel
