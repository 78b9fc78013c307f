/*
 * Gathers each region's bounding box and channel sums row by row, then turns the sums into means
 * with pixel counts the caller supplies. MeasureRegions does this for an image in memory; a caller
 * that has only bands of rows calls AddRow itself and ends with Finish. Rows must come from top to
 * bottom, and labels must lie in 0 .. regions - 1, because they index the statistics, sums and
 * flags directly.
 */
#include "render/region_stats.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tarvel {
namespace {

uint8_t RoundedMean(uint64_t sum, int32_t size) {
    const uint64_t count = static_cast<uint64_t>(size);
    // Rounds to the nearest whole number, halves up, without fractions: sum 5 over 2 pixels gives
    // (10 + 2) / 4 = 3. The size must not be 0.
    return static_cast<uint8_t>((2 * sum + count) / (2 * count));
}

// Every row of `image`, which has one sample per pixel (gray) or three.
template <typename Image>
std::vector<RegionStats> Measure(const int32_t* labels, const RegionTable& table,
                                 const Image& image) {
    RegionMeasures measures(table.Count());
    const int64_t width = image.width;
    for (int32_t row = 0; row < image.height; ++row) {
        measures.AddRow(labels + row * width, image.rows[row], Image::kSamples, row, width);
    }
    return measures.Finish(table.sizes.data());
}

}  // namespace

RegionMeasures::RegionMeasures(int64_t regions)
    : stats_(static_cast<std::size_t>(regions)),
      sums_(static_cast<std::size_t>(regions)),
      seen_(static_cast<std::size_t>(regions), false) {}

template <typename Label>
void RegionMeasures::Add(const Label* labels, const uint8_t* pixels, int samples, int32_t row,
                         int64_t width) {
    for (int64_t x = 0; x < width; ++x, pixels += samples) {
        const auto column = static_cast<int32_t>(x);
        const auto region = static_cast<std::size_t>(labels[x]);
        RegionStats& s = stats_[region];
        // The box has no usable start value, so the first pixel met opens it; top is never touched
        // again, as later rows lie lower.
        if (!seen_[region]) {
            seen_[region] = true;
            s.left = s.right = column;
            s.top = s.bottom = row;
        }
        s.left = std::min(s.left, column);
        s.right = std::max(s.right, column);
        // No max is needed while rows arrive in ascending order.
        s.bottom = row;
        for (int channel = 0; channel < 3; ++channel) {
            // A gray pixel's single sample is added to all three sums.
            sums_[region].sum[channel] += pixels[samples == 3 ? channel : 0];
        }
    }
}

void RegionMeasures::AddRow(const int32_t* labels, const uint8_t* pixels, int samples, int32_t row,
                            int64_t width) {
    Add(labels, pixels, samples, row, width);
}

void RegionMeasures::AddRow(const int64_t* labels, const uint8_t* pixels, int samples, int32_t row,
                            int64_t width) {
    Add(labels, pixels, samples, row, width);
}

std::vector<RegionStats> RegionMeasures::Finish(const int32_t* sizes) {
    for (std::size_t region = 0; region < stats_.size(); ++region) {
        stats_[region].size = sizes[region];
        for (int channel = 0; channel < 3; ++channel) {
            stats_[region].mean[channel] = RoundedMean(sums_[region].sum[channel], sizes[region]);
        }
    }
    // Finish ends the object's use: the sums and flags are emptied and the statistics moved out,
    // so no row can be added afterwards. The explicit move matters, since a returned member would
    // otherwise be copied.
    sums_.clear();
    seen_.clear();
    return std::move(stats_);
}

int64_t RegionMeasures::BytesFor(int64_t regions) {
    // The statistics, the sums, and a bit a region for the regions met.
    return regions * static_cast<int64_t>(sizeof(RegionStats) + sizeof(ChannelSums)) +
           (regions + 7) / 8;
}

std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageRgb& image) {
    return Measure(labels, table, image);
}

std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageGray& image) {
    return Measure(labels, table, image);
}

}  // namespace tarvel
