// The run sequence that both channel segmenters share: load the planes, smooth them when asked,
// build the graph, then sort and merge it: with the tiled engine where UsesTiles says so, which
// rebuilds the graph for the post-merge, otherwise with KeloSegment::Segment.
#pragma once

#include <string>
#include <utility>

#include "image/image.h"
#include "platform/stage_report.h"
#include "segment/edge_sort.h"
#include "segment/tiled_merge.h"

namespace tarvel {

// The report lines of this sequence carry the source image's width and height.
template <typename Segmenter, typename Source>
void RunSegmenter(Segmenter* segmenter, const Source& source, float sigma, float k, int32_t min,
                  std::string sort, StageSink* sink) {
    segmenter->LoadPlanes(source);
    if (segmenter->doPreprocess) {
        TimeStage(sink, source.width, source.height, "Preprocess",
                  [&] { segmenter->Preprocess(sigma); });
    }
    TimeStage(sink, source.width, source.height, "BuildGraph", [&] { segmenter->BuildGraph(); });
    const EdgeSort method = SelectEdgeSort(sort);
    if (UsesTiles(*segmenter, method)) {
        SegmentInTiles(segmenter, k, min, method, sink, [&] { segmenter->BuildGraph(); });
    } else {
        segmenter->Segment(k, min, std::move(sort), sink);
    }
}

}  // namespace tarvel
