// Choosing and running the sort that puts the edges in ascending weight order before merging.
#pragma once

#include <cstdint>
#include <string>

#include "engine/kelo_segment.h"

namespace tarvel {

enum class EdgeSort {
    Comparison,     // std::sort with "<" on the weights alone
    CountingRound,  // CountingSort_round
    CountingFloor,  // CountingSort_floor
};

// "s" selects the comparison sort and "csr" the rounding counting sort, by exact comparison of
// the whole token; every other token, "csf" included, selects the truncating counting sort.
EdgeSort SelectEdgeSort(const std::string& token);

// The report label of a sort, blanks included: "std::sort", "CountingSort_round" or
// "CountingSort_floor".
const char* EdgeSortLabel(EdgeSort method);

// Sorts `segment`'s edges with `method`.
void SortEdges(KeloSegment* segment, EdgeSort method);

// The counting sort `method` (not Comparison) in `chunks` contiguous chunks of the edges, counted
// and placed in parallel, with `chunkCounts` (chunks times binCount values, contents ignored) as
// their histograms; with one chunk, or fewer, a single sequential pass that needs none. The edges
// and the histogram end the same for every chunk count.
void CountingSortInChunks(KeloSegment* segment, EdgeSort method, int32_t chunks,
                          int32_t* chunkCounts);

// Turns `chunks` chunks' bin counts (`chunkCounts`, binCount values each) into each chunk's
// placement cursors, in place, and leaves `histogram` as one sequential pass would: each bin's
// end, counting what the histogram held before, minus the bin's edges. A chunk places an edge at
// the slot just below its bin's cursor, which it then takes.
void ChunkCursors(int32_t* histogram, int32_t binCount, int32_t chunks, int32_t* chunkCounts);

// The counting sort `method` (not Comparison) of `count` edges from `edges` into `scratch` (room
// for `count`), with `precision` decimals and the `binCount` bins of `histogram`, which it clears
// first; in `chunks` chunks as CountingSortInChunks. `scratch` receives the edges in bin order,
// each bin's in reverse array order.
void CountingSortEdges(const Edge* edges, int64_t count, Edge* scratch, EdgeSort method,
                       int32_t precision, int32_t* histogram, int32_t binCount, int32_t chunks,
                       int32_t* chunkCounts);

}  // namespace tarvel
