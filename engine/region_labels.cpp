#include "engine/region_labels.h"

#include <cstddef>
#include <vector>

namespace tarvel {
namespace {

// Fibonacci hashing: the golden ratio's fraction of 2^64 spreads keys that differ in their low
// bits (neighbouring pixels, consecutive labels) over the whole table.
constexpr uint64_t kHashFactor = 0x9E3779B97F4A7C15u;

// The slots of a hash of `keys` keys: a power of two, at least twice as many, so that a probe
// meets a free slot within a few steps.
int64_t SlotsFor(int64_t keys) {
    int64_t slots = 16;
    while (slots < 2 * keys) slots *= 2;
    return slots;
}

}  // namespace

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

FirstAppearance::FirstAppearance(int64_t expected, int64_t most)
    : most_(most),
      mask_(static_cast<uint64_t>(SlotsFor(expected)) - 1),
      slots_(static_cast<std::size_t>(SlotsFor(expected)), -1) {
    keys_.reserve(static_cast<std::size_t>(expected));
}

FirstAppearance FirstAppearance::ForRange(int64_t low, int64_t high) {
    FirstAppearance numbering;
    numbering.low_ = low;
    numbering.range_.assign(static_cast<std::size_t>(high - low + 1), -1);
    return numbering;
}

int64_t FirstAppearance::Number(int64_t key) {
    if (!range_.empty()) {
        int32_t& label = range_[static_cast<std::size_t>(key - low_)];
        if (label < 0) {
            label = static_cast<int32_t>(Count());
            keys_.push_back(key);
        }
        return label;
    }
    for (uint64_t slot = First(key);; slot = (slot + 1) & mask_) {
        int64_t& label = slots_[slot];
        if (label >= 0) {
            if (KeyOf(label) == key) return label;
            continue;
        }
        if (Count() == most_) return -1;
        label = Count();
        keys_.push_back(key);
        if (2 * Count() > static_cast<int64_t>(slots_.size())) Grow();
        return Count() - 1;
    }
}

int64_t FirstAppearance::Find(int64_t key) const {
    if (!range_.empty()) return range_[static_cast<std::size_t>(key - low_)];
    for (uint64_t slot = First(key);; slot = (slot + 1) & mask_) {
        const int64_t label = slots_[slot];
        if (label < 0 || KeyOf(label) == key) return label;
    }
}

int64_t FirstAppearance::BytesFor(int64_t regions) {
    return SlotsFor(regions) * static_cast<int64_t>(sizeof(int64_t)) +
           regions * static_cast<int64_t>(sizeof(int64_t));
}

uint64_t FirstAppearance::First(int64_t key) const {
    return (static_cast<uint64_t>(key) * kHashFactor) >> 32 & mask_;
}

// Twice the slots, every label placed again by its key.
void FirstAppearance::Grow() {
    slots_.assign(2 * slots_.size(), -1);
    mask_ = slots_.size() - 1;
    for (int64_t label = 0; label < Count(); ++label) {
        uint64_t slot = First(KeyOf(label));
        while (slots_[slot] >= 0) slot = (slot + 1) & mask_;
        slots_[slot] = label;
    }
}

int64_t LabelRegionsBytesFor(int64_t count) {
    return count * static_cast<int64_t>(sizeof(int32_t)) +
           count * static_cast<int64_t>(2 * sizeof(int32_t));  // the table's roots and sizes
}

}  // namespace tarvel
