// KeloSegmentRgb: segments an 8-bit colour image held as three float planes; an edge weighs the
// Euclidean distance of its two pixels' colours.
#pragma once

#include <memory>
#include <string>

#include "image/image.h"
#include "segment/kelo_segment.h"

namespace tarvel {

class KeloSegmentRgb final : public KeloSegment {
  public:
    KeloSegmentRgb(int32_t width, int32_t height, bool doPreprocess, bool doPostprocess);

    // The counting-sort histogram's bins: the largest weight is the distance from black to white,
    // sqrt(3 * 255 * 255) as a float; its bin at three decimals, rounded up, is the last one.
    static int32_t BinCount();
    // The bytes of every array this constructor allocates, the base's included.
    static int64_t BytesFor(int32_t width, int32_t height, bool doPreprocess);

    // Segments `source` (at least `height` rows of `width` pixels), leaving the regions in
    // `forest`. Reports every stage to `sink`, which may be null.
    virtual void Run(const ImageRgb& source, float sigma, float k, int32_t min, std::string sort,
                     StageSink* sink);

    // Splits the source's pixels into the three planes; a parallel loop over the rows.
    void LoadPlanes(const ImageRgb& source);
    // Smooths each plane in place with a Gaussian of `sigma`, red first.
    void Preprocess(float sigma);
    // Fills `edges` with the grid graph, weighted by colour distance.
    void BuildGraph();

    std::unique_ptr<ImageFloat> planeR;
    std::unique_ptr<ImageFloat> planeG;
    std::unique_ptr<ImageFloat> planeB;
};

}  // namespace tarvel
