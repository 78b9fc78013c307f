#include "engine/kelo_segment.h"

#include <omp.h>

#include <algorithm>
#include <new>

#include "engine/edge_sort.h"
#include "image/image.h"
#include "platform/huge_pages.h"
#include "platform/memory.h"

namespace tarvel {
namespace {

// The pixel count of a width x height image. Every index and count of a run is a 32-bit signed
// integer; both counts are checked here, before the forest (the first member) allocates anything.
int32_t PixelCount(int32_t width, int32_t height) {
    int64_t pixels = static_cast<int64_t>(width) * height;
    if (width < 0 || height < 0 || pixels > INT32_MAX) throw std::bad_alloc();
    if (KeloSegment::EdgeCountFor(width, height) > INT32_MAX) throw std::bad_alloc();
    return static_cast<int32_t>(pixels);
}

}  // namespace

int64_t KeloSegment::EdgeCountFor(int32_t width, int32_t height) {
    int64_t w = width;
    int64_t h = height;
    // An empty image has no edges; a single row has only its right neighbours.
    if (w == 0 || h == 0) return 0;
    if (h == 1) return w - 1;
    return w * (4 * h - 3) - 3 * h + 2;
}

int64_t KeloSegment::EdgeArrayBytesFor(int32_t width, int32_t height) {
    return 2 * EdgeCountFor(width, height) * static_cast<int64_t>(sizeof(Edge));
}

int64_t KeloSegment::BytesFor(int32_t width, int32_t height, bool doPreprocess, bool edgeArrays) {
    int64_t pixels = static_cast<int64_t>(width) * height;
    int64_t bytes = edgeArrays ? EdgeArrayBytesFor(width, height) : 0;
    bytes += pixels * static_cast<int64_t>(sizeof(float));    // thresholds
    bytes += pixels * static_cast<int64_t>(sizeof(uint8_t));  // smallMarks
    bytes += Forest::BytesFor(pixels);
    // The smoothing scratch holds the plane transposed: `width` rows of `height` values.
    const int32_t scratchWidth = height;
    const int32_t scratchHeight = width;
    if (doPreprocess) bytes += ImageFloat::BytesFor(scratchWidth, scratchHeight);
    return bytes;
}

int32_t KeloSegment::SortChunksFor(int64_t edgeCount, int32_t binCount) {
    const int64_t bySize = edgeCount / kMinSortChunkEdges;
    const int64_t histogramBytes = binCount * static_cast<int64_t>(sizeof(int32_t));
    const int64_t byMemory = edgeCount * static_cast<int64_t>(sizeof(Edge)) / 8 / histogramBytes;
    const int64_t chunks = std::min<int64_t>({omp_get_max_threads(), bySize, byMemory});
    return chunks > 1 ? static_cast<int32_t>(chunks) : 1;
}

int64_t KeloSegment::HistogramBytesFor(int32_t width, int32_t height, int32_t binCount) {
    const int32_t chunks = SortChunksFor(EdgeCountFor(width, height), binCount);
    const int64_t histograms = chunks > 1 ? 1 + chunks : 1;
    return histograms * binCount * static_cast<int64_t>(sizeof(int32_t));
}

KeloSegment::KeloSegment(int32_t width, int32_t height, bool doPreprocess, bool doPostprocess,
                         bool edgeArrays)
    : sortPrecision(kSortPrecision),
      width(width),
      height(height),
      doPreprocess(doPreprocess),
      doPostprocess(doPostprocess),
      forest(PixelCount(width, height)) {
    edgeCount = static_cast<int32_t>(EdgeCountFor(width, height));
    try {
        if (doPreprocess) smoothScratch.reset(new ImageFloat(height, width, "smoothing scratch"));
        if (edgeArrays) AllocateEdgeArrays();
        thresholds = NewHugePageArray<float>(forest.count, "threshold array");
        smallMarks = NewHugePageArray<uint8_t>(forest.count, "small-region marks");
    } catch (...) {
        ReleaseArrays();
        throw;
    }
}

KeloSegment::~KeloSegment() { ReleaseArrays(); }

void KeloSegment::AllocateEdgeArrays() {
    if (edges == nullptr) edges = NewHugePageArray<Edge>(edgeCount, "edge array");
    if (edgesScratch == nullptr)
        edgesScratch = NewHugePageArray<Edge>(edgeCount, "edge sort scratch");
}

void KeloSegment::AllocateHistograms(int32_t bins) {
    binCount = bins;
    sortChunks = SortChunksFor(edgeCount, bins);
    histogram = NewZeroedArray<int32_t>(bins, "histogram");
    // Each chunk's counts are zeroed by the thread that counts it, before every sort.
    if (sortChunks > 1) {
        chunkCounts =
            NewArray<int32_t>(static_cast<int64_t>(sortChunks) * bins, "sort chunk histograms");
    }
}

void KeloSegment::ReleaseArrays() {
    delete[] histogram;
    delete[] chunkCounts;
    FreeHugePageBlock(thresholds);
    FreeHugePageBlock(smallMarks);
    FreeHugePageBlock(edges);
    FreeHugePageBlock(edgesScratch);
    histogram = nullptr;
    chunkCounts = nullptr;
    thresholds = nullptr;
    smallMarks = nullptr;
    edges = nullptr;
    edgesScratch = nullptr;
}

void KeloSegment::StartSegmenting() {
    if (segmented_) forest.InitForest();
    segmented_ = true;
}

// The token comes by value so that Segment owns its copy, as Run does.
void KeloSegment::Segment(float k, int32_t min,
                          std::string sort,  // NOLINT(performance-unnecessary-value-param)
                          StageSink* sink) {
    StartSegmenting();
    EdgeSort method = SelectEdgeSort(sort);
    TimeStage(sink, width, height, EdgeSortLabel(method), [&] { SortEdges(this, method); });
    TimeStage(sink, width, height, "Disjoint", [&] { MergeRegions(k); });
    if (doPostprocess) TimeStage(sink, width, height, "PostProcess", [&] { PostProcess(min); });
}

}  // namespace tarvel
