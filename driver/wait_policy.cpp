#include "driver/wait_policy.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace tarvel {
namespace {

// Whether `entry` is "<name>=..." for one of the variables a user chooses the policy with.
bool ChoosesPolicy(const char* entry) {
    const auto names = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"};
    return std::any_of(names.begin(), names.end(), [entry](const char* name) {
        const std::size_t length = std::strlen(name);
        return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
    });
}

// The new environment: the old entries and the added one. Before the libraries start the
// allocator is not to be relied on (under a sanitizer it is not yet set up), so it is static.
constexpr std::size_t kStaticEntries = 4096;
char* extended[kStaticEntries];
char passive[] = "OMP_WAIT_POLICY=passive";

}  // namespace

void DefaultToPassiveWaiting(char** argv, char** environment) {
    if (!argv || !argv[0] || !environment) return;
    std::size_t count = 0;
    for (; environment[count]; ++count) {
        if (ChoosesPolicy(environment[count])) return;
    }
    if (count + 2 > kStaticEntries) return;
    std::memcpy(extended, environment, count * sizeof *environment);
    extended[count] = passive;
    extended[count + 1] = nullptr;
    execve("/proc/self/exe", argv, extended);
}

}  // namespace tarvel
