// One run of tarvel, from the command line to the output file.
//
// Exit statuses:
//   0  the output was written (also after a truncated raster, which is warned about)
//   1  a usage error: the nine-argument form's wrong argument count (the usage text), or in the
//      named form an unknown option, a bad file name list, an empty name or colliding outputs
//   2  the input or a parameter cannot be used: unreadable file, rejected header, unsupported
//      size, a sigma no smoothing mask can be built for
//   3  the output (file or standard output) cannot be written
//   4  not enough memory
// Every failure prints exactly one line, "tarvel: <file>: <what is wrong>", on standard error,
// and creates no output file.
#pragma once

#include <ostream>

namespace tarvel {

enum ExitStatus {
    kExitSuccess = 0,
    kExitUsage = 1,
    kExitBadInput = 2,
    kExitBadOutput = 3,
    kExitNoMemory = 4,
};

// Runs the command line `argv`: report lines go to `out`, the usage text and messages to `err`.
int RunTarvel(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tarvel
