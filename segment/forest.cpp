#include "segment/forest.h"

#include <emmintrin.h>

#include "platform/huge_pages.h"
#include "platform/memory.h"

namespace tarvel {

Forest::Forest(int32_t count) : elements(NewHugePageArray<SetElement>(count, "disjoint-set forest")), count(count) {
    InitForest();
}

Forest::~Forest() { FreeHugePageBlock(elements); }

int64_t Forest::BytesFor(int64_t count) {
    return count * static_cast<int64_t>(sizeof(SetElement));
}

// The forest is the largest array a constructor writes, and nothing reads it before the merge, by
// when a cached copy would long be gone. Streaming stores write its lines whole, without first
// reading each one into the cache. Every element is one 16-byte store of {0, i, 1, 0}.
void Forest::InitForest() {
    componentCount = count;
    static_assert(sizeof(SetElement) == sizeof(__m128i), "one store per element");
    __m128i element = _mm_setr_epi32(0, 0, 1, 0);  // rank, parent, size, spare
    const __m128i nextParent = _mm_setr_epi32(0, 1, 0, 0);
    __m128i* out = reinterpret_cast<__m128i*>(elements);
    for (int32_t i = 0; i < count; ++i) {
        _mm_stream_si128(out + i, element);
        element = _mm_add_epi32(element, nextParent);
    }
    _mm_sfence();
}

}  // namespace tarvel
