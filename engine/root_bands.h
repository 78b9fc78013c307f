// A segmentation too large for one array of roots, handed out a band of rows at a time: each
// pixel's root pixel (row * width + column), 64-bit, for images past 2^31 pixels.
//
// The out-of-core engine produces one (engine/out_of_core/out_of_core.h) whose bands are its tile
// rows, read back from its scratch files; the streamed writers (labels, pictures, statistics)
// consume it from the top, and the mean paint a second time. A band may be asked for again, in any
// order.
#pragma once

#include <cstdint>

namespace tarvel {

class RootBands {
  public:
    virtual ~RootBands() = default;

    virtual int64_t Width() const = 0;
    virtual int64_t Height() const = 0;
    // Rows of every band but the last, which holds the rest (at least 1).
    virtual int64_t BandRows() const = 0;
    // The regions the segmentation has.
    virtual int64_t RegionCount() const = 0;

    // Writes the roots of band `band` (0 .. BandCount() - 1) to `roots`, row by row, Width()
    // values a row. Throws write_error when the scratch files cannot be read back.
    virtual void Band(int64_t band, int64_t* roots) const = 0;

    int64_t BandCount() const { return (Height() + BandRows() - 1) / BandRows(); }
    // The first row of `band` and its rows.
    int64_t BandTop(int64_t band) const { return band * BandRows(); }
    int64_t RowsOf(int64_t band) const {
        const int64_t rest = Height() - BandTop(band);
        return rest < BandRows() ? rest : BandRows();
    }
};

}  // namespace tarvel
