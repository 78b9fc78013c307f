// The smoothing pass in tiles.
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
#include "smooth/convolve.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/double_lanes.h"
#include "platform/prefetch.h"
#include "platform/stream_store.h"

namespace tarvel {
namespace {

using Wide = DoubleLanes::Wide;
using Narrow = DoubleLanes::Narrow;

// Source rows convolved together. Each column's results go out as one run of 2 KiB along its
// target row: writing a row's cache lines one after another, rather than one line per row in
// turn, is what lets the memory system take the transposed stores at close to copy speed.
constexpr int kTileRows = 512;

// Output columns per strip. Each source row is read in runs of half a kilobyte, and the
// strip's staged results, 256 KiB, stay within the second-level cache.
constexpr int32_t kStripColumns = 128;

// Vectors convolved together as one group: independent running sums, enough to hide the latency
// of a tap's add and two conversions, few enough to stay in registers.
constexpr int kVectors = 8;
constexpr int kGroupRows = kVectors * DoubleLanes::kWidth;
static_assert(kTileRows % kGroupRows == 0, "a tile holds whole groups");
static_assert(kGroupRows % 4 == 0, "the tile loads four rows at a time");

// Planes larger than this go out through streaming stores, which spare the memory system reading
// every target line before it is written; smaller ones are written normally and are still in the
// caches when the next pass reads them. Measured here, streaming wins from a megapixel up.
constexpr int64_t kStreamBytes = 4 << 20;

constexpr int kLineBytes = 64;
constexpr int kFloatBytes = sizeof(float);
constexpr int kLineFloats = kLineBytes / kFloatBytes;

// One cache line of doubles. A strip's tile holds the rows of one group of every column it
// needs, widened to double and transposed, column after column.
struct alignas(kLineBytes) TileLine {
    double values[8];
};
static_assert(kGroupRows % 8 == 0, "a column's group fills whole tile lines");

// One cache line of a strip's results, which wait in kStagedLines of them until the strip is
// done and every target row's run can be written in one go.
struct alignas(kLineBytes) StagedLine {
    float values[kLineFloats];
};
constexpr int kStagedLines = kStripColumns * kTileRows / kLineFloats;

// The tile lines one strip needs: one group's rows of its own columns plus the mask's reach on
// either side, no more than the row has.
int64_t TileLinesFor(int32_t width, int32_t length) {
    const int64_t columns = kStripColumns + 2 * (static_cast<int64_t>(length) - 1);
    return (columns < width ? columns : width) * (kGroupRows / 8);
}

int64_t Within(int64_t value, int64_t low, int64_t high) {
    return value < low ? low : value > high ? high : value;
}

class TiledConvolution {
  public:
    // `tile` holds TileLinesFor(source width, mask length) lines, `staged` kStagedLines. The pass
    // is cut into pieces of one tile by one strip, tile after tile; this one runs the part-th of
    // `parts` contiguous runs of them. Every piece writes target values of its own.
    TiledConvolution(const ImageFloat& source, ImageFloat* target, const std::vector<float>& mask,
                     TileLine* tile, StagedLine* staged, int32_t part, int32_t parts)
        : source_(source),
          target_(*target),
          mask_(mask.data()),
          length_(static_cast<int32_t>(mask.size())),
          reach_(length_ - 1),
          width_(source.width),
          height_(source.height),
          tile_(tile->values),
          staged_(staged->values),
          part_(part),
          parts_(parts) {}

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
        if (stream_) StreamFence();
    }

  private:
    // The group's samples of source column `column`.
    double* TileColumn(int64_t column) { return tile_ + (column - tileFirst_) * kGroupRows; }

    // Streaming pays off only for whole, aligned lines. Every target row starts at the same
    // offset within a line when the row stride is a whole number of lines; the first tile then
    // takes the rows up to the first line boundary, and every later one starts on one.
    // Returns that first tile's row count, or 0 when the target is written normally.
    int32_t StreamLeadRows() {
        const int64_t strideBytes = static_cast<int64_t>(target_.width) * kFloatBytes;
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

    // The staged results of strip column `column`, group row `first` onwards.
    float* Staged(int64_t column, int first) {
        return staged_ + static_cast<int64_t>(first) * kStripColumns + column * kGroupRows;
    }

    // Transposes one group's rows of the tile's columns tileFirst_ .. last into the tile, four
    // rows by four columns at a time.
    void LoadTile(int first, int64_t last) {
        for (int r = first; r < first + kGroupRows; r += 4) {
            const float* const* rows = rowStart_ + r;
            int64_t column = tileFirst_;
            for (; column + 3 <= last; column += 4) {
                DoubleLanes::WidenFourByFour(rows, column, TileColumn(column) + (r - first),
                                             kGroupRows);
            }
            for (; column <= last; ++column) {
                double* out = TileColumn(column) + (r - first);
                for (int j = 0; j < 4; ++j) out[j] = rows[j][column];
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
            const int64_t column = ahead_.from + static_cast<int64_t>(ahead_.line) * kLineFloats;
            PrefetchLine(rowStart_[ahead_.row] + (column < ahead_.to ? column : ahead_.to));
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
            const int64_t distance = static_cast<int64_t>(i) * kGroupRows;
            return Pair{centre + distance, centre - distance};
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
        constexpr int kWidth = DoubleLanes::kWidth;
        Narrow sums[kVectors];
        const Wide centreWeight = DoubleLanes::Splat(mask_[0]);
#pragma GCC unroll 8
        for (int64_t v = 0; v < kVectors; ++v) {
            Wide product = DoubleLanes::Mul(centreWeight, DoubleLanes::Load(centre + v * kWidth));
            sums[v] = DoubleLanes::ToFloat(product);
        }
        for (int32_t i = 1; i < length_; ++i) {
            const Wide weight = DoubleLanes::Splat(mask_[i]);
            const Pair pair = pairAt(i);
#pragma GCC unroll 8
            for (int64_t v = 0; v < kVectors; ++v) {
                Wide samples = DoubleLanes::Add(DoubleLanes::Load(pair.right + v * kWidth),
                                                DoubleLanes::Load(pair.left + v * kWidth));
                Wide sum = DoubleLanes::Add(DoubleLanes::ToDouble(sums[v]),
                                            DoubleLanes::Mul(weight, samples));
                sums[v] = DoubleLanes::ToFloat(sum);
            }
        }
        DoubleLanes::Store(sums, kVectors, out);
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
                for (; r < streamed; r += 4) StreamSixteenBytes(to + first + r, from + r);
                for (; r + 4 <= rows; r += 4)
                    std::memcpy(to + first + r, from + r, 4 * sizeof(float));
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

}  // namespace

void ConvolveEven(const ImageFloat& source, ImageFloat* target, const std::vector<float>& mask) {
    if (source.width == 0 || source.height == 0) return;
    // No more threads than the pass has pieces: at most a tile more than whole tiles fit, times
    // the strips.
    const int64_t piecesAtMost = (int64_t{source.height} / kTileRows + 2) *
                                 ((int64_t{source.width} + kStripColumns - 1) / kStripColumns);
    const int32_t parts =
        static_cast<int32_t>(std::min<int64_t>(omp_get_max_threads(), piecesAtMost));
    // The pass's only allocations, outside its loops: each thread's tile and staged results, a
    // few hundred kilobytes for the usual masks.
    const int64_t tileLines = TileLinesFor(source.width, static_cast<int32_t>(mask.size()));
    std::vector<TileLine> tiles(tileLines * parts);
    std::vector<StagedLine> staged(static_cast<size_t>(kStagedLines) * parts);
#pragma omp parallel num_threads(parts)
    {
        const int32_t part = omp_get_thread_num();
        TiledConvolution(source, target, mask, tiles.data() + tileLines * part,
                         staged.data() + static_cast<int64_t>(kStagedLines) * part, part,
                         omp_get_num_threads())
            .Run();
    }
}

}  // namespace tarvel
