// The one place that decides how the named form writes its picture: --format when given, else
// OUTPUT's extension, so that no picture is ever written in a format its name does not say.
#pragma once

#include <cstdio>
#include <functional>

#include "driver/options.h"
#include "image/image.h"

namespace tarvel {

// Puts a painted picture on a stream; throws std::runtime_error with a reason.
using PictureWriter = std::function<void(const ImageRgb& picture, std::FILE* out)>;

// The writer of options.run.output: the format --format names; else by the extension, in any
// letter case: .png PNG, .jpg and .jpeg JPEG of options.quality, .tif and .tiff TIFF, .ppm, .pnm,
// a name without an extension and "-" binary PPM. Any other extension ends the run (status 1)
// with the list, before the input is read.
PictureWriter ChoosePictureWriter(const NamedOptions& options);

}  // namespace tarvel
