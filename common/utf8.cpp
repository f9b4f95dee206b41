/*
 * Finds faults in UTF-8, converts between UTF-8, UTF-16 and code points, and trims, escapes and
 * compares text. find_utf8_fault is the strict reader, and utf8_lossy and escape_non_ascii act on
 * the place and length it reports. decode_utf8_at is the loose reader: it moves the caller's
 * position on by at least one byte, which the trimming and control-character loops need in order
 * to end. UTF-8 to UTF-16 goes through one converter with a lenient and a strict wrapper. Nothing
 * is kept between calls.
 */
#include "common/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/byte_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx {

// A length means the bytes are wrong whatever follows; none means the text stopped inside a
// sequence that more bytes could complete. "a\xFF" gives the first form and "a\xE2\x82" the
// second, both from index 1.
std::string Utf8Fault::describe() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {

// Gives 0 for bytes that can start nothing: continuation bytes, 0xC0 and 0xC1, which could only
// spell ASCII in two bytes, and 0xF5 upward, which lies past U+10FFFF.
int sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The fault's index is where the broken sequence starts, and its length counts the bytes that were
// still a possible beginning. For E2 28 the length is 1, so a caller that skips it reads 28 again
// as "(".
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (;;) {
    // Long texts are mostly ASCII: it is skipped in blocks.
    i = skip_ascii(bytes, i);
    if (i == n) return std::nullopt;
    const unsigned char lead = p[i];
    const std::size_t start = i;
    auto fault = [&](std::optional<std::size_t> len) { return Utf8Fault{start, len}; };
    const int width = sequence_width(lead);
    if (width == 0) return fault(1);
    if (start + 1 >= n) return fault(std::nullopt);
    const unsigned char second = p[start + 1];
    switch (width) {
      case 2:
        if (!is_continuation(second)) return fault(1);
        break;
      case 3: {
        // The second byte carries the limits the lead cannot: after E0 it must be at least A0, or
        // the value would fit two bytes, and after ED at most 9F, since ED A0 80 would be the
        // surrogate D800.
        const bool ok = (lead == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                        (lead >= 0xE1 && lead <= 0xEC && is_continuation(second)) ||
                        (lead == 0xED && second >= 0x80 && second <= 0x9F) ||
                        (lead >= 0xEE && is_continuation(second));
        if (!ok) return fault(1);
        // The end is tested after the second byte has been judged, so E0 80 at the end of the text
        // is an error of length 1, not an incomplete sequence.
        if (start + 2 >= n) return fault(std::nullopt);
        if (!is_continuation(p[start + 2])) return fault(2);
        break;
      }
      case 4: {
        // Below F0 90 the value would fit three bytes; F4 90 would already be 0x110000, past the
        // last code point.
        const bool ok = (lead == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                        (lead >= 0xF1 && lead <= 0xF3 && is_continuation(second)) ||
                        (lead == 0xF4 && second >= 0x80 && second <= 0x8F);
        if (!ok) return fault(1);
        if (start + 2 >= n) return fault(std::nullopt);
        if (!is_continuation(p[start + 2])) return fault(2);
        if (start + 3 >= n) return fault(std::nullopt);
        if (!is_continuation(p[start + 3])) return fault(3);
        break;
      }
    }
    i = start + static_cast<std::size_t>(width);
  }
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// `pos` must be inside the text. Only the presence of continuation bytes is checked; overlong
// forms and surrogates are left to find_utf8_fault.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = p[pos];
  const int width = sequence_width(lead);
  char32_t cp = 0;
  switch (width) {
    case 2: cp = lead & 0x1F; break;
    case 3: cp = lead & 0x0F; break;
    case 4: cp = lead & 0x07; break;
    // ASCII and bytes that can start no sequence both end here and come back as their own number.
    default: ++pos; return lead;
  }
  // A cut or broken sequence reads as one replacement character rather than
  // past the end: callers meant for valid text still meet outside bytes.
  if (pos + static_cast<std::size_t>(width) > text.size()) {
    // Moves one byte, not the whole width, so the bytes after a broken lead are read again on
    // their own.
    ++pos;
    return 0xFFFD;
  }
  for (int k = 1; k < width; ++k) {
    if ((p[pos + k] & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
  }
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (int k = 1; k < width; ++k) cp = (cp << 6) | (p[pos + k] & 0x3F);
  pos += static_cast<std::size_t>(width);
  return cp;
}

// `cp` is not checked: a surrogate would be written as three bytes, so callers replace those
// first. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The result is a view into `text` and lives no longer than its bytes. If everything is trimmed,
// the first loop reaches the end, the second does not run and the view is empty.
std::string_view trim_code_points(std::string_view text, bool (*trimmed)(char32_t)) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!trimmed(decode_utf8_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding moves its position, so it gets a copy; `start` is still needed as the new end.
    std::size_t probe = start;
    if (!trimmed(decode_utf8_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim_code_points(text, &is_unicode_white_space);
}

// Bytes from 0x80 up stay as they are, so UTF-8 stays intact and no locale plays a part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string escape_non_ascii(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    char32_t cp = 0;
    // Four bytes hold the longest sequence. A fault further in is ignored, as it may come only
    // from the cut: for "é€" the window ends inside the second character and reports index 2.
    if (auto fault = find_utf8_fault(text.substr(pos, 4)); fault && fault->valid_up_to == 0) {
      // A stray byte of text that is not UTF-8: shown by its value.
      cp = c;
      ++pos;
    } else {
      cp = decode_utf8_at(text, pos);
    }
    std::string digits;
    // Digits come out lowest first and are put in front. `cp` is at least 0x80 here, so there are
    // at least two.
    for (char32_t v = cp; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out += "\\u{" + digits + "}";
  }
  return out;
}

namespace {

// The UTF-16 of `text` written at `out`, which has room for text.size()
// units (never more units than bytes); the count written. A byte that starts
// no valid sequence is U+FFFD when `lenient`, else ends it all: npos.
std::size_t convert_utf8_to_utf16(std::string_view text, char16_t* out, bool lenient) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  char16_t* put = out;
  std::size_t i = 0;
  while (i < n) {
    // ASCII is widened in blocks: long texts are mostly that. A block is
    // written whole and the units past its ASCII written over next; there
    // is room, as no unit is written ahead of its byte.
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      // Interleaving with zero bytes turns each byte into a 16-bit unit, the first eight here and
      // the other eight below.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(put), _mm_unpacklo_epi8(block, _mm_setzero_si128()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(put + 8), _mm_unpackhi_epi8(block, _mm_setzero_si128()));
      // Bit k is set when byte k is not ASCII, so the trailing zeros count the ASCII bytes in
      // front: "abc" followed by C3 gives 3.
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(block));
      const std::size_t ascii = mask == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(mask));
      i += ascii;
      put += ascii;
      if (ascii < 16) break;
    }
#endif
    while (i < n && bytes[i] < 0x80) *put++ = bytes[i++];
    if (i == n) break;
    const unsigned char lead = bytes[i];
    char32_t cp = 0xFFFD;
    std::size_t length = 1;
    // The number of continuation bytes, with 9 for a byte that cannot lead. C0 and F5 still pass
    // and are caught by the value check below.
    const std::size_t need = (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 9;
    if (need <= 3) {
      char32_t value = lead & (0x3F >> need);
      bool ok = true;
      for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= n || (bytes[i + k] & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        value = (value << 6) | (bytes[i + k] & 0x3F);
      }
      static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms (C0 80 gives 0, below 0x80), surrogates and values past U+10FFFF.
      if (ok && value >= kMinimum[need] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        cp = value;
        length = need + 1;
      }
    }
    // A valid sequence here has at least two bytes, so a length of 1 means failure. When lenient,
    // each bad byte gives its own U+FFFD: a cut E2 82 gives two, where utf8_lossy gives one.
    if (length == 1 && !lenient) return std::string_view::npos;
    i += length;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
      cp -= 0x10000;
      *put++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *put++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *put++ = static_cast<char16_t>(cp);
    }
  }
  return static_cast<std::size_t>(put - out);
}

}  // namespace

std::size_t ascii_prefix_length(std::string_view text) {
  return skip_ascii(text, 0);
}

std::u16string utf8_to_utf16_lenient(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  out.resize(convert_utf8_to_utf16(text, out.data(), true));
  return out;
}

// `out` needs room for text.size() units, not just for the count returned. After a refusal it may
// already hold units of the valid beginning.
std::optional<std::size_t> utf8_to_utf16_valid(std::string_view text, char16_t* out) {
  const std::size_t units = convert_utf8_to_utf16(text, out, false);
  if (units == std::string_view::npos) return std::nullopt;
  return units;
}

// Reads the low byte first and drops an odd last byte: 41 00 42 00 00 00 43 00 gives "AB".
// Surrogates are copied unchecked.
std::u16string utf16le_units_to_nul(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

std::string utf16_to_utf8_lenient(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is used up too, hence the
      // extra step.
      cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Looks for lone surrogates before converting, so the lenient converter has nothing left to
// replace; a U+FFFD already in the text passes as an ordinary character.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return utf16_to_utf8_lenient(text);
}

// Folds A to Z only, so "É" and "é" differ.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto fault = find_utf8_fault(bytes);
    if (!fault) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An incomplete end has no length, so all that is left is skipped under one mark and the loop
    // ends. FF FE gives two marks, as each is a fault of length 1.
    std::size_t skip = fault->error_len.value_or(bytes.size() - fault->valid_up_to);
    bytes.remove_prefix(fault->valid_up_to + skip);
  }
  return out;
}

// Tab and line breaks count as control characters too, as do DEL and U+0080 to U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = decode_utf8_at(text, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace vx
