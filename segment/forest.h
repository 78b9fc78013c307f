// Find and Join of the disjoint-set forest; inline because the merge passes call them for every
// edge.
#pragma once

#include "segment/kelo_segment.h"

namespace tarvel {

// The root of x's set. Only x itself is re-pointed at the root: the elements passed on the way
// keep their parents. The parent is stored only when it changes, which leaves the same forest
// but spares the cache line of an element that already points at its root a write-back: on a
// large image most lines the merges touch would otherwise go back to memory dirty.
inline int32_t KeloSegment::Find(int32_t x) {
    int32_t parent = elements[x].parent;
    int32_t root = parent;
    while (elements[root].parent != root) root = elements[root].parent;
    if (root != parent) elements[x].parent = root;
    return root;
}

// Unites the sets of the two different roots x and y by rank. On equal ranks y survives, so the
// region holding an edge's `b` keeps its index, and with it its colour.
inline void KeloSegment::Join(int32_t x, int32_t y) {
    if (elements[x].rank > elements[y].rank) {
        elements[y].parent = x;
        elements[x].size += elements[y].size;
    } else {
        elements[x].parent = y;
        elements[y].size += elements[x].size;
        if (elements[x].rank == elements[y].rank) elements[y].rank++;
    }
    componentCount--;
}

// The root that Join(x, y) keeps: the same root a Find(x) after the Join returns.
inline int32_t KeloSegment::JoinSurvivor(int32_t x, int32_t y) const {
    return elements[x].rank > elements[y].rank ? x : y;
}

}  // namespace tarvel
