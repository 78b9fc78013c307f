// How the PNG and JPEG readers survive their libraries' errors.
//
// libpng and libjpeg report an error through a callback that must not return. Ours record the
// reason and jump back to the RunGuarded call that began the work; the caller then throws
// image_error with that reason, so the libraries print nothing and never end the process.
#pragma once

#include <csetjmp>
#include <cstdio>

namespace tarvel {

struct DecoderStatus {
    std::jmp_buf jump;
    char reason[256] = {};  // the reason of the error that ended the work
};

// Runs `step`, which calls into the library, and returns whether it ran to its end; false when
// an error jumped out of it, with its reason in `status`. Nothing inside `step` may own a
// resource or have a destructor to run: the jump skips them. Objects that must be cleaned up live
// in the caller.
template <typename Step>
bool RunGuarded(DecoderStatus& status, Step&& step) {
    if (setjmp(status.jump) != 0) return false;
    step();
    return true;
}

// Records `reason` (unless an earlier, more precise one is there) and jumps back to RunGuarded.
[[noreturn]] inline void AbortDecoding(DecoderStatus& status, const char* reason) {
    if (status.reason[0] == '\0') std::snprintf(status.reason, sizeof status.reason, "%s", reason);
    std::longjmp(status.jump, 1);
}

}  // namespace tarvel
