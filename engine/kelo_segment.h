// KeloSegment: the state and the stages shared by the gray and the colour segmenter.
//
// A derived segmenter fills `edges` with the grid graph of its image; Segment() then sorts the
// edges by weight, merges regions under the adaptive threshold (an edge joins two regions when
// its weight is at most the threshold of both; a region's threshold after a join is the edge's
// weight plus k divided by the region's size) and optionally absorbs regions smaller than `min`,
// leaving the regions in `forest`; the pictures and label maps are made from it in render/.
//
// Every array is allocated once, by the constructor, the counting sorts' chunk histograms
// included, except the two edge arrays where the constructor is told that the run goes through
// the tiled engine, which never builds the whole graph: BuildGraph allocates them then, should
// the whole-image path run after all. The parallel stages allocate only small scratch: each
// thread's smoothing tiles and a few bytes per chunk or block of edges. The parallel merges keep
// their surviving edges in edgesScratch, free once the edges are sorted. The arrays that the sorts
// and merges reach at random (edges, edgesScratch, thresholds, smallMarks, elements) lie on huge
// pages. Pixel indices are row * width + column, 32-bit signed, everywhere: edge endpoints, forest
// elements, thresholds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/forest.h"
#include "image/image.h"
#include "platform/stage_report.h"

namespace tarvel {

// One graph edge: the weight, then the pixel that wrote it (`a`) and its neighbour (`b`).
struct Edge {
    float w;
    int32_t a;
    int32_t b;
};

// Which engine sorts and merges a run's edges. Automatic lets UsesTiles (tiled_merge.h) decide;
// the other two force one engine, for comparisons.
enum class MergeEngine {
    Automatic,
    WholeImage,
    Tiled,
};

class KeloSegment {
  public:
    // The decimals of the counting sorts' fixed point, which the histograms' sizes follow.
    static constexpr int32_t kSortPrecision = 3;
    // The pipelined merge needs two helpers to pay: with one, the merging thread waits for it
    // about half of the time and the merge took 0.63 to 0.93 of the sequential pass's time on 8
    // megapixels; with two, 0.5, and with four to eight about 0.3 to 0.4 (make bench).
    static constexpr int32_t kMinPipelineThreads = 3;
    // The pipelined merge hands out the edges in blocks of this many: enough that waiting for a
    // block is rare, few enough that the helpers walk a recent forest.
    static constexpr int32_t kPipelineBlockEdges = 16384;
    // A chunk's histogram is zeroed and summed with the others, about as much work as counting a
    // few hundred thousand edges; below a million edges a chunk would not pay for its histogram.
    static constexpr int64_t kMinSortChunkEdges = int64_t{1} << 20;

    // Throws std::bad_alloc when an array cannot be allocated or its size represented.
    // `edgeArrays` false leaves `edges` and `edgesScratch` null, for a run of the tiled engine.
    KeloSegment(int32_t width, int32_t height, bool doPreprocess, bool doPostprocess,
                bool edgeArrays = true);
    ~KeloSegment();
    KeloSegment(const KeloSegment&) = delete;
    KeloSegment& operator=(const KeloSegment&) = delete;

    // Edges of the 8-connected grid graph of a width x height image, in 64 bits: right, down,
    // down-right and up-right neighbour pairs, or the width - 1 right pairs of a single row; 0
    // for an empty image. Requires non-negative sides whose product fits 32 bits.
    static int64_t EdgeCountFor(int32_t width, int32_t height);

    // The bytes of every array this constructor allocates for a width x height image. Requires a
    // size the constructor accepts.
    static int64_t BytesFor(int32_t width, int32_t height, bool doPreprocess,
                            bool edgeArrays = true);
    // The bytes of the two edge arrays.
    static int64_t EdgeArrayBytesFor(int32_t width, int32_t height);
    // Allocates the two edge arrays unless they are there.
    void AllocateEdgeArrays();

    // The chunks the counting sorts split `edgeCount` edges into, one histogram of `binCount`
    // bins each: one per OpenMP thread, but none smaller than kMinSortChunkEdges and their
    // histograms together at most an eighth of one edge array. 1 means one sequential pass.
    static int32_t SortChunksFor(int64_t edgeCount, int32_t binCount);
    // The bytes of the histogram and the chunk histograms of a segmenter with `binCount` bins.
    static int64_t HistogramBytesFor(int32_t width, int32_t height, int32_t binCount);

    // Sorts the edges by the method `sort` names, merges and optionally post-merges, leaving the
    // regions in `forest`. Reports every stage to `sink`, which may be null. May be called again
    // after BuildGraph has filled the edges anew: every run starts from singletons and an empty
    // histogram.
    void Segment(float k, int32_t min, std::string sort, StageSink* sink);
    // Readies the forest for a segmentation: the constructor leaves singletons, and a later run
    // starts from them again. Segment and the tiled engine call it first.
    void StartSegmenting();

    // Merges regions along the sorted edges under the adaptive threshold; from
    // kMinPipelineThreads threads on, pipelined (see merge.cpp). The regions and thresholds come
    // out the same for any thread count.
    void MergeRegions(float k);
    // The threads MergeRegions uses for `edgeCount` edges: 1 for the sequential pass, otherwise
    // the merging thread and its helpers, at most one per processor.
    static int32_t MergeThreadsFor(int32_t edgeCount);
    // MergeRegions on `threads` threads, pipelined from 2 on, in blocks of `blockEdges` (at least
    // 1) edges. Uses edgesScratch for the helpers' hints.
    void MergeRegionsIn(float k, int32_t threads, int32_t blockEdges);
    // Joins the regions along every edge, in sorted order, where either has fewer than `min`
    // pixels. Uses edgesScratch and smallMarks as scratch; the regions come out the same for any
    // thread count.
    void PostProcess(int32_t min);

    // Counting sorts over the weights in fixed point with `sortPrecision` decimals; the bin index
    // is rounded (w * scale + 0.5) or truncated (w * scale). Within a bin the edges come out in
    // reverse array order.
    void CountingSort_round();
    void CountingSort_floor();

    std::unique_ptr<ImageFloat> smoothScratch;  // transposed plane for smoothing, or null
    int32_t binCount = 0;                       // set by the derived constructor
    int32_t sortChunks = 1;                     // SortChunksFor(edgeCount, binCount)
    int32_t sortPrecision;
    int32_t width;
    int32_t height;
    bool doPreprocess;
    bool doPostprocess;
    float* thresholds = nullptr;
    // PostProcess's marks, a byte a pixel: whether the pixel's region has fewer than `min` pixels.
    // Only pages a post-merge touches become resident.
    uint8_t* smallMarks = nullptr;
    Edge* edges = nullptr;  // null until allocated, see the constructor
    Edge* edgesScratch = nullptr;
    int32_t* histogram = nullptr;    // zero-filled by AllocateHistograms
    int32_t* chunkCounts = nullptr;  // sortChunks histograms when sortChunks > 1, else null
    int32_t edgeCount;
    Forest forest;  // one element per pixel

    // The engine a run of RunSegmenter uses, and the side of the tiled engine's tiles (0 for
    // DefaultTileSide); set before the run.
    MergeEngine engine = MergeEngine::Automatic;
    int32_t tileSide = 0;

    // What the last MergeRegions did, for benchmarks.
    struct MergeStats {
        bool pipelined;
        int64_t droppedEdges;      // edges the helpers found inside one region already
        double mergerIdleSeconds;  // the merging thread's waits for the helpers
    };
    MergeStats mergeStats = {false, 0, 0.0};

  protected:
    // Sets binCount and allocates the histograms; for the derived constructor.
    void AllocateHistograms(int32_t bins);

  private:
    void ReleaseArrays();
    bool segmented_ = false;  // Segment has run: the forest holds its regions
};

}  // namespace tarvel
