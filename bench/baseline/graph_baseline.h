// Plane loading and graph building written plainly: one weight call per slot through the planes'
// row tables, in the same parallel loops over rows as the segmenters. The benchmark times the
// optimised stages against these, and the tests prove both write the same bytes.
#pragma once

#include "engine/kelo_segment.h"
#include "image/image.h"

namespace tarvel {

void LoadPlanesBaseline(const ImageGray& source, ImageFloat* plane);
void LoadPlanesBaseline(const ImageRgb& source, ImageFloat* red, ImageFloat* green,
                        ImageFloat* blue);

// Fill all KeloSegment::EdgeCountFor(width, height) slots of `edges` for the plane size.
void BuildGraphBaseline(const ImageFloat& plane, Edge* edges);
void BuildGraphBaseline(const ImageFloat& red, const ImageFloat& green, const ImageFloat& blue,
                        Edge* edges);

}  // namespace tarvel
