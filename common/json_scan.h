#pragma once
// The sixteen-byte scans of string bytes the JSON reader and writer share.
#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>
#include <string_view>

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

// Whether a text of one to fifteen bytes holds none of the bytes
// string_stop_mask flags, looked at as one block padded with blanks: most
// texts written are short or end in a piece this short, and a byte loop over
// it costs a branch a byte.
inline bool short_text_is_plain(std::string_view text, bool past_ascii) {
  char block[16];
  std::memset(block, ' ', sizeof block);
  std::memcpy(block, text.data(), text.size());
  return string_stop_mask(block, past_ascii) == 0;
}

}  // namespace vx::json::internal
#endif
