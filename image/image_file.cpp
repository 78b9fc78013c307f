#include "image/image_file.h"

#include <cerrno>
#include <cstring>

#include "image/image_error.h"
#include "platform/input_file.h"

namespace tarvel {
namespace {

[[noreturn]] void ThrowSystemError(const char* what, int error) {
    throw image_error(std::string(what) + ": " + std::strerror(error));
}

// The reason of a failed stream write: errno where the C library set one, else EIO.
int WriteErrno() { return errno != 0 ? errno : EIO; }

}  // namespace

InputFile OpenImageFile(const std::string& path) {
    int error = 0;
    InputFile in(OpenInputFile(path, &error));
    if (!in) ThrowSystemError("cannot open", error);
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
