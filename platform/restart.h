// Starting the running program again with one more environment variable, before its libraries
// start: for a variable a library reads only in its initialiser. Called from a function that runs
// before the libraries (platform/early_start.h); nothing else can add a variable in time, since
// the C library, initialised in between, resets the process's environment list to the one the
// program was started with, whose length the kernel fixed.
#pragma once

namespace tarvel {

// Replaces the process with a new start of the same program file, with the same arguments and
// `environment` (null-terminated) plus `entry` ("NAME=value"). Returns, changing nothing, where
// that cannot be done safely: not on Linux, the environment unusually long (some thousands of
// entries), or the process not started from the program's own file (run by an emulator, a
// debugging tool or the dynamic loader named on the command line), where the new start would
// leave that tool. Allocates nothing.
void RestartWithVariable(char** argv, char** environment, char* entry);

}  // namespace tarvel
