#pragma once
// The first of a few bytes in a text, sixteen bytes at a time, for readers
// that look through many short texts for a handful of bytes: the library's
// find_first_of asks memchr of its set once a byte, and a loop that tests
// each byte stops at a branch a byte.

#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx {

// The place of the first byte of `text` at or after `from` that is one of
// `bytes`, or text.size() when there is none.
template <typename... Bytes>
std::size_t find_first_byte_of(std::string_view text, std::size_t from, Bytes... bytes) {
  std::size_t i = from;
#if defined(__SSE2__)
  const auto hits = [&](const char* at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8(bytes)))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  for (; i + 16 <= text.size(); i += 16) {
    if (const unsigned mask = hits(text.data() + i); mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  if (i < text.size()) {
    // The last bytes, fewer than a block, looked at as one: what pads the
    // block is masked off.
    const std::size_t left = text.size() - i;
    char block[16] = {};
    std::memcpy(block, text.data() + i, left);
    if (const unsigned mask = hits(block) & ((1u << left) - 1); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  return text.size();
#else
  for (; i < text.size(); ++i) {
    if (((text[i] == bytes) || ...)) return i;
  }
  return text.size();
#endif
}

}  // namespace vx
