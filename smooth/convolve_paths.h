// The per-instruction-set entry points of ConvolveEven, and the job they share.
//
// Each entry point lives in a file of its own, compiled for its instruction set, and must only be
// called once the processor is known to support it. The caller provides the tile scratch so that
// the instruction-set files need nothing from the standard library.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace tarvel {

// Source rows convolved together: their results for one column fill one 64-byte cache line of
// the target row.
constexpr int kTileRows = 16;

// Output columns per strip. With the mask's reach on both sides the strip's tile of doubles
// (128 bytes per column) stays within the first-level data cache for short masks.
constexpr int32_t kStripColumns = 128;

// One source column of a tile: the samples of its kTileRows rows, widened to double.
struct alignas(64) TileColumn {
    double rows[kTileRows];
};

struct ConvolveJob {
    const ImageFloat* source;
    ImageFloat* target;
    const float* mask;  // `length` taps, the centre first
    int32_t length;     // at least 1
    TileColumn* tile;   // TileColumnsFor(source width, length) columns
};

// The tile columns one strip needs: its own columns plus the mask's reach on either side, no
// more than the row has.
int64_t TileColumnsFor(int32_t width, int32_t length);

void ConvolveEvenSse2(const ConvolveJob& job);
void ConvolveEvenAvx2(const ConvolveJob& job);
void ConvolveEvenAvx512(const ConvolveJob& job);

}  // namespace tarvel
