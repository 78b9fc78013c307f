#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/run_stop.h"

namespace tarvel {
namespace {

// The front end's watcher of temporary files, when one asked; read and written whole.
std::atomic<const TemporaryFileWatcher*> watcher{nullptr};

// Links followed before giving up, as the kernel does (ELOOP then follows on open).
constexpr int kMostLinks = 40;
// Characters of the destination's name kept in the temporary name, so that a long name still
// leaves room for the suffix within a folder entry's 255 bytes.
constexpr std::size_t kKeptNameLength = 200;
// Fresh names tried before taking the folder for one that cannot hold a new file.
constexpr int kNameAttempts = 100;

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemReason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Six letters that differ between calls and between processes.
std::string UniqueSuffix() {
    static std::atomic<uint64_t> calls{0};
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t bits = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                    (static_cast<uint64_t>(getpid()) << 40) ^
                    (calls.fetch_add(1) * 0x9e3779b97f4a7c15u);
    const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        bits = bits * 6364136223846793005u + 1442695040888963407u;
        suffix.push_back(kLetters[(bits >> 33) % (sizeof kLetters - 1)]);
    }
    return suffix;
}

// Creates a new file beside `target` with the permission bits `mode`, or those a new file gets
// (0666 less the umask) when `mode` is -1. The mode is given to open, so that the file is never
// readable by more than the final one even while empty, and set again by fchmod, which the umask
// does not narrow, before anything is written.
int CreateTemporary(const std::string& target, int mode, std::string* path) {
    std::string prefix =
        FolderOf(target) + "/." + NameOf(target).substr(0, kKeptNameLength) + ".tarvel-";
    const auto created = static_cast<mode_t>(mode >= 0 ? mode : 0666);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        *path = prefix + UniqueSuffix();
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && mode >= 0 && ::fchmod(fd, created) != 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(path->c_str());
            errno = error;
            return -1;
        }
        return fd;
    }
    return -1;
}

// Whether the folder of `path`, its own links followed, lies in /proc.
bool InProc(const std::string& path) {
    char* real = ::realpath(FolderOf(path).c_str(), nullptr);
    bool inProc = real && std::strncmp(real, "/proc/", 6) == 0;
    std::free(real);
    return inProc;
}

// Syncs the folder entry of a rename. The file is already in place by then, and some file
// systems cannot sync a folder at all, so a failure here is not one of the write.
void SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

OutputTarget ResolveOutput(const std::string& path) {
    std::string current = path;
    for (int links = 0; links < kMostLinks; ++links) {
        struct stat status;
        if (::lstat(current.c_str(), &status) != 0) return {current, false};
        if (!S_ISLNK(status.st_mode)) return {current, !S_ISREG(status.st_mode)};
        if (InProc(current)) return {path, true};
        std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
        ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<std::size_t>(length) >= link.size()) return {path, true};
        link.resize(static_cast<std::size_t>(length));
        if (link[0] != '/') link.insert(0, FolderOf(current) + "/");
        current = link;
    }
    // Too many links: opening the path reports it.
    return {path, true};
}

std::string ReplaceObstacle(const std::string& path) {
    if (path.empty()) return SystemReason("cannot create", ENOENT);
    if (path.back() == '/') return SystemReason("cannot create", EISDIR);
    OutputTarget target = ResolveOutput(path);
    struct stat status;
    if (::stat(target.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return SystemReason("cannot create", EISDIR);
    }
    if (target.inPlace) return "";
    std::string folder = FolderOf(target.path);
    if (::stat(folder.c_str(), &status) != 0) return SystemReason("cannot create", errno);
    if (!S_ISDIR(status.st_mode)) return SystemReason("cannot create", ENOTDIR);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return SystemReason("cannot create", errno);
    }
    return "";
}

bool OutputCanSeek(const std::string& path) {
    const OutputTarget target = ResolveOutput(path);
    if (!target.inPlace) return true;
    struct stat status;
    // Whatever cannot be looked at is left to opening it, which says why.
    if (::stat(target.path.c_str(), &status) != 0) return true;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return false;
    if (!S_ISCHR(status.st_mode)) return true;
    // A character device seeks or not by its driver: asked on a descriptor that waits for
    // nothing and takes no terminal.
    const int fd = ::open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool seeks = ::lseek(fd, 0, SEEK_CUR) >= 0;
    ::close(fd);
    return seeks;
}

AtomicFile::AtomicFile(const std::string& path) {
    OutputTarget target = ResolveOutput(path);
    target_ = target.path;
    inPlace_ = target.inPlace;
    if (inPlace_) {
        writePath_ = target_;
        descriptor_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (descriptor_ < 0) throw write_error(SystemReason("cannot create", errno));
        return;
    }
    struct stat status;
    int mode = -1;
    if (::stat(target_.c_str(), &status) == 0) {
        // The permission bits only: a set-user-ID or set-group-ID bit granted to the old content
        // is not handed to new content, nor is a sticky bit.
        mode = static_cast<int>(status.st_mode & 0777);
        owner_ = static_cast<long>(status.st_uid);
        group_ = static_cast<long>(status.st_gid);
    }
    descriptor_ = CreateTemporary(target_, mode, &writePath_);
    if (descriptor_ < 0) throw write_error(SystemReason("cannot create", errno));
    slot_ = WatchTemporary(writePath_, false);
}

AtomicFile::~AtomicFile() {
    if (!committed_) Discard();
}

void AtomicFile::Write(const void* bytes, std::size_t size) {
    if (RunsAskedToStop()) throw write_error(kStoppedReason);
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t written = ::write(descriptor_, next, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0)
            throw write_error(SystemReason("cannot write", written == 0 ? EIO : errno));
        next += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::FILE* AtomicFile::Stream() {
    if (!stream_) {
        stream_ = ::fdopen(descriptor_, "wb");
        if (!stream_) throw write_error(SystemReason("cannot write", errno));
    }
    return stream_;
}

void AtomicFile::Commit() {
    if (RunsAskedToStop()) throw write_error(kStoppedReason);
    // A stream error of an earlier write leaves errno to chance; EIO stands in for it then.
    errno = 0;
    if (stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_))) {
        throw write_error(SystemReason("cannot write", errno ? errno : EIO));
    }
    if (!inPlace_) {
        if (::fsync(descriptor_) != 0) throw write_error(SystemReason("cannot write", errno));
        // Only a privileged run can give the file away; where it cannot (a file system without
        // owners) the file stays the writer's, as a new file would. The mode, set when the file
        // was made, holds no bit that a change of owner clears.
        if (owner_ >= 0) {
            int kept =
                ::fchown(descriptor_, static_cast<uid_t>(owner_), static_cast<gid_t>(group_));
            static_cast<void>(kept);
        }
    }
    int closed = stream_ ? std::fclose(stream_) : ::close(descriptor_);
    stream_ = nullptr;
    descriptor_ = -1;
    if (closed != 0) throw write_error(SystemReason("cannot write", errno));
    if (!inPlace_) {
        if (::rename(writePath_.c_str(), target_.c_str()) != 0) {
            throw write_error(SystemReason("cannot replace", errno));
        }
        UnwatchTemporary(slot_);
        slot_ = -1;
        SyncFolder(FolderOf(target_));
    }
    committed_ = true;
}

void AtomicFile::Discard() {
    if (stream_) {
        std::fclose(stream_);
    } else if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    if (!inPlace_) ::unlink(writePath_.c_str());
    UnwatchTemporary(slot_);
}

void WatchTemporaryFiles(const TemporaryFileWatcher* files) { watcher.store(files); }

int WatchTemporary(const std::string& path, bool folder) {
    const TemporaryFileWatcher* current = watcher.load();
    if (current == nullptr) return -1;
    if (folder) return current->addFolder != nullptr ? current->addFolder(path.c_str()) : -1;
    return current->add(path.c_str());
}

void UnwatchTemporary(int slot) {
    const TemporaryFileWatcher* current = watcher.load();
    if (slot >= 0 && current != nullptr) current->remove(slot);
}

}  // namespace tarvel
