// The merge round with its tiles' results spilled to scratch files against the whole-image
// merge: for every image, parameter, tile size, buffer size and thread count the same regions,
// root for root, with the same sizes, ranks and thresholds.
#include "engine/spilled_round.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/edge_bins.h"
#include "engine/whole/kelo_segment_planes.h"
#include "graph/window_weights.h"
#include "image/gray.h"
#include "image/ppm.h"
#include "temp_files.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

constexpr float kSigma = 0.8F;

struct RoundCase {
    const char* sort;
    bool colour;
    bool smooth;
    float k;
    int32_t min;  // 0: the merge round alone
    int32_t side;
    int64_t buffer;
    int threads;
};

std::string Describe(const RoundCase& run) {
    return std::string(run.sort) + (run.colour ? " colour" : " gray") +
           (run.smooth ? " smoothed" : "") + " k " + std::to_string(run.k) + " min " +
           std::to_string(run.min) + " tiles of " + std::to_string(run.side) + ", buffers of " +
           std::to_string(run.buffer) + ", " + std::to_string(run.threads) + " threads";
}

// The small-region round leaves each pixel the threshold of its region in the merge round, not
// of its final region; only the merge round's are compared.
bool SameRegion(const RoundRegion& x, const RoundRegion& y, bool thresholds) {
    return x.root == y.root && x.size == y.size && x.rank == y.rank &&
           (!thresholds || std::memcmp(&x.threshold, &y.threshold, sizeof(float)) == 0);
}

struct RoundResult {
    std::vector<RoundRegion> regions;  // one a pixel
    int64_t count = 0;                 // regions
};

template <typename Pixels>
RoundResult WholeImage(const typename Pixels::Source& source, const RoundCase& run) {
    KeloSegmentPlanes<Pixels> segmenter(source.width, source.height, run.smooth, run.min > 0);
    segmenter.engine = MergeEngine::WholeImage;
    segmenter.Run(source, kSigma, run.k, run.min, run.sort, nullptr);
    RoundResult result;
    const int64_t pixels = int64_t{source.width} * source.height;
    for (int64_t p = 0; p < pixels; ++p) {
        const int32_t root = segmenter.forest.Root(static_cast<int32_t>(p));
        const SetElement& element = segmenter.forest.elements[root];
        result.regions.push_back(
            RoundRegion{root, element.size, element.rank, segmenter.thresholds[root]});
    }
    result.count = segmenter.forest.componentCount;
    return result;
}

// A tile's window of the planes, copied out, so that a weight read outside it fails the test
// (or the sanitizer) instead of reading the whole image.
template <typename Pixels>
class PlaneWindow {
  public:
    PlaneWindow(const KeloSegmentPlanes<Pixels>& planes, const TileBox& window)
        : top_(window.top), left_(window.left), bottom_(window.bottom), right_(window.right) {
        const int32_t width = right_ - left_;
        for (int p = 0; p < Pixels::kPlanes; ++p) {
            values_[p].resize(static_cast<std::size_t>(width) * (bottom_ - top_));
            for (int32_t r = top_; r < bottom_; ++r) {
                float* row = values_[p].data() + static_cast<std::size_t>(r - top_) * width;
                std::copy(planes.planes[p]->rows[r] + left_, planes.planes[p]->rows[r] + right_,
                          row);
                rows_[p].push_back(row);
            }
            pointers_[p] = rows_[p].data();
        }
    }
    WindowWeights<Pixels> Weights() const { return WindowWeights<Pixels>(pointers_, top_, left_); }

  private:
    int32_t top_, left_, bottom_, right_;
    std::array<std::vector<float>, Pixels::kPlanes> values_;
    std::array<std::vector<float*>, Pixels::kPlanes> rows_;
    std::array<float* const*, Pixels::kPlanes> pointers_ = {};
};

using ScratchPool = std::vector<std::unique_ptr<TileScratch>>;

// Runs every tile of `round`, each on a window of `planes` of its own, from the regions of
// `start` (one a pixel of the image; null for the merge round), and its global phase, which
// leaves in the scratch folder (`folder`, the round's) only what TileRegions reads: the dirty
// regions and deferred edges are gone.
template <typename Pixels>
void RunRound(const KeloSegmentPlanes<Pixels>& planes, const RoundCase& run,
              const std::vector<RoundRegion>* start, const ScratchPool& scratch,
              const ScratchFolder& folder, SpilledRound* round) {
#pragma omp parallel for num_threads(run.threads) schedule(dynamic, 1)
    for (int32_t tile = 0; tile < round->TileCount(); ++tile) {
        const TileBox box = round->Box(tile);
        const PlaneWindow<Pixels> window(planes, WeightWindow(box, planes.width, planes.height));
        std::vector<RoundRegion> tileStart;
        for (int32_t r = box.top; r < box.bottom && start != nullptr; ++r) {
            for (int32_t c = box.left; c < box.right; ++c) {
                tileStart.push_back((*start)[static_cast<std::size_t>(r) * planes.width + c]);
            }
        }
        round->RunTile(tile, window.Weights(), start != nullptr ? tileStart.data() : nullptr,
                       scratch[static_cast<std::size_t>(omp_get_thread_num())].get());
    }
    const int64_t spilled = folder.HeldBytes();
    round->MergeDeferred(run.buffer);
    EXPECT_EQ(spilled - folder.HeldBytes(),
              round->DirtyRegions() * static_cast<int64_t>(FrozenRegion::kBytes) +
                  round->DeferredEdges() * static_cast<int64_t>(SpilledEdge::kBytes));
}

// Every pixel's region once `round` is over.
RoundResult RegionsOf(const SpilledRound& round, int32_t width, int32_t height) {
    RoundResult result;
    result.regions.resize(static_cast<std::size_t>(width) * height);
    for (int32_t tile = 0; tile < round.TileCount(); ++tile) {
        const TileBox box = round.Box(tile);
        std::vector<RoundRegion> regions(static_cast<std::size_t>(box.Pixels()));
        round.TileRegions(tile, regions.data());
        for (int32_t r = box.top; r < box.bottom; ++r) {
            for (int32_t c = box.left; c < box.right; ++c) {
                result.regions[static_cast<std::size_t>(r) * width + c] =
                    regions[static_cast<std::size_t>(box.Local(r, c))];
            }
        }
    }
    result.count = round.RegionCount();
    return result;
}

template <typename Pixels>
RoundResult Spilled(const typename Pixels::Source& source, const RoundCase& run,
                    const std::string& parent) {
    KeloSegmentPlanes<Pixels> planes(source.width, source.height, run.smooth, false, false);
    planes.LoadPlanes(source);
    if (run.smooth) planes.Preprocess(kSigma);
    const TileParams params =
        TileParamsFor(source.width, source.height, run.k, SelectEdgeSort(run.sort));
    ScratchPool scratch;
    for (int t = 0; t < run.threads; ++t) {
        scratch.emplace_back(new TileScratch(planes.width, planes.height, run.side));
    }
    ScratchFolder folder(parent);
    SpilledRound merge(folder, params, run.side, Round::kMerge);
    RunRound(planes, run, nullptr, scratch, folder, &merge);
    EXPECT_GT(folder.HeldBytes(), 0);
    RoundResult merged = RegionsOf(merge, source.width, source.height);
    if (run.min == 0) return merged;
    SpilledRound small(folder, params, run.side, Round::kSmallRegions, run.min, merged.count);
    RunRound(planes, run, &merged.regions, scratch, folder, &small);
    return RegionsOf(small, source.width, source.height);
}

void ExpectSameRound(const ImageRgb& image, const RoundCase& run, const std::string& parent) {
    SCOPED_TRACE(Describe(run));
    RoundResult whole;
    RoundResult spilled;
    if (run.colour) {
        whole = WholeImage<RgbPixels>(image, run);
        spilled = Spilled<RgbPixels>(image, run, parent);
    } else {
        const std::unique_ptr<ImageGray> gray(ToGray(image));
        whole = WholeImage<GrayPixels>(*gray, run);
        spilled = Spilled<GrayPixels>(*gray, run, parent);
    }
    ASSERT_EQ(spilled.regions.size(), whole.regions.size());
    for (std::size_t p = 0; p < whole.regions.size(); ++p) {
        ASSERT_TRUE(SameRegion(spilled.regions[p], whole.regions[p], run.min == 0))
            << "pixel " << p << ": root " << spilled.regions[p].root << " size "
            << spilled.regions[p].size << ", the whole image's root " << whole.regions[p].root
            << " size " << whole.regions[p].size;
    }
    EXPECT_EQ(spilled.count, whole.count);
}

// Every flag combination of both counting sorts and both channel counts, with and without the
// small-region round, on tiles of 3 (most pixels on a border) and 16, with buffers of one record
// (every read refills) and of many, on 1 to 4 threads (the next test goes to 15).
std::vector<RoundCase> EveryFlagCase() {
    std::vector<RoundCase> cases;
    int threads = 1;
    for (const char* sort : {"csr", "csf"}) {
        for (bool colour : {false, true}) {
            for (bool smooth : {false, true}) {
                for (int32_t min : {0, 10}) {
                    for (int32_t side : {3, 16}) {
                        const int64_t buffer = side == 3 ? 1 : 4096;
                        cases.push_back({sort, colour, smooth, 300.0F, min, side, buffer, threads});
                        threads = threads % 4 + 1;
                    }
                }
            }
        }
    }
    return cases;
}

TEST(SpilledRound, EveryImageAndParameterMatchesTheWholeImageMerge) {
    TempDir dir;
    for (const NamedImage& image : RoundImages()) {
        SCOPED_TRACE(image.name);
        for (const RoundCase& run : EveryFlagCase()) {
            ExpectSameRound(*image.image, run, dir.path().string());
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "scratch files left behind";
}

TEST(SpilledRound, ThreadCountsAndParametersGiveTheWholeImageRegions) {
    TempDir dir;
    const ImageRgb& rose = *RoundImages()[0].image;
    for (const MergeParameters& p : RoundParameters()) {
        for (int threads : {1, 2, 7, 15}) {
            ExpectSameRound(rose, {"csr", true, true, p.k, p.min, 8, 2, threads},
                            dir.path().string());
        }
    }
}

// Red 0, 20, 21, 21 with k 30 on tiles of 3 pixels: the edge 20-21 inside the first tile comes
// up after the cross edge has made 21's region dirty; left clean, 20's region would go on
// merging on its own and the round would differ. The mirrored row holds the dirty 21 at the
// edge's left end, in the second tile (the 255s only fill the first).
TEST(SpilledRound, AnEdgeMeetingADirtyRegionMakesBothRegionsDirty) {
    TempDir dir;
    const std::vector<uint8_t> rows[] = {{0, 20, 21, 21}, {255, 255, 21, 21, 20, 0}};
    for (const std::vector<uint8_t>& reds : rows) {
        const auto width = static_cast<int32_t>(reds.size());
        SCOPED_TRACE("a row of " + std::to_string(width));
        const auto image = Synthetic(width, 1, [&](int x, int, int c) {
            return c == 0 ? reds[static_cast<std::size_t>(x)] : static_cast<uint8_t>(0);
        });
        ExpectSameRound(*image, {"csr", true, false, 30.0F, 0, 3, 1, 1}, dir.path().string());
    }
}

// The rows of the tiled engine's test of the same name (red levels, k 30): an edge inside a tile
// between a clean region and a dirty one, dropped above the clean region's threshold, deferred at
// it, decided by the clean region's threshold and never between two dirty regions; the
// small-region round after it must still find the dropped edges it joins along.
TEST(SpilledRound, AnEdgeAboveACleanRegionsThresholdAtADirtyOneIsDropped) {
    TempDir dir;
    const struct {
        std::vector<uint8_t> reds;
        int32_t side;
    } rows[] = {
        {{0, 100, 101, 101}, 3}, {{0, 30, 45}, 2}, {{0, 29, 64, 92}, 3}, {{250, 0, 28, 63, 91}, 2}};
    for (const auto& row : rows) {
        const auto image = Synthetic(static_cast<int>(row.reds.size()), 1, [&](int x, int, int c) {
            return c == 0 ? row.reds[static_cast<size_t>(x)] : static_cast<uint8_t>(0);
        });
        for (int32_t min : {0, 2}) {
            ExpectSameRound(*image, {"csr", true, false, 30.0F, min, row.side, 1, 1},
                            dir.path().string());
        }
    }
}

}  // namespace
}  // namespace tarvel
