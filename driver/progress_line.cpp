/*
 * Keeps a single status line on a terminal from two sides: the run's calls store the stage and its
 * counts, and a painter thread redraws from them at a fixed interval. One mutex covers that state
 * and the writes to the terminal, so Report can clear the line and pass its report on without a
 * redraw slipping between. Destruction stops and joins the painter before the last clear.
 */
#include "driver/progress_line.h"

#include <cmath>
#include <cstdlib>

#include "driver/arguments.h"

namespace tarvel {
namespace {

// Wider than this the line may wrap on a terminal of 80 columns, and a wrapped line is not
// redrawn in place.
constexpr std::size_t kWidest = 79;
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10.0 ? "%.1f s" : "%.0f s", seconds);
    return text;
}

}  // namespace

double ProgressDelaySeconds() {
    const char* text = std::getenv("TARVEL_PROGRESS_AFTER");
    float seconds = 0.0f;
    // A value such as "inf", "nan" or "-1" falls through to the default.
    if (text && ParseWholeFloat(text, &seconds) && std::isfinite(seconds) && seconds >= 0.0f) {
        return seconds;
    }
    return 2.0;
}

// painter_ is the last member declared, so the thread that runs Redraw starts when the mutex, the
// times and the flags are already built; keep that order.
ProgressLine::ProgressLine(StageSink* reports, std::FILE* terminal, double delaySeconds)
    : reports_(reports),
      terminal_(terminal),
      start_(Clock::now()),
      shownFrom_(start_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(delaySeconds))),
      labelStart_(start_),
      painter_([this] { Redraw(); }) {}

ProgressLine::~ProgressLine() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Ends the painter's wait at once instead of after up to 200 ms.
    wake_.notify_one();
    painter_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
}

void ProgressLine::Report(int32_t width, int32_t height, const char* label, double milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
    if (reports_) reports_->Report(width, height, label, milliseconds);
}

void ProgressLine::MakeRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
}

void ProgressLine::Progress(const char* label, int64_t done, int64_t total) {
    // The stage labels of the merges carry blanks around them for the report lines' sake.
    std::string name = label;
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Repeated calls within one stage update the counts alone; a new name restarts the clock the
    // estimate uses and draws without waiting for the painter.
    const bool started = name != label_;
    if (started) {
        label_ = name;
        labelStart_ = now;
    }
    done_ = done;
    total_ = total;
    if (started) Draw(now);
}

void ProgressLine::Redraw() {
    // wait_for gives up the lock while it sleeps and returns true once stopping_ is set, which
    // ends the loop.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stopping_; })) Draw(Clock::now());
}

void ProgressLine::Draw(Clock::time_point now) {
    if (now < shownFrom_ || label_.empty()) return;
    std::string text = Text(now);
    if (text.size() > kWidest) text.resize(kWidest);
    // Back to the line's start, the text, and the rest of the old line erased.
    std::fprintf(terminal_, "\r%s\033[K", text.c_str());
    std::fflush(terminal_);
    drawn_ = true;
}

void ProgressLine::Clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", terminal_);
    std::fflush(terminal_);
    drawn_ = false;
}

std::string ProgressLine::Text(Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string text = "tarvel: " + label_;
    if (total_ > 0) {
        text += ": " + std::to_string(done_) + " of " + std::to_string(total_) + " tiles";
        if (done_ > 0 && done_ < total_) {
            // Assumes the remaining units run at the pace so far: 120 of 480 done in 3 s gives 3 *
            // 360 / 120 = 9 s.
            const double inStage = std::chrono::duration<double>(now - labelStart_).count();
            text += ", about " +
                    SecondsText(inStage * static_cast<double>(total_ - done_) /
                                static_cast<double>(done_)) +
                    " left";
        }
    }
    return text + "; " + SecondsText(elapsed) + " so far";
}

}  // namespace tarvel
