// Feeds arbitrary bytes to the TIFF reader (libtiff) through a memory stream; see reader_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/reader_fuzz.h"
#include "image/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tarvel::FuzzImageReader(data, size, tarvel::ReadTiff);
}
