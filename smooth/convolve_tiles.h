// The tiled convolution that every instruction set runs.
//
// The plain pass writes one float per target row and source sample, each to a different page, so
// its stores, not its arithmetic, set its speed. Here the work goes in tiles of kTileRows source
// rows by one strip of columns. A tile's samples are first transposed and widened to double, so
// that one vector holds one column of consecutive rows; every lane then runs exactly the
// sequence of double operations and float roundings of the plain pass, which keeps every bit,
// and the lanes of one output column land side by side. The tile is loaded and convolved one
// group of rows at a time across the strip, so the columns a group's taps reuse stay in the
// first-level cache; the results wait in a staging area until the strip is done, and then each
// target row gets its run of kTileRows values as whole cache lines, one after another. Columns
// whose mask stays within the row, all but the reach at either end, take no clamping.
//
// Include this file once the instruction set is selected (`#pragma GCC target`; the baseline
// needs none). `Lanes` supplies that set's vectors of doubles (`Wide`) and of the same count of
// floats (`Narrow`):
//   kWidth    doubles per Wide
//   kVectors  Wides convolved together as one group: independent running sums, enough to hide
//             the latency of a tap's add and two conversions, few enough to stay in registers
//   Load (aligned), Splat, Add, Mul, ToFloat, ToDouble
//   Widen: four floats to four doubles at 32-byte aligned memory
//   Store: a group's sums, kVectors * kWidth floats, to 64-byte aligned memory
//   StreamLine: one cache line of floats, past the caches, between 64-byte aligned addresses
// Everything is a template over Lanes, so each instruction set compiles its own copy.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "smooth/convolve_paths.h"

namespace tarvel {

// Planes larger than this go out through streaming stores, which spare the memory system reading
// every target line before it is written; smaller ones are written normally and are still in the
// caches when the next pass reads them. Measured here, streaming wins from a megapixel up.
constexpr int64_t kStreamBytes = 4 << 20;

constexpr int kLineBytes = 64;
constexpr int kLineFloats = kLineBytes / sizeof(float);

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
          tile_(job.tile->values),
          staged_(job.staged->values),
          part_(job.part),
          parts_(job.parts) {}

    void Run() {
        const int32_t lead = StreamLeadRows();
        // The first tile ends at the first line boundary when streaming, every later one
        // kTileRows further.
        const int64_t firstRows = lead > 0 ? lead : kTileRows;
        const int64_t tiles =
            height_ <= firstRows ? 1 : 1 + (height_ - firstRows + kTileRows - 1) / kTileRows;
        const int64_t strips = (width_ + kStripColumns - 1) / kStripColumns;
        const int64_t pieces = tiles * strips;
        const int64_t end = pieces * (part_ + 1) / parts_;
        int64_t selected = -1;
        for (int64_t piece = pieces * part_ / parts_; piece < end; ++piece) {
            const int64_t tile = piece / strips;
            if (tile != selected) {
                const int64_t top = tile == 0 ? 0 : firstRows + (tile - 1) * kTileRows;
                const int64_t rows = tile == 0 ? firstRows : kTileRows;
                SelectRows(static_cast<int32_t>(top),
                           static_cast<int32_t>(rows < height_ - top ? rows : height_ - top));
                selected = tile;
            }
            const int32_t left = static_cast<int32_t>(piece % strips * kStripColumns);
            ConvolveStrip(left, width_ - left < kStripColumns ? width_ : left + kStripColumns);
        }
        if (stream_) _mm_sfence();
    }

  private:
    using Wide = typename Lanes::Wide;
    using Narrow = typename Lanes::Narrow;
    static constexpr int kGroupRows = Lanes::kVectors * Lanes::kWidth;
    static_assert(kTileRows % kGroupRows == 0, "a tile holds whole groups");
    static_assert(kGroupRows <= kMaxGroupRows, "the tile lines hold a group");

    // The group's samples of source column `column`.
    double* TileColumn(int64_t column) { return tile_ + (column - tileFirst_) * kGroupRows; }

    // Streaming pays off only for whole, aligned lines. Every target row starts at the same
    // offset within a line when the row stride is a whole number of lines; the first tile then
    // takes the rows up to the first line boundary, and every later one starts on one.
    // Returns that first tile's row count, or 0 when the target is written normally.
    int32_t StreamLeadRows() {
        const int64_t strideBytes = static_cast<int64_t>(target_.width) * sizeof(float);
        const int64_t planeBytes = strideBytes * width_;
        const uintptr_t offset = reinterpret_cast<uintptr_t>(target_.rows[0]) % kLineBytes;
        stream_ = planeBytes > kStreamBytes && strideBytes % kLineBytes == 0 &&
                  offset % sizeof(float) == 0;
        if (!stream_) return 0;
        return static_cast<int32_t>((kLineBytes - offset) % kLineBytes / sizeof(float));
    }

    // The tile's rows, in whole groups; lanes past the last row repeat it, so the tile loads
    // read only real rows, and their sums are never stored.
    void SelectRows(int32_t top, int32_t rows) {
        top_ = top;
        rows_ = rows;
        groups_ = (rows + kGroupRows - 1) / kGroupRows;
        for (int r = 0; r < groups_ * kGroupRows; ++r) {
            rowStart_[r] = source_.rows[top + (r < rows ? r : rows - 1)];
        }
    }

    void ConvolveStrip(int32_t left, int32_t right) {
        tileFirst_ = left - reach_ > 0 ? left - reach_ : 0;
        const int64_t last = right - 1 + reach_ < width_ - 1 ? right - 1 + reach_ : width_ - 1;
        const int64_t interiorBegin = Within(reach_, left, right);
        const int64_t interiorEnd = Within(width_ - reach_, interiorBegin, right);
        // Each group's slice of the tile is loaded just before its sweep across the strip, which
        // then finds it in the first-level cache.
        for (int first = 0; first < groups_ * kGroupRows; first += kGroupRows) {
            LoadTile(first, last);
            PlanPrefetch(first, last, right - left);
            for (int64_t x = left; x < right; ++x) {
                PrefetchSome();
                if (x >= interiorBegin && x < interiorEnd) {
                    ConvolveInterior(x, Staged(x - left, first));
                } else {
                    ConvolveClamped(x, Staged(x - left, first));
                }
            }
        }
        WriteStrip(left, right);
    }

    static int64_t Within(int64_t value, int64_t low, int64_t high) {
        return value < low ? low : value > high ? high : value;
    }

    // The staged results of strip column `column`, group row `first` onwards.
    float* Staged(int64_t column, int first) {
        return staged_ + first * kStripColumns + column * kGroupRows;
    }

    // Transposes one group's rows of the tile's columns tileFirst_ .. last into the tile, four
    // rows by four columns at a time.
    void LoadTile(int first, int64_t last) {
        for (int r = first; r < first + kGroupRows; r += 4) {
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
                double* out = TileColumn(column) + (r - first);
                Lanes::Widen(a, out);
                Lanes::Widen(b, out + kGroupRows);
                Lanes::Widen(c, out + 2 * kGroupRows);
                Lanes::Widen(d, out + 3 * kGroupRows);
            }
            for (; column <= last; ++column) {
                double* out = TileColumn(column) + (r - first);
                out[0] = row0[column];
                out[1] = row1[column];
                out[2] = row2[column];
                out[3] = row3[column];
            }
        }
    }

    // The samples the next group loads are asked for a few lines per column of this group's
    // sweep, so that their cache misses spread over its arithmetic instead of queueing up in
    // one burst: the same columns of the next group's rows, or after the last group the next
    // strip's new columns of the first group's.
    void PlanPrefetch(int first, int64_t last, int64_t columns) {
        const bool lastGroup = first + kGroupRows >= groups_ * kGroupRows;
        ahead_.from = lastGroup ? last + 1 : tileFirst_;
        ahead_.to = lastGroup ? Within(last + kStripColumns, 0, width_ - 1) : last;
        // A row's run may straddle one line more than its length covers.
        ahead_.linesPerRow = static_cast<int>((ahead_.to - ahead_.from) / kLineFloats + 2);
        const int64_t lines = ahead_.from <= ahead_.to ? ahead_.linesPerRow * kGroupRows : 0;
        ahead_.perColumn = static_cast<int>((lines + columns - 1) / columns);
        ahead_.row = lastGroup ? 0 : first + kGroupRows;
        ahead_.rowEnd = lines > 0 ? ahead_.row + kGroupRows : ahead_.row;
        ahead_.line = 0;
    }

    void PrefetchSome() {
        for (int n = 0; n < ahead_.perColumn && ahead_.row < ahead_.rowEnd; ++n) {
            const int64_t column = ahead_.from + ahead_.line * kLineFloats;
            const float* sample = rowStart_[ahead_.row] + (column < ahead_.to ? column : ahead_.to);
            _mm_prefetch(reinterpret_cast<const char*>(sample), _MM_HINT_T0);
            if (++ahead_.line == ahead_.linesPerRow) {
                ahead_.line = 0;
                ++ahead_.row;
            }
        }
    }

    // Inside the row the pair at distance i sits i columns either side of the centre.
    void ConvolveInterior(int64_t x, float* out) {
        const double* centre = TileColumn(x);
        ConvolveGroup(centre, out, [centre](int32_t i) {
            return Pair{centre + i * kGroupRows, centre - i * kGroupRows};
        });
    }

    // Near the row's ends the pairs clamp to its border columns.
    void ConvolveClamped(int64_t x, float* out) {
        ConvolveGroup(TileColumn(x), out, [this, x](int32_t i) {
            return Pair{TileColumn(Within(x + i, 0, width_ - 1)),
                        TileColumn(Within(x - i, 0, width_ - 1))};
        });
    }

    struct Pair {
        const double* right;
        const double* left;
    };

    // The tap sequence of the plain pass, lane by lane: the centre product rounded to float,
    // then for each distance the pair sum, the weighted pair and the running sum in double, the
    // running sum rounded to float after every tap.
    template <class PairAt>
    void ConvolveGroup(const double* centre, float* out, PairAt pairAt) {
        Narrow sums[Lanes::kVectors];
        const Wide centreWeight = Lanes::Splat(mask_[0]);
#pragma GCC unroll 8
        for (int v = 0; v < Lanes::kVectors; ++v) {
            Wide product = Lanes::Mul(centreWeight, Lanes::Load(centre + v * Lanes::kWidth));
            sums[v] = Lanes::ToFloat(product);
        }
        for (int32_t i = 1; i < length_; ++i) {
            const Wide weight = Lanes::Splat(mask_[i]);
            const Pair pair = pairAt(i);
#pragma GCC unroll 8
            for (int v = 0; v < Lanes::kVectors; ++v) {
                Wide samples = Lanes::Add(Lanes::Load(pair.right + v * Lanes::kWidth),
                                          Lanes::Load(pair.left + v * Lanes::kWidth));
                Wide sum = Lanes::Add(Lanes::ToDouble(sums[v]), Lanes::Mul(weight, samples));
                sums[v] = Lanes::ToFloat(sum);
            }
        }
        Lanes::Store(sums, out);
    }

    // Every target row of the strip gets its run in one go, whole lines through streaming stores
    // when the target allows.
    void WriteStrip(int64_t left, int64_t right) {
        const bool stream =
            stream_ && reinterpret_cast<uintptr_t>(target_.rows[0] + top_) % kLineBytes == 0;
        for (int64_t x = left; x < right; ++x) {
            float* to = target_.rows[x] + top_;
            for (int first = 0; first < rows_; first += kGroupRows) {
                const int rows = rows_ - first < kGroupRows ? rows_ - first : kGroupRows;
                const float* from = Staged(x - left, first);
                // Streaming stores only whole lines; a run's partial last line is written normally.
                const int streamed = stream ? rows / kLineFloats * kLineFloats : 0;
                int r = 0;
                for (; r < streamed; r += kLineFloats) Lanes::StreamLine(from + r, to + first + r);
                for (; r + 4 <= rows; r += 4) _mm_storeu_ps(to + first + r, _mm_load_ps(from + r));
                for (; r < rows; ++r) to[first + r] = from[r];
            }
        }
    }

    const ImageFloat& source_;
    ImageFloat& target_;
    const float* const mask_;
    const int32_t length_;
    const int64_t reach_;
    const int32_t width_;
    const int32_t height_;
    double* const tile_;   // one group's rows of each column, column after column
    float* const staged_;  // group by group, within a group column by column
    const int64_t part_;
    const int64_t parts_;
    bool stream_ = false;
    int32_t top_ = 0;   // the tile's first source row
    int32_t rows_ = 0;  // its rows, at most kTileRows
    int groups_ = 0;    // its groups of kGroupRows rows, the last one possibly partial
    const float* rowStart_[kTileRows] = {};
    int64_t tileFirst_ = 0;  // the source column in tile_[0]
    // The next group's samples being prefetched: source columns from .. to, linesPerRow lines
    // of each tile row up to rowEnd, perColumn lines per swept column; the next one asked for is
    // line `line` of tile row `row`.
    struct Ahead {
        int64_t from;
        int64_t to;
        int linesPerRow;
        int perColumn;
        int row;
        int rowEnd;
        int line;
    };
    Ahead ahead_ = {0, 0, 1, 0, 0, 0, 0};
};

}  // namespace tarvel
