/*
 * Makes, fills, measures and clears away the private folder a run spills to. Constructing a
 * ScratchFolder first sweeps the parent for abandoned folders, then makes its own, locks it and
 * registers it with the temporary-file watcher. Each ScratchFile opens one file in that folder and
 * reports every change of its size to the folder's counters, which is why the folder has to
 * outlive it. Failures in the two classes surface as write_error, reads included, while the free
 * functions report through their return value or stay silent.
 */
#include "platform/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/run_stop.h"
#include "tarvel/tarvel.h"

#if __has_include(<sys/statvfs.h>)
#include <sys/statvfs.h>
#define TARVEL_HAS_STATVFS 1
#endif

namespace tarvel {
namespace {

// A scratch folder's name in its parent: the prefix and mkdtemp's six letters.
constexpr char kScratchPrefix[] = "tarvel-";
constexpr std::size_t kScratchLetters = 6;
// The lock file, and the name it is made under before it is locked.
constexpr char kLockName[] = ".lock";
constexpr char kNewLockName[] = ".lock-new";

std::string SystemReason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The exact length and the letter check keep other names out: "tarvel-a1B2c3" passes, "tarvel-old"
// and "tarvel-a1B2c3.bak" do not.
bool IsScratchName(const char* name) {
    const std::size_t prefix = sizeof kScratchPrefix - 1;
    if (std::strncmp(name, kScratchPrefix, prefix) != 0) return false;
    if (std::strlen(name) != prefix + kScratchLetters) return false;
    for (const char* letter = name + prefix; *letter != '\0'; ++letter) {
        const bool alphanumeric = (*letter >= 'a' && *letter <= 'z') ||
                                  (*letter >= 'A' && *letter <= 'Z') ||
                                  (*letter >= '0' && *letter <= '9');
        if (!alphanumeric) return false;
    }
    return true;
}

// Whether the folder `name` in the open folder `parent` is a scratch folder of this user whose
// run is gone: its lock file can be locked. The lock, when taken, is returned in `*lock`.
bool IsStale(int parent, const char* name, int* lock) {
    *lock = -1;
    // O_NOFOLLOW refuses a symbolic link under a matching name. Owner and lock file are then
    // looked up through this descriptor, so both belong to the same folder even if the name
    // changes hands meanwhile.
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    struct stat status = {};
    if (::fstat(folder, &status) == 0 && status.st_uid == ::geteuid()) {
        *lock = ::openat(folder, kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(folder);
    // LOCK_NB makes a held lock fail at once instead of waiting for that run to end. `*lock` may
    // then be open although the result is false, so the caller closes it whenever it is not
    // negative.
    return *lock >= 0 && ::flock(*lock, LOCK_EX | LOCK_NB) == 0;
}

// Makes the lock file of the new folder `path` and locks it, under a name the search for stale
// folders does not read until it is locked; -1 with errno set when it cannot.
int LockNewFolder(const std::string& path) {
    const std::string fresh = path + "/" + kNewLockName;
    const int lock = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lock < 0) return -1;
    // The lock belongs to the open file, not to its name, so it survives the rename.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0 ||
        ::rename(fresh.c_str(), (path + "/" + kLockName).c_str()) != 0) {
        // close and unlink may overwrite errno, which the caller turns into its message.
        const int error = errno;
        ::close(lock);
        ::unlink(fresh.c_str());
        errno = error;
        return -1;
    }
    return lock;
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
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. The limit is
    // tested by division because the product itself could overflow.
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
    // AT_EACCESS tests the effective user, by whose rights the folder would be made; plain access
    // would test the real one. Adding an entry needs both write and search permission.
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
        // The entries are read with getdents64 into a stack buffer, since opendir allocates
        // memory, which a signal handler must not do.
        alignas(struct dirent64) char entries[4096];
        for (ssize_t length; (length = ::getdents64(folder, entries, sizeof entries)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                const bool dots =
                    std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
                if (!dots) ::unlinkat(folder, entry->d_name, 0);
                // Records vary in length, so each one tells where the next begins.
                at += entry->d_reclen;
            }
        }
        ::close(folder);
    }
#else
    ::rmdir(path);
#endif
}

int RemoveStaleScratchFolders(const std::string& parent) {
    DIR* folder = ::opendir(parent.c_str());
    if (folder == nullptr) return 0;
    int removed = 0;
    for (const struct dirent* entry; (entry = ::readdir(folder)) != nullptr;) {
        int lock = -1;
        if (IsScratchName(entry->d_name) && IsStale(::dirfd(folder), entry->d_name, &lock)) {
            RemoveScratchFolderNow((parent + "/" + entry->d_name).c_str());
            ++removed;
        }
        // Closing frees the lock, so it comes after the removal: until then no other sweep can
        // take the same folder.
        if (lock >= 0) ::close(lock);
    }
    ::closedir(folder);
    return removed;
}

ScratchFolder::ScratchFolder(const std::string& parent) {
    // Must precede `pattern.back()`, which is undefined on an empty string.
    if (parent.empty()) throw write_error(SystemReason("cannot create the scratch folder", ENOENT));
    RemoveStaleScratchFolders(parent);
    std::string pattern = parent;
    if (pattern.back() != '/') pattern += '/';
    pattern += kScratchPrefix;
    pattern.append(kScratchLetters, 'X');
    // mkdtemp writes the chosen letters over the X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700: the spill files are the image's content.
    if (::mkdtemp(name.data()) == nullptr) {
        throw write_error(SystemReason("cannot create the scratch folder", errno));
    }
    path_ = name.data();
    lock_ = LockNewFolder(path_);
    if (lock_ < 0) {
        // A constructor that throws gets no destructor call, so the folder is removed here. errno
        // is saved first because rmdir may change it.
        const int error = errno;
        ::rmdir(path_.c_str());
        throw write_error(SystemReason("cannot create the scratch folder", error));
    }
    slot_ = WatchTemporary(path_, true);
}

ScratchFolder::~ScratchFolder() {
    // The lock is held until the folder is gone, so that no other run takes it for a stale one.
    ::unlink((path_ + "/" + kLockName).c_str());
    ::rmdir(path_.c_str());
    ::close(lock_);
    // Unregistered last, so the watcher knows of the folder for as long as it exists.
    UnwatchTemporary(slot_);
}

void ScratchFolder::Count(int64_t change) const {
    // fetch_add returns the old value, so adding `change` gives the total this very call produced.
    // With 100 held and a peak of 120, a change of 50 makes 150 and raises the peak to 150; a
    // later -150 leaves the peak alone.
    const int64_t held = held_.fetch_add(change) + change;
    // A failed exchange reloads `peak`: another thread raised it meanwhile.
    int64_t peak = peak_.load();
    while (held > peak && !peak_.compare_exchange_weak(peak, held)) {
    }
}

ScratchFile::ScratchFile(const ScratchFolder& folder, const std::string& name)
    : folder_(folder), path_(folder.Path() + "/" + name) {
    // O_EXCL makes a name already in use an error, so two ScratchFiles cannot share one file.
    descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor_ < 0) throw write_error(SystemReason("cannot create a scratch file", errno));
    slot_ = WatchTemporary(path_, false);
}

ScratchFile::~ScratchFile() {
    ::close(descriptor_);
    ::unlink(path_.c_str());
    UnwatchTemporary(slot_);
    // Returns what the file still held to the folder's count. `size_` is read without the mutex,
    // so no other thread may be using the object by now.
    folder_.Count(-size_);
}

int64_t ScratchFile::Size() const {
    // Waits for an append under way, so a half-written stretch is not reported.
    const std::lock_guard<std::mutex> hold(appending_);
    return size_;
}

void ScratchFile::Discard() {
    const std::lock_guard<std::mutex> hold(appending_);
    while (::ftruncate(descriptor_, 0) != 0) {
        if (errno != EINTR) throw write_error(SystemReason("cannot empty a scratch file", errno));
    }
    // Reached only once the file is really empty: when ftruncate fails, count and size stay as
    // they were. With `size_` back at 0, the next Append starts at offset 0 and earlier offsets
    // are void.
    folder_.Count(-size_);
    size_ = 0;
}

int64_t ScratchFile::Append(const void* bytes, std::size_t size) {
    if (RunsAskedToStop()) throw write_error(kStoppedReason);
    // Held over the whole loop, because pwrite may take fewer bytes than offered and another
    // thread's bytes could otherwise land in between. From size 100, 50 bytes written as 30 and
    // then 20 return 100 and leave 150.
    const std::lock_guard<std::mutex> hold(appending_);
    const int64_t start = size_;
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = ::pwrite(descriptor_, next, size, static_cast<off_t>(size_));
        if (written < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as a full disk.
        if (written <= 0) {
            throw write_error(
                SystemReason("cannot write the scratch space", written == 0 ? ENOSPC : errno));
        }
        next += written;
        size -= static_cast<std::size_t>(written);
        // Size and count advance with each piece, so after a failure halfway they still cover what
        // was written and the destructor gives back the right amount.
        size_ += written;
        folder_.Count(written);
    }
    return start;
}

void ScratchFile::Read(int64_t offset, void* bytes, std::size_t size) const {
    if (RunsAskedToStop()) throw write_error(kStoppedReason);
    char* next = static_cast<char*>(bytes);
    while (size > 0) {
        // pread takes its own offset and moves no shared file position, so several threads can
        // read at once without the mutex.
        const ssize_t read = ::pread(descriptor_, next, size, static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) continue;
        // 0 means the file ended before `size` bytes were read; errno is not set then, so EIO
        // stands in.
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
