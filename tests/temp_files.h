// Small files for tests: a private folder that is removed with everything in it, and whole-file
// reads and writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvel {

// A fresh folder per test, removed afterwards with everything in it, even where a test took its
// write permission.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of `name` inside the folder.
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes `write` puts on a stream opened on a new file at `path`; the file is closed however
// `write` ends, and its exception goes on.
template <typename Write>
std::string WrittenThroughFile(const std::string& path, Write write) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr) << path;
    if (out == nullptr) return "";
    try {
        write(out);
    } catch (...) {
        std::fclose(out);
        throw;
    }
    std::fclose(out);
    return ReadFile(path);
}

inline bool PathExists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// The ways an input file is changed under a run that reads it.
enum class FileChange { kZeroedInPlace, kTruncated, kReplacedByRename };

inline const char* FileChangeName(FileChange change) {
    switch (change) {
        case FileChange::kZeroedInPlace:
            return "zeroed in place";
        case FileChange::kTruncated:
            return "truncated";
        default:
            return "replaced by rename";
    }
}

// Dates the file at `path` back a day, so that a change made within the clock tick of its
// writing still shows in its modification time, as a change between a run's passes would.
inline void DateBack(const std::string& path) {
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
    struct timespec times[2] = {status.st_mtim, status.st_mtim};
    times[0].tv_sec -= 86400;
    times[1].tv_sec -= 86400;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Changes the file at `path`: its second half zeroed (the same size), cut to half its size, or
// replaced by a file of the same size whose second half is zero, renamed over it.
inline void ChangeFile(const std::string& path, FileChange change) {
    std::string bytes = ReadFile(path);
    const std::size_t half = bytes.size() / 2;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end(), '\0');
    if (change == FileChange::kTruncated) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(half)), 0) << path;
    } else if (change == FileChange::kZeroedInPlace) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(half));
        out.write(bytes.data() + half, static_cast<std::streamsize>(bytes.size() - half));
        ASSERT_TRUE(out.good()) << path;
    } else {
        WriteFile(path + ".new", bytes);
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0) << path;
    }
}

}  // namespace tarvel
