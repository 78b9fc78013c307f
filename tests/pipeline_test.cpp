// The segmenters end to end, in process: from an ImageRgb to the painted output and the report
// lines, on the bundled photographs and on small synthetic images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/run.h"
#include "engine/forest.h"
#include "engine/whole/kelo_segment_planes.h"
#include "image/gray.h"
#include "image/ppm.h"
#include "render/root_colours.h"
#include "tests/segment_test_support.h"

namespace tarvel {
namespace {

struct Config {
    bool isRgb;
    const char* sort;
    bool doPreprocess;
    bool doPostprocess;
    float sigma;
    float k;
    int32_t min;
};

std::string Describe(const Config& config) {
    return std::string(config.isRgb ? "colour" : "gray") + " \"" + config.sort + "\"" +
           (config.doPreprocess ? " smoothed " + std::to_string(config.sigma) : "") +
           (config.doPostprocess ? " min " + std::to_string(config.min) : "") + " k " +
           std::to_string(config.k);
}

const char* SortLabel(const std::string& sort) {
    if (sort == "s") return "std::sort";
    if (sort == "csr") return "CountingSort_round";
    return "CountingSort_floor";
}

struct Outcome {
    std::vector<uint8_t> pixels;
    std::vector<std::string> lines;
};

// Runs the segmenter that `config` names on `input` with `threads` threads; `inspect` sees the
// segmenter after its run.
template <typename Inspect>
Outcome SegmentInProcess(const ImageRgb& input, const Config& config, int threads,
                         Inspect inspect) {
    ThreadCount count(threads);
    ImageRgb out(input.width, input.height);
    Outcome outcome;
    ReportCapture capture;
    if (config.isRgb) {
        KeloSegmentRgb segmenter(input.width, input.height, config.doPreprocess,
                                 config.doPostprocess);
        segmenter.Run(input, config.sigma, config.k, config.min, config.sort, capture.Sink());
        ColorRegions(segmenter.forest, &out);
        inspect(&segmenter);
    } else {
        std::unique_ptr<ImageGray> gray(ToGray(input));
        KeloSegmentGray segmenter(input.width, input.height, config.doPreprocess,
                                  config.doPostprocess);
        segmenter.Run(*gray, config.sigma, config.k, config.min, config.sort, capture.Sink());
        ColorRegions(segmenter.forest, &out);
        inspect(&segmenter);
    }
    outcome.lines = capture.Lines();
    outcome.pixels.assign(out.data, out.data + 3 * static_cast<int64_t>(out.width) * out.height);
    return outcome;
}

Outcome SegmentInProcess(const ImageRgb& input, const Config& config, int threads) {
    return SegmentInProcess(input, config, threads, [](KeloSegment*) {});
}

// The report lines of one Run, in order: the optional "Preprocess", "BuildGraph", the sort,
// "Disjoint" and the optional "PostProcess", each for the image's width and height.
void ExpectReportLines(const Outcome& outcome, const ImageRgb& input, const Config& config) {
    std::vector<const char*> labels;
    if (config.doPreprocess) labels.push_back("Preprocess");
    labels.push_back("BuildGraph");
    labels.push_back(SortLabel(config.sort));
    labels.push_back("Disjoint");
    if (config.doPostprocess) labels.push_back("PostProcess");
    ASSERT_EQ(outcome.lines.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_TRUE(IsReportLine(outcome.lines[i], input.width, input.height, labels[i]))
            << "line " << i << ": \"" << outcome.lines[i] << "\", expected" << labels[i];
    }
}

// Segments with one thread, checks the report lines, and checks that every other thread count
// paints the same bytes.
void ExpectSameOutputForAnyThreadCount(const ImageRgb& input, const Config& config,
                                       const std::vector<int>& threadCounts) {
    SCOPED_TRACE(Describe(config));
    Outcome single = SegmentInProcess(input, config, 1);
    ExpectReportLines(single, input, config);
    for (int threads : threadCounts) {
        Outcome many = SegmentInProcess(input, config, threads);
        EXPECT_TRUE(many.pixels == single.pixels) << threads << " threads";
        EXPECT_EQ(many.lines.size(), single.lines.size()) << threads << " threads";
    }
}

std::unique_ptr<ImageRgb> Example(const char* name) {
    return std::unique_ptr<ImageRgb>(LoadPpm(std::string(TARVEL_EXAMPLES) + "/" + name));
}

// Every combination of channel mode, sort token, smoothing and post-processing.
std::vector<Config> AllConfigs(float k, int32_t min) {
    std::vector<Config> configs;
    for (bool isRgb : {false, true}) {
        for (const char* sort : {"s", "csr", "csf"}) {
            for (bool doPreprocess : {false, true}) {
                for (bool doPostprocess : {false, true}) {
                    configs.push_back({isRgb, sort, doPreprocess, doPostprocess, 0.5f, k, min});
                }
            }
        }
    }
    return configs;
}

TEST(Pipeline, RoseIsSegmentedTheSameForAnyThreadCount) {
    std::unique_ptr<ImageRgb> rose = Example("rose_70x46.ppm");
    for (const Config& config : AllConfigs(300.0f, 20)) {
        ExpectSameOutputForAnyThreadCount(*rose, config, {7});
    }
}

TEST(Pipeline, EarthIsSegmentedTheSameForAnyThreadCount) {
    std::unique_ptr<ImageRgb> earth = Example("earth_1024x512.ppm");
    ExpectSameOutputForAnyThreadCount(*earth, {true, "csr", true, true, 0.5f, 500.0f, 20}, {5});
    ExpectSameOutputForAnyThreadCount(*earth, {false, "csf", false, true, 0.8f, 300.0f, 50}, {5});
}

// Synthetic images that stress borders and extreme weights: a colour checkerboard (weights 0 and
// the largest colour weight), one row, one column, a single pixel and noise.
std::vector<std::unique_ptr<ImageRgb>> SyntheticImages() {
    std::vector<std::unique_ptr<ImageRgb>> images;
    auto checkerboard = std::make_unique<ImageRgb>(17, 11);
    for (int32_t r = 0; r < 11; ++r) {
        for (int32_t c = 0; c < 17; ++c) {
            std::fill(checkerboard->rows[r] + 3 * c, checkerboard->rows[r] + 3 * c + 3,
                      (r + c) % 2 ? 255 : 0);
        }
    }
    images.push_back(std::move(checkerboard));
    const int32_t sizes[][2] = {{40, 1}, {1, 30}, {1, 1}, {2, 2}, {29, 23}};
    uint32_t seed = 40;
    for (const auto& size : sizes) {
        auto noise = std::make_unique<ImageRgb>(size[0], size[1]);
        FillRandomBytes(noise.get(), seed++);
        images.push_back(std::move(noise));
    }
    return images;
}

TEST(Pipeline, SyntheticImagesAreSegmentedTheSameForAnyThreadCount) {
    const Config configs[] = {
        {false, "s", false, true, 0.5f, 100.0f, 5},  {false, "csr", true, false, 0.3f, 100.0f, 5},
        {false, "csf", true, true, 2.0f, 20.0f, 3},  {true, "s", true, true, 0.5f, 300.0f, 4},
        {true, "csr", false, true, 0.5f, 500.0f, 2}, {true, "csf", true, false, 1.0f, 50.0f, 3},
        {true, "csr", true, true, 0.167f, 9e9f, 9},  {true, "CSR", false, false, 0.5f, 80.0f, 0},
    };
    for (const auto& image : SyntheticImages()) {
        SCOPED_TRACE(testing::Message() << image->width << " x " << image->height);
        for (const Config& config : configs) {
            ExpectSameOutputForAnyThreadCount(*image, config, {3, 16});
        }
    }
}

// Unsmoothed gray weights are whole numbers, so both counting sorts put every edge in bin
// 1000 * w: they produce the same array, ascending by weight, equal weights in reverse graph
// order, and therefore the same segments.
TEST(Pipeline, UnsmoothedGrayWeightsMakeBothCountingSortsAgree) {
    std::unique_ptr<ImageRgb> rose = Example("rose_70x46.ppm");
    std::unique_ptr<ImageGray> gray(ToGray(*rose));
    KeloSegmentGray rounding(rose->width, rose->height, false, false);
    KeloSegmentGray truncating(rose->width, rose->height, false, false);
    rounding.LoadPlanes(*gray);
    truncating.LoadPlanes(*gray);
    rounding.BuildGraph();
    truncating.BuildGraph();
    std::vector<Edge> graph = EdgesOf(rounding);
    rounding.CountingSort_round();
    truncating.CountingSort_floor();
    EXPECT_TRUE(SameBytes(EdgesOf(rounding), EdgesOf(truncating)));

    std::vector<Edge> expected(graph.rbegin(), graph.rend());
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Edge& x, const Edge& y) { return x.w < y.w; });
    EXPECT_TRUE(SameBytes(EdgesOf(rounding), expected));

    Config config = {false, "csr", false, true, 0.5f, 300.0f, 20};
    Outcome roundingOutcome = SegmentInProcess(*rose, config, 4);
    config.sort = "csf";
    EXPECT_TRUE(SegmentInProcess(*rose, config, 4).pixels == roundingOutcome.pixels);
}

// After post-processing, an edge between two regions had both at least `min` pixels when the
// pass reached it, and regions only grow, so no region is smaller than `min` unless one region
// covers the whole image.
TEST(Pipeline, PostProcessingLeavesNoRegionBelowMin) {
    std::unique_ptr<ImageRgb> rose = Example("rose_70x46.ppm");
    for (bool isRgb : {false, true}) {
        for (int32_t min : {20, 150}) {
            for (bool doPostprocess : {false, true}) {
                Config config = {isRgb, "csr", true, doPostprocess, 0.5f, 40.0f, min};
                SCOPED_TRACE(Describe(config));
                int32_t smallest = 0;
                SegmentInProcess(*rose, config, 4, [&](KeloSegment* segment) {
                    std::map<int32_t, int32_t> sizes;
                    for (int32_t i = 0; i < segment->width * segment->height; ++i) {
                        sizes[segment->forest.Find(i)]++;
                    }
                    smallest = segment->width * segment->height;
                    for (const auto& region : sizes) {
                        EXPECT_EQ(segment->forest.elements[region.first].size, region.second);
                        smallest = std::min(smallest, region.second);
                    }
                    EXPECT_EQ(static_cast<int32_t>(sizes.size()), segment->forest.componentCount);
                });
                if (doPostprocess) {
                    EXPECT_GE(smallest, min);
                } else {
                    EXPECT_LT(smallest, min);  // so post-processing had something to do
                }
            }
        }
    }
}

// Smoothing can overshoot 255 by a few float steps; the sharpest smoothed edges must still fall
// inside the counting-sort table.
TEST(Pipeline, SmoothedSharpEdgesStayInsideTheCountingTable) {
    auto stripes = std::make_unique<ImageRgb>(24, 6);
    for (int32_t r = 0; r < 6; ++r) {
        for (int32_t c = 0; c < 24; ++c) {
            std::fill(stripes->rows[r] + 3 * c, stripes->rows[r] + 3 * c + 3, c % 2 ? 255 : 0);
        }
    }
    for (float sigma : {0.167f, 0.3f, 0.5f, 1.0f, 57.12f}) {
        for (bool isRgb : {false, true}) {
            Config config = {isRgb, "csr", true, false, sigma, 100.0f, 0};
            SCOPED_TRACE(Describe(config));
            SegmentInProcess(*stripes, config, 2, [](KeloSegment* segment) {
                const int32_t* histogram = segment->histogram;
                // Bin j holds the edges in lower bins, so the last bin holds at most all of them.
                EXPECT_LE(histogram[segment->binCount - 1], segment->edgeCount);
                for (int32_t i = 0; i < segment->edgeCount; ++i) {
                    double bin = static_cast<double>(segment->edges[i].w) * 1000.0 + 0.5;
                    ASSERT_LT(bin, segment->binCount) << "weight " << segment->edges[i].w;
                }
            });
        }
    }
}

// The whole program in process: seven report lines from "Inicialization" to "Full", and the
// output file holds exactly the segments that the segmenter paints.
TEST(Pipeline, ProgramRunPrintsEveryStageInOrderAndWritesTheSegments) {
    std::string input = std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm";
    std::string output = testing::TempDir() + "pipeline_rose_segments.ppm";
    const char* argv[] = {"tarvel",       "0.5", "300", "20",  input.c_str(),
                          output.c_str(), "1",   "1",   "csr", "1"};
    std::ostringstream out;
    std::ostringstream err;
    int status = RunTarvel(10, argv, out, err);
    std::vector<std::string> lines = ReportCapture::LinesOf(out.str());
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(status, 0);
    const char* labels[] = {"Inicialization", "Preprocess",  "BuildGraph", "CountingSort_round",
                            "Disjoint",       "PostProcess", "Full"};
    ASSERT_EQ(lines.size(), std::size(labels));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(IsReportLine(lines[i], 70, 46, labels[i])) << lines[i];
    }

    std::unique_ptr<ImageRgb> rose = Example("rose_70x46.ppm");
    Outcome expected = SegmentInProcess(*rose, {true, "csr", true, true, 0.5f, 300.0f, 20}, 1);
    std::ifstream file(output, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string header = "P6\n70 46\n255\n";
    ASSERT_EQ(written.size(), header.size() + expected.pixels.size());
    EXPECT_EQ(written.substr(0, header.size()), header);
    EXPECT_TRUE(std::equal(expected.pixels.begin(), expected.pixels.end(),
                           reinterpret_cast<const uint8_t*>(written.data() + header.size())));
    std::remove(output.c_str());
}

}  // namespace
}  // namespace tarvel
