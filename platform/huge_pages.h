// Arrays backed by transparent huge pages where the kernel offers them.
//
// The merges and the counting sorts reach the forest, the thresholds and the edge arrays at
// random. With 4 KiB pages the second-level TLB (some 2000 entries) covers only 8 MiB, so on a
// large image nearly every one of those accesses also walks the page table. With 2 MiB pages the
// same entries cover 4 GiB, and the walk disappears. The planes and images, written once from
// start to end, gain too: their first touch takes one page fault per 2 MiB instead of per 4 KiB.
// The kernel backs a range with huge pages only where it is asked to (madvise, the mode this
// code expects) and only for whole 2 MiB blocks aligned to 2 MiB, so the arrays start on such a
// boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

namespace tarvel {

// The size and alignment of a transparent huge page on x86-64, and on aarch64 with 4 KiB pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Address space a block may take beyond its bytes, never resident: the round-up to whole huge
// pages and the allocator's room to align the start.
constexpr std::size_t kHugePageBlockSlackBytes = 2 * kHugePageBytes + 4096;

// Blocks from this size up are first touched by all threads, each the part the parallel loops
// will give it, so the kernel backs their pages in parallel. Smaller ones take one thread a few
// milliseconds; keeping them on the calling thread also leaves the start of the worker threads
// (each with its own stack) until the large arrays are allocated, so that a process short of
// address space is told it lacks memory rather than failing to start a thread.
constexpr std::size_t kParallelTouchBytes = std::size_t{64} << 20;

// A block of `bytes` bytes, uninitialised. From one huge page up it starts on a huge-page
// boundary and its whole 2 MiB blocks are marked for huge pages (the tail keeps small pages, so
// no more memory is resident than the array covers); a smaller block starts on a cache line.
// Throws allocation_error for `array` when the memory cannot be had.
void* AllocateHugePageBlock(std::size_t bytes, const char* array = "array");

// Releases a block from AllocateHugePageBlock; null is ignored.
void FreeHugePageBlock(void* block);

// A new array of `count` uninitialised elements of a plain type, on huge pages.
template <typename T>
T* NewHugePageArray(int64_t count, const char* array = "array") {
    return static_cast<T*>(AllocateHugePageBlock(CheckedByteCount(count, sizeof(T), array), array));
}

}  // namespace tarvel
