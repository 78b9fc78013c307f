#include "platform/restart.h"

#include <cstring>

#if defined(__linux__)
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvel {

#if defined(__linux__)

namespace {

// The new environment. Before the libraries start the allocator is not to be relied on (under a
// sanitizer it is not yet set up), so it is static.
constexpr std::size_t kStaticEntries = 4096;
char* extended[kStaticEntries];

// Whether the kernel's idea of the running file (/proc/self/exe) is the program that was asked
// to run (the auxiliary vector's file name, which a loader started by hand or an emulator sets
// to the program it runs): under such a tool they differ, or /proc/self/exe is the tool.
bool RunsItsOwnFile() {
    // The auxiliary vector holds the name's address as an integer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const char* asked = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    struct stat running {};
    struct stat program {};
    return asked && stat("/proc/self/exe", &running) == 0 && stat(asked, &program) == 0 &&
           running.st_dev == program.st_dev && running.st_ino == program.st_ino;
}

}  // namespace

void RestartWithVariable(char** argv, char** environment, char* entry) {
    if (!argv || !argv[0] || !environment) return;
    std::size_t count = 0;
    while (environment[count]) ++count;
    if (count + 2 > kStaticEntries || !RunsItsOwnFile()) return;
    std::memcpy(extended, environment, count * sizeof *environment);
    extended[count] = entry;
    extended[count + 1] = nullptr;
    execve("/proc/self/exe", argv, extended);
}

#else

void RestartWithVariable(char** /*argv*/, char** /*environment*/, char* /*entry*/) {}

#endif

}  // namespace tarvel
