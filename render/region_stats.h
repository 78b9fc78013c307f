// What a segmentation says about each region: its size, where it lies and its mean colour.
//
// Everything here reads the dense labels of segment/region_labels.h, so region i of every
// consumer (the mean-colour picture, the statistics file, a label map) is the same region.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"
#include "segment/region_labels.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// The statistics of every label of `table`, index = label. `labels` holds one label per pixel of
// `image`, row * width + column, as LabelRegions wrote them.
std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageRgb& image);
std::vector<RegionStats> MeasureRegions(const int32_t* labels, const RegionTable& table,
                                        const ImageGray& image);

}  // namespace tarvel
