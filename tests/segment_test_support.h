// Small helpers shared by the segmentation and smoothing tests: keeping the report lines,
// pinning the OpenMP thread count, and filling images with reproducible noise.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/report_lines.h"
#include "engine/kelo_segment.h"
#include "image/image.h"
#include "image/ppm.h"

namespace tarvel {

// Keeps the report lines of the stages it is passed to, as the command line prints them.
class ReportCapture {
  public:
    ReportCapture() : sink_(buffer_) {}
    StageSink* Sink() { return &sink_; }

    // The lines so far.
    std::vector<std::string> Lines() const { return LinesOf(buffer_.str()); }

    // `text` split at the line ends; a trailing line without an end is kept too.
    static std::vector<std::string> LinesOf(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    std::ostringstream buffer_;
    PrintedReports sink_;
};

// Keeps the labels of the stage reports, in order.
class StageLabels final : public StageSink {
  public:
    void Report(int32_t /*width*/, int32_t /*height*/, const char* label,
                double /*milliseconds*/) override {
        labels.emplace_back(label);
    }
    std::vector<std::string> labels;
};

// Runs the parallel loops with `threads` threads for as long as it lives.
class ThreadCount {
  public:
    explicit ThreadCount(int threads) : previous_(omp_get_max_threads()) {
        omp_set_num_threads(threads);
    }
    ~ThreadCount() { omp_set_num_threads(previous_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

  private:
    int previous_;
};

// Fills every sample of `image` with bytes from `seed`.
template <typename Image>
void FillRandomBytes(Image* image, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    int64_t samples = static_cast<int64_t>(image->width) * image->height * Image::kSamples;
    for (int64_t i = 0; i < samples; ++i) image->data[i] = static_cast<uint8_t>(byte(random));
}

// A synthetic image whose pixel (x, y) is `pixel(x, y, channel)`.
inline std::shared_ptr<ImageRgb> Synthetic(int32_t width, int32_t height,
                                           const std::function<uint8_t(int, int, int)>& pixel) {
    auto image = std::make_shared<ImageRgb>(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) image->rows[y][3 * x + c] = pixel(x, y, c);
        }
    }
    return image;
}

// Noise of `levels` evenly spaced values a sample, from `seed`: few levels make many equal
// weights, whose order decides.
inline std::shared_ptr<ImageRgb> LevelNoise(int32_t width, int32_t height, int levels,
                                            unsigned seed) {
    std::mt19937 random(seed);
    return Synthetic(width, height, [&](int, int, int) {
        return static_cast<uint8_t>(random() % levels * (255 / (levels - 1)));
    });
}

// An image of an equality table, by name.
struct NamedImage {
    const char* name;
    std::shared_ptr<ImageRgb> image;
};

// The images the spilled rounds' and the coordinator's equality tables run: a photograph, noise of
// many and of few levels (few make ties), one row, one column, one pixel, and an image smaller
// than a tile.
inline const std::vector<NamedImage>& RoundImages() {
    static const std::vector<NamedImage> images = {
        {"rose",
         std::shared_ptr<ImageRgb>(LoadPpm(std::string(TARVEL_EXAMPLES) + "/rose_70x46.ppm"))},
        {"noise", LevelNoise(53, 41, 256, 2)},
        {"ties", LevelNoise(61, 37, 3, 1)},
        {"one row", LevelNoise(97, 1, 4, 3)},
        {"one column", LevelNoise(1, 89, 4, 4)},
        {"one pixel", LevelNoise(1, 1, 256, 6)},
        {"smaller than a tile", LevelNoise(10, 10, 5, 8)},
    };
    return images;
}

// k and min of the same tables: regions that span many tiles (k large), none at all (k 0), and
// small regions to merge that reach across tile borders.
struct MergeParameters {
    float k;
    int32_t min;
};
inline const std::vector<MergeParameters>& RoundParameters() {
    static const std::vector<MergeParameters> parameters = {
        {0.0F, 0}, {100.0F, 50}, {2000.0F, 200}, {500.0F, 1}};
    return parameters;
}

// A report line's expected start: "<width> <height> <label> ", the command line's spacing around
// the sink's bare label.
inline std::string ReportPrefix(int32_t width, int32_t height, const char* label) {
    return std::to_string(width) + " " + std::to_string(height) + " " + label + " ";
}

// Whether `line` is a report line of `label` for a width x height image: the prefix, then a
// non-negative number of milliseconds and nothing else.
inline bool IsReportLine(const std::string& line, int32_t width, int32_t height,
                         const char* label) {
    std::string prefix = ReportPrefix(width, height, label);
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    const char* rest = line.c_str() + prefix.size();
    char* end = nullptr;
    double milliseconds = std::strtod(rest, &end);
    return end != rest && *end == '\0' && milliseconds >= 0.0;
}

// The edge array of `segment` as values, for comparisons.
inline std::vector<Edge> EdgesOf(const KeloSegment& segment) {
    return std::vector<Edge>(segment.edges, segment.edges + segment.edgeCount);
}

// Whether two edge lists hold the same bytes.
inline bool SameBytes(const std::vector<Edge>& x, const std::vector<Edge>& y) {
    if (x.size() != y.size()) return false;
    return x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(Edge)) == 0;
}

}  // namespace tarvel
