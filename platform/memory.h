// Array allocation with checked sizes, and what the machine can give.
//
// Every array of a run is sized from 32-bit counts. Their byte counts are computed in 64 bits
// here, once, so that a count too large to represent fails like any other allocation
// (std::bad_alloc) instead of wrapping around into a smaller block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tarvel {

// The number of bytes of `count` elements of `elementSize` bytes each. Throws std::bad_alloc when
// `count` is negative or the product exceeds what one allocation can address.
std::size_t CheckedByteCount(int64_t count, std::size_t elementSize);

// Adds `bytes` to the running total of array bytes allocated by this process.
void CountArrayBytes(std::size_t bytes);

// The bytes of every array allocated through this file and huge_pages.h so far, freed or not: the
// difference across a constructor is what it allocated, which the memory estimates must match.
int64_t ArrayBytesAllocated();

// A new array of `count` default-initialised elements (left uninitialised for plain types).
template <typename T>
T* NewArray(int64_t count) {
    CountArrayBytes(CheckedByteCount(count, sizeof(T)));
    return new T[static_cast<std::size_t>(count)];
}

// A new array of `count` elements with every byte zero.
template <typename T>
T* NewZeroedArray(int64_t count) {
    CountArrayBytes(CheckedByteCount(count, sizeof(T)));
    return new T[static_cast<std::size_t>(count)]();
}

// Bytes of memory a run can use: the kernel's MemAvailable (else the physical memory), or less
// where a memory limit of the process's control group leaves less room; -1 when nothing is known.
int64_t AvailableMemoryBytes();

}  // namespace tarvel
