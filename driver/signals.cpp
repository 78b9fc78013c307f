/*
 * Sends the ending signals to one handler that cleans up and leaves at once, and lets failed
 * writes come back as errors to the code that made them.
 */
#include "driver/signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/temporary_files.h"

namespace tarvel {
namespace {

// Only async-signal-safe calls: unlink and _exit.
void EndRun(int signal) {
    RemoveRegisteredTemporaries();
    // Skips atexit handlers and stream flushing, which are not async-signal-safe; SIGINT (2) gives
    // 130.
    _exit(128 + signal);
}

void HandleUnlessIgnored(int signal) {
    struct sigaction previous = {};
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
    struct sigaction action = {};
    action.sa_handler = EndRun;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    for (int ending : {SIGINT, SIGTERM, SIGHUP}) HandleUnlessIgnored(ending);
}

}  // namespace tarvel
