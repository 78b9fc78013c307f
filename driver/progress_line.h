// The named form's progress line for a person watching a long run on a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/stage_report.h"

namespace tarvel {

// Seconds a run lasts before its progress line appears: TARVEL_PROGRESS_AFTER when it is a
// decimal number of at least 0, else 2, so that a run of a moment shows none.
double ProgressDelaySeconds();

// Passes every stage report on to `reports` and, once the run has lasted `delaySeconds`, keeps one
// line on `terminal`, drawn as each stage starts and redrawn in place five times a second: the
// stage under way, its units done
// with an estimate of its time left where it has units, and the time since the run started:
// "tarvel: Disjoint: 120 of 480 tiles, about 9 s left; 3.2 s so far". The line is cleared
// before each report is passed on, so that a report printed on the same terminal starts on a
// clean line, and when the object is destroyed.
class ProgressLine final : public StageSink {
  public:
    ProgressLine(StageSink* reports, std::FILE* terminal, double delaySeconds);
    ~ProgressLine() override;
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Report(int32_t width, int32_t height, const char* label, double milliseconds) override;
    void Progress(const char* label, int64_t done, int64_t total) override;
    // Clears the line for a line of the caller's own, such as a warning; it is drawn again at the
    // next redraw.
    void MakeRoom();

  private:
    using Clock = std::chrono::steady_clock;

    void Redraw();
    void Draw(Clock::time_point now);               // requires mutex_
    void Clear();                                   // requires mutex_
    std::string Text(Clock::time_point now) const;  // requires mutex_

    StageSink* reports_;
    std::FILE* terminal_;
    Clock::time_point start_;
    Clock::time_point shownFrom_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool drawn_ = false;
    std::string label_;
    Clock::time_point labelStart_;
    int64_t done_ = 0;
    int64_t total_ = 0;
    std::thread painter_;
};

}  // namespace tarvel
