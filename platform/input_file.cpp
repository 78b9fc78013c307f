/*
 * Turns a path or a block of memory into a stdio stream for binary reading; failure is null plus
 * an errno value, and `*error` stays untouched on success.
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
    // Asked of the open descriptor, so the answer concerns the very file to be read; if fstat
    // fails, opening goes on.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        *error = EISDIR;
        return nullptr;
    }
    std::FILE* in = ::fdopen(fd, "rb");
    // Without a stream nothing else owns the descriptor, so it is closed here, after errno is
    // saved from close's changes.
    if (!in) {
        *error = errno;
        ::close(fd);
    }
    return in;
}

#else

// Elsewhere the C library's own open, whose failures name their reason in errno too.
std::FILE* OpenInputFile(const std::string& path, int* error) {
    errno = 0;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) *error = errno != 0 ? errno : ENOENT;
    return in;
}

#endif

#if defined(__unix__) || defined(__APPLE__)

std::FILE* OpenMemoryInput(const void* bytes, std::size_t size, int* error) {
    errno = 0;
    // fmemopen refuses an empty buffer on some C libraries; an empty stream reads the same.
    static const char kNothing = 0;
    std::FILE* in = size > 0 ? ::fmemopen(const_cast<void*>(bytes), size, "rb")
                             : ::fmemopen(const_cast<char*>(&kNothing), 1, "rb");
    // Consumes the one placeholder byte, so the caller's first read meets end of file.
    if (in && size == 0) std::fgetc(in);
    if (!in) *error = errno ? errno : ENOMEM;
    return in;
}

#else

std::FILE* OpenMemoryInput(const void* bytes, std::size_t size, int* error) {
    errno = 0;
    std::FILE* in = std::tmpfile();
    // The copy leaves the position at the end, hence the rewind before reading.
    if (in && (std::fwrite(bytes, 1, size, in) != size || std::fseek(in, 0, SEEK_SET) != 0)) {
        std::fclose(in);
        in = nullptr;
    }
    if (!in) *error = errno ? errno : EIO;
    return in;
}

#endif

}  // namespace tarvel
