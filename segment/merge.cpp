#include <omp.h>

#include <algorithm>
#include <vector>

#include "segment/chunk_split.h"
#include "segment/forest_prefetch.h"
#include "segment/kelo_segment.h"

namespace tarvel {

void KeloSegment::MergeRegions(float k) {
    int32_t pixels = width * height;
    // The first touch of the thresholds, from every thread.
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < pixels; ++i) thresholds[i] = k;
    ForestPrefetch prefetch(edges, edgeCount, forest);
    for (int32_t i = 0; i < edgeCount; ++i) {
        prefetch.Ahead(i, thresholds);
        const Edge& edge = edges[i];
        int32_t ra = forest.Find(edge.a);
        int32_t rb = forest.Find(edge.b);
        if (ra == rb) continue;
        if (edge.w <= thresholds[ra] && edge.w <= thresholds[rb]) {
            // The survivor follows from the ranks alone; a Find(ra) after the Join would return
            // it and re-point ra where Join already did.
            int32_t root = forest.JoinSurvivor(ra, rb);
            forest.Join(ra, rb);
            // Evaluated in double and rounded to float once, where it is stored: the rounding
            // decides later joins.
            double size = forest.elements[root].size;
            thresholds[root] =
                static_cast<float>(static_cast<double>(edge.w) + static_cast<double>(k) / size);
        }
    }
}

namespace {

// The post-merge's filter hands each thread at least this many edges: fewer would not pay for
// starting the threads.
constexpr int64_t kMinFilterChunkEdges = 4096;

// The post-merge's sequential pass over `count` edges: joins the regions of an edge's two
// endpoints when they differ and either has fewer than `min` pixels.
void PostMergeEdges(Forest* forest, const Edge* edges, int32_t count, int32_t min) {
    ForestPrefetch prefetch(edges, count, *forest);
    for (int32_t i = 0; i < count; ++i) {
        prefetch.Ahead(i, nullptr);
        int32_t ra = forest->Find(edges[i].a);
        int32_t rb = forest->Find(edges[i].b);
        if (ra != rb && (forest->elements[ra].size < min || forest->elements[rb].size < min)) {
            forest->Join(ra, rb);
        }
    }
}

// Whether the post-merge could still join along `edge`: its regions differ now and one of them
// is small. Regions only grow and their sizes with them, so an edge this rejects the sequential
// pass would skip too.
bool MayJoinSmall(const Forest& forest, const Edge& edge, int32_t min) {
    int32_t ra = forest.Root(edge.a);
    int32_t rb = forest.Root(edge.b);
    return ra != rb && (forest.elements[ra].size < min || forest.elements[rb].size < min);
}

}  // namespace

// With several threads, a parallel filter first keeps the edges MayJoinSmall accepts, each
// chunk's at the start of its own range of edgesScratch and in array order; the sequential pass
// then runs over the survivors alone, chunk after chunk, which is the same sequence of joins.
void KeloSegment::PostProcess(int32_t min) {
    const int32_t chunks = static_cast<int32_t>(
        std::min<int64_t>(omp_get_max_threads(), edgeCount / kMinFilterChunkEdges));
    if (chunks <= 1) {
        PostMergeEdges(&forest, edges, edgeCount, min);
        return;
    }
    std::vector<int32_t> kept(chunks);
#pragma omp parallel for schedule(static)
    for (int32_t t = 0; t < chunks; ++t) {
        const int64_t end = ChunkBegin(edgeCount, chunks, t + 1);
        Edge* out = edgesScratch + ChunkBegin(edgeCount, chunks, t);
        int32_t count = 0;
        for (int64_t i = ChunkBegin(edgeCount, chunks, t); i < end; ++i) {
            if (MayJoinSmall(forest, edges[i], min)) out[count++] = edges[i];
        }
        kept[t] = count;
    }
    for (int32_t t = 0; t < chunks; ++t) {
        PostMergeEdges(&forest, edgesScratch + ChunkBegin(edgeCount, chunks, t), kept[t], min);
    }
}

}  // namespace tarvel
