#include "segment/edge_sort.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvel {

EdgeSort SelectEdgeSort(const std::string& token) {
    if (token == "s") return EdgeSort::Comparison;
    if (token == "csr") return EdgeSort::CountingRound;
    return EdgeSort::CountingFloor;
}

const char* EdgeSortLabel(EdgeSort method) {
    switch (method) {
        case EdgeSort::Comparison:
            return " std::sort ";
        case EdgeSort::CountingRound:
            return " CountingSort_round ";
        case EdgeSort::CountingFloor:
            break;
    }
    return " CountingSort_floor ";
}

void SortEdges(KeloSegment* segment, EdgeSort method) {
    switch (method) {
        case EdgeSort::Comparison:
            std::sort(segment->edges, segment->edges + segment->edgeCount,
                      [](const Edge& x, const Edge& y) { return x.w < y.w; });
            return;
        case EdgeSort::CountingRound:
            segment->CountingSort_round();
            return;
        case EdgeSort::CountingFloor:
            segment->CountingSort_floor();
            return;
    }
}

namespace {

// The counting-sort scale, 10 to the power `precision`: truncated to an integer in double, then
// held as a float.
float CountingScale(int32_t precision) {
    return static_cast<float>(static_cast<int32_t>(std::pow(10.0, precision)));
}

// Both counting sorts: one counting pass, prefix sums from bin 1 on, and one placement pass in
// ascending array order that decrements a bin's end before copying, so every bin is filled from
// its end and its edges come out in reverse array order. The histogram is left holding each
// bin's first slot. `binOf` maps a weight to its bin.
template <typename BinOf>
void CountingSort(KeloSegment* segment, BinOf binOf) {
    int32_t* histogram = segment->histogram;
    const Edge* edges = segment->edges;
    for (int32_t i = 0; i < segment->edgeCount; ++i) histogram[binOf(edges[i].w)]++;
    for (int32_t j = 1; j < segment->binCount; ++j) histogram[j] += histogram[j - 1];
    for (int32_t i = 0; i < segment->edgeCount; ++i) {
        segment->edgesScratch[--histogram[binOf(edges[i].w)]] = edges[i];
    }
    std::swap(segment->edges, segment->edgesScratch);
}

}  // namespace

// The bin is computed from the weight widened to double, times the scale, in double, never
// rounded to float: the single-precision 2.3 (2.2999999523...) lands in bin 2299 when truncated.
void KeloSegment::CountingSort_round() {
    double scale = CountingScale(sortPrecision);
    CountingSort(this, [scale](float w) {
        return static_cast<int32_t>(static_cast<double>(w) * scale + 0.5);
    });
}

void KeloSegment::CountingSort_floor() {
    double scale = CountingScale(sortPrecision);
    CountingSort(this,
                 [scale](float w) { return static_cast<int32_t>(static_cast<double>(w) * scale); });
}

}  // namespace tarvel
