#include "platform/same_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/printed_name.h"

namespace tarvel {
namespace {

// What a name leads to: an existing file by device and inode, or the path a new file would get.
struct FileIdentity {
    bool exists = false;
    bool characterDevice = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string newPath;  // when it does not exist; "" when not even that is known
};

FileIdentity IdentityOf(const struct stat& status) {
    FileIdentity identity;
    identity.exists = true;
    identity.characterDevice = S_ISCHR(status.st_mode);
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return identity;
}

FileIdentity DescriptorIdentity(int descriptor) {
    struct stat status;
    return ::fstat(descriptor, &status) == 0 ? IdentityOf(status) : FileIdentity();
}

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

// Where writing `path` through AtomicFile ends: the file a rename replaces, or the file or
// stream written in place (stat follows /dev/stdout to what descriptor 1 is).
FileIdentity OutputIdentity(const std::string& path, bool dashIsStandardStream) {
    if (dashIsStandardStream && path == "-") return DescriptorIdentity(1);
    const OutputTarget target = ResolveOutput(path);
    struct stat status;
    if (::stat(target.path.c_str(), &status) == 0) return IdentityOf(status);
    FileIdentity identity;
    identity.newPath = ResolvedNewPath(target.path);
    return identity;
}

// What reading `path` reads; nothing known of a missing input, which reading refuses.
FileIdentity InputIdentity(const std::string& path, bool dashIsStandardStream) {
    if (dashIsStandardStream && path == "-") return DescriptorIdentity(0);
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? IdentityOf(status) : FileIdentity();
}

bool Meet(const FileIdentity& a, const FileIdentity& b) {
    if (a.exists != b.exists) return false;
    if (a.exists) {
        return !a.characterDevice && a.device == b.device && a.inode == b.inode;
    }
    return !a.newPath.empty() && a.newPath == b.newPath;
}

std::string Both(const NamedPath& first, const NamedPath& second) {
    return std::string(first.role) + " " + PrintedName(first.path) + " and " + second.role + " " +
           PrintedName(second.path) + " are the same file";
}

}  // namespace

std::string CollisionProblem(const RunFiles& files) {
    const bool dash = files.dashIsStandardStream;
    const FileIdentity input =
        files.input.path.empty() ? FileIdentity() : InputIdentity(files.input.path, dash);
    std::vector<FileIdentity> outputs;
    for (const NamedPath& output : files.outputs) {
        outputs.push_back(output.path.empty() ? FileIdentity() : OutputIdentity(output.path, dash));
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (Meet(outputs[i], outputs[j])) {
                return Both(files.outputs[j], files.outputs[i]) +
                       ": one output would replace the other";
            }
        }
        if (!input.exists || !Meet(outputs[i], input)) continue;
        if (i > 0)
            return Both(files.outputs[i], files.input) + ": the output would replace the input";
        if (!files.inPlace) {
            return Both(files.outputs[i], files.input) + ": the output would replace the input; " +
                   files.inPlaceOption + " allows it";
        }
    }
    return "";
}

}  // namespace tarvel
