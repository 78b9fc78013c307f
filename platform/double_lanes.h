// Short vectors of doubles: the lanes of the smoothing's tiled convolution, and the counting
// sort's bins four at a time.
//
// DoubleLanes holds kWidth doubles (`Wide`) and the same count of floats (`Narrow`). Every
// operation acts on each lane as the scalar operation would, with IEEE rounding to nearest and no
// fused multiply-add, so a lane gives the same bits as plain code. On x86-64 the lanes are SSE2
// registers, part of every x86-64 processor; elsewhere they are plain arrays, which the compiler
// is free to vectorise.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tarvel {

#if defined(__x86_64__)

struct DoubleLanes {
    using Wide = __m128d;
    using Narrow = __m128;  // two floats in the low half
    static constexpr int kWidth = 2;

    // From 16-byte aligned memory.
    static Wide Load(const double* p) { return _mm_load_pd(p); }
    static Wide Splat(float value) { return _mm_set1_pd(value); }
    static Wide Add(Wide a, Wide b) { return _mm_add_pd(a, b); }
    static Wide Mul(Wide a, Wide b) { return _mm_mul_pd(a, b); }
    static Narrow ToFloat(Wide a) { return _mm_cvtpd_ps(a); }
    static Wide ToDouble(Narrow a) { return _mm_cvtps_pd(a); }

    // The floats of `count` Narrow values, an even number, to 16-byte aligned `out`.
    static void Store(const Narrow* sums, int count, float* out) {
#pragma GCC unroll 8
        for (std::ptrdiff_t q = 0; q < count / 2; ++q) {
            _mm_store_ps(out + 4 * q, _mm_movelh_ps(sums[2 * q], sums[2 * q + 1]));
        }
    }

    // Columns `column` .. `column` + 3 of the four `rows`, widened to double and transposed:
    // out[k * stride + j] = rows[j][column + k]. `out` and `stride` keep 16-byte alignment.
    static void WidenFourByFour(const float* const* rows, int64_t column, double* out,
                                int64_t stride) {
        __m128 a = _mm_loadu_ps(rows[0] + column);
        __m128 b = _mm_loadu_ps(rows[1] + column);
        __m128 c = _mm_loadu_ps(rows[2] + column);
        __m128 d = _mm_loadu_ps(rows[3] + column);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        const __m128 columns[4] = {a, b, c, d};
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            _mm_store_pd(out + k * stride, _mm_cvtps_pd(columns[k]));
            _mm_store_pd(out + k * stride + 2, _mm_cvtps_pd(_mm_movehl_ps(columns[k], columns[k])));
        }
    }

    // out[k] = (int32_t)((double)w[k] * scale + offset) for k = 0 .. 3, each within int32_t.
    static void ScaleTruncateFour(const float* w, double scale, double offset, int32_t* out) {
        const __m128 weights = _mm_loadu_ps(w);
        __m128d low = _mm_cvtps_pd(weights);
        __m128d high = _mm_cvtps_pd(_mm_movehl_ps(weights, weights));
        low = _mm_add_pd(_mm_mul_pd(low, _mm_set1_pd(scale)), _mm_set1_pd(offset));
        high = _mm_add_pd(_mm_mul_pd(high, _mm_set1_pd(scale)), _mm_set1_pd(offset));
        __m128i both = _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), both);
    }
};

#else

struct DoubleLanes {
    struct Wide {
        double lane[2];
    };
    struct Narrow {
        float lane[2];
    };
    static constexpr int kWidth = 2;

    static Wide Load(const double* p) { return Wide{{p[0], p[1]}}; }
    static Wide Splat(float value) { return Wide{{value, value}}; }
    static Wide Add(Wide a, Wide b) { return Wide{{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1]}}; }
    static Wide Mul(Wide a, Wide b) { return Wide{{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}}; }
    static Narrow ToFloat(Wide a) {
        return Narrow{{static_cast<float>(a.lane[0]), static_cast<float>(a.lane[1])}};
    }
    static Wide ToDouble(Narrow a) { return Wide{{a.lane[0], a.lane[1]}}; }

    static void Store(const Narrow* sums, int count, float* out) {
        for (int q = 0; q < count; ++q) {
            out[2 * q] = sums[q].lane[0];
            out[2 * q + 1] = sums[q].lane[1];
        }
    }

    static void WidenFourByFour(const float* const* rows, int64_t column, double* out,
                                int64_t stride) {
        for (int k = 0; k < 4; ++k) {
            for (int j = 0; j < 4; ++j) out[k * stride + j] = rows[j][column + k];
        }
    }

    static void ScaleTruncateFour(const float* w, double scale, double offset, int32_t* out) {
        for (int k = 0; k < 4; ++k) {
            out[k] = static_cast<int32_t>(static_cast<double>(w[k]) * scale + offset);
        }
    }
};

#endif

}  // namespace tarvel
