#include "engine/out_of_core/out_of_core.h"

#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/budget/run_budget.h"
#include "engine/edge_bins.h"
#include "engine/kelo_segment.h"
#include "engine/spilled_round.h"
#include "engine/whole/kelo_segment_planes.h"
#include "graph/window_weights.h"
#include "image/gray.h"
#include "platform/scratch_folder.h"

namespace tarvel {
namespace {

// The rows the tiles of one tile row read: their windows and the smoothing's reach beyond them,
// clamped at the image's border.
struct BandSpan {
    int32_t top;
    int32_t bottom;
};

BandSpan BandSpanOf(int32_t tileTop, int32_t tileBottom, int32_t height, int32_t reach) {
    const TileBox rows = WeightWindow(TileBox{tileTop, tileBottom, 0, 1}, 1, height, reach);
    return BandSpan{rows.top, rows.bottom};
}

// The most rows a band holds: a tile row and the margins above and below.
int64_t BandRowsFor(int64_t height, int32_t side, int32_t reach) {
    return std::min(height, int64_t{side} + 2 * (int64_t{kWindowRings} + reach));
}

// Rows of the source's own samples converted at a time, when its channels are not the run's.
constexpr int64_t kConvertedRows = 16;

// Reads rows `top` .. `bottom` - 1 of the source into `out` (a band's rows from `top`, `stride`
// bytes apart) as `planes` samples a pixel: the source's own when it has as many channels, else
// converted pixel by pixel through `staging` as the whole-image conversions do.
void ReadConverted(PixelWindows& source, int planes, int64_t top, int64_t bottom, uint8_t* out,
                   int64_t stride, std::vector<uint8_t>* staging) {
    const int64_t width = source.Width();
    if (source.Channels() == planes) {
        source.Read(top, 0, bottom - top, width, out, stride);
        return;
    }
    const int64_t sourceStride = width * source.Channels();
    staging->resize(static_cast<std::size_t>(kConvertedRows * sourceStride));
    for (int64_t row = top; row < bottom; row += kConvertedRows) {
        const int64_t rows = std::min(kConvertedRows, bottom - row);
        source.Read(row, 0, rows, width, staging->data(), sourceStride);
        for (int64_t i = 0; i < rows; ++i) {
            const uint8_t* in = staging->data() + i * sourceStride;
            uint8_t* to = out + (row - top + i) * stride;
            if (planes == 1) {
                for (int64_t c = 0; c < width; ++c) to[c] = GrayOf(in + 3 * c);
            } else {
                for (int64_t c = 0; c < width; ++c)
                    to[3 * c] = to[3 * c + 1] = to[3 * c + 2] = in[c];
            }
        }
    }
}

// The bands a round holds: the one whose tiles finish, the one whose tiles start, and the next,
// read meanwhile. With only two the reader would wait for the last tiles of a band before it
// could read the next, idle while the others work.
constexpr int kBandBuffers = 3;

// One of the bands a round holds: the samples of its rows, the whole width.
struct BandBuffer {
    std::vector<uint8_t> samples;
    BandSpan span = {0, 0};
};

// A round's tiles band by band: the bands are read in order by one thread at a time, the next
// while the current one's tiles run. The work items are the reads and the tiles in the order
// read 0, read 1, row 0, read 2, row 1, ..., taken by the threads in that order, and an item
// waits only for earlier ones (a row for its read, a read for the read before it and for the row
// that last used its buffer), so the team never waits for itself. The first failure of any item
// stops the rest.
class BandedTiles {
  public:
    BandedTiles(PixelWindows& source, const SpilledRound& round, const OutOfCorePlan& plan,
                int32_t reach)
        : source_(source),
          width_(static_cast<int32_t>(source.Width())),
          height_(static_cast<int32_t>(source.Height())),
          side_(plan.side),
          planes_(plan.colour ? 3 : 1),
          reach_(reach),
          across_(round.TilesAcross()),
          stride_(int64_t{width_} * planes_),
          tilesLeft_(static_cast<std::size_t>(round.TileRows()), round.TilesAcross()) {
        const int32_t bands = round.TileRows();
        items_.reserve(static_cast<std::size_t>(round.TileCount()) +
                       static_cast<std::size_t>(bands));
        items_.push_back(-1);
        for (int32_t b = 0; b < bands; ++b) {
            if (b + 1 < bands) items_.push_back(-1 - (b + 1));
            for (int32_t t = b * across_; t < (b + 1) * across_; ++t) items_.push_back(t);
        }
        const int64_t bandBytes = OutOfCoreBandBytesFor(width_, height_, side_, planes_, reach_);
        for (BandBuffer& buffer : buffers_)
            buffer.samples.resize(static_cast<std::size_t>(bandBytes));
    }

    // The items: -1 - b reads band b, t >= 0 runs tile t.
    const std::vector<int32_t>& Items() const { return items_; }

    // Runs `item`, on any thread, work(tile, band) for a tile; returns whether it was a tile that
    // ran. Throws what the read or the work throws.
    template <typename Work>
    bool Run(int32_t item, const Work& work) {
        if (item < 0) {
            Read(-1 - item);
            return false;
        }
        const int32_t b = item / across_;
        if (!Await([&] { return bandsRead_ > b; })) return false;
        const BandBuffer& buffer = buffers_[b % kBandBuffers];
        work(item, SampleBand{buffer.samples.data(), stride_, buffer.span.top, buffer.span.bottom,
                              width_, height_});
        {
            const std::lock_guard<std::mutex> hold(state_);
            --tilesLeft_[static_cast<std::size_t>(b)];
        }
        changed_.notify_all();
        return true;
    }

    // Stops the items not yet started, keeping the first failure.
    void Fail(std::exception_ptr failure) {
        {
            const std::lock_guard<std::mutex> hold(state_);
            if (!failure_) failure_ = std::move(failure);
        }
        changed_.notify_all();
    }
    void ThrowFailure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    // Waits until `ready` or a failure; returns whether the item may run.
    template <typename Ready>
    bool Await(const Ready& ready) {
        std::unique_lock<std::mutex> hold(state_);
        changed_.wait(hold, [&] { return failure_ || ready(); });
        return !failure_;
    }

    void Read(int32_t b) {
        if (!Await([&] {
                return bandsRead_ == b &&
                       (b < kBandBuffers ||
                        tilesLeft_[static_cast<std::size_t>(b - kBandBuffers)] == 0);
            })) {
            return;
        }
        BandBuffer& into = buffers_[b % kBandBuffers];
        into.span = BandSpanOf(b * side_, std::min(height_, (b + 1) * side_), height_, reach_);
        // The rows this band shares with the previous one are copied, so that the source is read
        // once a round, from the top.
        int32_t from = into.span.top;
        if (b > 0) {
            const BandBuffer& previous = buffers_[(b - 1) % kBandBuffers];
            if (previous.span.bottom > from) {
                std::memcpy(
                    into.samples.data(),
                    previous.samples.data() + int64_t{from - previous.span.top} * stride_,
                    static_cast<std::size_t>(int64_t{previous.span.bottom - from} * stride_));
                from = previous.span.bottom;
            }
        }
        ReadConverted(source_, planes_, from, into.span.bottom,
                      into.samples.data() + int64_t{from - into.span.top} * stride_, stride_,
                      &staging_);
        {
            const std::lock_guard<std::mutex> hold(state_);
            bandsRead_ = b + 1;
        }
        changed_.notify_all();
    }

    PixelWindows& source_;
    int32_t width_;
    int32_t height_;
    int32_t side_;
    int planes_;
    int32_t reach_;
    int32_t across_;
    int64_t stride_;
    std::vector<int32_t> items_;
    BandBuffer buffers_[kBandBuffers];
    std::vector<uint8_t> staging_;

    std::mutex state_;
    std::condition_variable changed_;
    int32_t bandsRead_ = 0;
    std::vector<int32_t> tilesLeft_;
    std::exception_ptr failure_;
};

// Runs `work(tile, scratch, band)` for every tile of `round` on OpenMP's threads, each with a
// TileScratch of its own, `band` the samples of the tile's row (BandedTiles); the first exception
// thrown by any item is thrown again once all have stopped. Reports the tiles done of all to
// `sink` from the calling thread.
template <typename Work>
void ForEachTileByBands(PixelWindows& source, const SpilledRound& round, const OutOfCorePlan& plan,
                        int32_t reach, const char* label, StageSink* sink, Work work) {
    BandedTiles banded(source, round, plan, reach);
    const int32_t tiles = round.TileCount();
    const int32_t threads =
        std::max(1, std::min(plan.threads > 0 ? plan.threads : omp_get_max_threads(), tiles));
    std::vector<std::unique_ptr<TileScratch>> scratch;
    scratch.reserve(static_cast<std::size_t>(threads));
    for (int32_t t = 0; t < threads; ++t) {
        scratch.emplace_back(new TileScratch(static_cast<int32_t>(source.Width()),
                                             static_cast<int32_t>(source.Height()), plan.side));
    }
    const std::vector<int32_t>& items = banded.Items();
    const auto itemCount = static_cast<int64_t>(items.size());
    int64_t next = 0;
    int64_t done = 0;
#pragma omp parallel num_threads(threads)
    for (;;) {
        int64_t at = 0;
#pragma omp atomic capture
        at = next++;
        if (at >= itemCount) break;
        TileScratch* mine = scratch[static_cast<std::size_t>(omp_get_thread_num())].get();
        bool ran = false;
        try {
            ran = banded.Run(items[static_cast<std::size_t>(at)],
                             [&](int32_t tile, const SampleBand& band) { work(tile, mine, band); });
        } catch (...) {
            banded.Fail(std::current_exception());
        }
        if (!ran) continue;
        if (omp_get_thread_num() == 0 && sink != nullptr) {
            int64_t now = 0;
#pragma omp atomic read
            now = done;
            sink->Progress(label, now + 1, tiles);
        }
#pragma omp atomic
        ++done;
    }
    banded.ThrowFailure();
}

template <typename Pixels>
std::unique_ptr<OutOfCoreRegions> RunOutOfCore(PixelWindows& source, const OutOfCorePlan& plan,
                                               StageSink* sink) {
    const auto width = static_cast<int32_t>(source.Width());
    const auto height = static_cast<int32_t>(source.Height());
    const int32_t side = plan.side;
    const int64_t buffer = plan.bufferRecords > 0 ? plan.bufferRecords : kSpillBufferRecords;
    const EdgeSort method = SelectEdgeSort(plan.sort);
    const TileParams params = TileParamsFor(width, height, plan.k, method);
    int32_t reach = 0;
    if (plan.smooth) {
        TimeStage(sink, width, height, "Preprocess",
                  [&] { reach = SmoothingReach(plan.smooth, plan.sigma); });
    }
    std::unique_ptr<ScratchFolder> folder(new ScratchFolder(plan.scratch));
    OutOfCoreStats stats;
    auto checkGlobal = [&](const SpilledRound& round) {
        const int64_t bytes = SpilledRound::GlobalBytesFor(
            round.DirtyRegions(), round.DeferredEdges(), round.TileCount(), side, buffer);
        if (plan.globalLimit >= 0 && bytes > plan.globalLimit) {
            throw resource_error(
                "not enough memory: the " + std::to_string(width) + "x" + std::to_string(height) +
                    " image has " + std::to_string(round.DirtyRegions()) +
                    " regions that cross its tiles, whose merge needs about " + NeedText(bytes) +
                    ", " + RoomText(plan.globalLimit) + " left for it",
                bytes, plan.globalLimit);
        }
        stats.deferredEdges += round.DeferredEdges();
        stats.dirtyRegions += round.DirtyRegions();
    };
    // A round's global phase; its limits (regions counted in 32 bits) become the run's refusal.
    auto mergeDeferred = [&](SpilledRound* round) {
        try {
            round->MergeDeferred(buffer);
        } catch (const std::length_error& limit) {
            throw resource_error("the " + std::to_string(width) + "x" + std::to_string(height) +
                                     " image cannot be segmented: " + limit.what(),
                                 0, -1);
        }
    };
    auto weighTile = [&](const TileBox& box, const SampleBand& band, const auto& use) {
        const WindowPlanes<Pixels> window(band, WeightWindow(box, width, height), plan.smooth,
                                          plan.sigma, reach);
        use(window.Weights());
    };

    std::unique_ptr<SpilledRound> merge(new SpilledRound(*folder, params, side, Round::kMerge));
    stats.tiles = merge->TileCount();
    TimeStage(sink, width, height, "BuildGraph", [&] {
        ForEachTileByBands(source, *merge, plan, reach, "BuildGraph", sink,
                           [&](int32_t tile, TileScratch* scratch, const SampleBand& band) {
                               weighTile(merge->Box(tile), band, [&](const EdgeWeights& weights) {
                                   merge->RunTile(tile, weights, nullptr, scratch);
                               });
                           });
    });
    // The tiles sorted their own edges, and the global phase's merge streams them in order.
    TimeStage(sink, width, height, EdgeSortLabel(method), [] {});
    TimeStage(sink, width, height, "Disjoint", [&] {
        checkGlobal(*merge);
        mergeDeferred(merge.get());
    });

    std::unique_ptr<SpilledRound> last = std::move(merge);
    if (plan.merge) {
        TimeStage(sink, width, height, "PostProcess", [&] {
            std::unique_ptr<SpilledRound> small(new SpilledRound(
                *folder, params, side, Round::kSmallRegions, plan.min, last->RegionCount()));
            ForEachTileByBands(
                source, *small, plan, reach, "PostProcess", sink,
                [&](int32_t tile, TileScratch* scratch, const SampleBand& band) {
                    const TileBox box = small->Box(tile);
                    std::vector<RoundRegion> start(static_cast<std::size_t>(box.Pixels()));
                    last->TileRegions(tile, start.data());
                    weighTile(box, band, [&](const EdgeWeights& weights) {
                        small->RunTile(tile, weights, start.data(), scratch);
                    });
                });
            // The merge round's regions are all read; its files and compact forest go.
            last.reset();
            checkGlobal(*small);
            mergeDeferred(small.get());
            last = std::move(small);
        });
    }
    stats.regions = last->RegionCount();
    stats.spilledBytes = folder->PeakBytes();
    return std::unique_ptr<OutOfCoreRegions>(
        new OutOfCoreRegions(std::move(folder), std::move(last), width, height, side, stats));
}

}  // namespace

OutOfCoreRegions::OutOfCoreRegions(std::unique_ptr<ScratchFolder> folder,
                                   std::unique_ptr<SpilledRound> last, int64_t width,
                                   int64_t height, int32_t side, const OutOfCoreStats& stats)
    : folder_(std::move(folder)),
      last_(std::move(last)),
      width_(width),
      height_(height),
      side_(side),
      stats_(stats) {}

OutOfCoreRegions::~OutOfCoreRegions() = default;

void OutOfCoreRegions::Band(int64_t band, int64_t* roots) const {
    if (band < 0 || band >= BandCount()) throw std::out_of_range("no such band of roots");
    const int32_t across = last_->TilesAcross();
    const auto first = static_cast<int32_t>(band * across);
    const int64_t top = BandTop(band);
    std::vector<RoundRegion> regions;
    for (int32_t tile = first; tile < first + across; ++tile) {
        const TileBox box = last_->Box(tile);
        regions.resize(static_cast<std::size_t>(box.Pixels()));
        last_->TileRegions(tile, regions.data());
        for (int32_t r = box.top; r < box.bottom; ++r) {
            int64_t* out = roots + (r - top) * width_;
            const RoundRegion* in = regions.data() + box.Local(r, box.left);
            for (int32_t c = box.left; c < box.right; ++c) out[c] = in[c - box.left].root;
        }
    }
}

std::unique_ptr<OutOfCoreRegions> SegmentOutOfCore(PixelWindows& source, const OutOfCorePlan& plan,
                                                   StageSink* sink) {
    const std::string unsupported = OutOfCoreSizeReason(source.Width(), source.Height());
    if (!unsupported.empty()) throw std::invalid_argument(unsupported);
    if (source.Channels() != 1 && source.Channels() != 3) {
        throw std::invalid_argument("a source of " + std::to_string(source.Channels()) +
                                    " channels; expected 1 or 3");
    }
    return plan.colour ? RunOutOfCore<RgbPixels>(source, plan, sink)
                       : RunOutOfCore<GrayPixels>(source, plan, sink);
}

int64_t OutOfCoreBandBytesFor(int64_t width, int64_t height, int32_t side, int planes,
                              int32_t reach) {
    return BandRowsFor(height, side, reach) * width * planes;
}

int64_t OutOfCoreGlobalBytesFor(int64_t width, int64_t height, int32_t side, double dirtyShare) {
    const int64_t pixels = width * height;
    const int64_t tiles =
        ((width + int64_t{side} - 1) / side) * ((height + int64_t{side} - 1) / side);
    const auto planned = [&](double share) {
        return static_cast<int64_t>(share * static_cast<double>(pixels));
    };
    return SpilledRound::GlobalBytesFor(planned(dirtyShare), planned(kPlannedDeferredEdges), tiles,
                                        side, kSpillBufferRecords);
}

int64_t OutOfCoreTileBytesFor(int64_t width, int64_t height, bool colour, bool smooth, float sigma,
                              int32_t threads, int32_t side) {
    const int32_t planes = colour ? RgbPixels::kPlanes : GrayPixels::kPlanes;
    const int32_t reach = SmoothingReach(smooth, sigma);
    // A window: the tile, two rings and the smoothing's reach on every side, one float plane a
    // channel, and the transposed scratch of one plane when smoothing.
    const int64_t windowSide = int64_t{side} + 2 * (int64_t{kWindowRings} + reach);
    const int64_t windowPlanes = planes + (smooth ? 1 : 0);
    const int64_t window =
        windowPlanes * windowSide * windowSide * static_cast<int64_t>(sizeof(float));
    // A tile's start and result in the small-region round, and its codes and regions read back.
    const int64_t tilePixels = std::min<int64_t>(width, side) * std::min<int64_t>(height, side);
    const int64_t regions =
        2 * tilePixels * static_cast<int64_t>(sizeof(RoundRegion) + sizeof(int32_t));
    const int64_t perThread =
        TileScratch::BytesFor(static_cast<int32_t>(width), static_cast<int32_t>(height), side) +
        window + regions;
    const int32_t team = std::max(1, threads);
    // The bands and the source's rows being converted.
    const int64_t bands = kBandBuffers * OutOfCoreBandBytesFor(width, height, side, planes, reach) +
                          kConvertedRows * width * 3;
    return team * perThread + bands;
}

int64_t OutOfCoreBytesFor(int64_t width, int64_t height, bool colour, bool smooth, float sigma,
                          int32_t threads, int32_t side, double dirtyShare) {
    // A band of roots as Band writes it.
    const int64_t roots =
        std::min<int64_t>(height, side) * width * static_cast<int64_t>(sizeof(int64_t));
    return OutOfCoreTileBytesFor(width, height, colour, smooth, sigma, threads, side) + roots +
           OutOfCoreGlobalBytesFor(width, height, side, dirtyShare);
}

int64_t OutOfCoreScratchBytesFor(int64_t width, int64_t height, bool merge, double dirtyShare) {
    const auto pixels = static_cast<double>(width * height);
    // A round writes every pixel's code, a record for each root, clean or dirty, and one for
    // each deferred edge, of which there are up to four a pixel. Once its global phase ran, only
    // the codes and the clean roots stay, for the small-region round to start from.
    const double kept = static_cast<double>(sizeof(int32_t)) +
                        dirtyShare * static_cast<double>(FrozenRegion::kBytes);
    auto round = [&](double deferredEdges) {
        return kept + deferredEdges * static_cast<double>(SpilledEdge::kBytes);
    };
    const double most = merge ? std::max(round(kPlannedDeferredEdges),
                                         kept + round(kPlannedSmallRegionDeferredEdges))
                              : round(kPlannedDeferredEdges);
    return static_cast<int64_t>(pixels * most);
}

}  // namespace tarvel
