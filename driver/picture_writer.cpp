/*
 * Settles the formats of the picture and the label map from the parsed options. A name or width
 * that the format functions refuse with invalid_argument ends the run through Fail.
 */
#include "driver/picture_writer.h"

#include <string>

#include "driver/run.h"
#include "driver/run_steps.h"
#include "platform/printed_name.h"
#include "render/label_maps.h"

namespace tarvel {

FileFormat ChoosePictureFormat(const NamedOptions& options) {
    // Tested first, so a format given outright overrides the extension and also spares a name with
    // an unlisted one from being refused.
    if (options.formatGiven) return options.format;
    if (options.run.output == "-") return FileFormat::kPpm;
    try {
        return PictureFileFormat(options.run.output);
    } catch (const invalid_argument& error) {
        Fail(kExitUsage, PrintedName(options.run.output) + ": " + error.reason() +
                             ", or choose one with --format png|jpeg|tiff|ppm");
    }
}

FileFormat ChooseLabelFormat(const NamedOptions& options) {
    FileFormat format = FileFormat::kNpy;
    try {
        format = LabelFileFormat(options.labels);
        // Called only for its exception, which refuses a --label-bits width that does not suit the
        // name.
        LabelMapFormatFor(options.labels, options.labelBits);
    } catch (const invalid_argument& error) {
        Fail(kExitBadInput, error.Describe("--labels", PrintedName(options.labels)));
    }
    // A width of 0 or 32 leaves TIFF as kTiff; only 16 changes it.
    return format == FileFormat::kTiff && options.labelBits == 16 ? FileFormat::kTiff16 : format;
}

}  // namespace tarvel
