// Asking the runs under way in a process to stop, for a front end that cannot end the process
// (the module, on KeyboardInterrupt). While a stop is asked, every write of an output or of the
// scratch space and every read of an input window fails with the reason "interrupted", which
// ends a run the way a full disk or a failing read does: its temporary files and scratch folder
// are removed and no output is put in place. Runs that do no file work finish as they would.
#pragma once

namespace tarvel {

// Asks; each call is undone by one LetRunsGoOn. Async-signal-safe.
void AskRunsToStop();
void LetRunsGoOn();

// Whether a stop is asked.
bool RunsAskedToStop();

// The reason the refused writes and reads give.
constexpr const char* kStoppedReason = "interrupted";

}  // namespace tarvel
