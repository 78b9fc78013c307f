#include "smooth/convolve.h"

#include <omp.h>

#include <algorithm>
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
    // No more threads than the pass has pieces: at most a tile more than whole tiles fit, times
    // the strips.
    const int64_t piecesAtMost = (int64_t{source.height} / kTileRows + 2) *
                                 ((int64_t{source.width} + kStripColumns - 1) / kStripColumns);
    const int32_t parts =
        static_cast<int32_t>(std::min<int64_t>(omp_get_max_threads(), piecesAtMost));
    // The pass's only allocations, outside its loops: each thread's tile and staged results, a
    // few hundred kilobytes for the usual masks.
    const int64_t tileLines = TileLinesFor(source.width, static_cast<int32_t>(mask.size()));
    std::vector<TileLine> tiles(tileLines * parts);
    std::vector<StagedLine> staged(static_cast<size_t>(kStagedLines) * parts);
#pragma omp parallel num_threads(parts)
    {
        const int32_t part = omp_get_thread_num();
        const ConvolveJob job{&source,
                              target,
                              mask.data(),
                              static_cast<int32_t>(mask.size()),
                              tiles.data() + tileLines * part,
                              staged.data() + static_cast<int64_t>(kStagedLines) * part,
                              part,
                              omp_get_num_threads()};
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
