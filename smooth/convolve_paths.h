// The per-instruction-set entry points of ConvolveEven, and the job they share.
//
// Each entry point lives in a file of its own, compiled for its instruction set, and must only be
// called once the processor is known to support it. The caller provides the tile scratch so that
// the instruction-set files need nothing from the standard library.
#pragma once

#include <cstdint>

#include "image/image.h"

// Everything defined between TARVEL_BEGIN_TARGET("isa") and TARVEL_END_TARGET() may use that
// instruction set; the headers included before it may not, so that no inline function of theirs
// is emitted for a processor that lacks it.
#define TARVEL_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define TARVEL_BEGIN_TARGET(isa) \
    TARVEL_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define TARVEL_END_TARGET() TARVEL_PRAGMA(clang attribute pop)
#else
#define TARVEL_BEGIN_TARGET(isa) TARVEL_PRAGMA(GCC push_options) TARVEL_PRAGMA(GCC target(isa))
#define TARVEL_END_TARGET() TARVEL_PRAGMA(GCC pop_options)
#endif

namespace tarvel {

// Source rows convolved together. Each column's results go out as one run of 2 KiB along its
// target row: writing a row's cache lines one after another, rather than one line per row in
// turn, is what lets the memory system take the transposed stores at close to copy speed.
constexpr int kTileRows = 512;

// Output columns per strip. Each source row is read in runs of half a kilobyte, and the
// strip's staged results, 256 KiB, stay within the second-level cache.
constexpr int32_t kStripColumns = 128;

// The most rows any instruction set convolves at once: eight vectors of eight doubles.
constexpr int kMaxGroupRows = 64;

// One cache line of doubles. A strip's tile holds the rows of one group of every column it
// needs, widened to double and transposed, column after column: TileLinesFor lines.
struct alignas(64) TileLine {
    double values[8];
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
    TileLine* tile;      // TileLinesFor(source width, length) lines
    StagedLine* staged;  // kStagedLines lines
    // The pass is cut into pieces of one tile by one strip, tile after tile; this job runs the
    // part-th of `parts` contiguous runs of them. Every piece writes target values of its own.
    int32_t part;
    int32_t parts;
};

// The tile lines one strip needs: one group's rows of its own columns plus the mask's reach on
// either side, no more than the row has.
int64_t TileLinesFor(int32_t width, int32_t length);

void ConvolveEvenSse2(const ConvolveJob& job);
void ConvolveEvenAvx2(const ConvolveJob& job);
void ConvolveEvenAvx512(const ConvolveJob& job);

}  // namespace tarvel
