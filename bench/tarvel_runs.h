// Runs the tarvel program as a user does and collects its stage lines and its peak memory.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvel {

// The medians over several runs of one command line.
struct RunSummary {
    std::map<std::string, double> stageMilliseconds;  // by label, blanks trimmed
    std::vector<std::string> stageOrder;              // labels in the order tarvel printed them
    double peakMebibytes = 0;                         // largest resident set of the process
};

// Runs `binary` with `arguments` `runs` times, with OMP_NUM_THREADS set to `threads` unless it is
// empty, and returns the median of every stage line and of the peak resident memory. Throws
// std::runtime_error when a run fails.
RunSummary RunTarvel(const std::string& binary, const std::vector<std::string>& arguments, int runs,
                     const std::string& threads);

// The wall-clock milliseconds of one run of `binary` with `arguments`, from its start to its
// exit, with OMP_NUM_THREADS as for RunTarvel. Throws std::runtime_error when the run fails.
double TimeTarvel(const std::string& binary, const std::vector<std::string>& arguments,
                  const std::string& threads);

}  // namespace tarvel
