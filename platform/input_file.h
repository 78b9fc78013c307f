// Opening an input file, with the system's reason when it cannot be read.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tarvel {

// Opens `path` for binary reading. Returns null with `*error` set to the system's error number
// when it cannot be opened, and to EISDIR when it is a folder, which POSIX systems open like a
// file and fail only on the first read. The caller closes the stream.
std::FILE* OpenInputFile(const std::string& path, int* error);

// A read-only stream over the `size` bytes at `bytes`, which must outlive it; null with `*error`
// set when none can be made. Where the C library has no memory streams the bytes are copied to a
// temporary file. The caller closes the stream.
std::FILE* OpenMemoryInput(const void* bytes, std::size_t size, int* error);

}  // namespace tarvel
