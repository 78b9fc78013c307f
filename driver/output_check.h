// The checks an output passes before any work is done, so that a run that could never write its
// result ends at once instead of after the whole segmentation.
#pragma once

#include <string>
#include <vector>

namespace tarvel {

// The line (without "tarvel: ") that refuses `path` as an output, or "" when it can be written:
// refused are a missing folder, a folder that cannot be written and an existing directory. The
// input file itself is a valid output: it is replaced only once the result is complete.
std::string OutputProblem(const std::string& path);

// A file named on the command line, with the words a message names it by ("--labels", "OUTPUT").
struct NamedPath {
    const char* role;
    std::string path;
};

// The line (without "tarvel: ") that refuses a run whose outputs would take each other's place
// or the input's, or "": `picture` and every one of `extras` must be different files (see
// ReplacesSameFile), and no extra may be the input. The picture may be the input, which it
// replaces only once complete. Empty paths (an output not asked for) and "-" (a standard
// stream) take part in no comparison.
std::string CollisionProblem(const NamedPath& input, const NamedPath& picture,
                             const std::vector<NamedPath>& extras);

}  // namespace tarvel
