#include "platform/same_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/atomic_file.h"

namespace tarvel {
namespace {

// The path of a file that does not exist yet, its folder resolved; the path as given when the
// folder cannot be resolved (writing there fails anyway, and says so).
std::string ResolvedNewPath(const std::string& path) {
    const std::filesystem::path given(path);
    const std::filesystem::path parent = given.parent_path();
    char* folder = ::realpath(parent.empty() ? "." : parent.c_str(), nullptr);
    if (!folder) return path;
    std::string resolved = std::string(folder) + "/" + given.filename().string();
    std::free(folder);
    return resolved;
}

}  // namespace

bool ReplacesSameFile(const std::string& a, const std::string& b) {
    const OutputTarget targetA = ResolveOutput(a);
    const OutputTarget targetB = ResolveOutput(b);
    if (targetA.inPlace || targetB.inPlace) return false;
    struct stat statusA;
    struct stat statusB;
    const bool existsA = ::stat(targetA.path.c_str(), &statusA) == 0;
    const bool existsB = ::stat(targetB.path.c_str(), &statusB) == 0;
    if (existsA != existsB) return false;
    if (existsA) return statusA.st_dev == statusB.st_dev && statusA.st_ino == statusB.st_ino;
    return ResolvedNewPath(targetA.path) == ResolvedNewPath(targetB.path);
}

}  // namespace tarvel
