// Replacing a file only once its new content is complete.
//
// AtomicFile writes to a new temporary file in the folder of the destination's final target
// (symbolic links followed), named ".<name>.tarvel-XXXXXX" so that a leftover shows what it is.
// The temporary file is made with the old file's permission bits (rwx for owner, group and
// others; not set-user-ID, set-group-ID or sticky), so a private output is never readable by
// others, not even while it is written. Commit() flushes it, syncs it to the disk, gives it the
// old file's owner when the run may, renames it over the target and syncs the folder: a reader sees
// either the whole old file or the whole new one, and a failure at any point leaves the destination
// as it was. Other hard links to the old file keep the old content, since the name is moved to a
// new file.
//
// A destination that exists and is not a regular file (/dev/null, /dev/stdout, a pipe, a
// character device) cannot be replaced this way and is written in place (see ResolveOutput).
//
// A front end that removes temporary files when a signal ends it (the command line does) asks to
// be told of each with WatchTemporaryFiles; by default nothing outside the AtomicFile knows of it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "tarvel/tarvel.h"

namespace tarvel {

// A file that cannot be created, written or put in place throws write_error, whose what() is the
// reason with the system's message ("cannot write: No space left on device"), without the file
// name.

// Where AtomicFile writes `path`: the file that a rename replaces, found by following every
// symbolic link on the way (a dangling link gives its missing target), or `path` itself, written
// in place, when it exists and is not a regular file or when the links lead into /proc (the
// descriptor links behind /dev/stdout and /dev/fd/N, whose targets are no names to rename over).
struct OutputTarget {
    std::string path;
    bool inPlace = false;
};
OutputTarget ResolveOutput(const std::string& path);

// Why AtomicFile could not write `path`, found without writing anything, or "" when nothing
// stands in the way: the folder is missing, not a folder or not writable, or the destination is
// a directory. The reason reads like write_error's ("cannot create: Permission denied").
std::string ReplaceObstacle(const std::string& path);

// Whether the file AtomicFile writes for `path` can seek, found without writing anything: a new
// or replaced regular file can, and so can a destination written in place that is a regular file
// or a device that seeks (/dev/null, a disk); a pipe, a socket or a terminal cannot. For the
// writers that go back over what they wrote.
bool OutputCanSeek(const std::string& path);

class AtomicFile {
  public:
    // Creates the temporary file (or opens a non-regular destination for writing). Throws
    // write_error when it cannot be created.
    explicit AtomicFile(const std::string& path);
    // Removes the temporary file unless Commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes all `size` bytes. Throws write_error.
    void Write(const void* bytes, std::size_t size);

    // A stdio stream on the file, for writers built on one; the same descriptor as Write, so the
    // two must not be interleaved without fflush. Owned by this object.
    std::FILE* Stream();

    // Puts the complete file in place. Throws write_error; the destination is then unchanged.
    void Commit();

    // The path written to: the temporary file, or the destination itself when written in place.
    const std::string& WritePath() const { return writePath_; }

  private:
    void Discard();

    std::string target_;
    std::string writePath_;
    int descriptor_ = -1;
    std::FILE* stream_ = nullptr;
    bool inPlace_ = false;
    bool committed_ = false;
    // The old file's owner, given to the new one; -1 when there was none.
    long owner_ = -1;
    long group_ = -1;
    // The temporary file's slot with the watcher, or -1.
    int slot_ = -1;
};

// Told of every temporary file, and of every folder of them (a run's scratch space), from its
// creation until it is renamed or removed: `add` and `addFolder` return a slot (or -1 when they
// keep no record) that `remove` is later given back. A folder is removed after the files, so one
// emptied of its registered files goes too.
struct TemporaryFileWatcher {
    int (*add)(const char* path);
    void (*remove)(int slot);
    int (*addFolder)(const char* path);
};

// Makes `files` (which must outlive every AtomicFile and ScratchFolder; null: none) the watcher
// of the temporary files and folders created from now on.
void WatchTemporaryFiles(const TemporaryFileWatcher* files);

// Tells the watcher, if there is one, of a new temporary file (or folder, when `folder`); returns
// its slot, or -1. UnwatchTemporary(slot) is called once it is gone or in place (-1: nothing).
int WatchTemporary(const std::string& path, bool folder);
void UnwatchTemporary(int slot);

}  // namespace tarvel
