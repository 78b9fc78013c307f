// The statistics file of the named form (--stats): JSON with the image size, the parameters, the
// region count and, per region, its label, size, bounding box and mean colour.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/options.h"
#include "render/region_stats.h"

namespace tarvel {

// Writes the whole document to `out`, one region a line, so that no copy of it is held. Throws
// std::runtime_error "cannot write: <the system's reason>" when a write fails. `colour` says whether the run segmented in colour;
// `stats` is indexed by label. The bounding box is inclusive, in columns (left, right) and rows
// (top, bottom).
void WriteStatsJson(std::FILE* out, int32_t width, int32_t height, const NamedOptions& options,
                    bool colour, const std::vector<RegionStats>& stats);

// The shortest decimal text that reads back as `value`.
std::string ShortestFloatText(float value);

}  // namespace tarvel
