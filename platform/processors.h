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

}  // namespace tarvel
