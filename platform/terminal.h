// Whether a stream is a terminal, for output meant only for a person watching.
#pragma once

#include <cstdio>

namespace tarvel {

// True when `stream` writes to a terminal; false where the system cannot tell.
bool IsTerminal(std::FILE* stream);

}  // namespace tarvel
