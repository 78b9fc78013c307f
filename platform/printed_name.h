// File names as messages print them.
//
// A name may hold any byte but "/" and NUL, and a message is one line on a terminal: a newline,
// a carriage return or an escape sequence in a name would break the line, rewrite it or drive the
// terminal. Every message that names a file prints it through PrintedName, which writes the
// control bytes as C escapes: "\t", "\n" and "\r", every other byte below 0x20 and 0x7f as a
// backslash and three octal digits ("\033" for the escape character, "\007" for the bell), and a
// backslash itself as "\\", so that the printed name reads back as exactly one name. Every other
// byte, UTF-8 included, is printed as it is.
#pragma once

#include <string>

namespace tarvel {

std::string PrintedName(const std::string& name);

}  // namespace tarvel
