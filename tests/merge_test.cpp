/*
 * Runs the merge and post-processing passes over small hand-written edge lists and reads the
 * outcome from the forest: roots, sizes, thresholds and the number of components. Calling a pass
 * directly skips the sort, so the edges are taken in the order the test lists them. Many expected
 * roots rest on the rule of a join: the root of higher rank survives, and at equal rank the root
 * on the second side does. The painting tests turn roots into colours and compare them with a
 * formula that is itself checked against literal values. The last tests cover the array sizes and
 * the sizes the constructor refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "engine/forest.h"
#include "engine/kelo_segment.h"
#include "engine/whole/kelo_segment_planes.h"
#include "render/root_colours.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

// A one-row forest whose edge array holds exactly `edges`, for the merge passes to run over.
class RowForest {
  public:
    // A row of n pixels has n - 1 edges, so a test on 4 pixels must list exactly 3, fillers
    // included. The check is an EXPECT because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    RowForest(int32_t width, const std::vector<Edge>& edges) : segment(width, 1, false, false) {
        EXPECT_EQ(segment.edgeCount, static_cast<int32_t>(edges.size()));
        std::copy(edges.begin(), edges.end(), segment.edges);
    }

    // Entry i is the root of pixel i, so two pixels share a region exactly when their entries are
    // equal.
    std::vector<int32_t> Roots() {
        std::vector<int32_t> roots;
        for (int32_t i = 0; i < segment.width; ++i) roots.push_back(segment.forest.Find(i));
        return roots;
    }

    KeloSegment segment;
};

struct Colour {
    int red;
    int green;
    int blue;
};

Colour PixelColour(const ImageRgb& image, int32_t row, int32_t column) {
    const uint8_t* pixel = image.rows[row] + 3 * column;
    return Colour{pixel[0], pixel[1], pixel[2]};
}

// The colour of the region whose root has index c, each byte the low 8 bits of its formula.
Colour ColourOfRoot(int64_t c) {
    // For c above 15 the green term is negative, and & 255 brings it into 0..255 as a value modulo
    // 256: c = 16 gives -17, which becomes 239.
    return Colour{static_cast<int>((2 * c) & 255), static_cast<int>((17 * (15 - c)) & 255),
                  static_cast<int>((32 * c) & 255)};
}

void ExpectColour(const ImageRgb& image, int32_t row, int32_t column, Colour expected) {
    Colour actual = PixelColour(image, row, column);
    EXPECT_EQ(actual.red, expected.red) << "pixel " << row << ", " << column;
    EXPECT_EQ(actual.green, expected.green) << "pixel " << row << ", " << column;
    EXPECT_EQ(actual.blue, expected.blue) << "pixel " << row << ", " << column;
}

TEST(MergeRegions, WithKZeroJoinsOnlyEdgesOfWeightZero) {
    // The smallest positive float: it must still count as more than 0, so a comparison with a
    // tolerance or with denormals flushed to zero would fail here.
    const float tiny = std::numeric_limits<float>::denorm_min();
    RowForest forest(5, {{0.0f, 0, 1}, {tiny, 1, 2}, {0.0f, 2, 3}, {0.0f, 3, 4}});
    forest.segment.MergeRegions(0.0f);
    // Edge (1, 2) is rejected, which leaves {0, 1} and {2, 3, 4}. Pixel 4 joins root 3, whose rank
    // is 1 by then. Three joins among five pixels leave two components.
    EXPECT_EQ(forest.Roots(), (std::vector<int32_t>{1, 1, 3, 3, 3}));
    EXPECT_EQ(forest.segment.thresholds[1], 0.0f);
    EXPECT_EQ(forest.segment.thresholds[3], 0.0f);
    EXPECT_EQ(forest.segment.forest.componentCount, 2);
}

// Two one-pixel regions and one edge between them: joined exactly when the weight is at most k,
// the threshold of both; an unordered comparison never joins.
TEST(MergeRegions, JoinsWhenTheWeightIsAtMostBothThresholds) {
    struct Case {
        float k;
        float w;
        bool joined;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // nextafter gives the very next float above k, so the bound is tested to the last bit.
    // Negative zero compares equal to zero, hence joins at weight 0, while NaN makes the
    // comparison false.
    const Case cases[] = {
        {10.0f, 10.0f, true}, {10.0f, std::nextafter(10.0f, 11.0f), false},
        {10.0f, 0.0f, true},  {0.0f, 0.0f, true},
        {-1.0f, 0.0f, false}, {-0.0f, 0.0f, true},
        {nan, 0.0f, false},   {std::numeric_limits<float>::infinity(), 441.67294f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << ", w " << c.w);
        RowForest forest(2, {{c.w, 0, 1}});
        forest.segment.MergeRegions(c.k);
        EXPECT_EQ(forest.segment.forest.Find(0) == forest.segment.forest.Find(1), c.joined);
    }
}

TEST(MergeRegions, TwoSingletonsSurviveAsTheRootOfB) {
    struct Case {
        int32_t a;
        int32_t b;
        float w;
        float k;
    };
    // The cases have a above b as well as below it, so the survivor is shown to depend on the side
    // of the edge and not on the smaller index.
    const Case cases[] = {{2, 0, 1.5f, 300.0f}, {0, 2, 7.25f, 20.1f}, {1, 2, 0.0f, 1e-7f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "edge (" << c.a << ", " << c.b << ")");
        // The second edge only fills the array that three pixels need: its weight of 1000 exceeds
        // every threshold here, so it joins nothing.
        RowForest forest(3, {{c.w, c.a, c.b}, {1000.0f, 0, 1}});
        forest.segment.MergeRegions(c.k);
        const SetElement& survivor = forest.segment.forest.elements[c.b];
        EXPECT_EQ(survivor.parent, c.b);
        EXPECT_EQ(survivor.size, 2);
        EXPECT_EQ(survivor.rank, 1);
        EXPECT_EQ(forest.segment.forest.elements[c.a].parent, c.b);
        // In the first case this is 1.5 + 300 / 2 = 151.5.
        EXPECT_EQ(forest.segment.thresholds[c.b],
                  static_cast<float>(static_cast<double>(c.w) + static_cast<double>(c.k) / 2.0));
    }
}

// The new threshold w + k / size is evaluated in double and rounded once: in float arithmetic
// the third pixel's join below would give 383.135742.
TEST(MergeRegions, ThresholdIsRoundedToFloatOnceAfterTheDoubleSum) {
    const float k = 797.163696f;
    const float w = 117.414528f;
    // The first join leaves a threshold of k / 2, about 398.6, so w is within both sides'
    // thresholds and the third pixel joins. The size is then 3 and the threshold w + k / 3, about
    // 383.13576, which lies between two neighbouring floats.
    RowForest forest(3, {{0.0f, 0, 1}, {w, 1, 2}});
    forest.segment.MergeRegions(k);
    ASSERT_EQ(forest.Roots(), (std::vector<int32_t>{1, 1, 1}));  // rank 1 beats rank 0
    EXPECT_EQ(forest.segment.forest.elements[1].size, 3);
    EXPECT_EQ(forest.segment.thresholds[1], 383.135773f);
    // Shows that k and w tell the two ways of rounding apart; with most other values both could
    // give the same float and the test would prove nothing.
    EXPECT_NE(forest.segment.thresholds[1], w + k / 3.0f);
}

// A region's threshold grows with its size, so a later edge that exceeds k can still join a
// grown region, and one that exceeds the grown threshold cannot.
TEST(MergeRegions, ThresholdOfAGrownRegionIsTheJoiningWeightPlusKOverItsSize) {
    RowForest forest(4, {{2.0f, 0, 1}, {4.0f, 1, 2}, {6.0f, 2, 3}});
    forest.segment.MergeRegions(6.0f);
    // (0, 1) at 2 <= 6: threshold 2 + 6/2 = 5; (1, 2) at 4 <= 5 and <= 6: threshold 4 + 6/3 = 6;
    // (2, 3) at 6 <= 6 on both sides: threshold 6 + 6/4 = 7.5.
    EXPECT_EQ(forest.Roots(), (std::vector<int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(forest.segment.thresholds[1], 7.5f);

    // The last weight is now 6.5, above the 6 that the grown region has after its second join and
    // above pixel 3's own k of 6. Pixel 3 stays alone and the threshold keeps the value of the
    // second join.
    RowForest tighter(4, {{2.0f, 0, 1}, {4.0f, 1, 2}, {6.5f, 2, 3}});
    tighter.segment.MergeRegions(6.0f);
    EXPECT_EQ(tighter.Roots(), (std::vector<int32_t>{1, 1, 1, 3}));
    EXPECT_EQ(tighter.segment.thresholds[1], 6.0f);
}

TEST(MergeRegions, NegativeKLeavesEveryPixelItsOwnRegionPaintedFromItsIndex) {
    const int32_t width = 21;
    const int32_t height = 15;  // 315 pixels: the colours wrap past index 255
    for (const char* sort : {"s", "csr", "csf"}) {
        SCOPED_TRACE(sort);
        ImageGray source(width, height);
        // Weight 0 is the lowest there is, so only a threshold below zero keeps these pixels
        // apart. No pixel may join, whichever sort is named.
        for (int32_t i = 0; i < width * height; ++i) source.data[i] = 77;  // every weight 0
        KeloSegmentGray segment(width, height, false, false);
        segment.Run(source, 0.5f, -1.0f, 0, sort, nullptr);
        ImageRgb out(width, height);
        ColorRegions(segment.forest, &out);
        EXPECT_EQ(segment.forest.componentCount, width * height);
        for (int32_t row = 0; row < height; ++row) {
            for (int32_t column = 0; column < width; ++column) {
                // With no joins each pixel is its own root, and the root index is the pixel's
                // place in row order, up to 314.
                ExpectColour(out, row, column, ColourOfRoot(row * width + column));
            }
        }
    }
}

TEST(ColorRegions, PaintsEachPixelFromItsRootIndexModulo256) {
    struct Case {
        int32_t root;
        Colour colour;
    };
    // Literal colours, worked out apart from ColourOfRoot. Roots 0 and 256 share a colour, as do
    // 15 and 271, because the formulas repeat every 256. Root 299 gives 598 - 512 = 86 for red.
    const Case cases[] = {
        {0, {0, 255, 0}},   {1, {2, 238, 32}},   {15, {30, 0, 224}},
        {16, {32, 239, 0}}, {256, {0, 255, 0}},  {127, {254, 144, 224}},
        {128, {0, 127, 0}}, {271, {30, 0, 224}}, {299, {86, 36, 96}},
    };
    // A new forest has every element as its own root; its 300 elements are the pixels of a 100 x 3
    // picture, so root r is at row r / 100, column r % 100.
    Forest forest(300);
    ImageRgb out(100, 3);
    ColorRegions(forest, &out);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "root " << c.root);
        ExpectColour(out, c.root / 100, c.root % 100, c.colour);
        // Ties the helper to the table, so that the tests that rely on ColourOfRoot rest on
        // literal values too.
        ExpectColour(out, c.root / 100, c.root % 100, ColourOfRoot(c.root));
    }

    // A pixel takes its root's colour, not its own index's.
    forest.Join(5, 256);
    // Element 256 stays the root: it is the second side of the first join at equal rank, and its
    // rank of 1 then beats the 0 of 298. Pixel 5 painted from its own index would be (10, 170,
    // 160).
    forest.Join(298, 256);
    ColorRegions(forest, &out);
    ExpectColour(out, 0, 5, Colour{0, 255, 0});
    ExpectColour(out, 2, 98, Colour{0, 255, 0});
    ExpectColour(out, 0, 6, ColourOfRoot(6));
}

TEST(PostProcess, MinOfOneOrLessJoinsNothing) {
    // A region has at least one pixel, so none is below a min of 1 or less. The lowest int32 would
    // also expose arithmetic on min that wraps around.
    for (int32_t min : {1, 0, -1, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(testing::Message() << "min " << min);
        RowForest forest(4, {{0.0f, 0, 1}, {5.0f, 1, 2}, {0.0f, 2, 3}});
        forest.segment.PostProcess(min);
        EXPECT_EQ(forest.segment.forest.componentCount, 4);
        EXPECT_EQ(forest.Roots(), (std::vector<int32_t>{0, 1, 2, 3}));
    }
}

// Sizes are read as the pass reaches each edge: after (0, 1) and (2, 3) have made two regions of
// two pixels, the edge between them joins nothing at min 2.
TEST(PostProcess, JoinsOnlyWhileOneSideIsBelowMin) {
    struct Case {
        int32_t min;
        std::vector<int32_t> roots;
    };
    // At min 3 the two regions of two pixels are both too small when edge (1, 2) is reached. Their
    // ranks are equal, so root 3, on the second side, survives.
    const Case cases[] = {
        {2, {1, 1, 3, 3}},
        {3, {3, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.min);
        RowForest forest(4, {{9.0f, 0, 1}, {9.0f, 2, 3}, {9.0f, 1, 2}});
        forest.segment.PostProcess(c.min);
        EXPECT_EQ(forest.Roots(), c.roots);
    }
}

TEST(PostProcess, NeverJoinsTwoRegionsOfAtLeastMinPixels) {
    RowForest forest(6, {{1.0f, 2, 3}, {0.0f, 0, 1}, {0.0f, 1, 2}, {0.0f, 3, 4}, {0.0f, 4, 5}});
    // Builds {0, 1, 2} under root 1 and {3, 4, 5} under root 4 by hand, so both regions have three
    // pixels before the pass sees its first edge.
    forest.segment.forest.Join(0, 1);
    forest.segment.forest.Join(2, 1);
    forest.segment.forest.Join(3, 4);
    forest.segment.forest.Join(5, 4);
    // A marker value that shows whether the pass writes thresholds: it must decide by size alone
    // and leave them as they are.
    for (int32_t i = 0; i < 6; ++i) forest.segment.thresholds[i] = -2.5f;
    forest.segment.PostProcess(3);
    EXPECT_EQ(forest.Roots(), (std::vector<int32_t>{1, 1, 1, 4, 4, 4}));
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(forest.segment.thresholds[i], -2.5f);

    // The same forest again, with both regions now below min. Edge (2, 3) joins them under root 4,
    // and the remaining edges then lie inside one region and change nothing.
    forest.segment.PostProcess(4);
    EXPECT_EQ(forest.Roots(), (std::vector<int32_t>{4, 4, 4, 4, 4, 4}));
}

TEST(Segment, PostProcessRunsOnlyWhenAskedAndAfterTheMerge) {
    for (bool doPostprocess : {false, true}) {
        SCOPED_TRACE(doPostprocess ? "with post-processing" : "without post-processing");
        // The edges are written straight into the arrays and no image is read, so Segment starts
        // from them with its sort.
        KeloSegment segment(3, 1, false, doPostprocess);
        // The merge at k = 1 joins (0, 1) only; the post-pass then absorbs pixel 2.
        segment.edges[0] = Edge{0.5f, 0, 1};
        segment.edges[1] = Edge{40.0f, 1, 2};
        ReportCapture capture;
        // The join at 0.5 gives the pair a threshold of 0.5 + 1 / 2 = 1, far below 40. Min is 3,
        // so the post-pass, when enabled, finds both sides too small and joins pixel 2 to root 1.
        segment.Segment(1.0f, 3, "s", capture.Sink());
        std::vector<std::string> lines = capture.Lines();
        ImageRgb out(3, 1);
        ColorRegions(segment.forest, &out);
        // Fatal on purpose: the lines are indexed below, and a missing one would be read past the
        // end. There is one line for each pass, in the order in which they ran.
        ASSERT_EQ(lines.size(), doPostprocess ? 3u : 2u);
        EXPECT_TRUE(IsReportLine(lines[0], 3, 1, "std::sort")) << lines[0];
        EXPECT_TRUE(IsReportLine(lines[1], 3, 1, "Disjoint")) << lines[1];
        if (doPostprocess) {
            EXPECT_TRUE(IsReportLine(lines[2], 3, 1, "PostProcess")) << lines[2];
        }
        ExpectColour(out, 0, 0, ColourOfRoot(1));
        ExpectColour(out, 0, 2, ColourOfRoot(doPostprocess ? 1 : 2));
    }
}

TEST(KeloSegment, ConstructorSizesEveryArrayFromTheImage) {
    struct Case {
        int32_t width;
        int32_t height;
        int32_t edgeCount;
    };
    // Each pixel is linked to its eight neighbours, each pair once: (w - 1)h + w(h - 1) + 2(w -
    // 1)(h - 1) edges. For 3 x 2 that is 4 + 3 + 4 = 11. A single row or column has no diagonals,
    // and a single pixel no edges at all.
    const Case cases[] = {
        {640, 480, 1225442}, {3, 2, 11}, {3, 3, 20}, {2, 2, 6},
        {1, 5, 4},           {7, 1, 6},  {2, 1, 1},  {1, 1, 0},
    };
    for (const Case& c : cases) {
        for (bool doPreprocess : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.width << " x " << c.height << (doPreprocess ? " smoothed" : ""));
            // The two flags are given opposite values, so a constructor that mixed them up would
            // fail the checks below.
            KeloSegment segment(c.width, c.height, doPreprocess, !doPreprocess);
            EXPECT_EQ(segment.edgeCount, c.edgeCount);
            EXPECT_EQ(segment.width, c.width);
            EXPECT_EQ(segment.height, c.height);
            EXPECT_EQ(segment.sortPrecision, 3);
            EXPECT_EQ(segment.doPreprocess, doPreprocess);
            EXPECT_EQ(segment.doPostprocess, !doPreprocess);
            EXPECT_EQ(segment.forest.componentCount, c.width * c.height);
            EXPECT_EQ(segment.histogram, nullptr);
            ASSERT_EQ(segment.smoothScratch != nullptr, doPreprocess);
            if (!doPreprocess) continue;
            const ImageFloat& scratch = *segment.smoothScratch;
            // The scratch image is transposed: its width is the picture's height and its height
            // the picture's width.
            EXPECT_EQ(scratch.width, c.height);
            EXPECT_EQ(scratch.height, c.width);
            for (int64_t i = 0; i < static_cast<int64_t>(c.width) * c.height; ++i) {
                ASSERT_EQ(scratch.data[i], 0.0f);
            }
        }
    }
}

// Sizes whose pixel or edge count leaves the 32-bit range fail like a failed allocation, before
// anything is allocated.
TEST(KeloSegment, ConstructorRefusesCountsBeyond32Bits) {
    struct Case {
        int32_t width;
        int32_t height;
    };
    // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, and 46341 squared is just above the
    // int32 maximum. 30000 x 30000 pixels do fit, but their roughly 3.6 billion edges do not. A
    // negative side must be refused as well.
    const Case cases[] = {{65536, 65536}, {46341, 46341}, {30000, 30000}, {-1, 4}, {4, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_THROW(KeloSegment(c.width, c.height, false, false), std::bad_alloc);
    }
}

}  // namespace
}  // namespace tarvel
