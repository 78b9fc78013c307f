#include "segment/forest_prefetch.h"
#include "segment/kelo_segment.h"

namespace tarvel {

void KeloSegment::MergeRegions(float k) {
    int32_t pixels = width * height;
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

void KeloSegment::PostProcess(int32_t min) {
    ForestPrefetch prefetch(edges, edgeCount, forest);
    for (int32_t i = 0; i < edgeCount; ++i) {
        prefetch.Ahead(i, nullptr);
        int32_t ra = forest.Find(edges[i].a);
        int32_t rb = forest.Find(edges[i].b);
        if (ra != rb && (forest.elements[ra].size < min || forest.elements[rb].size < min)) {
            forest.Join(ra, rb);
        }
    }
}

}  // namespace tarvel
