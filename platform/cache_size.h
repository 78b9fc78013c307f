// The size of the processor's caches, for the passes that cut their work to fit them.
#pragma once

#include <cstdint>

namespace tarvel {

// What SecondLevelCacheBytes assumes where the system does not say: the second-level cache of
// one core of most current x86-64 and AArch64 server processors.
constexpr int64_t kAssumedSecondLevelCacheBytes = int64_t{1} << 20;

// Bytes of the second-level data cache of one processor, as the C library reports it, or
// kAssumedSecondLevelCacheBytes where it reports nothing (other systems, some emulators).
int64_t SecondLevelCacheBytes();

}  // namespace tarvel
