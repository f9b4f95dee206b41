#pragma once
// The sixteen-byte scan of string bytes the JSON reader and writer share.
#if defined(__SSE2__)
#include <emmintrin.h>

namespace vx::json::internal {

// A mask of the bytes among the sixteen at `at` that a JSON string cannot
// hold as they are: control characters, '"' and '\\'; with `past_ascii`
// also every byte from 0x80 on (which, as signed bytes, are below 0x20 too).
inline unsigned string_stop_mask(const char* at, bool past_ascii) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i control = past_ascii ? _mm_cmplt_epi8(block, _mm_set1_epi8(0x20))
                                     : _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1f)), block);
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

}  // namespace vx::json::internal
#endif
