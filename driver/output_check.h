// The checks an output passes before any work is done, so that a run that could never write its
// result ends at once instead of after the whole segmentation. Outputs that would meet each other
// or the input are refused by CollisionProblem (platform/same_file.h), which the module calls too.
#pragma once

#include <string>

namespace tarvel {

// The line (without "tarvel: ") that refuses `path` as an output, or "" when it can be written:
// refused are a missing folder, a folder that cannot be written and an existing directory.
std::string OutputProblem(const std::string& path);

}  // namespace tarvel
