#include "platform/memory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarvel {

std::size_t CheckedByteCount(int64_t count, std::size_t elementSize) {
    // The largest block that pointer arithmetic over it stays defined for.
    const uint64_t kLargestBlock = static_cast<uint64_t>(PTRDIFF_MAX);
    if (count < 0 || elementSize == 0) throw std::bad_alloc();
    if (static_cast<uint64_t>(count) > kLargestBlock / elementSize) throw std::bad_alloc();
    return static_cast<std::size_t>(count) * elementSize;
}

int64_t AvailableMemoryBytes() {
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        long long kibibytes = -1;
        while (std::fgets(line, sizeof line, meminfo)) {
            if (std::sscanf(line, "MemAvailable: %lld kB", &kibibytes) == 1) break;
        }
        std::fclose(meminfo);
        if (kibibytes >= 0) return static_cast<int64_t>(kibibytes) * 1024;
    }
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return static_cast<int64_t>(pages) * pageSize;
    return -1;
}

}  // namespace tarvel
