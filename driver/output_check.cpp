/*
 * Puts the path's printed name in front of what ReplaceObstacle says against it, and passes an
 * empty answer on as it is, which callers read as no problem.
 */
#include "driver/output_check.h"

#include "platform/printed_name.h"
#include "platform/atomic_file.h"

namespace tarvel {

std::string OutputProblem(const std::string& path) {
    std::string obstacle = ReplaceObstacle(path);
    return obstacle.empty() ? obstacle : PrintedName(path) + ": " + obstacle;
}

}  // namespace tarvel
