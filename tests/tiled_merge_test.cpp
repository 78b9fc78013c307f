// The tiled engine against the whole-image merge: for every image, parameter, tile size and
// thread count, the same regions with the same roots, ranks, sizes and thresholds, and so the
// same painted bytes.
#include "engine/tiled/tiled_merge.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/baseline/same_bytes.h"
#include "engine/budget/run_budget.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/gray.h"
#include "image/ppm.h"
#include "platform/memory.h"
#include "render/root_colours.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

std::shared_ptr<ImageRgb> Photo(const std::string& path) {
    return std::shared_ptr<ImageRgb>(LoadPpm(path));
}

struct ImageCase {
    std::string name;
    std::shared_ptr<ImageRgb> image;
};

// With tiles of 5 pixels, 9, 10 and 11 lie just below, on and just above a multiple.
const std::vector<ImageCase>& Images() {
    static const std::vector<ImageCase> images = {
        {"rose", Photo(std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm")},
        {"rose crop 3x2", Photo(std::string(TARVEL_FIXTURES) + "/rose_crop_3x2.ppm")},
        {"uniform", Synthetic(29, 31, [](int, int, int) { return 77; })},
        {"stripes",
         Synthetic(40, 19,
                   [](int x, int, int c) { return static_cast<uint8_t>((x / 3 % 2) * 200 + c); })},
        {"checkerboard",
         Synthetic(33, 27,
                   [](int x, int y, int) { return static_cast<uint8_t>((x + y) % 2 * 255); })},
        {"noise", LevelNoise(53, 41, 256, 2)},
        {"ties", LevelNoise(61, 37, 3, 1)},
        {"one row", LevelNoise(97, 1, 4, 3)},
        {"one column", LevelNoise(1, 89, 4, 4)},
        {"one pixel", LevelNoise(1, 1, 256, 6)},
        {"9x11", LevelNoise(9, 11, 5, 7)},
        {"10x10", LevelNoise(10, 10, 5, 8)},
        {"11x9", LevelNoise(11, 9, 5, 9)},
    };
    return images;
}

// A run's parameters beside the image.
struct RunCase {
    const char* sort;
    bool colour;
    bool smooth;
    bool postMerge;
    float k;
    int32_t min;
};

// What a run leaves that any output is made of.
struct RunResult {
    std::vector<SetElement> elements;
    std::vector<float> thresholds;
    int32_t components;
    std::unique_ptr<ImageRgb> painted;
};

template <typename Segmenter, typename Source>
RunResult RunWith(const Source& source, const RunCase& run, MergeEngine engine, int32_t side) {
    Segmenter segmenter(source.width, source.height, run.smooth, run.postMerge);
    segmenter.engine = engine;
    segmenter.tileSide = side;
    segmenter.Run(source, 0.8f, run.k, run.min, run.sort, nullptr);
    const int64_t pixels = static_cast<int64_t>(source.width) * source.height;
    RunResult result;
    result.elements.assign(segmenter.forest.elements, segmenter.forest.elements + pixels);
    result.thresholds.assign(segmenter.thresholds, segmenter.thresholds + pixels);
    result.components = segmenter.forest.componentCount;
    result.painted.reset(new ImageRgb(source.width, source.height));
    ColorRegions(segmenter.forest, result.painted.get());
    return result;
}

RunResult Segmented(const ImageRgb& image, const RunCase& run, MergeEngine engine, int32_t side) {
    if (run.colour) return RunWith<KeloSegmentRgb>(image, run, engine, side);
    std::unique_ptr<ImageGray> gray(ToGray(image));
    return RunWith<KeloSegmentGray>(*gray, run, engine, side);
}

// The post-merge reads no thresholds, so both engines leave the merge's.
void ExpectSameResult(const RunResult& tiled, const RunResult& whole) {
    const auto pixels = static_cast<int64_t>(whole.elements.size());
    EXPECT_TRUE(SameRegions(tiled.elements.data(), whole.elements.data(), pixels)) << "forest";
    EXPECT_TRUE(SameBytes(tiled.thresholds.data(), whole.thresholds.data(), pixels))
        << "thresholds";
    EXPECT_EQ(tiled.components, whole.components);
    EXPECT_TRUE(SameImage(*tiled.painted, *whole.painted)) << "painted image";
}

std::string Describe(const RunCase& run) {
    return std::string(run.sort) + (run.colour ? " colour" : " gray") +
           (run.smooth ? " smoothed" : "") + (run.postMerge ? " post-merged" : "") + " k " +
           std::to_string(run.k) + " min " + std::to_string(run.min);
}

// Every flag combination for both counting sorts and both channel counts.
std::vector<RunCase> FlagCases() {
    std::vector<RunCase> cases;
    for (const char* sort : {"csr", "csf"}) {
        for (bool colour : {false, true}) {
            for (bool smooth : {false, true}) {
                for (bool postMerge : {false, true}) {
                    cases.push_back({sort, colour, smooth, postMerge, 300.0f, 10});
                }
            }
        }
    }
    return cases;
}

TEST(TiledEquality, EveryImageAndFlagCombinationMatchesTheWholeImageMerge) {
    const int32_t sides[] = {1, 5, 32};
    for (const ImageCase& image : Images()) {
        for (const RunCase& run : FlagCases()) {
            SCOPED_TRACE(image.name + ", " + Describe(run));
            const RunResult whole = Segmented(*image.image, run, MergeEngine::WholeImage, 0);
            for (int32_t side : sides) {
                SCOPED_TRACE("tiles of " + std::to_string(side));
                ExpectSameResult(Segmented(*image.image, run, MergeEngine::Tiled, side), whole);
            }
        }
    }
}

TEST(TiledEquality, ThreadCountsFromOneToSixtyFourGiveTheSameForest) {
    const ImageRgb& photo = *Images()[0].image;
    const RunCase runs[] = {{"csr", true, true, true, 500.0f, 20},
                            {"csf", false, false, true, 150.0f, 40}};
    for (const RunCase& run : runs) {
        SCOPED_TRACE(Describe(run));
        const RunResult whole = Segmented(photo, run, MergeEngine::WholeImage, 0);
        for (int threads : {1, 2, 3, 4, 7, 15, 64}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            ThreadCount count(threads);
            ExpectSameResult(Segmented(photo, run, MergeEngine::Tiled, 5), whole);
        }
    }
}

// A segmenter that runs again, as the public Segmenter's do, starts from singletons with either
// engine.
TEST(TiledEquality, ASecondRunOfOneSegmenterEqualsAFreshOne) {
    const ImageRgb& photo = *Images()[0].image;
    const RunCase run = {"csr", true, true, true, 500.0f, 20};
    for (MergeEngine engine : {MergeEngine::WholeImage, MergeEngine::Tiled}) {
        SCOPED_TRACE(engine == MergeEngine::Tiled ? "tiled" : "whole image");
        const RunResult fresh = Segmented(photo, run, engine, 16);
        KeloSegmentRgb segmenter(photo.width, photo.height, run.smooth, run.postMerge);
        segmenter.engine = engine;
        segmenter.tileSide = 16;
        segmenter.Run(photo, 0.8f, run.k, run.min, run.sort, nullptr);
        segmenter.Run(photo, 0.8f, run.k, run.min, run.sort, nullptr);
        const auto pixels = static_cast<int64_t>(fresh.elements.size());
        EXPECT_TRUE(SameRegions(segmenter.forest.elements, fresh.elements.data(), pixels));
        EXPECT_EQ(segmenter.forest.componentCount, fresh.components);
    }
}

// A larger photo with the default tiles and with tiles that do not divide it, at the bundled
// parameters.
TEST(TiledEquality, LargePhotoMatchesWithDefaultAndUnevenTiles) {
    const std::shared_ptr<ImageRgb> earth =
        Photo(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm");
    const RunCase runs[] = {{"csr", true, true, true, 500.0f, 20},
                            {"csf", false, false, true, 500.0f, 20}};
    for (const RunCase& run : runs) {
        SCOPED_TRACE(Describe(run));
        const RunResult whole = Segmented(*earth, run, MergeEngine::WholeImage, 0);
        for (int32_t side : {0, 100}) {
            SCOPED_TRACE("tiles of " + std::to_string(side));
            ExpectSameResult(Segmented(*earth, run, MergeEngine::Tiled, side), whole);
        }
    }
}

// Pixels in a row, in tiles of three: the cross edge between the two 21s comes first and makes
// the 21 of one tile dirty; then the edge from it to the 20 meets it and is deferred. The 20
// must become dirty too: the global phase joins it to the 21s, whose threshold then keeps the 0
// out, whereas a clean 20 would first be joined with the 0 in the tile. The dirty region is the
// edge's right end in the first row and its left end in the mirrored one; the 255s only fill
// the first tile.
TEST(TiledEquality, AnEdgeMeetingADirtyRegionMakesBothRegionsDirty) {
    struct RowCase {
        std::vector<uint8_t> reds;
        std::vector<int32_t> regions;  // each pixel's region, numbered as they first appear
    };
    const RowCase rows[] = {
        {{0, 20, 21, 21}, {0, 1, 1, 1}},
        {{255, 255, 21, 21, 20, 0}, {0, 0, 1, 1, 1, 2}},
    };
    for (const RowCase& row : rows) {
        const auto width = static_cast<int32_t>(row.reds.size());
        SCOPED_TRACE("a row of " + std::to_string(width));
        const auto image = Synthetic(width, 1, [&](int x, int, int c) {
            return static_cast<uint8_t>(c == 0 ? row.reds[static_cast<std::size_t>(x)] : 0);
        });
        const RunCase run = {"csr", true, false, false, 30.0f, 0};
        const RunResult whole = Segmented(*image, run, MergeEngine::WholeImage, 0);
        const RunResult tiled = Segmented(*image, run, MergeEngine::Tiled, 3);
        ExpectSameResult(tiled, whole);
        std::vector<int32_t> roots;
        std::vector<int32_t> regions;
        for (int32_t i = 0; i < width; ++i) {
            int32_t root = i;
            while (tiled.elements[root].parent != root) root = tiled.elements[root].parent;
            const auto seen = std::find(roots.begin(), roots.end(), root);
            regions.push_back(static_cast<int32_t>(seen - roots.begin()));
            if (seen == roots.end()) roots.push_back(root);
        }
        EXPECT_EQ(regions, row.regions);
    }
}

// Rows of red levels with k 30 (each edge weighs the difference of its reds) where an edge inside
// a tile meets a clean region and a dirty one. Heavier than the clean region's threshold, it is
// dropped and the clean region stays clean; at the threshold itself the merge test passes, and
// the edge must reach the global phase; the clean region's threshold decides, not the dirty
// one's frozen threshold, which the region outgrows elsewhere; and between two dirty regions
// nothing is known, whatever their frozen thresholds say.
struct DeferralCase {
    const char* name;
    std::vector<uint8_t> reds;
    int32_t side;
    int64_t deferredEdges;
    int32_t dirtyRegions;
};

TEST(TiledEquality, AnEdgeAboveACleanRegionsThresholdAtADirtyOneIsDropped) {
    const DeferralCase cases[] = {
        // 101-101 crosses the tiles, 100-101 meets its dirty region and is deferred; 0-100
        // weighs 100 against the clean {0}'s 30.
        {"heavy edge from a clean region", {0, 100, 101, 101}, 3, 2, 3},
        // 30-45 crosses and joins at 15 + 30 / 2 = 30 in the global phase; 0-30 weighs 30,
        // at {0}'s threshold, and joins them all.
        {"edge at the clean region's threshold", {0, 30, 45}, 2, 2, 3},
        // 64-92 crosses; 0-29 joins in the tile at 29 + 15 = 44; 29-64 weighs 35, above 64's
        // frozen 30 but not above the 43 that {64, 92} reaches, nor above 44: it joins.
        {"the dirty region's frozen threshold", {0, 29, 64, 92}, 3, 2, 3},
        // 0-28 and 63-91 cross and join at 43 each; 28-63 lies in the middle tile between two
        // dirty singletons, frozen at 30, and joins at 35; 250-0 is dropped.
        {"two dirty regions", {250, 0, 28, 63, 91}, 2, 3, 4},
    };
    for (const DeferralCase& c : cases) {
        for (bool postMerge : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (postMerge ? " post-merged" : ""));
            const auto width = static_cast<int32_t>(c.reds.size());
            const auto image = Synthetic(width, 1, [&](int x, int, int channel) {
                return channel == 0 ? c.reds[static_cast<size_t>(x)] : static_cast<uint8_t>(0);
            });
            const RunCase run = {"csr", true, false, postMerge, 30.0f, 2};
            KeloSegmentRgb segmenter(width, 1, run.smooth, run.postMerge);
            segmenter.engine = MergeEngine::Tiled;
            segmenter.tileSide = c.side;
            segmenter.Run(*image, 0.8f, run.k, run.min, run.sort, nullptr);
            EXPECT_EQ(segmenter.tiledStats.deferredEdges, c.deferredEdges);
            EXPECT_EQ(segmenter.tiledStats.dirtyRegions, c.dirtyRegions);
            const RunResult whole = Segmented(*image, run, MergeEngine::WholeImage, 0);
            EXPECT_TRUE(SameRegions(segmenter.forest.elements, whole.elements.data(), width));
            EXPECT_TRUE(SameBytes(segmenter.thresholds, whole.thresholds.data(), width));
        }
    }
}

TEST(TiledEquality, RandomImagesAndParametersMatchTheWholeImageMerge) {
    std::mt19937 random(19);
    for (int trial = 0; trial < 60; ++trial) {
        const int32_t width = 1 + static_cast<int32_t>(random() % 40);
        const int32_t height = 1 + static_cast<int32_t>(random() % 40);
        const int levels = 2 + static_cast<int>(random() % 30);
        const auto image = LevelNoise(width, height, levels, random());
        const RunCase run = {random() % 2 ? "csr" : "csf",
                             random() % 2 == 0,
                             random() % 2 == 0,
                             random() % 2 == 0,
                             static_cast<float>(random() % 2000),
                             static_cast<int32_t>(random() % 50)};
        const int32_t side = 1 + static_cast<int32_t>(random() % 20);
        const int threads = 1 + static_cast<int>(random() % 8);
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " + Describe(run) +
                     ", tiles of " + std::to_string(side) + ", " + std::to_string(threads) +
                     " threads");
        ThreadCount count(threads);
        ExpectSameResult(Segmented(*image, run, MergeEngine::Tiled, side),
                         Segmented(*image, run, MergeEngine::WholeImage, 0));
    }
}

// The automatic choice's boundaries: never on one thread, kMinTiledTiles tiles of the default
// side from kMinTiledThreads threads on, kMinTiledTilesMany from kManyThreads on.
TEST(TiledEngine, PaysFromEnoughTilesAndThreads) {
    const int32_t tileSide = DefaultTileSide();
    const auto side = static_cast<int32_t>(std::sqrt(kMinTiledTiles)) * tileSide;
    const int32_t manyRows = kMinTiledTilesMany / 8;
    struct Case {
        int32_t width;
        int32_t height;
        int32_t threads;
        bool pays;
    };
    const Case cases[] = {
        {side, side, kMinTiledThreads, true},
        {side, side, kManyThreads - 1, true},
        {side * 8, side * 8, kMinTiledThreads - 1, false},
        {side, side - tileSide, kMinTiledThreads, false},
        // A partial tile counts as a tile.
        {side, side - tileSide + 1, kMinTiledThreads, true},
        {kMinTiledTiles * tileSide, 1, kMinTiledThreads, true},
        {8 * tileSide, manyRows * tileSide, kManyThreads, true},
        {8 * tileSide, manyRows * tileSide, kManyThreads - 1, false},
        {8 * tileSide, (manyRows - 1) * tileSide, 15, false},
        // A side near 2^31 is counted in tiles without overflowing the 32-bit sum.
        {INT32_MAX, 1, kMinTiledThreads, true},
        {1, INT32_MAX, kMinTiledThreads, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TilesPay(c.width, c.height, c.threads), c.pays)
            << c.width << "x" << c.height << ", " << c.threads << " threads";
    }
}

// A tile's forest fits the second-level cache; the side steps by tileSideStep and is at least
// one step.
TEST(TiledEngine, TileSideKeepsTheTileForestWithinTheCache) {
    const struct {
        int64_t cacheBytes;
        int32_t side;
    } cases[] = {
        {0, 64},
        {64 * 64 * 16 - 1, 64},
        {128 * 128 * 16 - 1, 64},
        {128 * 128 * 16, 128},
        {int64_t{1} << 20, 256},
        {(int64_t{1} << 20) - 1, 192},
        {int64_t{2} << 20, 320},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TileSideFor(c.cacheBytes), c.side) << c.cacheBytes << " bytes of cache";
    }
}

// Keeps every progress report with the thread it came on.
class ProgressReports final : public StageSink {
  public:
    void Report(int32_t /*width*/, int32_t /*height*/, const char* /*label*/,
                double /*milliseconds*/) override {}
    void Progress(const char* label, int64_t done, int64_t total) override {
        if (std::string(label) != "BuildGraph" || total == 0) return;
        tiles.push_back({done, total, std::this_thread::get_id()});
    }
    struct Tiles {
        int64_t done;
        int64_t total;
        std::thread::id thread;
    };
    std::vector<Tiles> tiles;
};

// The tile phase tells how many of its tiles are done, on the calling thread only (a sink need
// not be thread-safe): on one thread every tile in turn, on more a rising count of them.
TEST(TiledEngine, TellsTheTilesDoneOnTheCallingThread) {
    const ImageRgb& photo = *Images()[0].image;
    const int32_t side = 16;
    const int64_t tiles =
        int64_t{(photo.width + side - 1) / side} * ((photo.height + side - 1) / side);
    for (int threads : {1, 4}) {
        ThreadCount count(threads);
        KeloSegmentRgb segmenter(photo.width, photo.height, true, true);
        segmenter.engine = MergeEngine::Tiled;
        segmenter.tileSide = side;
        ProgressReports sink;
        segmenter.Run(photo, 0.8f, 300.0f, 20, "csr", &sink);
        // On more threads the first may find every tile taken before it asks for one.
        if (threads == 1) {
            ASSERT_EQ(sink.tiles.size(), static_cast<std::size_t>(tiles));
        }
        for (std::size_t i = 0; i < sink.tiles.size(); ++i) {
            const ProgressReports::Tiles& report = sink.tiles[i];
            EXPECT_EQ(report.total, tiles);
            EXPECT_EQ(report.thread, std::this_thread::get_id());
            if (threads == 1) {
                EXPECT_EQ(report.done, static_cast<int64_t>(i) + 1);
            }
            if (i > 0) {
                EXPECT_GT(report.done, sink.tiles[i - 1].done);
            }
            EXPECT_LE(report.done, tiles);
        }
    }
}

// The stage lines of a tiled run are the whole-image run's, label for label: a report line is
// "<width> <height> <label> <milliseconds>" whichever engine ran.
TEST(TiledEngine, ReportsTheWholeImageEnginesStageLabels) {
    const ImageRgb& photo = *Images()[0].image;
    for (const char* sort : {"csr", "csf"}) {
        for (bool postMerge : {true, false}) {
            std::vector<std::string> labels[2];
            for (int tiled = 0; tiled < 2; ++tiled) {
                KeloSegmentRgb segmenter(photo.width, photo.height, true, postMerge);
                segmenter.engine = tiled ? MergeEngine::Tiled : MergeEngine::WholeImage;
                segmenter.tileSide = 16;
                StageLabels sink;
                segmenter.Run(photo, 0.8f, 300.0f, 20, sort, &sink);
                labels[tiled] = sink.labels;
            }
            EXPECT_EQ(labels[1], labels[0])
                << sort << (postMerge ? " with" : " without") << " the post-merge";
        }
    }
}

TEST(TiledEngine, ForcedEitherWayButNeverForTheComparisonSort) {
    KeloSegmentGray segmenter(40, 30, false, false);
    EXPECT_FALSE(UsesTiles(segmenter, EdgeSort::CountingRound));
    segmenter.engine = MergeEngine::Tiled;
    EXPECT_TRUE(UsesTiles(segmenter, EdgeSort::CountingRound));
    EXPECT_TRUE(UsesTiles(segmenter, EdgeSort::CountingFloor));
    EXPECT_FALSE(UsesTiles(segmenter, EdgeSort::Comparison));
    segmenter.engine = MergeEngine::WholeImage;
    EXPECT_FALSE(UsesTiles(segmenter, EdgeSort::CountingFloor));
}

// A tiled run allocates, among the counted arrays, the working memory of each thread that gets a
// tile, the deferred edges' bits, the compact forest of the dirty regions it found and the
// deferred and post-merge edges, each array exactly as large as the run needs.
TEST(TiledEngine, RunAllocatesExactlyTheTileScratchAndCompactForestOfItsEstimate) {
    const ImageRgb& photo = *Images()[0].image;
    struct Case {
        int32_t side;
        int threads;
    };
    for (Case c : {Case{7, 1}, Case{7, 4}, Case{40, 15}, Case{70, 3}}) {
        SCOPED_TRACE(std::to_string(c.side) + " pixels a side, " + std::to_string(c.threads) +
                     " threads");
        ThreadCount count(c.threads);
        KeloSegmentRgb segmenter(photo.width, photo.height, true, true);
        segmenter.engine = MergeEngine::Tiled;
        segmenter.tileSide = c.side;
        const int64_t before = ArrayBytesAllocated();
        segmenter.Run(photo, 0.8f, 500.0f, 20, "csf", nullptr);
        const TiledStats& stats = segmenter.tiledStats;
        EXPECT_EQ(ArrayBytesAllocated() - before,
                  TiledBytesFor(photo.width, photo.height, c.threads, c.side) +
                      CompactForestBytesFor(stats.dirtyRegions) +
                      MadeEdgeBytesFor(stats.deferredEdges) +
                      MadeEdgeBytesFor(stats.postMergeEdges));
        // One tile has no cross edges, and so no dirty region.
        EXPECT_EQ(segmenter.tiledStats.dirtyRegions > 0, c.side < photo.width);
    }
}

// The run estimate of a tiled run counts the segmenter without edge arrays, the fixed arrays of
// the engine and its global phase as large as it can be: every pixel a dirty region and every
// edge deferred, which tiles of one pixel reach. The arrays a run really allocates are those,
// with the global phase's as large as the picture makes them.
TEST(TiledEngine, RunEstimateIsTheLargestGlobalPhaseAndTilesOfOnePixelReachIt) {
    const ImageRgb& photo = *Images()[0].image;
    const int32_t width = photo.width;
    const int32_t height = photo.height;
    const int64_t pixels = int64_t{width} * height;
    const int64_t edges = KeloSegment::EdgeCountFor(width, height);
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "gray");
        const int64_t segmenterBytes = colour
                                           ? KeloSegmentRgb::BytesFor(width, height, true, false)
                                           : KeloSegmentGray::BytesFor(width, height, true, false);
        EXPECT_EQ(SegmenterRunBytes(width, height, colour, true, "csf", MergeEngine::Tiled),
                  segmenterBytes +
                      TiledBytesFor(width, height, omp_get_max_threads(), DefaultTileSide()) +
                      CompactForestBytesFor(pixels) + MadeEdgeBytesFor(edges));
        // The whole-image engine, and the comparison sort whatever the engine, keep both edge
        // arrays and nothing of the tiled engine.
        const int64_t wholeBytes = colour ? KeloSegmentRgb::BytesFor(width, height, true)
                                          : KeloSegmentGray::BytesFor(width, height, true);
        EXPECT_EQ(SegmenterRunBytes(width, height, colour, true, "csr", MergeEngine::WholeImage),
                  wholeBytes);
        EXPECT_EQ(SegmenterRunBytes(width, height, colour, true, "s", MergeEngine::Tiled),
                  wholeBytes);
    }
    const RunCase run = {"csr", true, false, false, 300.0f, 0};
    KeloSegmentRgb segmenter(width, height, run.smooth, run.postMerge, false);
    segmenter.engine = MergeEngine::Tiled;
    segmenter.tileSide = 1;
    const int64_t before = ArrayBytesAllocated();
    segmenter.Run(photo, 0.8f, run.k, run.min, run.sort, nullptr);
    EXPECT_EQ(segmenter.tiledStats.dirtyRegions, pixels);
    EXPECT_EQ(segmenter.tiledStats.deferredEdges, edges);
    EXPECT_EQ(ArrayBytesAllocated() - before,
              TiledBytesFor(width, height, omp_get_max_threads(), 1) +
                  CompactForestBytesFor(pixels) + MadeEdgeBytesFor(edges));
    EXPECT_EQ(segmenter.edges, nullptr);
    const RunResult whole = Segmented(photo, run, MergeEngine::WholeImage, 0);
    const auto count = static_cast<int64_t>(whole.elements.size());
    EXPECT_TRUE(SameRegions(segmenter.forest.elements, whole.elements.data(), count));
}

// A segmenter made for the tiled engine that is run by the whole-image engine after all
// allocates the edge arrays then, and segments the same.
TEST(TiledEngine, ASegmenterWithoutEdgeArraysAllocatesThemForTheWholeImageEngine) {
    const ImageRgb& photo = *Images()[0].image;
    const RunCase run = {"csf", true, true, true, 500.0f, 20};
    KeloSegmentRgb segmenter(photo.width, photo.height, run.smooth, run.postMerge, false);
    segmenter.engine = MergeEngine::WholeImage;
    const int64_t before = ArrayBytesAllocated();
    segmenter.Run(photo, 0.8f, run.k, run.min, run.sort, nullptr);
    EXPECT_EQ(ArrayBytesAllocated() - before,
              KeloSegment::EdgeArrayBytesFor(photo.width, photo.height));
    const RunResult whole = Segmented(photo, run, MergeEngine::WholeImage, 0);
    const auto count = static_cast<int64_t>(whole.elements.size());
    EXPECT_TRUE(SameRegions(segmenter.forest.elements, whole.elements.data(), count));
}

}  // namespace
}  // namespace tarvel
