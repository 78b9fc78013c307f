#include "platform/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#define TARVEL_HAS_POSIX 1
#endif

namespace tarvel {

std::size_t CheckedByteCount(int64_t count, std::size_t elementSize, const char* array) {
    // The largest block that pointer arithmetic over it stays defined for.
    const uint64_t kLargestBlock = static_cast<uint64_t>(PTRDIFF_MAX);
    if (count < 0 || elementSize == 0) throw allocation_error(array, -1);
    if (static_cast<uint64_t>(count) > kLargestBlock / elementSize) {
        throw allocation_error(array, -1);
    }
    return static_cast<std::size_t>(count) * elementSize;
}

namespace {

std::atomic<int64_t> arrayBytes{0};

}  // namespace

void CountArrayBytes(std::size_t bytes) {
    arrayBytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

int64_t ArrayBytesAllocated() { return arrayBytes.load(std::memory_order_relaxed); }

namespace {

// The first number in `path`, or -1 when the file is missing or holds none ("max").
int64_t ReadNumber(const std::string& path) {
    long long value = -1;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(file, "%lld", &value) != 1) value = -1;
        std::fclose(file);
    }
    return value;
}

// The value of the line "<key> <number>" in a memory.stat file, or 0.
int64_t ReadStat(const std::string& path, const char* key) {
    long long value = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        char name[64];
        long long number;
        while (std::fscanf(file, "%63s %lld", name, &number) == 2) {
            if (std::strcmp(name, key) == 0) value = number;
        }
        std::fclose(file);
    }
    return value;
}

// The process's own control group in the hierarchy that holds the memory controller: cgroup v2
// (the "0::" line) or v1 (the line naming "memory"), as a path below `mount`.
bool FindMemoryGroup(std::string* mount, std::string* group, bool* unified) {
    std::FILE* file = std::fopen("/proc/self/cgroup", "r");
    if (!file) return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n') entry.pop_back();
        std::size_t first = entry.find(':');
        std::size_t second = entry.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = entry.substr(first + 1, second - first - 1);
        *group = entry.substr(second + 1);
        if (controllers.empty()) {
            *mount = "/sys/fs/cgroup";
            *unified = true;
            std::FILE* listing = std::fopen("/sys/fs/cgroup/cgroup.controllers", "r");
            found = listing != nullptr;
            if (listing) std::fclose(listing);
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            *mount = "/sys/fs/cgroup/memory";
            *unified = false;
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

// The smallest room left under any memory limit of the process's control group and its
// ancestors, counting inactive page cache as free; -1 when no limit applies. A run that fits
// MemAvailable can still be killed inside a container whose group is limited.
int64_t ControlGroupHeadroomBytes() {
    std::string mount;
    std::string group;
    bool unified = false;
    if (!FindMemoryGroup(&mount, &group, &unified)) return -1;
    const char* limitFile = unified ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usageFile = unified ? "/memory.current" : "/memory.usage_in_bytes";
    const char* inactiveKey = unified ? "inactive_file" : "total_inactive_file";
    // A v1 group without a limit reports one near 2^63.
    const int64_t kNoLimit = INT64_C(1) << 60;
    int64_t headroom = -1;
    while (true) {
        std::string directory = mount + group;
        int64_t limit = ReadNumber(directory + limitFile);
        int64_t usage = ReadNumber(directory + usageFile);
        if (limit >= 0 && limit < kNoLimit && usage >= 0) {
            int64_t used = usage - ReadStat(directory + "/memory.stat", inactiveKey);
            int64_t room = limit - (used > 0 ? used : 0);
            if (room < 0) room = 0;
            if (headroom < 0 || room < headroom) headroom = room;
        }
        std::size_t slash = group.find_last_of('/');
        if (group.empty() || group == "/" || slash == std::string::npos) break;
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return headroom;
}

int64_t SystemAvailableBytes() {
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        long long kibibytes = -1;
        while (std::fgets(line, sizeof line, meminfo)) {
            if (std::sscanf(line, "MemAvailable: %lld kB", &kibibytes) == 1) break;
        }
        std::fclose(meminfo);
        if (kibibytes >= 0) return static_cast<int64_t>(kibibytes) * 1024;
    }
#if defined(TARVEL_HAS_POSIX) && defined(_SC_PHYS_PAGES)
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return static_cast<int64_t>(pages) * pageSize;
#endif
    return -1;
}

}  // namespace

int64_t AvailableMemoryBytes() {
    int64_t system = SystemAvailableBytes();
    int64_t group = ControlGroupHeadroomBytes();
    if (system < 0) return group;
    if (group < 0) return system;
    return group < system ? group : system;
}

int64_t AddressSpaceRoomBytes() {
#if defined(TARVEL_HAS_POSIX)
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    // The first number of statm is the pages mapped now.
    int64_t pages = ReadNumber("/proc/self/statm");
    long pageSize = sysconf(_SC_PAGESIZE);
    int64_t mapped = pages > 0 && pageSize > 0 ? pages * pageSize : 0;
    int64_t room = static_cast<int64_t>(limit.rlim_cur) - mapped;
    return room > 0 ? room : 0;
#else
    return -1;
#endif
}

}  // namespace tarvel
