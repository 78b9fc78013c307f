// What a segmentation says about each region: its size, where it lies and its mean colour.
//
// Everything here reads the dense labels of engine/region_labels.h, so region i of every
// consumer (the mean-colour picture, the statistics file, a label map) is the same region.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/region_labels.h"
#include "image/image.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// The measures of every region, gathered a row at a time in raster order (a region's box opens at
// its first pixel met), so that a caller that never holds the whole label map can measure too.
class RegionMeasures {
  public:
    explicit RegionMeasures(int64_t regions);

    // Adds row `row`: `width` labels, and the pixels under them, `samples` (1 for gray, which
    // counts for all three channels, or 3) bytes each.
    void AddRow(const int32_t* labels, const uint8_t* pixels, int samples, int32_t row,
                int64_t width);
    void AddRow(const int64_t* labels, const uint8_t* pixels, int samples, int32_t row,
                int64_t width);

    // The statistics, index = label; sizes[label] is each region's pixel count (every region was
    // met at least once).
    std::vector<RegionStats> Finish(const int32_t* sizes);

    // The bytes the measures of `regions` regions hold.
    static int64_t BytesFor(int64_t regions);

  private:
    // Channel sums in 64 bits: a region of 2^31 pixels of value 255 passes 2^32.
    struct ChannelSums {
        uint64_t sum[3] = {0, 0, 0};
    };

    template <typename Label>
    void Add(const Label* labels, const uint8_t* pixels, int samples, int32_t row, int64_t width);

    std::vector<RegionStats> stats_;
    std::vector<ChannelSums> sums_;
    std::vector<bool> seen_;
};

// The statistics of every label of `table`, index = label. `labels` holds one label per pixel of
// `image`, row * width + column, as LabelRegions wrote them.
std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageRgb& image);
std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageGray& image);

}  // namespace tarvel
