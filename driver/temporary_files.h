// The program's registry of the temporary files its outputs are being written to, so that a
// signal or the OpenMP runtime's exit removes them rather than leaving them behind.
#pragma once

namespace tarvel {

// Makes every AtomicFile created from now on register its temporary file here.
void RegisterTemporaryFiles();

// Unlinks every temporary file that is still registered. Async-signal-safe.
void RemoveRegisteredTemporaries();

}  // namespace tarvel
