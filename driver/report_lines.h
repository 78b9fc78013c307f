// The command line's stage report lines.
#pragma once

#include <cstdint>
#include <ostream>

#include "platform/stage_report.h"

namespace tarvel {

// Prints every stage report as "<width> <height> <label> <milliseconds>", the milliseconds with
// the stream's default six significant digits, and flushes it, so a reader of the stream sees
// each line as its stage ends.
class PrintedReports final : public StageSink {
  public:
    explicit PrintedReports(std::ostream& out) : out_(out) {}
    void Report(int32_t width, int32_t height, const char* label, double milliseconds) override {
        out_ << width << ' ' << height << ' ' << label << ' ' << milliseconds << std::endl;
    }

  private:
    std::ostream& out_;
};

}  // namespace tarvel
