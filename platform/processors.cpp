#include "platform/processors.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace tarvel {

int AvailableProcessorCount() {
#ifdef CPU_ALLOC
    // The mask is asked for in growing sizes: a machine may have more processors than the
    // default set holds.
    for (int processors = 1024; processors <= (1 << 20); processors *= 4) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (!set) break;
        std::size_t size = CPU_ALLOC_SIZE(processors);
        int count = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
        CPU_FREE(set);
        if (count > 0) return count;
    }
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 && online < INT_MAX ? static_cast<int>(online) : 1;
}

int64_t DefaultThreadStackBytes() {
    pthread_attr_t attributes;
    std::size_t bytes = 0;
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_getstacksize(&attributes, &bytes) != 0) bytes = 0;
        pthread_attr_destroy(&attributes);
    }
    // The C library's documented default where it cannot tell.
    const int64_t kFallback = int64_t{8} << 20;
    return bytes > 0 ? static_cast<int64_t>(bytes) : kFallback;
}

namespace {

// Probe threads wait on this until every one has been created, so that they count together.
pthread_mutex_t probeGate = PTHREAD_MUTEX_INITIALIZER;

void* WaitAtTheGate(void* /*unused*/) {
    pthread_mutex_lock(&probeGate);
    pthread_mutex_unlock(&probeGate);
    return nullptr;
}

}  // namespace

int ThreadsThatStart(int threads, int64_t stackBytes) {
    pthread_attr_t attributes;
    if (threads <= 1 || pthread_attr_init(&attributes) != 0) return 1;
    if (stackBytes > 0)
        pthread_attr_setstacksize(&attributes, static_cast<std::size_t>(stackBytes));
    std::vector<pthread_t> started;
    pthread_mutex_lock(&probeGate);
    for (int i = 1; i < threads; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, WaitAtTheGate, nullptr) != 0) break;
        started.push_back(thread);
    }
    pthread_mutex_unlock(&probeGate);
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return static_cast<int>(started.size()) + 1;
}

int64_t SmallestThreadStackBytes() {
#ifdef PTHREAD_STACK_MIN
    return static_cast<int64_t>(PTHREAD_STACK_MIN);
#else
    return 16384;
#endif
}

}  // namespace tarvel
