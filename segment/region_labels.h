// Dense region labels: the regions of a segmentation numbered 0 .. n-1 in the order their first
// pixel appears in raster order (row by row, left to right). The numbering depends only on which
// pixels share a region, not on which pixel became a root, so any consumer gets the same labels
// for the same partition.
#pragma once

#include <cstdint>
#include <vector>

#include "segment/forest.h"
#include "segment/root_bands.h"

namespace tarvel {

// What is known of every label: the root pixel of its region and the region's pixel count.
struct RegionTable {
    std::vector<int32_t> roots;
    std::vector<int32_t> sizes;
    int32_t Count() const { return static_cast<int32_t>(roots.size()); }
};

// Writes the label of every element of `forest` to `labels` (forest.count entries) and returns the
// table of the labels. Needs no memory beyond `labels` and the table.
RegionTable LabelRegions(const Forest& forest, int32_t* labels);

// The same for `count` pixels whose roots `labels` holds (each region's root pixel, for every
// pixel of it), which it overwrites with the labels; the sizes are the pixels counted.
RegionTable LabelRoots(int32_t* labels, int32_t count);

// The same for the regions of `bands`, an image whose pixels one 32-bit array indexes: `labels`
// (a label a pixel, row by row) gets the roots a band at a time, then their labels.
RegionTable LabelBands(const RootBands& bands, int32_t* labels);

// The bytes of a label array for `count` pixels and of its table at the largest, one region per
// pixel.
int64_t LabelRegionsBytesFor(int64_t count);

}  // namespace tarvel
