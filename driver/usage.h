// The usage texts, printed on standard error when the arguments are in neither form or missing.
#pragma once

#include <string>

namespace tarvel {

// The whole text, with `program` (argument 0 as invoked) in its first line.
std::string UsageText(const char* program);

// What the named form does, in one line: the second line of the no-argument text and of --help.
constexpr char kNamedSummary[] =
    "Segments the image INPUT into regions and writes OUTPUT, a picture of them.";

// The named form's short usage, printed after a line that says what was wrong with the names.
std::string NamedUsageText();

// Printed when tarvel is started with no arguments: the named form's synopsis and where to read
// more.
std::string NoArgumentsText();

}  // namespace tarvel
