/*
 * Settles what a run does before its heavy work: unusable conditions leave through Fail as a
 * thrown RunFailure, survivable ones become warning lines and the run goes on. The thread team
 * takes two stages. StartRequestedTeam sets its size from the request alone, and the team it
 * returns goes to StartFittedTeam once the image size and memory budget are known.
 */
#include "driver/run_steps.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "driver/run.h"
#include "platform/printed_name.h"

namespace tarvel {

void Fail(int status, const std::string& message) { throw RunFailure{status, message}; }

std::vector<std::string> RasterWarnings(const std::string& input, const RasterCount& raster) {
    std::vector<std::string> warnings;
    for (const std::string& note : RasterNotes(raster)) {
        std::string warning = PrintedName(input);
        warning.append(": ").append(note);
        warnings.push_back(std::move(warning));
    }
    return warnings;
}

void WarnAboutRaster(const std::string& input, const RasterCount& raster, std::ostream& err) {
    for (const std::string& warning : RasterWarnings(input, raster)) {
        err << "tarvel: warning: " << warning << std::endl;
    }
}

MergeEngine RequestedMergeEngine() {
    const char* request = std::getenv("TARVEL_MERGE_ENGINE");
    // The match is exact and case-sensitive, so "Whole" falls through to Automatic. The null test
    // must come first because strcmp needs a real string.
    if (request && std::strcmp(request, "whole") == 0) return MergeEngine::WholeImage;
    if (request && std::strcmp(request, "tiled") == 0) return MergeEngine::Tiled;
    return MergeEngine::Automatic;
}

ThreadTeam StartRequestedTeam(const char* source, const char* text, std::ostream& err) {
    ThreadTeam team = ChooseThreadTeam(source, text);
    for (const std::string& warning : team.warnings) err << warning << std::endl;
    StartThreadTeam(team.threads);
    return team;
}

void StartFittedTeam(const std::string& input, int32_t width, int32_t height,
                     const ThreadTeam& team, MemoryBudget* budget, ProgressLine* progress,
                     std::ostream& err) {
    std::vector<std::string> warnings;
    int threads = FitThreadTeam(team, budget->needed, budget->available, input, &warnings);
    if (threads == 0) {
        // Fail throws, so no team of zero threads is ever created below.
        Fail(kExitNoMemory,
             PrintedName(input) + ": " + NotEnoughMemoryText(width, height, *budget));
    }
    if (progress && !warnings.empty()) progress->MakeRoom();
    for (const std::string& warning : warnings) err << warning << std::endl;
    // Added only after the fit, which weighs the stacks against the need itself; added earlier,
    // they would count twice.
    budget->needed += TeamStackBytes(threads, team.stackBytes);
    CreateThreadTeam(threads);
}

}  // namespace tarvel
