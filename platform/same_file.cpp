#include "platform/same_file.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/atomic_file.h"

namespace tarvel {
namespace {

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path of a file that does not exist yet, its folder resolved; the path as given when the
// folder cannot be resolved (writing there fails anyway, and says so).
std::string ResolvedNewPath(const std::string& path) {
    char* folder = ::realpath(FolderOf(path).c_str(), nullptr);
    if (!folder) return path;
    std::string resolved = std::string(folder) + "/" + NameOf(path);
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
