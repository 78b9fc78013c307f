// The checks an output passes before any work is done, so that a run that could never write its
// result ends at once instead of after the whole segmentation.
#pragma once

#include <string>

namespace tarvel {

// The line (without "tarvel: ") that refuses `path` as an output, or "" when it can be written:
// refused are a missing folder, a folder that cannot be written and an existing directory. The
// input file itself is a valid output: it is replaced only once the result is complete.
std::string OutputProblem(const std::string& path);

}  // namespace tarvel
