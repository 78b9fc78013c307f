// The command that starts the built program from a test's forked child: the program itself, or in
// a cross build the program behind the build's emulator.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvel {

// The emulator's words (TARVEL_EMULATOR, separated by blanks); empty in a native build.
inline std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    std::istringstream in(TARVEL_EMULATOR);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The words that start the built tarvel before its arguments, for execvp.
inline std::vector<std::string> TarvelCommand() {
    std::vector<std::string> words = EmulatorWords();
    words.emplace_back(TARVEL_BINARY);
    return words;
}

// Replaces the calling process with the built tarvel; `argv` ends with a null pointer and its
// first element becomes the program's argument 0, which an emulator is told to pass on. Returns
// only when the exec fails.
inline void ExecTarvel(const char* const* argv) {
    std::vector<std::string> words = EmulatorWords();
    if (words.empty()) {
        ::execv(TARVEL_BINARY, const_cast<char* const*>(argv));
        return;
    }
    words.insert(words.end(), {"-0", argv[0], TARVEL_BINARY});
    for (const char* const* argument = argv + 1; *argument; ++argument) {
        words.emplace_back(*argument);
    }
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    ::execvp(pointers[0], pointers.data());
}

}  // namespace tarvel
