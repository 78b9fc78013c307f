// KeloSegmentGray: segments an 8-bit gray image held as one float plane; an edge weighs the
// absolute difference of its two pixels' intensities.
#pragma once

#include <memory>
#include <string>

#include "image/image.h"
#include "segment/kelo_segment.h"

namespace tarvel {

class KeloSegmentGray final : public KeloSegment {
  public:
    KeloSegmentGray(int32_t width, int32_t height, bool doPreprocess, bool doPostprocess);

    // The counting-sort histogram's bins: every weight 0 .. 255 at three decimals, plus room for
    // rounding up.
    static int32_t BinCount();
    // The bytes of every array this constructor allocates, the base's included.
    static int64_t BytesFor(int32_t width, int32_t height, bool doPreprocess);

    // Segments `source` (at least `height` rows of `width` pixels), leaving the regions in
    // `forest`. Reports every stage to `sink`, which may be null.
    virtual void Run(const ImageGray& source, float sigma, float k, int32_t min, std::string sort,
                     StageSink* sink);

    // Copies the source's bytes into `plane` as floats; a parallel loop over the rows.
    void LoadPlanes(const ImageGray& source);
    // Smooths `plane` in place with a Gaussian of `sigma`.
    void Preprocess(float sigma);
    // Fills `edges` with the grid graph, weighted by intensity difference.
    void BuildGraph();

    std::unique_ptr<ImageFloat> plane;
};

}  // namespace tarvel
