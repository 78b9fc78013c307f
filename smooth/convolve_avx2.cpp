// ConvolveEven with 256-bit vectors: four doubles per vector, groups of 32 rows. Only called once
// the processor is known to have AVX2.
#include <immintrin.h>

#include "smooth/convolve_paths.h"

// The tile template has to come after this line: its code inlines the AVX intrinsics below, which
// the compiler refuses in a function built for a lesser target.
TARVEL_BEGIN_TARGET("avx2")

#include "smooth/convolve_tiles.h"

namespace tarvel {
namespace {

struct Avx2Lanes {
    using Wide = __m256d;
    using Narrow = __m128;
    static constexpr int kWidth = 4;
    static constexpr int kVectors = 8;

    static Wide Load(const double* p) { return _mm256_load_pd(p); }
    static Wide Splat(float value) { return _mm256_set1_pd(value); }
    static Wide Add(Wide a, Wide b) { return _mm256_add_pd(a, b); }
    // Kept apart from Add, not fused with it: a fused multiply-add rounds once instead of twice
    // and could change the last bits.
    static Wide Mul(Wide a, Wide b) { return _mm256_mul_pd(a, b); }
    static Narrow ToFloat(Wide a) { return _mm256_cvtpd_ps(a); }
    static Wide ToDouble(Narrow a) { return _mm256_cvtps_pd(a); }

    // The cast leaves the upper four floats undefined; the insert fills them before anything reads
    // them.
    static __m256 Join(Narrow low, Narrow high) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
    }
    static void Widen(__m128 samples, double* out) {
        _mm256_store_pd(out, _mm256_cvtps_pd(samples));
    }
    // Writes the group's 32 floats in row order: sums[2] and sums[3], for example, become out[8]
    // to out[15]. `out` must be 32-byte aligned.
    static void Store(const Narrow* sums, float* out) {
#pragma GCC unroll 4
        for (int q = 0; q < kVectors / 2; ++q) {
            _mm256_store_ps(out + 8 * q, Join(sums[2 * q], sums[2 * q + 1]));
        }
    }
    // Two 32-byte stores make up the 64-byte line. They are weakly ordered, so other threads may
    // count on them only after a store fence.
    static void StreamLine(const float* from, float* to) {
        _mm256_stream_ps(to, _mm256_load_ps(from));
        _mm256_stream_ps(to + 8, _mm256_load_ps(from + 8));
    }
};

}  // namespace

void ConvolveEvenAvx2(const ConvolveJob& job) { TiledConvolution<Avx2Lanes>(job).Run(); }

}  // namespace tarvel

TARVEL_END_TARGET()
