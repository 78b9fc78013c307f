// The high-resolution counter behind the stage report lines. This is the only place that knows
// which clock the platform offers: a monotonic tick count and the number of ticks per second.
#pragma once

#include <cstdint>

namespace tarvel {

// Ticks per second of StageCounter(). Read anew at the start of every timed stage.
int64_t StageFrequency();

// The current tick count of a monotonic clock.
int64_t StageCounter();

}  // namespace tarvel
