#include "platform/scratch_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/signals.h"
#include "platform/atomic_file.h"
#include "platform/temporary_files.h"
#include "temp_files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

bool FolderIsEmpty(const fs::path& folder) { return fs::is_empty(folder); }

// Masks off the file type and the set-id and sticky bits, so a private folder compares equal to
// plain 0700. A failed stat gives -1, which no masked mode can equal.
int ModeOf(const std::string& path) {
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 0777);
}

// The folder and its files are private to the run and gone once it ends, also when it ends by an
// exception.
TEST(ScratchFolder, IsPrivateAndLeavesNothingBehind) {
    TempDir dir;
    // The paths are declared outside the throwing block so that they can still be checked after
    // unwinding has destroyed the folder and file. Append returns the offset where its bytes
    // begin: 3 bytes land at 0, so the next 8, terminator included, land at 3 and read back as a C
    // string.
    std::string folderPath;
    std::string filePath;
    EXPECT_THROW(
        {
            ScratchFolder folder(dir.path().string());
            ScratchFile file(folder, "edges");
            folderPath = folder.Path();
            filePath = file.Path();
            EXPECT_EQ(fs::path(folderPath).parent_path(), dir.path());
            EXPECT_EQ(fs::path(folderPath).filename().string().rfind("tarvel-", 0), 0U);
            EXPECT_EQ(ModeOf(folderPath), 0700);
            EXPECT_EQ(ModeOf(filePath), 0600);
            const char bytes[] = "spilled";
            EXPECT_EQ(file.Append(bytes, 3), 0);
            EXPECT_EQ(file.Append(bytes, sizeof bytes), 3);
            char back[sizeof bytes] = {};
            file.Read(3, back, sizeof back);
            EXPECT_STREQ(back, bytes);
            throw std::runtime_error("the run fails");
        },
        std::runtime_error);
    EXPECT_FALSE(fs::exists(filePath));
    EXPECT_FALSE(fs::exists(folderPath));
    EXPECT_TRUE(FolderIsEmpty(dir.path()));
}

// A discarded file gives its bytes back at once and is written from its start again, while the
// other files keep theirs.
TEST(ScratchFolder, ADiscardedFileIsEmptyOnDiskAndFillsAgainFromItsStart) {
    TempDir dir;
    ScratchFolder folder(dir.path().string());
    ScratchFile done(folder, "done");
    ScratchFile kept(folder, "kept");
    const std::vector<char> bytes(1 << 16, 'x');
    done.Append(bytes.data(), bytes.size());
    kept.Append(bytes.data(), bytes.size());
    done.Discard();
    EXPECT_EQ(done.Size(), 0);
    EXPECT_EQ(fs::file_size(done.Path()), 0U);
    EXPECT_EQ(fs::file_size(kept.Path()), bytes.size());
    const char again[] = "again";
    EXPECT_EQ(done.Append(again, sizeof again), 0);
    char back[sizeof again] = {};
    done.Read(0, back, sizeof back);
    EXPECT_STREQ(back, again);
    EXPECT_EQ(fs::file_size(done.Path()), sizeof again);
}

// The folder counts the bytes its files hold, appended from several threads at once, and the most
// they held at once; a discarded file and a removed one give theirs back.
TEST(ScratchFolder, CountsWhatItsFilesHoldAndTheMostAtOnce) {
    TempDir dir;
    ScratchFolder folder(dir.path().string());
    const std::vector<char> bytes(1000, 'x');
    {
        ScratchFile edges(folder, "edges");
        ScratchFile codes(folder, "codes");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) edges.Append(bytes.data(), bytes.size());
            });
        }
        for (std::thread& thread : threads) thread.join();
        codes.Append(bytes.data(), 300);
        EXPECT_EQ(folder.HeldBytes(), 200300);
        edges.Discard();
        codes.Append(bytes.data(), 500);
        EXPECT_EQ(folder.HeldBytes(), 800);
        EXPECT_EQ(folder.PeakBytes(), 200300);
        ScratchFile more(folder, "more");
        more.Append(bytes.data(), bytes.size());
        EXPECT_EQ(folder.HeldBytes(), edges.Size() + codes.Size() + more.Size());
    }
    EXPECT_EQ(folder.HeldBytes(), 0);
    EXPECT_EQ(folder.PeakBytes(), 200300);
}

TEST(ScratchFolder, AParentThatCannotHoldItIsRefusedWithTheReason) {
    TempDir dir;
    WriteFile(dir.File("plain"), "x");
    // Each reason is checked twice, as the string ScratchObstacle returns and as the text of the
    // write_error thrown by the constructor, so the two must stay identical. A usable parent gives
    // an empty string.
    const struct {
        std::string parent;
        std::string reason;
    } cases[] = {
        {dir.File("missing"), "cannot create the scratch folder: No such file or directory"},
        {dir.File("plain"), "cannot create the scratch folder: Not a directory"},
        {"", "cannot create the scratch folder: No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScratchObstacle(c.parent), c.reason) << c.parent;
        try {
            ScratchFolder folder(c.parent);
            ADD_FAILURE() << "made a scratch folder in " << c.parent;
        } catch (const write_error& error) {
            EXPECT_EQ(error.what(), c.reason) << c.parent;
        }
    }
    EXPECT_EQ(ScratchObstacle(dir.path().string()), "");
}

TEST(ScratchFolder, FreeSpaceIsKnownForAFolderAndNotForAMissingOne) {
    TempDir dir;
    EXPECT_GT(FreeSpaceBytes(dir.path().string()), 0);
    EXPECT_EQ(FreeSpaceBytes(dir.File("missing")), -1);
}

TEST(ScratchFolder, TheDefaultParentIsTmpdirThenTmp) {
    const char* saved = std::getenv("TMPDIR");
    // Copied, because the string getenv returns may change once setenv or unsetenv runs. The
    // optional keeps an unset variable apart from an empty one when it is restored.
    const std::optional<std::string> kept =
        saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        const char* tmpdir;  // null: unset
        const char* parent;
    } cases[] = {{"/var/scratch", "/var/scratch"}, {"", "/tmp"}, {nullptr, "/tmp"}};
    for (const auto& c : cases) {
        if (c.tmpdir != nullptr) {
            ::setenv("TMPDIR", c.tmpdir, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        EXPECT_EQ(DefaultScratchParent(), c.parent);
    }
    if (kept) {
        ::setenv("TMPDIR", kept->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A scratch space that fills up fails the write with the system's reason, and the folder still
// goes away whole. It needs a file system small enough to fill: a tmpfs of 64 KiB, which only a
// privileged run can mount.
TEST(ScratchFolder, AFullScratchSpaceFailsTheWriteAndLeavesNothing) {
    TempDir dir;
    const std::string mountPoint = dir.File("small");
    fs::create_directory(mountPoint);
    if (::mount("tarvel-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    // Created only once the mount has succeeded, and declared after `dir` so that it unmounts
    // before `dir` is destroyed.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{mountPoint};
    std::string message;
    {
        // The inner block destroys the file and folder while the tmpfs is still mounted, so the
        // emptiness check below looks at the tmpfs itself and not at the directory under it.
        ScratchFolder folder(mountPoint);
        ScratchFile file(folder, "edges");
        const std::vector<char> block(16384, 'x');
        try {
            // Asks for 64 blocks of 16 KiB, 1 MiB in all, where at most four fit in 64 KiB, so a
            // write must fail well before the loop ends.
            for (int i = 0; i < 64; ++i) file.Append(block.data(), block.size());
        } catch (const write_error& error) {
            message = error.what();
        }
    }
    EXPECT_EQ(message, "cannot write the scratch space: No space left on device");
    EXPECT_TRUE(FolderIsEmpty(mountPoint));
}

// A run ended by a signal removes its scratch folder with the spill files in it, and ends with
// 128 + the signal's number.
// The scratch folder of a run killed outright is removed by the next run in that parent, once the
// killed run's process is gone; one whose run goes on (here a child that holds its folder, and a
// folder of this process) is left, as are folders without a lock file and folders of other names.
TEST(ScratchFolder, ANewRunRemovesTheFoldersOfRunsThatAreGone) {
    TempDir dir;
    const std::string parent = dir.path().string();
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ScratchFolder folder(parent);
        ScratchFile spill(folder, "edges");
        spill.Append("abc", 3);
        char go = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(release[0], &go, 1) < 0) ::_exit(1);
        ::_exit(0);  // released: ends without removing its folder, as SIGKILL would
    }
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    std::vector<fs::path> childFolders;
    for (const auto& entry : fs::directory_iterator(dir.path())) childFolders.push_back(entry);
    ASSERT_EQ(childFolders.size(), 1U);
    const fs::path childFolder = childFolders[0];
    // Look-alikes that are no stale scratch: no lock file, another name.
    fs::create_directory(dir.path() / "tarvel-nolock");
    fs::create_directory(dir.path() / "tarvel-other-name");
    WriteFile((dir.path() / "tarvel-other-name" / ".lock").string(), "");

    {
        ScratchFolder live(parent);
        EXPECT_EQ(RemoveStaleScratchFolders(parent), 0);
        EXPECT_TRUE(fs::exists(childFolder / "edges")) << "the live child's folder was removed";
        EXPECT_TRUE(fs::exists(live.Path())) << "this run's own folder was removed";

        ASSERT_EQ(::write(release[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(fs::exists(childFolder / "edges")) << "the child removed its folder";

        ScratchFolder next(parent);
        EXPECT_FALSE(fs::exists(childFolder)) << "the gone run's folder is still there";
        EXPECT_TRUE(fs::exists(live.Path()));
        EXPECT_EQ(RemoveStaleScratchFolders(parent), 0);
    }
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"tarvel-nolock", "tarvel-other-name"}));
}

// A run ended by a signal removes its scratch folder with the spill files in it, and ends with
// 128 + the signal's number.
TEST(ScratchFolder, ASignalRemovesTheFolderAndItsFiles) {
    TempDir dir;
    for (int ending : {SIGTERM, SIGINT, SIGHUP}) {
        // The child takes the signal, so the test process survives to inspect the directory and
        // the exit status: 143 for SIGTERM, 130 for SIGINT and 129 for SIGHUP.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RegisterTemporaryFiles();
            InstallSignalHandlers();
            ScratchFolder folder(dir.path().string());
            ScratchFile edges(folder, "edges");
            ScratchFile regions(folder, "regions");
            edges.Append("abc", 3);
            ::raise(ending);
            ::_exit(1);  // not reached: the handler ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WIFEXITED holds only for a process that exited by itself, so a child killed by the
        // signal's default action fails here.
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << ending;
        EXPECT_EQ(WEXITSTATUS(status), 128 + ending);
        EXPECT_TRUE(FolderIsEmpty(dir.path())) << "signal " << ending;
    }
}

}  // namespace
}  // namespace tarvel
