// Forest: the disjoint-set forest over the pixels of one image, with union by rank.
//
// Every element starts as a root of its own (rank 0, size 1). Find and Join are inline because the
// merge passes call them for every edge. A segmentation's result is the forest it leaves: the root
// of every pixel names its region, and a root's `size` is the region's pixel count.
//
// Parent links are read and written through relaxed atomics, so that the pipelined merge's
// helpers may walk and shorten them while one thread joins: every link only ever points at an
// ancestor, and Find re-points an element only when it already is no root, so the roots are the
// same whichever order those accesses take.
#pragma once

#include <cstdint>

#include "platform/relaxed_atomic.h"

namespace tarvel {

// One element of the forest. `size` is current at a root only. `spare` is 0 except while one of
// two steps borrows it, and each clears it again: the tiled engine's global phase keeps a dirty
// region's number at its root (tiled_merge.cpp), and the spilled small-region round counts a
// start region's pixels in the tile at its representative (spilled_round.cpp).
struct SetElement {
    int32_t rank;
    int32_t parent;
    int32_t size;
    int32_t spare;
};

class Forest {
  public:
    // A forest of `count` singletons, on huge pages. Throws std::bad_alloc when it cannot be had.
    explicit Forest(int32_t count);
    ~Forest();
    Forest(const Forest&) = delete;
    Forest& operator=(const Forest&) = delete;

    // The bytes a forest of `count` elements allocates.
    static int64_t BytesFor(int64_t count);

    // Makes every element a singleton root again.
    void InitForest();

    // The root of x's set; re-points x, and only x, at the root.
    inline int32_t Find(int32_t x);
    // The root of x's set, changing nothing.
    inline int32_t Root(int32_t x) const;
    // Unites the sets of the two different roots x and y.
    inline void Join(int32_t x, int32_t y);
    // Join without counting the sets, for passes that join in disjoint parts of the forest at
    // once and count their joins themselves.
    inline void Link(int32_t x, int32_t y);
    // The root that Join(x, y) keeps.
    inline int32_t JoinSurvivor(int32_t x, int32_t y) const;

    SetElement* elements = nullptr;
    int32_t count;           // elements, one per pixel
    int32_t componentCount;  // sets, one per region once a segmentation has run
    // A join made a region of more than INT32_MAX pixels, which only the regions of an image
    // larger than that can reach; its size stays at INT32_MAX, and the run must be refused.
    bool oversized = false;

  private:
    inline int32_t JoinedSize(int32_t a, int32_t b);
};

// The parent is stored only when it changes, which leaves the same forest but spares the cache
// line of an element that already points at its root a write-back: on a large image most lines
// the merges touch would otherwise go back to memory dirty.
inline int32_t Forest::Find(int32_t x) {
    int32_t parent = RelaxedLoad(&elements[x].parent);
    int32_t root = parent;
    for (int32_t next; (next = RelaxedLoad(&elements[root].parent)) != root;) root = next;
    if (root != parent) RelaxedStore(&elements[x].parent, root);
    return root;
}

inline int32_t Forest::Root(int32_t x) const {
    for (int32_t next; (next = RelaxedLoad(&elements[x].parent)) != x;) x = next;
    return x;
}

// On equal ranks y survives, so the region holding an edge's `b` keeps its index, and with it its
// colour.
inline void Forest::Join(int32_t x, int32_t y) {
    Link(x, y);
    componentCount--;
}

inline int32_t Forest::JoinedSize(int32_t a, int32_t b) {
    const int64_t joined = int64_t{a} + b;
    if (joined > INT32_MAX) {
        oversized = true;
        return INT32_MAX;
    }
    return static_cast<int32_t>(joined);
}

inline void Forest::Link(int32_t x, int32_t y) {
    if (elements[x].rank > elements[y].rank) {
        RelaxedStore(&elements[y].parent, x);
        elements[x].size = JoinedSize(elements[x].size, elements[y].size);
    } else {
        RelaxedStore(&elements[x].parent, y);
        elements[y].size = JoinedSize(elements[y].size, elements[x].size);
        if (elements[x].rank == elements[y].rank) elements[y].rank++;
    }
}

// The same root a Find(x) after the Join returns.
inline int32_t Forest::JoinSurvivor(int32_t x, int32_t y) const {
    return elements[x].rank > elements[y].rank ? x : y;
}

}  // namespace tarvel
