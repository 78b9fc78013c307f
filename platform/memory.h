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

// Thrown when an array cannot be had, naming it ("edge array") and its size, so that a run that
// fails late can say what it was short of.
class allocation_error : public std::bad_alloc {
  public:
    allocation_error(const char* array, int64_t bytes) : array_(array), bytes_(bytes) {}
    const char* what() const noexcept override { return "array allocation failed"; }
    const char* array() const noexcept { return array_; }
    // Bytes asked for; -1 when the size itself cannot be represented.
    int64_t bytes() const noexcept { return bytes_; }

  private:
    const char* array_;
    int64_t bytes_;
};

// The number of bytes of `count` elements of `elementSize` bytes each. Throws allocation_error
// for `array` when `count` is negative or the product exceeds what one allocation can address.
std::size_t CheckedByteCount(int64_t count, std::size_t elementSize, const char* array = "array");

// Adds `bytes` to the running total of array bytes allocated by this process.
void CountArrayBytes(std::size_t bytes);

// The bytes of every array allocated through this file and huge_pages.h so far, freed or not: the
// difference across a constructor is what it allocated, which the memory estimates must match.
int64_t ArrayBytesAllocated();

// A new array of `count` default-initialised elements (left uninitialised for plain types).
// Throws allocation_error for `array`.
template <typename T>
T* NewArray(int64_t count, const char* array = "array") {
    std::size_t bytes = CheckedByteCount(count, sizeof(T), array);
    CountArrayBytes(bytes);
    try {
        return new T[static_cast<std::size_t>(count)];
    } catch (const std::bad_alloc&) {
        throw allocation_error(array, static_cast<int64_t>(bytes));
    }
}

// A new array of `count` elements with every byte zero. Throws allocation_error for `array`.
template <typename T>
T* NewZeroedArray(int64_t count, const char* array = "array") {
    std::size_t bytes = CheckedByteCount(count, sizeof(T), array);
    CountArrayBytes(bytes);
    try {
        return new T[static_cast<std::size_t>(count)]();
    } catch (const std::bad_alloc&) {
        throw allocation_error(array, static_cast<int64_t>(bytes));
    }
}

// Bytes of memory a run can use: the kernel's MemAvailable (else the physical memory), or less
// where a memory limit of the process's control group leaves less room; -1 when nothing is known.
int64_t AvailableMemoryBytes();

// Bytes the process may still map before its address-space limit (RLIMIT_AS, `ulimit -v`); -1
// when there is no limit.
int64_t AddressSpaceRoomBytes();

}  // namespace tarvel
