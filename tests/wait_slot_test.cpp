// Waits between threads: a waiting thread sleeps instead of spinning once a wait grows long, is
// woken when its condition comes true, and no wake is lost. The bounds on processor time are
// wide (a tenth of what a spinning wait would use); they catch a wait that spins or yields
// without end, not a slow one.
#include "platform/wait_slot.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/baseline/same_bytes.h"
#include "engine/edge_sort.h"
#include "engine/whole/kelo_segment_planes.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

double Seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ThreadCpuSeconds() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }

TEST(WaitSlot, AWaiterOfAQuarterSecondSleepsAndReturnsOnceWoken) {
    WaitSlot slot;
    std::atomic<bool> ready{false};
    double waiterCpu = -1;
    std::thread waiter([&] {
        const double before = ThreadCpuSeconds();
        slot.Await([&] { return ready.load(std::memory_order_acquire); });
        waiterCpu = ThreadCpuSeconds() - before;
        EXPECT_TRUE(ready.load());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ready.store(true, std::memory_order_release);
    slot.Wake();
    waiter.join();
    EXPECT_LT(waiterCpu, 0.025) << "the waiter used the processor while it waited";
    EXPECT_EQ(slot.Sleeps(), 1);
}

// Two threads hand a counter back and forth, each waiting in its own slot for its turn; every few
// turns one dawdles long enough for the other to fall asleep, so that wakes race with sleeps. A
// lost wake hangs the test, which the alarm ends.
TEST(ParallelStress, HandOffsBetweenTwoThreadsLoseNoWake) {
    constexpr int32_t kTurns = 4000;
    std::atomic<int32_t> turn{0};
    WaitSlot slots[2];
    ::alarm(120);
    auto play = [&](int32_t side) {
        for (int32_t mine = side; mine < kTurns; mine += 2) {
            slots[side].Await([&] { return turn.load(std::memory_order_acquire) == mine; });
            if (mine % 7 == 0) {
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::microseconds(100 + 37 * (mine % 5));
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            turn.store(mine + 1, std::memory_order_release);
            slots[1 - side].Wake();
        }
    };
    std::thread other(play, 1);
    play(0);
    other.join();
    ::alarm(0);
    EXPECT_EQ(turn.load(), kTurns);
    EXPECT_GT(slots[0].Sleeps() + slots[1].Sleeps(), 0) << "no wait reached the sleep";
}

// The merging thread is held in a signal handler until the test lets it go (at most a few
// seconds), as if the scheduler had taken its processor; the helpers, which may run only a few
// blocks ahead of it, must then sleep.
std::atomic<bool> held{false};
std::atomic<bool> released{false};
constexpr int kMostHoldMilliseconds = 5000;

void Hold(int /*signal*/) {
    held.store(true);
    const timespec step{0, 1000000};
    for (int waited = 0; waited < kMostHoldMilliseconds && !released.load(); ++waited) {
        nanosleep(&step, nullptr);
    }
    released.store(false);
    held.store(false);
}

TEST(ParallelStress, PipelinedMergeHelpersSleepWhileTheMergingThreadIsHeld) {
    ImageRgb image(1600, 1000);
    FillRandomBytes(&image, 5);
    KeloSegmentRgb segmenter(image.width, image.height, false, false);
    segmenter.LoadPlanes(image);
    segmenter.BuildGraph();
    SortEdges(&segmenter, EdgeSort::CountingRound);
    const std::vector<Edge> sorted(segmenter.edges, segmenter.edges + segmenter.edgeCount);
    const float k = 500.0f;

    struct sigaction action {};
    action.sa_handler = Hold;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    ::alarm(300);

    // Two helpers, small blocks: little work they may do ahead of the held thread.
    constexpr int32_t kThreads = 3;
    constexpr int32_t kBlockEdges = 1024;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::thread merging([&] {
        started.store(true);
        segmenter.MergeRegionsIn(k, kThreads, kBlockEdges);
        finished.store(true);
    });
    clockid_t mergingClock{};
    ASSERT_EQ(pthread_getcpuclockid(merging.native_handle(), &mergingClock), 0);
    while (!started.load()) std::this_thread::yield();

    // The processor time of every thread but this one and the held one: the helpers'.
    auto helpersCpu = [&] {
        return Seconds(CLOCK_PROCESS_CPUTIME_ID) - Seconds(mergingClock) - ThreadCpuSeconds();
    };
    std::vector<double> heldWindows;  // the helpers' seconds of processor time in each
    for (int hold = 0; hold < 3 && !finished.load(); ++hold) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pthread_kill(merging.native_handle(), SIGUSR1);
        while (!held.load() && !finished.load()) std::this_thread::yield();
        // The helpers finish the blocks they may take first: on a busy machine that may take a
        // while, so the window starts once 20 ms have passed with next to no processor time of
        // theirs (or after a second, when they never stop: a fault the window then shows).
        for (int settle = 0; settle < 50; ++settle) {
            const double start = helpersCpu();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (helpersCpu() - start < 0.002) break;
        }
        const double before = helpersCpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const double used = helpersCpu() - before;
        if (held.load() && !finished.load()) heldWindows.push_back(used);
        released.store(true);
        while (held.load()) std::this_thread::yield();
        released.store(false);
    }
    merging.join();
    ::alarm(0);
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_FALSE(heldWindows.empty()) << "the merge ended before the merging thread was held";
    EXPECT_TRUE(segmenter.mergeStats.pipelined);
    // Two helpers spinning through 150 ms would use 0.3 s.
    for (double used : heldWindows) EXPECT_LT(used, 0.03) << "helpers used the processor";

    // Holding the merging thread changes nothing in the result: the sequential merge's regions.
    const std::vector<SetElement> pipelined(segmenter.forest.elements,
                                            segmenter.forest.elements + segmenter.forest.count);
    std::copy(sorted.begin(), sorted.end(), segmenter.edges);
    segmenter.forest.InitForest();
    segmenter.MergeRegionsIn(k, 1, kBlockEdges);
    EXPECT_TRUE(SameRegions(segmenter.forest.elements, pipelined.data(), segmenter.forest.count));
}

}  // namespace
}  // namespace tarvel
