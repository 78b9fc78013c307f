/*
 * Turns an image's interleaved samples into one float plane per channel and segments those planes.
 * Run hands control to RunSegmenter, which calls back into LoadPlanes, then Preprocess if asked,
 * then either SegmentTiled or BuildGraph. Both of these weigh edges through a PlaneWeight over the
 * same planes, so loading and smoothing must be finished before either starts.
 */
#include "engine/whole/kelo_segment_planes.h"

#include <cmath>
#include <utility>

#include "engine/tiled/tiled_merge.h"
#include "engine/whole/segment_run.h"
#include "graph/edge_weights.h"
#include "graph/grid_graph.h"
#include "platform/memory.h"
#include "smooth/preprocess.h"

namespace tarvel {

int32_t GrayPixels::BinCount() {
    // At three decimals this gives 1000 * 255 + 2 = 255002 bins, numbered 0 to 255001.
    return static_cast<int32_t>(std::pow(10.0, KeloSegment::kSortPrecision) * 255.0 + 2.0);
}

void GrayPixels::Weights(const std::array<float* const*, kPlanes>& rows, int32_t ra, int32_t ca,
                         int32_t rb, int32_t cb, int32_t count, float* out) {
    GrayWeights(rows[0][ra] + ca, rows[0][rb] + cb, count, out);
}

int32_t RgbPixels::BinCount() {
    float largestWeight = static_cast<float>(std::sqrt(195075.0));
    // The root is about 441.673, so at three decimals lastBin is about 441673.96; the cast cuts it
    // to 441673, and one more makes the count 441674, since bins start at 0.
    double lastBin =
        static_cast<double>(largestWeight) * std::pow(10.0, KeloSegment::kSortPrecision) + 1.0;
    return static_cast<int32_t>(lastBin) + 1;
}

void RgbPixels::Weights(const std::array<float* const*, kPlanes>& rows, int32_t ra, int32_t ca,
                        int32_t rb, int32_t cb, int32_t count, float* out) {
    ColourWeights(rows[0][ra] + ca, rows[1][ra] + ca, rows[2][ra] + ca, rows[0][rb] + cb,
                  rows[1][rb] + cb, rows[2][rb] + cb, count, out);
}

template <typename Pixels>
int64_t KeloSegmentPlanes<Pixels>::BytesFor(int32_t width, int32_t height, bool doPreprocess,
                                            bool edgeArrays) {
    // Must stay in step with what the constructor allocates: the base's arrays, the planes and the
    // histograms.
    return KeloSegment::BytesFor(width, height, doPreprocess, edgeArrays) +
           kPlanes * ImageFloat::BytesFor(width, height) +
           HistogramBytesFor(width, height, BinCount());
}

template <typename Pixels>
KeloSegmentPlanes<Pixels>::KeloSegmentPlanes(int32_t width, int32_t height, bool doPreprocess,
                                             bool doPostprocess, bool edgeArrays)
    : KeloSegment(width, height, doPreprocess, doPostprocess, edgeArrays) {
    for (int p = 0; p < kPlanes; ++p)
        planes[p].reset(new ImageFloat(width, height, Pixels::kPlaneNames[p]));
    AllocateHistograms(BinCount());
}

template <typename Pixels>
void KeloSegmentPlanes<Pixels>::Run(const Source& source, float sigma, float k, int32_t min,
                                    std::string sort, StageSink* sink) {
    RunSegmenter(this, source, sigma, k, min, std::move(sort), sink);
}

template <typename Pixels>
void KeloSegmentPlanes<Pixels>::LoadPlanes(const Source& source) {
#pragma omp parallel for schedule(static)
    // Each row writes only its own part of the planes, so the threads need no locking.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = source.rows[y];
        std::array<float*, kPlanes> out;
        for (int p = 0; p < kPlanes; ++p) out[p] = planes[p]->rows[y];
        // A 64-bit column keeps kPlanes * x from overflowing on a very wide single row.
        for (int64_t x = 0; x < width; ++x) {
            // Samples lie interleaved: with three planes, pixel 2's second sample is in[3 * 2 + 1]
            // = in[7].
            for (int p = 0; p < kPlanes; ++p) out[p][x] = in[kPlanes * x + p];
        }
    }
}

template <typename Pixels>
void KeloSegmentPlanes<Pixels>::Preprocess(float sigma) {
    // The planes go one after another because they share smoothScratch.
    for (int p = 0; p < kPlanes; ++p) SmoothPlane(planes[p].get(), smoothScratch.get(), sigma);
}

namespace {

// Pixels::Weights over this segmenter's planes, for BuildGridGraph and the tiled engine.
template <typename Pixels>
class PlaneWeight final : public EdgeWeights {
  public:
    explicit PlaneWeight(const std::array<std::unique_ptr<ImageFloat>, Pixels::kPlanes>& planes) {
        // Keeps only row pointers and owns nothing, so the planes must outlive this object.
        for (int p = 0; p < Pixels::kPlanes; ++p) rows_[p] = planes[p]->rows;
    }
    void Run(int32_t ra, int32_t ca, int32_t rb, int32_t cb, int32_t count,
             float* out) const override {
        Pixels::Weights(rows_, ra, ca, rb, cb, count, out);
    }

  private:
    std::array<float* const*, Pixels::kPlanes> rows_{};
};

}  // namespace

template <typename Pixels>
void KeloSegmentPlanes<Pixels>::BuildGraph() {
    // Has to come first: the next call takes `edges` as an argument, and the constructor may have
    // left the arrays out.
    AllocateEdgeArrays();
    BuildGridGraph(width, height, edges, PlaneWeight<Pixels>(planes));
}

template <typename Pixels>
void KeloSegmentPlanes<Pixels>::SegmentTiled(float k, int32_t min, EdgeSort method,
                                             StageSink* sink) {
    tiledStats = SegmentInTiles(this, PlaneWeight<Pixels>(planes), k, min, method, sink);
}

// The member templates are defined only in this source, so a further pixel type needs its own
// instantiation here, matching the header's extern declarations.
template class KeloSegmentPlanes<GrayPixels>;
template class KeloSegmentPlanes<RgbPixels>;

}  // namespace tarvel
