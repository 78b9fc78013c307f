// Stage reports: every timed stage of a run ends in one report of its image's width and height, its
// label and how long it took. The core hands each report to a sink that its caller supplies; the
// command line prints them as "<width> <height> <label> <milliseconds>", a library caller may keep
// them or pass no sink at all. Labels are bare words ("BuildGraph", "std::sort").
#pragma once

#include <cstdint>
#include <utility>

#include "platform/stage_clock.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// The milliseconds of `ticks` counter ticks at `frequency` ticks per second, in double.
double StageMilliseconds(int64_t ticks, int64_t frequency);

// Runs `stage` between two counter readings and reports it to `sink`, which may be null: its start
// as progress, then its time. Both are made outside the readings, so reporting never counts
// towards the stage.
template <typename Stage>
void TimeStage(StageSink* sink, int32_t width, int32_t height, const char* label, Stage&& stage) {
    if (sink) sink->Progress(label, 0, 0);
    int64_t frequency = StageFrequency();
    int64_t start = StageCounter();
    std::forward<Stage>(stage)();
    int64_t end = StageCounter();
    if (sink) sink->Report(width, height, label, StageMilliseconds(end - start, frequency));
}

}  // namespace tarvel
