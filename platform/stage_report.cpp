/*
 * Converts a tick difference to milliseconds, multiplying before the single division.
 */
#include "platform/stage_report.h"

namespace tarvel {

double StageMilliseconds(int64_t ticks, int64_t frequency) {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency);
}

}  // namespace tarvel
