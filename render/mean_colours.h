// The mean-colour picture: every region painted in the mean colour of its input pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"
#include "render/region_stats.h"

namespace tarvel {

// Paints every pixel of `out` with stats[label].mean, its label read from `labels` (one per pixel
// of `out`, row * width + column). A gray input's means are gray, so its picture is gray too.
void PaintMeanColours(const int32_t* labels, const std::vector<RegionStats>& stats, ImageRgb* out);

}  // namespace tarvel
