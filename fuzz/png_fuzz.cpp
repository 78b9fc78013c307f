// Feeds arbitrary bytes to the PNG reader (libpng) through a memory stream; see reader_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/reader_fuzz.h"
#include "image/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tarvel::FuzzImageReader(data, size, tarvel::ReadPng);
}
