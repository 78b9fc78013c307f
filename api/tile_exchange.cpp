/*
 * Segments an image tile by tile, with tasks and a coordinator exchanging byte messages.
 * RunTileTask segments one tile and reports its regions, the edges it had to defer and the regions
 * on its border; TileMerge collects these through AddTile and joins regions across tiles in
 * MergeTiles. RoundTable then tells a tile its merged regions, SmallEdgeTask answers with the
 * edges that may still absorb small regions, and MergeSmallRegions applies them and numbers the
 * final labels. LabelTable and LabelTask turn those into pixels. The later tasks rerun the tile
 * phase instead of storing it, so a root's number within its tile must come out the same each
 * time.
 */
#include "api/tile_exchange.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "api/engine.h"
#include "graph/kelo_segment_planes.h"
#include "graph/window_weights.h"
#include "image/image.h"
#include "platform/prefetch.h"
#include "render/root_colours.h"
#include "segment/edge_bins.h"
#include "segment/forest.h"
#include "segment/grid_slots.h"
#include "segment/merge_passes.h"
#include "segment/tile_border.h"
#include "smooth/gauss_mask.h"
#include "smooth/preprocess.h"

namespace tarvel {
namespace {

// The rings of pixels around a tile that its weights read (segment/spilled_round.h).
constexpr int32_t kWeightRings = 2;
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
    // Copies the value's bytes as they lie in memory, so writer and reader must agree on byte
    // order and on the exact type. A field put as int32_t has to be read back with Get<int32_t>.
    template <typename T>
    void Put(const T& value) {
        const auto* bytes = reinterpret_cast<const char*>(&value);
        text_.append(bytes, sizeof(T));
    }
    // No length is written with the values. The reader must know the count from an earlier field
    // or from the tile's geometry, as AddTile does for the border.
    template <typename T>
    void PutArray(const std::vector<T>& values) {
        text_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    }
    // Edges travel in the same stored form that the scratch files hold, which lets AddSmallEdges
    // append the received bytes without converting them.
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
    // Keeps a reference to the text, so the message must outlive the reader. The tag and the tile
    // number are consumed here, which leaves the position at the first field of the step.
    MessageReader(const std::string& text, uint32_t tag, int32_t tile) : text_(text) {
        if (Get<uint32_t>() != tag) throw std::invalid_argument("not a tile message of this step");
        if (Get<int32_t>() != tile) throw std::invalid_argument("a message of another tile");
    }
    template <typename T>
    T Get() {
        T value;
        // Fields are packed without padding, so a value may start at an address its type could not
        // be read from directly; memcpy has no such need.
        std::memcpy(&value, Take(sizeof(T)), sizeof(T));
        return value;
    }
    template <typename T>
    std::vector<T> GetArray(int64_t count) {
        // A negative count has to be refused before the cast below, which would turn it into an
        // enormous unsigned one.
        if (count < 0) throw std::invalid_argument("a damaged tile message");
        std::vector<T> values(static_cast<std::size_t>(count));
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (bytes > 0) std::memcpy(values.data(), Take(bytes), bytes);
        return values;
    }
    // The next `bytes` bytes, in place.
    const char* Take(std::size_t bytes) {
        // The position never passes the end, so this subtraction cannot wrap, whereas at_ + bytes
        // could for a huge count. With 100 bytes of text and at_ at 96, a request for 4 passes and
        // one for 8 is refused.
        if (text_.size() - at_ < bytes) throw std::invalid_argument("a tile message ends early");
        const char* here = text_.data() + at_;
        at_ += bytes;
        return here;
    }
    // To be called after the last field. Bytes left over mean that writer and reader disagree
    // about the layout.
    void End() const {
        if (at_ != text_.size()) throw std::invalid_argument("a tile message runs on");
    }

  private:
    const std::string& text_;
    std::size_t at_ = 0;
};

// The endpoint of a deferred edge in another tile, as the outcome writes it: -1 - its place
// among the border pixels of all tiles, each tile's border taking 4 * side places.
int32_t OtherTileEnd(const TilePlan& plan, int32_t r, int32_t c) {
    // With side 100 and 3 tiles across, pixel (150, 250) lies in tile 1 * 3 + 2 = 5, whose places
    // start at 5 * 400 = 2000. If its border place there is 7, the result is -1 - 2007 = -2008.
    // The extra -1 keeps place 0 negative too, so that the sign alone tells a place from a dirty
    // region's number.
    const int32_t tile = (r / plan.side) * plan.Across() + c / plan.side;
    return static_cast<int32_t>(-1 - (int64_t{tile} * 4 * plan.side +
                                      BorderPlace(plan.Box(tile), r, c)));
}

// The ring of pixels around a tile in the order a RoundTable lists them: the row above and the
// row below, each from the column left of the box to the one right of it, then the column left
// and the column right, each from the box's top row; places outside the image stay unused.
int64_t RingLength(const TileBox& box) {
    // A box 4 wide and 3 high has two rows of 6 and two columns of 3, 18 places in all. The
    // corners are counted with the rows.
    return 2 * (int64_t{box.Width()} + 2) + 2 * int64_t{box.bottom - box.top};
}
// For a box with top 10, left 20, width 4 and height 3, pixel (9, 19) gets place 0, (13, 24) gets
// 6 + 5 = 11, (10, 19) gets 12 and (12, 24) gets 12 + 3 + 2 = 17, the last. The rows are tested
// first because they own the corners. The pixel must lie on the ring: anything else falls through
// to the right column's formula.
int64_t RingPlace(const TileBox& box, int32_t r, int32_t c) {
    const int64_t across = int64_t{box.Width()} + 2;
    if (r == box.top - 1) return c - (box.left - 1);
    if (r == box.bottom) return across + (c - (box.left - 1));
    if (c == box.left - 1) return 2 * across + (r - box.top);
    return 2 * across + (box.bottom - box.top) + (r - box.top);
}

// Turns an index within the box into the pixel's raster index in the whole image. In an image 1000
// wide, with a box 100 wide at top 100 and left 200, local index 205 is row 102, column 205, hence
// 102205. The product is taken in 64 bits since an image may have more pixels than an int32_t
// counts.
int64_t PixelOf(const TilePlan& plan, const TileBox& box, int32_t local) {
    return int64_t{box.top + local / box.Width()} * plan.width + box.left + local % box.Width();
}

// A tile's window of the image as the segmenter's planes, smoothed as the whole image's would be
// at every pixel the tile's weights read, with the weights over them.
class TileWindow {
  public:
    // The steps depend on each other: the interleaved samples are split into one float plane per
    // channel, the planes are smoothed in place, and the weights are then set up over the smoothed
    // values.
    TileWindow(const TilePlan& plan, WindowReader* reader, int32_t tile)
        : window_(plan.Window(tile)) {
        const int32_t width = window_.Width();
        const int32_t height = window_.bottom - window_.top;
        std::vector<uint8_t> samples(static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(height) *
                                     static_cast<std::size_t>(plan.channels));
        reader->Read(PixelWindow{window_.top, window_.left, height, width}, samples.data(),
                     int64_t{width} * plan.channels);
        // Stays null beyond the channels in use; a gray plan fills and passes on just the first
        // entry.
        std::array<float* const*, 3> rows = {};
        for (int p = 0; p < plan.channels; ++p) {
            planes_.emplace_back(new ImageFloat(width, height, "window plane"));
            ImageFloat* plane = planes_.back().get();
            for (int32_t y = 0; y < height; ++y) {
                const uint8_t* in = samples.data() + static_cast<std::size_t>(y) * width * plan.channels;
                // Channel p of pixel x sits at x * channels + p in the interleaved row, so with
                // three channels the second channel of pixel 4 is sample 13.
                for (int32_t x = 0; x < width; ++x) plane->rows[y][x] = in[x * plan.channels + p];
            }
            rows[static_cast<std::size_t>(p)] = plane->rows;
        }
        if (plan.smooth) {
            // The smoothing clamps at the window's border, which is the image's on every side
            // the window does not reach beyond the mask's radius.
            ImageFloat scratch(height, width, "window smoothing");
            // The scratch has width and height swapped against the planes and serves them one
            // after another. The row pointers in rows were taken before this step, so the
            // smoothing must leave its result in the plane's own rows.
            for (auto& plane : planes_) SmoothPlane(plane.get(), &scratch, plan.sigma);
        }
        if (plan.channels == 3) {
            // The window's top and left go along so that the weights can be asked for in image
            // coordinates, as SmallEdgeTask does.
            weights_.reset(new WindowWeights<RgbPixels>({rows[0], rows[1], rows[2]}, window_.top,
                                                        window_.left));
        } else {
            weights_.reset(new WindowWeights<GrayPixels>({rows[0]}, window_.top, window_.left));
        }
    }

    // The reference is good only as long as this window lives.
    const EdgeWeights& Weights() const { return *weights_; }

  private:
    TileBox window_;
    // Declared before the weights, which were given these planes' row pointers, so that the
    // weights are destroyed first.
    std::vector<std::unique_ptr<ImageFloat>> planes_;
    std::unique_ptr<EdgeWeights> weights_;
};

// A tile after its tile phase: the scratch with its forest, and every pixel's root as the
// number of the root among the tile's roots in pixel order.
struct WalkedTile {
    TileBox box;
    // Refers to the caller's scratch rather than a copy, so another RunTile on the same scratch
    // overwrites what this object reads.
    const TileScratch& scratch;
    TileResult result;
    std::vector<int32_t> rootOf;    // by pixel: the number of its root
    std::vector<int32_t> roots;     // by number: the root's index in the tile
    std::vector<int32_t> firstOf;   // by number: the region's first pixel in the tile

    // The members are initialised in the order of their declaration, and RunTile needs the box set
    // already. Afterwards the roots are numbered in ascending pixel order. The messages match
    // regions by that number alone, so changing the numbering in one task would break the others.
    WalkedTile(const TilePlan& plan, const TileWindow& window, int32_t tile, TileScratch* work)
        : box(plan.Box(tile)),
          scratch(*work),
          result(RunTile(window.Weights(), plan.Params(), box, work)) {
        const int32_t pixels = box.Pixels();
        std::vector<int32_t> numberOf(static_cast<std::size_t>(pixels), -1);
        for (int32_t i = 0; i < pixels; ++i) {
            // A pixel that is its own parent is a root. If these are pixels 0, 2 and 5, they get
            // numbers 0, 1 and 2, and roots becomes {0, 2, 5}.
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
            // A root need not be its region's first pixel: pixels 1, 3 and 4 may hang under root
            // 3. The scan ascends, so the first visit finds the lowest one, here 1.
            if (first < 0) first = i;
        }
    }
};

}  // namespace

// Tiles are numbered row by row, and the last row and column are cut at the image's border. With
// side 512, width 1300 and 3 tiles across, tile 2 covers columns 1024 to 1299. The bounds are
// given as top, bottom, left, right, with bottom and right exclusive.
TileBox TilePlan::Box(int32_t tile) const {
    const int32_t row = tile / Across();
    const int32_t column = tile % Across();
    return TileBox{row * side, std::min(height, (row + 1) * side), column * side,
                   std::min(width, (column + 1) * side)};
}

int32_t TilePlan::Halo() const {
    if (!smooth) return kWeightRings;
    // The mask's first entry counts as its centre, so the rest give its reach to one side: a mask
    // of 5 entries needs 2 + 4 = 6 pixels around the box. A smaller halo would let the window's
    // clamped border change weights the tile reads.
    return kWeightRings + static_cast<int32_t>(MakeGaussMask(sigma).size()) - 1;
}

TileBox TilePlan::Window(int32_t tile) const {
    const TileBox box = Box(tile);
    const int32_t halo = Halo();
    // Moves a bound outwards and stops it at the image's border. With halo 6, a top of 512 becomes
    // 506 and a top of 0 stays 0. The sum is formed in 64 bits so that it cannot overflow near the
    // largest sizes.
    auto reach = [](int32_t at, int64_t step, int32_t low, int32_t high) {
        return static_cast<int32_t>(std::max<int64_t>(low, std::min<int64_t>(high, at + step)));
    };
    return TileBox{reach(box.top, -int64_t{halo}, 0, height),
                   reach(box.bottom, halo, 0, height), reach(box.left, -int64_t{halo}, 0, width),
                   reach(box.right, halo, 0, width)};
}

// RunTileTask and SmallEdgeTask both take the scale and offset for BinOf from here. Order keys
// from different tiles can be compared only because these values are the same for the whole plan.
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
    // Checked while the side is still 64 bits wide, which makes the later narrowing to int32_t
    // harmless.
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
    // The windows are read with plan.channels samples per pixel, so the plan must match the file.
    // A three-channel file asked to run in gray is refused, and so is a file with a channel count
    // other than 1 or 3.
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

// The message holds the tag, the tile, the root count, six arrays of that length, the edge count,
// the edges and the border. AddTile reads the same fields in the same order, so a change here
// needs its counterpart there.
std::string RunTileTask(const TilePlan& plan, WindowReader* reader, int32_t tile,
                        TileScratch* scratchSpace) {
    const TileWindow window(plan, reader, tile);
    const WalkedTile walked(plan, window, tile, scratchSpace);
    const TileBox& box = walked.box;
    const TileScratch& scratch = walked.scratch;
    const auto rootCount = static_cast<int32_t>(walked.roots.size());

    MessageWriter out;
    out.Put(kOutcomeTag);
    out.Put(tile);
    out.Put(rootCount);
    std::vector<int32_t> size;
    std::vector<int32_t> rank;
    std::vector<int32_t> dirty;
    std::vector<float> threshold;
    int32_t dirtyCount = 0;
    for (const int32_t root : walked.roots) {
        const SetElement& element = scratch.forest.elements[root];
        size.push_back(element.size);
        rank.push_back(element.rank);
        threshold.push_back(scratch.thresholds[root]);
        // Dirty roots are numbered consecutively within the tile and clean ones get -1: flags 0,
        // 1, 0, 1 give -1, 0, -1, 1.
        dirty.push_back(scratch.dirty[root] != 0 ? dirtyCount++ : -1);
    }
    out.PutArray(walked.roots);
    out.PutArray(size);
    out.PutArray(rank);
    out.PutArray(threshold);
    out.PutArray(walked.firstOf);
    out.PutArray(dirty);

    auto dirtyOf = [&](int32_t r, int32_t c) {
        return dirty[static_cast<std::size_t>(
            walked.rootOf[static_cast<std::size_t>(box.Local(r, c))])];
    };
    const TileParams params = plan.Params();
    // Slots are those of the whole image, not of the tile, so an edge has the same slot and the
    // same order key whichever tile reports it.
    const GridSlots slots(plan.width, plan.height);
    out.Put(walked.result.deferredCount);
    // The edges keep the order RunTile left them in. The coordinator treats this list as one
    // sorted run of a merge, so it must already be in the global order.
    for (int64_t i = 0; i < walked.result.deferredCount; ++i) {
        const DeferredEdge& deferred = walked.result.deferred[i];
        const GridEdge at = EdgeAt(slots, deferred.slot);
        const int32_t rb = at.r + kRowStep[at.direction];
        const int32_t cb = at.c + kColumnStep[at.direction];
        const int32_t bin = BinOf(deferred.w, params.scale, params.offset);
        // The first endpoint is looked up in this box, so a deferred edge must start in the tile
        // that reports it. The second is a dirty number if the box holds it and otherwise a
        // negative place that the coordinator resolves.
        out.PutEdge(SpilledEdge{GlobalOrderKey(bin, deferred.slot), deferred.w,
                                dirtyOf(at.r, at.c),
                                box.Holds(rb, cb) ? dirtyOf(rb, cb) : OtherTileEnd(plan, rb, cb)});
    }

    std::vector<int32_t> border(static_cast<std::size_t>(BorderLength(box)), -1);
    auto keep = [&](int32_t r, int32_t c) {
        border[static_cast<std::size_t>(BorderPlace(box, r, c))] = dirtyOf(r, c);
    };
    // The corners are written by both loops, and a box one pixel high or wide writes its whole
    // line twice. The value is the same each time, so the repetition does no harm.
    for (int32_t c = box.left; c < box.right; ++c) {
        keep(box.top, c);
        keep(box.bottom - 1, c);
    }
    for (int32_t r = box.top; r < box.bottom; ++r) {
        keep(r, box.left);
        keep(r, box.right - 1);
    }
    out.PutArray(border);
    return out.Take();
}

// ---- The coordinator --------------------------------------------------------------------------

TileMerge::TileMerge(const TilePlan& plan, const std::string& scratchParent)
    : plan_(plan),
      folder_(new ScratchFolder(scratchParent)),
      edgesFile_(new ScratchFile(*folder_, "deferred-edges")),
      smallFile_(new ScratchFile(*folder_, "small-region-edges")),
      tiles_(static_cast<std::size_t>(plan.TileCount())),
      firsts_(static_cast<std::size_t>(plan.TileCount()), 0),
      borderIds_(static_cast<std::size_t>(plan.TileCount()) * 4 * static_cast<std::size_t>(plan.side),
                 -1) {}

// The files go before their folder.
TileMerge::~TileMerge() {
    edgesFile_.reset();
    smallFile_.reset();
}

void TileMerge::AddTile(int32_t tile, const std::string& outcome) {
    if (tile < 0 || tile >= plan_.TileCount()) throw std::invalid_argument("no such tile");
    TileRoots& roots = tiles_[static_cast<std::size_t>(tile)];
    // A tile delivered twice, for instance by a repeated task, is ignored without reading the
    // message, even once the tiles are merged.
    if (roots.present) return;
    if (merged_) throw std::logic_error("the tiles are merged already");
    MessageReader in(outcome, kOutcomeTag, tile);
    const auto count = in.Get<int32_t>();
    // Filled apart from tiles_ and moved there at the end, so a message refused while being read
    // leaves the tile absent and it can be sent again.
    TileRoots kept;
    kept.local = in.GetArray<int32_t>(count);
    kept.size = in.GetArray<int32_t>(count);
    kept.rank = in.GetArray<int32_t>(count);
    kept.threshold = in.GetArray<float>(count);
    kept.first = in.GetArray<int32_t>(count);
    kept.dirty = in.GetArray<int32_t>(count);
    const auto edges = in.Get<int64_t>();
    // Bounding the count by what the message could hold keeps the byte count below from
    // overflowing.
    if (edges < 0 || edges > static_cast<int64_t>(outcome.size() / SpilledEdge::kBytes)) throw std::invalid_argument("a damaged tile message");
    const char* edgeBytes = in.Take(static_cast<std::size_t>(edges) * SpilledEdge::kBytes);
    const std::vector<int32_t> border = in.GetArray<int32_t>(BorderLength(plan_.Box(tile)));
    in.End();

    // The tile's dirty regions take the next numbers of the compact forest, in the order the
    // tiles arrive: the numbers name the regions and decide nothing else. The edges then carry
    // them, and an endpoint in another tile its place in the border table.
    int64_t dirtyCount = 0;
    for (const int32_t number : kept.dirty) dirtyCount += number >= 0 ? 1 : 0;
    const int64_t first = dirtyRegions_;
    // The numbers index a forest with int32_t parents, so the total across tiles has to fit one.
    if (first + dirtyCount > INT32_MAX) {
        throw std::length_error("more dirty regions than the compact forest holds");
    }
    std::string renamed(edgeBytes, static_cast<std::size_t>(edges) * SpilledEdge::kBytes);
    for (int64_t i = 0; i < edges; ++i) {
        unsigned char* at =
            reinterpret_cast<unsigned char*>(&renamed[static_cast<std::size_t>(i) * SpilledEdge::kBytes]);
        SpilledEdge edge = SpilledEdge::Load(at);
        // If 40 dirty regions came before, this tile's region 1 becomes 41. The first endpoint is
        // shifted without a test, so its region must be dirty.
        edge.a = static_cast<int32_t>(first + edge.a);
        // A negative endpoint stays as it is, because the tile it points into may not have arrived
        // yet. MergeDeferred resolves it once the border table is full.
        if (edge.b >= 0) edge.b = static_cast<int32_t>(first + edge.b);
        edge.Store(at);
    }
    // Each tile owns 4 * side entries even when it is cut short at the image's border. This must
    // stay the same formula as in OtherTileEnd, which computes places into this table.
    const std::size_t base = static_cast<std::size_t>(tile) * 4 * static_cast<std::size_t>(plan_.side);
    for (std::size_t place = 0; place < border.size(); ++place) {
        const int32_t dirty = border[place];
        borderIds_[base + place] = dirty < 0 ? -1 : static_cast<int32_t>(first + dirty);
    }
    firsts_[static_cast<std::size_t>(tile)] = first;
    dirtyRegions_ += dirtyCount;
    kept.edges = RunExtent{edgesFile_->Append(renamed.data(), renamed.size()), edges};
    kept.present = true;
    deferred_ += edges;
    received_ += static_cast<int64_t>(outcome.size());
    roots = std::move(kept);
}

// Counts missing outcomes before the merge and missing small-region edges after it, so the count
// starts again from the number of tiles once MergeTiles is done.
int32_t TileMerge::MissingTiles() const {
    int32_t missing = 0;
    for (const TileRoots& roots : tiles_) missing += (merged_ ? roots.smallPresent : roots.present) ? 0 : 1;
    return missing;
}

int32_t TileMerge::BorderRegion(int32_t r, int32_t c) const {
    // Undoes the encoding of OtherTileEnd to get the plain place: -1 - (-2008) is 2007. The pixel
    // must lie on its own tile's border, and NumberRegions must have filled dirtyRegion_.
    const int32_t id = borderIds_[static_cast<std::size_t>(-1 - OtherTileEnd(plan_, r, c))];
    if (id < 0) throw std::logic_error("a clean region on a tile's border");
    return dirtyRegion_[static_cast<std::size_t>(id)];
}

// The global phase's compact forest: the dirty regions, with their thresholds and root pixels.
struct TileMerge::Compact {
    explicit Compact(int32_t count)
        : forest(count),
          thresholds(static_cast<std::size_t>(count)),
          rootPixels(static_cast<std::size_t>(count)) {}
    Forest forest;
    std::vector<float> thresholds;
    std::vector<int64_t> rootPixels;
};

void TileMerge::MergeTiles() {
    // A second call does nothing. The flag is set last, after the regions are numbered, since the
    // later steps take it as proof that the region arrays are complete.
    if (merged_) return;
    if (MissingTiles() > 0) throw std::logic_error("a tile is missing");
    Compact compact(static_cast<int32_t>(dirtyRegions_));
    StartCompact(&compact);
    MergeDeferred(&compact);
    NumberRegions(compact);
    merged_ = true;
}

// The dirty regions as their tiles froze them.
void TileMerge::StartCompact(Compact* compact) const {
    for (int32_t t = 0; t < plan_.TileCount(); ++t) {
        const TileRoots& roots = tiles_[static_cast<std::size_t>(t)];
        const TileBox box = plan_.Box(t);
        for (std::size_t j = 0; j < roots.local.size(); ++j) {
            // Clean regions stay out of the compact forest: no deferred edge may name them, so the
            // tile phase has already settled them.
            if (roots.dirty[j] < 0) continue;
            const auto id =
                static_cast<int32_t>(firsts_[static_cast<std::size_t>(t)] + roots.dirty[j]);
            // Each region starts as its own parent but keeps the rank and size its tile reached,
            // and its threshold below, so that linking carries on from there instead of starting
            // with single pixels.
            compact->forest.elements[id] = SetElement{roots.rank[j], id, roots.size[j], 0};
            compact->thresholds[static_cast<std::size_t>(id)] = roots.threshold[j];
            compact->rootPixels[static_cast<std::size_t>(id)] = PixelOf(plan_, box, roots.local[j]);
        }
    }
}

// The global phase, streaming the deferred edges of all tiles in the global order. The edges
// come a block at a time, so that the forest elements of an edge are asked for kLookAhead edges
// before it joins: the compact forest is far larger than the caches.
void TileMerge::MergeDeferred(Compact* compact) const {
    std::vector<RunExtent> runs;
    for (const TileRoots& roots : tiles_) runs.push_back(roots.edges);
    RunMerge<SpilledEdge, SpilledEdgeOrder> stream(*edgesFile_, runs, kMergeBufferRecords);
    std::vector<SpilledEdge> block(kMergeBlock);
    Forest& forest = compact->forest;
    // When the stream ends inside a block, more turns false but the edges already held are still
    // linked. 2500 edges make blocks of 1024, 1024 and 452; 2048 edges make two full blocks and an
    // empty third that does nothing.
    for (bool more = true; more;) {
        std::size_t held = 0;
        while (held < block.size() && (more = stream.Next(&block[held]))) {
            SpilledEdge& edge = block[held++];
            // Resolved while the block is filled, since the prefetches below need a real element
            // index for both endpoints. The check that follows catches places whose entry is still
            // -1.
            if (edge.b < 0) edge.b = borderIds_[static_cast<std::size_t>(-1 - edge.b)];
            if (edge.b < 0) throw std::logic_error("a clean region on a tile's border");
        }
        for (std::size_t j = 0; j < held; ++j) {
            // The last 16 edges of a block are not looked ahead from: with 452 held, the final
            // prefetch happens at j = 435 for edge 451.
            if (j + kLookAhead < held) {
                PrefetchLine(&forest.elements[block[j + kLookAhead].a]);
                PrefetchLine(&forest.elements[block[j + kLookAhead].b]);
            }
            const SpilledEdge& edge = block[j];
            LinkAlong(&forest, compact->thresholds.data(), plan_.k, edge.w, forest.Find(edge.a),
                      forest.Find(edge.b));
        }
    }
}

// The four arrays grow together, and a region's number is its index in each of them. The limit is
// tested before anything is appended, so the number returned fits an int32_t.
int32_t TileMerge::NewRegion(int32_t size, int32_t rank, int64_t root, int64_t first) {
    if (regionSize_.size() >= static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("more regions than a forest holds");
    }
    regionSize_.push_back(size);
    regionRank_.push_back(rank);
    regionRoot_.push_back(root);
    regionFirst_.push_back(first);
    return static_cast<int32_t>(regionSize_.size() - 1);
}

// The first round's regions, numbered tile by tile, in the order of their roots there.
void TileMerge::NumberRegions(const Compact& compact) {
    dirtyRegion_.assign(static_cast<std::size_t>(dirtyRegions_), -1);
    // Maps a root of the compact forest to its region. Say tile 0 has a clean region and dirty id
    // 0, and tile 1 has dirty id 1, with both ids under root 1. The clean one becomes region 0, id
    // 0 opens region 1 for root 1, and id 1 finds it there. The tiles then hold {0, 1} and {1}.
    std::vector<int32_t> regionOfRoot(static_cast<std::size_t>(dirtyRegions_), -1);
    for (int32_t t = 0; t < plan_.TileCount(); ++t) {
        TileRoots& roots = tiles_[static_cast<std::size_t>(t)];
        const TileBox box = plan_.Box(t);
        roots.region.resize(roots.local.size());
        for (std::size_t j = 0; j < roots.local.size(); ++j) {
            const int64_t first = PixelOf(plan_, box, roots.first[j]);
            if (roots.dirty[j] < 0) {
                roots.region[j] = NewRegion(roots.size[j], roots.rank[j],
                                            PixelOf(plan_, box, roots.local[j]), first);
                continue;
            }
            const auto id =
                static_cast<int32_t>(firsts_[static_cast<std::size_t>(t)] + roots.dirty[j]);
            const int32_t root = compact.forest.Root(id);
            int32_t& region = regionOfRoot[static_cast<std::size_t>(root)];
            if (region < 0) {
                const SetElement& element = compact.forest.elements[root];
                // Size and rank come from the compact root and so cover the pieces in all the
                // tiles the region spans, not just the one met first.
                region = NewRegion(element.size, element.rank,
                                   compact.rootPixels[static_cast<std::size_t>(root)], first);
            }
            int64_t& known = regionFirst_[static_cast<std::size_t>(region)];
            // Tile order is not raster order: a region first met at row 50 of the left tile may
            // reach row 10 in the tile to its right, so the lowest pixel is kept over the pieces.
            known = std::min(known, first);
            dirtyRegion_[static_cast<std::size_t>(id)] = region;
            roots.region[j] = region;
        }
        // What only the global phase needed.
        roots.threshold = std::vector<float>();
        roots.rank = std::vector<int32_t>();
    }
}

// Lists a region number and size for each of the tile's roots, in their numbering, followed by the
// same pair for each place of the ring. SmallEdgeTask can then judge edges that leave the box
// without knowing the neighbouring tiles.
std::string TileMerge::RoundTable(int32_t tile) const {
    if (!merged_) throw std::logic_error("the tiles are not merged yet");
    const TileRoots& roots = tiles_[static_cast<std::size_t>(tile)];
    const TileBox box = plan_.Box(tile);
    MessageWriter out;
    out.Put(kRoundTag);
    out.Put(tile);
    out.Put(static_cast<int32_t>(roots.region.size()));
    for (const int32_t region : roots.region) {
        out.Put(region);
        out.Put(regionSize_[static_cast<std::size_t>(region)]);
    }
    std::vector<int32_t> ring(static_cast<std::size_t>(2 * RingLength(box)), -1);
    auto keep = [&](int32_t r, int32_t c) {
        // Ring places outside the image keep their -1 pair. Those inside lie on the border of a
        // neighbouring tile, which is why BorderRegion can answer for them.
        if (r < 0 || r >= plan_.height || c < 0 || c >= plan_.width) return;
        const int32_t region = BorderRegion(r, c);
        const auto place = static_cast<std::size_t>(2 * RingPlace(box, r, c));
        ring[place] = region;
        ring[place + 1] = regionSize_[static_cast<std::size_t>(region)];
    };
    for (int32_t c = box.left - 1; c <= box.right; ++c) {
        keep(box.top - 1, c);
        keep(box.bottom, c);
    }
    for (int32_t r = box.top; r < box.bottom; ++r) {
        keep(r, box.left - 1);
        keep(r, box.right);
    }
    out.PutArray(ring);
    return out.Take();
}

// Repeats the tile phase to recover which root each pixel belongs to, then looks the roots up in
// the table. Table and task must therefore come from the same plan and image.
std::string SmallEdgeTask(const TilePlan& plan, WindowReader* reader, int32_t tile,
                          const std::string& table, TileScratch* scratch) {
    const TileWindow window(plan, reader, tile);
    const WalkedTile walked(plan, window, tile, scratch);
    const TileBox& box = walked.box;
    MessageReader in(table, kRoundTag, tile);
    const auto count = in.Get<int32_t>();
    // The only sign that the two phases differed; equal counts are taken to mean equal numbering.
    if (count != static_cast<int32_t>(walked.roots.size())) {
        throw std::invalid_argument("a round table of another tile phase");
    }
    const std::vector<int32_t> regions = in.GetArray<int32_t>(2 * int64_t{count});
    const std::vector<int32_t> ring = in.GetArray<int32_t>(2 * RingLength(box));
    in.End();

    // The first round's region of a pixel of the box or of its ring, and its size.
    auto regionAt = [&](int32_t r, int32_t c) -> std::pair<int32_t, int32_t> {
        if (box.Holds(r, c)) {
            const auto number =
                static_cast<std::size_t>(walked.rootOf[static_cast<std::size_t>(box.Local(r, c))]);
            return {regions[2 * number], regions[2 * number + 1]};
        }
        const auto place = static_cast<std::size_t>(2 * RingPlace(box, r, c));
        return {ring[place], ring[place + 1]};
    };
    const TileParams params = plan.Params();
    const GridSlots slots(plan.width, plan.height);
    std::vector<SpilledEdge> edges;
    for (int32_t r = box.top; r < box.bottom; ++r) {
        for (int32_t c = box.left; c < box.right; ++c) {
            const std::pair<int32_t, int32_t> a = regionAt(r, c);
            for (int32_t direction = 0; direction < kDirections; ++direction) {
                const int32_t rb = r + kRowStep[direction];
                const int32_t cb = c + kColumnStep[direction];
                // An edge may lead up as well as down, but the column is tested on the right
                // alone, so the steps must not go left.
                if (rb < 0 || rb >= plan.height || cb >= plan.width) continue;
                const std::pair<int32_t, int32_t> b = regionAt(rb, cb);
                // Regions only grow by joining, so two that have both reached the minimum can
                // never meet the joining test later, and leaving their edge out changes nothing.
                // With a minimum of 20, sizes 35 and 50 are skipped while 35 and 12 are kept.
                if (a.first == b.first || (a.second >= plan.min && b.second >= plan.min)) continue;
                float w;
                window.Weights().Run(r, c, rb, cb, 1, &w);
                const int32_t bin = BinOf(w, params.scale, params.offset);
                edges.push_back(SpilledEdge{GlobalOrderKey(bin, slots.Slot(r, c, direction)), w,
                                            a.first, b.first});
            }
        }
    }
    // The pixels were visited in raster order, but the coordinator merges this list as a sorted
    // run, so it needs the global order first.
    std::sort(edges.begin(), edges.end(), SpilledEdgeOrder());
    MessageWriter out;
    out.Put(kSmallTag);
    out.Put(tile);
    out.Put(static_cast<int64_t>(edges.size()));
    for (const SpilledEdge& edge : edges) out.PutEdge(edge);
    return out.Take();
}

void TileMerge::AddSmallEdges(int32_t tile, const std::string& edges) {
    if (!merged_) throw std::logic_error("the tiles are not merged yet");
    if (tile < 0 || tile >= plan_.TileCount()) throw std::invalid_argument("no such tile");
    TileRoots& roots = tiles_[static_cast<std::size_t>(tile)];
    // As with the outcomes, a repeated delivery is ignored.
    if (roots.smallPresent) return;
    MessageReader in(edges, kSmallTag, tile);
    const auto count = in.Get<int64_t>();
    if (count < 0 || count > static_cast<int64_t>(edges.size() / SpilledEdge::kBytes)) throw std::invalid_argument("a damaged tile message");
    const char* bytes = in.Take(static_cast<std::size_t>(count) * SpilledEdge::kBytes);
    in.End();
    // The endpoints are already region numbers valid across tiles, so the bytes go to the file
    // unchanged.
    roots.smallEdges = RunExtent{
        smallFile_->Append(bytes, static_cast<std::size_t>(count) * SpilledEdge::kBytes), count};
    roots.smallPresent = true;
    smallEdges_ += count;
    received_ += static_cast<int64_t>(edges.size());
}

void TileMerge::MergeSmallRegions() {
    if (!merged_) throw std::logic_error("the tiles are not merged yet");
    const auto regions = static_cast<int32_t>(regionSize_.size());
    // A fresh forest with one element per region of the first round, carrying over the ranks and
    // sizes reached there. The tests below thus see true pixel counts.
    Forest forest(regions);
    for (int32_t i = 0; i < regions; ++i) {
        forest.elements[i] = SetElement{regionRank_[static_cast<std::size_t>(i)], i,
                                        regionSize_[static_cast<std::size_t>(i)], 0};
    }
    // Without small-region merging no edges are required from the tiles, and the first round's
    // regions become the final ones.
    if (plan_.MergesSmall()) {
        std::vector<RunExtent> runs;
        for (const TileRoots& roots : tiles_) {
            if (!roots.smallPresent) throw std::logic_error("a tile's small-region edges are missing");
            runs.push_back(roots.smallEdges);
        }
        // The whole-image post-merge's pass over these edges, in the same order.
        RunMerge<SpilledEdge, SpilledEdgeOrder> stream(*smallFile_, runs, kMergeBufferRecords);
        for (SpilledEdge edge{}; stream.Next(&edge);) {
            const int32_t ra = forest.Find(edge.a);
            const int32_t rb = forest.Find(edge.b);
            // The sizes are those of the current roots, not the ones the tile saw. With a minimum
            // of 20, regions of 12 and 35 join to 47; a later edge from there to a region of 50 is
            // passed over, as both sides are now large enough.
            if (ra != rb &&
                (forest.elements[ra].size < plan_.min || forest.elements[rb].size < plan_.min)) {
                forest.Join(ra, rb);
            }
        }
    }
    // The final regions in raster order of their first pixels.
    std::vector<int64_t> firstOfRoot(static_cast<std::size_t>(regions), INT64_MAX);
    finalOf_.resize(static_cast<std::size_t>(regions));
    for (int32_t i = 0; i < regions; ++i) {
        const int32_t root = forest.Root(i);
        finalOf_[static_cast<std::size_t>(i)] = root;
        int64_t& first = firstOfRoot[static_cast<std::size_t>(root)];
        first = std::min(first, regionFirst_[static_cast<std::size_t>(i)]);
    }
    labelOrder_.clear();
    for (int32_t i = 0; i < regions; ++i) {
        if (finalOf_[static_cast<std::size_t>(i)] == i) labelOrder_.push_back(i);
    }
    // Distinct regions have distinct first pixels, so there are no ties and the labels do not
    // depend on how the sort treats equals.
    std::sort(labelOrder_.begin(), labelOrder_.end(), [&](int32_t x, int32_t y) {
        return firstOfRoot[static_cast<std::size_t>(x)] < firstOfRoot[static_cast<std::size_t>(y)];
    });
    // The inverse of labelOrder_: an order of {4, 1} gives region 4 label 0 and region 1 label 1.
    // The other regions then take the label of their root.
    std::vector<int32_t> labelOfRoot(static_cast<std::size_t>(regions), -1);
    for (std::size_t label = 0; label < labelOrder_.size(); ++label) {
        labelOfRoot[static_cast<std::size_t>(labelOrder_[label])] = static_cast<int32_t>(label);
    }
    labelOf_.resize(static_cast<std::size_t>(regions));
    for (int32_t i = 0; i < regions; ++i) {
        labelOf_[static_cast<std::size_t>(i)] =
            labelOfRoot[static_cast<std::size_t>(finalOf_[static_cast<std::size_t>(i)])];
    }
}

std::string TileMerge::LabelTable(int32_t tile) const {
    // The labels are filled by MergeSmallRegions, which has to run even if no small regions are to
    // be merged.
    if (labelOf_.empty()) throw std::logic_error("the regions are not labelled yet");
    const TileRoots& roots = tiles_[static_cast<std::size_t>(tile)];
    MessageWriter out;
    out.Put(kLabelTag);
    out.Put(tile);
    out.Put(static_cast<int32_t>(roots.region.size()));
    for (const int32_t region : roots.region) {
        out.Put(labelOf_[static_cast<std::size_t>(region)]);
        // The root pixel is taken from the final region, not from the one the tile knew, so the
        // pieces joined in the last step share it.
        out.Put(regionRoot_[static_cast<std::size_t>(finalOf_[static_cast<std::size_t>(region)])]);
    }
    return out.Take();
}

// Writes the box's pixels row by row: labels needs one entry per pixel and picture three bytes per
// pixel, or it may be null to skip the colours.
void LabelTask(const TilePlan& plan, WindowReader* reader, int32_t tile, const std::string& table,
               TileScratch* scratch, int32_t* labels, uint8_t* picture) {
    const TileWindow window(plan, reader, tile);
    const WalkedTile walked(plan, window, tile, scratch);
    MessageReader in(table, kLabelTag, tile);
    const auto count = in.Get<int32_t>();
    if (count != static_cast<int32_t>(walked.roots.size())) {
        throw std::invalid_argument("a label table of another tile phase");
    }
    std::vector<int32_t> labelOf(static_cast<std::size_t>(count));
    std::vector<int64_t> rootOf(static_cast<std::size_t>(count));
    for (int32_t j = 0; j < count; ++j) {
        // Label and root alternate in the message, 4 and 8 bytes, so they must be read in pairs
        // and not as two arrays.
        labelOf[static_cast<std::size_t>(j)] = in.Get<int32_t>();
        rootOf[static_cast<std::size_t>(j)] = in.Get<int64_t>();
    }
    in.End();
    const int32_t pixels = walked.box.Pixels();
    for (int32_t i = 0; i < pixels; ++i) {
        const auto number = static_cast<std::size_t>(walked.rootOf[static_cast<std::size_t>(i)]);
        labels[i] = labelOf[number];
        if (picture == nullptr) continue;
        // The colour is asked for by the root's index in the whole image, which gives a region the
        // same colour in each tile it crosses.
        PaintRoot(rootOf[number], picture + 3 * static_cast<std::size_t>(i));
    }
}

}  // namespace tarvel
