// Atomic loads and stores of plain 32-bit integers, for arrays that several threads share.
//
// The pipelined merge lets helper threads read and shorten the forest's parent links while the
// merging thread changes them. Plain racing accesses would be undefined behaviour, and
// std::atomic would change the element layout; these builtins make single accesses to ordinary
// integers atomic instead. On x86-64 and AArch64 each is one ordinary load or store, so the
// sequential passes that use the same code pay nothing for it.
#pragma once

#include <cstdint>

namespace tarvel {

#if defined(__GNUC__) || defined(__clang__)
// Whether the accesses below are atomic; without them, nothing may share an array across threads.
constexpr bool kHasSharedAccess = true;

// Atomic, with no ordering towards other memory.
inline int32_t RelaxedLoad(const int32_t* address) {
    return __atomic_load_n(address, __ATOMIC_RELAXED);
}
// The builtins below write through `address`, which clang-tidy does not see.
// NOLINTNEXTLINE(readability-non-const-parameter)
inline void RelaxedStore(int32_t* address, int32_t value) {
    __atomic_store_n(address, value, __ATOMIC_RELAXED);
}
// Publishing: every write before the release store is seen by a thread whose acquire load reads
// the stored value.
inline int32_t AcquireLoad(const int32_t* address) {
    return __atomic_load_n(address, __ATOMIC_ACQUIRE);
}
// NOLINTNEXTLINE(readability-non-const-parameter)
inline void ReleaseStore(int32_t* address, int32_t value) {
    __atomic_store_n(address, value, __ATOMIC_RELEASE);
}
// NOLINTNEXTLINE(readability-non-const-parameter)
inline void RelaxedAdd(int64_t* address, int64_t value) {
    __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
// Sets the bits of `value` in *address, for bit arrays whose words several threads share.
// NOLINTNEXTLINE(readability-non-const-parameter)
inline void RelaxedOr(uint64_t* address, uint64_t value) {
    __atomic_fetch_or(address, value, __ATOMIC_RELAXED);
}
#else
// Plain accesses for a compiler without the builtins: callers then keep to one thread.
constexpr bool kHasSharedAccess = false;

inline int32_t RelaxedLoad(const int32_t* address) { return *address; }
inline void RelaxedStore(int32_t* address, int32_t value) { *address = value; }
inline int32_t AcquireLoad(const int32_t* address) { return *address; }
inline void ReleaseStore(int32_t* address, int32_t value) { *address = value; }
inline void RelaxedAdd(int64_t* address, int64_t value) { *address += value; }
inline void RelaxedOr(uint64_t* address, uint64_t value) { *address |= value; }
#endif

}  // namespace tarvel
