#include "driver/picture_writer.h"

#include <string>

#include "driver/run.h"
#include "driver/run_steps.h"
#include "image/jpeg_write.h"
#include "image/png.h"
#include "image/ppm.h"
#include "image/tiff.h"
#include "render/label_maps.h"

namespace tarvel {
namespace {

// The format an extension names; kByExtension for one that names none the program writes.
PictureFormat FormatOfExtension(const std::string& extension) {
    if (extension.empty() || extension == ".ppm" || extension == ".pnm") return PictureFormat::kPpm;
    if (extension == ".png") return PictureFormat::kPng;
    if (extension == ".jpg" || extension == ".jpeg") return PictureFormat::kJpeg;
    if (extension == ".tif" || extension == ".tiff") return PictureFormat::kTiff;
    return PictureFormat::kByExtension;
}

}  // namespace

PictureWriter ChoosePictureWriter(const NamedOptions& options) {
    PictureFormat format = options.format;
    if (format == PictureFormat::kByExtension && options.run.output != "-") {
        const std::string extension = LowerCaseExtension(options.run.output);
        format = FormatOfExtension(extension);
        if (format == PictureFormat::kByExtension) {
            Fail(kExitUsage, options.run.output + ": no picture format ends in " + extension +
                                 "; name it .png, .jpg, .jpeg, .tif, .tiff, .ppm or .pnm, or "
                                 "choose one with --format png|jpeg|tiff|ppm");
        }
    }
    switch (format) {
        case PictureFormat::kPng:
            return [](const ImageRgb& picture, std::FILE* out) { WritePng(picture, out); };
        case PictureFormat::kJpeg: {
            const int quality = options.quality;
            return [quality](const ImageRgb& picture, std::FILE* out) {
                WriteJpeg(picture, quality, out);
            };
        }
        case PictureFormat::kTiff:
            return [](const ImageRgb& picture, std::FILE* out) { WriteTiff(picture, out); };
        default:
            return [](const ImageRgb& picture, std::FILE* out) { WritePpm(picture, out); };
    }
}

}  // namespace tarvel
