// The whole colour segmentation of a medium photograph, repeated at 15 threads: the pipelined
// merge and the other parallel passes must give the same bytes every time, whatever order the
// threads happen to run in. A hang is a failure too: an alarm ends the process.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/baseline/pipeline_baseline.h"
#include "bench/baseline/same_bytes.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/ppm.h"
#include "render/root_colours.h"
#include "tests/segment_test_support.h"
#include "tests/tarvel_command.h"

namespace tarvel {
namespace {

// 200 runs take well under a minute here; the alarm allows ten times as long. TARVEL_STRESS_RUNS
// lowers the count where every run is much slower, as under ThreadSanitizer; under an emulator
// the count is kEmulatedRuns.
constexpr int kRuns = 200;
constexpr int kEmulatedRuns = 5;
constexpr unsigned kAlarmSeconds = 900;

int Runs() {
    const char* runs = std::getenv("TARVEL_STRESS_RUNS");
    if (runs) return std::atoi(runs);
    return EmulatorWords().empty() ? kRuns : kEmulatedRuns;
}

TEST(ParallelStress, MediumPhotoIsSegmentedToTheSameBytesOnEveryRun) {
    std::unique_ptr<ImageRgb> photo(LoadPpm(std::string(TARVEL_EXAMPLES) + "/earth_1024x512.ppm"));
    const float sigma = 0.5f;
    const float k = 500.0f;
    const int32_t min = 20;
    ImageRgb expected(photo->width, photo->height);
    BaselineRun baseline(photo->width, photo->height, 3, true, true);
    RunBaselineRgb(&baseline, *photo, &expected, sigma, k, min, "csr");

    ThreadCount threads(15);
    ::alarm(kAlarmSeconds);
    ImageRgb out(photo->width, photo->height);
    int different = 0;
    const int runs = Runs();
    for (int run = 0; run < runs; ++run) {
        KeloSegmentRgb segmenter(photo->width, photo->height, true, true);
        segmenter.Run(*photo, sigma, k, min, "csr", nullptr);
        ColorRegions(segmenter.forest, &out);
        if (!SameImage(out, expected)) ++different;
        // The point of the test: where the processors allow, the merge ran pipelined.
        if (run == 0 && omp_get_num_procs() >= KeloSegment::kMinPipelineThreads) {
            EXPECT_TRUE(segmenter.mergeStats.pipelined);
        }
    }
    ::alarm(0);
    EXPECT_EQ(different, 0) << "of " << runs << " runs";
}

}  // namespace
}  // namespace tarvel
