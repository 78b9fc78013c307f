// A software prefetch that the compiler keeps.
#pragma once

namespace tarvel {

// Asks for the cache line that holds `address`, for a load or store to come. An assembly
// statement rather than __builtin_prefetch: GCC 12 silently removes the builtin from some loops
// (the merge passes' among them), and a volatile statement it must keep. prefetcht0 exists on
// every x86-64 and never faults, whatever the address.
inline void PrefetchLine(const void* address) {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
}

}  // namespace tarvel
