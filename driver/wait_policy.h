// How the OpenMP runtime's idle threads wait.
//
// By default an OpenMP runtime lets a thread that has run out of work spin for a long time
// (libgomp some hundred thousand checks, milliseconds) before it sleeps, which on a machine busy
// with other work takes whole processors from it and from the run's own threads. Unless the user
// chose a policy, tarvel's threads wait passively instead: they sleep in the kernel at once and
// are woken when work comes, as tarvel's own hand-offs do after a short spin
// (platform/wait_slot.h).
//
// The runtime reads the policy from the environment in its initialiser, and only a new start of
// the program, before any library, can add it there (platform/restart.h).
#pragma once

namespace tarvel {

// Called before the program's libraries start, with its arguments and environment. When the
// environment sets none of OMP_WAIT_POLICY, GOMP_SPINCOUNT (libgomp's spin count) and
// KMP_BLOCKTIME (the LLVM runtime's time before a thread sleeps), starts the program anew with
// OMP_WAIT_POLICY=passive added; where that cannot be done it returns, and the run goes on with
// the runtime's default. Allocates nothing.
void DefaultToPassiveWaiting(char** argv, char** environment);

}  // namespace tarvel
