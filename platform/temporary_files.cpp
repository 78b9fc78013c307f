#include "platform/temporary_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/atomic_file.h"
#include "platform/scratch_folder.h"

namespace tarvel {
namespace {

// Slots are claimed with atomics, which stay lock-free and so may be read inside a handler; a
// path that does not fit, or a registry that is full, is simply not registered, and such a file
// can be left behind by a signal as by SIGKILL. A run holds its outputs' temporary files and its
// scratch folder with the few spill files in it.
constexpr int kRegistrySlots = 32;
constexpr std::size_t kRegistryPathBytes = 4096;
enum SlotState { kFree, kFilling, kFile, kFolder };
struct RegistrySlot {
    std::atomic<int> state{kFree};
    char path[kRegistryPathBytes];
};
RegistrySlot registry[kRegistrySlots];

int RegisterAs(const char* path, SlotState kind) {
    const std::size_t length = std::strlen(path);
    if (length >= kRegistryPathBytes) return -1;
    for (int slot = 0; slot < kRegistrySlots; ++slot) {
        int expected = kFree;
        if (!registry[slot].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(registry[slot].path, path, length + 1);
        registry[slot].state.store(kind);
        return slot;
    }
    return -1;
}

int RegisterFile(const char* path) { return RegisterAs(path, kFile); }
int RegisterFolder(const char* path) { return RegisterAs(path, kFolder); }
void Unregister(int slot) { registry[slot].state.store(kFree); }

const TemporaryFileWatcher kRegistry = {RegisterFile, Unregister, RegisterFolder};

// The signals a host's run removes its temporaries on, and what they did before.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};
struct PreviousAction {
    bool replaced = false;
    struct sigaction action = {};
};
PreviousAction previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
std::mutex installing;
int holders = 0;  // guarded by installing

// Only async-signal-safe calls. The signal is blocked while this runs, so the one raised again
// is delivered, with its default action, once the handler returns.
void RemoveThenEnd(int signal) {
    RemoveRegisteredTemporaries();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

TemporariesRemovedOnSignals::TemporariesRemovedOnSignals() {
    const std::lock_guard<std::mutex> hold(installing);
    if (holders++ > 0) return;
    for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        PreviousAction& before = previous[i];
        before.replaced = false;
        if (::sigaction(kEndingSignals[i], nullptr, &before.action) != 0) continue;
        if ((before.action.sa_flags & SA_SIGINFO) != 0 || before.action.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = RemoveThenEnd;
        sigemptyset(&action.sa_mask);
        before.replaced = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
}

TemporariesRemovedOnSignals::~TemporariesRemovedOnSignals() {
    const std::lock_guard<std::mutex> hold(installing);
    if (--holders > 0) return;
    for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        if (previous[i].replaced) ::sigaction(kEndingSignals[i], &previous[i].action, nullptr);
    }
}

void RegisterTemporaryFiles() { WatchTemporaryFiles(&kRegistry); }

void RemoveRegisteredTemporaries() {
    for (RegistrySlot& slot : registry) {
        if (slot.state.load() == kFile) ::unlink(slot.path);
    }
    // A folder only once the files in it are gone, with any that a thread made meanwhile.
    for (RegistrySlot& slot : registry) {
        if (slot.state.load() == kFolder) RemoveScratchFolderNow(slot.path);
    }
}

}  // namespace tarvel
