// AtomicFile on its own, as every writer uses it: through the descriptor or a stdio stream, and
// abandoned part way.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <ios>
#include <string>

#include "tests/temp_files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// exists() follows links, so a dangling link is not counted. The tests use the count to show that
// no temporary file stays beside the target.
int EntryCount(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.exists() ? 1 : 0;
    return count;
}

TEST(AtomicFile, StreamWritesAppearOnlyOnCommit) {
    TempDir dir;
    const std::string path = dir.File("out.bin");
    WriteFile(path, "old");
    {
        AtomicFile file(path);
        // If the two paths were equal, the writes below would go straight to the target and the
        // later checks would prove nothing.
        ASSERT_NE(file.WritePath(), path);
        std::fputs("new ", file.Stream());
        std::fputs("content", file.Stream());
        // Readers of the path must still see the complete old content while the new one is half
        // written.
        EXPECT_EQ(ReadFile(path), "old");
        // The test neither flushes nor closes the stream, so text still in the stdio buffer has to
        // be written out by AtomicFile itself.
        file.Commit();
    }
    EXPECT_EQ(ReadFile(path), "new content");
    EXPECT_EQ(EntryCount(dir.path()), 1);
}

TEST(AtomicFile, AbandonedFileLeavesNothing) {
    TempDir dir;
    const std::string kept = dir.File("kept.bin");
    WriteFile(kept, "old");
    const std::string fresh = dir.File("fresh.bin");
    // One path has a file to preserve and the other has none. The AtomicFile is destroyed at the
    // end of each round without a Commit, which must remove its temporary.
    for (const std::string& path : {kept, fresh}) {
        AtomicFile file(path);
        file.Write("partial", 7);
        EXPECT_TRUE(PathExists(file.WritePath()));
    }
    EXPECT_EQ(ReadFile(kept), "old");
    EXPECT_FALSE(PathExists(fresh));
    EXPECT_EQ(EntryCount(dir.path()), 1);
}

// The temporary file has the replaced file's permission bits from the start, whatever the umask,
// and keeps them in place; set-user-ID, set-group-ID and sticky bits are not carried over.
TEST(AtomicFile, TemporaryHasTheFinalPermissionBitsFromTheStart) {
    struct ModeCase {
        unsigned old;
        unsigned kept;
    };
    // The 0444 case shows that a target without any write permission can still be replaced.
    const ModeCase cases[] = {{0600, 0600},  {0640, 0640},  {0444, 0444},
                              {04751, 0751}, {02770, 0770}, {01777, 0777}};
    // With this umask a plain create would turn 0770 into 0750 and 0777 into 0755, so those cases
    // fail unless the bits are set explicitly. The umask belongs to the whole process, so the old
    // value is kept and put back at the end.
    const mode_t umask = ::umask(022);
    for (const ModeCase& c : cases) {
        TempDir dir;
        const std::string path = dir.File("out.bin");
        WriteFile(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), c.old), 0);
        AtomicFile file(path);
        struct stat status;
        ASSERT_EQ(::stat(file.WritePath().c_str(), &status), 0);
        // The mask 07777 includes the three special bits, so one carried over by mistake would
        // show.
        EXPECT_EQ(status.st_mode & 07777, c.kept) << std::oct << c.old;
        file.Write("new", 3);
        file.Commit();
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.kept) << std::oct << c.old;
        EXPECT_EQ(ReadFile(path), "new");
    }
    ::umask(077);
    {
        // A new file gets what the umask leaves, as any new file does.
        TempDir dir;
        AtomicFile file(dir.File("new.bin"));
        struct stat status;
        ASSERT_EQ(::stat(file.WritePath().c_str(), &status), 0);
        // Creation asks for 0666, and the umask 077 leaves 0600 of it.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    ::umask(umask);
}

TEST(AtomicFile, FollowsChainsOfRelativeLinks) {
    TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    WriteFile(dir.File("a/b/target"), "old");
    // A relative link is read from the folder that holds it: this one leads to a/b/target, not to
    // b/target under the top folder.
    fs::create_symlink("b/target", dir.path() / "a" / "second");
    fs::create_symlink("a/second", dir.path() / "first");
    OutputTarget chain = ResolveOutput(dir.File("first"));
    // Both sides are made canonical because the temporary folder may itself lie behind a link.
    EXPECT_EQ(fs::canonical(chain.path), fs::canonical(dir.File("a/b/target")));
    EXPECT_FALSE(chain.inPlace);
    // A dangling link names the file it would create.
    fs::create_symlink("missing", dir.path() / "dangling");
    OutputTarget dangling = ResolveOutput(dir.File("dangling"));
    // Compared as plain text, since fs::canonical throws for a path that does not exist.
    EXPECT_EQ(dangling.path, dir.File("missing"));
    EXPECT_FALSE(dangling.inPlace);
}

// Descriptor links have no name to rename over, whatever they lead to.
TEST(AtomicFile, DescriptorLinksAndDevicesAreWrittenInPlace) {
    for (const char* path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/2", "/dev/null"}) {
        OutputTarget target = ResolveOutput(path);
        EXPECT_TRUE(target.inPlace) << path;
        EXPECT_EQ(target.path, path);
        EXPECT_EQ(ReplaceObstacle(path), "") << path;
    }
}

TEST(ReplaceObstacle, NamesWhatStandsInTheWay) {
    TempDir dir;
    WriteFile(dir.File("file"), "x");
    fs::create_directory(dir.path() / "folder");
    struct Case {
        std::string path;
        std::string obstacle;
    };
    // An empty obstacle means nothing stands in the way. A trailing slash names a folder even
    // where nothing exists yet, so "new/" is refused like a real folder.
    const Case cases[] = {
        {dir.File("new.ppm"), ""},
        {dir.File("file"), ""},
        {"/dev/null", ""},
        {dir.File("folder"), "cannot create: Is a directory"},
        {dir.File("new/"), "cannot create: Is a directory"},
        {dir.File("missing/out.ppm"), "cannot create: No such file or directory"},
        {dir.File("file/out.ppm"), "cannot create: Not a directory"},
        {"", "cannot create: No such file or directory"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceObstacle(c.path), c.obstacle) << c.path;
}

}  // namespace
}  // namespace tarvel
