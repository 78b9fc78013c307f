#include "render/label_colours.h"

#include <cmath>

namespace tarvel {
namespace {

// 1 / golden ratio: hue steps of this fraction of the circle never repeat, and any run of
// consecutive labels spreads evenly over the circle.
constexpr double kHueStep = 0.6180339887498949;

// Saturation and brightness levels, one per label in turn: all three keep colours vivid.
constexpr double kSaturation[3] = {0.85, 0.55, 0.95};
constexpr double kValue[3] = {0.95, 0.85, 0.65};

uint8_t Channel(double value) { return static_cast<uint8_t>(std::lround(value * 255.0)); }

}  // namespace

void LabelColour(int64_t label, uint8_t rgb[3]) {
    double hue = std::fmod(static_cast<double>(label) * kHueStep, 1.0);
    if (hue < 0) hue += 1.0;
    const int level = static_cast<int>(((label % 3) + 3) % 3);
    const double s = kSaturation[level];
    const double v = kValue[level];
    // The six sectors of the hue circle, each ramping one channel between v(1 - s) and v.
    const double sector = hue * 6.0;
    const int index = static_cast<int>(sector) % 6;
    const double f = sector - std::floor(sector);
    const double low = v * (1.0 - s);
    const double falling = v * (1.0 - s * f);
    const double rising = v * (1.0 - s * (1.0 - f));
    const double table[6][3] = {{v, rising, low},  {falling, v, low}, {low, v, rising},
                                {low, falling, v}, {rising, low, v},  {v, low, falling}};
    for (int c = 0; c < 3; ++c) rgb[c] = Channel(table[index][c]);
}

void PaintLabelColours(const int32_t* labels, ImageRgb* out) {
    const int64_t pixels = static_cast<int64_t>(out->width) * out->height;
    for (int64_t p = 0; p < pixels; ++p) LabelColour(labels[p], out->data + 3 * p);
}

}  // namespace tarvel
