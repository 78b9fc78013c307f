/*
 * Settles the output formats from the parsed options, and turns a refused name or width into a
 * RunFailure through Fail.
 */
#include "driver/picture_writer.h"

#include <string>

#include "driver/run.h"
#include "driver/run_steps.h"
#include "render/label_maps.h"

namespace tarvel {

FileFormat ChoosePictureFormat(const NamedOptions& options) {
    switch (options.format) {
        case PictureFormat::kPng:
            return FileFormat::kPng;
        case PictureFormat::kJpeg:
            return FileFormat::kJpeg;
        case PictureFormat::kTiff:
            return FileFormat::kTiff;
        case PictureFormat::kPpm:
            return FileFormat::kPpm;
        case PictureFormat::kByExtension:
            break;
    }
    // Standard output has no extension to go by, so this test must come before PictureFileFormat,
    // which would take "-" for a file name.
    if (options.run.output == "-") return FileFormat::kPpm;
    try {
        return PictureFileFormat(options.run.output);
    } catch (const invalid_argument& error) {
        Fail(kExitUsage, options.run.output + ": " + error.reason() +
                             ", or choose one with --format png|jpeg|tiff|ppm");
    }
}

FileFormat ChooseLabelFormat(const NamedOptions& options) {
    FileFormat format = FileFormat::kNpy;
    try {
        format = LabelFileFormat(options.labels);
        // Called for its exceptions; the result is dropped.
        LabelMapFormatFor(options.labels, options.labelBits);
    } catch (const invalid_argument& error) {
        Fail(kExitBadInput, error.Describe("--labels", options.labels));
    } catch (const label_map_error& error) {
        Fail(kExitBadInput, "--labels " + options.labels + ": " + error.what());
    }
    // A width of 0 or 32 leaves plain kTiff, and a format other than TIFF passes through even with
    // 16 bits.
    return format == FileFormat::kTiff && options.labelBits == 16 ? FileFormat::kTiff16 : format;
}

}  // namespace tarvel
