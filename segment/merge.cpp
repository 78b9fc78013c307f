#include "segment/forest.h"
#include "segment/forest_prefetch.h"

namespace tarvel {

void KeloSegment::MergeRegions(float k) {
    int32_t pixels = width * height;
    for (int32_t i = 0; i < pixels; ++i) thresholds[i] = k;
    ForestPrefetch prefetch(this);
    for (int32_t i = 0; i < edgeCount; ++i) {
        prefetch.Ahead(i, thresholds);
        const Edge& edge = edges[i];
        int32_t ra = Find(edge.a);
        int32_t rb = Find(edge.b);
        if (ra == rb) continue;
        if (edge.w <= thresholds[ra] && edge.w <= thresholds[rb]) {
            // The survivor follows from the ranks alone; a Find(ra) after the Join would return
            // it and re-point ra where Join already did.
            int32_t root = JoinSurvivor(ra, rb);
            Join(ra, rb);
            // Evaluated in double and rounded to float once, where it is stored: the rounding
            // decides later joins.
            double size = elements[root].size;
            thresholds[root] =
                static_cast<float>(static_cast<double>(edge.w) + static_cast<double>(k) / size);
        }
    }
}

void KeloSegment::PostProcess(int32_t min) {
    ForestPrefetch prefetch(this);
    for (int32_t i = 0; i < edgeCount; ++i) {
        prefetch.Ahead(i, nullptr);
        int32_t ra = Find(edges[i].a);
        int32_t rb = Find(edges[i].b);
        if (ra != rb && (elements[ra].size < min || elements[rb].size < min)) Join(ra, rb);
    }
}

void KeloSegment::ColorRegions(ImageRgb* out) {
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* pixel = out->rows[row];
        for (int32_t column = 0; column < width; ++column, pixel += 3) {
            // Unsigned arithmetic keeps the low 8 bits of the two's-complement products without
            // overflowing for large root indices.
            uint32_t c = static_cast<uint32_t>(Find(row * width + column));
            pixel[0] = static_cast<uint8_t>(2u * c);
            pixel[1] = static_cast<uint8_t>(17u * (15u - c));
            pixel[2] = static_cast<uint8_t>(32u * c);
        }
    }
}

}  // namespace tarvel
