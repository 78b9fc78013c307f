#include "driver/output_check.h"

#include "image/printed_name.h"
#include "platform/atomic_file.h"
#include "platform/same_file.h"

namespace tarvel {
namespace {

bool IsFile(const NamedPath& named) { return !named.path.empty() && named.path != "-"; }

std::string Both(const NamedPath& first, const NamedPath& second) {
    return std::string(first.role) + " " + PrintedName(first.path) + " and " + second.role + " " +
           PrintedName(second.path) + " are the same file";
}

}  // namespace

std::string OutputProblem(const std::string& path) {
    std::string obstacle = ReplaceObstacle(path);
    return obstacle.empty() ? obstacle : PrintedName(path) + ": " + obstacle;
}

std::string CollisionProblem(const NamedPath& input, const NamedPath& picture,
                             const std::vector<NamedPath>& extras) {
    std::vector<NamedPath> outputs = {picture};
    outputs.insert(outputs.end(), extras.begin(), extras.end());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (!IsFile(outputs[i])) continue;
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (IsFile(outputs[j]) && ReplacesSameFile(outputs[i].path, outputs[j].path)) {
                return Both(outputs[j], outputs[i]) + ": one output would replace the other";
            }
        }
        if (i > 0 && IsFile(input) && ReplacesSameFile(outputs[i].path, input.path)) {
            return Both(outputs[i], input) + ": the output would replace the input";
        }
    }
    return "";
}

}  // namespace tarvel
