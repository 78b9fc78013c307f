/*
 * Segments an image's pixels with a union-find forest. The edges are sorted by weight, joined
 * where the weight is within both regions' thresholds, joined again where a region is too small,
 * and the roots are painted as colours. A region is known by its root's pixel index, and its size
 * and threshold are current only at that root.
 */
#include "bench/baseline/segment_baseline.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvel {
namespace {

// Walks up to the root, then points only x itself at it; the other elements on the path keep their
// parents.
int32_t Find(BaselineSegment* segment, int32_t x) {
    SetElement* elements = segment->elements.get();
    int32_t root = x;
    while (elements[root].parent != root) root = elements[root].parent;
    elements[x].parent = root;
    return root;
}

// Expects two different roots, since the same one twice would double its size. On equal ranks y
// wins and its rank rises.
void Join(BaselineSegment* segment, int32_t x, int32_t y) {
    SetElement* elements = segment->elements.get();
    if (elements[x].rank > elements[y].rank) {
        elements[y].parent = x;
        elements[x].size += elements[y].size;
    } else {
        elements[x].parent = y;
        elements[y].size += elements[x].size;
        if (elements[x].rank == elements[y].rank) elements[y].rank++;
    }
    segment->componentCount--;
}

template <typename BinOf>
void CountingSort(BaselineSegment* segment, BinOf binOf) {
    int32_t* histogram = segment->histogram.get();
    const Edge* edges = segment->edges.get();
    for (int32_t i = 0; i < segment->edgeCount; ++i) histogram[binOf(edges[i].w)]++;
    for (int32_t j = 1; j < segment->binCount; ++j) histogram[j] += histogram[j - 1];
    // Filling each bin from its end while walking forward reverses edges that share a bin: bins 2,
    // 0, 2 have end positions 1, 1, 3, and the edges land in slots 2, 0, 1. The histogram is left
    // changed, so another sort would need it zeroed first.
    for (int32_t i = 0; i < segment->edgeCount; ++i) {
        segment->edgesScratch[--histogram[binOf(edges[i].w)]] = edges[i];
    }
    std::swap(segment->edges, segment->edgesScratch);
}

}  // namespace

BaselineSegment::BaselineSegment(int32_t width, int32_t height, int32_t binCount)
    : width(width),
      height(height),
      edgeCount(static_cast<int32_t>(KeloSegment::EdgeCountFor(width, height))),
      binCount(binCount),
      edges(new Edge[edgeCount]),
      edgesScratch(new Edge[edgeCount]),
      histogram(new int32_t[binCount]()),
      thresholds(new float[static_cast<int64_t>(width) * height]),
      elements(new SetElement[static_cast<int64_t>(width) * height]) {
    InitForestBaseline(this);
}

void InitForestBaseline(BaselineSegment* segment) {
    segment->componentCount = segment->width * segment->height;
    for (int32_t i = 0; i < segment->componentCount; ++i) {
        segment->elements[i] = SetElement{0, i, 1, 0};
    }
}

void SortEdgesBaseline(BaselineSegment* segment, EdgeSort method) {
    // For a precision of 2 the scale is 100, and a weight of 1.237 goes to bin 124 when rounding
    // and to 123 when truncating.
    double scale = static_cast<float>(static_cast<int32_t>(std::pow(10.0, segment->sortPrecision)));
    switch (method) {
        case EdgeSort::Comparison:
            std::sort(segment->edges.get(), segment->edges.get() + segment->edgeCount,
                      [](const Edge& x, const Edge& y) { return x.w < y.w; });
            return;
        case EdgeSort::CountingRound:
            CountingSort(segment, [scale](float w) {
                return static_cast<int32_t>(static_cast<double>(w) * scale + 0.5);
            });
            return;
        case EdgeSort::CountingFloor:
            CountingSort(segment, [scale](float w) {
                return static_cast<int32_t>(static_cast<double>(w) * scale);
            });
            return;
    }
}

void MergeRegionsBaseline(BaselineSegment* segment, float k) {
    const int32_t pixels = segment->width * segment->height;
    for (int32_t i = 0; i < pixels; ++i) segment->thresholds[i] = k;
    for (int32_t i = 0; i < segment->edgeCount; ++i) {
        const Edge& edge = segment->edges[i];
        int32_t ra = Find(segment, edge.a);
        int32_t rb = Find(segment, edge.b);
        if (ra == rb) continue;
        if (edge.w <= segment->thresholds[ra] && edge.w <= segment->thresholds[rb]) {
            Join(segment, ra, rb);
            // Either root may have won, so it is looked up again. With k at 500, joining two
            // single pixels over weight 3 gives 3 + 500 / 2 = 253.
            int32_t root = Find(segment, ra);
            double size = segment->elements[root].size;
            segment->thresholds[root] =
                static_cast<float>(static_cast<double>(edge.w) + static_cast<double>(k) / size);
        }
    }
}

void PostProcessBaseline(BaselineSegment* segment, int32_t min) {
    for (int32_t i = 0; i < segment->edgeCount; ++i) {
        int32_t ra = Find(segment, segment->edges[i].a);
        int32_t rb = Find(segment, segment->edges[i].b);
        // Sizes are read as earlier joins left them, so two regions that have both reached min
        // stay apart.
        if (ra != rb && (segment->elements[ra].size < min || segment->elements[rb].size < min)) {
            Join(segment, ra, rb);
        }
    }
}

void ColorRegionsBaseline(BaselineSegment* segment, ImageRgb* out) {
    for (int32_t row = 0; row < segment->height; ++row) {
        uint8_t* pixel = out->rows[row];
        for (int32_t column = 0; column < segment->width; ++column, pixel += 3) {
            // Unsigned arithmetic wraps and only the root's low eight bits reach the colour: root
            // 1 gives 2, 238, 32, and so does root 257.
            uint32_t c = static_cast<uint32_t>(Find(segment, row * segment->width + column));
            pixel[0] = static_cast<uint8_t>(2u * c);
            pixel[1] = static_cast<uint8_t>(17u * (15u - c));
            pixel[2] = static_cast<uint8_t>(32u * c);
        }
    }
}

}  // namespace tarvel
