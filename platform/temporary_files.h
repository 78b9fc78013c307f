// The registry of the temporary files a front end's outputs are being written to, and of its
// scratch folders and the spill files in them, so that a signal or the OpenMP runtime's exit
// removes them rather than leaving them behind. The program and the module both keep it.
#pragma once

namespace tarvel {

// Makes every AtomicFile, ScratchFolder and ScratchFile created from now on register its
// temporary file or folder here.
void RegisterTemporaryFiles();

// Unlinks every temporary file that is still registered, then removes the registered folders.
// Async-signal-safe.
void RemoveRegisteredTemporaries();

// For a library inside a host process, whose signals are the host's: while one of these lives,
// SIGTERM and SIGHUP, when their disposition is the default (ending the process), first remove
// the registered temporaries, then end the process by the same signal as the default would.
// A signal the host handles or ignores is left to it. The dispositions are put back when the last
// one goes.
class TemporariesRemovedOnSignals {
  public:
    TemporariesRemovedOnSignals();
    ~TemporariesRemovedOnSignals();
    TemporariesRemovedOnSignals(const TemporariesRemovedOnSignals&) = delete;
    TemporariesRemovedOnSignals& operator=(const TemporariesRemovedOnSignals&) = delete;
};

}  // namespace tarvel
