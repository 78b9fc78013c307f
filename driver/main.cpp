#include <iostream>

#include "driver/run.h"
#include "driver/signals.h"
#include "driver/thread_team.h"
#include "platform/early_start.h"
#include "platform/temporary_files.h"

// Before the OpenMP runtime reads the thread variables, so that tarvel decides them.
TARVEL_BEFORE_LIBRARIES(takeThreadEnvironment, tarvel::TakeThreadEnvironment);

int main(int argc, char** argv) {
    tarvel::RegisterTemporaryFiles();
    tarvel::InstallSignalHandlers();
    tarvel::GuardRuntimeExit();
    int status = tarvel::RunTarvel(argc, argv, std::cout, std::cerr);
    tarvel::EndRuntimeExitGuard();
    return status;
}
