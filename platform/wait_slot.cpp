#include "platform/wait_slot.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#endif

namespace tarvel {

#if defined(__linux__)

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the futex word is the atomic's own storage");

// FUTEX_WAIT returns at once when the word no longer holds `seen`, so a wake that changed the
// epoch between the caller's load and this call is not lost. Interruptions and spurious returns
// only make the caller check its condition again.
void WaitSlot::Sleep(uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void WaitSlot::WakeSleeper() {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

#else

void WaitSlot::Sleep(uint32_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait(lock, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
}

// The epoch changed before the lock is taken: a waiter that checked it under the lock and found
// it unchanged is already waiting on the condition variable when the notification comes.
void WaitSlot::WakeSleeper() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    woken_.notify_all();
}

#endif

}  // namespace tarvel
