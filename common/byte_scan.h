#pragma once
// The sixteen-byte scans of the native side's texts, each behind one small
// function: the first of a few given bytes, the first byte past ASCII, and
// the bytes a JSON string cannot hold as they are (with the copy of a short
// text by the loads that looked at it). Readers that look
// through many short texts for a handful of bytes pay here for a block
// what the library's find_first_of (memchr of its set once a byte) or a
// loop that tests each byte (a branch a byte) pay for every byte.

#include <bit>
#include <cstddef>
#include <cstdint>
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

// The place of the first byte of `text` at or after `from` that is not
// ASCII, or text.size(): long texts are mostly ASCII, so the UTF-8 checks
// skip it in blocks, and eight bytes a word where less than a block is left.
inline std::size_t skip_ascii(std::string_view text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i))));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    const std::uint64_t high = word & 0x8080808080808080ULL;
    if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
  }
  while (i < size && bytes[i] < 0x80) ++i;
  return i;
}

#if defined(__SSE2__)
// A mask of the bytes of `block` that a JSON string cannot hold as they are:
// control characters, '"' and '\\'; with `past_ascii` also every byte from
// 0x80 on (which, as signed bytes, are below 0x20 too). The JSON reader and
// writer share it.
inline unsigned string_stop_mask(__m128i block, bool past_ascii) {
  const __m128i control = past_ascii ? _mm_cmplt_epi8(block, _mm_set1_epi8(0x20))
                                     : _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1f)), block);
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
// The same for the sixteen bytes at `at`.
inline unsigned string_stop_mask(const char* at, bool past_ascii) {
  return string_stop_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), past_ascii);
}

// Whether a text of fewer than sixteen bytes holds none of the bytes
// string_stop_mask flags. Most texts written are short or end in a piece this
// short; its bytes are gathered into one block by two loads that may overlap,
// as a block stored byte by byte and read back whole would wait for the
// stores, and a byte loop costs a branch a byte.
inline bool short_text_is_plain(std::string_view text, bool past_ascii) {
  const char* s = text.data();
  const std::size_t n = text.size();
  __m128i block;
  if (n >= 8) {
    long long head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    block = _mm_set_epi64x(tail, head);
  } else if (n >= 4) {
    int head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    block = _mm_set_epi32(tail, head, tail, head);
  } else if (n > 0) {
    block = _mm_setr_epi8(s[0], s[n / 2], s[n - 1], s[0], s[0], s[0], s[0], s[0], s[0], s[0], s[0], s[0], s[0],
                          s[0], s[0], s[0]);
  } else {
    return true;
  }
  return string_stop_mask(block, past_ascii) == 0;
}

// Copies a text of fewer than sixteen bytes to `p` by the same loads, stored
// the same way.
inline char* put_short_text(char* p, std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    char head[8], tail[8];
    std::memcpy(head, s, 8);
    std::memcpy(tail, s + n - 8, 8);
    std::memcpy(p, head, 8);
    std::memcpy(p + n - 8, tail, 8);
  } else if (n >= 4) {
    char head[4], tail[4];
    std::memcpy(head, s, 4);
    std::memcpy(tail, s + n - 4, 4);
    std::memcpy(p, head, 4);
    std::memcpy(p + n - 4, tail, 4);
  } else if (n > 0) {
    const char first = s[0], middle = s[n / 2], last = s[n - 1];
    p[0] = first;
    p[n / 2] = middle;
    p[n - 1] = last;
  }
  return p + n;
}
#endif

}  // namespace vx
