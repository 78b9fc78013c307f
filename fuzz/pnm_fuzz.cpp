// Feeds arbitrary bytes to the PNM reader (P2, P3, P5, P6) through a memory stream; see
// reader_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/reader_fuzz.h"
#include "image/pnm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tarvel::FuzzImageReader(data, size, tarvel::ReadPnm);
}
