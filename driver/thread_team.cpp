#include "driver/thread_team.h"

#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "driver/wait_policy.h"
#include "engine/budget/run_budget.h"
#include "platform/printed_name.h"
#include "platform/processors.h"
#include "platform/temporary_files.h"

namespace tarvel {
namespace {

// The values found by TakeThreadEnvironment; they point into the environment's own strings.
bool environmentTaken = false;
const char* requestedThreads = nullptr;
const char* requestedStack = nullptr;
const char* stackVariable = nullptr;
bool stackHidden = false;

// The value of `entry` when it is "<name>=<value>", else null.
const char* ValueOf(const char* entry, const char* name) {
    std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) != 0 || entry[length] != '=') return nullptr;
    return entry + length + 1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; }

// A stack size as the runtime reads it: a whole number, blanks around it, then an optional unit
// B, K, M or G (either case; K when none). 0 when it is not one, or beyond 2^62 bytes.
int64_t ParseStackBytes(const char* text) {
    const char* p = text;
    while (IsBlank(*p)) ++p;
    if (*p < '0' || *p > '9') return 0;
    const int64_t kLargest = int64_t{1} << 62;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > kLargest) return 0;
    }
    while (IsBlank(*p)) ++p;
    int shift = 10;
    switch (*p) {
        case 'b':
        case 'B':
            shift = 0;
            ++p;
            break;
        case 'k':
        case 'K':
            shift = 10;
            ++p;
            break;
        case 'm':
        case 'M':
            shift = 20;
            ++p;
            break;
        case 'g':
        case 'G':
            shift = 30;
            ++p;
            break;
        default:
            break;
    }
    while (IsBlank(*p)) ++p;
    if (*p != '\0' || value > (kLargest >> shift)) return 0;
    return value << shift;
}

// A team size as the runtime reads it: a whole number with blanks around it, the first of a list
// ("4,2" gives the team of each nesting level). -1 when it is not one; anything above `cap` comes
// out above `cap` but not necessarily as written, so that no length of digits overflows.
int64_t ParseThreadCount(const char* text, int64_t cap) {
    const char* p = text;
    while (IsBlank(*p)) ++p;
    const char* digits = p;
    int64_t count = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (count <= cap) count = count * 10 + (*p - '0');
    }
    while (IsBlank(*p)) ++p;
    bool number = p > digits && (*p == '\0' || *p == ',');
    return number ? count : -1;
}

// Keeps the stack request of the two variables' values (either may be null). The runtime prefers
// OMP_STACKSIZE to GOMP_STACKSIZE, and warns about a size below the smallest stack.
void KeepStackRequest(const char* ompStack, const char* gompStack) {
    requestedStack = ompStack ? ompStack : gompStack;
    stackVariable = ompStack ? "OMP_STACKSIZE" : "GOMP_STACKSIZE";
    stackHidden = requestedStack && ParseStackBytes(requestedStack) < SmallestThreadStackBytes();
}

// Removes `entry` from the null-terminated `environment`.
void Hide(char** entry) {
    for (char** next = entry; *next; ++next) next[0] = next[1];
}

}  // namespace

void TakeThreadEnvironment(int /*argc*/, char** argv, char** environment) {
    if (!environment) return;
    DefaultToPassiveWaiting(argv, environment);
    environmentTaken = true;
    const char* ompStack = nullptr;
    const char* gompStack = nullptr;
    for (char** entry = environment; *entry; ++entry) {
        if (const char* value = ValueOf(*entry, "OMP_NUM_THREADS")) requestedThreads = value;
        if (const char* value = ValueOf(*entry, "OMP_STACKSIZE")) ompStack = value;
        if (const char* value = ValueOf(*entry, "GOMP_STACKSIZE")) gompStack = value;
    }
    KeepStackRequest(ompStack, gompStack);
    for (char** entry = environment; *entry;) {
        bool hide = ValueOf(*entry, "OMP_NUM_THREADS") ||
                    (stackHidden &&
                     (ValueOf(*entry, "OMP_STACKSIZE") || ValueOf(*entry, "GOMP_STACKSIZE")));
        if (hide) {
            Hide(entry);
        } else {
            ++entry;
        }
    }
}

// Where the program did not take the variables first (a test or fuzz target calling the driver),
// the runtime has read them already, and tarvel reads them as they stand.
const char* RequestedThreadCount() {
    return environmentTaken ? requestedThreads : std::getenv("OMP_NUM_THREADS");
}

ThreadTeam ChooseThreadTeam(const char* source, const char* text) {
    ThreadTeam team;
    int processors = AvailableProcessorCount();
    team.threads = processors;
    std::string fallback =
        ": using " + std::to_string(processors) + (processors == 1 ? " thread" : " threads");
    if (text) {
        int64_t count = ParseThreadCount(text, processors);
        if (count < 0) {
            team.warnings.push_back(std::string("tarvel: warning: ") + source + " \"" + text +
                                    "\" is not a whole number" + fallback);
        } else if (count > processors) {
            team.warnings.push_back(std::string("tarvel: warning: ") + source + " " + text +
                                    " is more than the " + std::to_string(processors) +
                                    " processors available" + fallback);
        } else if (count > 0) {
            team.threads = static_cast<int>(count);
        }
    }
    if (!environmentTaken)
        KeepStackRequest(std::getenv("OMP_STACKSIZE"), std::getenv("GOMP_STACKSIZE"));
    team.stackBytes = DefaultThreadStackBytes();
    if (requestedStack && !stackHidden) {
        team.stackBytes = ParseStackBytes(requestedStack);
    } else if (requestedStack) {
        team.warnings.push_back(std::string("tarvel: warning: ") + stackVariable + " \"" +
                                requestedStack + "\" is not a usable stack size: threads get " +
                                "the default of " + MebibyteText(team.stackBytes) + " MiB");
    }
    return team;
}

int FitThreadTeam(const ThreadTeam& team, int64_t runBytes, int64_t available,
                  const std::string& input, std::vector<std::string>* warnings) {
    int threads = ThreadsThatFit(team.threads, team.stackBytes, runBytes, available);
    if (threads == 0) return 0;
    auto reduced = [&](const std::string& why, int to) {
        warnings->push_back("tarvel: warning: " + PrintedName(input) + ": " + why + ": using " +
                            std::to_string(to) + (to == 1 ? " thread" : " threads"));
    };
    if (threads < team.threads) {
        reduced("the run's " + MebibyteText(runBytes) +
                    " MiB of working memory and the stacks of " + std::to_string(team.threads) +
                    " threads (" + MebibyteText(team.stackBytes) + " MiB each) do not fit the " +
                    MebibyteText(available) + " MiB available",
                threads);
    }
    int started = ThreadsThatStart(threads, team.stackBytes);
    if (started < threads) {
        reduced("only " + std::to_string(started) + " of " + std::to_string(threads) +
                    " threads could be started",
                started);
    }
    return started;
}

void StartThreadTeam(int threads) { omp_set_num_threads(threads); }

void CreateThreadTeam(int threads) {
    StartThreadTeam(threads);
    // An empty parallel region makes the runtime start the team now and keep it for the run.
#pragma omp parallel
    {}
}

namespace {

std::atomic<bool> runGuarded{false};

void EndGuardedRun() {
    if (!runGuarded.load()) return;
    RemoveRegisteredTemporaries();
    const char kLine[] =
        "tarvel: the OpenMP runtime could not start its threads; try OMP_NUM_THREADS=1\n";
    ssize_t written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
    static_cast<void>(written);
    _exit(4);
}

}  // namespace

void GuardRuntimeExit() {
    static const bool registered = std::atexit(EndGuardedRun) == 0;
    runGuarded.store(registered);
}

void EndRuntimeExitGuard() { runGuarded.store(false); }

}  // namespace tarvel
