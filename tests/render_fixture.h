// A 4 x 3 picture and its labels, small enough to work every picture and statistic out by hand:
//   0 0 1 1
//   0 2 2 1
//   3 3 2 1
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/region_labels.h"
#include "image/image.h"

namespace tarvel {

constexpr int32_t kFixtureWidth = 4;
constexpr int32_t kFixtureHeight = 3;
constexpr int32_t kFixtureLabels[kFixtureWidth * kFixtureHeight] = {0, 0, 1, 1, 0, 2,
                                                                    2, 1, 3, 3, 2, 1};
constexpr uint8_t kFixturePixels[kFixtureWidth * kFixtureHeight * 3] = {
    10, 0, 255, 11,  1,   255, 100, 50,  0,   102, 50, 0,  //
    11, 2, 254, 200, 200, 200, 201, 201, 201, 101, 51, 1,  //
    0,  0, 0,   1,   1,   1,   202, 199, 200, 100, 50, 1};

inline RegionTable FixtureTable() {
    RegionTable table;
    table.roots = {0, 2, 5, 8};
    table.sizes = {3, 4, 3, 2};
    return table;
}

inline std::unique_ptr<ImageRgb> FixtureRgb() {
    std::unique_ptr<ImageRgb> image(new ImageRgb(kFixtureWidth, kFixtureHeight));
    std::memcpy(image->data, kFixturePixels, sizeof(kFixturePixels));
    return image;
}

// The red channel of the colour fixture as a gray picture.
inline std::unique_ptr<ImageGray> FixtureGray() {
    std::unique_ptr<ImageGray> image(new ImageGray(kFixtureWidth, kFixtureHeight));
    for (int p = 0; p < kFixtureWidth * kFixtureHeight; ++p) image->data[p] = kFixturePixels[3 * p];
    return image;
}

}  // namespace tarvel
