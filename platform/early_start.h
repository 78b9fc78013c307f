// Running a function before the program's shared libraries are initialised.
//
// Some libraries read the environment in their own initialisers, before main: the OpenMP runtime
// takes its team size and thread stack size from it then. A program that must see (and correct)
// those variables first registers a function here. On ELF systems it goes into the program's
// .preinit_array, which the dynamic loader runs before any library's initialiser; elsewhere it
// becomes an ordinary constructor, which still runs before main but after the libraries.
//
// Use it at namespace scope of a file of the program itself, never of a shared library (which has
// no .preinit_array). `name` names the registration; `function` is called as
// `function(argc, argv, envp)`.
#pragma once

#if defined(__ELF__) && defined(__GNUC__)
#define TARVEL_BEFORE_LIBRARIES(name, function)                                             \
    __attribute__((section(".preinit_array"), used)) static void (*const name)(int, char**, \
                                                                               char**) = function
#else
#include <unistd.h>
#define TARVEL_BEFORE_LIBRARIES(name, function) \
    __attribute__((constructor)) static void name() { function(0, nullptr, environ); }
#endif
