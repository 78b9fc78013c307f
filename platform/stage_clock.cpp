/*
 * Reads the steady clock in whole nanoseconds, so the tick rate is a constant 1000000000.
 */
#include "platform/stage_clock.h"

#include <chrono>

namespace tarvel {

int64_t StageFrequency() { return 1000000000; }

int64_t StageCounter() {
    auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
}

}  // namespace tarvel
