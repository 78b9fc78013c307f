#include "driver/run_steps.h"

#include "driver/run.h"
#include "platform/memory.h"

namespace tarvel {
namespace {

std::string Mebibytes(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

void Fail(int status, const std::string& message) { throw RunFailure{status, message}; }

void CheckMemoryFor(const std::string& input, int32_t width, int32_t height, int64_t neededBytes) {
    int64_t available = AvailableMemoryBytes();
    if (available >= 0 && neededBytes > available) {
        Fail(kExitNoMemory, input + ": not enough memory: a " + std::to_string(width) + "x" +
                                std::to_string(height) + " image needs about " +
                                Mebibytes(neededBytes) + " MiB, " + Mebibytes(available) +
                                " MiB available");
    }
}

}  // namespace tarvel
