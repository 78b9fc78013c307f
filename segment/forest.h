// Find and Join of the disjoint-set forest; inline because the merge passes call them for every
// edge.
#pragma once

#include "segment/kelo_segment.h"

namespace tarvel {

// The root of x's set. Only x itself is re-pointed at the root: the elements passed on the way
// keep their parents.
inline int32_t KeloSegment::Find(int32_t x) {
    int32_t root = x;
    while (elements[root].parent != root) root = elements[root].parent;
    elements[x].parent = root;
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

}  // namespace tarvel
