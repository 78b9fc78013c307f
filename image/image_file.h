// Opening image files for reading, with the system's reasons in image_error, and writing to a
// caller's stream, with them in write_error.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "image/image_error.h"
#include "tarvel/tarvel.h"

namespace tarvel {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for binary reading (platform/input_file.h). A file that cannot be opened, or a
// directory, throws image_error "cannot open: <the system's reason>".
InputFile OpenImageFile(const std::string& path);

// Writes all `size` bytes to `out`; throws write_error "cannot write: <the system's reason>" when
// the stream refuses them.
void WriteToStream(std::FILE* out, const void* bytes, std::size_t size);

// Runs `step`, a part of writing the file `name`, and throws its image_error or write_error again
// as one write_error whose reason begins with the name.
template <typename Step>
void RunNamedWrite(const std::string& name, Step step) {
    try {
        step();
    } catch (const image_error& error) {
        throw write_error(name + ": " + error.reason());
    } catch (const write_error& error) {
        throw write_error(name + ": " + error.what());
    }
}

// Flushes `out` and throws write_error "cannot write: ..." when it or any earlier write failed.
// Closing the stream stays the caller's.
void FlushStream(std::FILE* out);

}  // namespace tarvel
