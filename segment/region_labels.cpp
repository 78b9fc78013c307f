#include "segment/region_labels.h"

#include <cstddef>
#include <vector>

namespace tarvel {

RegionTable LabelRegions(const Forest& forest, int32_t* labels) {
    for (int32_t p = 0; p < forest.count; ++p) labels[p] = forest.Root(p);
    return LabelRoots(labels, forest.count);
}

// One pass over `labels`, which holds every pixel's root: it walks the pixels in order and
// replaces each root by its region's label. A region is first met at a pixel at or before its
// root, so until the walk reaches the root, the root's own entry still holds the root's index
// (unnumbered) or, once numbered, the encoded label -(label + 1); after the walk has passed the
// root, its entry holds the plain label.
RegionTable LabelRoots(int32_t* labels, int32_t count) {
    RegionTable table;
    auto numberRegion = [&](int32_t root) {
        table.roots.push_back(root);
        table.sizes.push_back(0);
        return table.Count() - 1;
    };
    for (int32_t p = 0; p < count; ++p) {
        int32_t root = labels[p];
        if (root < 0) {
            labels[p] = -root - 1;  // a root numbered earlier in the walk
        } else if (root < p) {
            labels[p] = labels[root];  // the walk has passed the root
        } else if (root == p) {
            labels[p] = numberRegion(p);
        } else if (labels[root] < 0) {
            labels[p] = -labels[root] - 1;
        } else {
            int32_t label = numberRegion(root);
            labels[root] = -label - 1;
            labels[p] = label;
        }
        table.sizes[static_cast<std::size_t>(labels[p])]++;
    }
    return table;
}

RegionTable LabelBands(const RootBands& bands, int32_t* labels) {
    const int64_t width = bands.Width();
    std::vector<int64_t> band(static_cast<std::size_t>(bands.BandRows() * width));
    for (int64_t b = 0; b < bands.BandCount(); ++b) {
        bands.Band(b, band.data());
        int32_t* out = labels + bands.BandTop(b) * width;
        const int64_t count = bands.RowsOf(b) * width;
        for (int64_t i = 0; i < count; ++i)
            out[i] = static_cast<int32_t>(band[static_cast<std::size_t>(i)]);
    }
    return LabelRoots(labels, static_cast<int32_t>(width * bands.Height()));
}

int64_t LabelRegionsBytesFor(int64_t count) {
    return count * static_cast<int64_t>(sizeof(int32_t)) +
           count * static_cast<int64_t>(2 * sizeof(int32_t));  // the table's roots and sizes
}

}  // namespace tarvel
