// A run's scratch space: a private folder of spill files that lives only as long as the run.
//
// A run that keeps part of its work on disk makes one ScratchFolder inside a parent folder (the
// caller's, or TMPDIR, or /tmp), named "tarvel-XXXXXX" and readable by its owner only, and
// writes its spill files in it as ScratchFiles: each is appended to, read back anywhere, and
// removed with the object. The folder is removed with the ScratchFolder, so a run that ends,
// fails or unwinds leaves nothing behind; a front end that removes temporary files on a signal
// (WatchTemporaryFiles) is told of the folder and of every file in it.
//
// A run killed outright (SIGKILL, a power failure) cannot remove its folder, so each folder holds
// a lock file, ".lock", locked (flock) for the life of its ScratchFolder: the kernel frees the
// lock when the process ends however it ends. A new ScratchFolder first removes, in its parent,
// every folder of that name pattern owned by the same user whose lock it can take: its run is
// gone. A folder without a lock file, or whose lock is held, is left alone. The lock file is
// locked before it takes its name, so a folder being set up is never taken for a stale one.
//
// The folder counts the bytes its files hold, and the most they held at once: the scratch space a
// run really took, which its plan of the space is checked against.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarvel {

// The parent folder of a run's scratch space when the caller names none: TMPDIR when it is set
// and not empty, else /tmp.
std::string DefaultScratchParent();

// Bytes an unprivileged writer may still put in the file system that holds `folder`; -1 when the
// system cannot tell.
int64_t FreeSpaceBytes(const std::string& folder);

// Why no scratch folder can be made in `parent`, found without making one, or "" when nothing
// stands in the way: it is missing, not a folder, or not writable ("Permission denied").
std::string ScratchObstacle(const std::string& parent);

// Removes every entry of the scratch folder `path`, then the folder, with calls a signal handler
// may make. Everything in a run's private folder is the run's, so a spill file that another
// thread made just before the signal, and that no registry knew of yet, goes too.
void RemoveScratchFolderNow(const char* path);

// Removes the stale scratch folders in `parent`, as a new ScratchFolder does (see above); returns
// how many it removed.
int RemoveStaleScratchFolders(const std::string& parent);

class ScratchFolder {
  public:
    // Makes the private folder in `parent`. Throws write_error ("cannot create the scratch
    // folder: <the system's message>") when it cannot.
    explicit ScratchFolder(const std::string& parent);
    // Removes the folder; its ScratchFiles must be gone first.
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path_; }
    // The bytes its files hold now, and the most they held at once since it was made.
    int64_t HeldBytes() const { return held_.load(); }
    int64_t PeakBytes() const { return peak_.load(); }

  private:
    friend class ScratchFile;
    // Counts `change` more bytes (fewer, when negative) in the folder's files; any thread.
    void Count(int64_t change) const;

    std::string path_;
    int lock_ = -1;  // the locked lock file, held open until the folder goes
    int slot_ = -1;  // with the watcher of temporary files
    // What the files hold is not the folder's state: files of a const folder count too.
    mutable std::atomic<int64_t> held_{0};
    mutable std::atomic<int64_t> peak_{0};
};

// A spill file in a scratch folder, read and written at byte offsets.
class ScratchFile {
  public:
    // Creates `name` in `folder`, which must outlive it. Throws write_error when it cannot.
    ScratchFile(const ScratchFolder& folder, const std::string& name);
    // Closes and removes the file.
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Writes `size` bytes at the end, as one stretch even when several threads append at once;
    // returns the offset they start at. Throws write_error ("cannot write the scratch space: No
    // space left on device").
    int64_t Append(const void* bytes, std::size_t size);
    // Reads `size` bytes from `offset`, which with `size` must lie within what was appended.
    // Throws write_error when the system cannot read them back.
    void Read(int64_t offset, void* bytes, std::size_t size) const;
    // Gives the file's bytes back to the file system once nothing will read them again: the file
    // stays, empty, as if just made. Throws write_error when the system cannot shorten it.
    void Discard();
    // Bytes appended so far (since the last Discard).
    int64_t Size() const;
    const std::string& Path() const { return path_; }

  private:
    const ScratchFolder& folder_;
    std::string path_;
    int descriptor_ = -1;
    mutable std::mutex appending_;
    int64_t size_ = 0;  // guarded by appending_
    int slot_ = -1;
};

}  // namespace tarvel
