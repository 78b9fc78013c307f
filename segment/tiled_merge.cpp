#include "segment/tiled_merge.h"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "segment/chunk_split.h"
#include "segment/edge_bins.h"
#include "segment/merge_passes.h"

namespace tarvel {
namespace {

// The four neighbours a pixel writes edges to, in the order of their slots in the layout.
enum Direction : int32_t { kRight = 0, kDown = 1, kDownRight = 2, kUpRight = 3 };
constexpr int32_t kDirections = 4;
constexpr int32_t kRowStep[kDirections] = {0, 1, 1, -1};
constexpr int32_t kColumnStep[kDirections] = {1, 0, 1, 1};

// Where the grid layout (grid_graph.h) keeps the edge from pixel (r, c) to its neighbour in one
// direction.
class GridSlots {
  public:
    GridSlots(int32_t width, int32_t height)
        : width_(width),
          height_(height),
          span_(int64_t{width} - 1),
          base2_(4 * span_ * (int64_t{height} - 2)),
          base3_(base2_ + 3 * span_),
          base4_(base3_ + 2 * span_) {}

    // Requires the neighbour to lie in the image.
    int64_t Slot(int32_t r, int32_t c, int32_t direction) const {
        if (height_ == 1) return c;
        if (c == width_ - 1) return base4_ + r;
        if (r == 0) return base2_ + 3 * int64_t{c} + direction;
        if (r == height_ - 1) return base3_ + 2 * int64_t{c} + (direction == kRight ? 0 : 1);
        return 4 * ((r - 1) * span_ + c) + direction;
    }

  private:
    int32_t width_;
    int32_t height_;
    int64_t span_;
    int64_t base2_;
    int64_t base3_;
    int64_t base4_;
};

// An edge as a tile walks it: its weight, its endpoints and its slot, which with the weight's
// bin gives its place in the global order. An endpoint outside the tile is stored complemented,
// which makes it negative.
struct TileEdge {
    float w;
    int32_t a;
    int32_t b;
    int32_t slot;
};

// A tile's edges are sorted by bin in two stable passes of this many bits each, which covers
// every bin the segmenters have (UsesTiles checks it).
constexpr int32_t kDigitBits = 10;
constexpr int32_t kDigits = 1 << kDigitBits;
constexpr int32_t kMostBins = 1 << (2 * kDigitBits);

// A deferred edge is marked in the layout by the complement of its `b`, which is never negative
// otherwise. Only the tile of its `a` writes the mark, and the other tiles read only the weight.
void MarkDeferred(Edge* edge) { edge->b = ~edge->b; }
bool IsDeferred(const Edge& edge) { return edge.b < 0; }

struct TileBox {
    int32_t top, bottom, left, right;  // rows top .. bottom - 1, columns left .. right - 1
    bool Holds(int32_t r, int32_t c) const {
        return r >= top && r < bottom && c >= left && c < right;
    }
};

struct TileGrid {
    int32_t side;
    int32_t across;
    int32_t down;

    TileGrid(int32_t width, int32_t height, int32_t tileSide)
        : side(tileSide),
          across(std::max<int32_t>(1, (width + tileSide - 1) / tileSide)),
          down(std::max<int32_t>(1, (height + tileSide - 1) / tileSide)) {}
    int32_t Count() const { return across * down; }
    TileBox Box(int32_t tile, int32_t width, int32_t height) const {
        const int32_t row = tile / across;
        const int32_t column = tile % across;
        return TileBox{row * side, std::min(height, (row + 1) * side), column * side,
                       std::min(width, (column + 1) * side)};
    }
};

int32_t SideOf(const KeloSegment& segment) {
    return segment.tileSide > 0 ? segment.tileSide : kTileSide;
}

// The most edges one tile walks: four from every pixel of the tile and of the ring around it.
int64_t TileEdgeCapacity(int32_t width, int32_t height, int32_t side) {
    const int64_t across = std::min(width, side) + int64_t{2};
    const int64_t down = std::min(height, side) + int64_t{2};
    return kDirections * across * down;
}

// The tile phase's threads: one per tile at most.
int32_t TileThreads(const TileGrid& grid, int32_t threads) {
    return std::max(1, std::min(threads, grid.Count()));
}

// What every tile reads and writes: the segmenter's forest, thresholds and layout edges, and the
// dirty marks (a byte a pixel, set at roots).
struct TilePass {
    KeloSegment* segment;
    uint8_t* dirty;
    float k;
    double scale;
    double offset;
};

// A tile's two buffers of edges, each room for the most edges one tile walks.
struct TileBuffers {
    TileEdge* edges;
    TileEdge* spare;
    int64_t count;
};

// Appends a tile's edges to its buffer, one at a time.
class TileGatherer {
  public:
    TileGatherer(const TilePass& pass, const GridSlots& slots, const TileBox& box,
                 TileBuffers* buffers)
        : pass_(pass),
          slots_(slots),
          box_(box),
          out_(buffers->edges),
          width_(pass.segment->width) {}

    // The edge from pixel (r, c) in `direction`, if it has an endpoint in the tile.
    void Add(int32_t r, int32_t c, int32_t direction) {
        const int32_t rb = r + kRowStep[direction];
        const int32_t cb = c + kColumnStep[direction];
        const bool insideA = box_.Holds(r, c);
        const bool insideB = box_.Holds(rb, cb);
        if (!insideA && !insideB) return;
        const int64_t slot = slots_.Slot(r, c, direction);
        const int32_t a = r * width_ + c;
        const int32_t b = rb * width_ + cb;
        out_[count_++] = TileEdge{pass_.segment->edges[slot].w, insideA ? a : ~a, insideB ? b : ~b,
                                  static_cast<int32_t>(slot)};
    }
    int64_t Count() const { return count_; }

  private:
    const TilePass& pass_;
    const GridSlots& slots_;
    const TileBox box_;
    TileEdge* out_;
    const int32_t width_;
    int64_t count_ = 0;
};

// The pixels whose edges may reach a tile: an edge joins pixels at most one row and one column
// apart, so those in it and in the ring of pixels around it.
struct GatherRange {
    int32_t firstRow, lastRow, firstColumn, lastColumn;
    int32_t lastStartColumn;  // the last column that starts right, down-right and up-right edges
};

// Adds the interior rows' edges of `range` (region 1 of the layout), from the last slot.
void GatherInteriorRows(const GatherRange& range, int32_t height, TileGatherer* gather) {
    for (int32_t r = std::min(range.lastRow, height - 2); r >= std::max(range.firstRow, 1); --r) {
        for (int32_t c = range.lastStartColumn; c >= range.firstColumn; --c) {
            for (int32_t direction = kDirections - 1; direction >= 0; --direction) {
                gather->Add(r, c, direction);
            }
        }
    }
}

// Writes to buffers->edges every edge with an endpoint in `box`, in descending slot order: the
// layout's four regions from the last (the right column) to the first (the interior rows), each
// from its end.
void GatherTileEdges(const TilePass& pass, const GridSlots& slots, const TileBox& box,
                     TileBuffers* buffers) {
    const int32_t width = pass.segment->width;
    const int32_t height = pass.segment->height;
    TileGatherer gather(pass, slots, box, buffers);
    GatherRange range = {std::max(0, box.top - 1), std::min(height - 1, box.bottom),
                         std::max(0, box.left - 1), std::min(width - 1, box.right), 0};
    range.lastStartColumn = std::min(range.lastColumn, width - 2);
    const int32_t lastStart = range.lastStartColumn;
    if (height == 1) {
        for (int32_t c = lastStart; c >= range.firstColumn; --c) gather.Add(0, c, kRight);
    } else {
        if (range.lastColumn == width - 1) {
            for (int32_t r = std::min(range.lastRow, height - 2); r >= range.firstRow; --r) {
                gather.Add(r, width - 1, kDown);
            }
        }
        if (range.lastRow == height - 1) {
            for (int32_t c = lastStart; c >= range.firstColumn; --c) {
                gather.Add(height - 1, c, kUpRight);
                gather.Add(height - 1, c, kRight);
            }
        }
        if (range.firstRow == 0) {
            for (int32_t c = lastStart; c >= range.firstColumn; --c) {
                gather.Add(0, c, kDownRight);
                gather.Add(0, c, kDown);
                gather.Add(0, c, kRight);
            }
        }
        GatherInteriorRows(range, height, &gather);
    }
    buffers->count = gather.Count();
}

// Sorts the gathered edges by bin, stably, so that within a bin they keep their descending
// slots: the order of the counting sorts.
void SortTileEdges(const TilePass& pass, TileBuffers* buffers) {
    auto digit = [&](const TileEdge& edge, int32_t shift) {
        return (BinOf(edge.w, pass.scale, pass.offset) >> shift) & (kDigits - 1);
    };
    for (int32_t shift = 0; shift < 2 * kDigitBits; shift += kDigitBits) {
        int32_t starts[kDigits] = {};
        const TileEdge* from = buffers->edges;
        TileEdge* to = buffers->spare;
        for (int64_t i = 0; i < buffers->count; ++i) starts[digit(from[i], shift)]++;
        int32_t next = 0;
        for (int32_t& start : starts) {
            const int32_t here = start;
            start = next;
            next += here;
        }
        for (int64_t i = 0; i < buffers->count; ++i) {
            to[starts[digit(from[i], shift)]++] = from[i];
        }
        std::swap(buffers->edges, buffers->spare);
    }
}

// Merges the tile's edges while both regions are clean, marks and defers the rest; returns the
// joins made. Touches the forest, thresholds and marks of the tile's pixels only.
int64_t WalkTile(const TilePass& pass, const TileBox& box, const TileBuffers& buffers) {
    KeloSegment* segment = pass.segment;
    Forest* forest = &segment->forest;
    float* thresholds = segment->thresholds;
    uint8_t* dirty = pass.dirty;
    for (int32_t r = box.top; r < box.bottom; ++r) {
        const int32_t begin = r * segment->width + box.left;
        const int32_t end = r * segment->width + box.right;
        std::fill(thresholds + begin, thresholds + end, pass.k);
        std::fill(dirty + begin, dirty + end, 0);
    }
    int64_t joins = 0;
    for (int64_t i = 0; i < buffers.count; ++i) {
        const TileEdge& edge = buffers.edges[i];
        if (edge.a >= 0 && edge.b >= 0) {
            const int32_t ra = forest->Find(edge.a);
            const int32_t rb = forest->Find(edge.b);
            if (ra == rb) continue;
            if (dirty[ra] | dirty[rb]) {
                // Both: the edge may join the clean one to the dirty one in the global phase.
                dirty[ra] = 1;
                dirty[rb] = 1;
                MarkDeferred(&segment->edges[edge.slot]);
            } else if (LinkAlong(forest, thresholds, pass.k, edge.w, ra, rb)) {
                ++joins;
            }
        } else if (edge.a >= 0) {
            dirty[forest->Find(edge.a)] = 1;
            MarkDeferred(&segment->edges[edge.slot]);
        } else {
            dirty[forest->Find(edge.b)] = 1;
        }
    }
    return joins;
}

// Runs every tile; returns the joins they made.
int64_t RunTiles(const TilePass& pass, const TileGrid& grid) {
    KeloSegment* segment = pass.segment;
    const GridSlots slots(segment->width, segment->height);
    const int32_t tiles = grid.Count();
    const int64_t capacity = TileEdgeCapacity(segment->width, segment->height, grid.side);
    const int32_t threads = TileThreads(grid, omp_get_max_threads());
    // A tile's edges live only while the tile is worked on, in its thread's two buffers. They are
    // allocated here, on the calling thread: a failure must not be thrown inside the parallel
    // region, and a worker's first large allocation would take an allocator arena of its own.
    const std::unique_ptr<TileEdge[]> buffers(
        NewArray<TileEdge>(2 * capacity * threads, "tile edges"));
    int64_t joins = 0;
#pragma omp parallel num_threads(threads) reduction(+ : joins)
    {
        TileEdge* own = buffers.get() + 2 * capacity * omp_get_thread_num();
        TileBuffers tileBuffers = {own, own + capacity, 0};
#pragma omp for schedule(dynamic, 1)
        for (int32_t tile = 0; tile < tiles; ++tile) {
            const TileBox box = grid.Box(tile, segment->width, segment->height);
            GatherTileEdges(pass, slots, box, &tileBuffers);
            SortTileEdges(pass, &tileBuffers);
            joins += WalkTile(pass, box, tileBuffers);
        }
    }
    return joins;
}

// Copies the edges `pick` keeps, in array order, to the start of `out`; returns how many it
// kept. `pick(edge, &kept)` returns whether it keeps `edge` and what to copy. Counts each chunk's
// edges first, so that every chunk writes its own run of `out`.
template <typename Pick>
int64_t KeepInOrder(const Edge* edges, int64_t count, Edge* out, int32_t chunks, Pick pick) {
    std::vector<int64_t> starts(static_cast<size_t>(chunks) + 1, 0);
#pragma omp parallel for num_threads(chunks) schedule(static)
    for (int32_t t = 0; t < chunks; ++t) {
        int64_t kept = 0;
        Edge copy;
        for (int64_t i = ChunkBegin(count, chunks, t); i < ChunkBegin(count, chunks, t + 1); ++i) {
            kept += pick(edges[i], &copy) ? 1 : 0;
        }
        starts[t + 1] = kept;
    }
    for (int32_t t = 0; t < chunks; ++t) starts[t + 1] += starts[t];
#pragma omp parallel for num_threads(chunks) schedule(static)
    for (int32_t t = 0; t < chunks; ++t) {
        Edge* next = out + starts[t];
        for (int64_t i = ChunkBegin(count, chunks, t); i < ChunkBegin(count, chunks, t + 1); ++i) {
            if (pick(edges[i], next)) ++next;
        }
    }
    return starts[chunks];
}

// Sorts `count` edges from `edges` into `sorted` with the counting sort `method`.
void SortKept(KeloSegment* segment, EdgeSort method, const Edge* edges, int64_t count,
              Edge* sorted) {
    const int32_t chunks =
        std::min(segment->sortChunks, KeloSegment::SortChunksFor(count, segment->binCount));
    CountingSortEdges(edges, count, sorted, method, segment->sortPrecision, segment->histogram,
                      segment->binCount, chunks, segment->chunkCounts);
}

}  // namespace

bool UsesTiles(const KeloSegment& segment, EdgeSort method) {
    if (method == EdgeSort::Comparison || segment.binCount > kMostBins) return false;
    switch (segment.engine) {
        case MergeEngine::WholeImage:
            return false;
        case MergeEngine::Tiled:
            return true;
        case MergeEngine::Automatic:
            break;
    }
    return TilesPay(segment.width, segment.height, omp_get_max_threads());
}

bool TilesPay(int32_t width, int32_t height, int32_t threads) {
    const int32_t tiles = TileGrid(width, height, kTileSide).Count();
    return tiles >= (threads >= kMinTiledThreads ? kMinTiledTiles : kMinTiledTilesAlone);
}

int64_t TiledRunBytesFor(int32_t width, int32_t height) {
    if (!TilesPay(width, height, omp_get_max_threads())) return 0;
    return TiledBytesFor(width, height, omp_get_max_threads(), kTileSide);
}

int64_t TiledBytesFor(int32_t width, int32_t height, int32_t threads, int32_t side) {
    const TileGrid grid(width, height, side);
    // Two buffers a thread: the gathered edges and the radix sort's other half.
    return 2 * TileEdgeCapacity(width, height, side) * TileThreads(grid, threads) *
           static_cast<int64_t>(sizeof(TileEdge));
}

// The sort's line covers the tiles (gathering, sorting and merging their edges) and the global
// order of the deferred edges; " Disjoint " the global phase; " PostProcess " the rebuilt graph
// and the post-merge.
TiledStats SegmentInTiles(KeloSegment* segment, float k, int32_t min, EdgeSort method,
                          StageSink* sink, const std::function<void()>& rebuildGraph) {
    const int32_t width = segment->width;
    const int32_t height = segment->height;
    Forest* forest = &segment->forest;
    const TileGrid grid(width, height, SideOf(*segment));
    TiledStats stats = {grid.Count(), 0, 0};
    segment->StartSegmenting();
    const int32_t chunks = PostMergeChunksFor(segment->edgeCount);

    TimeStage(sink, width, height, EdgeSortLabel(method), [&] {
        const TilePass pass = {segment, segment->smallMarks, k,
                               CountingScale(segment->sortPrecision),
                               method == EdgeSort::CountingRound ? 0.5 : 0.0};
        forest->componentCount = forest->count - static_cast<int32_t>(RunTiles(pass, grid));
        stats.deferredEdges = KeepInOrder(segment->edges, segment->edgeCount, segment->edgesScratch,
                                          chunks, [](const Edge& edge, Edge* kept) {
                                              if (!IsDeferred(edge)) return false;
                                              *kept = Edge{edge.w, edge.a, ~edge.b};
                                              return true;
                                          });
        SortKept(segment, method, segment->edgesScratch, stats.deferredEdges, segment->edges);
    });

    TimeStage(sink, width, height, " Disjoint ", [&] {
        const auto deferred = static_cast<int32_t>(stats.deferredEdges);
        segment->mergeStats = MergeSortedEdges(
            forest, segment->thresholds, k, segment->edges, deferred, segment->edgesScratch,
            KeloSegment::MergeThreadsFor(deferred), KeloSegment::kPipelineBlockEdges);
    });

    if (segment->doPostprocess) {
        TimeStage(sink, width, height, " PostProcess ", [&] {
            rebuildGraph();
            MarkSmallRegions(forest, segment->smallMarks, min, chunks);
            const uint8_t* small = segment->smallMarks;
            stats.postMergeEdges =
                KeepInOrder(segment->edges, segment->edgeCount, segment->edgesScratch, chunks,
                            [&](const Edge& edge, Edge* kept) {
                                if (!MayJoinSmall(*forest, small, edge)) {
                                    return false;
                                }
                                *kept = edge;
                                return true;
                            });
            SortKept(segment, method, segment->edgesScratch, stats.postMergeEdges, segment->edges);
            PostMergeEdges(forest, segment->edges, static_cast<int32_t>(stats.postMergeEdges), min);
        });
    }
    return stats;
}

}  // namespace tarvel
