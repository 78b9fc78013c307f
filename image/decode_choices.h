// What a reader does with what a file holds beside its gray or colour samples: alpha, and an
// orientation the picture is to be shown in.
//
// Alpha is either dropped (the colours as stored) or flattened onto a background colour. Both
// work on 8-bit samples, after ScaleSample has brought colour and alpha to 0..255, so that one
// rule serves every depth and format: a flattened sample is the round half up of
// (c * a + b * (255 - a)) / 255 for straight alpha, and of (c * 255 + b * (255 - a)) / 255 for
// alpha that the colours are already multiplied by (a TIFF's associated alpha). A gray image stays
// gray and is flattened onto the background's luminance (GrayOf).
#pragma once

#include <cstdint>
#include <string>

namespace tarvel {

struct AlphaRule {
    bool flatten = false;               // else dropped
    uint8_t background[3] = {0, 0, 0};  // red, green, blue under transparent pixels
};

struct DecodeChoices {
    AlphaRule alpha;
    // Turns the picture as its orientation tag says (image/orientation.h); else it is as stored.
    bool autoOrient = false;
};

// Turns `pixels` pixels of `channels` (1 or 3) colour samples followed by one alpha sample each,
// all 0..255, into pixels of `channels` samples at `out` (which may be `in`: it is written from the
// front). Returns whether any alpha was below 255.
bool RemoveAlpha(const uint8_t* in, int channels, int64_t pixels, bool associated,
                 const AlphaRule& rule, uint8_t* out);

// One colour sample `c` of alpha `a` flattened onto the background sample `b`, as above.
inline uint8_t FlattenSample(uint32_t c, uint32_t a, uint32_t b, bool associated) {
    // No quotient is ever a half (255 is odd), so adding 127 rounds to nearest, halves up.
    const uint32_t weighted = (associated ? c * 255 : c * a) + b * (255 - a);
    const uint32_t value = (weighted + 127) / 255;
    return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// The warning for an image whose alpha was below 255 somewhere, naming what was done.
std::string AlphaNote(const AlphaRule& rule);

}  // namespace tarvel
