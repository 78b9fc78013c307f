#include "driver/wait_policy.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/restart.h"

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

char passive[] = "OMP_WAIT_POLICY=passive";

}  // namespace

void DefaultToPassiveWaiting(char** argv, char** environment) {
    if (!environment) return;
    for (char** entry = environment; *entry; ++entry) {
        if (ChoosesPolicy(*entry)) return;
    }
    RestartWithVariable(argv, environment, passive);
}

}  // namespace tarvel
