// The merge passes over a run of sorted edges, shared by the whole-image and the tiled engine.
#pragma once

#include <cstdint>

#include "engine/forest.h"
#include "engine/kelo_segment.h"
#include "platform/relaxed_atomic.h"

namespace tarvel {

// Whether an edge of weight `w` passes the merge test at a region of threshold `threshold`; it
// joins two regions when it passes at both.
inline bool JoinsBelow(float w, float threshold) { return w <= threshold; }

// Joins the regions of the roots ra and rb of an edge's endpoints, of weight `w`, when they differ
// and `w` is at most both regions' thresholds; the surviving region's threshold becomes `w` plus
// k over its new size. Leaves the forest's set count to the caller; returns whether it joined.
inline bool LinkAlong(Forest* forest, float* thresholds, float k, float w, int32_t ra, int32_t rb) {
    if (ra == rb) return false;
    if (!(JoinsBelow(w, thresholds[ra]) && JoinsBelow(w, thresholds[rb]))) return false;
    // The survivor follows from the ranks alone; a Find(ra) after the Link would return it and
    // re-point ra where Link already did.
    const int32_t root = forest->JoinSurvivor(ra, rb);
    forest->Link(ra, rb);
    // Evaluated in double and rounded to float once, where it is stored: the rounding decides
    // later joins.
    const double size = forest->elements[root].size;
    thresholds[root] = static_cast<float>(static_cast<double>(w) + static_cast<double>(k) / size);
    return true;
}

// The sequential merge pass over `count` edges in array order: joins the regions of an edge's
// endpoints when they differ and its weight is at most both regions' thresholds.
void MergeEdges(Forest* forest, float* thresholds, float k, const Edge* edges, int32_t count);

// The same pass on `threads` threads, pipelined from 2 on, in blocks of `blockEdges` (at least 1)
// edges; `hints` (room for `count` edges) keeps the helpers' hints. The forest and thresholds come
// out as the sequential pass leaves them.
KeloSegment::MergeStats MergeSortedEdges(Forest* forest, float* thresholds, float k,
                                         const Edge* edges, int32_t count, Edge* hints,
                                         int32_t threads, int32_t blockEdges);

// The threads, and chunks of edges, of the post-merge's passes over `edgeCount` edges: one per
// OpenMP thread, none with fewer than a few thousand edges; 1 where threads may not share the
// forest.
int32_t PostMergeChunksFor(int64_t edgeCount);

// Re-points every element at its root, which changes no root, rank or size, and marks in `small`
// (a byte an element) the elements of regions with fewer than `min` elements; on `threads`
// threads.
void MarkSmallRegions(Forest* forest, uint8_t* small, int32_t min, int32_t threads);

// The post-merge's sequential pass over `count` edges: joins the regions of an edge's two
// endpoints when they differ and either has fewer than `min` pixels.
void PostMergeEdges(Forest* forest, const Edge* edges, int32_t count, int32_t min);

// Whether the post-merge could still join along `edge`, in a forest where every element points
// at its root and `small` marks the pixels of regions with fewer than `min` pixels: its regions
// differ now and one of them is small. Regions only grow and their sizes with them, so an edge
// this rejects the sequential pass would skip too. The marks, a byte a pixel, answer most edges
// without reaching into the forest.
inline bool MayJoinSmall(const Forest& forest, const uint8_t* small, const Edge& edge) {
    return (small[edge.a] | small[edge.b]) != 0 && RelaxedLoad(&forest.elements[edge.a].parent) !=
                                                       RelaxedLoad(&forest.elements[edge.b].parent);
}

}  // namespace tarvel
