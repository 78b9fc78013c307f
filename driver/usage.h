// The usage texts, printed on standard error when the arguments are in neither form.
#pragma once

#include <string>

namespace tarvel {

// The whole text, with `program` (argument 0 as invoked) in its first line.
std::string UsageText(const char* program);

// The named form's short usage, printed after a line that says what was wrong with the names.
std::string NamedUsageText();

}  // namespace tarvel
