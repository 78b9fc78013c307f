/*
 * Checks the edge sorts of the segmenters in two ways: through Segment, which picks a sort from a
 * token, and by calling the two counting sorts directly through member pointers. Tests with chosen
 * weights store them by SetWeights in a one-row image, run a sort and read the new order back from
 * the a field of the edges. BinOf and CountingSortOrder are a plain model of the counting sorts,
 * against which larger random inputs are compared. A counting sort exchanges edges with
 * edgesScratch and leaves values in the histogram, so inputs are copied before it runs and each
 * run gets a new segmenter.
 */
#include "engine/edge_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/whole/kelo_segment_planes.h"
#include "render/root_colours.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

using CountingSortMethod = void (KeloSegment::*)();

struct CountingSortCase {
    const char* name;
    // A member pointer lets one test body run both counting sorts directly, without the token that
    // Segment takes.
    CountingSortMethod sort;
    // Handed to BinOf as the rounding of the model, so it must match the sort in the same row or
    // the expected order is built from the wrong bins.
    bool roundsUp;
};

const CountingSortCase kCountingSorts[] = {
    {"CountingSort_round", &KeloSegment::CountingSort_round, true},
    {"CountingSort_floor", &KeloSegment::CountingSort_floor, false},
};

// A one-row gray or colour segmenter whose edge array holds exactly `count` records. The
// segmenters have no virtual destructor, so each is owned by its own type.
class SegmenterWithEdges {
  public:
    // A single row of n pixels has n - 1 edges, hence count + 1 columns; a count of 0 gives one
    // pixel without edges. Exactly one of the two pointers is set, and get() depends on that.
    SegmenterWithEdges(int32_t count, bool isRgb) {
        if (isRgb) {
            rgb_ = std::make_unique<KeloSegmentRgb>(count + 1, 1, false, false);
        } else {
            gray_ = std::make_unique<KeloSegmentGray>(count + 1, 1, false, false);
        }
    }
    // The cast gives both branches the common base type, because the conditional operator cannot
    // unify two sibling pointer types by itself.
    KeloSegment* get() const { return rgb_ ? static_cast<KeloSegment*>(rgb_.get()) : gray_.get(); }
    KeloSegment* operator->() const { return get(); }
    KeloSegment& operator*() const { return *get(); }

  private:
    std::unique_ptr<KeloSegmentGray> gray_;
    std::unique_ptr<KeloSegmentRgb> rgb_;
};

// Stores `weights` as the edges (i, i + 1), so that `a` names an edge's original position.
void SetWeights(KeloSegment* segment, const std::vector<float>& weights) {
    // Keeps the loop inside both arrays. A failed ASSERT returns from this helper only, so the
    // calling test still goes on.
    ASSERT_EQ(segment->edgeCount, static_cast<int32_t>(weights.size()));
    for (int32_t i = 0; i < segment->edgeCount; ++i) {
        segment->edges[i] = Edge{weights[i], i, i + 1};
    }
}

std::vector<int32_t> OriginsInArrayOrder(const KeloSegment& segment) {
    std::vector<int32_t> origins;
    for (int32_t i = 0; i < segment.edgeCount; ++i) origins.push_back(segment.edges[i].a);
    return origins;
}

// The counting-sort bin of a weight: w * 1000 (+ 0.5), exact in double, truncated.
int64_t BinOf(float w, bool roundsUp) {
    // Widening comes before the multiplication, as a float product could round into the next bin.
    // For 2.3f the double product is about 2299.99995: truncated it gives 2299, with 0.5 added it
    // gives 2300. Weights are not negative, so truncation equals floor.
    return static_cast<int64_t>(static_cast<double>(w) * 1000.0 + (roundsUp ? 0.5 : 0.0));
}

// What a counting sort must produce: ascending bins, and within a bin the reverse of the array
// order.
std::vector<Edge> CountingSortOrder(std::vector<Edge> edges, bool roundsUp) {
    // Reversing first and then sorting stably leaves equal bins in reverse order. Edges 0, 1, 2
    // with bins 1, 1, 0 become 2, 1, 0 with bins 0, 1, 1, and the stable sort keeps them so.
    std::reverse(edges.begin(), edges.end());
    std::stable_sort(edges.begin(), edges.end(), [roundsUp](const Edge& x, const Edge& y) {
        return BinOf(x.w, roundsUp) < BinOf(y.w, roundsUp);
    });
    return edges;
}

TEST(EdgeSort, TokenSelectsTheSortByExactComparison) {
    struct Case {
        // Not a C string, because two cases end in a null byte that belongs to the token:
        // std::string("s\0", 2) has length 2 and must not be read as s.
        std::string token;
        const char* label;
        std::vector<int32_t> origins;
    };
    // Weights 0, 2^-10, 2^-11: the comparison sort orders them strictly, the rounding sort puts
    // 2^-10 alone into bin 1, the truncating sort finds all three in bin 0 and reverses them.
    const std::vector<int32_t> floorOrder = {2, 1, 0};
    const Case cases[] = {
        {"s", "std::sort", {0, 2, 1}},
        {"csr", "CountingSort_round", {2, 0, 1}},
        {"csf", "CountingSort_floor", floorOrder},
        {"S", "CountingSort_floor", floorOrder},
        {"s ", "CountingSort_floor", floorOrder},
        {" s", "CountingSort_floor", floorOrder},
        {"ss", "CountingSort_floor", floorOrder},
        {std::string("s\0", 2), "CountingSort_floor", floorOrder},
        {"", "CountingSort_floor", floorOrder},
        {"CSR", "CountingSort_floor", floorOrder},
        {"cs", "CountingSort_floor", floorOrder},
        {"csr ", "CountingSort_floor", floorOrder},
        {"csrx", "CountingSort_floor", floorOrder},
        {std::string("csr\0", 4), "CountingSort_floor", floorOrder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("token \"" + c.token + "\" of length " + std::to_string(c.token.size()));
        KeloSegmentGray segment(4, 1, false, false);
        // Times 1000 the last two weights are about 0.977 and 0.488. Adding 0.5 gives bins 0, 1, 0
        // and the order 2, 0, 1, so this one input tells all three sorts apart.
        SetWeights(&segment, {0.0f, std::ldexp(1.0f, -10), std::ldexp(1.0f, -11)});
        ReportCapture capture;
        segment.Segment(1.0f, 0, c.token, capture.Sink());
        std::vector<std::string> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(IsReportLine(lines[0], 4, 1, c.label)) << lines[0];
        EXPECT_TRUE(IsReportLine(lines[1], 4, 1, "Disjoint")) << lines[1];
        // The label only says which sort was reported; the order shows which one ran. Segment
        // leaves the edge array sorted, so it can still be read here.
        EXPECT_EQ(OriginsInArrayOrder(segment), c.origins);
    }
}

// The bin of one weight, read back from the histogram that a sort leaves behind: with a second
// edge of weight 0, bin j ends up holding 1 for 1 <= j <= bin and 2 above it.
int64_t BinAfterSort(float w, bool isRgb, CountingSortMethod sort) {
    SegmenterWithEdges segment(2, isRgb);
    SetWeights(segment.get(), {0.0f, w});
    (segment.get()->*sort)();
    const int32_t* histogram = segment->histogram;
    // For 2.3f the truncating sort leaves 1 in bins 1 to 2299 and 2 from bin 2300 on, so the scan
    // stops at 2299. If both edges fall into bin 0, bin 1 already holds 2 and the result is 0.
    int64_t bin = 0;
    while (bin + 1 < segment->binCount && histogram[bin + 1] == 1) ++bin;
    EXPECT_EQ(histogram[0], 0);
    // Without this pass, a stray value that ends the scan early would be taken for a valid bin. It
    // stops at the first mismatch to avoid a message for each of many thousand bins.
    for (int64_t j = bin + 1; j < segment->binCount; ++j) {
        if (histogram[j] != 2) {
            ADD_FAILURE() << "bin " << j << " holds " << histogram[j];
            break;
        }
    }
    return bin;
}

TEST(EdgeSort, CountingSortBinsComeFromTheExactProductOfTheFloatWeight) {
    struct Case {
        float w;
        int64_t roundBin;
        int64_t floorBin;
        // False for a weight above 255, the largest difference of two gray samples, since its bin
        // would lie past the end of the gray histogram.
        bool fitsGray;
    };
    const Case cases[] = {
        {0.0f, 0, 0, true},
        {0.0625f, 63, 62, true},      // 62.5 exactly: rounding goes up
        {2.3f, 2300, 2299, true},     // 2.2999999523...: 2299.99995 in double
        {4.6f, 4600, 4599, true},     // 4.5999999046...
        {0.0005f, 1, 0, true},        // 0.50000002... just above one half
        {0.1f, 100, 100, true},       // 0.10000000149...
        {1.0001f, 1000, 1000, true},  // 1000.1000166
        {1.0002f, 1000, 1000, true},  // 1000.1999139
        {255.0f, 255000, 255000, true},
        {441.6729431152344f, 441673, 441672, false},  // the largest colour weight
    };
    for (const Case& c : cases) {
        for (bool isRgb : {false, true}) {
            if (!isRgb && !c.fitsGray) continue;
            SCOPED_TRACE(testing::Message() << "weight " << c.w << (isRgb ? " colour" : " gray"));
            EXPECT_EQ(BinAfterSort(c.w, isRgb, &KeloSegment::CountingSort_round), c.roundBin);
            EXPECT_EQ(BinAfterSort(c.w, isRgb, &KeloSegment::CountingSort_floor), c.floorBin);
        }
    }
}

TEST(EdgeSort, CountingSortsReverseTheArrayOrderWithinABin) {
    struct Case {
        std::vector<float> weights;
        std::vector<int32_t> origins;
    };
    // In the last case the edges 1 and 3 of weight 0.5 come first as 3, 1, then the edges of
    // weight 3 follow as 4, 2, 0. Both sorts find the same bins for these weights, so they share
    // the expected orders.
    const Case cases[] = {
        {{1.0f, 1.0f, 0.0f}, {2, 1, 0}},
        {{1.0001f, 1.0002f}, {1, 0}},  // one bin, so not ordered by weight
        {{3.0f, 0.5f, 3.0f, 0.5f, 3.0f}, {3, 1, 4, 2, 0}},
    };
    for (const CountingSortCase& sort : kCountingSorts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << sort.name << ", " << c.weights.size() << " edges");
            SegmenterWithEdges segment(static_cast<int32_t>(c.weights.size()), false);
            SetWeights(segment.get(), c.weights);
            (segment.get()->*sort.sort)();
            EXPECT_EQ(OriginsInArrayOrder(*segment), c.origins);
        }
    }
}

// Whole-number weights, as an unsmoothed gray image gives: both sorts agree, bin j of the
// histogram ends up holding the number of edges in lower bins, and the former edge array, now
// the scratch buffer, still holds the graph order.
TEST(EdgeSort, CountingSortLeavesBinStartsInTheHistogramAndTheInputInScratch) {
    // At most 256 different weights are possible, so some bins must hold several edges.
    const int32_t count = 500;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> intensity(0, 255);
    std::vector<float> weights;
    for (int32_t i = 0; i < count; ++i) weights.push_back(static_cast<float>(intensity(random)));

    for (const CountingSortCase& sort : kCountingSorts) {
        SCOPED_TRACE(sort.name);
        SegmenterWithEdges segment(count, false);
        SetWeights(segment.get(), weights);
        std::vector<Edge> input = EdgesOf(*segment);
        Edge* inputBuffer = segment->edges;
        Edge* scratchBuffer = segment->edgesScratch;

        (segment.get()->*sort.sort)();

        // The sorted records are in the former scratch buffer and the pointers are exchanged, so a
        // pointer taken from edges before the sort refers to the unsorted records afterwards.
        EXPECT_EQ(segment->edges, scratchBuffer);
        EXPECT_EQ(segment->edgesScratch, inputBuffer);
        EXPECT_TRUE(SameBytes(
            std::vector<Edge>(segment->edgesScratch, segment->edgesScratch + count), input));
        EXPECT_TRUE(SameBytes(EdgesOf(*segment), CountingSortOrder(input, false)));

        std::vector<int32_t> perBin(segment->binCount, 0);
        for (float w : weights) perBin[static_cast<int32_t>(w) * 1000]++;
        std::vector<int32_t> lower(segment->binCount, 0);
        // The sum leaves out bin j itself. With 3 edges in bin 0 and 2 in bin 1000, lower is 3
        // from bin 1 to bin 1000 and 5 above. It is also the slot where the first edge of bin j
        // stands.
        for (int32_t j = 1; j < segment->binCount; ++j) lower[j] = lower[j - 1] + perBin[j - 1];
        EXPECT_TRUE(std::equal(lower.begin(), lower.end(), segment->histogram));
    }
}

// Weights on and next to bin borders and half-bin points across the colour range.
std::vector<float> BorderWeights(int32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> thousandth(0, 441672);
    // Kinds 4 and 5 reach the default branch and keep the border value itself.
    std::uniform_int_distribution<int> kind(0, 5);
    std::vector<float> weights;
    while (static_cast<int32_t>(weights.size()) < count) {
        float w = static_cast<float>(thousandth(random) / 1000.0);
        switch (kind(random)) {
            case 0:
                w = std::nextafter(w, 0.0f);
                break;
            case 1:
                w = std::nextafter(w, 1000.0f);
                break;
            case 2:
                // A second draw replaces w by a half-bin point: 62 gives 0.0625, which truncates
                // to bin 62 and rounds to bin 63.
                w = static_cast<float>((thousandth(random) + 0.5) / 1000.0);
                break;
            case 3:
                w = std::floor(w);
                break;
            default:
                break;
        }
        weights.push_back(w);
    }
    return weights;
}

TEST(EdgeSort, CountingSortsOrderByBinThenReverseArrayOrder) {
    const int32_t count = 4000;
    std::vector<float> weights = BorderWeights(count, 5);
    for (const CountingSortCase& sort : kCountingSorts) {
        SCOPED_TRACE(sort.name);
        // Colour, because weights up to about 441.67 do not fit into the gray histogram.
        SegmenterWithEdges segment(count, true);
        SetWeights(segment.get(), weights);
        std::vector<Edge> input = EdgesOf(*segment);
        (segment.get()->*sort.sort)();
        EXPECT_TRUE(SameBytes(EdgesOf(*segment), CountingSortOrder(input, sort.roundsUp)));
    }
}

TEST(EdgeSort, ComparisonSortOrdersByWeightInPlaceAndTouchesNothingElse) {
    const int32_t width = 23;
    const int32_t height = 11;
    ImageGray source(width, height);
    FillRandomBytes(&source, 3);
    for (int32_t i = 0; i < width * height; ++i) source.data[i] &= 0x0f;  // many equal weights
    KeloSegmentGray segment(width, height, false, false);
    segment.LoadPlanes(source);
    segment.BuildGraph();
    std::vector<Edge> input = EdgesOf(segment);
    Edge* buffer = segment.edges;
    // No edge has a negative index, so a -1 that survives shows that the slot was not written.
    std::fill(segment.edgesScratch, segment.edgesScratch + segment.edgeCount, Edge{-1.0f, -1, -1});

    segment.Segment(100.0f, 0, "s", nullptr);

    EXPECT_EQ(segment.edges, buffer);
    std::vector<Edge> sorted = EdgesOf(segment);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const Edge& x, const Edge& y) { return x.w < y.w; }));
    // std::sort promises no order among equal weights, so both arrays are brought into one total
    // order before they are compared. This has to follow the is_sorted check, which needs the
    // order the segmenter produced.
    auto byEverything = [](const Edge& x, const Edge& y) {
        if (x.w != y.w) return x.w < y.w;
        if (x.a != y.a) return x.a < y.a;
        return x.b < y.b;
    };
    std::sort(input.begin(), input.end(), byEverything);
    std::sort(sorted.begin(), sorted.end(), byEverything);
    EXPECT_TRUE(SameBytes(sorted, input));
    for (int32_t i = 0; i < segment.edgeCount; ++i) {
        ASSERT_EQ(segment.edgesScratch[i].a, -1) << "scratch slot " << i;
    }
    EXPECT_TRUE(std::all_of(segment.histogram, segment.histogram + segment.binCount,
                            [](int32_t bin) { return bin == 0; }));
}

TEST(EdgeSort, ASinglePixelSortsNoEdgesAndIsPaintedAsRootZero) {
    struct Case {
        const char* token;
        const char* label;
    };
    const Case cases[] = {
        {"s", "std::sort"},
        {"csr", "CountingSort_round"},
        {"csf", "CountingSort_floor"},
    };
    for (const Case& c : cases) {
        for (bool isRgb : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.token << (isRgb ? " colour" : " gray"));
            SegmenterWithEdges segment(0, isRgb);
            ASSERT_EQ(segment->edgeCount, 0);
            Edge* buffer = segment->edges;
            Edge* scratch = segment->edgesScratch;
            ReportCapture capture;
            segment->Segment(500.0f, 20, c.token, capture.Sink());
            std::vector<std::string> lines = capture.Lines();
            ImageRgb out(1, 1);
            ColorRegions(segment->forest, &out);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_TRUE(IsReportLine(lines[0], 1, 1, c.label)) << lines[0];
            EXPECT_TRUE(std::all_of(segment->histogram, segment->histogram + segment->binCount,
                                    [](int32_t bin) { return bin == 0; }));
            // The counting sorts exchange the two buffers even when there is nothing to sort; the
            // comparison sort leaves them where they are.
            bool exchanged = std::string(c.token) != "s";
            EXPECT_EQ(segment->edges, exchanged ? scratch : buffer);
            EXPECT_EQ(segment->edgesScratch, exchanged ? buffer : scratch);
            EXPECT_EQ(out.data[0], 0);
            EXPECT_EQ(out.data[1], 255);
            EXPECT_EQ(out.data[2], 0);
        }
    }
}

}  // namespace
}  // namespace tarvel
