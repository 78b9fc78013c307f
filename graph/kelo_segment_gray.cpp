/*
 * Turns an 8-bit gray image into a weighted grid graph for the segmenter it derives from.
 * LoadPlanes fills the float plane, Preprocess smooths that plane in place, and BuildGraph reads
 * it to write the edge array, so each step relies on the one before. Run hands the object and its
 * arguments to RunSegmenter.
 */
#include "graph/kelo_segment_gray.h"

#include <cmath>

#include "graph/edge_weights.h"
#include "graph/grid_graph.h"
#include "graph/segment_run.h"
#include "platform/memory.h"
#include "smooth/preprocess.h"

namespace tarvel {

// At three decimals this is 1000 * 255 + 2 = 255002 bins, numbered 0 to 255001.
int32_t KeloSegmentGray::BinCount() {
    return static_cast<int32_t>(std::pow(10.0, kSortPrecision) * 255.0 + 2.0);
}

// Mirrors the constructor: an array added there needs a term here, and both take the histogram
// size from BinCount.
int64_t KeloSegmentGray::BytesFor(int32_t width, int32_t height, bool doPreprocess) {
    return KeloSegment::BytesFor(width, height, doPreprocess) +
           ImageFloat::BytesFor(width, height) + HistogramBytesFor(width, height, BinCount());
}

KeloSegmentGray::KeloSegmentGray(int32_t width, int32_t height, bool doPreprocess,
                                 bool doPostprocess)
    : KeloSegment(width, height, doPreprocess, doPostprocess),
      plane(new ImageFloat(width, height, "gray plane")) {
    AllocateHistograms(BinCount());
}

void KeloSegmentGray::Run(const ImageGray& source, float sigma, float k, int32_t min,
                          std::string sort, StageSink* sink) {
    RunSegmenter(this, source, sigma, k, min, std::move(sort), sink);
}

void KeloSegmentGray::LoadPlanes(const ImageGray& source) {
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = source.rows[y];
        float* out = plane->rows[y];
        for (int32_t x = 0; x < width; ++x) out[x] = in[x];
    }
}

void KeloSegmentGray::Preprocess(float sigma) {
    SmoothPlane(plane.get(), smoothScratch.get(), sigma);
}

namespace {

// The intensity difference of runs of pixel pairs, for BuildGridGraph.
class GrayWeight {
  public:
    explicit GrayWeight(const ImageFloat& plane) : rows_(plane.rows) {}
    void Run(int32_t ra, int32_t ca, int32_t rb, int32_t cb, int32_t count, float* out) const {
        GrayWeights(rows_[ra] + ca, rows_[rb] + cb, count, out);
    }

  private:
    // Borrowed from the plane, which must outlive this object; the parallel loops of
    // BuildGridGraph only read through it.
    float* const* rows_;
};

}  // namespace

void KeloSegmentGray::BuildGraph() { BuildGridGraph(width, height, edges, GrayWeight(*plane)); }

}  // namespace tarvel
