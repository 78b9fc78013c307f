// ConvolveEven with 512-bit vectors: eight doubles per vector, groups of 64 rows. Only called once
// the processor is known to have AVX-512F.
//
// GCC 12 takes the deliberately undefined vectors inside its own AVX-512 conversion intrinsics
// for uninitialised reads, hence the silenced warnings around the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "smooth/convolve_paths.h"

TARVEL_BEGIN_TARGET("avx512f")

#include "smooth/convolve_tiles.h"

namespace tarvel {
namespace {

struct Avx512Lanes {
    using Wide = __m512d;
    using Narrow = __m256;
    static constexpr int kWidth = 8;
    static constexpr int kVectors = 8;

    static Wide Load(const double* p) { return _mm512_load_pd(p); }
    static Wide Splat(float value) { return _mm512_set1_pd(value); }
    static Wide Add(Wide a, Wide b) { return _mm512_add_pd(a, b); }
    static Wide Mul(Wide a, Wide b) { return _mm512_mul_pd(a, b); }
    static Narrow ToFloat(Wide a) { return _mm512_cvtpd_ps(a); }
    static Wide ToDouble(Narrow a) { return _mm512_cvtps_pd(a); }

    static __m512 Join(Narrow low, Narrow high) {
        __m512d wide = _mm512_castpd256_pd512(_mm256_castps_pd(low));
        return _mm512_castpd_ps(_mm512_insertf64x4(wide, _mm256_castps_pd(high), 1));
    }
    static void Widen(__m128 samples, double* out) {
        _mm256_store_pd(out, _mm256_cvtps_pd(samples));
    }
    static void Store(const Narrow* sums, float* out) {
#pragma GCC unroll 4
        for (int q = 0; q < kVectors / 2; ++q) {
            _mm512_store_ps(out + 16 * q, Join(sums[2 * q], sums[2 * q + 1]));
        }
    }
    static void StreamLine(const float* from, float* to) {
        _mm512_stream_ps(to, _mm512_load_ps(from));
    }
};

}  // namespace

void ConvolveEvenAvx512(const ConvolveJob& job) { TiledConvolution<Avx512Lanes>(job).Run(); }

}  // namespace tarvel

TARVEL_END_TARGET()
