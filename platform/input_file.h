// Opening an input file, with the system's reason when it cannot be read.
#pragma once

#include <cstdio>
#include <string>

namespace tarvel {

// Opens `path` for binary reading. Returns null with `*error` set to the system's error number
// when it cannot be opened, and to EISDIR when it is a folder, which POSIX systems open like a
// file and fail only on the first read. The caller closes the stream.
std::FILE* OpenInputFile(const std::string& path, int* error);

}  // namespace tarvel
