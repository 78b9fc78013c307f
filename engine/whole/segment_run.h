// The run sequence that both channel segmenters share: load the planes, smooth them when asked,
// then segment them: with the tiled engine where UsesTiles says so, which makes the edges tile by
// tile, otherwise by building the whole graph and KeloSegment::Segment.
#pragma once

#include <string>
#include <utility>

#include "engine/edge_sort.h"
#include "engine/tiled/tiled_merge.h"
#include "image/image.h"
#include "platform/stage_report.h"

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
    const EdgeSort method = SelectEdgeSort(sort);
    if (UsesTiles(*segmenter, method)) {
        segmenter->SegmentTiled(k, min, method, sink);
        return;
    }
    TimeStage(sink, source.width, source.height, "BuildGraph", [&] { segmenter->BuildGraph(); });
    segmenter->Segment(k, min, std::move(sort), sink);
}

}  // namespace tarvel
