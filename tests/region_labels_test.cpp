#include "engine/region_labels.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/forest.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/ppm.h"

namespace tarvel {
namespace {

std::vector<int32_t> Labels(const Forest& forest, RegionTable* table) {
    std::vector<int32_t> labels(static_cast<size_t>(forest.count));
    *table = LabelRegions(forest, labels.data());
    return labels;
}

// The earth photo segmented, its forest a real segmentation's.
std::unique_ptr<KeloSegmentRgb> SegmentedPhoto() {
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm"));
    auto segmenter = std::make_unique<KeloSegmentRgb>(photo->width, photo->height, true, true);
    segmenter->Run(*photo, 0.5f, 300.0f, 20, "csr", nullptr);
    return segmenter;
}

// A 4 x 3 forest whose roots sit after, before and on their regions' first pixels:
//   0 0 1 1
//   2 0 1 3
//   2 2 3 3
TEST(LabelRegions, NumbersRegionsByTheirFirstPixelWhereverTheRootIs) {
    Forest forest(12);
    forest.Join(forest.Find(0), forest.Find(5));  // root 5, after the first pixel 0
    forest.Join(forest.Find(1), forest.Find(5));
    forest.Join(forest.Find(3), forest.Find(2));  // root 2, the first pixel itself
    forest.Join(forest.Find(6), forest.Find(2));
    forest.Join(forest.Find(9), forest.Find(8));  // root 8 of 4, 8, 9
    forest.Join(forest.Find(4), forest.Find(8));
    forest.Join(forest.Find(11), forest.Find(10));
    forest.Join(forest.Find(7), forest.Find(10));  // root 10 of 7, 10, 11
    RegionTable table;
    std::vector<int32_t> labels = Labels(forest, &table);
    EXPECT_EQ(labels, (std::vector<int32_t>{0, 0, 1, 1, 2, 0, 1, 3, 2, 2, 3, 3}));
    EXPECT_EQ(table.roots, (std::vector<int32_t>{5, 2, 8, 10}));
    EXPECT_EQ(table.sizes, (std::vector<int32_t>{3, 3, 3, 3}));
}

// The roots of the forest above, handed out in bands of `rows` rows.
class FixedBands final : public RootBands {
  public:
    explicit FixedBands(int64_t rows) : rows_(rows) {}
    int64_t Width() const override { return 4; }
    int64_t Height() const override { return 3; }
    int64_t BandRows() const override { return rows_; }
    int64_t RegionCount() const override { return 4; }
    void Band(int64_t band, int64_t* roots) const override {
        const int64_t first = BandTop(band) * Width();
        for (int64_t i = 0; i < RowsOf(band) * Width(); ++i) roots[i] = kRoots[first + i];
    }

  private:
    static constexpr int64_t kRoots[12] = {5, 5, 2, 2, 8, 5, 2, 10, 8, 8, 10, 10};
    int64_t rows_;
};

TEST(LabelRegions, BandsOfAnyHeightGiveTheWholeArraysLabels) {
    for (int64_t rows : {1, 2, 3, 5}) {
        SCOPED_TRACE("bands of " + std::to_string(rows) + " rows");
        std::vector<int32_t> labels(12, -7);
        const RegionTable table = LabelBands(FixedBands(rows), labels.data());
        EXPECT_EQ(labels, (std::vector<int32_t>{0, 0, 1, 1, 2, 0, 1, 3, 2, 2, 3, 3}));
        EXPECT_EQ(table.roots, (std::vector<int32_t>{5, 2, 8, 10}));
        EXPECT_EQ(table.sizes, (std::vector<int32_t>{3, 3, 3, 3}));
    }
}

TEST(LabelRegions, SingletonsAreNumberedInPixelOrder) {
    Forest forest(5);
    RegionTable table;
    EXPECT_EQ(Labels(forest, &table), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(table.Count(), 5);
}

// On a real segmentation: two pixels share a label exactly when they share a root, the labels
// are 0 .. n-1 in first-appearance order, and the table's roots and sizes are the forest's.
TEST(LabelRegions, AgreesWithTheRootsOfASegmentedPhoto) {
    const std::unique_ptr<KeloSegmentRgb> segmenter = SegmentedPhoto();
    const Forest& forest = segmenter->forest;
    RegionTable table;
    std::vector<int32_t> labels = Labels(forest, &table);
    ASSERT_EQ(table.Count(), forest.componentCount);
    std::map<int32_t, int32_t> labelOfRoot;
    int32_t nextLabel = 0;
    std::vector<int32_t> sizes(static_cast<size_t>(table.Count()), 0);
    for (int32_t p = 0; p < forest.count; ++p) {
        int32_t root = forest.Root(p);
        auto found = labelOfRoot.emplace(root, nextLabel);
        if (found.second) ++nextLabel;
        ASSERT_EQ(labels[p], found.first->second) << "pixel " << p;
        sizes[labels[p]]++;
    }
    for (int32_t label = 0; label < table.Count(); ++label) {
        EXPECT_EQ(forest.Root(table.roots[label]), table.roots[label]);
        EXPECT_EQ(labelOfRoot[table.roots[label]], label);
        EXPECT_EQ(table.sizes[label], sizes[label]);
    }
}

// The keys of the photo's regions fed a pixel at a time: the hash grown from nothing (keys spread
// past 32 bits, as the roots of a huge image are) and the table indexed by key both give
// LabelRegions' labels, and each label's key is its region's.
TEST(FirstAppearance, NumbersKeysAsLabelRegionsNumbersRoots) {
    const std::unique_ptr<KeloSegmentRgb> segmenter = SegmentedPhoto();
    const Forest& forest = segmenter->forest;
    RegionTable table;
    const std::vector<int32_t> labels = Labels(forest, &table);
    struct Case {
        const char* name;
        int64_t scale;  // key = root * scale + offset
        int64_t offset;
        bool range;
    };
    const Case cases[] = {
        {"hash of the roots", 1, 0, false},
        {"hash of keys beyond 32 bits", int64_t{1} << 33, -(int64_t{1} << 40), false},
        {"table of the roots' range", 1, -1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = [&](int32_t root) { return root * c.scale + c.offset; };
        FirstAppearance numbering =
            c.range ? FirstAppearance::ForRange(key(0), key(forest.count)) : FirstAppearance(0);
        for (int32_t p = 0; p < forest.count; ++p) {
            ASSERT_EQ(numbering.Number(key(forest.Root(p))), labels[p]) << "pixel " << p;
        }
        ASSERT_EQ(numbering.Count(), table.Count());
        for (int32_t label = 0; label < table.Count(); ++label) {
            ASSERT_EQ(numbering.KeyOf(label), key(table.roots[label]));
            ASSERT_EQ(numbering.Find(key(table.roots[label])), label);
        }
    }
}

// A numbering held to `most` keys refuses the next new key without numbering it, still numbers
// the keys it has, and finds no key it never met.
TEST(FirstAppearance, RefusesAKeyBeyondItsLimitAndFindsOnlyKeysMet) {
    FirstAppearance numbering(2, 2);
    EXPECT_EQ(numbering.Number(40), 0);
    EXPECT_EQ(numbering.Number(-3), 1);
    EXPECT_EQ(numbering.Number(7), -1);
    EXPECT_EQ(numbering.Number(40), 0);
    EXPECT_EQ(numbering.Count(), 2);
    EXPECT_EQ(numbering.Find(7), -1);
    EXPECT_EQ(numbering.Find(-3), 1);
    EXPECT_EQ(numbering.TakeKeys(), (std::vector<int64_t>{40, -3}));
}

}  // namespace
}  // namespace tarvel
