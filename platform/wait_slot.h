// Waiting for another thread's progress without keeping a processor from other work.
//
// A thread that waits for a condition another thread makes true (a counter reaching a value, a
// flag set) first checks it in a short spin, which costs nothing when the wait is over in a few
// microseconds; then it yields the processor for a while, so that on a machine with fewer free
// cores than runnable threads the one it waits for can run; then it sleeps in the kernel until
// it is woken. Whatever the machine's load, a waiting thread therefore uses the processor for a
// bounded time only: some tens of microseconds per wait, however long the wait.
//
// On Linux the sleep is a futex on the slot's own counter; elsewhere a mutex and a condition
// variable stand in for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if !defined(__linux__)
#include <condition_variable>
#include <mutex>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace tarvel {

// Tells the processor that this is a wait loop, which frees the core's resources for its sibling
// hardware thread and saves power; a plain no-op where there is no such hint.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Where threads wait; best one thread, or a few, each slot. The thread that makes an awaited
// condition true calls Wake after it, which costs a memory fence and a load while nobody sleeps
// here and wakes every sleeper otherwise. Wake may be called by several threads at once, and for
// conditions nobody is waiting for: a waiter checks its own condition again whenever it wakes.
class WaitSlot {
  public:
    WaitSlot() = default;
    WaitSlot(const WaitSlot&) = delete;
    WaitSlot& operator=(const WaitSlot&) = delete;

    // Returns once `ready()` is true. `ready` must read the condition through atomic loads (an
    // acquire load where the condition publishes data).
    template <typename Ready>
    void Await(Ready ready) {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (ready()) return;
            CpuRelax();
        }
        const auto start = std::chrono::steady_clock::now();
        do {
            if (ready()) return;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() - start < kYieldTime);
        for (;;) {
            const uint32_t seen = epoch_.load(std::memory_order_acquire);
            sleepers_.fetch_add(1, std::memory_order_relaxed);
            // Pairs with the fence in Wake: either this thread sees the condition, or the waking
            // thread sees it sleeping and changes the epoch, which ends the Sleep below at once.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const bool done = ready();
            if (!done) Sleep(seen);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (done || ready()) break;
        }
        sleeps_.fetch_add(1, std::memory_order_relaxed);
    }

    // Call after making a waiter's condition true (with the store that does it already made).
    void Wake() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) == 0) return;
        epoch_.fetch_add(1, std::memory_order_release);
        WakeSleeper();
    }

    // How many waits ended in the blocking stage, for measurements.
    int64_t Sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

    // Pauses in the spin; about ten microseconds on current processors, longer than the
    // pipelined merge takes for a handful of edges.
    static constexpr int kSpins = 256;
    // How long the yielding stage lasts before the waiter sleeps: far shorter than a scheduler's
    // time slice, long enough that a wait cut short by a brief preemption never pays for a sleep.
    static constexpr std::chrono::microseconds kYieldTime{50};

  private:
    // Sleeps until the epoch differs from `seen` or a wake arrives (possibly spuriously earlier).
    void Sleep(uint32_t seen);
    void WakeSleeper();

    std::atomic<uint32_t> epoch_{0};
    std::atomic<int32_t> sleepers_{0};
    std::atomic<int64_t> sleeps_{0};
#if !defined(__linux__)
    std::mutex mutex_;
    std::condition_variable woken_;
#endif
};

}  // namespace tarvel
