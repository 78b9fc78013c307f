// Feeds arbitrary bytes to the PNG reader (libpng) through a memory stream; see reader_fuzz.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/reader_fuzz.h"
#include "image/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Flattening and turning, so that the fuzzer reaches the alpha and orientation code too.
    return tarvel::FuzzImageReader(data, size,
                                   [](std::FILE* in, const tarvel::ImageSizeCheck& admit) {
                                       return tarvel::ReadPng(in, admit, tarvel::FuzzChoices());
                                   });
}
