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

#include "graph/out_of_core.h"
#include "image/pixel_windows.h"
#include "image/window_reader.h"
#include "image/window_writer.h"
#include "platform/scratch_folder.h"
#include "segment/kelo_segment.h"
#include "segment/run_budget.h"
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
    plan.colour = false;
    plan.smooth = false;
    plan.k = kK;
    plan.min = kMin;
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

    // Each run's roots numbered by first appearance, row by row: equal labels everywhere are
    // equal partitions.
    std::unordered_map<int64_t, int64_t> labelOf[2];
    std::vector<int64_t> sizes;
    std::vector<uint8_t> rootSeen;
    // The check of connectivity: each pixel gets a provisional label, joined with its left,
    // upper left, upper and upper right neighbours of the same region (the graph's edges).
    Components components;
    std::vector<int64_t> regionOfProvisional;
    std::vector<int64_t> above(kSide);
    std::vector<int64_t> here(kSide);
    std::vector<int64_t> labelsAbove(kSide);
    std::vector<int64_t> labelsHere(kSide);
    RowStream rows[2] = {RowStream(*runs[0]), RowStream(*runs[1])};
    const int64_t pixels = int64_t{kSide} * kSide;
    int64_t mismatches = 0;
    int64_t outOfRange = 0;
    // The last root of each run and its label: a row's pixels come in long runs of one region.
    int64_t lastRoot[2] = {-1, -1};
    int64_t lastLabel[2] = {0, 0};
    for (int32_t r = 0; r < kSide; ++r) {
        const int64_t* roots[2] = {rows[0].Row(r), rows[1].Row(r)};
        for (int32_t c = 0; c < kSide; ++c) {
            int64_t labels[2] = {0, 0};
            for (int i = 0; i < 2; ++i) {
                const int64_t root = roots[i][c];
                if (root < 0 || root >= pixels) {
                    ++outOfRange;
                    continue;
                }
                if (root != lastRoot[i]) {
                    lastRoot[i] = root;
                    lastLabel[i] = labelOf[i]
                                       .emplace(root, static_cast<int64_t>(labelOf[i].size()))
                                       .first->second;
                }
                labels[i] = lastLabel[i];
            }
            if (labels[0] != labels[1]) ++mismatches;
            const int64_t label = labels[0];
            if (label == static_cast<int64_t>(sizes.size())) {
                sizes.push_back(0);
                rootSeen.push_back(0);
            }
            ++sizes[static_cast<std::size_t>(label)];
            // A region's root pixel is one of its pixels, its own root.
            if (roots[0][c] == int64_t{r} * kSide + c) rootSeen[static_cast<std::size_t>(label)] = 1;

            labelsHere[static_cast<std::size_t>(c)] = label;
            int64_t provisional = -1;
            const auto meet = [&](const std::vector<int64_t>& labelsRow,
                                  const std::vector<int64_t>& provisionalRow, int32_t at) {
                if (at < 0 || at >= kSide) return;
                if (labelsRow[static_cast<std::size_t>(at)] != label) return;
                const int64_t other = provisionalRow[static_cast<std::size_t>(at)];
                if (provisional < 0) {
                    provisional = other;
                } else {
                    components.Join(provisional, other);
                }
            };
            meet(labelsHere, here, c - 1);
            if (r > 0) {
                for (int32_t at : {c - 1, c, c + 1}) meet(labelsAbove, above, at);
            }
            if (provisional < 0) {
                provisional = components.Add();
                regionOfProvisional.push_back(label);
            }
            here[static_cast<std::size_t>(c)] = provisional;
        }
        std::swap(above, here);
        std::swap(labelsAbove, labelsHere);
    }
    EXPECT_EQ(outOfRange, 0) << "roots outside the image";
    EXPECT_EQ(mismatches, 0) << "pixels whose regions differ between the two tile sides";
    const auto regions = static_cast<int64_t>(sizes.size());
    EXPECT_EQ(regions, runs[0]->RegionCount());
    EXPECT_EQ(static_cast<int64_t>(labelOf[1].size()), regions);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), int64_t{0}), pixels);
    EXPECT_EQ(std::count(rootSeen.begin(), rootSeen.end(), 1), regions)
        << "regions whose root pixel lies outside them";
    EXPECT_GE(*std::min_element(sizes.begin(), sizes.end()), kMin);
    // Connected: one component a region.
    std::vector<int64_t> componentOf(static_cast<std::size_t>(regions), -1);
    int64_t split = 0;
    for (int64_t p = 0; p < components.Count(); ++p) {
        const int64_t component = components.Find(p);
        int64_t& seen = componentOf[static_cast<std::size_t>(regionOfProvisional[static_cast<std::size_t>(p)])];
        if (seen < 0) {
            seen = component;
        } else if (seen != component) {
            ++split;
        }
    }
    EXPECT_EQ(split, 0) << "regions in more than one piece";
    // The picture's regions are its blocks.
    const int64_t blocks = int64_t{(kSide + kBlock - 1) / kBlock} * ((kSide + kBlock - 1) / kBlock);
    EXPECT_EQ(regions, blocks);
}

}  // namespace
}  // namespace tarvel
