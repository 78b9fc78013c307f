#include "platform/run_stop.h"

#include <atomic>

namespace tarvel {
namespace {

// Stops asked and not yet undone; lock-free, so a signal handler may ask.
std::atomic<int> asked{0};

}  // namespace

void AskRunsToStop() { asked.fetch_add(1); }

void LetRunsGoOn() { asked.fetch_sub(1); }

bool RunsAskedToStop() { return asked.load(std::memory_order_relaxed) > 0; }

}  // namespace tarvel
