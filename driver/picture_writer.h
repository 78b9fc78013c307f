// The one place that decides the formats the named form writes: the picture's from --format or
// else OUTPUT's extension, so that no picture is ever written in a format its name does not say,
// and the label map's from its extension and --label-bits.
#pragma once

#include "driver/options.h"
#include "tarvel/tarvel.h"

namespace tarvel {

// The format of options.run.output: the one --format names; else by the extension, in any
// letter case (PictureFileFormat: .png, .jpg and .jpeg, .tif and .tiff, .ppm, .pnm, none), and
// PPM for "-". Any other extension ends the run (status 1) with the list, before the input is
// read.
FileFormat ChoosePictureFormat(const NamedOptions& options);

// The format of options.labels, which must not be empty: by its extension, TIFF of
// options.labelBits bits. A name or a width no label map has ends the run (status 2).
FileFormat ChooseLabelFormat(const NamedOptions& options);

}  // namespace tarvel
