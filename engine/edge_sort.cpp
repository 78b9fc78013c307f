#include "engine/edge_sort.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/chunk_split.h"
#include "engine/edge_bins.h"
#include "platform/prefetch.h"

namespace tarvel {

EdgeSort SelectEdgeSort(const std::string& token) {
    if (token == "s") return EdgeSort::Comparison;
    if (token == "csr") return EdgeSort::CountingRound;
    return EdgeSort::CountingFloor;
}

const char* EdgeSortLabel(EdgeSort method) {
    switch (method) {
        case EdgeSort::Comparison:
            return "std::sort";
        case EdgeSort::CountingRound:
            return "CountingSort_round";
        case EdgeSort::CountingFloor:
            break;
    }
    return "CountingSort_floor";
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

// Bins are computed a block at a time into a small array on the stack, so that the conversion
// runs vectorised and the passes can read the bins of edges still to come. 2 KiB of bins stay
// in the first-level cache beside the data they index.
constexpr int32_t kBinBlock = 512;

// The placement pass writes every edge to a slot far from the last one: a cache miss per edge.
// It asks for the destination slot kSlotDistance edges ahead (the bin's end as it stands then,
// at most a few slots off by the time the edge is placed) and for the histogram counter twice as
// far ahead, so the counter is at hand when the slot's address is read from it.
constexpr int32_t kSlotDistance = 16;

// Adds the bins of edges begin .. end - 1 to `counts`. A bin is (int32_t)(w * scale + offset) in
// double.
void CountBins(const Edge* edges, int64_t begin, int64_t end, double scale, double offset,
               int32_t* counts) {
    int32_t bins[kBinBlock];
    for (int64_t start = begin; start < end; start += kBinBlock) {
        int32_t block = static_cast<int32_t>(std::min<int64_t>(kBinBlock, end - start));
        ComputeBins(edges + start, block, scale, offset, bins);
        for (int32_t j = 0; j < block; ++j) counts[bins[j]]++;
    }
}

// Copies edges begin .. end - 1, in ascending order, each to the slot just below its bin's cursor,
// which it then takes: every bin fills downwards, so its edges come out in reverse order.
void PlaceEdges(const Edge* edges, int64_t begin, int64_t end, double scale, double offset,
                int32_t* cursors, Edge* scratch) {
    int32_t bins[kBinBlock + 2 * kSlotDistance];
    for (int64_t start = begin; start < end; start += kBinBlock) {
        int32_t block = static_cast<int32_t>(std::min<int64_t>(kBinBlock, end - start));
        // The bins of the next 2 * kSlotDistance edges too, for the requests ahead.
        int32_t known =
            static_cast<int32_t>(std::min<int64_t>(kBinBlock + 2 * kSlotDistance, end - start));
        ComputeBins(edges + start, known, scale, offset, bins);
        for (int32_t j = 0; j < block; ++j) {
            if (j + 2 * kSlotDistance < known) {
                PrefetchLine(&cursors[bins[j + 2 * kSlotDistance]]);
            }
            if (j + kSlotDistance < known) {
                PrefetchLine(&scratch[cursors[bins[j + kSlotDistance]] - 1]);
            }
            scratch[--cursors[bins[j]]] = edges[start + j];
        }
    }
}

}  // namespace

// Bin b of chunk t starts at the bin's end less the bin's edges in chunks 0 .. t - 1, so the
// chunks fill each bin's slots from the top in array order, as the sequential pass does.
void ChunkCursors(int32_t* histogram, int32_t binCount, int32_t chunks, int32_t* chunkCounts) {
    const int64_t stride = binCount;
    // Each thread takes a range of bins and walks the chunks' counts of its range row by row.
#pragma omp parallel
    {
        const int32_t threads = omp_get_num_threads();
        const int32_t thread = omp_get_thread_num();
        const int64_t first = ChunkBegin(binCount, threads, thread);
        const int64_t last = ChunkBegin(binCount, threads, thread + 1);
        for (int32_t t = 0; t < chunks; ++t) {
            const int32_t* counts = chunkCounts + t * stride;
            for (int64_t b = first; b < last; ++b) histogram[b] += counts[b];
        }
#pragma omp barrier
#pragma omp single
        for (int32_t b = 1; b < binCount; ++b) histogram[b] += histogram[b - 1];
        // The histogram holds each bin's running cursor as the chunks take their slots.
        for (int32_t t = 0; t < chunks; ++t) {
            int32_t* counts = chunkCounts + t * stride;
            for (int64_t b = first; b < last; ++b) {
                const int32_t edgesHere = counts[b];
                counts[b] = histogram[b];
                histogram[b] -= edgesHere;
            }
        }
    }
}

// One chunk is the sequential pass: counting into the histogram, prefix sums from bin 1 on, and
// the placement with the histogram as the cursors, which leaves each bin's first slot in it.
// Several chunks count and place in parallel, each with cursors of its own.
void CountingSortEdges(const Edge* edges, int64_t count, Edge* scratch, EdgeSort method,
                       int32_t precision, int32_t* histogram, int32_t binCount, int32_t chunks,
                       int32_t* chunkCounts) {
    const double scale = CountingScale(precision);
    const double offset = method == EdgeSort::CountingRound ? 0.5 : 0.0;
    // Every sort counts from an empty histogram, so a segmenter may run any number of times.
    std::fill(histogram, histogram + binCount, 0);
    if (chunks <= 1) {
        CountBins(edges, 0, count, scale, offset, histogram);
        for (int32_t j = 1; j < binCount; ++j) histogram[j] += histogram[j - 1];
        PlaceEdges(edges, 0, count, scale, offset, histogram, scratch);
    } else {
        const int64_t stride = binCount;
#pragma omp parallel for schedule(static)
        for (int32_t t = 0; t < chunks; ++t) {
            int32_t* counts = chunkCounts + t * stride;
            std::fill(counts, counts + stride, 0);
            CountBins(edges, ChunkBegin(count, chunks, t), ChunkBegin(count, chunks, t + 1), scale,
                      offset, counts);
        }
        ChunkCursors(histogram, binCount, chunks, chunkCounts);
#pragma omp parallel for schedule(static)
        for (int32_t t = 0; t < chunks; ++t) {
            PlaceEdges(edges, ChunkBegin(count, chunks, t), ChunkBegin(count, chunks, t + 1), scale,
                       offset, chunkCounts + t * stride, scratch);
        }
    }
}

void CountingSortInChunks(KeloSegment* segment, EdgeSort method, int32_t chunks,
                          int32_t* chunkCounts) {
    CountingSortEdges(segment->edges, segment->edgeCount, segment->edgesScratch, method,
                      segment->sortPrecision, segment->histogram, segment->binCount, chunks,
                      chunkCounts);
    std::swap(segment->edges, segment->edgesScratch);
}

// The bin is computed from the weight widened to double, times the scale, in double, never
// rounded to float: the single-precision 2.3 (2.2999999523...) lands in bin 2299 when truncated.
void KeloSegment::CountingSort_round() {
    CountingSortInChunks(this, EdgeSort::CountingRound, sortChunks, chunkCounts);
}

void KeloSegment::CountingSort_floor() {
    CountingSortInChunks(this, EdgeSort::CountingFloor, sortChunks, chunkCounts);
}

}  // namespace tarvel
