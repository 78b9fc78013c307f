// An image past 2^31 graph edges segmented out of core from a tiled TIFF, twice, with different
// tiles: the two partitions are one, every region is connected, holds its root pixel and at least
// `min` pixels, and the regions cover the image. Everything is checked a band of rows at a time,
// by code of its own, not the engine's; nothing of the image's size is held.
//
// It writes a small TIFF and about 10 GiB of scratch files, and takes a few minutes: it has a
// test executable of its own, labelled `huge`, built only in the plain GCC build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/budget/run_budget.h"
#include "engine/kelo_segment.h"
#include "engine/out_of_core/out_of_core.h"
#include "image/pixel_windows.h"
#include "image/window_reader.h"
#include "image/window_writer.h"
#include "platform/scratch_folder.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

// Square, just past 2^31 edges and below 2^31 pixels.
constexpr int32_t kSide = 23200;
// Blocks of this side, far apart in value, under a faint pattern of squares of kSquare: inside a
// square every edge weighs 0, across a square's side 1 to 3. Each tile merges its parts of the
// blocks before any edge to another tile comes up, so few regions cross the tiles and the global
// phases stay small; with kK the parts of a block then join across the squares' sides (an edge
// of 3 against k / 90000 pixels) and no two blocks join (an edge of 50 against at most 3 + k /
// 10000), so the regions are the blocks, which cross the tiles of both runs (kBlock divides
// neither tile side). A flat block would not do: every pixel of it by a tile's border would be a
// region of its own in the tile, crossing it, and the global phase would hold millions.
constexpr int32_t kBlock = 300;
constexpr int32_t kSquare = 512;
constexpr float kK = 300000.0F;
constexpr int32_t kMin = 20;

uint8_t SampleAt(int32_t r, int32_t c) {
    // Neighbouring blocks, across a side or a corner either way, differ by 50 at least; crossing
    // a square's side adds 1 (a row of squares) or 2 (a column), its corner 1 or 3.
    const int32_t block = (r / kBlock) + (c / kBlock) * 2;
    return static_cast<uint8_t>((block % 5) * 50 + (r / kSquare) % 2 + (c / kSquare) % 2 * 2);
}

void WriteBlocks(const std::string& path) {
    constexpr int64_t kTile = 512;
    TiledTiffWriter writer(path, kSide, kSide, TiffContent::kGray, kTile);
    std::vector<uint8_t> band(static_cast<std::size_t>(kTile * kSide));
    for (int64_t top = 0; top < kSide; top += kTile) {
        const int64_t rows = std::min<int64_t>(kTile, kSide - top);
        for (int64_t i = 0; i < rows; ++i) {
            for (int32_t c = 0; c < kSide; ++c) {
                band[static_cast<std::size_t>(i * kSide + c)] =
                    SampleAt(static_cast<int32_t>(top + i), c);
            }
        }
        writer.Write(PixelWindow{top, 0, rows, kSide}, band.data(), kSide);
    }
    writer.Finish();
}

// The rows of a result, one after another, read a band at a time.
class RowStream {
  public:
    explicit RowStream(const RootBands& regions)
        : regions_(regions),
          band_(static_cast<std::size_t>(regions.BandRows() * regions.Width())) {}

    const int64_t* Row(int64_t r) {
        const int64_t band = r / regions_.BandRows();
        if (band != loaded_) {
            regions_.Band(band, band_.data());
            loaded_ = band;
        }
        return band_.data() + (r - regions_.BandTop(band)) * regions_.Width();
    }

  private:
    const RootBands& regions_;
    std::vector<int64_t> band_;
    int64_t loaded_ = -1;
};

// A union-find over the provisional labels of the connected-components check.
class Components {
  public:
    int64_t Add() {
        parent_.push_back(static_cast<int64_t>(parent_.size()));
        return parent_.back();
    }
    int64_t Find(int64_t x) {
        while (parent_[static_cast<std::size_t>(x)] != x) {
            int64_t& up = parent_[static_cast<std::size_t>(x)];
            up = parent_[static_cast<std::size_t>(up)];
            x = up;
        }
        return x;
    }
    void Join(int64_t x, int64_t y) {
        x = Find(x);
        y = Find(y);
        if (x != y) parent_[static_cast<std::size_t>(std::max(x, y))] = std::min(x, y);
    }
    int64_t Count() const { return static_cast<int64_t>(parent_.size()); }

  private:
    std::vector<int64_t> parent_;
};

// Roots numbered by their first appearance, row by row: two results with equal numbers
// everywhere are equal partitions.
class FirstAppearance {
  public:
    // The number of `root`; -1 for a root outside the image's `pixels`.
    int64_t LabelOf(int64_t root, int64_t pixels) {
        if (root < 0 || root >= pixels) return -1;
        // A row's pixels come in long runs of one region.
        if (root != lastRoot_) {
            lastRoot_ = root;
            lastLabel_ = labels_.emplace(root, static_cast<int64_t>(labels_.size())).first->second;
        }
        return lastLabel_;
    }
    int64_t Count() const { return static_cast<int64_t>(labels_.size()); }

  private:
    std::unordered_map<int64_t, int64_t> labels_;
    int64_t lastRoot_ = -1;
    int64_t lastLabel_ = 0;
};

// Whether every region of a label map, given a row at a time, is connected: each pixel gets a
// provisional label, joined with those of its left, upper left, upper and upper right
// neighbours of the same region (the graph's edges); a region is connected when its provisional
// labels are one component.
class ConnectivityCheck {
  public:
    explicit ConnectivityCheck(int32_t width)
        : above_(static_cast<std::size_t>(width)),
          here_(static_cast<std::size_t>(width)),
          labelsAbove_(static_cast<std::size_t>(width)) {}

    void Row(const std::vector<int64_t>& labels) {
        const auto width = static_cast<int32_t>(labels.size());
        for (int32_t c = 0; c < width; ++c) {
            const int64_t label = labels[static_cast<std::size_t>(c)];
            int64_t provisional = -1;
            const auto meet = [&](const std::vector<int64_t>& labelsRow,
                                  const std::vector<int64_t>& provisionalRow, int32_t at) {
                if (at < 0 || at >= width || labelsRow[static_cast<std::size_t>(at)] != label) {
                    return;
                }
                const int64_t other = provisionalRow[static_cast<std::size_t>(at)];
                if (provisional < 0) {
                    provisional = other;
                } else {
                    components_.Join(provisional, other);
                }
            };
            meet(labels, here_, c - 1);
            if (rows_ > 0) {
                for (int32_t at : {c - 1, c, c + 1}) meet(labelsAbove_, above_, at);
            }
            if (provisional < 0) {
                provisional = components_.Add();
                regionOf_.push_back(label);
            }
            here_[static_cast<std::size_t>(c)] = provisional;
        }
        std::swap(above_, here_);
        labelsAbove_ = labels;
        ++rows_;
    }

    // The regions, of `regions`, found in more than one piece.
    int64_t SplitRegions(int64_t regions) {
        std::vector<int64_t> componentOf(static_cast<std::size_t>(regions), -1);
        std::vector<bool> split(static_cast<std::size_t>(regions), false);
        for (int64_t p = 0; p < components_.Count(); ++p) {
            const int64_t component = components_.Find(p);
            const auto region = static_cast<std::size_t>(regionOf_[static_cast<std::size_t>(p)]);
            if (componentOf[region] < 0) componentOf[region] = component;
            if (componentOf[region] != component) split[region] = true;
        }
        return std::count(split.begin(), split.end(), true);
    }

  private:
    Components components_;
    std::vector<int64_t> regionOf_;
    std::vector<int64_t> above_;
    std::vector<int64_t> here_;
    std::vector<int64_t> labelsAbove_;
    int32_t rows_ = 0;
};

TEST(OutOfCoreHuge, AnImagePastTwoToTheThirtyOneEdgesIsOnePartitionForTwoTileSides) {
    ASSERT_GT(KeloSegment::EdgeCountFor(kSide, kSide), INT32_MAX);
    ASSERT_LT(int64_t{kSide} * kSide, INT32_MAX);
    ASSERT_FALSE(UnsupportedSizeReason(kSide, kSide).empty());
    ASSERT_TRUE(OutOfCoreSizeReason(kSide, kSide).empty());

    TempDir dir;
    const std::string folder = dir.path().string();
    // What this picture needs: the TIFF, a few bytes a pixel, and for each of the two runs, whose
    // results are read side by side, each round's code of every pixel (4 bytes) and a few
    // percent of the pixels' deferred edges and regions; 24 bytes a pixel in all leaves room.
    const int64_t needed = int64_t{kSide} * kSide * 24;
    const int64_t free = FreeSpaceBytes(folder);
    if (free >= 0 && free < needed) {
        GTEST_SKIP() << folder << " has " << (free >> 20) << " MiB free, the runs need about "
                     << (needed >> 20) << " MiB";
    }
    const std::string path = dir.File("blocks.tif");
    WriteBlocks(path);

    OutOfCorePlan plan;
    plan.k = kK;
    plan.min = kMin;
    plan.merge = true;
    plan.sort = "csr";
    plan.scratch = folder;
    std::unique_ptr<OutOfCoreRegions> runs[2];
    const int32_t sides[2] = {1024, 512};
    for (int i = 0; i < 2; ++i) {
        const std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
        ReaderWindows source(*reader);
        plan.side = sides[i];
        runs[i] = SegmentOutOfCore(source, plan, nullptr);
        ASSERT_EQ(runs[i]->Width(), kSide);
        ASSERT_EQ(runs[i]->Height(), kSide);
    }
    EXPECT_EQ(runs[0]->RegionCount(), runs[1]->RegionCount());

    // Band by band, row by row: the two runs' labels by first appearance, the first run's
    // sizes and whether each region's root pixel is one of its pixels, its own root.
    FirstAppearance labels[2];
    std::vector<int64_t> sizes;
    std::vector<uint8_t> rootSeen;
    ConnectivityCheck connected(kSide);
    RowStream rows[2] = {RowStream(*runs[0]), RowStream(*runs[1])};
    const int64_t pixels = int64_t{kSide} * kSide;
    int64_t mismatches = 0;
    int64_t outOfRange = 0;
    std::vector<int64_t> rowLabels[2] = {std::vector<int64_t>(kSide), std::vector<int64_t>(kSide)};
    for (int32_t r = 0; r < kSide; ++r) {
        for (int i = 0; i < 2; ++i) {
            const int64_t* roots = rows[i].Row(r);
            for (int32_t c = 0; c < kSide; ++c) {
                rowLabels[i][static_cast<std::size_t>(c)] = labels[i].LabelOf(roots[c], pixels);
            }
        }
        const int64_t* roots = rows[0].Row(r);
        for (int32_t c = 0; c < kSide; ++c) {
            const int64_t label = rowLabels[0][static_cast<std::size_t>(c)];
            if (label != rowLabels[1][static_cast<std::size_t>(c)]) ++mismatches;
            if (label < 0) {
                ++outOfRange;
                continue;
            }
            if (label == static_cast<int64_t>(sizes.size())) {
                sizes.push_back(0);
                rootSeen.push_back(0);
            }
            ++sizes[static_cast<std::size_t>(label)];
            if (roots[c] == int64_t{r} * kSide + c) rootSeen[static_cast<std::size_t>(label)] = 1;
        }
        connected.Row(rowLabels[0]);
    }
    EXPECT_EQ(outOfRange, 0) << "roots outside the image";
    EXPECT_EQ(mismatches, 0) << "pixels whose regions differ between the two tile sides";
    const auto regions = static_cast<int64_t>(sizes.size());
    EXPECT_EQ(regions, runs[0]->RegionCount());
    EXPECT_EQ(labels[1].Count(), regions);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), int64_t{0}), pixels);
    EXPECT_EQ(std::count(rootSeen.begin(), rootSeen.end(), 1), regions)
        << "regions whose root pixel lies outside them";
    EXPECT_GE(*std::min_element(sizes.begin(), sizes.end()), kMin);
    EXPECT_EQ(connected.SplitRegions(regions), 0) << "regions in more than one piece";
    // The picture's regions are its blocks.
    const int64_t blocks = int64_t{(kSide + kBlock - 1) / kBlock} * ((kSide + kBlock - 1) / kBlock);
    EXPECT_EQ(regions, blocks);
}

}  // namespace
}  // namespace tarvel
