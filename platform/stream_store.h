// Stores that go past the caches, for arrays that nothing reads again before a cached copy would
// be gone anyway (the forest and the edges after their constructors, large smoothed planes).
// Writing a line whole this way spares the memory system reading it into the cache first.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tarvel {

// Copies the 16 bytes at `from` (any alignment) to `to`, which must start on a 16-byte boundary,
// bypassing the caches where the machine can; elsewhere it is a plain copy.
inline void StreamSixteenBytes(void* to, const void* from) {
#if defined(__x86_64__)
    __m128i value = _mm_loadu_si128(static_cast<const __m128i*>(from));
    _mm_stream_si128(static_cast<__m128i*>(to), value);
#else
    std::memcpy(to, from, 16);
#endif
}

// Writes the four 32-bit words a, b, c, d to `to`, which must start on a 16-byte boundary, as
// StreamSixteenBytes does. Taking the words as values lets them go straight from registers to
// the store, never through memory.
inline void StreamFourWords(void* to, int32_t a, int32_t b, int32_t c, int32_t d) {
#if defined(__x86_64__)
    _mm_stream_si128(static_cast<__m128i*>(to), _mm_setr_epi32(a, b, c, d));
#else
    const int32_t words[4] = {a, b, c, d};
    std::memcpy(to, words, sizeof words);
#endif
}

// Makes a run of streaming stores visible before any store after it: streamed lines are
// weakly ordered on x86-64. Call once after the run; plain copies need nothing.
inline void StreamFence() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

}  // namespace tarvel
