/*
 * Asks sysconf for the cache size; zero, -1 or a missing name yields 1 MiB.
 */
#include "platform/cache_size.h"

#include <unistd.h>

namespace tarvel {

int64_t SecondLevelCacheBytes() {
#if defined(_SC_LEVEL2_CACHE_SIZE)
    const long bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (bytes > 0) return bytes;
#endif
    return kAssumedSecondLevelCacheBytes;
}

}  // namespace tarvel
