#include "engine/cluster/tile_exchange.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "api/engine.h"
#include "engine/edge_bins.h"
#include "engine/forest.h"
#include "engine/grid_slots.h"
#include "engine/merge_passes.h"
#include "engine/spilled_round.h"
#include "engine/tile_border.h"
#include "engine/whole/kelo_segment_planes.h"
#include "graph/window_weights.h"
#include "image/image.h"
#include "platform/prefetch.h"
#include "render/root_colours.h"
#include "smooth/preprocess.h"

namespace tarvel {
namespace {

// Records the k-way merges hold of each run.
constexpr int64_t kMergeBufferRecords = 4096;
// The global phase takes the stream's edges in blocks, and asks for an edge's forest elements
// this many edges ahead: about the misses one core keeps in flight.
constexpr std::size_t kMergeBlock = 1024;
constexpr std::size_t kLookAhead = 16;

// The first four bytes of each kind of message, so that one handed to the wrong step is refused.
constexpr uint32_t kOutcomeTag = 0x31544f54;  // "TOT1"
constexpr uint32_t kRoundTag = 0x31545254;    // "TRT1"
constexpr uint32_t kSmallTag = 0x31455354;    // "TSE1"
constexpr uint32_t kLabelTag = 0x31544c54;    // "TLT1"

// Appends plain values to a message.
class MessageWriter {
  public:
    template <typename T>
    void Put(const T& value) {
        const auto* bytes = reinterpret_cast<const char*>(&value);
        text_.append(bytes, sizeof(T));
    }
    template <typename T>
    void PutArray(const std::vector<T>& values) {
        text_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    }
    void PutEdge(const SpilledEdge& edge) {
        unsigned char bytes[SpilledEdge::kBytes];
        edge.Store(bytes);
        text_.append(reinterpret_cast<const char*>(bytes), SpilledEdge::kBytes);
    }
    std::string Take() { return std::move(text_); }

  private:
    std::string text_;
};

// Reads a message back, refusing one that ends early.
class MessageReader {
  public:
    MessageReader(std::string_view text, uint32_t tag, int32_t tile) : text_(text) {
        if (Get<uint32_t>() != tag) throw std::invalid_argument("not a tile message of this step");
        if (Get<int32_t>() != tile) throw std::invalid_argument("a message of another tile");
    }
    template <typename T>
    T Get() {
        T value;
        std::memcpy(&value, Take(sizeof(T)), sizeof(T));
        return value;
    }
    template <typename T>
    std::vector<T> GetArray(int64_t count) {
        if (count < 0) throw std::invalid_argument("a damaged tile message");
        std::vector<T> values(static_cast<std::size_t>(count));
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
        if (bytes > 0) std::memcpy(values.data(), Take(bytes), bytes);
        return values;
    }
    // The next `bytes` bytes, in place.
    const char* Take(std::size_t bytes) {
        if (text_.size() - at_ < bytes) throw std::invalid_argument("a tile message ends early");
        const char* here = text_.data() + at_;
        at_ += bytes;
        return here;
    }
    void End() const {
        if (at_ != text_.size()) throw std::invalid_argument("a tile message runs on");
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// The endpoint of a deferred edge in another tile, as the outcome writes it: -1 - its place
// among the border pixels of all tiles, each tile's border taking 4 * side places.
int32_t OtherTileEnd(const TilePlan& plan, int32_t r, int32_t c) {
    const int32_t tile = plan.Grid().TileOf(r, c);
    return static_cast<int32_t>(
        -1 - (int64_t{tile} * 4 * plan.side + BorderPlace(plan.Box(tile), r, c)));
}

// The ring of pixels around a tile in the order a RoundTable lists them: the row above and the
// row below, each from the column left of the box to the one right of it, then the column left
// and the column right, each from the box's top row; places outside the image stay unused.
int64_t RingLength(const TileBox& box) {
    return 2 * (int64_t{box.Width()} + 2) + 2 * int64_t{box.bottom - box.top};
}
int64_t RingPlace(const TileBox& box, int32_t r, int32_t c) {
    const int64_t across = int64_t{box.Width()} + 2;
    if (r == box.top - 1) return c - (box.left - 1);
    if (r == box.bottom) return across + (c - (box.left - 1));
    if (c == box.left - 1) return 2 * across + (r - box.top);
    return 2 * across + (box.bottom - box.top) + (r - box.top);
}

int64_t PixelOf(const TilePlan& plan, const TileBox& box, int32_t local) {
    return int64_t{box.top + local / box.Width()} * plan.width + box.left + local % box.Width();
}

// A tile's window of the image as the segmenter's planes, smoothed as the whole image's would be
// at every pixel the tile's weights read, with the weights over them.
class TileWindow {
  public:
    TileWindow(const TilePlan& plan, WindowReader* reader, int32_t tile)
        : window_(plan.Window(tile)) {
        const int32_t width = window_.Width();
        const int32_t height = window_.bottom - window_.top;
        std::vector<uint8_t> samples(static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(height) *
                                     static_cast<std::size_t>(plan.channels));
        reader->Read(PixelWindow{window_.top, window_.left, height, width}, samples.data(),
                     int64_t{width} * plan.channels);
        std::array<float* const*, 3> rows = {};
        for (int p = 0; p < plan.channels; ++p) {
            planes_.emplace_back(new ImageFloat(width, height, "window plane"));
            ImageFloat* plane = planes_.back().get();
            for (int32_t y = 0; y < height; ++y) {
                const uint8_t* in =
                    samples.data() + static_cast<std::size_t>(y) * width * plan.channels;
                for (int32_t x = 0; x < width; ++x) plane->rows[y][x] = in[x * plan.channels + p];
            }
            rows[static_cast<std::size_t>(p)] = plane->rows;
        }
        if (plan.smooth) {
            // The smoothing clamps at the window's border, which is the image's on every side
            // the window does not reach beyond the mask's radius.
            ImageFloat scratch(height, width, "window smoothing");
            for (auto& plane : planes_) SmoothPlane(plane.get(), &scratch, plan.sigma);
        }
        if (plan.channels == 3) {
            weights_.reset(new WindowWeights<RgbPixels>({rows[0], rows[1], rows[2]}, window_.top,
                                                        window_.left));
        } else {
            weights_.reset(new WindowWeights<GrayPixels>({rows[0]}, window_.top, window_.left));
        }
    }

    const EdgeWeights& Weights() const { return *weights_; }

  private:
    TileBox window_;
    std::vector<std::unique_ptr<ImageFloat>> planes_;
    std::unique_ptr<EdgeWeights> weights_;
};

// A tile after its tile phase: the scratch with its forest, and every pixel's root as the
// number of the root among the tile's roots in pixel order.
struct WalkedTile {
    TileBox box;
    const TileScratch& scratch;
    TileResult result;
    std::vector<int32_t> rootOf;   // by pixel: the number of its root
    std::vector<int32_t> roots;    // by number: the root's index in the tile
    std::vector<int32_t> firstOf;  // by number: the region's first pixel in the tile

    WalkedTile(const TilePlan& plan, const TileWindow& window, int32_t tile, TileScratch* work)
        : box(plan.Box(tile)),
          scratch(*work),
          result(RunTile(window.Weights(), plan.Params(), box, work)) {
        const int32_t pixels = box.Pixels();
        std::vector<int32_t> numberOf(static_cast<std::size_t>(pixels), -1);
        for (int32_t i = 0; i < pixels; ++i) {
            if (scratch.forest.elements[i].parent == i) {
                numberOf[static_cast<std::size_t>(i)] = static_cast<int32_t>(roots.size());
                roots.push_back(i);
            }
        }
        firstOf.assign(roots.size(), -1);
        rootOf.resize(static_cast<std::size_t>(pixels));
        for (int32_t i = 0; i < pixels; ++i) {
            const int32_t number = numberOf[static_cast<std::size_t>(scratch.forest.Root(i))];
            rootOf[static_cast<std::size_t>(i)] = number;
            int32_t& first = firstOf[static_cast<std::size_t>(number)];
            if (first < 0) first = i;
        }
    }
};

// A dirty root of the first round as the coordinator keeps it on disk until the global phase:
// its root pixel and first pixel in the image, its size, rank and threshold.
struct DirtyPart {
    int64_t root;
    int64_t first;
    int32_t size;
    int32_t rank;
    float threshold;
    int32_t spare;  // 0: the record has no padding
};

// A region a tile made dirty in the small-region merge: its root and first pixels, size and
// rank, and the clean final regions of its first pixel's row in the tile that start before it.
struct SmallPart {
    int64_t root;
    int64_t first;
    int32_t size;
    int32_t rank;
    int32_t before;
    int32_t spare;
};

// What the coordinator tells a tile of the first round's regions it touches: the region of each
// of the tile's dirty roots and of each pixel of the ring around the box, with its size. A dirty
// root's region is named by its number among the first round's regions that reach out of their
// tiles (0 .. dirtyTotal - 1), which every tile shares; a clean root is its own region, which the
// tile knows already.
struct RoundRegions {
    int32_t dirtyTotal = 0;           // the first round's regions that reach out of their tiles
    std::vector<int32_t> dirtyShare;  // by the tile's dirty root, in order: region, size
    std::vector<int32_t> ring;        // by RingPlace: region, size; -1, -1 outside the image

    void Write(MessageWriter* out) const {
        out->Put(dirtyTotal);
        out->Put(static_cast<int32_t>(dirtyShare.size() / 2));
        out->PutArray(dirtyShare);
        out->PutArray(ring);
    }
    static RoundRegions Read(MessageReader* in, const TileBox& box) {
        RoundRegions regions;
        regions.dirtyTotal = in->Get<int32_t>();
        const auto dirty = in->Get<int32_t>();
        regions.dirtyShare = in->GetArray<int32_t>(2 * int64_t{dirty});
        regions.ring = in->GetArray<int32_t>(2 * RingLength(box));
        return regions;
    }
};

// A tile's part of the small-region merge, in the global order of its edges (those whose first
// endpoint lies in the box). The first round's dirty roots reach out of the tile, so their sizes
// may grow from elsewhere; an edge that meets one is left to the coordinator, and the tile's own
// region at its other end becomes dirty there and then. The tile decides every other edge, both
// of whose regions have grown from the tile's edges alone: those are the whole-image merge's
// decisions. An edge both of whose regions already hold `min` pixels never joins, and needs
// no one.
//
// What is left at the end: every root number's region in the tile's forest (over the first
// round's roots, by number); the regions made dirty, numbered in root order after the first
// round's dirty regions; the deferred edges with their endpoints as compact numbers; and the
// clean final regions with their first pixels, which the labels count.
struct SmallRound {
    std::unique_ptr<Forest> forest;
    std::vector<int32_t> part;       // by root number: its place among the dirty roots, or -1
    std::vector<int32_t> shared;     // by root number: the region of a dirty root, or -1
    std::vector<int32_t> newNumber;  // by root number: its number among the new dirty, or -1
    int32_t newCount = 0;
    std::vector<int64_t> first;       // by root number, at a root: its region's first pixel
    std::vector<int64_t> cleanFirst;  // the clean final regions' first pixels, in order
    std::vector<SpilledEdge> deferred;

    SmallRound(const TilePlan& plan, const TileWindow& window, const WalkedTile& walked,
               const RoundRegions& regions) {
        const TileBox& box = walked.box;
        const auto count = static_cast<int32_t>(walked.roots.size());
        forest.reset(new Forest(count));
        part.assign(static_cast<std::size_t>(count), -1);
        shared.assign(static_cast<std::size_t>(count), -1);
        newNumber.assign(static_cast<std::size_t>(count), -1);
        std::vector<uint8_t> dirty(static_cast<std::size_t>(count), 0);
        int32_t dirtyCount = 0;
        for (int32_t n = 0; n < count; ++n) {
            const int32_t root = walked.roots[static_cast<std::size_t>(n)];
            const SetElement& element = walked.scratch.forest.elements[root];
            int32_t size = element.size;
            if (walked.scratch.dirty[root] != 0) {
                if (2 * (dirtyCount + 1) > static_cast<int32_t>(regions.dirtyShare.size()))
                    throw std::invalid_argument("a round table of another tile phase");
                part[static_cast<std::size_t>(n)] = dirtyCount;
                shared[static_cast<std::size_t>(n)] =
                    regions.dirtyShare[2 * static_cast<std::size_t>(dirtyCount)];
                size = regions.dirtyShare[2 * static_cast<std::size_t>(dirtyCount) + 1];
                dirty[static_cast<std::size_t>(n)] = 1;
                ++dirtyCount;
            }
            forest->elements[n] = SetElement{element.rank, n, size, 0};
        }
        if (2 * dirtyCount != static_cast<int32_t>(regions.dirtyShare.size()))
            throw std::invalid_argument("a round table of another tile phase");
        if (plan.MergesSmall()) Merge(plan, window, walked, regions, &dirty);

        // The new dirty regions in root order, and every region's first pixel.
        first.assign(static_cast<std::size_t>(count), INT64_MAX);
        for (int32_t n = 0; n < count; ++n) {
            const int32_t root = forest->Find(n);
            int64_t& known = first[static_cast<std::size_t>(root)];
            known =
                std::min(known, PixelOf(plan, box, walked.firstOf[static_cast<std::size_t>(n)]));
        }
        for (int32_t n = 0; n < count; ++n) {
            if (forest->elements[n].parent != n) continue;
            if (shared[static_cast<std::size_t>(n)] < 0 && dirty[static_cast<std::size_t>(n)] != 0)
                newNumber[static_cast<std::size_t>(n)] = newCount++;
            if (dirty[static_cast<std::size_t>(n)] == 0)
                cleanFirst.push_back(first[static_cast<std::size_t>(n)]);
        }
        std::sort(cleanFirst.begin(), cleanFirst.end());
        if (int64_t{regions.dirtyTotal} + newCount > INT32_MAX)
            throw std::length_error("more dirty regions than the compact forest holds");
        // The endpoints as compact numbers: a first round's region, or a new dirty one after them.
        for (SpilledEdge& edge : deferred) {
            edge.a = Compact(regions, edge.a);
            edge.b = Compact(regions, edge.b);
        }
    }

    // The clean final regions of the tile whose first pixels lie in the row of `pixel`, before
    // it.
    int32_t CleanBefore(const TilePlan& plan, const TileBox& box, int64_t pixel) const {
        const int64_t rowStart = pixel / plan.width * plan.width + box.left;
        return static_cast<int32_t>(
            std::lower_bound(cleanFirst.begin(), cleanFirst.end(), pixel) -
            std::lower_bound(cleanFirst.begin(), cleanFirst.end(), rowStart));
    }

  private:
    // A deferred edge's endpoint keeps its root number until the new dirty regions are numbered;
    // one in the ring is -1 - its region.
    int32_t Compact(const RoundRegions& regions, int32_t end) const {
        if (end < 0) return -1 - end;
        const auto n = static_cast<std::size_t>(end);
        return shared[n] >= 0 ? shared[n] : regions.dirtyTotal + newNumber[n];
    }

    // An edge whose regions do not both hold `min` pixels at the start, with the size of its
    // end in the ring, which the tile's forest does not hold.
    struct Candidate {
        SpilledEdge edge;
        int32_t ringSize;
    };

    // The end (rb, cb) of an edge from the box: its root number and size, or -1 - its region and
    // the region's size when it lies in the ring.
    std::pair<int32_t, int32_t> EndAt(const WalkedTile& walked, const RoundRegions& regions,
                                      int32_t rb, int32_t cb) const {
        const TileBox& box = walked.box;
        if (box.Holds(rb, cb)) {
            const int32_t b = walked.rootOf[static_cast<std::size_t>(box.Local(rb, cb))];
            return {b, forest->elements[b].size};
        }
        const auto place = static_cast<std::size_t>(2 * RingPlace(box, rb, cb));
        if (regions.ring[place] < 0) throw std::invalid_argument("a round table without its ring");
        return {-1 - regions.ring[place], regions.ring[place + 1]};
    }

    // The tile's candidates in the global order: its endpoints are root numbers, or -1 - the
    // region of an end in the ring.
    std::vector<Candidate> Candidates(const TilePlan& plan, const TileWindow& window,
                                      const WalkedTile& walked, const RoundRegions& regions) const {
        const TileBox& box = walked.box;
        const TileParams params = plan.Params();
        const GridSlots slots(plan.width, plan.height);
        std::vector<Candidate> edges;
        for (int32_t r = box.top; r < box.bottom; ++r) {
            for (int32_t c = box.left; c < box.right; ++c) {
                const int32_t a = walked.rootOf[static_cast<std::size_t>(box.Local(r, c))];
                for (int32_t direction = 0; direction < kDirections; ++direction) {
                    const int32_t rb = r + kRowStep[direction];
                    const int32_t cb = c + kColumnStep[direction];
                    if (rb < 0 || rb >= plan.height || cb >= plan.width) continue;
                    const auto [b, bSize] = EndAt(walked, regions, rb, cb);
                    if (b == a || (forest->elements[a].size >= plan.min && bSize >= plan.min))
                        continue;
                    float w;
                    window.Weights().Run(r, c, rb, cb, 1, &w);
                    const int32_t bin = BinOf(w, params.scale, params.offset);
                    edges.push_back(Candidate{
                        SpilledEdge{GlobalOrderKey(bin, slots.Slot(r, c, direction)), w, a, b},
                        bSize});
                }
            }
        }
        std::sort(edges.begin(), edges.end(), [](const Candidate& x, const Candidate& y) {
            return SpilledEdgeOrder()(x.edge, y.edge);
        });
        return edges;
    }

    void Merge(const TilePlan& plan, const TileWindow& window, const WalkedTile& walked,
               const RoundRegions& regions, std::vector<uint8_t>* dirty) {
        auto sizeOf = [&](int32_t number) { return forest->elements[number].size; };
        auto isDirty = [&](int32_t end) {
            return end < 0 || (*dirty)[static_cast<std::size_t>(end)] != 0;
        };
        // The first round's region of a dirty end, -1 for a clean one.
        auto sharedOf = [&](int32_t end) {
            return end < 0 ? -1 - end : shared[static_cast<std::size_t>(end)];
        };
        for (const Candidate& candidate : Candidates(plan, window, walked, regions)) {
            const SpilledEdge& edge = candidate.edge;
            const int32_t ra = forest->Find(edge.a);
            const int32_t rb = edge.b < 0 ? edge.b : forest->Find(edge.b);
            if (ra == rb || (sharedOf(ra) >= 0 && sharedOf(ra) == sharedOf(rb))) continue;
            // A dirty region's size here is where it started: it only grows.
            const int32_t sa = sizeOf(ra);
            const int32_t sb = rb < 0 ? candidate.ringSize : sizeOf(rb);
            if (!isDirty(ra) && !isDirty(rb)) {
                if (sa < plan.min || sb < plan.min) forest->Join(ra, rb);
                continue;
            }
            if (sa >= plan.min && sb >= plan.min) continue;
            (*dirty)[static_cast<std::size_t>(ra)] = 1;
            if (rb >= 0) (*dirty)[static_cast<std::size_t>(rb)] = 1;
            deferred.push_back(SpilledEdge{edge.key, edge.w, ra, rb});
        }
    }
};
}  // namespace

int32_t TilePlan::Halo() const { return kWindowRings + SmoothingReach(smooth, sigma); }

TileBox TilePlan::Window(int32_t tile) const {
    return WeightWindow(Box(tile), width, height, SmoothingReach(smooth, sigma));
}

TileParams TilePlan::Params() const {
    return TileParams{width, height, k, CountingScale(KeloSegment::kSortPrecision),
                      roundBins ? 0.5 : 0.0};
}

TilePlan PlanTiles(const WindowLayout& layout, const Options& options, int64_t side) {
    if (options.sort == Sort::kComparison) {
        throw invalid_argument("sort", "s",
                               "the comparison sort needs every edge in one array and cannot "
                               "run in tiles; use csr or csf");
    }
    if (side < kLeastTaskTileSide || side > kMostTaskTileSide) {
        throw invalid_argument("tile_side", std::to_string(side),
                               "expected a whole number from " +
                                   std::to_string(kLeastTaskTileSide) + " to " +
                                   std::to_string(kMostTaskTileSide));
    }
    const RunPlan run = PlanRun(options, layout.channels == 3);
    TilePlan plan;
    plan.width = static_cast<int32_t>(layout.width);
    plan.height = static_cast<int32_t>(layout.height);
    plan.channels = run.colour ? 3 : 1;
    if (plan.channels != layout.channels) {
        throw invalid_argument("colour", run.colour ? "colour" : "gray",
                               "tile tasks segment the file's own channels");
    }
    plan.side = static_cast<int32_t>(side);
    plan.k = run.k;
    plan.sigma = run.sigma;
    plan.smooth = run.smooth;
    plan.merge = run.merge;
    plan.min = run.min;
    plan.roundBins = options.sort == Sort::kCountingRound;
    return plan;
}

std::string RunTileTask(const TilePlan& plan, WindowReader* reader, int32_t tile,
                        TileScratch* scratchSpace) {
    const TileWindow window(plan, reader, tile);
    const WalkedTile walked(plan, window, tile, scratchSpace);
    const TileBox& box = walked.box;
    const TileScratch& scratch = walked.scratch;

    // Only the dirty roots: a clean one is a region of the tile alone, which the tile tasks of
    // the later rounds find again.
    std::vector<int32_t> dirty(walked.roots.size(), -1);
    std::vector<int32_t> local;
    std::vector<int32_t> size;
    std::vector<int32_t> rank;
    std::vector<float> threshold;
    std::vector<int32_t> first;
    for (std::size_t n = 0; n < walked.roots.size(); ++n) {
        const int32_t root = walked.roots[n];
        if (scratch.dirty[root] == 0) continue;
        const SetElement& element = scratch.forest.elements[root];
        dirty[n] = static_cast<int32_t>(local.size());
        local.push_back(root);
        size.push_back(element.size);
        rank.push_back(element.rank);
        threshold.push_back(scratch.thresholds[root]);
        first.push_back(walked.firstOf[n]);
    }
    MessageWriter out;
    out.Put(kOutcomeTag);
    out.Put(tile);
    out.Put(static_cast<int32_t>(local.size()));
    out.PutArray(local);
    out.PutArray(size);
    out.PutArray(rank);
    out.PutArray(threshold);
    out.PutArray(first);

    auto dirtyOf = [&](int32_t r, int32_t c) {
        return dirty[static_cast<std::size_t>(
            walked.rootOf[static_cast<std::size_t>(box.Local(r, c))])];
    };
    const TileParams params = plan.Params();
    const GridSlots slots(plan.width, plan.height);
    out.Put(walked.result.deferredCount);
    for (int64_t i = 0; i < walked.result.deferredCount; ++i) {
        const DeferredEdge& deferred = walked.result.deferred[i];
        const GridEdge at = EdgeAt(slots, deferred.slot);
        const int32_t rb = at.r + kRowStep[at.direction];
        const int32_t cb = at.c + kColumnStep[at.direction];
        const int32_t bin = BinOf(deferred.w, params.scale, params.offset);
        out.PutEdge(SpilledEdge{GlobalOrderKey(bin, deferred.slot), deferred.w, dirtyOf(at.r, at.c),
                                box.Holds(rb, cb) ? dirtyOf(rb, cb) : OtherTileEnd(plan, rb, cb)});
    }

    std::vector<int32_t> border(static_cast<std::size_t>(BorderLength(box)), -1);
    ForEachBorderPixel(box, [&](int32_t r, int32_t c) {
        border[static_cast<std::size_t>(BorderPlace(box, r, c))] = dirtyOf(r, c);
    });
    out.PutArray(border);
    return out.Take();
}

std::string SmallEdgeTask(const TilePlan& plan, WindowReader* reader, int32_t tile,
                          const std::string& table, TileScratch* scratch) {
    const TileWindow window(plan, reader, tile);
    const WalkedTile walked(plan, window, tile, scratch);
    const TileBox& box = walked.box;
    MessageReader in(table, kRoundTag, tile);
    const RoundRegions regions = RoundRegions::Read(&in, box);
    in.End();
    const SmallRound round(plan, window, walked, regions);

    MessageWriter out;
    out.Put(kSmallTag);
    out.Put(tile);
    // The clean final regions whose first pixels lie in each row of the box.
    std::vector<int32_t> rows(static_cast<std::size_t>(box.bottom - box.top), 0);
    for (const int64_t first : round.cleanFirst) {
        ++rows[static_cast<std::size_t>(first / plan.width - box.top)];
    }
    out.PutArray(rows);
    // For every dirty root of the first round and every new dirty region: where its part in the
    // tile starts, counted among the clean final regions of that row.
    std::vector<int32_t> partBefore(regions.dirtyShare.size() / 2);
    std::vector<SmallPart> parts(static_cast<std::size_t>(round.newCount));
    for (std::size_t n = 0; n < walked.roots.size(); ++n) {
        if (round.part[n] >= 0) {
            partBefore[static_cast<std::size_t>(round.part[n])] =
                round.CleanBefore(plan, box, round.first[n]);
        }
        if (round.newNumber[n] < 0) continue;
        const SetElement& element = round.forest->elements[n];
        parts[static_cast<std::size_t>(round.newNumber[n])] =
            SmallPart{PixelOf(plan, box, walked.roots[n]),
                      round.first[n],
                      element.size,
                      element.rank,
                      round.CleanBefore(plan, box, round.first[n]),
                      0};
    }
    out.PutArray(partBefore);
    out.Put(round.newCount);
    out.PutArray(parts);
    out.Put(static_cast<int64_t>(round.deferred.size()));
    for (const SpilledEdge& edge : round.deferred) out.PutEdge(edge);
    return out.Take();
}

void LabelTask(const TilePlan& plan, WindowReader* reader, int32_t tile, const std::string& table,
               TileScratch* scratch, int64_t* labels, uint8_t* picture) {
    const TileWindow window(plan, reader, tile);
    const WalkedTile walked(plan, window, tile, scratch);
    const TileBox& box = walked.box;
    MessageReader in(table, kLabelTag, tile);
    in.Get<int64_t>();
    const RoundRegions regions = RoundRegions::Read(&in, box);
    const SmallRound round(plan, window, walked, regions);
    const auto dirtyParts = static_cast<int32_t>(regions.dirtyShare.size() / 2);
    if (in.Get<int32_t>() != round.newCount) {
        throw std::invalid_argument("a label table of another tile phase");
    }
    const std::vector<FinalRegion> finals = in.GetArray<FinalRegion>(in.Get<int32_t>());
    // By dirty root, then by new dirty region: its region among those.
    const std::vector<int32_t> finalOf = in.GetArray<int32_t>(int64_t{dirtyParts} + round.newCount);
    for (const int32_t final : finalOf) {
        if (final < 0 || static_cast<std::size_t>(final) >= finals.size())
            throw std::invalid_argument("a damaged tile message");
    }
    const std::vector<int64_t> rowLabels = in.GetArray<int64_t>(box.bottom - box.top);
    in.End();

    // The dirty final regions that start in the box, which the clean ones of a row count too.
    std::vector<int64_t> dirtyFirst;
    for (const FinalRegion& region : finals) {
        const auto r = static_cast<int32_t>(region.first / plan.width);
        const auto c = static_cast<int32_t>(region.first % plan.width);
        if (box.Holds(r, c)) dirtyFirst.push_back(region.first);
    }
    std::sort(dirtyFirst.begin(), dirtyFirst.end());

    // Every root number's label and painted root, at its region's root.
    const std::size_t count = walked.roots.size();
    std::vector<int64_t> labelOf(count, -1);
    std::vector<int64_t> rootOf(count, -1);
    for (std::size_t n = 0; n < count; ++n) {
        if (round.forest->elements[n].parent != static_cast<int32_t>(n)) continue;
        const int32_t place =
            round.part[n] >= 0 ? round.part[n]
                               : (round.newNumber[n] >= 0 ? dirtyParts + round.newNumber[n] : -1);
        if (place >= 0) {
            const FinalRegion& final =
                finals[static_cast<std::size_t>(finalOf[static_cast<std::size_t>(place)])];
            labelOf[n] = final.label;
            rootOf[n] = final.root;
            continue;
        }
        const int64_t first = round.first[n];
        const int64_t rowStart = first / plan.width * plan.width + box.left;
        labelOf[n] = rowLabels[static_cast<std::size_t>(first / plan.width - box.top)] +
                     round.CleanBefore(plan, box, first) +
                     (std::lower_bound(dirtyFirst.begin(), dirtyFirst.end(), first) -
                      std::lower_bound(dirtyFirst.begin(), dirtyFirst.end(), rowStart));
        rootOf[n] = PixelOf(plan, box, walked.roots[n]);
    }
    const int32_t pixels = box.Pixels();
    for (int32_t i = 0; i < pixels; ++i) {
        const auto number = static_cast<std::size_t>(
            round.forest->Root(walked.rootOf[static_cast<std::size_t>(i)]));
        labels[i] = labelOf[number];
        if (picture == nullptr) continue;
        PaintRoot(rootOf[number], picture + 3 * static_cast<std::size_t>(i));
    }
}

int64_t LabelTableRegions(const std::string& table, int32_t tile) {
    MessageReader in(table, kLabelTag, tile);
    return in.Get<int64_t>();
}

// ---- The coordinator --------------------------------------------------------------------------

TileMerge::TileMerge(const TilePlan& plan, const std::string& scratchParent)
    : plan_(plan),
      folder_(new ScratchFolder(scratchParent)),
      edgesFile_(new ScratchFile(*folder_, "deferred-edges")),
      partsFile_(new ScratchFile(*folder_, "dirty-regions")),
      smallFile_(new ScratchFile(*folder_, "small-region-edges")),
      smallPartsFile_(new ScratchFile(*folder_, "small-dirty-regions")),
      beforeFile_(new ScratchFile(*folder_, "dirty-region-rows")),
      tiles_(static_cast<std::size_t>(plan.TileCount())),
      borderIds_(
          static_cast<std::size_t>(plan.TileCount()) * 4 * static_cast<std::size_t>(plan.side),
          -1) {}

// The files go before their folder.
TileMerge::~TileMerge() {
    edgesFile_.reset();
    partsFile_.reset();
    smallFile_.reset();
    smallPartsFile_.reset();
    beforeFile_.reset();
}

// Copies `count` deferred edges from `bytes` to the end of `file` as one run, each endpoint
// renamed by `rename`, a buffer at a time.
template <typename Rename>
RunExtent AppendRenamed(ScratchFile* file, const char* bytes, int64_t count, Rename rename) {
    RunWriter<SpilledEdge> run(file, kMergeBufferRecords);
    for (int64_t i = 0; i < count; ++i) {
        SpilledEdge edge = SpilledEdge::Load(reinterpret_cast<const unsigned char*>(bytes) +
                                             i * int64_t{SpilledEdge::kBytes});
        edge.a = rename(edge.a);
        edge.b = rename(edge.b);
        run.Add(edge);
    }
    return run.Finish();
}

void TileMerge::AddTile(int32_t tile, std::string_view outcome) {
    if (tile < 0 || tile >= plan_.TileCount()) throw std::invalid_argument("no such tile");
    TileState& state = tiles_[static_cast<std::size_t>(tile)];
    if (state.present) return;
    if (merged_) throw std::logic_error("the tiles are merged already");
    MessageReader in(outcome, kOutcomeTag, tile);
    const auto count = in.Get<int32_t>();
    const std::vector<int32_t> local = in.GetArray<int32_t>(count);
    const std::vector<int32_t> size = in.GetArray<int32_t>(count);
    const std::vector<int32_t> rank = in.GetArray<int32_t>(count);
    const std::vector<float> threshold = in.GetArray<float>(count);
    const std::vector<int32_t> firstLocal = in.GetArray<int32_t>(count);
    const auto edges = in.Get<int64_t>();
    if (edges < 0 || edges > static_cast<int64_t>(outcome.size() / SpilledEdge::kBytes))
        throw std::invalid_argument("a damaged tile message");
    const char* edgeBytes = in.Take(static_cast<std::size_t>(edges) * SpilledEdge::kBytes);
    const TileBox box = plan_.Box(tile);
    const std::vector<int32_t> border = in.GetArray<int32_t>(BorderLength(box));
    in.End();

    // The tile's dirty regions take the next numbers of the compact forest, in the order the
    // tiles arrive: the numbers name the regions and decide nothing else, and the number of a
    // region is its place in the scratch file of them. The edges then carry them, and an
    // endpoint in another tile its place in the border table.
    const int64_t first = dirtyRegions_;
    if (first + count > INT32_MAX) {
        throw std::length_error("more dirty regions than the compact forest holds");
    }
    std::vector<DirtyPart> parts(static_cast<std::size_t>(count));
    for (std::size_t j = 0; j < parts.size(); ++j) {
        parts[j] = DirtyPart{PixelOf(plan_, box, local[j]),
                             PixelOf(plan_, box, firstLocal[j]),
                             size[j],
                             rank[j],
                             threshold[j],
                             0};
    }
    state.edges = AppendRenamed(edgesFile_.get(), edgeBytes, edges, [&](int32_t end) {
        if (end >= count) throw std::invalid_argument("a damaged tile message");
        return end >= 0 ? static_cast<int32_t>(first + end) : end;
    });
    const std::size_t base =
        static_cast<std::size_t>(tile) * 4 * static_cast<std::size_t>(plan_.side);
    for (std::size_t place = 0; place < border.size(); ++place) {
        const int32_t dirty = border[place];
        borderIds_[base + place] = dirty < 0 ? -1 : static_cast<int32_t>(first + dirty);
    }
    state.parts = AppendArray(partsFile_.get(), parts.data(), count);
    if (state.parts.offset != first * static_cast<int64_t>(sizeof(DirtyPart)))
        throw std::logic_error("the dirty regions' file is out of step");
    state.firstPart = static_cast<int32_t>(first);
    dirtyRegions_ += count;
    state.present = true;
    deferred_ += edges;
    received_ += static_cast<int64_t>(outcome.size());
}

int32_t TileMerge::MissingTiles() const {
    int32_t missing = 0;
    for (const TileState& state : tiles_)
        missing += (merged_ ? state.smallPresent : state.present) ? 0 : 1;
    return missing;
}

// The global phase over the compact forest of the dirty regions as their tiles froze them, then
// the first round's regions: each dirty region's first-round region, numbered in the order of
// their roots, with the size and rank of each. The forest and the thresholds go: they are the
// largest arrays the coordinator holds, and only the global phase needs them.
void TileMerge::MergeTiles() {
    if (merged_) return;
    if (MissingTiles() > 0) throw std::logic_error("a tile is missing");
    const auto count = static_cast<int32_t>(dirtyRegions_);
    Forest forest(count);
    {
        std::vector<float> thresholds(static_cast<std::size_t>(count));
        for (const TileState& state : tiles_) {
            std::vector<DirtyPart> parts(static_cast<std::size_t>(state.parts.count));
            ReadArray(*partsFile_, state.parts, parts.data());
            for (std::size_t j = 0; j < parts.size(); ++j) {
                const auto id = static_cast<int32_t>(state.firstPart + static_cast<int64_t>(j));
                forest.elements[id] = SetElement{parts[j].rank, id, parts[j].size, 0};
                thresholds[static_cast<std::size_t>(id)] = parts[j].threshold;
            }
        }
        MergeDeferred(&forest, thresholds.data());
    }
    regionOf_.resize(static_cast<std::size_t>(count));
    for (int32_t id = 0; id < count; ++id) {
        if (forest.elements[id].parent != id) continue;
        regionOf_[static_cast<std::size_t>(id)] = static_cast<int32_t>(regionSize_.size());
        regionSize_.push_back(forest.elements[id].size);
        regionRank_.push_back(forest.elements[id].rank);
        regionRootPart_.push_back(id);
    }
    for (int32_t id = 0; id < count; ++id) {
        regionOf_[static_cast<std::size_t>(id)] =
            regionOf_[static_cast<std::size_t>(forest.Root(id))];
    }
    merged_ = true;
}

// The global phase, streaming the deferred edges of all tiles in the global order. The edges
// come a block at a time, so that the forest elements of an edge are asked for kLookAhead edges
// before it joins: the compact forest is far larger than the caches.
void TileMerge::MergeDeferred(Forest* forest, float* thresholds) const {
    std::vector<RunExtent> runs;
    for (const TileState& state : tiles_) runs.push_back(state.edges);
    RunMerge<SpilledEdge, SpilledEdgeOrder> stream(*edgesFile_, runs, kMergeBufferRecords);
    std::vector<SpilledEdge> block(kMergeBlock);
    for (bool more = true; more;) {
        std::size_t held = 0;
        while (held < block.size() && (more = stream.Next(&block[held]))) {
            SpilledEdge& edge = block[held++];
            if (edge.b < 0) edge.b = borderIds_[static_cast<std::size_t>(-1 - edge.b)];
            if (edge.b < 0) throw std::logic_error("a clean region on a tile's border");
        }
        for (std::size_t j = 0; j < held; ++j) {
            if (j + kLookAhead < held) {
                PrefetchLine(&forest->elements[block[j + kLookAhead].a]);
                PrefetchLine(&forest->elements[block[j + kLookAhead].b]);
            }
            const SpilledEdge& edge = block[j];
            LinkAlong(forest, thresholds, plan_.k, edge.w, forest->Find(edge.a),
                      forest->Find(edge.b));
        }
    }
}

std::string TileMerge::RoundRegionsOf(int32_t tile) const {
    const TileState& state = tiles_[static_cast<std::size_t>(tile)];
    const TileBox box = plan_.Box(tile);
    RoundRegions regions;
    regions.dirtyTotal = static_cast<int32_t>(regionSize_.size());
    for (int64_t j = 0; j < state.parts.count; ++j) {
        const int32_t region = regionOf_[static_cast<std::size_t>(state.firstPart + j)];
        regions.dirtyShare.push_back(region);
        regions.dirtyShare.push_back(regionSize_[static_cast<std::size_t>(region)]);
    }
    regions.ring.assign(static_cast<std::size_t>(2 * RingLength(box)), -1);
    auto keep = [&](int32_t r, int32_t c) {
        if (r < 0 || r >= plan_.height || c < 0 || c >= plan_.width) return;
        const int32_t id = borderIds_[static_cast<std::size_t>(-1 - OtherTileEnd(plan_, r, c))];
        if (id < 0) throw std::logic_error("a clean region on a tile's border");
        const int32_t region = regionOf_[static_cast<std::size_t>(id)];
        const auto place = static_cast<std::size_t>(2 * RingPlace(box, r, c));
        regions.ring[place] = region;
        regions.ring[place + 1] = regionSize_[static_cast<std::size_t>(region)];
    };
    for (int32_t c = box.left - 1; c <= box.right; ++c) {
        keep(box.top - 1, c);
        keep(box.bottom, c);
    }
    for (int32_t r = box.top; r < box.bottom; ++r) {
        keep(r, box.left - 1);
        keep(r, box.right);
    }
    MessageWriter out;
    regions.Write(&out);
    return out.Take();
}

std::string TileMerge::RoundTable(int32_t tile) const {
    if (!merged_) throw std::logic_error("the tiles are not merged yet");
    if (tile < 0 || tile >= plan_.TileCount()) throw std::invalid_argument("no such tile");
    MessageWriter out;
    out.Put(kRoundTag);
    out.Put(tile);
    return out.Take() + RoundRegionsOf(tile);
}

void TileMerge::AddSmallEdges(int32_t tile, std::string_view edges) {
    if (!merged_) throw std::logic_error("the tiles are not merged yet");
    if (tile < 0 || tile >= plan_.TileCount()) throw std::invalid_argument("no such tile");
    TileState& state = tiles_[static_cast<std::size_t>(tile)];
    if (state.smallPresent) return;
    if (small_) throw std::logic_error("the small regions are merged already");
    const TileBox box = plan_.Box(tile);
    MessageReader in(edges, kSmallTag, tile);
    std::vector<int32_t> rows = in.GetArray<int32_t>(box.bottom - box.top);
    const std::vector<int32_t> partBefore = in.GetArray<int32_t>(state.parts.count);
    const auto count = in.Get<int32_t>();
    const std::vector<SmallPart> parts = in.GetArray<SmallPart>(count);
    const auto edgeCount = in.Get<int64_t>();
    if (edgeCount < 0 || edgeCount > static_cast<int64_t>(edges.size() / SpilledEdge::kBytes))
        throw std::invalid_argument("a damaged tile message");
    const char* bytes = in.Take(static_cast<std::size_t>(edgeCount) * SpilledEdge::kBytes);
    in.End();

    // The new dirty regions take the numbers after the first round's regions and after those of
    // the tiles that came before; a number is again the region's place in its file.
    const int64_t firstRound = static_cast<int64_t>(regionSize_.size());
    const int64_t first = smallRegions_;
    if (firstRound + first + count > INT32_MAX) {
        throw std::length_error("more dirty regions than the compact forest holds");
    }
    state.smallEdges = AppendRenamed(smallFile_.get(), bytes, edgeCount, [&](int32_t end) {
        if (end < 0 || end >= firstRound + count)
            throw std::invalid_argument("a damaged tile message");
        return end >= firstRound ? static_cast<int32_t>(end + first) : end;
    });
    state.rows = std::move(rows);
    state.partBefore = AppendArray(beforeFile_.get(), partBefore.data(), state.parts.count);
    state.smallParts = AppendArray(smallPartsFile_.get(), parts.data(), count);
    if (state.smallParts.offset != first * static_cast<int64_t>(sizeof(SmallPart)))
        throw std::logic_error("the small-region merge's file is out of step");
    state.firstSmallPart = static_cast<int32_t>(first);
    smallRegions_ += count;
    state.smallPresent = true;
    smallEdges_ += edgeCount;
    received_ += static_cast<int64_t>(edges.size());
}

void TileMerge::MergeSmallRegions() {
    if (!merged_) throw std::logic_error("the tiles are not merged yet");
    if (small_) return;
    if (MissingTiles() > 0) throw std::logic_error("a tile's small-region edges are missing");
    // The first round's regions, then the regions the tiles made dirty.
    const auto firstRound = static_cast<int32_t>(regionSize_.size());
    forest_.reset(new Forest(static_cast<int32_t>(firstRound + smallRegions_)));
    Forest& forest = *forest_;
    for (int32_t i = 0; i < firstRound; ++i) {
        forest.elements[i] = SetElement{regionRank_[static_cast<std::size_t>(i)], i,
                                        regionSize_[static_cast<std::size_t>(i)], 0};
    }
    regionRank_ = std::vector<int32_t>();
    for (const TileState& state : tiles_) {
        std::vector<SmallPart> parts(static_cast<std::size_t>(state.smallParts.count));
        ReadArray(*smallPartsFile_, state.smallParts, parts.data());
        for (std::size_t j = 0; j < parts.size(); ++j) {
            const auto id =
                static_cast<int32_t>(firstRound + state.firstSmallPart + static_cast<int64_t>(j));
            forest.elements[id] = SetElement{parts[j].rank, id, parts[j].size, 0};
        }
    }
    std::vector<RunExtent> runs;
    for (const TileState& state : tiles_) runs.push_back(state.smallEdges);
    // The whole-image post-merge's pass over these edges, in the same order.
    RunMerge<SpilledEdge, SpilledEdgeOrder> stream(*smallFile_, runs, kMergeBufferRecords);
    for (SpilledEdge edge{}; stream.Next(&edge);) {
        const int32_t ra = forest.Find(edge.a);
        const int32_t rb = forest.Find(edge.b);
        if (ra != rb &&
            (forest.elements[ra].size < plan_.min || forest.elements[rb].size < plan_.min)) {
            forest.Join(ra, rb);
        }
    }
    NumberRegions();
    small_ = true;
}

// The labels: regions numbered in raster order of their first pixels. A region's label is the
// count of regions that start before it: the clean ones of the rows above and of the tiles to
// its left in its row, which the tiles counted, the clean ones before it in its tile's row, and
// the dirty ones, whose first pixels are found here.
void TileMerge::NumberRegions() {
    Forest& forest = *forest_;
    const auto firstRound = static_cast<int32_t>(regionSize_.size());
    finalOf_.assign(static_cast<std::size_t>(forest.count), -1);
    for (int32_t i = 0; i < forest.count; ++i) {
        if (forest.elements[i].parent != i) continue;
        finalOf_[static_cast<std::size_t>(i)] = static_cast<int32_t>(finals_.size());
        // Its root pixel: that of the part at the root of the first round's region, or of the
        // region a tile made dirty.
        int64_t root;
        if (i < firstRound) {
            DirtyPart part;
            partsFile_->Read(int64_t{regionRootPart_[static_cast<std::size_t>(i)]} *
                                 static_cast<int64_t>(sizeof(DirtyPart)),
                             &part, sizeof(DirtyPart));
            root = part.root;
        } else {
            SmallPart part;
            smallPartsFile_->Read(int64_t{i - firstRound} * static_cast<int64_t>(sizeof(SmallPart)),
                                  &part, sizeof(SmallPart));
            root = part.root;
        }
        finals_.push_back(FinalRegion{0, root, INT64_MAX});
    }
    regionRootPart_ = std::vector<int32_t>();
    // A dirty region starts at the first pixel of its parts; it keeps that part's count of the
    // clean regions before it in its tile's row.
    std::vector<int32_t> before(finals_.size(), 0);
    auto offer = [&](int32_t id, int64_t first, int32_t cleanBefore) {
        const auto final =
            static_cast<std::size_t>(finalOf_[static_cast<std::size_t>(forest.Find(id))]);
        if (first < finals_[final].first) {
            finals_[final].first = first;
            before[final] = cleanBefore;
        }
    };
    for (const TileState& state : tiles_) {
        std::vector<DirtyPart> parts(static_cast<std::size_t>(state.parts.count));
        ReadArray(*partsFile_, state.parts, parts.data());
        std::vector<int32_t> partBefore(static_cast<std::size_t>(state.parts.count));
        ReadArray(*beforeFile_, state.partBefore, partBefore.data());
        for (std::size_t j = 0; j < parts.size(); ++j) {
            offer(regionOf_[static_cast<std::size_t>(state.firstPart) + j], parts[j].first,
                  partBefore[j]);
        }
        std::vector<SmallPart> small(static_cast<std::size_t>(state.smallParts.count));
        ReadArray(*smallPartsFile_, state.smallParts, small.data());
        for (std::size_t j = 0; j < small.size(); ++j) {
            offer(static_cast<int32_t>(firstRound + state.firstSmallPart + static_cast<int64_t>(j)),
                  small[j].first, small[j].before);
        }
    }
    dirtyFirst_.clear();
    for (const FinalRegion& region : finals_) dirtyFirst_.push_back(region.first);
    std::sort(dirtyFirst_.begin(), dirtyFirst_.end());
    rowsBefore_.assign(static_cast<std::size_t>(plan_.height) + 1, 0);
    for (int32_t t = 0; t < plan_.TileCount(); ++t) {
        const TileBox box = plan_.Box(t);
        const std::vector<int32_t>& rows = tiles_[static_cast<std::size_t>(t)].rows;
        for (int32_t r = box.top; r < box.bottom; ++r) {
            rowsBefore_[static_cast<std::size_t>(r) + 1] +=
                rows[static_cast<std::size_t>(r - box.top)];
        }
    }
    for (std::size_t r = 0; r < static_cast<std::size_t>(plan_.height); ++r)
        rowsBefore_[r + 1] += rowsBefore_[r];
    regionCount_ = rowsBefore_.back() + static_cast<int64_t>(dirtyFirst_.size());
    for (std::size_t i = 0; i < finals_.size(); ++i) {
        const int64_t first = finals_[i].first;
        const auto r = static_cast<int32_t>(first / plan_.width);
        const auto c = static_cast<int32_t>(first % plan_.width);
        const int32_t tile = plan_.Grid().TileOf(r, c);
        finals_[i].label =
            CleanBeforeRow(tile, r) + before[i] +
            (std::lower_bound(dirtyFirst_.begin(), dirtyFirst_.end(), first) - dirtyFirst_.begin());
    }
}

int64_t TileMerge::CleanBeforeRow(int32_t tile, int32_t r) const {
    int64_t before = rowsBefore_[static_cast<std::size_t>(r)];
    const int32_t band = tile / plan_.Across();
    for (int32_t t = band * plan_.Across(); t < tile; ++t) {
        const TileBox box = plan_.Box(t);
        before += tiles_[static_cast<std::size_t>(t)].rows[static_cast<std::size_t>(r - box.top)];
    }
    return before;
}

std::string TileMerge::LabelTable(int32_t tile) const {
    if (!small_) throw std::logic_error("the regions are not labelled yet");
    if (tile < 0 || tile >= plan_.TileCount()) throw std::invalid_argument("no such tile");
    const TileState& state = tiles_[static_cast<std::size_t>(tile)];
    const TileBox box = plan_.Box(tile);
    MessageWriter out;
    out.Put(kLabelTag);
    out.Put(tile);
    out.Put(regionCount_);
    std::string table = out.Take() + RoundRegionsOf(tile);
    MessageWriter rest;
    rest.Put(static_cast<int32_t>(state.smallParts.count));
    // The result's regions of the tile's dirty roots and new dirty regions, each once: many
    // parts make one region.
    auto finalOf = [&](int32_t id) {
        return finalOf_[static_cast<std::size_t>(forest_->Root(id))];
    };
    std::vector<int32_t> place;
    for (int64_t j = 0; j < state.parts.count; ++j)
        place.push_back(finalOf(regionOf_[static_cast<std::size_t>(state.firstPart + j)]));
    const auto firstRound = static_cast<int64_t>(regionSize_.size());
    for (int64_t j = 0; j < state.smallParts.count; ++j)
        place.push_back(finalOf(static_cast<int32_t>(firstRound + state.firstSmallPart + j)));
    std::vector<int32_t> distinct = place;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<FinalRegion> finals;
    finals.reserve(distinct.size());
    for (const int32_t final : distinct) finals.push_back(finals_[static_cast<std::size_t>(final)]);
    for (int32_t& final : place) {
        final = static_cast<int32_t>(std::lower_bound(distinct.begin(), distinct.end(), final) -
                                     distinct.begin());
    }
    rest.Put(static_cast<int32_t>(finals.size()));
    rest.PutArray(finals);
    rest.PutArray(place);
    std::vector<int64_t> rowLabels;
    for (int32_t r = box.top; r < box.bottom; ++r) {
        const int64_t start = int64_t{r} * plan_.width + box.left;
        rowLabels.push_back(CleanBeforeRow(tile, r) +
                            (std::lower_bound(dirtyFirst_.begin(), dirtyFirst_.end(), start) -
                             dirtyFirst_.begin()));
    }
    rest.PutArray(rowLabels);
    return table + rest.Take();
}

}  // namespace tarvel
