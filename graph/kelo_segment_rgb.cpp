/*
 * Segments colour images by holding each channel in its own float plane and weighing edges by
 * colour distance. The three planes are the state the steps share: LoadPlanes overwrites them from
 * the source, Preprocess smooths them in place, and BuildGraph reads them to fill the edge array.
 * Smoothing a second time without reloading would therefore blur already smoothed values.
 */
#include "graph/kelo_segment_rgb.h"

#include <cmath>

#include "graph/edge_weights.h"
#include "graph/grid_graph.h"
#include "graph/segment_run.h"
#include "platform/memory.h"
#include "smooth/preprocess.h"

namespace tarvel {

// 195075 is 3 * 255 * 255. Its root, about 441.673, becomes about 441673.96 once scaled by 1000
// and raised by 1, hence a last bin of 441673.
int32_t KeloSegmentRgb::BinCount() {
    float largestWeight = static_cast<float>(std::sqrt(195075.0));
    double lastBin = static_cast<double>(largestWeight) * std::pow(10.0, kSortPrecision) + 1.0;
    return static_cast<int32_t>(lastBin) + 1;
}

// The factor 3 counts the planes the constructor allocates, so the two must change together.
int64_t KeloSegmentRgb::BytesFor(int32_t width, int32_t height, bool doPreprocess) {
    return KeloSegment::BytesFor(width, height, doPreprocess) +
           3 * ImageFloat::BytesFor(width, height) + HistogramBytesFor(width, height, BinCount());
}

// Each plane has an owner as soon as it is built, so if a later allocation throws, the earlier
// planes are freed.
KeloSegmentRgb::KeloSegmentRgb(int32_t width, int32_t height, bool doPreprocess, bool doPostprocess)
    : KeloSegment(width, height, doPreprocess, doPostprocess),
      planeR(new ImageFloat(width, height, "red plane")),
      planeG(new ImageFloat(width, height, "green plane")),
      planeB(new ImageFloat(width, height, "blue plane")) {
    AllocateHistograms(BinCount());
}

void KeloSegmentRgb::Run(const ImageRgb& source, float sigma, float k, int32_t min,
                         std::string sort, StageSink* sink) {
    RunSegmenter(this, source, sigma, k, min, std::move(sort), sink);
}

void KeloSegmentRgb::LoadPlanes(const ImageRgb& source) {
#pragma omp parallel for schedule(static)
    // Each iteration writes only row y of the planes, so the threads need no locking.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = source.rows[y];
        float* red = planeR->rows[y];
        float* green = planeG->rows[y];
        float* blue = planeB->rows[y];
        // A 64-bit column keeps 3 * x from overflowing on a very wide single row.
        for (int64_t x = 0; x < width; ++x) {
            red[x] = in[3 * x];
            green[x] = in[3 * x + 1];
            blue[x] = in[3 * x + 2];
        }
    }
}

// Each plane gets a mask of its own, built anew from the same sigma.
void KeloSegmentRgb::Preprocess(float sigma) {
    // The three calls share one scratch image, which is why they run in sequence.
    SmoothPlane(planeR.get(), smoothScratch.get(), sigma);
    SmoothPlane(planeG.get(), smoothScratch.get(), sigma);
    SmoothPlane(planeB.get(), smoothScratch.get(), sigma);
}

namespace {

// The colour distance of runs of pixel pairs, for BuildGridGraph.
class ColourWeight {
  public:
    ColourWeight(const ImageFloat& red, const ImageFloat& green, const ImageFloat& blue)
        : red_(red.rows), green_(green.rows), blue_(blue.rows) {}
    // BuildGridGraph calls this from several threads at once, so it must only read the members;
    // `out` belongs to the caller.
    void Run(int32_t ra, int32_t ca, int32_t rb, int32_t cb, int32_t count, float* out) const {
        ColourWeights(red_[ra] + ca, green_[ra] + ca, blue_[ra] + ca, red_[rb] + cb,
                      green_[rb] + cb, blue_[rb] + cb, count, out);
    }

  private:
    float* const* red_;
    float* const* green_;
    float* const* blue_;
};

}  // namespace

void KeloSegmentRgb::BuildGraph() {
    BuildGridGraph(width, height, edges, ColourWeight(*planeR, *planeG, *planeB));
}

}  // namespace tarvel
