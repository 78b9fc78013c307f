/*
 * Peeks at one byte of the stream, puts it back and hands the stream to the decoder it selects;
 * the path form opens the file first.
 */
#include "image/read_image.h"

#include <cerrno>
#include <cstring>

#include "image/image_error.h"
#include "image/image_file.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/pnm.h"
#include "image/tiff.h"

namespace tarvel {

DecodedImage DecodeImage(std::FILE* in, const ImageSizeCheck& admit, const DecodeChoices& choices,
                         int64_t memoryLimit) {
    // Cleared so that an older error is not reported as this read's; if getc leaves it 0, EIO
    // stands in.
    errno = 0;
    int first = std::getc(in);
    if (first == EOF) {
        if (std::ferror(in)) {
            throw image_error(std::string("cannot read: ") + std::strerror(errno ? errno : EIO));
        }
        throw image_error("the file is empty");
    }
    // One byte of pushback is guaranteed even on a pipe, so no seek is needed.
    std::ungetc(first, in);
    if (first == 0x89) return ReadPng(in, admit, choices);
    if (first == 0xFF) return ReadJpeg(in, admit, choices);
    if (first == 'I' || first == 'M') return ReadTiffWithin(in, admit, choices, memoryLimit);
    return ReadPnm(in, admit);
}

DecodedImage DecodeImage(const std::string& path, const ImageSizeCheck& admit,
                         const DecodeChoices& choices) {
    InputFile in = OpenImageFile(path);
    return DecodeImage(in.get(), admit, choices);
}

}  // namespace tarvel
