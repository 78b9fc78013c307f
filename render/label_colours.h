// Display colours for labels: every label gets a saturated colour far from the colours of the
// labels next to it in number, so that neighbouring regions (which first-appearance numbering
// tends to number closely) stand apart on screen. The colour depends on the label alone.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace tarvel {

// The display colour of `label` (any value, negative ones included) as red, green, blue: the hue
// steps by the golden ratio's fraction of the colour circle from one label to the next, and the
// saturation and brightness take turns among three levels.
void LabelColour(int64_t label, uint8_t rgb[3]);

// Paints every pixel of `out` with the colour of its label, read from `labels` (one per pixel,
// row * width + column).
void PaintLabelColours(const int32_t* labels, ImageRgb* out);

}  // namespace tarvel
