#include "platform/stage_report.h"

#include <iostream>

namespace tarvel {

void ReportStage(int32_t width, int32_t height, const char* label, int64_t ticks,
                 int64_t frequency) {
    double milliseconds = static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency);
    std::cout << width << ' ' << height << label << milliseconds << std::endl;
}

}  // namespace tarvel
