/*
 * Opens inputs as stdio streams and detects whether a file changed while it was being read. On
 * POSIX systems a path goes through open, fstat and fdopen, and bytes in memory through fmemopen;
 * elsewhere plain fopen and a temporary file stand in. A caller takes InputFileState after opening
 * and hands it back to InputFileUnchanged later, with the stream still open, since both query its
 * descriptor. Failures to open come back as a null stream with an errno value in `*error`, which
 * is left alone on success.
 */
#include "platform/input_file.h"

#include <cerrno>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvel {

#if defined(__unix__) || defined(__APPLE__)

std::FILE* OpenInputFile(const std::string& path, int* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat status;
    // Asks the open descriptor, not the path, so the answer concerns the very file that was
    // opened. If fstat itself fails, the file is passed on as it is.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        *error = EISDIR;
        return nullptr;
    }
    // On success the stream owns the descriptor, and fclose releases both. On failure it is still
    // ours to close, after errno is saved, because close may overwrite it.
    std::FILE* in = ::fdopen(fd, "rb");
    if (!in) {
        *error = errno;
        ::close(fd);
    }
    return in;
}

#else

// Elsewhere the C library's own open, whose failures name their reason in errno too.
std::FILE* OpenInputFile(const std::string& path, int* error) {
    // ISO C does not require fopen to set errno, so a stale value is cleared first and ENOENT
    // stands in when none is given.
    errno = 0;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) *error = errno != 0 ? errno : ENOENT;
    return in;
}

#endif

#if defined(__unix__) || defined(__APPLE__)

namespace {

FileState StateOf(const struct stat& status) {
    FileState state;
    state.known = S_ISREG(status.st_mode);
    state.device = static_cast<unsigned long long>(status.st_dev);
    state.inode = static_cast<unsigned long long>(status.st_ino);
    state.size = static_cast<long long>(status.st_size);
#if defined(__APPLE__)
    const struct timespec& modified = status.st_mtimespec;
    const struct timespec& changed = status.st_ctimespec;
#else
    const struct timespec& modified = status.st_mtim;
    const struct timespec& changed = status.st_ctim;
#endif
    state.modified[0] = static_cast<long long>(modified.tv_sec);
    state.modified[1] = static_cast<long long>(modified.tv_nsec);
    state.changed[0] = static_cast<long long>(changed.tv_sec);
    state.changed[1] = static_cast<long long>(changed.tv_nsec);
    return state;
}

}  // namespace

FileState InputFileState(std::FILE* file) {
    struct stat status;
    return ::fstat(::fileno(file), &status) == 0 ? StateOf(status) : FileState();
}

bool InputFileUnchanged(std::FILE* file, const std::string& path, const FileState& opened) {
    if (!opened.known) return true;
    struct stat status;
    if (::fstat(::fileno(file), &status) != 0) return false;
    const FileState now = StateOf(status);
    const bool same = now.device == opened.device && now.inode == opened.inode &&
                      now.size == opened.size && now.modified[0] == opened.modified[0] &&
                      now.modified[1] == opened.modified[1] &&
                      now.changed[0] == opened.changed[0] && now.changed[1] == opened.changed[1];
    // The descriptor keeps reaching the old file after a rename over `path`, so the name is looked
    // up separately: opened as inode 41, now naming 42, gives false.
    if (!same || ::stat(path.c_str(), &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == opened.device &&
           static_cast<unsigned long long>(status.st_ino) == opened.inode;
}

std::FILE* OpenMemoryInput(const void* bytes, std::size_t size, int* error) {
    errno = 0;
    // fmemopen refuses an empty buffer on some C libraries; an empty stream reads the same.
    static const char kNothing = 0;
    std::FILE* in = size > 0 ? ::fmemopen(const_cast<void*>(bytes), size, "rb")
                             : ::fmemopen(const_cast<char*>(&kNothing), 1, "rb");
    // Consumes the single placeholder byte, so the caller's first read meets end of file.
    if (in && size == 0) std::fgetc(in);
    if (!in) *error = errno ? errno : ENOMEM;
    return in;
}

#else

// Elsewhere nothing is known of the file, and nothing is checked.
FileState InputFileState(std::FILE*) { return FileState(); }

bool InputFileUnchanged(std::FILE*, const std::string&, const FileState&) { return true; }

std::FILE* OpenMemoryInput(const void* bytes, std::size_t size, int* error) {
    errno = 0;
    std::FILE* in = std::tmpfile();
    // The rewind lets the caller read from the first byte, and C requires such a repositioning
    // between writing and reading one stream.
    if (in && (std::fwrite(bytes, 1, size, in) != size || std::fseek(in, 0, SEEK_SET) != 0)) {
        std::fclose(in);
        in = nullptr;
    }
    if (!in) *error = errno ? errno : EIO;
    return in;
}

#endif

}  // namespace tarvel
