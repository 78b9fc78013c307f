// The steps both command-line forms take: refusing a run, checking its memory, segmenting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/arguments.h"
#include "image/image.h"
#include "platform/stage_report.h"
#include "segment/forest.h"

namespace tarvel {

// A run that cannot go on: its exit status and the line for standard error (without "tarvel: ").
struct RunFailure {
    int status;
    std::string message;
};

[[noreturn]] void Fail(int status, const std::string& message);

// Ends the run with status 4 when `neededBytes` for a width x height image from `input` are more
// than the machine can give.
void CheckMemoryFor(const std::string& input, int32_t width, int32_t height, int64_t neededBytes);

// Creates the segmenter and its source (`prepare` turns the input into what the segmenter reads)
// inside the " Inicialization " span, then runs it and hands its forest to `use` inside the
// " Full " span. The segmenter's arrays are released on return.
template <typename Segmenter, typename Input, typename PrepareSource>
void SegmentImage(const Arguments& arguments, const Input& input, PrepareSource prepare,
                  const std::function<void(const Forest&)>& use, StageSink* sink) {
    std::unique_ptr<Segmenter> segmenter;
    decltype(prepare(input)) source;
    TimeStage(sink, input.width, input.height, " Inicialization ", [&] {
        segmenter.reset(new Segmenter(input.width, input.height, arguments.doPreprocess,
                                      arguments.doPostprocess));
        source = prepare(input);
    });
    TimeStage(sink, input.width, input.height, " Full ", [&] {
        segmenter->Run(*source, arguments.sigma, arguments.k, arguments.min,
                       std::string(arguments.sort), sink);
        use(segmenter->forest);
    });
}

}  // namespace tarvel
