// A run of the named command-line form (driver/options.h), from its argument list to its outputs.
#pragma once

#include <ostream>

namespace tarvel {

// Runs the named-form argument list `argv`. Stage lines go to `out`, or to `err` when standard
// output carries the picture or the statistics; messages go to `err`. Returns the exit status
// (driver/run.h).
int RunNamedForm(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tarvel
