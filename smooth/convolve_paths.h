// The per-instruction-set entry points of ConvolveEven, and the job they share.
//
// Each entry point lives in a file of its own, compiled for its instruction set, and must only be
// called once the processor is known to support it. The caller provides the tile scratch so that
// the instruction-set files need nothing from the standard library.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace tarvel {

// Source rows convolved together. Each column's results go out as one run of 1 KiB along its
// target row: writing a row's cache lines one after another, rather than one line per row in
// turn, is what lets the memory system take the transposed stores at close to copy speed.
constexpr int kTileRows = 256;

// Output columns per strip. The strip's tile, its columns plus the mask's reach on either side,
// 2 KiB each, and its staged results stay within the second-level cache, and each source row
// is read in runs of half a kilobyte.
constexpr int32_t kStripColumns = 128;

// One source column of a tile: the samples of its kTileRows rows, widened to double. The
// padding keeps neighbouring columns off the same first-level cache sets, which a whole number
// of 4 KiB apart they would share.
struct alignas(64) TileColumn {
    double rows[kTileRows];
    double padding[8];
};

// One cache line of a strip's results, which wait in kStagedLines of them until the strip is
// done and every target row's run can be written in one go.
struct alignas(64) StagedLine {
    float values[16];
};
constexpr int kStagedLines = kStripColumns * kTileRows / 16;

struct ConvolveJob {
    const ImageFloat* source;
    ImageFloat* target;
    const float* mask;   // `length` taps, the centre first
    int32_t length;      // at least 1
    TileColumn* tile;    // TileColumnsFor(source width, length) columns
    StagedLine* staged;  // kStagedLines lines
};

// The tile columns one strip needs: its own columns plus the mask's reach on either side, no
// more than the row has.
int64_t TileColumnsFor(int32_t width, int32_t length);

void ConvolveEvenSse2(const ConvolveJob& job);
void ConvolveEvenAvx2(const ConvolveJob& job);
void ConvolveEvenAvx512(const ConvolveJob& job);

}  // namespace tarvel
