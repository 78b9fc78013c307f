// Whether two names that a run writes, or reads and writes, lead to one file.
#pragma once

#include <string>

namespace tarvel {

// True when writing `a` through AtomicFile and writing (or reading) `b` meet in one file: both
// exist and are the same file once symbolic links are followed (same device and inode, which
// also catches hard links), or neither exists and both lead, links followed and "." and ".."
// resolved, to one path. A name that AtomicFile writes in place (a device, a pipe, the
// descriptor links of /dev/stdout) is never the same file as another: nothing is replaced there.
bool ReplacesSameFile(const std::string& a, const std::string& b);

}  // namespace tarvel
