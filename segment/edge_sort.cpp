#include "segment/edge_sort.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/prefetch.h"
#include "segment/edge_bins.h"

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

// Bins are computed a block at a time into a small array on the stack, so that the conversion
// runs vectorised and the passes can read the bins of edges still to come. 2 KiB of bins stay
// in the first-level cache beside the data they index.
constexpr int32_t kBinBlock = 512;

// The placement pass writes every edge to a slot far from the last one: a cache miss per edge.
// It asks for the destination slot kSlotDistance edges ahead (the bin's end as it stands then,
// at most a few slots off by the time the edge is placed) and for the histogram counter twice as
// far ahead, so the counter is at hand when the slot's address is read from it.
constexpr int32_t kSlotDistance = 16;

// Both counting sorts: one counting pass, prefix sums from bin 1 on, and one placement pass in
// ascending array order that decrements a bin's end before copying, so every bin is filled from
// its end and its edges come out in reverse array order. The histogram is left holding each
// bin's first slot. A bin is (int32_t)(w * scale + offset) in double.
void CountingSort(KeloSegment* segment, double offset) {
    const double scale = CountingScale(segment->sortPrecision);
    int32_t* histogram = segment->histogram;
    const Edge* edges = segment->edges;
    Edge* scratch = segment->edgesScratch;
    const int32_t count = segment->edgeCount;
    int32_t bins[kBinBlock + 2 * kSlotDistance];

    for (int32_t start = 0; start < count; start += kBinBlock) {
        int32_t block = std::min(kBinBlock, count - start);
        ComputeBins(edges + start, block, scale, offset, bins);
        for (int32_t j = 0; j < block; ++j) histogram[bins[j]]++;
    }
    for (int32_t j = 1; j < segment->binCount; ++j) histogram[j] += histogram[j - 1];

    for (int32_t start = 0; start < count; start += kBinBlock) {
        int32_t block = std::min(kBinBlock, count - start);
        // The bins of the next 2 * kSlotDistance edges too, for the requests ahead.
        int32_t known = std::min(kBinBlock + 2 * kSlotDistance, count - start);
        ComputeBins(edges + start, known, scale, offset, bins);
        for (int32_t j = 0; j < block; ++j) {
            if (j + 2 * kSlotDistance < known) {
                PrefetchLine(&histogram[bins[j + 2 * kSlotDistance]]);
            }
            if (j + kSlotDistance < known) {
                PrefetchLine(&scratch[histogram[bins[j + kSlotDistance]] - 1]);
            }
            scratch[--histogram[bins[j]]] = edges[start + j];
        }
    }
    std::swap(segment->edges, segment->edgesScratch);
}

}  // namespace

// The bin is computed from the weight widened to double, times the scale, in double, never
// rounded to float: the single-precision 2.3 (2.2999999523...) lands in bin 2299 when truncated.
void KeloSegment::CountingSort_round() { CountingSort(this, 0.5); }

void KeloSegment::CountingSort_floor() { CountingSort(this, 0.0); }

}  // namespace tarvel
