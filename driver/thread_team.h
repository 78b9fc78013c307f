// How many threads a run uses, and with what stacks.
//
// The OpenMP runtime reads OMP_NUM_THREADS and OMP_STACKSIZE (or GOMP_STACKSIZE) in its
// initialiser, before main, and some values knock it over: a team of 65536 threads overflows the
// stack it starts them from, a stack of 100 GiB makes thread creation fail, which it reports with
// a line of its own and status 1, and values it cannot parse get a line of its own too.
// TakeThreadEnvironment therefore runs before the runtime's initialiser (see
// platform/early_start.h): it keeps those values for tarvel and hides from the runtime the team
// size always, the stack size when it is unusable. tarvel then decides the team itself
// (ChooseThreadTeam, then ThreadsThatFit in the memory budget) and sets it with StartThreadTeam
// before the first parallel loop. Output bytes never depend on the team size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

// Called before the program's libraries start, with the environment: keeps the thread variables
// and hides them from the OpenMP runtime as described above, and makes its idle threads wait
// passively unless the user chose otherwise (driver/wait_policy.h). Allocates nothing.
void TakeThreadEnvironment(int argc, char** argv, char** environment);

// OMP_NUM_THREADS as the program was started with it, or null.
const char* RequestedThreadCount();

struct ThreadTeam {
    int threads = 1;
    int64_t stackBytes = 0;  // of each thread the runtime starts besides the main one
    // "tarvel: warning: ..." lines for a request that was reduced or could not be used.
    std::vector<std::string> warnings;
};

// The team for a request `text` (null when none was made) given by `source` ("OMP_NUM_THREADS",
// "--threads"): a whole number up to the processors available, 0 for all of them, more reduced
// to them and anything else ("abc") replaced by them, each change with a warning. The stack is the
// one OMP_STACKSIZE asked for, else the system's default.
ThreadTeam ChooseThreadTeam(const char* source, const char* text);

// The team that can really run, once the run's size is known: `team` reduced to the stacks that
// fit besides `runBytes` into `available` bytes (-1: unknown), then to the threads the system
// lets start (a process limit, `ulimit -u`); 0 when even the main thread alone does not fit.
// Each reduction adds a warning line naming `input` to `warnings`.
int FitThreadTeam(const ThreadTeam& team, int64_t runBytes, int64_t available,
                  const std::string& input, std::vector<std::string>* warnings);

// Gives the OpenMP runtime its team size; call before the first parallel loop.
void StartThreadTeam(int threads);

// Gives the runtime its team size and has it start the threads at once: called right after
// FitThreadTeam found that they start, before the run's arrays take the room their stacks need.
// Otherwise the runtime would start them at the first parallel loop, and where the room has gone
// by then (an address-space limit) it would end the process with a message of its own.
void CreateThreadTeam(int threads);

// While a run is guarded, an exit of the process (the OpenMP runtime ends it with status 1 when
// it cannot start a thread after all, past every check above) is turned into status 4 with a
// "tarvel:" line, and the temporary files of outputs are removed.
void GuardRuntimeExit();
void EndRuntimeExitGuard();

}  // namespace tarvel
