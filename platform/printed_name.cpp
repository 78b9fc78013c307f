/*
 * PrintedName copies the name byte by byte, replacing backslashes and control bytes.
 */
#include "platform/printed_name.h"

namespace tarvel {

std::string PrintedName(const std::string& name) {
    std::string printed;
    printed.reserve(name.size());
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte would be negative and pass the `< 0x20` test below;
        // unsigned it is 0x80 or more.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            printed += "\\\\";
        } else if (byte == '\t') {
            printed += "\\t";
        } else if (byte == '\n') {
            printed += "\\n";
        } else if (byte == '\r') {
            printed += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            printed += '\\';
            // 0x1b gives the digits 0, 3, 3; 0x7f gives 1, 7, 7.
            printed += static_cast<char>('0' + (byte >> 6));
            printed += static_cast<char>('0' + ((byte >> 3) & 7));
            printed += static_cast<char>('0' + (byte & 7));
        } else {
            printed += c;
        }
    }
    return printed;
}

}  // namespace tarvel
