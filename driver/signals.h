// How tarvel meets the signals that can end or disturb a run.
#pragma once

namespace tarvel {

// SIGINT, SIGTERM and SIGHUP remove the temporary files of outputs being written and the run's
// scratch folder, and end the process with status 128 + the signal number (one that was ignored
// when the program started, as under nohup, stays ignored). SIGPIPE and SIGXFSZ are ignored, so
// that a closed pipe or a file-size limit (`ulimit -f`) makes the write fail and the run say so.
void InstallSignalHandlers();

}  // namespace tarvel
