// The cluster coordinator's run, its tile tasks reading the image's file and handing their bytes
// to TileMerge, against the whole-image merge: the same labels and root colours for every image,
// parameter and tile side, whatever order the tiles' bytes arrive in, and given twice.
#include "engine/cluster/tile_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/whole/kelo_segment_planes.h"
#include "image/gray.h"
#include "image/ppm.h"
#include "render/root_colours.h"
#include "temp_files.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

constexpr float kSigma = 0.8F;

struct ClusterCase {
    Sort sort;
    bool colour;
    bool smooth;
    float k;
    int32_t min;  // 0: no small-region merge
    int32_t side;
};

std::string Describe(const ClusterCase& run) {
    return std::string(run.sort == Sort::kCountingRound ? "csr" : "csf") +
           (run.colour ? " colour" : " gray") + (run.smooth ? " smoothed" : "") + " k " +
           std::to_string(run.k) + " min " + std::to_string(run.min) + " tiles of " +
           std::to_string(run.side);
}

// Labels numbered by first appearance and the root colours of the picture, one a pixel.
struct Labelled {
    std::vector<int64_t> labels;
    std::vector<uint8_t> picture;
    int64_t count = 0;
};

template <typename Pixels>
Labelled WholeImage(const typename Pixels::Source& source, const ClusterCase& run) {
    KeloSegmentPlanes<Pixels> segmenter(source.width, source.height, run.smooth, run.min > 0);
    segmenter.engine = MergeEngine::WholeImage;
    segmenter.Run(source, kSigma, run.k, run.min,
                  run.sort == Sort::kCountingRound ? "csr" : "csf", nullptr);
    const int64_t pixels = int64_t{source.width} * source.height;
    Labelled result;
    result.picture.resize(static_cast<std::size_t>(3 * pixels));
    std::vector<int64_t> labelOf(static_cast<std::size_t>(pixels), -1);
    for (int64_t p = 0; p < pixels; ++p) {
        const int32_t root = segmenter.forest.Root(static_cast<int32_t>(p));
        int64_t& label = labelOf[static_cast<std::size_t>(root)];
        if (label < 0) label = result.count++;
        result.labels.push_back(label);
        PaintRoot(root, result.picture.data() + 3 * p);
    }
    return result;
}

// The tiles in an order of their own, each of them twice: the coordinator keeps the first bytes.
std::vector<int32_t> ArrivalOrder(int32_t tiles, std::mt19937* random) {
    std::vector<int32_t> order(static_cast<std::size_t>(tiles));
    std::iota(order.begin(), order.end(), 0);
    order.insert(order.end(), order.begin(), order.end());
    std::shuffle(order.begin(), order.end(), *random);
    return order;
}

// The run as the recipe makes it, with every task on one reader and one scratch.
Labelled Coordinated(const std::string& path, const ClusterCase& run, const std::string& scratch,
                     unsigned seed) {
    Options options;
    options.sigma = kSigma;
    options.k = run.k;
    options.min = run.min;
    options.smooth = run.smooth;
    options.merge = run.min > 0;
    options.sort = run.sort;
    const std::unique_ptr<WindowReader> reader = OpenWindowReader(path);
    const TilePlan plan = PlanTiles(reader->layout(), options, run.side);
    TileScratch tileScratch(plan.width, plan.height, plan.side);
    std::mt19937 random(seed);
    TileMerge merge(plan, scratch);
    for (const int32_t tile : ArrivalOrder(plan.TileCount(), &random)) {
        merge.AddTile(tile, RunTileTask(plan, reader.get(), tile, &tileScratch));
    }
    merge.MergeTiles();
    for (const int32_t tile : ArrivalOrder(plan.TileCount(), &random)) {
        merge.AddSmallEdges(tile, SmallEdgeTask(plan, reader.get(), tile, merge.RoundTable(tile),
                                                &tileScratch));
    }
    merge.MergeSmallRegions();

    Labelled result;
    result.count = merge.RegionCount();
    result.labels.resize(static_cast<std::size_t>(plan.width) * plan.height);
    result.picture.resize(3 * result.labels.size());
    for (const int32_t tile : ArrivalOrder(plan.TileCount(), &random)) {
        const TileBox box = plan.Box(tile);
        std::vector<int64_t> labels(static_cast<std::size_t>(box.Pixels()));
        std::vector<uint8_t> picture(3 * labels.size());
        LabelTask(plan, reader.get(), tile, merge.LabelTable(tile), &tileScratch, labels.data(),
                  picture.data());
        EXPECT_EQ(LabelTableRegions(merge.LabelTable(tile), tile), result.count);
        for (int32_t r = box.top; r < box.bottom; ++r) {
            for (int32_t c = box.left; c < box.right; ++c) {
                const auto local = static_cast<std::size_t>(box.Local(r, c));
                const auto pixel = static_cast<std::size_t>(r) * plan.width + c;
                result.labels[pixel] = labels[local];
                std::copy_n(&picture[3 * local], 3, &result.picture[3 * pixel]);
            }
        }
    }
    return result;
}

// `image` as a binary PPM, or as a PGM of its luminance, which the gray segmenter reads.
void WriteImage(const ImageRgb& image, bool colour, const std::string& path) {
    if (colour) {
        std::string reason;
        ASSERT_TRUE(SavePpm(image, path, &reason)) << reason;
        return;
    }
    const std::unique_ptr<ImageGray> gray(ToGray(image));
    std::string bytes = "P5\n" + std::to_string(image.width) + " " +
                        std::to_string(image.height) + "\n255\n";
    bytes.append(reinterpret_cast<const char*>(gray->data),
                 static_cast<std::size_t>(image.width) * image.height);
    WriteFile(path, bytes);
}

void ExpectSameLabels(const ImageRgb& image, const ClusterCase& run, const TempDir& dir,
                      unsigned seed) {
    SCOPED_TRACE(Describe(run));
    const std::string path = dir.File(run.colour ? "image.ppm" : "image.pgm");
    WriteImage(image, run.colour, path);
    Labelled whole;
    if (run.colour) {
        whole = WholeImage<RgbPixels>(image, run);
    } else {
        const std::unique_ptr<ImageGray> gray(ToGray(image));
        whole = WholeImage<GrayPixels>(*gray, run);
    }
    const std::string scratch = dir.File("scratch");
    std::filesystem::create_directory(scratch);
    const Labelled coordinated = Coordinated(path, run, scratch, seed);
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "scratch files left behind";
    EXPECT_EQ(coordinated.count, whole.count);
    ASSERT_EQ(coordinated.labels.size(), whole.labels.size());
    for (std::size_t p = 0; p < whole.labels.size(); ++p) {
        ASSERT_EQ(coordinated.labels[p], whole.labels[p]) << "pixel " << p;
    }
    EXPECT_TRUE(coordinated.picture == whole.picture) << "the root colours differ";
}

// Both counting sorts and channel counts, with and without smoothing and the small-region merge,
// on the smallest tiles a plan takes (most pixels on a border, regions across many tiles), tiles
// a few to an image and tiles larger than it.
TEST(TileMerge, EveryImageAndParameterGivesTheWholeImageLabels) {
    TempDir dir;
    unsigned seed = 1;
    for (const NamedImage& image : RoundImages()) {
        SCOPED_TRACE(image.name);
        for (const Sort sort : {Sort::kCountingRound, Sort::kCountingFloor}) {
            for (const bool colour : {false, true}) {
                for (const bool smooth : {false, true}) {
                    for (const int32_t min : {0, 10}) {
                        for (const int32_t side : {kLeastTaskTileSide, 24, 128}) {
                            ExpectSameLabels(*image.image,
                                             {sort, colour, smooth, 300.0F, min, side}, dir,
                                             seed++);
                        }
                    }
                }
            }
        }
    }
}

// Regions that span many tiles (k large), none at all (k 0), and small regions to merge that
// reach across tile borders, each in several arrival orders.
TEST(TileMerge, ParametersAndArrivalOrdersGiveTheWholeImageLabels) {
    TempDir dir;
    const ImageRgb& rose = *RoundImages()[0].image;
    for (const MergeParameters& p : RoundParameters()) {
        for (const unsigned seed : {11U, 12U, 13U}) {
            ExpectSameLabels(rose, {Sort::kCountingRound, true, true, p.k, p.min, 16}, dir, seed);
        }
    }
}

}  // namespace
}  // namespace tarvel
