// Stage report lines: "<width> <height><label><milliseconds>", one per timed stage, on standard
// output. Every label carries a leading and a trailing blank (" BuildGraph ").
#pragma once

#include <cstdint>
#include <utility>

#include "platform/stage_clock.h"

namespace tarvel {

// Prints one report line for a stage that took `ticks` counter ticks at `frequency` ticks per
// second, and flushes it.
void ReportStage(int32_t width, int32_t height, const char* label, int64_t ticks,
                 int64_t frequency);

// Runs `stage` between two counter readings and reports it. The line is printed after the second
// reading, so printing never counts towards the stage.
template <typename Stage>
void TimeStage(int32_t width, int32_t height, const char* label, Stage&& stage) {
    int64_t frequency = StageFrequency();
    int64_t start = StageCounter();
    std::forward<Stage>(stage)();
    int64_t end = StageCounter();
    ReportStage(width, height, label, end - start, frequency);
}

}  // namespace tarvel
