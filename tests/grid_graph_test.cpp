/*
 * Checks which pixel pairs BuildGraph stores, in which slots and with which weights, for gray and
 * colour images. ExpectedLayout generates the pairs in slot order; it is compared with literal
 * pairs for small images and then serves as the reference for larger ones, while NeighbourPairs
 * finds the neighbours by a separate route. Samples enter the planes through LoadPlanes, or
 * directly where fractional values are needed, and must be there before BuildGraph runs. Tests of
 * whole graphs call Poison ahead of BuildGraph, so that a slot left unwritten cannot pass for an
 * edge.
 */
#include "graph/grid_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/whole/kelo_segment_planes.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

using Pair = std::pair<int32_t, int32_t>;

// Keeps the slot order and the direction of each pair, so (3, 1) and (1, 3) differ. Slot order
// matters beyond this test, because the counting sorts arrange edges of one bin by their array
// position.
std::vector<Pair> PairsOf(const KeloSegment& segment) {
    std::vector<Pair> pairs;
    for (int32_t i = 0; i < segment.edgeCount; ++i) {
        pairs.emplace_back(segment.edges[i].a, segment.edges[i].b);
    }
    return pairs;
}

// Every slot overwritten with a record no graph can hold, so unwritten slots show.
void Poison(KeloSegment* segment, int32_t marker) {
    // Callers pass negative markers, which can be neither a pixel index nor an absolute
    // difference. It wipes the whole array, so it has to run before BuildGraph.
    std::fill(segment->edges, segment->edges + segment->edgeCount,
              Edge{static_cast<float>(marker), marker, marker});
}

// The layout written out run by run: interior rows (right, down, down-right, up-right), the top
// row (right, down, down-right), the bottom row (right, up-right), the right column (down); a
// single row holds its right neighbours only.
std::vector<Pair> ExpectedLayout(int32_t width, int32_t height) {
    // Pixels are numbered row by row: in an image 3 wide, row 1 and column 2 give pixel 5.
    auto at = [width](int32_t row, int32_t column) { return row * width + column; };
    std::vector<Pair> pairs;
    // A single row is top and bottom at once, so without this early return the runs below would
    // add neighbours in rows 1 and -1, which do not exist.
    if (height == 1) {
        for (int32_t c = 0; c + 1 < width; ++c) pairs.emplace_back(at(0, c), at(0, c + 1));
        return pairs;
    }
    // A pixel stores four of its eight neighbours here, and the rest are stored from the other
    // side: a down-left neighbour, for example, holds the pair as its own up-right one. With two
    // rows this loop yields nothing.
    for (int32_t r = 1; r + 1 < height; ++r) {
        for (int32_t c = 0; c + 1 < width; ++c) {
            pairs.emplace_back(at(r, c), at(r, c + 1));
            pairs.emplace_back(at(r, c), at(r + 1, c));
            pairs.emplace_back(at(r, c), at(r + 1, c + 1));
            pairs.emplace_back(at(r, c), at(r - 1, c + 1));
        }
    }
    for (int32_t c = 0; c + 1 < width; ++c) {
        pairs.emplace_back(at(0, c), at(0, c + 1));
        pairs.emplace_back(at(0, c), at(1, c));
        pairs.emplace_back(at(0, c), at(1, c + 1));
    }
    int32_t bottom = height - 1;
    // Nothing lies below the last row, but its up-right pairs are still needed, since the row
    // above does not store its down-left neighbours.
    for (int32_t c = 0; c + 1 < width; ++c) {
        pairs.emplace_back(at(bottom, c), at(bottom, c + 1));
        pairs.emplace_back(at(bottom, c), at(bottom - 1, c + 1));
    }
    // The runs above stop before the last column, so its vertical pairs are added here. For two or
    // more rows the total is (width - 1) * (4 * height - 3) + height - 1, which is 11 for 3 x 2
    // and 20 for 3 x 3.
    for (int32_t r = 0; r + 1 < height; ++r)
        pairs.emplace_back(at(r, width - 1), at(r + 1, width - 1));
    return pairs;
}

// A gray segmenter whose graph has been built from `intensities`, row by row.
std::unique_ptr<KeloSegmentGray> GrayGraph(int32_t width, int32_t height,
                                           const std::vector<int>& intensities) {
    // The list needs at least width * height values from 0 to 255, as each one is narrowed to a
    // byte.
    ImageGray source(width, height);
    for (int32_t i = 0; i < width * height; ++i)
        source.data[i] = static_cast<uint8_t>(intensities[i]);
    auto segment = std::make_unique<KeloSegmentGray>(width, height, false, false);
    segment->LoadPlanes(source);
    Poison(segment.get(), -7);
    segment->BuildGraph();
    return segment;
}

std::unique_ptr<KeloSegmentRgb> ColourGraph(const ImageRgb& source) {
    auto segment = std::make_unique<KeloSegmentRgb>(source.width, source.height, false, false);
    segment->LoadPlanes(source);
    Poison(segment.get(), -7);
    segment->BuildGraph();
    return segment;
}

TEST(GridGraph, SmallImagesHoldTheirPairsInSlotOrder) {
    struct Case {
        int32_t width;
        int32_t height;
        std::vector<Pair> pairs;
    };
    // For 3 x 2 there is no interior row: slots 0 to 5 come from the top row, 6 to 9 from the
    // bottom row, and slot 10 is the right column pair (2, 5).
    const Case cases[] = {
        {3,
         2,
         {{0, 1}, {0, 3}, {0, 4}, {1, 2}, {1, 4}, {1, 5}, {3, 4}, {3, 1}, {4, 5}, {4, 2}, {2, 5}}},
        {3, 3, {{3, 4}, {3, 6}, {3, 7}, {3, 1}, {4, 5}, {4, 7}, {4, 8}, {4, 2}, {0, 1}, {0, 3},
                {0, 4}, {1, 2}, {1, 4}, {1, 5}, {6, 7}, {6, 4}, {7, 8}, {7, 5}, {2, 5}, {5, 8}}},
        {2, 2, {{0, 1}, {0, 2}, {0, 3}, {2, 3}, {2, 1}, {1, 3}}},
        {1, 4, {{0, 1}, {1, 2}, {2, 3}}},
        {1, 2, {{0, 1}}},
        {5, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {2, 1, {{0, 1}}},
        {1, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        std::vector<int> flat(c.width * c.height, 0);
        EXPECT_EQ(PairsOf(*GrayGraph(c.width, c.height, flat)), c.pairs);
        ImageRgb black(c.width, c.height);
        EXPECT_EQ(PairsOf(*ColourGraph(black)), c.pairs);
        // Ties the generated layout to the literal pairs, so that the tests on larger sizes can
        // rely on it.
        EXPECT_EQ(ExpectedLayout(c.width, c.height), c.pairs);
    }
}

TEST(GridGraph, GrayWeightIsTheAbsoluteIntensityDifference) {
    // Slot 4 shows both rules at once: the pair is (2, 1), with the larger index first, and its
    // weight is |20 - 10| = 10.
    auto segment = GrayGraph(2, 2, {0, 10, 20, 35});
    const std::vector<Edge> expected = {{10.0f, 0, 1}, {20.0f, 0, 2}, {35.0f, 0, 3},
                                        {15.0f, 2, 3}, {10.0f, 2, 1}, {25.0f, 1, 3}};
    EXPECT_TRUE(SameBytes(EdgesOf(*segment), expected));

    auto flat = GrayGraph(4, 3, std::vector<int>(12, 200));
    for (const Edge& edge : EdgesOf(*flat)) EXPECT_EQ(edge.w, 0.0f);
}

// One edge between two colour pixels: a 1 x 2 image, `upper` above `lower`. The planes are set
// directly, so smoothed (fractional) values can be given.
float ColourWeight(const float (&upper)[3], const float (&lower)[3]) {
    // One column has no right or diagonal neighbours, so the vertical pair (0, 1) is the only
    // edge.
    KeloSegmentRgb segment(1, 2, false, false);
    ImageFloat* planes[3] = {segment.planes[0].get(), segment.planes[1].get(),
                             segment.planes[2].get()};
    for (int channel = 0; channel < 3; ++channel) {
        planes[channel]->rows[0][0] = upper[channel];
        planes[channel]->rows[1][0] = lower[channel];
    }
    segment.BuildGraph();
    // A function that returns a value cannot use the ASSERT macros, so these checks record a
    // failure and carry on.
    EXPECT_EQ(segment.edgeCount, 1);
    EXPECT_EQ(segment.edges[0].a, 0);
    EXPECT_EQ(segment.edges[0].b, 1);
    return segment.edges[0].w;
}

TEST(GridGraph, ColourWeightIsTheFloatRootOfTheFloatSumOfSquares) {
    struct Case {
        float upper[3];
        float lower[3];
        float w;
    };
    // The first case differs by 3, 4 and 0, so the sum is 9 + 16 = 25 and the root 5. White
    // against black sums to 3 * 65025 = 195075, whose root is the largest weight that byte samples
    // can give.
    const Case cases[] = {
        {{10, 20, 30}, {13, 24, 30}, 5.0f},
        {{0, 0, 0}, {1, 1, 1}, 1.7320507764816284f},
        {{255, 255, 255}, {0, 0, 0}, 441.6729431152344f},
        {{7, 7, 7}, {7, 7, 7}, 0.0f},
        // The sum rounded to float before the root: without it, 84.6073837.
        {{9.95897007f, 43.3067589f, 223.926331f},
         {69.6277466f, 15.1070156f, 170.98465f},
         84.6073914f},
        // The differences and squares in double: in float arithmetic, 309.403015.
        {{211.879837f, 225.310806f, 8.4963131f}, {0, 0, 0}, 309.402985f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "weight " << c.w);
        EXPECT_EQ(ColourWeight(c.upper, c.lower), c.w);
        EXPECT_EQ(ColourWeight(c.lower, c.upper), c.w);
    }
}

TEST(GridGraph, SwappingColourChannelsKeepsEveryWeight) {
    ImageRgb source(13, 9);
    FillRandomBytes(&source, 21);
    std::vector<Edge> original = EdgesOf(*ColourGraph(source));
    // These are the five orders other than the unchanged one. Byte samples give whole squares with
    // a sum of at most 195075, which float and double hold exactly, so the order of addition
    // cannot alter the rounding. Fractional samples would not guarantee that.
    const int orders[][3] = {{0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
        ImageRgb swapped(13, 9);
        for (int32_t i = 0; i < 13 * 9; ++i) {
            for (int channel = 0; channel < 3; ++channel) {
                swapped.data[3 * i + channel] = source.data[3 * i + order[channel]];
            }
        }
        EXPECT_TRUE(SameBytes(EdgesOf(*ColourGraph(swapped)), original));
    }
}

TEST(GridGraph, SegmentersStartWithAnEmptyHistogramOfTheirBinCount) {
    struct Size {
        int32_t width;
        int32_t height;
    };
    for (Size size : {Size{1, 1}, Size{3, 2}, Size{1, 7}, Size{7, 1}, Size{64, 3}}) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        KeloSegmentGray gray(size.width, size.height, true, false);
        KeloSegmentRgb colour(size.width, size.height, false, true);
        // A weight of 255 goes to bin 255000, inside this range. The largest colour weight, about
        // 441.67294, rounds to bin 441673, which is the last index of a histogram of 441674 bins.
        // Neither count depends on the image size.
        EXPECT_EQ(gray.binCount, 255002);
        EXPECT_EQ(colour.binCount, 441674);
        EXPECT_TRUE(std::all_of(gray.histogram, gray.histogram + gray.binCount,
                                [](int32_t bin) { return bin == 0; }));
        EXPECT_TRUE(std::all_of(colour.histogram, colour.histogram + colour.binCount,
                                [](int32_t bin) { return bin == 0; }));
        EXPECT_EQ(gray.forest.componentCount, size.width * size.height);
        EXPECT_EQ(colour.forest.componentCount, size.width * size.height);
    }
}

TEST(GridGraph, LoadPlanesCopiesEverySampleIntoItsPlane) {
    const int32_t width = 11;
    const int32_t height = 6;
    ImageRgb colourSource(width, height);
    FillRandomBytes(&colourSource, 8);
    ImageGray graySource(width, height);
    FillRandomBytes(&graySource, 9);
    ThreadCount threads(4);
    KeloSegmentRgb colour(width, height, false, false);
    colour.LoadPlanes(colourSource);
    KeloSegmentGray gray(width, height, false, false);
    gray.LoadPlanes(graySource);
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            // Colour sources interleave three bytes per pixel, while each plane holds a single
            // channel, so pixel c starts at byte 3 * c of its row.
            const uint8_t* pixel = colourSource.rows[r] + 3 * c;
            EXPECT_EQ(colour.planes[0]->rows[r][c], static_cast<float>(pixel[0]));
            EXPECT_EQ(colour.planes[1]->rows[r][c], static_cast<float>(pixel[1]));
            EXPECT_EQ(colour.planes[2]->rows[r][c], static_cast<float>(pixel[2]));
            EXPECT_EQ(gray.planes[0]->rows[r][c], static_cast<float>(graySource.rows[r][c]));
        }
    }
}

// Every unordered pair of 8-connected neighbours, each once.
std::set<Pair> NeighbourPairs(int32_t width, int32_t height) {
    // Built from the eight offsets around each pixel and not from runs, so it does not share the
    // reasoning of ExpectedLayout that it is used to check.
    std::set<Pair> pairs;
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            for (int32_t dr = -1; dr <= 1; ++dr) {
                for (int32_t dc = -1; dc <= 1; ++dc) {
                    int32_t nr = r + dr;
                    int32_t nc = c + dc;
                    if ((dr == 0 && dc == 0) || nr < 0 || nr >= height || nc < 0 || nc >= width) {
                        continue;
                    }
                    int32_t p = r * width + c;
                    int32_t q = nr * width + nc;
                    // Each pair is met twice, once from either end, and putting the smaller index
                    // first makes both visits the same entry. In a 2 x 2 image 12 visits leave 6
                    // pairs.
                    pairs.emplace(std::min(p, q), std::max(p, q));
                }
            }
        }
    }
    return pairs;
}

struct GraphSize {
    int32_t width;
    int32_t height;
};

// Sizes with one or two rows, or with a single column, leave some runs of the layout empty; three
// rows leave exactly one interior row.
const GraphSize kGraphSizes[] = {{23, 17}, {2, 9}, {9, 2}, {1, 6}, {6, 1}, {40, 3}, {3, 40}};

// On noise with fractional (smoothed-like) values, every slot holds the pair of the layout, each
// neighbour pair occurs once, and each weight is the segmenter's weight of its own two pixels.
TEST(GridGraph, EverySlotHoldsItsLayoutPairAndThatPairsWeight) {
    for (GraphSize size : kGraphSizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        const int32_t pixels = size.width * size.height;
        std::vector<Pair> layout = ExpectedLayout(size.width, size.height);
        std::set<Pair> unordered;
        for (Pair pair : layout)
            unordered.emplace(std::min(pair.first, pair.second), std::max(pair.first, pair.second));
        // A pair listed twice, even the other way round, would make the set smaller than the
        // layout. The next check then rules out missing pairs and pairs that are not neighbours.
        EXPECT_EQ(unordered.size(), layout.size());
        EXPECT_EQ(unordered, NeighbourPairs(size.width, size.height));

        std::mt19937 random(static_cast<uint32_t>(pixels));
        std::uniform_real_distribution<float> value(0.0f, 255.0f);
        KeloSegmentGray gray(size.width, size.height, false, false);
        KeloSegmentRgb colour(size.width, size.height, false, false);
        float* channels[3] = {colour.planes[0]->data, colour.planes[1]->data,
                              colour.planes[2]->data};
        // The planes are filled by flat pixel number, the same numbering that the layout pairs use
        // to look samples up below.
        for (int32_t i = 0; i < pixels; ++i) {
            gray.planes[0]->data[i] = value(random);
            for (float* channel : channels) channel[i] = value(random);
        }
        Poison(&gray, -3);
        Poison(&colour, -3);
        gray.BuildGraph();
        colour.BuildGraph();
        // The loop below indexes the layout by slot, so a differing count must end the test here.
        ASSERT_EQ(gray.edgeCount, static_cast<int32_t>(layout.size()));
        ASSERT_EQ(colour.edgeCount, static_cast<int32_t>(layout.size()));
        EXPECT_EQ(PairsOf(gray), layout);
        EXPECT_EQ(PairsOf(colour), layout);

        for (int32_t i = 0; i < gray.edgeCount; ++i) {
            const float* plane = gray.planes[0]->data;
            // Both samples are widened before the subtraction, so rounding to float happens once,
            // at the end.
            double x = plane[layout[i].first];
            double y = plane[layout[i].second];
            ASSERT_EQ(gray.edges[i].w, static_cast<float>(std::fabs(x - y))) << "slot " << i;

            double squares = 0.0;
            for (const float* channel : channels) {
                double d =
                    static_cast<double>(channel[layout[i].first]) - channel[layout[i].second];
                squares += d * d;
            }
            // The order of the conversions matters: the sum is narrowed to float, the root is
            // taken in double, and the result is narrowed again. Without the inner cast the last
            // digits can change, as in the ColourWeight case of 84.6073914 against 84.6073837.
            float root =
                static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(squares))));
            ASSERT_EQ(colour.edges[i].w, root) << "slot " << i;
        }
    }
}

TEST(GridGraph, EdgeArrayIsTheSameForAnyThreadCount) {
    for (GraphSize size : kGraphSizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        ImageRgb colourSource(size.width, size.height);
        FillRandomBytes(&colourSource, 5);
        ImageGray graySource(size.width, size.height);
        FillRandomBytes(&graySource, 6);
        // Each call makes new segmenters, so nothing carries over from an earlier thread count.
        // The marker differs between the reference and the other runs, because a slot that both
        // left unwritten would otherwise compare equal.
        auto build = [&](int threads, int32_t marker, std::vector<Edge>* gray,
                         std::vector<Edge>* colour) {
            ThreadCount count(threads);
            KeloSegmentGray graySegment(size.width, size.height, false, false);
            graySegment.LoadPlanes(graySource);
            Poison(&graySegment, marker);
            graySegment.BuildGraph();
            *gray = EdgesOf(graySegment);
            KeloSegmentRgb colourSegment(size.width, size.height, false, false);
            colourSegment.LoadPlanes(colourSource);
            Poison(&colourSegment, marker);
            colourSegment.BuildGraph();
            *colour = EdgesOf(colourSegment);
        };
        std::vector<Edge> gray;
        std::vector<Edge> colour;
        // The build with one thread is the reference for all larger counts.
        build(1, -1, &gray, &colour);
        // An odd count, and more threads than most of these images have rows.
        for (int threads : {3, 7, 16}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            std::vector<Edge> grayMany;
            std::vector<Edge> colourMany;
            build(threads, -2, &grayMany, &colourMany);
            // Equal bytes mean the same edge in the same slot. The same edges in another
            // arrangement would not do, as the counting sorts would then order equal bins
            // differently.
            EXPECT_TRUE(SameBytes(grayMany, gray));
            EXPECT_TRUE(SameBytes(colourMany, colour));
        }
    }
}

}  // namespace
}  // namespace tarvel
