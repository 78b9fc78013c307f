// The usage text, printed on standard error when the argument count is wrong.
#pragma once

#include <string>

namespace tarvel {

// The whole text, with `program` (argument 0 as invoked) in its first line.
std::string UsageText(const char* program);

}  // namespace tarvel
