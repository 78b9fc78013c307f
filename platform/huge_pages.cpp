#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace tarvel {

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
    // Only a hint: where the kernel refuses, the block keeps small pages and works the same.
    if (wholePages > 0) madvise(block, wholePages, MADV_HUGEPAGE);
    return block;
}

void FreeHugePageBlock(void* block) { std::free(block); }

}  // namespace tarvel
