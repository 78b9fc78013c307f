// Dense region labels: the regions of a segmentation numbered 0 .. n-1 in the order their first
// pixel appears in raster order (row by row, left to right). The numbering depends only on which
// pixels share a region, not on which pixel became a root, so any consumer gets the same labels
// for the same partition.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/forest.h"
#include "engine/root_bands.h"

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

// Regions numbered 0 .. n-1 in the order their keys are first met, for keys of any size: a
// region's root pixel in an image too large for 32-bit indices, or a caller's own labels. Fed
// the keys of pixels in raster order, a band at a time, it gives the numbering LabelRegions gives
// for the same partition.
class FirstAppearance {
  public:
    static constexpr int64_t kUnlimited = INT64_MAX;

    // For about `expected` distinct keys, a hash table that grows past them; Number refuses a
    // key beyond the first `most`.
    explicit FirstAppearance(int64_t expected, int64_t most = kUnlimited);

    // For keys known to lie in low .. high: a table indexed by key, 4 bytes a value of the range,
    // which is faster and, for a range no wider than the pixels, smaller than the hash.
    static FirstAppearance ForRange(int64_t low, int64_t high);

    // The label of `key`, numbered now when it is new; -1 when it is new and `most` are numbered.
    int64_t Number(int64_t key);
    // The label of `key`; -1 when Number has not met it.
    int64_t Find(int64_t key) const;

    int64_t KeyOf(int64_t label) const { return keys_[static_cast<std::size_t>(label)]; }
    int64_t Count() const { return static_cast<int64_t>(keys_.size()); }
    // Every label's key, in label order, for a caller that keeps them.
    std::vector<int64_t> TakeKeys() { return std::move(keys_); }

    // The bytes of a hash numbering of `regions` keys, sized for them.
    static int64_t BytesFor(int64_t regions);

  private:
    FirstAppearance() = default;
    uint64_t First(int64_t key) const;
    void Grow();

    int64_t most_ = kUnlimited;
    int64_t low_ = 0;             // the range's first key, for a table indexed by key
    uint64_t mask_ = 0;           // the hash's slots - 1
    std::vector<int64_t> slots_;  // the hash: a label a slot, -1 when free
    std::vector<int32_t> range_;  // the range's table: a label a key, -1 when unmet
    std::vector<int64_t> keys_;
};

// The bytes of a label array for `count` pixels and of its table at the largest, one region per
// pixel.
int64_t LabelRegionsBytesFor(int64_t count);

}  // namespace tarvel
