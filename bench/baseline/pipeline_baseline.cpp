/*
 * Chains the plain stages into one gray or colour run, from loading the planes to painting the
 * regions. The stages pass their results on through the BaselineRun: planes are smoothed in place,
 * and the edges built from them are sorted and then walked by the merges. A run uses up the forest
 * and the bin counts and does not reset them, so each run needs a fresh object.
 */
#include "bench/baseline/pipeline_baseline.h"

#include "bench/baseline/convolve_baseline.h"
#include "bench/baseline/graph_baseline.h"
#include "smooth/gauss_mask.h"

namespace tarvel {
namespace {

void SegmentBaseline(BaselineRun* run, ImageRgb* out, float k, int32_t min,
                     const std::string& sort) {
    SortEdgesBaseline(&run->segment, SelectEdgeSort(sort));
    MergeRegionsBaseline(&run->segment, k);
    if (run->doPostprocess) PostProcessBaseline(&run->segment, min);
    ColorRegionsBaseline(&run->segment, out);
}

}  // namespace

void PreprocessBaseline(BaselineRun* run, float sigma) {
    for (auto& plane : run->planes) {
        std::vector<float> mask = MakeGaussMask(sigma);
        NormalizeMask(mask);
        // Each pass filters along the rows and writes its result transposed, so the second one
        // filters the columns and turns the plane upright again.
        ConvolveEvenBaseline(*plane, run->smoothScratch.get(), mask);
        ConvolveEvenBaseline(*run->smoothScratch, plane.get(), mask);
    }
}

BaselineRun::BaselineRun(int32_t width, int32_t height, int32_t channels, bool doPreprocess,
                         bool doPostprocess)
    : segment(width, height, channels == 1 ? kGrayBinCount : kColourBinCount),
      doPreprocess(doPreprocess),
      doPostprocess(doPostprocess) {
    // Width and height are swapped because the scratch holds the transposed plane between the two
    // passes.
    if (doPreprocess) smoothScratch.reset(new ImageFloat(height, width));
    for (int32_t i = 0; i < channels; ++i) planes.emplace_back(new ImageFloat(width, height));
    InitForestBaseline(&segment);
}

void RunBaselineGray(BaselineRun* run, const ImageGray& source, ImageRgb* out, float sigma, float k,
                     int32_t min, const std::string& sort) {
    LoadPlanesBaseline(source, run->planes[0].get());
    if (run->doPreprocess) PreprocessBaseline(run, sigma);
    BuildGraphBaseline(*run->planes[0], run->segment.edges.get());
    SegmentBaseline(run, out, k, min, sort);
}

void RunBaselineRgb(BaselineRun* run, const ImageRgb& source, ImageRgb* out, float sigma, float k,
                    int32_t min, const std::string& sort) {
    LoadPlanesBaseline(source, run->planes[0].get(), run->planes[1].get(), run->planes[2].get());
    if (run->doPreprocess) PreprocessBaseline(run, sigma);
    BuildGraphBaseline(*run->planes[0], *run->planes[1], *run->planes[2], run->segment.edges.get());
    SegmentBaseline(run, out, k, min, sort);
}

}  // namespace tarvel
