#include "engine/forest.h"

#include <omp.h>

#include "engine/chunk_split.h"
#include "platform/huge_pages.h"
#include "platform/memory.h"
#include "platform/stream_store.h"

namespace tarvel {

Forest::Forest(int32_t count)
    : elements(NewHugePageArray<SetElement>(count, "disjoint-set forest")), count(count) {
    InitForest();
}

Forest::~Forest() { FreeHugePageBlock(elements); }

int64_t Forest::BytesFor(int64_t count) { return count * static_cast<int64_t>(sizeof(SetElement)); }

// The forest is the largest array a constructor writes, and nothing reads it before the merge, by
// when a cached copy would long be gone. Streaming stores write its lines whole, without first
// reading each one into the cache. Every element is one 16-byte store of {rank 0, parent i,
// size 1, spare 0}. Each thread writes one contiguous share, so the first touch of a fresh page,
// and the kernel's work to back it, is spread over all of them.
void Forest::InitForest() {
    componentCount = count;
    static_assert(sizeof(SetElement) == 16, "one store per element");
    const bool parallel = BytesFor(count) >= static_cast<int64_t>(kParallelTouchBytes);
#pragma omp parallel if (parallel)
    {
        const int32_t threads = omp_get_num_threads();
        const int32_t thread = omp_get_thread_num();
        const int32_t end = static_cast<int32_t>(ChunkBegin(count, threads, thread + 1));
        for (auto i = static_cast<int32_t>(ChunkBegin(count, threads, thread)); i < end; ++i) {
            StreamFourWords(elements + i, 0, i, 1, 0);
        }
        StreamFence();
    }
}

}  // namespace tarvel
