// Whether the files a run reads and writes lead to one file or one open stream, checked before
// anything is read or written.
#pragma once

#include <string>
#include <vector>

namespace tarvel {

// A file a run reads or writes, with the words a message names it by ("--labels", "OUTPUT").
// An empty path is a file not asked for and takes part in no comparison.
struct NamedPath {
    const char* role;
    std::string path;
};

// The files of one run and what may meet among them.
struct RunFiles {
    NamedPath input;
    // The picture first, then the other outputs.
    std::vector<NamedPath> outputs;
    // "-" names standard input as the input and standard output as an output (the command
    // line); elsewhere it is a file of that name.
    bool dashIsStandardStream = false;
    // The picture may replace the input (written to a temporary file, renamed over it once
    // complete); the others never may. `inPlaceOption` names what allows it in the refusal.
    bool inPlace = false;
    const char* inPlaceOption = "";
};

// The line (without "tarvel: ") that refuses a run whose outputs would meet each other or the
// input, or "". Two names meet when they lead, links followed, to one existing file (same device
// and inode, which also catches hard links and a folder bind-mounted elsewhere), or neither
// exists yet and both lead to one path. Standard input and output are compared by what they are
// (fstat of descriptors 0 and 1), as are the descriptor links /dev/stdout, /dev/fd/1 and
// /proc/self/fd/1, so that an output cannot replace the input it is read from nor two outputs
// write one pipe or file. A character device (/dev/null, a terminal) meets nothing: writing it
// twice replaces nothing.
std::string CollisionProblem(const RunFiles& files);

}  // namespace tarvel
