// The pixels on a tile's border in one fixed order, by which a tile's result names the regions
// that other tiles' edges reach, and the edge that a slot of the grid layout holds.
#pragma once

#include <cstdint>

#include "engine/grid_slots.h"
#include "engine/tile_phase.h"

namespace tarvel {

// The border pixels of `box`: the top row, the bottom row, the left column and the right column,
// each from its first pixel (corners, and a row or column of one, twice).
inline int64_t BorderLength(const TileBox& box) {
    return 2 * int64_t{box.Width()} + 2 * int64_t{box.bottom - box.top};
}

// The place of (r, c), a pixel on the border of `box`, in that order.
inline int64_t BorderPlace(const TileBox& box, int32_t r, int32_t c) {
    const int32_t width = box.Width();
    const int32_t height = box.bottom - box.top;
    if (r == box.top) return c - box.left;
    if (r == box.bottom - 1) return int64_t{width} + (c - box.left);
    if (c == box.left) return 2 * int64_t{width} + (r - box.top);
    return 2 * int64_t{width} + height + (r - box.top);
}

// Calls visit(r, c) for every pixel on the border of `box`, in the order of BorderPlace.
template <typename Visit>
void ForEachBorderPixel(const TileBox& box, Visit visit) {
    for (int32_t c = box.left; c < box.right; ++c) visit(box.top, c);
    for (int32_t c = box.left; c < box.right; ++c) visit(box.bottom - 1, c);
    for (int32_t r = box.top; r < box.bottom; ++r) visit(r, box.left);
    for (int32_t r = box.top; r < box.bottom; ++r) visit(r, box.right - 1);
}

// The writing pixel and direction of the edge in `slot`.
inline GridEdge EdgeAt(const GridSlots& slots, int64_t slot) {
    GridEdge edge = {0, 0, 0};
    slots.ForEach(slot, slot + 1, [&](int64_t, int32_t r, int32_t c, int32_t direction) {
        edge = GridEdge{r, c, direction};
    });
    return edge;
}

}  // namespace tarvel
