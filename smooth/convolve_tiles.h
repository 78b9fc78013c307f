// The tiled convolution that every instruction set runs.
//
// The plain pass writes one float per target row and source sample, each to a different page, so
// its stores, not its arithmetic, set its speed. Here the work goes in tiles of kTileRows source
// rows by one strip of columns. A tile's samples are first transposed and widened to double, so
// that one vector holds one column of consecutive rows; every lane then runs exactly the
// sequence of double operations and float roundings of the plain pass, which keeps every bit,
// and the lanes of one output column land side by side: one whole cache line of its target row.
// Columns whose mask stays within the row, all but the reach at either end, take no clamping.
//
// Include this file after the `#pragma GCC target` of an instruction set. `Lanes` supplies that
// set's vectors of doubles (`Wide`) and of the same count of floats (`Narrow`):
//   kWidth    doubles per Wide
//   kColumns  output columns computed together, enough independent sums to hide the latency
//   Load (aligned), Splat, Add, Mul, ToFloat, ToDouble
//   Store, Stream: the kTileRows floats of one column's sums into a target line (Stream needs a
//   64-byte aligned line and bypasses the caches)
// Everything is a template over Lanes, so each instruction set compiles its own copy.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "smooth/convolve_paths.h"

namespace tarvel {

// Planes larger than this go out through streaming stores: the target would not stay in the
// caches until it is read back, and not reading its lines before writing them saves bandwidth.
constexpr int64_t kStreamBytes = 8 << 20;

template <class Lanes>
class TiledConvolution {
  public:
    explicit TiledConvolution(const ConvolveJob& job)
        : source_(*job.source),
          target_(*job.target),
          mask_(job.mask),
          length_(job.length),
          reach_(job.length - 1),
          width_(job.source->width),
          height_(job.source->height),
          tile_(job.tile) {}

    void Run() {
        const int32_t lead = StreamLeadRows();
        for (int32_t top = 0; top < height_;) {
            int32_t rows = top == 0 && lead > 0 ? lead : kTileRows;
            SelectRows(top, rows < height_ - top ? rows : height_ - top);
            for (int32_t left = 0; left < width_; left += kStripColumns) {
                ConvolveStrip(left, width_ - left < kStripColumns ? width_ : left + kStripColumns);
            }
            top += rows;
        }
        if (stream_) _mm_sfence();
    }

  private:
    using Wide = typename Lanes::Wide;
    using Narrow = typename Lanes::Narrow;
    static constexpr int kVectors = kTileRows / Lanes::kWidth;

    // Streaming pays off only for whole, aligned lines. Every target row starts at the same
    // offset within a line when the row stride is a whole number of lines; the first tile then
    // takes the rows up to the first line boundary, and every later one fills a line exactly.
    // Returns that first tile's row count, or 0 when the target is written normally.
    int32_t StreamLeadRows() {
        constexpr int kLineBytes = 64;
        const int64_t strideBytes = static_cast<int64_t>(target_.width) * sizeof(float);
        const int64_t planeBytes = strideBytes * width_;
        const uintptr_t offset = reinterpret_cast<uintptr_t>(target_.rows[0]) % kLineBytes;
        stream_ = planeBytes > kStreamBytes && strideBytes % kLineBytes == 0 &&
                  offset % sizeof(float) == 0;
        if (!stream_) return 0;
        return static_cast<int32_t>((kLineBytes - offset) % kLineBytes / sizeof(float));
    }

    // Lanes past the last row repeat it, so the tile loads read only real rows; their sums are
    // never stored.
    void SelectRows(int32_t top, int32_t rows) {
        top_ = top;
        rows_ = rows;
        for (int r = 0; r < kTileRows; ++r)
            rowStart_[r] = source_.rows[top + (r < rows ? r : rows - 1)];
    }

    void ConvolveStrip(int32_t left, int32_t right) {
        tileFirst_ = left - reach_ > 0 ? left - reach_ : 0;
        const int64_t last = right - 1 + reach_ < width_ - 1 ? right - 1 + reach_ : width_ - 1;
        LoadTile(last);
        const int64_t interiorBegin = Within(reach_, left, right);
        const int64_t interiorEnd = Within(width_ - reach_, interiorBegin, right);
        int64_t x = left;
        for (; x < interiorBegin; ++x) ConvolveClamped(x);
        for (; x + Lanes::kColumns <= interiorEnd; x += Lanes::kColumns) {
            ConvolveInterior<Lanes::kColumns>(x);
        }
        for (; x < interiorEnd; ++x) ConvolveInterior<1>(x);
        for (; x < right; ++x) ConvolveClamped(x);
    }

    static int64_t Within(int64_t value, int64_t low, int64_t high) {
        return value < low ? low : value > high ? high : value;
    }

    // Transposes the tile's columns tileFirst_ .. last into TileColumn form, four rows by four
    // columns at a time.
    void LoadTile(int64_t last) {
        for (int r = 0; r < kTileRows; r += 4) {
            const float* row0 = rowStart_[r];
            const float* row1 = rowStart_[r + 1];
            const float* row2 = rowStart_[r + 2];
            const float* row3 = rowStart_[r + 3];
            int64_t column = tileFirst_;
            for (; column + 3 <= last; column += 4) {
                __m128 a = _mm_loadu_ps(row0 + column);
                __m128 b = _mm_loadu_ps(row1 + column);
                __m128 c = _mm_loadu_ps(row2 + column);
                __m128 d = _mm_loadu_ps(row3 + column);
                _MM_TRANSPOSE4_PS(a, b, c, d);
                TileColumn* out = tile_ + (column - tileFirst_);
                Widen(a, out[0].rows + r);
                Widen(b, out[1].rows + r);
                Widen(c, out[2].rows + r);
                Widen(d, out[3].rows + r);
            }
            for (; column <= last; ++column) {
                double* out = tile_[column - tileFirst_].rows + r;
                out[0] = row0[column];
                out[1] = row1[column];
                out[2] = row2[column];
                out[3] = row3[column];
            }
        }
    }

    static void Widen(__m128 samples, double* out) {
        _mm_store_pd(out, _mm_cvtps_pd(samples));
        _mm_store_pd(out + 2, _mm_cvtps_pd(_mm_movehl_ps(samples, samples)));
    }

    template <int kColumns>
    void ConvolveInterior(int64_t x) {
        ConvolveColumns<kColumns>(
            x, [this](int64_t column) { return tile_[column - tileFirst_].rows; });
    }

    void ConvolveClamped(int64_t x) {
        ConvolveColumns<1>(x, [this](int64_t column) {
            return tile_[Within(column, 0, width_ - 1) - tileFirst_].rows;
        });
    }

    // The tap sequence of the plain pass, lane by lane: the centre product rounded to float,
    // then for each distance the pair sum, the weighted pair and the running sum in double, the
    // running sum rounded to float after every tap.
    template <int kColumns, class ColumnAt>
    void ConvolveColumns(int64_t x, ColumnAt columnAt) {
        Narrow sums[kColumns][kVectors];
        const Wide centre = Lanes::Splat(mask_[0]);
#pragma GCC unroll 16
        for (int k = 0; k < kColumns; ++k) {
            const double* samples = columnAt(x + k);
#pragma GCC unroll 16
            for (int v = 0; v < kVectors; ++v) {
                Wide product = Lanes::Mul(centre, Lanes::Load(samples + v * Lanes::kWidth));
                sums[k][v] = Lanes::ToFloat(product);
            }
        }
        for (int32_t i = 1; i < length_; ++i) {
            const Wide weight = Lanes::Splat(mask_[i]);
#pragma GCC unroll 16
            for (int k = 0; k < kColumns; ++k) {
                const double* right = columnAt(x + k + i);
                const double* left = columnAt(x + k - i);
#pragma GCC unroll 16
                for (int v = 0; v < kVectors; ++v) {
                    Wide pair = Lanes::Add(Lanes::Load(right + v * Lanes::kWidth),
                                           Lanes::Load(left + v * Lanes::kWidth));
                    Wide sum = Lanes::Add(Lanes::ToDouble(sums[k][v]), Lanes::Mul(weight, pair));
                    sums[k][v] = Lanes::ToFloat(sum);
                }
            }
        }
        for (int k = 0; k < kColumns; ++k) StoreColumn(sums[k], x + k);
    }

    void StoreColumn(const Narrow* sums, int64_t x) {
        float* out = target_.rows[x] + top_;
        if (rows_ == kTileRows) {
            if (stream_) {
                Lanes::Stream(sums, out);
            } else {
                Lanes::Store(sums, out);
            }
            return;
        }
        alignas(64) float line[kTileRows];
        Lanes::Store(sums, line);
        for (int r = 0; r < rows_; ++r) out[r] = line[r];
    }

    const ImageFloat& source_;
    ImageFloat& target_;
    const float* const mask_;
    const int32_t length_;
    const int64_t reach_;
    const int32_t width_;
    const int32_t height_;
    TileColumn* const tile_;
    bool stream_ = false;
    int32_t top_ = 0;   // the tile's first source row
    int32_t rows_ = 0;  // its rows, at most kTileRows
    const float* rowStart_[kTileRows] = {};
    int64_t tileFirst_ = 0;  // the source column in tile_[0]
};

}  // namespace tarvel
