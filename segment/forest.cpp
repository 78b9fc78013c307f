#include "segment/forest.h"

#include <emmintrin.h>

namespace tarvel {

// The forest is the largest array a constructor writes, and nothing reads it before the merge, by
// when a cached copy would long be gone. Streaming stores write its lines whole, without first
// reading each one into the cache. Every element is one 16-byte store of {0, i, 1, 0}.
void KeloSegment::InitForest() {
    componentCount = width * height;
    static_assert(sizeof(SetElement) == sizeof(__m128i), "one store per element");
    __m128i element = _mm_setr_epi32(0, 0, 1, 0);  // rank, parent, size, spare
    const __m128i nextParent = _mm_setr_epi32(0, 1, 0, 0);
    __m128i* out = reinterpret_cast<__m128i*>(elements);
    for (int32_t i = 0; i < componentCount; ++i) {
        _mm_stream_si128(out + i, element);
        element = _mm_add_epi32(element, nextParent);
    }
    _mm_sfence();
}

}  // namespace tarvel
