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

    // Segments `source` (at least `height` rows of `width` pixels) into `out`.
    virtual void Run(const ImageGray& source, ImageRgb* out, float sigma, float k, int32_t min,
                     std::string sort);

    // Copies the source's bytes into `plane` as floats; a parallel loop over the rows.
    void LoadPlanes(const ImageGray& source);
    // Smooths `plane` in place with a Gaussian of `sigma`.
    void Preprocess(float sigma);
    // Fills `edges` with the grid graph, weighted by intensity difference.
    void BuildGraph();

    std::unique_ptr<ImageFloat> plane;
};

}  // namespace tarvel
