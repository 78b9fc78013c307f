#include "segment/forest.h"

#include "platform/stream_store.h"

namespace tarvel {

// The forest is the largest array a constructor writes, and nothing reads it before the merge, by
// when a cached copy would long be gone. Streaming stores write its lines whole, without first
// reading each one into the cache. Every element is one 16-byte store of {0, i, 1, 0}.
void KeloSegment::InitForest() {
    componentCount = width * height;
    static_assert(sizeof(SetElement) == 16, "one store per element");
    for (int32_t i = 0; i < componentCount; ++i) StreamFourWords(elements + i, 0, i, 1, 0);
    StreamFence();
}

}  // namespace tarvel
