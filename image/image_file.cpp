#include "image/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image/image_error.h"

namespace tarvel {
namespace {

[[noreturn]] void ThrowSystemError(const char* what, int error) {
    throw image_error(std::string(what) + ": " + std::strerror(error));
}

// The reason of a failed stream write: errno where the C library set one, else EIO.
int WriteErrno() { return errno != 0 ? errno : EIO; }

}  // namespace

InputFile OpenInputFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowSystemError("cannot open", errno);
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        ThrowSystemError("cannot open", EISDIR);
    }
    InputFile in(::fdopen(fd, "rb"));
    if (!in) {
        int error = errno;
        ::close(fd);
        ThrowSystemError("cannot open", error);
    }
    return in;
}

void WriteToStream(std::FILE* out, const void* bytes, std::size_t size) {
    errno = 0;
    if (size > 0 && std::fwrite(bytes, 1, size, out) != size) {
        ThrowSystemError("cannot write", WriteErrno());
    }
}

void FlushStream(std::FILE* out) {
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) ThrowSystemError("cannot write", WriteErrno());
}

}  // namespace tarvel
