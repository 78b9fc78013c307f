// The program's registry of the temporary files its outputs are being written to, and of its
// scratch folder and the spill files in it, so that a signal or the OpenMP runtime's exit removes
// them rather than leaving them behind.
#pragma once

namespace tarvel {

// Makes every AtomicFile, ScratchFolder and ScratchFile created from now on register its
// temporary file or folder here.
void RegisterTemporaryFiles();

// Unlinks every temporary file that is still registered, then removes the registered folders.
// Async-signal-safe.
void RemoveRegisteredTemporaries();

}  // namespace tarvel
