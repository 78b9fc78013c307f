// The optimised stages against their plain baselines: on real photographs and on synthetic images
// full of ties, every stage must leave exactly the bytes the straightforward code leaves.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/baseline/graph_baseline.h"
#include "bench/baseline/pipeline_baseline.h"
#include "bench/baseline/same_bytes.h"
#include "bench/baseline/segment_baseline.h"
#include "engine/edge_sort.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/gray.h"
#include "image/ppm.h"
#include "render/root_colours.h"
#include "tests/segment_test_support.h"
#include "tests/tarvel_command.h"

namespace tarvel {
namespace {

// The name appears in the failure traces; the shared pointer lets a test hold an image without
// copying its pixels.
struct ImageCase {
    std::string name;
    std::shared_ptr<ImageRgb> image;
};

// The list is built on first use and then shared by all tests, so the photographs are loaded once.
// It is handed out as const, because a change made by one test would reach the next. The earth
// photograph must stay first: two tests take it as Images()[0].
const std::vector<ImageCase>& Images() {
    static const std::vector<ImageCase> images = [] {
        std::vector<ImageCase> list;
        list.push_back({"earth", std::shared_ptr<ImageRgb>(LoadPpm(std::string(TARVEL_EXAMPLES) +
                                                                   "/earth_1024x512.ppm"))});
        list.push_back({"rose", std::shared_ptr<ImageRgb>(
                                    LoadPpm(std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm"))});
        list.push_back({"ties", LevelNoise(61, 37, 3, 1)});
        list.push_back({"random", LevelNoise(53, 41, 256, 2)});
        list.push_back({"uniform", Synthetic(29, 31, [](int, int, int) { return 77; })});
        // Bands of three columns alternate between c and 200 + c: x = 2 gives c and x = 3 gives
        // 200 + c. With c up to 2 the largest value is 202, which still fits a byte.
        list.push_back({"stripes", Synthetic(40, 9, [](int x, int, int c) {
                            return static_cast<uint8_t>((x / 3 % 2) * 200 + c);
                        })});
        // Horizontal and vertical neighbours differ by the full 255 while diagonal neighbours are
        // equal, so the differences take only two values and ties are everywhere.
        list.push_back({"checkerboard", Synthetic(33, 27, [](int x, int y, int) {
                            return static_cast<uint8_t>((x + y) % 2 * 255);
                        })});
        // From here on the shapes lack neighbours in one direction or in all of them, down to a
        // single pixel that has no neighbour at all.
        list.push_back({"one row", LevelNoise(97, 1, 4, 3)});
        list.push_back({"one column", LevelNoise(1, 89, 4, 4)});
        list.push_back({"two by two", LevelNoise(2, 2, 256, 5)});
        list.push_back({"one pixel", LevelNoise(1, 1, 256, 6)});
        return list;
    }();
    return images;
}

// The comparison sort, the counting sort with rounded bins and the counting sort with truncated
// bins.
const char* const kSortTokens[] = {"s", "csr", "csf"};

// The thread counts every stage is compared at: one, a few, the odd counts that leave uneven
// chunks, this machine's cores and far more threads than cores. Under an emulator, which runs
// the stages some tens of times slower and whose threads see each other's writes in the host's
// memory order rather than the target's, only one thread, even and uneven chunks, and more
// threads than cores: the other counts run the same code at other splits, which the native
// builds compare.
const std::vector<int>& ThreadCounts() {
    static const std::vector<int> counts = EmulatorWords().empty()
                                               ? std::vector<int>{1, 2, 3, 4, 7, 15, 64}
                                               : std::vector<int>{1, 2, 3, 7};
    return counts;
}

// What the plain stages leave after each step, from one graph.
struct PlainStages {
    std::vector<Edge> sorted;
    std::vector<int32_t> histogram;
    std::vector<SetElement> merged;
    std::vector<float> thresholds;
    int32_t mergedComponents = 0;
    // Stays empty, with a component count of 0, when the run has no post-merge.
    std::vector<SetElement> postMerged;
    int32_t postMergedComponents = 0;
};

template <typename T>
std::vector<T> Copy(const T* data, int64_t count) {
    // The stages work in place, so a result must be copied out before the next stage overwrites
    // it.
    return std::vector<T>(data, data + count);
}

PlainStages RunPlainStages(BaselineSegment* plain, EdgeSort method, float k, int32_t min,
                           bool doPostprocess) {
    // Widened before the multiplication, so that the product is computed in 64 bits.
    const int64_t pixels = static_cast<int64_t>(plain->width) * plain->height;
    PlainStages after;
    // The order is fixed: the merge walks the edges in sorted order and the post-merge continues
    // from the merged forest. On return `plain` is left in its final state, which the caller goes
    // on to paint.
    SortEdgesBaseline(plain, method);
    after.sorted = Copy(plain->edges.get(), plain->edgeCount);
    after.histogram = Copy(plain->histogram.get(), plain->binCount);
    MergeRegionsBaseline(plain, k);
    // Copied now because PostProcessBaseline goes on merging in these same elements.
    after.merged = Copy(plain->elements.get(), pixels);
    after.thresholds = Copy(plain->thresholds.get(), pixels);
    after.mergedComponents = plain->componentCount;
    if (doPostprocess) {
        PostProcessBaseline(plain, min);
        after.postMerged = Copy(plain->elements.get(), pixels);
        after.postMergedComponents = plain->componentCount;
    }
    return after;
}

// Steps both versions through the core stages from the same edges and checks every array after
// every stage, the optimised one at every thread count of ThreadCounts().
template <typename Segmenter>
void ExpectSameCoreStages(Segmenter* segmenter, BaselineRun* baseline, const ImageRgb& image,
                          EdgeSort method, bool doPostprocess) {
    BaselineSegment* plain = &baseline->segment;
    const int64_t pixels = static_cast<int64_t>(image.width) * image.height;
    // Both graphs must already be built. A differing count ends this function at once, since the
    // comparisons below use the baseline's count for both arrays.
    ASSERT_EQ(segmenter->edgeCount, plain->edgeCount);
    ASSERT_TRUE(SameBytes(segmenter->edges, plain->edges.get(), plain->edgeCount));
    // Sorting reorders the segmenter's edges, so the unsorted graph is kept to start every thread
    // count from the same order.
    const std::vector<Edge> graph = EdgesOf(*segmenter);
    const float k = 500.0f;
    const int32_t min = 20;
    const PlainStages after = RunPlainStages(plain, method, k, min, doPostprocess);
    ImageRgb plainOut(image.width, image.height);
    // Painted once, after the plain stages have finished; the optimised image of each thread count
    // is compared with this one.
    ColorRegionsBaseline(plain, &plainOut);

    for (int threads : ThreadCounts()) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // The object lives until the end of the loop body, so all the stages of this round run
        // under it.
        ThreadCount count(threads);
        // The round before left sorted edges, a filled histogram and a merged forest. Without
        // these three resets the stages would start from their own results. The thresholds are not
        // reset, so from the second round on the comparison also covers a merge that begins with
        // used ones.
        std::copy(graph.begin(), graph.end(), segmenter->edges);
        std::fill(segmenter->histogram, segmenter->histogram + segmenter->binCount, 0);
        segmenter->forest.InitForest();

        SortEdges(segmenter, method);
        // A byte comparison checks the order of equal weights too, not only that the weights
        // ascend. That order matters because the merge takes the edges one after another.
        EXPECT_TRUE(SameBytes(segmenter->edges, after.sorted.data(), plain->edgeCount))
            << "sorted edges";
        EXPECT_TRUE(SameBytes(segmenter->histogram, after.histogram.data(), plain->binCount))
            << "histogram";

        segmenter->MergeRegions(k);
        EXPECT_TRUE(SameRegions(segmenter->forest.elements, after.merged.data(), pixels))
            << "merged forest";
        // The thresholds are compared before the post-merge, at the same point at which the plain
        // ones were copied.
        EXPECT_TRUE(SameBytes(segmenter->thresholds, after.thresholds.data(), pixels))
            << "thresholds";
        EXPECT_EQ(segmenter->forest.componentCount, after.mergedComponents);

        if (doPostprocess) {
            segmenter->PostProcess(min);
            EXPECT_TRUE(SameRegions(segmenter->forest.elements, after.postMerged.data(), pixels))
                << "post-merged forest";
            EXPECT_EQ(segmenter->forest.componentCount, after.postMergedComponents);
        }

        ImageRgb out(image.width, image.height);
        // Painting reads the forest through find operations that could shorten paths, so a
        // snapshot is taken to show that nothing in it has moved.
        std::vector<SetElement> beforePainting = Copy(segmenter->forest.elements, pixels);
        ColorRegions(segmenter->forest, &out);
        EXPECT_TRUE(SameImage(out, plainOut)) << "painted image";
        EXPECT_TRUE(SameBytes(segmenter->forest.elements, beforePainting.data(), pixels))
            << "painting changed the forest";
    }
}

TEST(BaselineEquality, ColourStagesLeaveTheSameBytesForEverySortAndPostMerge) {
    for (const ImageCase& image : Images()) {
        for (const char* token : kSortTokens) {
            for (bool doPostprocess : {false, true}) {
                SCOPED_TRACE(image.name + ", sort " + token +
                             (doPostprocess ? ", post-merge" : ""));
                const ImageRgb& source = *image.image;
                // Smoothing is switched off here, so the planes compared below hold the loaded
                // values themselves. The last flag must match the one given to the baseline.
                KeloSegmentRgb segmenter(source.width, source.height, false, doPostprocess);
                BaselineRun baseline(source.width, source.height, 3, false, doPostprocess);
                segmenter.LoadPlanes(source);
                LoadPlanesBaseline(source, baseline.planes[0].get(), baseline.planes[1].get(),
                                   baseline.planes[2].get());
                // The planes are compared before the graph is built, so that a loading difference
                // is reported as such and not first seen as differing edges.
                EXPECT_TRUE(SameImage(*segmenter.planes[0], *baseline.planes[0]));
                EXPECT_TRUE(SameImage(*segmenter.planes[1], *baseline.planes[1]));
                EXPECT_TRUE(SameImage(*segmenter.planes[2], *baseline.planes[2]));
                segmenter.BuildGraph();
                BuildGraphBaseline(*baseline.planes[0], *baseline.planes[1], *baseline.planes[2],
                                   baseline.segment.edges.get());
                ExpectSameCoreStages(&segmenter, &baseline, source, SelectEdgeSort(token),
                                     doPostprocess);
            }
        }
    }
}

TEST(BaselineEquality, GrayStagesLeaveTheSameBytesForEverySortAndPostMerge) {
    for (const ImageCase& image : Images()) {
        // ToGray hands over a new image, which the unique_ptr frees after the last combination for
        // this picture.
        std::unique_ptr<ImageGray> gray(ToGray(*image.image));
        for (const char* token : kSortTokens) {
            for (bool doPostprocess : {false, true}) {
                SCOPED_TRACE(image.name + ", sort " + token +
                             (doPostprocess ? ", post-merge" : ""));
                KeloSegmentGray segmenter(gray->width, gray->height, false, doPostprocess);
                BaselineRun baseline(gray->width, gray->height, 1, false, doPostprocess);
                segmenter.LoadPlanes(*gray);
                LoadPlanesBaseline(*gray, baseline.planes[0].get());
                EXPECT_TRUE(SameImage(*segmenter.planes[0], *baseline.planes[0]));
                segmenter.BuildGraph();
                BuildGraphBaseline(*baseline.planes[0], baseline.segment.edges.get());
                // The colour image serves only for its width and height, which the gray version
                // shares.
                ExpectSameCoreStages(&segmenter, &baseline, *image.image, SelectEdgeSort(token),
                                     doPostprocess);
            }
        }
    }
}

TEST(BaselineEquality, WholeRunsPaintTheSameImageWithAndWithoutSmoothing) {
    for (const ImageCase& image : Images()) {
        const ImageRgb& source = *image.image;
        std::unique_ptr<ImageGray> gray(ToGray(source));
        for (const char* token : kSortTokens) {
            for (bool smooth : {false, true}) {
                SCOPED_TRACE(image.name + ", sort " + token + (smooth ? ", smoothed" : ""));
                // One sigma serves both modes; it takes effect only in the rounds where `smooth`
                // is set.
                const float sigma = 0.8f;
                ImageRgb out(source.width, source.height);
                ImageRgb plainOut(source.width, source.height);
                KeloSegmentRgb colour(source.width, source.height, smooth, true);
                BaselineRun colourBaseline(source.width, source.height, 3, smooth, true);
                // Here the sort is passed as its token, so the choice of the method inside Run is
                // covered as well, where the stage tests select it themselves.
                colour.Run(source, sigma, 300.0f, 10, token, nullptr);
                ColorRegions(colour.forest, &out);
                RunBaselineRgb(&colourBaseline, source, &plainOut, sigma, 300.0f, 10, token);
                EXPECT_TRUE(SameImage(out, plainOut)) << "colour";

                KeloSegmentGray grayscale(source.width, source.height, smooth, true);
                BaselineRun grayBaseline(source.width, source.height, 1, smooth, true);
                grayscale.Run(*gray, sigma, 300.0f, 10, token, nullptr);
                // Both output images still hold the colour result, so painting has to overwrite
                // every pixel for the comparison below to hold.
                ColorRegions(grayscale.forest, &out);
                RunBaselineGray(&grayBaseline, *gray, &plainOut, sigma, 300.0f, 10, token);
                EXPECT_TRUE(SameImage(out, plainOut)) << "gray";
            }
        }
    }
}

// Chunk counts up to and beyond the edges of the smallest images, with as many threads and with
// fewer.
struct ChunkCase {
    int32_t chunks;
    int threads;
};
// In the last two cases there are more chunks than threads, so a thread has to take several: 7
// chunks over 2 threads cannot be split evenly. On the smallest images many of the 64 chunks are
// left with nothing to sort.
const ChunkCase kChunkCases[] = {{2, 2},   {3, 3},   {4, 4}, {7, 7},
                                 {15, 15}, {64, 64}, {7, 2}, {64, 3}};
// Must be at least the largest chunk count above, because it sizes the scratch histograms: 64
// chunks need 64 times the bin count.
const int32_t kMostChunks = 64;

TEST(BaselineEquality, ChunkedCountingSortsLeaveTheSequentialEdgesAndHistogram) {
    for (const ImageCase& image : Images()) {
        const ImageRgb& source = *image.image;
        KeloSegmentRgb segmenter(source.width, source.height, false, false);
        segmenter.LoadPlanes(source);
        segmenter.BuildGraph();
        // The unsorted order is the common start for the plain sort and for every chunked one.
        const std::vector<Edge> graph = EdgesOf(segmenter);
        const int32_t bins = segmenter.binCount;
        // Left from one case to the next: the sort must ignore what the chunk histograms held.
        std::vector<int32_t> chunkCounts(static_cast<size_t>(kMostChunks) * bins, -1);
        // Only the two counting sorts divide their work into chunks with a histogram each, so the
        // comparison sort has no place here.
        for (EdgeSort method : {EdgeSort::CountingRound, EdgeSort::CountingFloor}) {
            BaselineSegment plain(source.width, source.height, bins);
            std::copy(graph.begin(), graph.end(), plain.edges.get());
            SortEdgesBaseline(&plain, method);
            for (const ChunkCase& chunkCase : kChunkCases) {
                SCOPED_TRACE(image.name + ", " + EdgeSortLabel(method) +
                             std::to_string(chunkCase.chunks) + " chunks, " +
                             std::to_string(chunkCase.threads) + " threads");
                ThreadCount threads(chunkCase.threads);
                // The case before left the edges sorted. Sorting them again would hide a wrong
                // order among edges of the same bin, so every case starts from the graph order.
                std::copy(graph.begin(), graph.end(), segmenter.edges);
                std::fill(segmenter.histogram, segmenter.histogram + bins, 0);
                CountingSortInChunks(&segmenter, method, chunkCase.chunks, chunkCounts.data());
                // Edges that share a bin must keep their original order across chunk borders, or
                // the bytes differ although every edge is in the right bin.
                EXPECT_TRUE(SameBytes(segmenter.edges, plain.edges.get(), plain.edgeCount));
                EXPECT_TRUE(SameBytes(segmenter.histogram, plain.histogram.get(), bins));
            }
        }
    }
}

// Pipelined merges with blocks from a single edge up, so that even the smallest images keep
// helpers and merging thread racing: the regions, ranks, sizes and thresholds of the plain merge
// every time, and the post-merge after it the same.
TEST(BaselineEquality, PipelinedMergesLeaveThePlainRegionsForAnyBlockAndThreadCount) {
    const float k = 500.0f;
    const int32_t min = 20;
    for (const ImageCase& image : Images()) {
        const ImageRgb& source = *image.image;
        KeloSegmentRgb segmenter(source.width, source.height, false, true);
        segmenter.LoadPlanes(source);
        segmenter.BuildGraph();
        // Sorted once; the sorted copy is then put back before every merge, so this test depends
        // on a single sort and varies nothing but the merge.
        SortEdges(&segmenter, EdgeSort::CountingRound);
        const std::vector<Edge> sorted = EdgesOf(segmenter);
        BaselineSegment plain(source.width, source.height, segmenter.binCount);
        std::copy(sorted.begin(), sorted.end(), plain.edges.get());
        const int64_t pixels = static_cast<int64_t>(source.width) * source.height;
        MergeRegionsBaseline(&plain, k);
        // The merged elements are copied because the post-merge changes them next. The thresholds
        // are not copied, so comparing them below relies on the post-merge leaving them as the
        // merge did.
        const std::vector<SetElement> merged = Copy(plain.elements.get(), pixels);
        PostProcessBaseline(&plain, min);
        for (int threads : ThreadCounts()) {
            // The skip below depends on both numbers: blocks of one edge run only on images of up
            // to 50000 edges, blocks of 100 on images of up to about 5 million.
            for (int32_t blockEdges : {1, 7, 100, 4096}) {
                // At most some tens of thousands of blocks, or the photograph takes too long.
                if (segmenter.edgeCount / blockEdges > 50000) continue;
                SCOPED_TRACE(image.name + ", " + std::to_string(threads) + " threads, blocks of " +
                             std::to_string(blockEdges));
                std::copy(sorted.begin(), sorted.end(), segmenter.edges);
                segmenter.forest.InitForest();
                // The thread count is passed directly here and not through a ThreadCount object.
                segmenter.MergeRegionsIn(k, threads, blockEdges);
                EXPECT_TRUE(SameRegions(segmenter.forest.elements, merged.data(), pixels));
                EXPECT_TRUE(SameBytes(segmenter.thresholds, plain.thresholds.get(), pixels));
                // Continues from the forest just checked, so a difference that appears only after
                // this call belongs to the post-merge.
                segmenter.PostProcess(min);
                EXPECT_TRUE(SameRegions(segmenter.forest.elements, plain.elements.get(), pixels));
                EXPECT_EQ(segmenter.forest.componentCount, plain.componentCount);
            }
        }
    }
}

// Each thread smooths its own pieces of tiles and strips: the photograph, and a plane beyond the
// size from which the results are streamed, whose first tile ends at a line boundary.
TEST(BaselineEquality, SmoothedPlanesAreTheSameForAnyThreadCount) {
    const float sigma = 0.8f;
    for (const std::shared_ptr<ImageRgb>& source :
         {Images()[0].image, LevelNoise(1100, 1000, 256, 7)}) {
        BaselineRun baseline(source->width, source->height, 3, true, false);
        LoadPlanesBaseline(*source, baseline.planes[0].get(), baseline.planes[1].get(),
                           baseline.planes[2].get());
        // One smoothed baseline serves all the thread counts, since it is never changed
        // afterwards.
        PreprocessBaseline(&baseline, sigma);
        KeloSegmentRgb segmenter(source->width, source->height, true, false);
        for (int threads : ThreadCounts()) {
            SCOPED_TRACE(std::to_string(source->width) + " x " + std::to_string(source->height) +
                         ", " + std::to_string(threads) + " threads");
            ThreadCount count(threads);
            // Preprocess leaves its result in the planes, so they are loaded again in each round;
            // otherwise the second round would smooth an image already smoothed.
            segmenter.LoadPlanes(*source);
            segmenter.Preprocess(sigma);
            EXPECT_TRUE(SameImage(*segmenter.planes[0], *baseline.planes[0]));
            EXPECT_TRUE(SameImage(*segmenter.planes[1], *baseline.planes[1]));
            EXPECT_TRUE(SameImage(*segmenter.planes[2], *baseline.planes[2]));
        }
    }
}

TEST(BaselineEquality, PlanesAndGraphAreTheSameForAnyThreadCount) {
    const ImageRgb& source = *Images()[0].image;
    std::vector<Edge> reference;
    std::vector<float> referencePlane;
    // The braced list is evaluated once before the first round, so its last entry is the thread
    // count in force before the loop changes it.
    for (int threads : {1, 2, 3, 7, omp_get_max_threads()}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        // Created after the thread count is set, so that its construction runs under that count
        // too, along with loading and building. The old count is restored before the comparisons.
        KeloSegmentRgb segmenter(source.width, source.height, false, false);
        segmenter.LoadPlanes(source);
        segmenter.BuildGraph();
        omp_set_num_threads(saved);
        const float* green = segmenter.planes[1]->data;
        // The first round, with one thread, provides the reference and then compares equal to
        // itself; the later rounds do the real checking. Of the planes only the middle one is
        // kept.
        if (reference.empty()) {
            reference.assign(segmenter.edges, segmenter.edges + segmenter.edgeCount);
            referencePlane.assign(green, green + source.width * source.height);
        }
        EXPECT_TRUE(SameBytes(segmenter.edges, reference.data(), segmenter.edgeCount));
        EXPECT_TRUE(SameBytes(green, referencePlane.data(), source.width * source.height));
    }
}

}  // namespace
}  // namespace tarvel
