// The counting-sort bin of a run of edges, four at a time.
//
// The bin is the weight widened to double, times the scale, plus 0.5 when rounding, truncated:
// in SSE2 (part of every x86-64) the same double operations on two lanes, so every bin is the
// one the scalar expression gives.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "segment/kelo_segment.h"

namespace tarvel {

// Writes the bins of `edges[0 .. count - 1]` to `bins`: (int32_t)(w * scale + offset), with
// offset 0.5 for rounding and 0 for truncating. The weights must give bins within int32_t.
inline void ComputeBins(const Edge* edges, int32_t count, double scale, double offset,
                        int32_t* bins) {
    const __m128d scaleTwice = _mm_set1_pd(scale);
    const __m128d offsetTwice = _mm_set1_pd(offset);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 w = _mm_setr_ps(edges[i].w, edges[i + 1].w, edges[i + 2].w, edges[i + 3].w);
        __m128d low = _mm_cvtps_pd(w);
        __m128d high = _mm_cvtps_pd(_mm_movehl_ps(w, w));
        low = _mm_add_pd(_mm_mul_pd(low, scaleTwice), offsetTwice);
        high = _mm_add_pd(_mm_mul_pd(high, scaleTwice), offsetTwice);
        __m128i both = _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + i), both);
    }
    for (; i < count; ++i) {
        bins[i] = static_cast<int32_t>(static_cast<double>(edges[i].w) * scale + offset);
    }
}

}  // namespace tarvel
