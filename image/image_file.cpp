/*
 * Turns failed C stream calls into exceptions that carry the system's own error text. Both write
 * functions clear errno before the call, so that a value left by earlier work is not reported as
 * the cause.
 */
#include "image/image_file.h"

#include <cerrno>
#include <cstring>

#include "image/image_error.h"
#include "platform/input_file.h"
#include "tarvel/tarvel.h"

namespace tarvel {
namespace {

std::string SystemReason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The reason of a failed stream write: errno where the C library set one, else EIO.
int WriteErrno() { return errno != 0 ? errno : EIO; }

}  // namespace

InputFile OpenImageFile(const std::string& path) {
    int error = 0;
    InputFile in(OpenInputFile(path, &error));
    if (!in) throw image_error(SystemReason("cannot open", error));
    return in;
}

void WriteToStream(std::FILE* out, const void* bytes, std::size_t size) {
    errno = 0;
    if (size > 0 && std::fwrite(bytes, 1, size, out) != size) {
        throw write_error(SystemReason("cannot write", WriteErrno()));
    }
}

void FlushStream(std::FILE* out) {
    errno = 0;
    // A flush can succeed after an earlier write has failed, but the stream's error flag stays
    // set. If errno is still zero then, the reason falls back to EIO.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        throw write_error(SystemReason("cannot write", WriteErrno()));
    }
}

}  // namespace tarvel
