// Sorted runs of records in scratch files, and their k-way merge.
//
// A run that does not keep the whole image in memory leaves each tile's result in scratch files
// (platform/scratch_folder.h) as runs: a tile's deferred edges, sorted in the global order, and
// its frozen dirty regions, each a contiguous stretch of fixed-size records in one file. The
// single machine's global phase reads stretches of the runs through RunReader and sorts them in
// chunks (engine/spilled_round.h). RunMerge, a k-way merge of the runs that holds a bounded
// buffer for each run, so that its memory depends on the number of runs and not on their
// length, is the cluster coordinator's (engine/cluster/tile_exchange.cpp).
//
// Records are stored in their own compact layout (Record::kBytes, Store and Load), in the
// machine's byte order: a scratch file is read back by the run that wrote it and by nothing else.
// In-tile indices are 32-bit, whatever the image's size; what is global (an edge's slot) is
// 64-bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/memory.h"
#include "platform/prefetch.h"
#include "platform/scratch_folder.h"

namespace tarvel {

// Where a run lies in its file: its first byte and its record count.
struct RunExtent {
    int64_t offset = 0;
    int64_t count = 0;
};

// ---- The records -------------------------------------------------------------------------------

// The global order of the counting sorts as one unsigned number: bins rise and, within a bin,
// slots fall. kSlotBits covers 2^40 slots (about 2^38 pixels) and leaves 24 bits for the bin,
// beyond the most bins any segmenter has.
constexpr int kSlotBits = 40;
constexpr int64_t kMostSlots = int64_t{1} << kSlotBits;
constexpr int32_t kMostKeyBins = 1 << 24;

// The key of the edge in `slot` (0 .. kMostSlots - 1) whose weight falls in `bin`
// (0 .. kMostKeyBins - 1); a smaller key comes earlier.
inline uint64_t GlobalOrderKey(int32_t bin, int64_t slot) {
    return (static_cast<uint64_t>(bin) << kSlotBits) |
           (static_cast<uint64_t>(kMostSlots - 1) - static_cast<uint64_t>(slot));
}
inline int32_t KeyBin(uint64_t key) { return static_cast<int32_t>(key >> kSlotBits); }
inline int64_t KeySlot(uint64_t key) {
    return (kMostSlots - 1) - static_cast<int64_t>(key & static_cast<uint64_t>(kMostSlots - 1));
}

// A deferred edge as a tile spills it: its place in the global order, its weight, and the frozen
// regions of its endpoints as indices among its tile's dirty regions. An endpoint `b` in another
// tile is found from that tile's border once every tile has run: it is OtherTile(place, tile),
// its place on that border and which neighbour the tile is.
struct SpilledEdge {
    static constexpr std::size_t kBytes = 20;
    // The neighbours of a tile an edge may reach from it, numbered (rows down + 1) * 2 + columns
    // right: above-right, right, below and below-right (1, 3, 4, 5); 2, the tile itself, is never
    // one.
    static constexpr int32_t kNeighbours = 6;
    static int32_t OtherTile(int32_t place, int32_t neighbour) {
        return -1 - (place * kNeighbours + neighbour);
    }
    bool InOtherTile() const { return b < 0; }
    int32_t BorderPlace() const { return (-1 - b) / kNeighbours; }
    int32_t Neighbour() const { return (-1 - b) % kNeighbours; }

    uint64_t key;
    float w;
    int32_t a;
    int32_t b;

    void Store(unsigned char* out) const {
        std::memcpy(out, &key, 8);
        std::memcpy(out + 8, &w, 4);
        std::memcpy(out + 12, &a, 4);
        std::memcpy(out + 16, &b, 4);
    }
    static SpilledEdge Load(const unsigned char* in) {
        SpilledEdge edge = {};
        std::memcpy(&edge.key, in, 8);
        std::memcpy(&edge.w, in + 8, 4);
        std::memcpy(&edge.a, in + 12, 4);
        std::memcpy(&edge.b, in + 16, 4);
        return edge;
    }
};

// The global order of spilled edges.
struct SpilledEdgeOrder {
    bool operator()(const SpilledEdge& x, const SpilledEdge& y) const { return x.key < y.key; }
};

// A dirty region as its tile froze it: its root pixel in the image (row * width + column), its
// size, rank and threshold. Parts of one region in several tiles carry the same root.
struct FrozenRegion {
    static constexpr std::size_t kBytes = 20;

    int64_t root;
    int32_t size;
    int32_t rank;
    float threshold;

    void Store(unsigned char* out) const {
        std::memcpy(out, &root, 8);
        std::memcpy(out + 8, &size, 4);
        std::memcpy(out + 12, &rank, 4);
        std::memcpy(out + 16, &threshold, 4);
    }
    static FrozenRegion Load(const unsigned char* in) {
        FrozenRegion region = {};
        std::memcpy(&region.root, in, 8);
        std::memcpy(&region.size, in + 8, 4);
        std::memcpy(&region.rank, in + 12, 4);
        std::memcpy(&region.threshold, in + 16, 4);
        return region;
    }
};

// ---- Writing and reading runs -----------------------------------------------------------------

// Appends `count` records as one run, in one write, so that tiles may spill into one file from
// several threads at once. Throws write_error (a full scratch space).
template <typename Record>
RunExtent AppendRun(ScratchFile* file, const Record* records, int64_t count) {
    std::vector<unsigned char> bytes(CheckedByteCount(count, Record::kBytes, "spill buffer"));
    for (int64_t i = 0; i < count; ++i) {
        records[i].Store(bytes.data() + static_cast<std::size_t>(i) * Record::kBytes);
    }
    return RunExtent{file->Append(bytes.data(), bytes.size()), count};
}

// Writes runs longer than memory should hold: records are buffered and written
// `bufferRecords` at a time. Only one writer may append to a file while a run is open.
template <typename Record>
class RunWriter {
  public:
    RunWriter(ScratchFile* file, int64_t bufferRecords)
        : file_(file),
          buffer_(CheckedByteCount(std::max<int64_t>(1, bufferRecords), Record::kBytes,
                                   "spill buffer")),
          start_(file->Size()) {}

    void Add(const Record& record) {
        if (used_ == buffer_.size()) Flush();
        record.Store(buffer_.data() + used_);
        used_ += Record::kBytes;
        ++count_;
    }

    // Writes what is buffered and returns the run added since the last Finish; the next record
    // starts a new run. Throws write_error.
    RunExtent Finish() {
        Flush();
        const RunExtent run = {start_, count_};
        start_ = file_->Size();
        count_ = 0;
        return run;
    }

  private:
    void Flush() {
        if (used_ > 0) file_->Append(buffer_.data(), used_);
        used_ = 0;
    }

    ScratchFile* file_;
    std::vector<unsigned char> buffer_;
    std::size_t used_ = 0;
    int64_t start_;
    int64_t count_ = 0;
};

// Reads one run from the front, `bufferRecords` records at a time.
template <typename Record>
class RunReader {
  public:
    RunReader(const ScratchFile& file, RunExtent run, int64_t bufferRecords)
        : file_(&file),
          run_(run),
          buffer_(CheckedByteCount(
              std::min(std::max<int64_t>(1, bufferRecords), std::max<int64_t>(1, run.count)),
              Record::kBytes, "spill buffer")) {
        Refill();
    }

    // Whether every record of the run has been passed.
    bool Done() const { return next_ == run_.count; }
    // The record at the front. Requires !Done().
    const Record& Head() const { return head_; }
    // Passes the record at the front. Requires !Done(). Throws write_error when the file cannot
    // be read back.
    void Advance() {
        ++next_;
        used_ += Record::kBytes;
        if (Done()) return;
        if (used_ == held_) Refill();
        head_ = Record::Load(buffer_.data() + used_);
        // A merge of many runs comes back to this one long after the buffer left the cache; the
        // next cache line is on its way by then.
        if (used_ + kAheadBytes < held_) PrefetchLine(buffer_.data() + used_ + kAheadBytes);
    }

  private:
    static constexpr std::size_t kAheadBytes = 64;

    void Refill() {
        const int64_t records = std::min<int64_t>(
            run_.count - next_, static_cast<int64_t>(buffer_.size() / Record::kBytes));
        held_ = static_cast<std::size_t>(records) * Record::kBytes;
        used_ = 0;
        if (records == 0) return;
        file_->Read(run_.offset + next_ * static_cast<int64_t>(Record::kBytes), buffer_.data(),
                    held_);
        head_ = Record::Load(buffer_.data());
    }

    const ScratchFile* file_;
    RunExtent run_;
    std::vector<unsigned char> buffer_;
    std::size_t held_ = 0;  // bytes of the buffer read from the run
    std::size_t used_ = 0;  // bytes of those passed
    int64_t next_ = 0;      // the run's records passed
    Record head_ = {};
};

// Streams the records of several sorted runs of one file in the order `Order` (a strict weak
// order) as one sorted run. Records that `Order` leaves equal come out by their run's place in
// the list, so the stream is the stable sort of the runs laid end to end.
template <typename Record, typename Order>
class RunMerge {
  public:
    // Holds at most `bufferRecords` records of each run in memory.
    RunMerge(const ScratchFile& file, const std::vector<RunExtent>& runs, int64_t bufferRecords,
             Order order = Order())
        : order_(order) {
        readers_.reserve(runs.size());
        for (const RunExtent& run : runs) {
            readers_.emplace_back(file, run, bufferRecords);
            if (!readers_.back().Done()) heap_.push_back(static_cast<int32_t>(readers_.size() - 1));
        }
        std::make_heap(heap_.begin(), heap_.end(), Later{this});
    }

    // The bytes of the buffers a merge of `runs` runs holds with `bufferRecords` a run.
    static int64_t BytesFor(int64_t runs, int64_t bufferRecords) {
        return runs * std::max<int64_t>(1, bufferRecords) * static_cast<int64_t>(Record::kBytes);
    }

    // Writes the next record of the stream to `record` and the index of its run in the list to
    // `run`; false once every run is passed. Throws write_error when a file cannot be read back.
    bool Next(Record* record, int32_t* run = nullptr) {
        if (heap_.empty()) return false;
        std::pop_heap(heap_.begin(), heap_.end(), Later{this});
        RunReader<Record>& reader = readers_[static_cast<std::size_t>(heap_.back())];
        if (run != nullptr) *run = heap_.back();
        *record = reader.Head();
        reader.Advance();
        if (reader.Done()) {
            heap_.pop_back();
        } else {
            std::push_heap(heap_.begin(), heap_.end(), Later{this});
        }
        return true;
    }

  private:
    // The heap's order: the run whose front comes later in the stream sinks.
    struct Later {
        const RunMerge* merge;
        bool operator()(int32_t x, int32_t y) const {
            const Record& rx = merge->readers_[static_cast<std::size_t>(x)].Head();
            const Record& ry = merge->readers_[static_cast<std::size_t>(y)].Head();
            if (merge->order_(ry, rx)) return true;
            if (merge->order_(rx, ry)) return false;
            return x > y;
        }
    };

    Order order_;
    std::vector<RunReader<Record>> readers_;
    std::vector<int32_t> heap_;
};

// ---- Plain arrays -----------------------------------------------------------------------------

// Appends `count` values of a plain type (a tile's labels, the first round's roots) in the
// machine's layout; ReadArray reads them back whole.
template <typename T>
RunExtent AppendArray(ScratchFile* file, const T* values, int64_t count) {
    static_assert(std::is_trivially_copyable<T>::value, "a plain type");
    return RunExtent{file->Append(values, CheckedByteCount(count, sizeof(T), "spill buffer")),
                     count};
}

template <typename T>
void ReadArray(const ScratchFile& file, RunExtent run, T* values) {
    static_assert(std::is_trivially_copyable<T>::value, "a plain type");
    file.Read(run.offset, values, CheckedByteCount(run.count, sizeof(T), "spill buffer"));
}

}  // namespace tarvel
