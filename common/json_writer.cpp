#include "common/json_writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/byte_scan.h"
#include "common/ecmascript.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace vx::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

bool is_special(unsigned char c, bool past_ascii) { return c < 0x20 || c == '"' || c == '\\' || (past_ascii && c >= 0x80); }

// The escape of one byte a JSON string cannot hold as it is; returns its end.
char* put_escape(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default:
      p = put(p, "u00");
      *p++ = kHexDigits[c >> 4];
      *p++ = kHexDigits[c & 0xF];
  }
  return p;
}

// A double that is exactly a decimal of at most 15 significant digits (an
// integer, or one with a binary fraction such as .5 or .375, as counts,
// scores and halved durations are) is its own shortest form: no other
// decimal of 15 digits or fewer reads back as it. Such values are written
// from their integer and fraction, without the general search for the
// shortest digits, which costs several times more. False, with nothing
// written, for any other value and outside the plain range.
bool put_exact_decimal(char*& p, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-5 && magnitude < 1e16)) return false;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1075;  // value = mantissa * 2^exponent
  const int zeros = std::countr_zero(mantissa);
  mantissa >>= zeros;
  exponent += zeros;
  if (exponent >= 0) {
    // Below 1e16 no other decimal as short reads back as the same integer.
    if (value < 0) *p++ = '-';
    p = std::to_chars(p, p + 24, mantissa << exponent).ptr;
    p = put(p, ".0");
    return true;
  }
  // value * 10^places = mantissa * 5^places, which is odd: no fewer places hold it.
  const int places = -exponent;
  constexpr std::uint64_t kDigitsLimit = 1'000'000'000'000'000;  // 10^15
  std::uint64_t scaled = mantissa;
  for (int i = 0; i < places; ++i) {
    if (scaled >= kDigitsLimit / 5) return false;
    scaled *= 5;
  }
  char fraction[24];  // places <= 21 here: 5^places <= scaled < 10^15
  for (int i = places - 1; i >= 0; --i) {
    fraction[i] = static_cast<char>('0' + scaled % 10);
    scaled /= 10;
  }
  if (value < 0) *p++ = '-';
  p = std::to_chars(p, p + 24, scaled).ptr;
  *p++ = '.';
  p = put(p, std::string_view(fraction, static_cast<std::size_t>(places)));
  return true;
}

}  // namespace

char* put_json_string(char* p, std::string_view text) {
  *p++ = '"';
  p = put_json_chars(p, text, false, false);
  *p++ = '"';
  return p;
}

char* put_json_chars(char* p, std::string_view text, bool blank_nul, bool check_utf8) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // A block is stored whole and the output moved on by its plain bytes:
    // what follows the first byte to look at is written over. The room for
    // the worst case is always far ahead of the output.
    while (i + 16 <= n) {
      std::memcpy(p, in + i, 16);
      const unsigned mask = string_stop_mask(text.data() + i, check_utf8);
      if (mask == 0) {
        i += 16;
        p += 16;
        continue;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      i += plain;
      p += plain;
      break;
    }
    // Fewer bytes than a block are left, all plain in most texts.
    if (i + 16 > n && short_text_is_plain(text.substr(i), check_utf8)) {
      return put_short_text(p, text.substr(i));
    }
#endif
    while (i < n && !is_special(in[i], check_utf8)) *p++ = static_cast<char>(in[i++]);
    if (i == n) break;
    const unsigned char c = in[i];
    if (c >= 0x80) {  // only when checking
      const std::size_t length = utf8_sequence_length(in + i, n - i);
      if (length == 0) return nullptr;
      for (std::size_t k = 0; k < length; ++k) *p++ = static_cast<char>(in[i + k]);
      i += length;
    } else if (c == 0 && blank_nul) {
      *p++ = ' ';
      ++i;
    } else {
      p = put_escape(p, c);
      ++i;
    }
  }
  return p;
}

char* put_json_double(char* p, double value) {
  if (value == 0) return put(p, "0.0");
  if (put_exact_decimal(p, value)) return p;
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  // buffer holds [-]d[.ddd]e[+-]xx: split it into digits and a decimal exponent.
  const char* q = buffer;
  if (*q == '-') {
    *p++ = '-';
    ++q;
  }
  char digits[32];
  std::size_t count = 0;
  for (; q < end && *q != 'e'; ++q) {
    if (*q != '.') digits[count++] = *q;
  }
  int exponent = 0;
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), end, exponent);
  const std::string_view all(digits, count);
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      p = put(p, "0.");
      for (int i = 0; i < -point; ++i) *p++ = '0';
      return put(p, all);
    }
    if (static_cast<std::size_t>(point) >= count) {
      p = put(p, all);
      for (std::size_t i = count; i < static_cast<std::size_t>(point); ++i) *p++ = '0';
      return put(p, ".0");
    }
    p = put(p, all.substr(0, static_cast<std::size_t>(point)));
    *p++ = '.';
    return put(p, all.substr(static_cast<std::size_t>(point)));
  }
  *p++ = all[0];
  if (count > 1) {
    *p++ = '.';
    p = put(p, all.substr(1));
  }
  *p++ = 'e';
  return std::to_chars(p, p + 8, exponent).ptr;
}

namespace {

// A longer text in pieces, each written into room on the stack for its worst
// case and appended: the string's bytes are written once, and no room is
// made for the whole text's worst case.
[[gnu::noinline]] bool append_in_pieces(std::string& out, std::string_view text, bool check_utf8) {
  class PieceRoom {
   public:
    explicit PieceRoom(std::string& out) : out_(out) {}
    char* room(std::size_t) { return buffer_; }
    void set_end(const char* end) { out_.append(buffer_, static_cast<std::size_t>(end - buffer_)); }

   private:
    std::string& out_;
    char buffer_[json_string_bound(kJsonPieceBytes + 3)];
  };
  const std::size_t start = out.size();
  // Room for the text and a few escapes, so that most texts are copied once.
  out.reserve(start + text.size() + text.size() / 16 + 2);
  out.push_back('"');
  PieceRoom room(out);
  if (!put_json_chars_in_pieces(room, text, false, check_utf8)) {
    out.resize(start);
    return false;
  }
  out.push_back('"');
  return true;
}

// Most texts are short: written into room for their worst case on the stack
// and appended at once.
bool append_checked(std::string& out, std::string_view text, bool check_utf8) {
  constexpr std::size_t kShort = 64;
  if (text.size() > kShort) return append_in_pieces(out, text, check_utf8);
  char buffer[json_string_bound(kShort)];
  char* p = buffer;
  *p++ = '"';
  p = put_json_chars(p, text, false, check_utf8);
  if (p == nullptr) return false;
  *p++ = '"';
  out.append(buffer, static_cast<std::size_t>(p - buffer));
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { (void)append_checked(out, text, false); }

bool append_json_utf8_string(std::string& out, std::string_view text) { return append_checked(out, text, true); }

void append_json_text(std::string& out, std::string_view text) {
  if (!append_checked(out, text, true)) (void)append_checked(out, utf8_lossy(text), true);
}

void append_json_text_member(std::string& out, std::string_view key, std::string_view value, bool first) {
  constexpr std::size_t kShort = 128;
  if (key.size() + value.size() <= kShort) {
    char buffer[json_string_bound(kShort) + 4];
    char* p = buffer;
    if (!first) *p++ = ',';
    *p++ = '"';
    p = put_json_chars(p, key, false, true);
    if (p != nullptr) {
      p = put(p, "\":\"");
      p = put_json_chars(p, value, false, true);
    }
    if (p != nullptr) {
      *p++ = '"';
      out.append(buffer, static_cast<std::size_t>(p - buffer));
      return;
    }
  }
  if (!first) out.push_back(',');
  append_json_text(out, key);
  out.push_back(':');
  append_json_text(out, value);
}

void append_json_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json_optional_double(std::string& out, const std::optional<double>& value) {
  if (value) {
    append_json_double(out, *value);
  } else {
    out += "null";
  }
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_bounded(out, kJsonDoubleBound, [&](char* p) { return put_json_double(p, value); });
}

namespace {

using DoubleWriter = void (*)(std::string&, double);

template <typename Json>
void append_scalar(std::string& out, const Json& value, DoubleWriter append_double) {
  using Type = typename Json::value_t;
  switch (value.type()) {
    case Type::string: append_json_string(out, value.template get_ref<const std::string&>()); return;
    case Type::number_float: append_double(out, value.template get<double>()); return;
    case Type::number_unsigned: {
      char buffer[24];
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::uint64_t>()).ptr);
      return;
    }
    case Type::number_integer: {
      char buffer[24];
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::int64_t>()).ptr);
      return;
    }
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Type::binary:
      if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
        if (is_kept_numeral(value)) {
          out.append(value.get_binary().begin(), value.get_binary().end());
          return;
        }
      }
      out += "null";
      return;
    default: out += "null"; return;
  }
}

// Written without recursion: a value nested as deep as the reader takes
// costs heap for its open containers, not the thread's stack. `scalar`
// writes a value that is no container, `key` a member's name.
template <typename Json, typename Scalar, typename Key>
void walk_value(std::string& out, const Json& value, Scalar&& scalar, Key&& key) {
  struct Open {
    typename Json::const_iterator next, end;
    bool object;
    bool first = true;
  };
  std::vector<Open> open;
  const Json* item = &value;
  for (;;) {
    if (item->is_object() || item->is_array()) {
      const bool object = item->is_object();
      out.push_back(object ? '{' : '[');
      open.push_back(Open{item->cbegin(), item->cend(), object});
    } else {
      scalar(out, *item);
    }
    item = nullptr;
    while (!open.empty()) {
      Open& innermost = open.back();
      if (innermost.next != innermost.end) {
        if (!innermost.first) out.push_back(',');
        innermost.first = false;
        if (innermost.object) {
          key(out, innermost.next.key());
          out.push_back(':');
        }
        item = &*innermost.next;
        ++innermost.next;
        break;
      }
      out.push_back(innermost.object ? '}' : ']');
      open.pop_back();
    }
    if (item == nullptr) return;
  }
}

template <typename Json>
void append_value(std::string& out, const Json& value, DoubleWriter append_double) {
  walk_value(
      out, value, [append_double](std::string& o, const Json& v) { append_scalar(o, v, append_double); },
      [](std::string& o, const std::string& k) { append_json_string(o, k); });
}

// A double alone is written by the library without recursion.
void append_library_double(std::string& out, double value) { out += nlohmann::json(value).dump(); }

void append_script_double(std::string& out, double value) {
  out += std::isfinite(value) ? js_number_to_string(value) : "null";
}

}  // namespace

void append_json_value(std::string& out, const nlohmann::ordered_json& value) {
  append_value(out, value, &append_json_double);
}

void append_script_json_value(std::string& out, const nlohmann::ordered_json& value) {
  append_value(out, value, &append_script_double);
}

std::string script_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_script_json_value(out, value);
  return out;
}

std::string compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

std::string rereadable_json(const nlohmann::ordered_json& value) {
  using Json = nlohmann::ordered_json;
  const auto library = [](std::string& o, const Json& v) { o += v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out;
  walk_value(
      out, value,
      [&library](std::string& o, const Json& v) {
        if (v.is_number_float() && std::isinf(v.get<double>())) {
          o += v.get<double>() < 0 ? "-1e400" : "1e400";
        } else {
          library(o, v);
        }
      },
      [&library](std::string& o, const std::string& k) { library(o, Json(k)); });
  return out;
}

std::string library_compact_json(const nlohmann::json& value) {
  std::string out;
  append_value(out, value, &append_library_double);
  return out;
}

}  // namespace vx::json
