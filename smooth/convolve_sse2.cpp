// ConvolveEven on the x86-64 baseline: two doubles per vector, groups of sixteen rows.
#include <emmintrin.h>

#include "smooth/convolve_paths.h"
#include "smooth/convolve_tiles.h"

namespace tarvel {
namespace {

struct Sse2Lanes {
    using Wide = __m128d;
    using Narrow = __m128;  // two floats in the low half
    static constexpr int kWidth = 2;
    // Eight vectors of two doubles make 16 rows a group, so a full tile of 512 rows takes 32
    // groups.
    static constexpr int kVectors = 8;

    static Wide Load(const double* p) { return _mm_load_pd(p); }
    static Wide Splat(float value) { return _mm_set1_pd(value); }
    static Wide Add(Wide a, Wide b) { return _mm_add_pd(a, b); }
    static Wide Mul(Wide a, Wide b) { return _mm_mul_pd(a, b); }
    // The conversion zeroes the upper two floats, so only the low half carries results.
    static Narrow ToFloat(Wide a) { return _mm_cvtpd_ps(a); }
    static Wide ToDouble(Narrow a) { return _mm_cvtps_pd(a); }

    // The conversion reads only the two low floats, so movehl first brings samples 2 and 3 down
    // for the second store. `out` must be 16-byte aligned.
    static void Widen(__m128 samples, double* out) {
        _mm_store_pd(out, _mm_cvtps_pd(samples));
        _mm_store_pd(out + 2, _mm_cvtps_pd(_mm_movehl_ps(samples, samples)));
    }
    // Joins the low halves of each pair, so sums[2] and sums[3] land in out[4] to out[7]; the
    // whole group fills one 64-byte line.
    static void Store(const Narrow* sums, float* out) {
#pragma GCC unroll 4
        for (int q = 0; q < kVectors / 2; ++q) {
            _mm_store_ps(out + 4 * q, _mm_movelh_ps(sums[2 * q], sums[2 * q + 1]));
        }
    }
    static void StreamLine(const float* from, float* to) {
#pragma GCC unroll 4
        for (int q = 0; q < 16; q += 4) _mm_stream_ps(to + q, _mm_load_ps(from + q));
    }
};

}  // namespace

void ConvolveEvenSse2(const ConvolveJob& job) { TiledConvolution<Sse2Lanes>(job).Run(); }

}  // namespace tarvel
