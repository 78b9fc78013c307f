// The named form's file names, checked before anything is read or written, through the real
// program: outputs that are one file (by name, through a symbolic or a hard link, through a linked
// folder, through the links to standard output) or that are the input (also on standard input),
// and empty names. Every row checks the exit status, the one line on
// standard error and every file of the folder afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/codec_support.h"
#include "tests/program_run.h"
#include "tests/temp_files.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// Every file of `folder` and below, by its path relative to `folder`, with its content; a link
// is listed as "-> target".
std::map<std::string, std::string> FolderState(const fs::path& folder) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) {
            state[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            state[name] = ReadFile(entry.path().string());
        }
    }
    return state;
}

const std::string kOldPicture = "the previous picture\n";

struct NamesCase {
    const char* name;
    // The arguments after --quiet; "{d}/" stands for the folder, which holds photo.png (the
    // rose), old.ppm (an earlier result), twin.pgm (a hard link to photo.png), link.json (a
    // symbolic link to old.ppm) and here (a symbolic link to the folder itself).
    std::vector<std::string> arguments;
    int status;
    const char* line;  // the one line on standard error, "{d}/" standing for the folder
    // The files a successful run adds or replaces; after a refusal nothing in the folder changes.
    std::vector<std::string> written;
    // The file standard input reads, "{d}/" standing for the folder; null: none.
    const char* standardInput = nullptr;
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

std::string InFolder(std::string text, const std::string& folder) {
    const std::string key = "{d}/";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), folder + "/");
        at += folder.size() + 1;
    }
    return text;
}

class FileNames : public testing::TestWithParam<NamesCase> {};

TEST_P(FileNames, AreRefusedBeforeAnythingIsReadOrWritten) {
    const NamesCase& c = GetParam();
    TempDir logs;
    TempDir scratch;
    const fs::path& folder = scratch.path();
    WriteFile(scratch.File("photo.png"), FixtureFile("rose.png"));
    WriteFile(scratch.File("old.ppm"), kOldPicture);
    fs::create_hard_link(folder / "photo.png", folder / "twin.pgm");
    fs::create_symlink("old.ppm", folder / "link.json");
    fs::create_symlink(".", folder / "here");
    const std::map<std::string, std::string> before = FolderState(folder);
    std::vector<std::string> arguments = {"--quiet"};
    for (const std::string& argument : c.arguments) {
        arguments.push_back(InFolder(argument, folder.string()));
    }

    ProgramSetup setup;
    const std::string input = c.standardInput ? InFolder(c.standardInput, folder.string()) : "";
    if (!input.empty()) {
        setup.beforeExec = [&input] {
            const int in = ::open(input.c_str(), O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0) ::_exit(127);
        };
    }

    ProgramRun run = RunTarvelProgram(arguments, logs.path(), setup);

    ASSERT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err,
              *c.line == '\0' ? "" : "tarvel: " + InFolder(c.line, folder.string()) + "\n");
    EXPECT_EQ(run.out, "");
    std::map<std::string, std::string> after = FolderState(folder);
    std::map<std::string, std::string> unchanged = before;
    for (const std::string& name : c.written) {
        ASSERT_EQ(after.count(name), 1u) << name << " was not written";
        EXPECT_FALSE(after[name].empty()) << name;
        EXPECT_TRUE(before.count(name) == 0 || after[name] != before.at(name))
            << name << " was not replaced";
        after.erase(name);
        unchanged.erase(name);
    }
    for (const auto& [name, content] : unchanged) {
        EXPECT_TRUE(after.count(name) == 1 && after[name] == content) << name << " changed";
    }
    for (const auto& entry : after) {
        EXPECT_EQ(unchanged.count(entry.first), 1u) << "a stray " << entry.first;
    }
}

const NamesCase kNamesCases[] = {
    {"LabelsAreTheInput",
     {"--labels", "{d}/photo.png", "{d}/photo.png", "{d}/out.ppm"},
     1,
     "--labels {d}/photo.png and INPUT {d}/photo.png are the same file: the output would replace "
     "the input",
     {}},
    {"StatisticsAreTheInput",
     {"--stats", "{d}/photo.png", "{d}/photo.png", "{d}/out.ppm"},
     1,
     "--stats {d}/photo.png and INPUT {d}/photo.png are the same file: the output would replace "
     "the input",
     {}},
    {"LabelsAreThePicture",
     {"--labels", "{d}/old.ppm", "{d}/photo.png", "{d}/old.ppm"},
     1,
     "--labels {d}/old.ppm and OUTPUT {d}/old.ppm are the same file: one output would replace the "
     "other",
     {}},
    {"StatisticsAreTheLabelsBothNew",
     {"--labels", "{d}/new.npy", "--stats", "{d}/./new.npy", "{d}/photo.png", "{d}/out.ppm"},
     1,
     "--stats {d}/./new.npy and --labels {d}/new.npy are the same file: one output would replace "
     "the other",
     {}},
    {"StatisticsThroughASymlinkToThePicture",
     {"--stats", "{d}/link.json", "{d}/photo.png", "{d}/old.ppm"},
     1,
     "--stats {d}/link.json and OUTPUT {d}/old.ppm are the same file: one output would replace "
     "the other",
     {}},
    {"LabelsThroughAHardLinkToTheInput",
     {"--labels", "{d}/twin.pgm", "{d}/photo.png", "{d}/out.ppm"},
     1,
     "--labels {d}/twin.pgm and INPUT {d}/photo.png are the same file: the output would replace "
     "the input",
     {}},
    {"NewFileThroughALinkedFolder",
     {"--labels", "{d}/here/new.png", "{d}/photo.png", "{d}/new.png"},
     1,
     "--labels {d}/here/new.png and OUTPUT {d}/new.png are the same file: one output would "
     "replace the other",
     {}},
    {"EmptyLabels",
     {"--labels", "", "{d}/photo.png", "{d}/out.ppm"},
     1,
     "--labels needs a file name, not an empty one; see tarvel --help",
     {}},
    {"EmptyLabelsAfterEquals",
     {"--labels=", "{d}/photo.png", "{d}/out.ppm"},
     1,
     "--labels needs a file name, not an empty one; see tarvel --help",
     {}},
    {"EmptyStatistics",
     {"--stats", "", "{d}/photo.png", "{d}/out.ppm"},
     1,
     "--stats needs a file name, not an empty one; see tarvel --help",
     {}},
    {"EmptyOutput",
     {"{d}/photo.png", ""},
     1,
     "OUTPUT needs a file name, not an empty one; see tarvel --help",
     {}},
    {"EmptyInput",
     {"", "{d}/out.ppm"},
     1,
     "INPUT needs a file name, not an empty one; see tarvel --help",
     {}},
    {"PictureIsTheInput",
     {"{d}/photo.png", "{d}/photo.png"},
     1,
     "OUTPUT {d}/photo.png and INPUT {d}/photo.png are the same file: the output would replace "
     "the input; --in-place allows it",
     {}},
    {"PictureThroughAHardLinkToTheInput",
     {"{d}/photo.png", "{d}/twin.pgm"},
     1,
     "OUTPUT {d}/twin.pgm and INPUT {d}/photo.png are the same file: the output would replace "
     "the input; --in-place allows it",
     {}},
    {"InputThroughASymlinkToThePicture",
     {"{d}/link.json", "{d}/old.ppm"},
     1,
     "OUTPUT {d}/old.ppm and INPUT {d}/link.json are the same file: the output would replace "
     "the input; --in-place allows it",
     {}},
    // Standard input is compared by what it reads.
    {"StatisticsAreTheStandardInput",
     {"--stats", "{d}/photo.png", "-", "{d}/out.png"},
     1,
     "--stats {d}/photo.png and INPUT - are the same file: the output would replace the input",
     {},
     "{d}/photo.png"},
    {"LabelsThroughAHardLinkToTheStandardInput",
     {"--labels", "{d}/twin.pgm", "-", "{d}/out.png"},
     1,
     "--labels {d}/twin.pgm and INPUT - are the same file: the output would replace the input",
     {},
     "{d}/photo.png"},
    {"PictureIsTheStandardInput",
     {"-", "{d}/photo.png"},
     1,
     "OUTPUT {d}/photo.png and INPUT - are the same file: the output would replace the input; "
     "--in-place allows it",
     {},
     "{d}/photo.png"},
    // Standard output (a file here) is compared with the descriptor links that lead to it.
    {"StatisticsOnStandardOutputBesideThePicture",
     {"--stats", "/dev/stdout", "{d}/photo.png", "-"},
     1,
     "--stats /dev/stdout and OUTPUT - are the same file: one output would replace the other",
     {}},
    {"LabelsOnDescriptorOneBesideThePicture",
     {"--labels", "/dev/fd/1", "{d}/photo.png", "-"},
     1,
     "--labels /dev/fd/1 and OUTPUT - are the same file: one output would replace the other",
     {}},
    {"StatisticsOnTwoLinksToStandardOutput",
     {"--stats", "/proc/self/fd/1", "{d}/photo.png", "/dev/stdout"},
     1,
     "--stats /proc/self/fd/1 and OUTPUT /dev/stdout are the same file: one output would "
     "replace the other",
     {}},
    // What stays allowed: the picture replacing the input once complete when asked, and outputs
    // that are different files, even beside links to others.
    {"PictureReplacesTheInputInPlace",
     {"--in-place", "{d}/photo.png", "{d}/photo.png"},
     0,
     "",
     {"photo.png"}},
    {"PictureReplacesTheStandardInputInPlace",
     {"--in-place", "-", "{d}/photo.png"},
     0,
     "",
     {"photo.png"},
     "{d}/photo.png"},
    {"EveryOutputItsOwnFile",
     {"--labels", "{d}/labels.png", "--stats", "{d}/here/stats.json", "{d}/photo.png",
      "{d}/old.ppm"},
     0,
     "",
     {"labels.png", "stats.json", "old.ppm"}},
    {"DiscardedTwice", {"--stats", "/dev/null", "{d}/photo.png", "/dev/null"}, 0, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Runs, FileNames, testing::ValuesIn(kNamesCases),
                         [](const testing::TestParamInfo<NamesCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarvel
