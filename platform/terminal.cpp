/*
 * Asks isatty about the stream's descriptor on Unix and Apple systems; other builds answer false.
 */
#include "platform/terminal.h"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace tarvel {

bool IsTerminal(std::FILE* stream) {
#if defined(__unix__) || defined(__APPLE__)
    return isatty(fileno(stream)) == 1;
#else
    static_cast<void>(stream);
    return false;
#endif
}

}  // namespace tarvel
