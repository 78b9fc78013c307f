// What the machine gives a team of threads: processors and thread stacks.
#pragma once

#include <cstdint>

namespace tarvel {

// Processors this process may run on (its affinity mask, as taskset or a container sets it), at
// least 1.
int AvailableProcessorCount();

// Bytes of a new thread's stack when nobody asks for a size: the C library's default, which
// follows the stack limit (`ulimit -s`).
int64_t DefaultThreadStackBytes();

// The smallest stack a thread can be created with.
int64_t SmallestThreadStackBytes();

// How many of a team of `threads` (the calling thread included) can run at once with stacks of
// `stackBytes`: the others are created, all alive together, then ended again. Fewer than asked
// where a process limit (`ulimit -u`) or the memory refuses them; at least 1.
int ThreadsThatStart(int threads, int64_t stackBytes);

}  // namespace tarvel
