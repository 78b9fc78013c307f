#include "platform/huge_pages.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvel {
namespace {

// Asks the kernel to back the `bytes` bytes at `block`, whole huge pages, with huge pages. Only a
// hint: where the kernel refuses, or the system has no such request, the block keeps small pages
// and works the same.
void AdviseHugePages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(block, bytes, MADV_HUGEPAGE);
#else
    static_cast<void>(block);
    static_cast<void>(bytes);
#endif
}

}  // namespace

void* AllocateHugePageBlock(std::size_t bytes, const char* array) {
    CountArrayBytes(bytes);
    // A block smaller than one huge page gains nothing from one; it only starts on a cache line.
    const std::size_t kCacheLine = 64;
    if (bytes < kHugePageBytes) {
        void* block = std::aligned_alloc(kCacheLine, (bytes / kCacheLine + 1) * kCacheLine);
        if (!block) throw allocation_error(array, static_cast<int64_t>(bytes));
        return block;
    }
    // aligned_alloc needs a size that is a multiple of the alignment; the rounded-up tail is
    // never touched, so it never becomes resident.
    std::size_t rounded = (bytes / kHugePageBytes + 1) * kHugePageBytes;
    if (rounded < bytes) throw allocation_error(array, -1);
    void* block = std::aligned_alloc(kHugePageBytes, rounded);
    if (!block) throw allocation_error(array, static_cast<int64_t>(bytes));
    std::size_t wholePages = bytes / kHugePageBytes * kHugePageBytes;
    if (wholePages > 0) AdviseHugePages(block, wholePages);
    return block;
}

void FreeHugePageBlock(void* block) { std::free(block); }

}  // namespace tarvel
