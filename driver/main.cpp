#include <csignal>
#include <iostream>

#include "driver/run.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A reader that closed the pipe on standard output then makes the report's write fail, which
    // the run reports as an output it cannot write, instead of ending the process without a word.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return tarvel::RunTarvel(argc, argv, std::cout, std::cerr);
}
