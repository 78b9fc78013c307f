// The slots of the grid graph's edges (graph/grid_graph.h) as a formula of the pixel that writes
// an edge and its direction, both ways: the tiled engine never builds the edge array, but the
// counting sorts' order within a bin is the reverse of these slots, so every edge it makes or
// keeps carries its slot, and the whole-image passes it still needs walk the slots in order.
#pragma once

#include <cstdint>

namespace tarvel {

// The four neighbours a pixel writes edges to, in the order of their slots in the layout.
enum Direction : int32_t { kRight = 0, kDown = 1, kDownRight = 2, kUpRight = 3 };
constexpr int32_t kDirections = 4;
constexpr int32_t kRowStep[kDirections] = {0, 1, 1, -1};
constexpr int32_t kColumnStep[kDirections] = {1, 0, 1, 1};

// An edge's writing pixel (r, c) and its direction.
struct GridEdge {
    int32_t r;
    int32_t c;
    int32_t direction;
};

class GridSlots {
  public:
    GridSlots(int32_t width, int32_t height)
        : width_(width),
          height_(height),
          span_(int64_t{width} - 1),
          base2_(4 * span_ * (int64_t{height} - 2)),
          base3_(base2_ + 3 * span_),
          base4_(base3_ + 2 * span_) {}

    // The slot of the edge from (r, c) in `direction`. Requires the neighbour to lie in the image.
    int64_t Slot(int32_t r, int32_t c, int32_t direction) const {
        if (height_ == 1) return c;
        if (c == width_ - 1) return base4_ + r;
        if (r == 0) return base2_ + 3 * int64_t{c} + direction;
        if (r == height_ - 1) return base3_ + 2 * int64_t{c} + (direction == kRight ? 0 : 1);
        return 4 * ((r - 1) * span_ + c) + direction;
    }

    // The end of the interior rows' slots (region 1), where every pixel has all four edges, and
    // the pixels of such a row that start them.
    int64_t InteriorEnd() const { return height_ == 1 ? 0 : base2_; }
    int64_t Span() const { return span_; }

    // Calls visit(slot, r, c, direction) for every slot from `begin` to `end` - 1, in order.
    // Divides once, at `begin`, and steps from there.
    template <typename Visit>
    void ForEach(int64_t begin, int64_t end, Visit visit) const {
        if (height_ == 1) {
            for (int64_t s = begin; s < end; ++s) visit(s, 0, static_cast<int32_t>(s), kRight);
            return;
        }
        int64_t s = begin;
        if (s < base2_ && s < end) {
            const int64_t pixel = s / 4;
            auto r = static_cast<int32_t>(pixel / span_ + 1);
            auto c = static_cast<int32_t>(pixel % span_);
            auto direction = static_cast<int32_t>(s % 4);
            for (const int64_t stop = end < base2_ ? end : base2_; s < stop; ++s) {
                visit(s, r, c, direction);
                if (++direction == kDirections) {
                    direction = 0;
                    if (++c == span_) {
                        c = 0;
                        ++r;
                    }
                }
            }
        }
        static constexpr int32_t kTopDirections[3] = {kRight, kDown, kDownRight};
        for (; s < base3_ && s < end; ++s) {
            const int64_t at = s - base2_;
            visit(s, 0, static_cast<int32_t>(at / 3), kTopDirections[at % 3]);
        }
        for (; s < base4_ && s < end; ++s) {
            const int64_t at = s - base3_;
            visit(s, height_ - 1, static_cast<int32_t>(at / 2), at % 2 == 0 ? kRight : kUpRight);
        }
        for (; s < end; ++s) visit(s, static_cast<int32_t>(s - base4_), width_ - 1, kDown);
    }

  private:
    int32_t width_;
    int32_t height_;
    int64_t span_;
    int64_t base2_;
    int64_t base3_;
    int64_t base4_;
};

}  // namespace tarvel
