// Bringing samples of any depth to 0..255.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvel {

// round(value * 255 / maxValue) with halves rounded up, in exact integer arithmetic. Requires
// 1 <= maxValue <= 65535 and value <= maxValue. Every reader scales through here, so a sample
// means the same whatever format it came in; at maxValue 255 it is the identity.
constexpr uint8_t ScaleSample(uint32_t value, uint32_t maxValue) {
    return static_cast<uint8_t>((value * 255 * 2 + maxValue) / (2 * maxValue));
}

// ScaleSample of every value 0..maxValue, looked up instead of divided per sample.
class SampleTable {
  public:
    explicit SampleTable(uint32_t maxValue) : scaled_(maxValue + 1) {
        for (uint32_t value = 0; value <= maxValue; ++value) {
            scaled_[value] = ScaleSample(value, maxValue);
        }
    }
    // Requires value <= maxValue.
    uint8_t operator[](uint32_t value) const { return scaled_[value]; }

  private:
    std::vector<uint8_t> scaled_;
};

}  // namespace tarvel
