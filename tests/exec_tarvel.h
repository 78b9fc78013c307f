// Starting the built program from a test's forked child.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvel {

// Replaces the calling process with the built tarvel; `argv` ends with a null pointer and its
// first element becomes the program's argument 0. In a cross build the program runs under the
// build's emulator (TARVEL_EMULATOR, its words separated by blanks), which is told to pass that
// argument 0 on. Returns only when the exec fails.
inline void ExecTarvel(const char* const* argv) {
    const char* emulator = TARVEL_EMULATOR;
    if (*emulator == '\0') {
        ::execv(TARVEL_BINARY, const_cast<char* const*>(argv));
        return;
    }
    std::vector<std::string> words;
    std::istringstream in(emulator);
    for (std::string word; in >> word;) words.push_back(word);
    words.insert(words.end(), {"-0", argv[0], TARVEL_BINARY});
    for (const char* const* argument = argv + 1; *argument; ++argument)
        words.emplace_back(*argument);
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    ::execvp(pointers[0], pointers.data());
}

}  // namespace tarvel
