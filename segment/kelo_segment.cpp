#include "segment/kelo_segment.h"

#include <new>

#include "platform/huge_pages.h"
#include "platform/memory.h"
#include "platform/stage_report.h"
#include "segment/edge_sort.h"

namespace tarvel {

int64_t KeloSegment::EdgeCountFor(int32_t width, int32_t height) {
    int64_t w = width;
    int64_t h = height;
    // An empty image has no edges; a single row has only its right neighbours.
    if (w == 0 || h == 0) return 0;
    if (h == 1) return w - 1;
    return w * (4 * h - 3) - 3 * h + 2;
}

KeloSegment::KeloSegment(int32_t width, int32_t height, bool doPreprocess, bool doPostprocess)
    : sortPrecision(3),
      width(width),
      height(height),
      doPreprocess(doPreprocess),
      doPostprocess(doPostprocess) {
    // Every index and count of a run is a 32-bit signed integer. The pixel count is checked
    // first: it bounds both sides, so the edge count cannot overflow.
    int64_t pixels = static_cast<int64_t>(width) * height;
    if (width < 0 || height < 0 || pixels > INT32_MAX) throw std::bad_alloc();
    int64_t edgeTotal = EdgeCountFor(width, height);
    if (edgeTotal > INT32_MAX) throw std::bad_alloc();
    edgeCount = static_cast<int32_t>(edgeTotal);
    try {
        if (doPreprocess) smoothScratch.reset(new ImageFloat(height, width, "smoothing scratch"));
        edges = NewHugePageArray<Edge>(edgeCount, "edge array");
        edgesScratch = NewHugePageArray<Edge>(edgeCount, "edge sort scratch");
        thresholds = NewHugePageArray<float>(pixels, "threshold array");
        elements = NewHugePageArray<SetElement>(pixels, "disjoint-set forest");
    } catch (...) {
        ReleaseArrays();
        throw;
    }
    componentCount = static_cast<int32_t>(pixels);
    InitForest();
}

KeloSegment::~KeloSegment() { ReleaseArrays(); }

void KeloSegment::ReleaseArrays() {
    delete[] histogram;
    FreeHugePageBlock(thresholds);
    FreeHugePageBlock(elements);
    FreeHugePageBlock(edges);
    FreeHugePageBlock(edgesScratch);
    histogram = nullptr;
    thresholds = nullptr;
    elements = nullptr;
    edges = nullptr;
    edgesScratch = nullptr;
}

// The token comes by value so that Segment owns its copy, as Run does.
void KeloSegment::Segment(ImageRgb* out, float k, int32_t min,
                          std::string sort) {  // NOLINT(performance-unnecessary-value-param)
    EdgeSort method = SelectEdgeSort(sort);
    TimeStage(width, height, EdgeSortLabel(method), [&] { SortEdges(this, method); });
    TimeStage(width, height, " Disjoint ", [&] { MergeRegions(k); });
    if (doPostprocess) TimeStage(width, height, " PostProcess ", [&] { PostProcess(min); });
    ColorRegions(out);
}

}  // namespace tarvel
