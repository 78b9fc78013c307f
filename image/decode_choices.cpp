/*
 * Strips interleaved alpha from 8-bit samples and words the warning for pixels that were not
 * opaque.
 */
#include "image/decode_choices.h"

#include "image/gray.h"

namespace tarvel {

bool RemoveAlpha(const uint8_t* in, int channels, int64_t pixels, bool associated,
                 const AlphaRule& rule, uint8_t* out) {
    const uint8_t gray = GrayOf(rule.background);
    // A gray pixel has one sample, so it blends with the background's luminance, not its red.
    const uint8_t* background = channels == 1 ? &gray : rule.background;
    bool transparent = false;
    for (int64_t i = 0; i < pixels; ++i) {
        // Writes never pass the reads, which lets `out` equal `in`: with three channels, pixel 2
        // is read from byte 8 and written from byte 6.
        const uint8_t* pixel = in + i * (channels + 1);
        const uint8_t alpha = pixel[channels];
        transparent = transparent || alpha != 255;
        for (int c = 0; c < channels; ++c) {
            out[i * channels + c] =
                rule.flatten ? FlattenSample(pixel[c], alpha, background[c], associated) : pixel[c];
        }
    }
    return transparent;
}

std::string AlphaNote(const AlphaRule& rule) {
    if (!rule.flatten) return "alpha is not fully opaque: dropped, the colours kept as stored";
    return "alpha is not fully opaque: flattened onto " + std::to_string(rule.background[0]) + "," +
           std::to_string(rule.background[1]) + "," + std::to_string(rule.background[2]);
}

}  // namespace tarvel
