#include <omp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "engine/chunk_split.h"
#include "engine/forest_prefetch.h"
#include "engine/kelo_segment.h"
#include "engine/merge_passes.h"
#include "platform/relaxed_atomic.h"
#include "platform/wait_slot.h"

namespace tarvel {

namespace {

// LinkAlong, counting the join in the forest's sets.
inline void MergeAlong(Forest* forest, float* thresholds, float k, float w, int32_t ra,
                       int32_t rb) {
    if (LinkAlong(forest, thresholds, k, w, ra, rb)) forest->componentCount--;
}

}  // namespace

void MergeEdges(Forest* forest, float* thresholds, float k, const Edge* edges, int32_t count) {
    ForestPrefetch prefetch(edges, count, *forest);
    for (int32_t i = 0; i < count; ++i) {
        prefetch.Ahead(i, thresholds);
        int32_t ra = forest->Find(edges[i].a);
        int32_t rb = forest->Find(edges[i].b);
        MergeAlong(forest, thresholds, k, edges[i].w, ra, rb);
    }
}

namespace {

// The shared state of one pipelined merge. Block j's hints lie in `hints` from the block's own
// start: the edges a helper kept, each with its weight and the roots its endpoints had when the
// helper walked them.
class MergePipeline {
  public:
    MergePipeline(Forest* forest, float* thresholds, float k, const Edge* edges, int32_t count,
                  Edge* hints, int32_t blockEdges, int32_t helpers)
        : forest_(forest),
          thresholds_(thresholds),
          k_(k),
          edges_(edges),
          count_(count),
          hints_(hints),
          blockEdges_(blockEdges),
          blocks_(static_cast<int32_t>((count + int64_t{blockEdges} - 1) / blockEdges)),
          ready_(blocks_, 0),
          helperSlots_(new WaitSlot[std::max(helpers, 1)]) {}

    // The share of helper `helper` of `helpers`: every helpers-th block from its first, each once
    // the merging thread is no more than `helpers` blocks behind it.
    void Help(int32_t helper, int32_t helpers) {
        int64_t dropped = 0;
        WaitSlot& slot = helperSlots_[helper];
        for (int32_t block = helper; block < blocks_; block += helpers) {
            slot.Await([&] { return RelaxedLoad(&merged_) >= block - helpers; });
            const int32_t kept = HintBlock(block);
            dropped += BlockBegin(block + 1) - BlockBegin(block) - kept;
            ReleaseStore(&ready_[block], kept + 1);
            mergerSlot_.Wake();
        }
        RelaxedAdd(&droppedEdges_, dropped);
    }

    // The merging thread's pass over the hints, block by block, in order. Once block b is
    // merged, block b + 1 + helpers may start, the share of helper (b + 1) % helpers: only that
    // helper's slot is woken.
    void Merge(int32_t helpers) {
        for (int32_t block = 0; block < blocks_; ++block) {
            const int32_t count = WaitFor(block);
            MergeEdges(forest_, thresholds_, k_, hints_ + BlockBegin(block), count);
            RelaxedStore(&merged_, block + 1);
            helperSlots_[(block + 1) % helpers].Wake();
        }
    }

    int64_t DroppedEdges() const { return droppedEdges_; }
    double IdleSeconds() const { return idleSeconds_; }

  private:
    // Walks both endpoints of every edge of `block` up the live forest. An edge whose walks meet
    // is dropped: its endpoints are in one set already, and since sets only grow the sequential
    // pass would skip it too. The others are kept, in order, from the block's start, with the
    // roots reached as their endpoints. Returns the edges kept.
    int32_t HintBlock(int32_t block) {
        const int32_t begin = BlockBegin(block);
        const int32_t count = BlockBegin(block + 1) - begin;
        const Edge* edges = edges_ + begin;
        Edge* hints = hints_ + begin;
        ForestPrefetch prefetch(edges, count, *forest_);
        int32_t kept = 0;
        for (int32_t i = 0; i < count; ++i) {
            prefetch.Ahead(i, nullptr);
            int32_t ra = forest_->Find(edges[i].a);
            int32_t rb = forest_->Find(edges[i].b);
            if (ra != rb) hints[kept++] = Edge{edges[i].w, ra, rb};
        }
        return kept;
    }

    int32_t BlockBegin(int32_t block) const {
        return static_cast<int32_t>(
            std::min<int64_t>(static_cast<int64_t>(block) * blockEdges_, count_));
    }

    // The edges a helper kept of `block`, once it has published them.
    int32_t WaitFor(int32_t block) {
        int32_t ready = AcquireLoad(&ready_[block]);
        if (ready) return ready - 1;
        const auto start = std::chrono::steady_clock::now();
        mergerSlot_.Await([&] { return (ready = AcquireLoad(&ready_[block])) != 0; });
        idleSeconds_ +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ready - 1;
    }

    Forest* forest_;
    float* thresholds_;
    const float k_;
    const Edge* edges_;
    const int32_t count_;
    Edge* hints_;
    const int32_t blockEdges_;
    const int32_t blocks_;
    std::vector<int32_t> ready_;  // a block's kept edges plus 1, once its hints are written
    int32_t merged_ = 0;          // blocks the merging thread has finished
    int64_t droppedEdges_ = 0;
    double idleSeconds_ = 0;
    // Where the merging thread waits for a block's hints, and where each helper, for the merging
    // thread to come near enough: one slot per helper, so that a merged block wakes only the
    // helper it lets start.
    WaitSlot mergerSlot_;
    std::unique_ptr<WaitSlot[]> helperSlots_;
};

}  // namespace

int32_t KeloSegment::MergeThreadsFor(int32_t edgeCount) {
    const int32_t threads = std::min(omp_get_max_threads(), omp_get_num_procs());
    const bool pipelined = kHasSharedAccess && threads >= kMinPipelineThreads &&
                           edgeCount >= static_cast<int64_t>(kPipelineBlockEdges) * threads;
    return pipelined ? threads : 1;
}

void KeloSegment::MergeRegions(float k) {
    MergeRegionsIn(k, MergeThreadsFor(edgeCount), kPipelineBlockEdges);
}

void KeloSegment::MergeRegionsIn(float k, int32_t threads, int32_t blockEdges) {
    int32_t pixels = width * height;
    // The first touch of the thresholds, from every thread.
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < pixels; ++i) thresholds[i] = k;
    mergeStats = MergeSortedEdges(&forest, thresholds, k, edges, edgeCount, edgesScratch, threads,
                                  blockEdges);
}

// With several threads, helpers walk ahead of the one merging thread: the edges whose endpoints
// are found in one set are dropped, and the merging thread starts every other Find from a root
// the endpoint had, which is an ancestor of it, so the Find ends at the root the endpoint's own
// would. Only the merging thread joins, in the sequential order, with the same roots and
// thresholds.
KeloSegment::MergeStats MergeSortedEdges(Forest* forest, float* thresholds, float k,
                                         const Edge* edges, int32_t count, Edge* hints,
                                         int32_t threads, int32_t blockEdges) {
    KeloSegment::MergeStats stats = {threads > 1, 0, 0.0};
    if (threads <= 1) {
        MergeEdges(forest, thresholds, k, edges, count);
        return stats;
    }
    MergePipeline pipeline(forest, thresholds, k, edges, count, hints, blockEdges, threads - 1);
#pragma omp parallel num_threads(threads)
    {
        // A smaller team than asked for still finishes: its helpers share the blocks, and a lone
        // thread merges on its own.
        const int32_t team = omp_get_num_threads();
        const int32_t thread = omp_get_thread_num();
        if (team == 1) {
            MergeEdges(forest, thresholds, k, edges, count);
        } else if (thread == 0) {
            pipeline.Merge(team - 1);
        } else {
            pipeline.Help(thread - 1, team - 1);
        }
    }
    stats.droppedEdges = pipeline.DroppedEdges();
    stats.mergerIdleSeconds = pipeline.IdleSeconds();
    return stats;
}

namespace {

// The post-merge's filter hands each thread at least this many edges: fewer would not pay for
// starting the threads.
constexpr int64_t kMinFilterChunkEdges = 4096;

}  // namespace

int32_t PostMergeChunksFor(int64_t edgeCount) {
    return kHasSharedAccess ? static_cast<int32_t>(std::clamp<int64_t>(
                                  edgeCount / kMinFilterChunkEdges, 1, omp_get_max_threads()))
                            : 1;
}

void MarkSmallRegions(Forest* forest, uint8_t* small, int32_t min, int32_t threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int32_t x = 0; x < forest->count; ++x) {
        small[x] = forest->elements[forest->Find(x)].size < min ? 1 : 0;
    }
}

void PostMergeEdges(Forest* forest, const Edge* edges, int32_t count, int32_t min) {
    ForestPrefetch prefetch(edges, count, *forest);
    for (int32_t i = 0; i < count; ++i) {
        prefetch.Ahead(i, nullptr);
        int32_t ra = forest->Find(edges[i].a);
        int32_t rb = forest->Find(edges[i].b);
        if (ra != rb && (forest->elements[ra].size < min || forest->elements[rb].size < min)) {
            forest->Join(ra, rb);
        }
    }
}

// A first pass re-points every element at its root, which changes no root, rank or size, and
// marks the pixels of the small regions. A filter then keeps the edges MayJoinSmall accepts, each
// chunk's at the start of its own range of edgesScratch and in array order; the sequential pass
// runs over the survivors alone, chunk after chunk, which is the same sequence of joins. Both
// passes run on all threads where several may share the forest; on one they still pay, since the
// survivors are a few percent of the edges.
void KeloSegment::PostProcess(int32_t min) {
    const int32_t chunks = PostMergeChunksFor(edgeCount);
    MarkSmallRegions(&forest, smallMarks, min, chunks);
    std::vector<int32_t> kept(chunks);
#pragma omp parallel for num_threads(chunks) schedule(static)
    for (int32_t t = 0; t < chunks; ++t) {
        const int64_t end = ChunkBegin(edgeCount, chunks, t + 1);
        Edge* out = edgesScratch + ChunkBegin(edgeCount, chunks, t);
        int32_t count = 0;
        for (int64_t i = ChunkBegin(edgeCount, chunks, t); i < end; ++i) {
            if (MayJoinSmall(forest, smallMarks, edges[i])) out[count++] = edges[i];
        }
        kept[t] = count;
    }
    for (int32_t t = 0; t < chunks; ++t) {
        PostMergeEdges(&forest, edgesScratch + ChunkBegin(edgeCount, chunks, t), kept[t], min);
    }
}

}  // namespace tarvel
