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

// What tells whether a regular input file was written or replaced since it was opened: the file
// (device and inode) and its size, modification and change times to the nanosecond, as the file
// system records them. Not `known` for a pipe, a device or a system that cannot tell.
struct FileState {
    bool known = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long modified[2] = {0, 0};  // seconds, nanoseconds
    long long changed[2] = {0, 0};
};

// The state of `file`, a stream that `path` opened.
FileState InputFileState(std::FILE* file);

// Whether `file` is still in the state `opened` and `path` still names it (not replaced by a
// rename or removed); true when `opened` is not known.
bool InputFileUnchanged(std::FILE* file, const std::string& path, const FileState& opened);

// A read-only stream over the `size` bytes at `bytes`, which must outlive it; null with `*error`
// set when none can be made. Where the C library has no memory streams the bytes are copied to a
// temporary file. The caller closes the stream.
std::FILE* OpenMemoryInput(const void* bytes, std::size_t size, int* error);

}  // namespace tarvel
