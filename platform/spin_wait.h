// Waiting for another thread's progress, briefly, without a lock.
#pragma once

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace tarvel {

// Call Pause() once per failed check of the awaited condition. The first checks only tell the
// processor that this is a wait loop (which frees the core's resources for its sibling thread);
// a longer wait yields the processor, so a waiting thread never holds up the one it waits for on
// a machine with fewer free cores than threads.
class SpinWait {
  public:
    void Pause() {
        if (++spins_ < kSpinsBeforeYield) {
            CpuRelax();
        } else {
            std::this_thread::yield();
        }
    }

  private:
    // About ten microseconds of pauses on current processors: longer than the merging thread
    // takes for a handful of edges, far shorter than a scheduler's time slice.
    static constexpr int kSpinsBeforeYield = 256;

    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    int spins_ = 0;
};

}  // namespace tarvel
