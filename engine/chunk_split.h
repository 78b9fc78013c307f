// The split of a run of items into contiguous chunks that the parallel passes share.
#pragma once

#include <cstdint>

namespace tarvel {

// The first item of chunk `chunk` when `count` items are split into `chunks` (at least 1) nearly
// equal contiguous chunks; chunk `chunks` begins at `count`.
inline int64_t ChunkBegin(int64_t count, int32_t chunks, int32_t chunk) {
    return count * chunk / chunks;
}

}  // namespace tarvel
