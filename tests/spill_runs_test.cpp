#include "engine/spill_runs.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "engine/edge_bins.h"
#include "engine/edge_sort.h"
#include "temp_files.h"

namespace tarvel {
namespace {

bool SameEdge(const SpilledEdge& x, const SpilledEdge& y) {
    return std::tie(x.key, x.w, x.a, x.b) == std::tie(y.key, y.w, y.a, y.b);
}

// Edges with keys from few bins, so that runs tie on bins everywhere; slots are unique across
// all runs, as the slots of one image's edges are.
std::vector<std::vector<SpilledEdge>> RandomSortedRuns(uint32_t seed, int runs, int most) {
    std::mt19937 random(seed);
    std::vector<int64_t> slots(static_cast<std::size_t>(runs) * most);
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<int64_t>(i) * 3 + 7;
    std::shuffle(slots.begin(), slots.end(), random);
    std::vector<std::vector<SpilledEdge>> result(static_cast<std::size_t>(runs));
    std::size_t next = 0;
    for (auto& run : result) {
        const int count = std::uniform_int_distribution<int>(0, most)(random);
        for (int i = 0; i < count; ++i) {
            const auto bin = std::uniform_int_distribution<int32_t>(0, 4)(random);
            const int32_t a = std::uniform_int_distribution<int32_t>(0, 1000)(random);
            run.push_back(SpilledEdge{GlobalOrderKey(bin, slots[next++]),
                                      static_cast<float>(bin) + 0.25F, a,
                                      i % 3 == 0 ? SpilledEdge::OtherTile(a, 4) : a + 1});
        }
        std::sort(run.begin(), run.end(), SpilledEdgeOrder());
    }
    return result;
}

// The global order is the counting sorts' own: the key of an edge's bin and its place in the
// array sorts edges exactly as the counting sort of the array does, ties within a bin included.
TEST(SpillRuns, TheKeyOrdersEdgesAsTheCountingSortsDo) {
    std::mt19937 random(11);
    constexpr int32_t kPrecision = 3;
    constexpr int32_t kBins = 2001;
    std::vector<Edge> edges(5000);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // Few distinct weights, so bins hold many edges; some sit on a rounding boundary.
        const int step = std::uniform_int_distribution<int>(0, 40)(random);
        edges[i] = Edge{static_cast<float>(step) * 0.0125F + (i % 7 == 0 ? 0.0005F : 0.0F),
                        static_cast<int32_t>(i), static_cast<int32_t>(i) + 1};
    }
    for (EdgeSort method : {EdgeSort::CountingRound, EdgeSort::CountingFloor}) {
        std::vector<Edge> sorted(edges.size());
        std::vector<int32_t> histogram(kBins);
        CountingSortEdges(edges.data(), static_cast<int64_t>(edges.size()), sorted.data(), method,
                          kPrecision, histogram.data(), kBins, 1, nullptr);
        const double offset = method == EdgeSort::CountingRound ? 0.5 : 0.0;
        std::vector<uint64_t> keys;
        for (std::size_t slot = 0; slot < edges.size(); ++slot) {
            keys.push_back(GlobalOrderKey(
                BinOf(edges[slot].w, CountingScale(kPrecision), offset), static_cast<int64_t>(slot)));
        }
        std::sort(keys.begin(), keys.end());
        ASSERT_EQ(keys.size(), sorted.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(sorted[i].a, KeySlot(keys[i])) << "at " << i;
        }
    }
}

TEST(SpillRuns, KeysKeepTheirBinAndSlotAtTheLimits) {
    const struct {
        int32_t bin;
        int64_t slot;
    } cases[] = {{0, 0}, {0, kMostSlots - 1}, {kMostKeyBins - 1, 0},
                 {kMostKeyBins - 1, kMostSlots - 1}, {1000, int64_t{1} << 36}};
    for (const auto& c : cases) {
        const uint64_t key = GlobalOrderKey(c.bin, c.slot);
        EXPECT_EQ(KeyBin(key), c.bin);
        EXPECT_EQ(KeySlot(key), c.slot);
    }
    EXPECT_LT(GlobalOrderKey(3, 10), GlobalOrderKey(3, 9));  // within a bin, slots fall
    EXPECT_LT(GlobalOrderKey(3, 0), GlobalOrderKey(4, kMostSlots - 1));
}

// What a writer puts in a file a reader gets back, record for record, whatever the buffers:
// buffers of one record, of a few (the run ends mid-buffer) and larger than the run.
TEST(SpillRuns, RunsReadBackAsWrittenForEveryBufferSize) {
    TempDir dir;
    const auto runs = RandomSortedRuns(5, 6, 40);
    for (int64_t writeBuffer : {1, 3, 1000}) {
        for (int64_t readBuffer : {1, 7, 1000}) {
            ScratchFolder folder(dir.path().string());
            ScratchFile file(folder, "edges");
            std::vector<RunExtent> extents;
            RunWriter<SpilledEdge> writer(&file, writeBuffer);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                if (r % 2 == 0) {
                    for (const SpilledEdge& edge : runs[r]) writer.Add(edge);
                    extents.push_back(writer.Finish());
                } else {
                    extents.push_back(AppendRun(&file, runs[r].data(),
                                                static_cast<int64_t>(runs[r].size())));
                    writer = RunWriter<SpilledEdge>(&file, writeBuffer);
                }
            }
            EXPECT_EQ(file.Size(), [&] {
                int64_t records = 0;
                for (const auto& run : runs) records += static_cast<int64_t>(run.size());
                return records * static_cast<int64_t>(SpilledEdge::kBytes);
            }());
            for (std::size_t r = 0; r < runs.size(); ++r) {
                ASSERT_EQ(extents[r].count, static_cast<int64_t>(runs[r].size()));
                RunReader<SpilledEdge> reader(file, extents[r], readBuffer);
                for (const SpilledEdge& expected : runs[r]) {
                    ASSERT_FALSE(reader.Done());
                    ASSERT_TRUE(SameEdge(reader.Head(), expected))
                        << "run " << r << ", buffers " << writeBuffer << " and " << readBuffer;
                    reader.Advance();
                }
                EXPECT_TRUE(reader.Done());
            }
        }
    }
}

// The merge of random sorted runs (some empty) is the whole set in the global order, for buffers
// of one record and up; the bins tie across runs all the time and the slots decide.
TEST(SpillRuns, TheMergeStreamsAllRunsInTheGlobalOrder) {
    TempDir dir;
    for (uint32_t seed : {1U, 2U, 3U}) {
        const auto runs = RandomSortedRuns(seed, 1 + static_cast<int>(seed) * 7, 60);
        ScratchFolder folder(dir.path().string());
        ScratchFile file(folder, "edges");
        std::vector<RunExtent> extents;
        std::vector<SpilledEdge> expected;
        for (const auto& run : runs) {
            extents.push_back(AppendRun(&file, run.data(), static_cast<int64_t>(run.size())));
            expected.insert(expected.end(), run.begin(), run.end());
        }
        std::sort(expected.begin(), expected.end(), SpilledEdgeOrder());
        for (int64_t buffer : {1, 2, 5, 1000}) {
            RunMerge<SpilledEdge, SpilledEdgeOrder> merge(file, extents, buffer);
            std::vector<SpilledEdge> streamed;
            for (SpilledEdge edge{}; merge.Next(&edge);) streamed.push_back(edge);
            ASSERT_EQ(streamed.size(), expected.size()) << "seed " << seed;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_TRUE(SameEdge(streamed[i], expected[i]))
                    << "seed " << seed << ", buffer " << buffer << ", at " << i;
            }
        }
    }
}

// Records the order leaves equal come out in the order of their runs in the list: the stable
// sort of the runs laid end to end.
TEST(SpillRuns, EqualRecordsComeOutInTheOrderOfTheirRuns) {
    struct BySize {
        bool operator()(const FrozenRegion& x, const FrozenRegion& y) const {
            return x.size < y.size;
        }
    };
    TempDir dir;
    ScratchFolder folder(dir.path().string());
    ScratchFile file(folder, "regions");
    std::mt19937 random(9);
    std::vector<RunExtent> extents;
    std::vector<FrozenRegion> expected;
    for (int32_t run = 0; run < 9; ++run) {
        std::vector<FrozenRegion> records;
        for (int32_t i = 0; i < 30; ++i) {
            records.push_back(FrozenRegion{int64_t{run} * 100 + i,
                                           std::uniform_int_distribution<int32_t>(1, 4)(random),
                                           run, 0.5F * static_cast<float>(i)});
        }
        std::stable_sort(records.begin(), records.end(), BySize());
        extents.push_back(AppendRun(&file, records.data(), static_cast<int64_t>(records.size())));
        expected.insert(expected.end(), records.begin(), records.end());
    }
    std::stable_sort(expected.begin(), expected.end(), BySize());
    RunMerge<FrozenRegion, BySize> merge(file, extents, 4);
    for (const FrozenRegion& want : expected) {
        FrozenRegion got{};
        ASSERT_TRUE(merge.Next(&got));
        ASSERT_EQ(std::tie(got.root, got.size, got.rank), std::tie(want.root, want.size, want.rank));
        ASSERT_EQ(got.threshold, want.threshold);
    }
    FrozenRegion past{};
    EXPECT_FALSE(merge.Next(&past));
}

// Tiles spill from many threads into one file: every run stays one stretch of its own records.
TEST(SpillRuns, RunsAppendedFromManyThreadsStayWhole) {
    TempDir dir;
    ScratchFolder folder(dir.path().string());
    ScratchFile file(folder, "edges");
    const auto runs = RandomSortedRuns(4, 64, 200);
    std::vector<RunExtent> extents(runs.size());
#pragma omp parallel for num_threads(8) schedule(dynamic, 1)
    for (int r = 0; r < static_cast<int>(runs.size()); ++r) {
        const auto& run = runs[static_cast<std::size_t>(r)];
        extents[static_cast<std::size_t>(r)] =
            AppendRun(&file, run.data(), static_cast<int64_t>(run.size()));
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
        std::vector<unsigned char> bytes(runs[r].size() * SpilledEdge::kBytes);
        if (!bytes.empty()) file.Read(extents[r].offset, bytes.data(), bytes.size());
        for (std::size_t i = 0; i < runs[r].size(); ++i) {
            ASSERT_TRUE(SameEdge(SpilledEdge::Load(bytes.data() + i * SpilledEdge::kBytes),
                                 runs[r][i]));
        }
    }
}

TEST(SpillRuns, PlainArraysRoundTrip) {
    TempDir dir;
    ScratchFolder folder(dir.path().string());
    ScratchFile file(folder, "labels");
    std::vector<int64_t> roots = {0, -1, INT64_MAX, int64_t{1} << 35, 42};
    std::vector<int32_t> labels = {7, 7, 8, INT32_MIN};
    const RunExtent rootRun = AppendArray(&file, roots.data(), static_cast<int64_t>(roots.size()));
    const RunExtent labelRun =
        AppendArray(&file, labels.data(), static_cast<int64_t>(labels.size()));
    std::vector<int32_t> labelsBack(labels.size());
    std::vector<int64_t> rootsBack(roots.size());
    ReadArray(file, labelRun, labelsBack.data());
    ReadArray(file, rootRun, rootsBack.data());
    EXPECT_EQ(labelsBack, labels);
    EXPECT_EQ(rootsBack, roots);
}

}  // namespace
}  // namespace tarvel
