// A software prefetch that the compiler keeps.
#pragma once

namespace tarvel {

// Asks for the cache line that holds `address`, for a load or store to come; never faults,
// whatever the address. On x86-64 an assembly statement rather than the compiler's prefetch
// builtin: GCC 12 silently removes the builtin from some loops (the merge passes' among them),
// and a volatile statement it must keep. Elsewhere the builtin of GCC and clang, and nothing
// where the compiler offers neither.
inline void PrefetchLine(const void* address) {
#if defined(__x86_64__) && defined(__GNUC__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__)
    __builtin_prefetch(address);
#else
    static_cast<void>(address);
#endif
}

}  // namespace tarvel
