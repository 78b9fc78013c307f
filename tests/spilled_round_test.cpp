// The merge round with its tiles' results spilled to scratch files against the whole-image
// merge: for every image, parameter, tile size, buffer size and thread count the same regions,
// root for root, with the same sizes, ranks and thresholds.
#include "segment/spilled_round.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "graph/kelo_segment_planes.h"
#include "graph/window_weights.h"
#include "image/gray.h"
#include "image/ppm.h"
#include "segment/edge_bins.h"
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
    int32_t side;
    int64_t buffer;
    int threads;
};

std::string Describe(const RoundCase& run) {
    return std::string(run.sort) + (run.colour ? " colour" : " gray") +
           (run.smooth ? " smoothed" : "") + " k " + std::to_string(run.k) + " tiles of " +
           std::to_string(run.side) + ", buffers of " + std::to_string(run.buffer) + ", " +
           std::to_string(run.threads) + " threads";
}

bool SameRegion(const RoundRegion& x, const RoundRegion& y) {
    return x.root == y.root && x.size == y.size && x.rank == y.rank &&
           std::memcmp(&x.threshold, &y.threshold, sizeof(float)) == 0;
}

struct RoundResult {
    std::vector<RoundRegion> regions;  // one a pixel
    int64_t count = 0;                 // regions
};

template <typename Pixels>
RoundResult WholeImage(const typename Pixels::Source& source, const RoundCase& run) {
    KeloSegmentPlanes<Pixels> segmenter(source.width, source.height, run.smooth, false);
    segmenter.engine = MergeEngine::WholeImage;
    segmenter.Run(source, kSigma, run.k, 0, run.sort, nullptr);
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

template <typename Pixels>
RoundResult Spilled(const typename Pixels::Source& source, const RoundCase& run,
                    const std::string& parent) {
    KeloSegmentPlanes<Pixels> planes(source.width, source.height, run.smooth, false, false);
    planes.LoadPlanes(source);
    if (run.smooth) planes.Preprocess(kSigma);
    const TileParams params = {source.width, source.height, run.k,
                               CountingScale(planes.sortPrecision),
                               std::string(run.sort) == "csr" ? 0.5 : 0.0};
    ScratchFolder folder(parent);
    SpilledRound round(folder, params, run.side);
    std::vector<std::unique_ptr<TileScratch>> scratch;
    for (int t = 0; t < run.threads; ++t) {
        scratch.emplace_back(new TileScratch(source.width, source.height, run.side));
    }
#pragma omp parallel for num_threads(run.threads) schedule(dynamic, 1)
    for (int32_t tile = 0; tile < round.TileCount(); ++tile) {
        const PlaneWindow<Pixels> window(
            planes, WeightWindow(round.Box(tile), source.width, source.height));
        round.RunTile(tile, window.Weights(),
                      scratch[static_cast<std::size_t>(omp_get_thread_num())].get());
    }
    round.MergeDeferred(run.buffer);
    RoundResult result;
    result.regions.resize(static_cast<std::size_t>(source.width) * source.height);
    for (int32_t tile = 0; tile < round.TileCount(); ++tile) {
        const TileBox box = round.Box(tile);
        std::vector<RoundRegion> regions(static_cast<std::size_t>(box.Pixels()));
        round.TileRegions(tile, regions.data());
        for (int32_t r = box.top; r < box.bottom; ++r) {
            for (int32_t c = box.left; c < box.right; ++c) {
                result.regions[static_cast<std::size_t>(r) * source.width + c] =
                    regions[static_cast<std::size_t>(box.Local(r, c))];
            }
        }
    }
    result.count = round.RegionCount();
    EXPECT_GT(round.SpilledBytes(), 0);
    return result;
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
        ASSERT_TRUE(SameRegion(spilled.regions[p], whole.regions[p]))
            << "pixel " << p << ": root " << spilled.regions[p].root << " size "
            << spilled.regions[p].size << ", the whole image's root " << whole.regions[p].root
            << " size " << whole.regions[p].size;
    }
    EXPECT_EQ(spilled.count, whole.count);
}

struct ImageCase {
    const char* name;
    std::shared_ptr<ImageRgb> image;
};

const std::vector<ImageCase>& Images() {
    static const std::vector<ImageCase> images = {
        {"rose", std::shared_ptr<ImageRgb>(LoadPpm(std::string(TARVEL_EXAMPLES) +
                                                   "/rose_70x46.ppm"))},
        {"noise", LevelNoise(53, 41, 256, 2)},
        {"ties", LevelNoise(61, 37, 3, 1)},
        {"one row", LevelNoise(97, 1, 4, 3)},
        {"one column", LevelNoise(1, 89, 4, 4)},
        {"one pixel", LevelNoise(1, 1, 256, 6)},
        {"10x10", LevelNoise(10, 10, 5, 8)},
    };
    return images;
}

// Every flag combination of both counting sorts and both channel counts, on tiles of 3 (most
// pixels on a border) and 16, with buffers of one record (every read refills) and of many, on 1
// to 15 threads.
TEST(SpilledRound, EveryImageAndParameterMatchesTheWholeImageMerge) {
    TempDir dir;
    int threads = 1;
    for (const ImageCase& image : Images()) {
        SCOPED_TRACE(image.name);
        for (const char* sort : {"csr", "csf"}) {
            for (bool colour : {false, true}) {
                for (bool smooth : {false, true}) {
                    for (int32_t side : {3, 16}) {
                        const int64_t buffer = side == 3 ? 1 : 4096;
                        ExpectSameRound(*image.image,
                                        {sort, colour, smooth, 300.0F, side, buffer, threads},
                                        dir.path().string());
                        threads = threads % 15 + 1;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "scratch files left behind";
}

TEST(SpilledRound, ThreadCountsAndMergeConstantsGiveTheWholeImageRegions) {
    TempDir dir;
    const ImageRgb& rose = *Images()[0].image;
    for (float k : {0.0F, 100.0F, 2000.0F}) {
        for (int threads : {1, 2, 7, 15}) {
            ExpectSameRound(rose, {"csr", true, true, k, 8, 2, threads}, dir.path().string());
        }
    }
}

// Red 0, 20, 21, 21 with k 30 on tiles of 3 pixels: the edge 20-21 inside the first tile comes
// up after the cross edge has made 21's region dirty; left clean, 20's region would go on
// merging on its own and the round would differ.
TEST(SpilledRound, AnEdgeMeetingADirtyRegionMakesBothRegionsDirty) {
    TempDir dir;
    const uint8_t reds[] = {0, 20, 21, 21};
    const auto image = Synthetic(4, 1, [&](int x, int, int c) {
        return c == 0 ? reds[x] : static_cast<uint8_t>(0);
    });
    ExpectSameRound(*image, {"csr", true, false, 30.0F, 3, 1, 1}, dir.path().string());
}

}  // namespace
}  // namespace tarvel
