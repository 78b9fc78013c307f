#include "platform/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/atomic_file.h"
#include "tarvel/tarvel.h"

#if __has_include(<sys/statvfs.h>)
#include <sys/statvfs.h>
#define TARVEL_HAS_STATVFS 1
#endif

namespace tarvel {
namespace {

std::string SystemReason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

std::string DefaultScratchParent() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

int64_t FreeSpaceBytes(const std::string& folder) {
#if defined(TARVEL_HAS_STATVFS)
    struct statvfs space = {};
    if (::statvfs(folder.c_str(), &space) != 0) return -1;
    const auto blocks = static_cast<uint64_t>(space.f_bavail);
    const auto blockBytes =
        static_cast<uint64_t>(space.f_frsize != 0 ? space.f_frsize : space.f_bsize);
    // A file system larger than 8 EiB is taken as holding that much.
    if (blockBytes != 0 && blocks > static_cast<uint64_t>(INT64_MAX) / blockBytes) return INT64_MAX;
    return static_cast<int64_t>(blocks * blockBytes);
#else
    static_cast<void>(folder);
    return -1;
#endif
}

std::string ScratchObstacle(const std::string& parent) {
    struct stat status = {};
    if (parent.empty()) return SystemReason("cannot create the scratch folder", ENOENT);
    if (::stat(parent.c_str(), &status) != 0) {
        return SystemReason("cannot create the scratch folder", errno);
    }
    if (!S_ISDIR(status.st_mode)) return SystemReason("cannot create the scratch folder", ENOTDIR);
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return SystemReason("cannot create the scratch folder", errno);
    }
    return "";
}

void RemoveScratchFolderNow(const char* path) {
#if defined(__linux__)
    // A file made between two reads of the folder is found by the next pass.
    for (int pass = 0; pass < 4 && ::rmdir(path) != 0 && errno == ENOTEMPTY; ++pass) {
        const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return;
        alignas(struct dirent64) char entries[4096];
        for (ssize_t length; (length = ::getdents64(folder, entries, sizeof entries)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                const bool dots =
                    std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
                if (!dots) ::unlinkat(folder, entry->d_name, 0);
                at += entry->d_reclen;
            }
        }
        ::close(folder);
    }
#else
    ::rmdir(path);
#endif
}

ScratchFolder::ScratchFolder(const std::string& parent) {
    if (parent.empty()) throw write_error(SystemReason("cannot create the scratch folder", ENOENT));
    std::string pattern = parent;
    if (pattern.back() != '/') pattern += '/';
    pattern += "tarvel-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700: the spill files are the image's content.
    if (::mkdtemp(name.data()) == nullptr) {
        throw write_error(SystemReason("cannot create the scratch folder", errno));
    }
    path_ = name.data();
    slot_ = WatchTemporary(path_, true);
}

ScratchFolder::~ScratchFolder() {
    ::rmdir(path_.c_str());
    UnwatchTemporary(slot_);
}

ScratchFile::ScratchFile(const ScratchFolder& folder, const std::string& name)
    : path_(folder.Path() + "/" + name) {
    descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor_ < 0) throw write_error(SystemReason("cannot create a scratch file", errno));
    slot_ = WatchTemporary(path_, false);
}

ScratchFile::~ScratchFile() {
    ::close(descriptor_);
    ::unlink(path_.c_str());
    UnwatchTemporary(slot_);
}

int64_t ScratchFile::Size() const {
    const std::lock_guard<std::mutex> hold(appending_);
    return size_;
}

void ScratchFile::Discard() {
    const std::lock_guard<std::mutex> hold(appending_);
    while (::ftruncate(descriptor_, 0) != 0) {
        if (errno != EINTR) throw write_error(SystemReason("cannot empty a scratch file", errno));
    }
    size_ = 0;
}

int64_t ScratchFile::Append(const void* bytes, std::size_t size) {
    const std::lock_guard<std::mutex> hold(appending_);
    const int64_t start = size_;
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = ::pwrite(descriptor_, next, size, static_cast<off_t>(size_));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            throw write_error(
                SystemReason("cannot write the scratch space", written == 0 ? ENOSPC : errno));
        }
        next += written;
        size -= static_cast<std::size_t>(written);
        size_ += written;
    }
    return start;
}

void ScratchFile::Read(int64_t offset, void* bytes, std::size_t size) const {
    char* next = static_cast<char*>(bytes);
    while (size > 0) {
        const ssize_t read = ::pread(descriptor_, next, size, static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) {
            throw write_error(
                SystemReason("cannot read the scratch space back", read == 0 ? EIO : errno));
        }
        next += read;
        size -= static_cast<std::size_t>(read);
        offset += read;
    }
}

}  // namespace tarvel
