// Prefetching for the passes that walk the sorted edges through the forest.
//
// Sorted edges reach the forest in no spatial order, so each edge's Find is a chain of dependent
// cache misses: the endpoint's element, then its parent (usually already the root), then, in the
// merge, the root's threshold. Waiting for them one after the other costs about 80 ns an edge on
// a large image. The passes instead ask for them in two steps: the endpoints' elements some
// edges ahead, and later, once those have most likely arrived, the parents they name and those
// parents' thresholds. A prefetch is only a hint, so a parent that changes meanwhile costs at
// most a wasted request; what the passes compute is unchanged.
#pragma once

#include <algorithm>

#include "engine/forest.h"
#include "engine/kelo_segment.h"
#include "platform/prefetch.h"
#include "platform/relaxed_atomic.h"

namespace tarvel {

class ForestPrefetch {
  public:
    ForestPrefetch(const Edge* edges, int32_t edgeCount, const Forest& forest)
        : edges_(edges), elements_(forest.elements), last_(edgeCount - 1) {}

    // Requests what the edges kElementDistance and kParentDistance after edge `i` will need;
    // `thresholds` may be null. Near the end the last edge is requested again, which is harmless.
    void Ahead(int32_t i, const float* thresholds) const {
        const Edge& far = edges_[std::min(i + kElementDistance, last_)];
        PrefetchLine(&elements_[far.a]);
        PrefetchLine(&elements_[far.b]);
        const Edge& near = edges_[std::min(i + kParentDistance, last_)];
        int32_t parentA = RelaxedLoad(&elements_[near.a].parent);
        int32_t parentB = RelaxedLoad(&elements_[near.b].parent);
        PrefetchLine(&elements_[parentA]);
        PrefetchLine(&elements_[parentB]);
        if (thresholds) {
            PrefetchLine(&thresholds[parentA]);
            PrefetchLine(&thresholds[parentB]);
        }
    }

  private:
    // About 20 edges pass between the two steps, enough for a miss to memory to come back; the
    // parents' requests, 10 edges ahead, need as long again before the edge is reached.
    static constexpr int32_t kElementDistance = 30;
    static constexpr int32_t kParentDistance = 10;

    const Edge* edges_;
    const SetElement* elements_;
    int32_t last_;
};

}  // namespace tarvel
