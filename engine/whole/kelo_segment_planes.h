// KeloSegmentGray and KeloSegmentRgb: one segmenter over the pixel type. The image is held as one
// float plane per channel; the pixel type says how many, what the planes are called, how an edge
// is weighed and how many counting-sort bins its weights need.
//
//   GrayPixels  one plane; an edge weighs the absolute difference of its pixels' intensities.
//   RgbPixels   red, green and blue planes; an edge weighs the Euclidean distance of the colours.
//
// The weights round exactly as graph/edge_weights.h describes: those bits decide the sort order
// and so the regions.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "engine/edge_sort.h"
#include "engine/kelo_segment.h"
#include "engine/tiled/tiled_merge.h"
#include "image/image.h"

namespace tarvel {

struct GrayPixels {
    using Source = ImageGray;
    static constexpr int kPlanes = 1;
    // The array names allocation failures report, one per plane.
    static constexpr std::array<const char*, kPlanes> kPlaneNames = {"gray plane"};
    // Every weight 0 .. 255 at three decimals, plus room for rounding up.
    static int32_t BinCount();
    // out[j] = the weight between pixel ca + j of row ra and pixel cb + j of row rb.
    static void Weights(const std::array<float* const*, kPlanes>& rows, int32_t ra, int32_t ca,
                        int32_t rb, int32_t cb, int32_t count, float* out);
};

struct RgbPixels {
    using Source = ImageRgb;
    static constexpr int kPlanes = 3;
    static constexpr std::array<const char*, kPlanes> kPlaneNames = {"red plane", "green plane",
                                                                     "blue plane"};
    // The largest weight is the distance from black to white, sqrt(3 * 255 * 255) as a float; its
    // bin at three decimals, rounded up, is the last one.
    static int32_t BinCount();
    static void Weights(const std::array<float* const*, kPlanes>& rows, int32_t ra, int32_t ca,
                        int32_t rb, int32_t cb, int32_t count, float* out);
};

template <typename Pixels>
class KeloSegmentPlanes final : public KeloSegment {
  public:
    using Source = typename Pixels::Source;
    static constexpr int kPlanes = Pixels::kPlanes;

    KeloSegmentPlanes(int32_t width, int32_t height, bool doPreprocess, bool doPostprocess,
                      bool edgeArrays = true);

    // The counting-sort histogram's bins.
    static int32_t BinCount() { return Pixels::BinCount(); }
    // The bytes of every array this constructor allocates, the base's included.
    static int64_t BytesFor(int32_t width, int32_t height, bool doPreprocess,
                            bool edgeArrays = true);

    // Segments `source` (at least `height` rows of `width` pixels), leaving the regions in
    // `forest`. Reports every stage to `sink`, which may be null.
    void Run(const Source& source, float sigma, float k, int32_t min, std::string sort,
             StageSink* sink);

    // Splits the source's pixels into the planes as floats; a parallel loop over the rows.
    void LoadPlanes(const Source& source);
    // Smooths each plane in place with a Gaussian of `sigma`, the first plane first; each gets a
    // mask of its own, built anew from the same sigma.
    void Preprocess(float sigma);
    // Fills `edges` with the grid graph, weighted by Pixels::Weights; allocates the edge arrays
    // first if the constructor left them out.
    void BuildGraph();
    // Segments the loaded (and smoothed) planes with the tiled engine, reporting its stages to
    // `sink`, from "BuildGraph" on; leaves what the engine did in tiledStats.
    void SegmentTiled(float k, int32_t min, EdgeSort method, StageSink* sink);

    // What the last SegmentTiled did, for benchmarks and tests.
    TiledStats tiledStats = {0, 0, 0, 0};

    // One per channel, in the source's sample order (red, green, blue for colour).
    std::array<std::unique_ptr<ImageFloat>, kPlanes> planes;
};

using KeloSegmentGray = KeloSegmentPlanes<GrayPixels>;
using KeloSegmentRgb = KeloSegmentPlanes<RgbPixels>;

extern template class KeloSegmentPlanes<GrayPixels>;
extern template class KeloSegmentPlanes<RgbPixels>;

}  // namespace tarvel
