#include "config/compiler/share_links.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/url.h"
#include "config/compiler/sources.h"

namespace vx::compiler {
namespace {

int base64_symbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string_view> non_empty(std::optional<std::string_view> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The query names a link's reader asks for.
constexpr std::array<std::string_view, 16> kQueryNames = {
    "sni",  "peer",    "security", "flow",        "pbk",           "sid",  "allowInsecure",      "insecure",
    "type", "network", "path",     "host",        "serviceName",   "obfs", "obfs-password", "congestion_control"};

// A query name of the reader's code, told by its place at compile time.
struct QueryKey {
  consteval QueryKey(const char* key) : index(0) {
    while (kQueryNames[index] != key) ++index;  // a name not in the list fails to compile
  }
  std::size_t index;
};

// The query pairs of one link, decoded once, and each asked-for name's value
// (that of its first pair) found in one pass over them rather than one
// search a question.
class QueryPairs {
 public:
  QueryPairs(const Url& url, FormPairs& pairs) {
    pairs.assign(url.query ? std::string_view(*url.query) : std::string_view());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const std::string_view name = pairs.name(i);
      // The size is compared first: few of the names share one.
      auto known = std::find_if(kQueryNames.begin(), kQueryNames.end(), [&](std::string_view candidate) {
        return candidate.size() == name.size() && candidate[0] == name[0] && candidate == name;
      });
      if (known == kQueryNames.end()) continue;
      std::optional<std::string_view>& value = values_[static_cast<std::size_t>(known - kQueryNames.begin())];
      if (!value) value = pairs.value(i);
    }
  }
  std::optional<std::string_view> operator()(QueryKey key) const { return values_[key.index]; }

 private:
  std::array<std::optional<std::string_view>, kQueryNames.size()> values_{};
};

std::optional<std::string_view> first_non_empty(const QueryPairs& q, QueryKey a, QueryKey b) {
  if (auto v = non_empty(q(a))) return v;
  return non_empty(q(b));
}

// A decimal number in JSON's grammar, checked before the vmess repair touches it.
bool is_json_number_token(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  if (i >= token.size()) return false;
  if (token[i] == '0') {
    ++i;
  } else if (token[i] >= '1' && token[i] <= '9') {
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == token.size();
}

// The value of digits in base 2, 8 or 16 (`bits` a digit), rounded once to the
// nearest double, ties to even: summed digit by digit in a double, a value past
// 2^53 would be rounded at every step and could land on another double.
double whole_number_in_base(std::string_view digits, int bits) {
  std::uint64_t top = 0;  // the first 64 significant bits
  int kept = 0;
  int dropped = 0;        // significant bits after the first 64
  bool sticky = false;    // one of them is set
  for (char c : digits) {
    const int digit = hex_digit(c);
    for (int b = bits - 1; b >= 0; --b) {
      const bool bit = ((digit >> b) & 1) != 0;
      if (kept == 0 && !bit) continue;
      if (kept < 64) {
        top = (top << 1) | static_cast<std::uint64_t>(bit);
        ++kept;
      } else {
        sticky = sticky || bit;
        // Past about 1024 bits the value is infinite however it rounds.
        if (dropped < 2048) ++dropped;
      }
    }
  }
  // The 64 bits hold the 53 that stay and the rounding bit; a set bit below
  // them only matters on a tie, which the lowest bit then breaks upward.
  if (sticky) top |= 1;
  return std::ldexp(static_cast<double>(top), dropped);
}

// strtod in the C locale whatever the process locale is.
double c_strtod(const std::string& text, char** end) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), end, c_locale);
}

// Numbers too large for a double become `positive` or `negative`; nothing
// when no token needed it.
std::optional<std::string> replace_big_numbers(std::string_view text, std::string_view positive,
                                               std::string_view negative) {
  std::string out;
  out.reserve(text.size() + 16);
  bool replaced = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '+' || text[j] == '-' ||
                                 text[j] == '.' || text[j] == 'e' || text[j] == 'E')) {
        ++j;
      }
      std::string_view token = text.substr(i, j - i);
      bool too_big = false;
      if (is_json_number_token(token)) {
        std::string copy(token);
        char* end = nullptr;
        double value = c_strtod(copy, &end);
        too_big = std::isinf(value);
      }
      if (too_big) {
        out += token[0] == '-' ? negative : positive;
        replaced = true;
      } else {
        out.append(token);
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  if (!replaced) return std::nullopt;
  return out;
}

// The members of a vmess link's JSON that its record reads; the others are
// held to the same JSON rules and passed over, as most of a large
// subscription's vmess links are read once and dropped.
constexpr std::array<std::string_view, 13> kVmessMembers = {"ps",  "name", "add", "port", "id",   "aid", "scy",
                                                            "tls", "sni",  "alpn", "net", "path", "host"};

// A member's value; texts, nearly all of them, are held as they are.
struct VmessValue {
  bool present = false;
  bool is_text = false;
  std::string text;
  Json other;
};

// A member named in the reader's code, told by its place at compile time.
struct VmessKey {
  consteval VmessKey(const char* key) : index(0) {
    while (kVmessMembers[index] != key) ++index;  // a name not in the list fails to compile
  }
  std::size_t index;
};

struct VmessJson {
  bool is_null = false;
  // A member named twice holds its later value.
  std::array<VmessValue, kVmessMembers.size()> members;

  const VmessValue* find(VmessKey key) const {
    const VmessValue& value = members[key.index];
    return value.present ? &value : nullptr;
  }
};

std::string text_of(const VmessValue& value) { return value.is_text ? value.text : json_to_text(value.other); }
double number_of(const VmessValue& value) {
  return value.is_text ? text_to_number(value.text) : json_to_number(value.other);
}

// A number past the double range makes the first reading of a payload fail
// (the repair then names it).
bool read_vmess_members(std::string_view text, VmessJson& json) {
  vx::json::JsonReader reader(text, compiler_json_reader_options_keeping_integers());
  json.is_null = false;
  for (VmessValue& value : json.members) value.present = false;
  if (reader.peek() != vx::json::JsonKind::kObject) {
    Json value;
    if (!reader.read_value(value) || !reader.finish() || holds_past_double_range(value)) return false;
    json.is_null = value.is_null();
    return true;
  }
  if (!reader.begin_object()) return false;
  std::string_view key;
  while (reader.next_key(key)) {
    // The first byte is compared before the rest: most names differ there.
    auto named = std::find_if(kVmessMembers.begin(), kVmessMembers.end(), [&](std::string_view name) {
      return name.size() == key.size() && name[0] == key[0] && name == key;
    });
    if (named == kVmessMembers.end()) {
      if (!reader.skip_value()) return false;
      continue;
    }
    VmessValue& value = json.members[static_cast<std::size_t>(named - kVmessMembers.begin())];
    value.present = true;
    value.is_text = reader.peek() == vx::json::JsonKind::kString;
    if (value.is_text) {
      value.text.clear();
      if (!reader.read_string(value.text)) return false;
    } else if (!reader.read_value(value.other) || holds_past_double_range(value.other)) {
      return false;
    }
  }
  return !reader.failed() && reader.finish();
}

bool read_vmess_json(std::string_view text, VmessJson& json) {
  if (read_vmess_members(text, json)) return true;
  // The text must be JSON but for the size of its numbers: each large one
  // read as 0 first, so a large number where JSON takes none (an object's
  // key) is no JSON, as it would become once written as a string.
  auto checked = replace_big_numbers(text, "0", "0");
  if (!checked || !read_vmess_members(*checked, json)) return false;
  auto repaired = replace_big_numbers(text, "\"Infinity\"", "\"-Infinity\"");
  return read_vmess_members(*repaired, json);
}

// "Set": present and none of null, false, 0, "".
const VmessValue* set_field(const VmessJson& object, VmessKey key) {
  const VmessValue* found = object.find(key);
  if (found == nullptr) return nullptr;
  if (found->is_text) return found->text.empty() ? nullptr : found;
  const Json& v = found->other;
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return nullptr;
  if (v.is_number() && v.get<double>() == 0.0) return nullptr;
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return nullptr;
  return found;
}

// A member's text as a view: of the member itself, of `fallback`, or of
// `room` for a value that is no text.
std::string_view view_of(const VmessValue& value, std::string& room) {
  if (value.is_text) return value.text;
  room = json_to_text(value.other);
  return room;
}

std::string_view set_text_or(const VmessJson& object, VmessKey key, std::string_view fallback,
                             std::string& room) {
  const VmessValue* v = set_field(object, key);
  return v == nullptr ? fallback : view_of(*v, room);
}

// The shortest digits that read back as the value, in plain notation: 1e23
// is "100000000000000000000000", not the double's exact
// "99999999999999991611392".
std::string format_plain_double(double value) {
  if (value == 0.0) return "0";
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::string_view power = text.substr(e + 1);
  if (power.front() == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  std::string out = value < 0 ? "-" : "";
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Symbol values by byte: 0..63, kSkip for ASCII white space, kStop for "=",
// kRefuse for any other ASCII byte; bytes from 0x80 on are decoded.
constexpr std::int8_t kSkip = -1, kStop = -2, kRefuse = -3;
const std::array<std::int8_t, 128> kSymbols = [] {
  std::array<std::int8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    int symbol = base64_symbol(static_cast<char>(c));
    t[static_cast<std::size_t>(c)] = symbol >= 0                        ? static_cast<std::int8_t>(symbol)
                                     : c == '='                         ? kStop
                                     : is_share_white_space(char32_t(c)) ? kSkip
                                                                        : kRefuse;
  }
  return t;
}();

// The same symbols placed at their bits of a group of four, one table per
// place; any byte that is no symbol sets the top bit. A body is mostly whole
// groups, each decoded with four look-ups and one test.
constexpr std::uint32_t kNoSymbol = 0x80000000u;
const std::array<std::array<std::uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      const std::int8_t symbol = c < 128 ? kSymbols[c] : kRefuse;
      t[place][c] = symbol >= 0 ? static_cast<std::uint32_t>(symbol) << (18 - 6 * place) : kNoSymbol;
    }
  }
  return t;
}();

// The bytes of a body that reads as base64: the symbols of both alphabets,
// "=", and the ASCII white space but the vertical tab.
const std::array<bool, 256> kBodyAlphabet = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 128; ++c) {
    table[static_cast<std::size_t>(c)] = base64_symbol(static_cast<char>(c)) >= 0 || c == '=' || c == '\t' ||
                                         c == '\n' || c == '\f' || c == '\r' || c == ' ';
  }
  return table;
}();

}  // namespace

bool holds_past_double_range(const Json& value) {
  if (value.is_binary()) {
    const auto kept = vx::json::kept_numeral(value);
    return kept && kept->past_double_range;
  }
  if (!value.is_structured()) return false;
  // The readers nest 128 levels at most.
  for (const Json& item : value) {
    if (holds_past_double_range(item)) return true;
  }
  return false;
}

bool is_base64_body_text(std::string_view text) {
  // A large body is mostly base64: eight look-ups a step.
  auto in = [&](std::size_t i) -> unsigned { return kBodyAlphabet[static_cast<unsigned char>(text[i])]; };
  unsigned plain = 1;
  std::size_t i = 0;
  for (; plain && i + 8 <= text.size(); i += 8) {
    plain = in(i) & in(i + 1) & in(i + 2) & in(i + 3) & in(i + 4) & in(i + 5) & in(i + 6) & in(i + 7);
  }
  for (; plain && i < text.size(); ++i) plain = in(i);
  return plain != 0;
}

bool Base64TextReader::read(std::string& bytes, std::size_t& size, std::size_t most) {
  // Text that is not UTF-8 is refused. The loop below reads every byte up to
  // a "=" and refuses any sequence that is not white space (a bad one decodes
  // as U+FFFD), so only what follows a "=" is checked apart.
  const std::size_t limit = std::min(text_.size(), pos_ + most);
  // Written through a pointer into room for the most the bytes read can
  // hold, the group begun before them included.
  const std::size_t room = size + (limit - pos_ + 3) / 4 * 3 + 16;
  if (bytes.size() < room) bytes.resize(room);
  char* const begin = bytes.data();
  char* out = begin + size;
  const auto* in = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t pos = pos_;
  auto done = [&](bool read) {
    pos_ = pos;
    size = static_cast<std::size_t>(out - begin);
    return read;
  };
  while (pos < limit) {
    if (count_ % 4 == 0) {
      const std::size_t from = pos;
      // Two groups a step, their six bytes written by one store of eight
      // (the room has bytes to spare).
      while (pos + 8 <= limit) {
        const std::uint32_t first = kPlaced[0][in[pos]] | kPlaced[1][in[pos + 1]] | kPlaced[2][in[pos + 2]] |
                                    kPlaced[3][in[pos + 3]];
        const std::uint32_t second = kPlaced[0][in[pos + 4]] | kPlaced[1][in[pos + 5]] |
                                     kPlaced[2][in[pos + 6]] | kPlaced[3][in[pos + 7]];
        if ((first | second) & kNoSymbol) break;
        high_ |= first | second;
        // Big-endian order: the first group's bytes lead.
        const std::uint64_t both = (std::uint64_t{first} << 40) | (std::uint64_t{second} << 16);
        const std::uint64_t stored = __builtin_bswap64(both);
        std::memcpy(out, &stored, sizeof stored);
        out += 6;
        pos += 8;
      }
      while (pos + 4 <= limit) {
        const std::uint32_t group = kPlaced[0][in[pos]] | kPlaced[1][in[pos + 1]] | kPlaced[2][in[pos + 2]] |
                                    kPlaced[3][in[pos + 3]];
        if (group & kNoSymbol) break;
        high_ |= group;
        out[0] = static_cast<char>(group >> 16);
        out[1] = static_cast<char>((group >> 8) & 0xFF);
        out[2] = static_cast<char>(group & 0xFF);
        out += 3;
        pos += 4;
      }
      count_ += pos - from;
      if (pos >= limit) break;
    }
    const unsigned char byte = in[pos];
    plain_ = plain_ && kBodyAlphabet[byte];
    if (byte < 0x80) {
      ++pos;
      const std::int8_t symbol = kSymbols[byte];
      if (symbol >= 0) {
        quad_ = (quad_ << 6) | static_cast<std::uint32_t>(symbol);
        if (++count_ % 4 == 0) {
          high_ |= quad_;
          *out++ = static_cast<char>(quad_ >> 16);
          *out++ = static_cast<char>((quad_ >> 8) & 0xFF);
          *out++ = static_cast<char>(quad_ & 0xFF);
          quad_ = 0;
        }
        continue;
      }
      if (symbol == kStop) {
        const std::string_view rest = text_.substr(pos);
        plain_ = plain_ && is_base64_body_text(rest);
        if (!is_valid_utf8(rest)) return done(false);
        pos = text_.size();
        break;
      }
      if (symbol == kRefuse) return done(false);
      continue;
    }
    char32_t cp = decode_utf8_at(text_, pos);
    if (!is_share_white_space(cp)) return done(false);
  }
  return done(true);
}

void Base64TextReader::finish(std::string& bytes, std::size_t& size) {
  // A last lone symbol carries no whole byte and is dropped.
  const std::size_t left = count_ % 4;
  if (left < 2) return;
  if (bytes.size() < size + 2) bytes.resize(size + 2);
  if (left == 2) {
    bytes[size++] = static_cast<char>(quad_ >> 4);
    high_ |= (quad_ >> 4) & 0x80;
  } else {
    bytes[size++] = static_cast<char>(quad_ >> 10);
    bytes[size++] = static_cast<char>((quad_ >> 2) & 0xFF);
    high_ |= ((quad_ >> 10) | (quad_ >> 2)) & 0x80;
  }
  count_ = 0;
}

std::optional<std::string> decode_base64_text(std::string_view text) {
  std::string bytes;
  if (!decode_base64_text_into(bytes, text)) return std::nullopt;
  return bytes;
}

bool decode_base64_text_into(std::string& bytes, std::string_view text) {
  Base64TextReader reader(text);
  std::size_t size = 0;
  if (!reader.read(bytes, size, text.size())) return false;
  reader.finish(bytes, size);
  bytes.resize(size);
  if (reader.wrote_high() && !is_valid_utf8(bytes)) bytes = latin1_to_utf8(bytes);
  return true;
}

std::optional<std::string_view> percent_decoded_view(std::string_view text, std::string& room) {
  std::size_t percent = text.find('%');
  if (percent == std::string_view::npos) {
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  room.clear();
  // The bytes between escapes go in runs.
  std::size_t i = 0;
  while (true) {
    room.append(text.data() + i, (percent == std::string_view::npos ? text.size() : percent) - i);
    if (percent == std::string_view::npos) break;
    if (percent + 2 >= text.size() || !is_hex_digit(text[percent + 1]) || !is_hex_digit(text[percent + 2])) {
      return std::nullopt;
    }
    room += static_cast<char>(hex_digit(text[percent + 1]) * 16 + hex_digit(text[percent + 2]));
    i = percent + 3;
    percent = text.find('%', i);
  }
  if (!is_valid_utf8(room)) return std::nullopt;
  return std::string_view(room);
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string room;
  auto decoded = percent_decoded_view(text, room);
  if (!decoded) return std::nullopt;
  return std::string(*decoded);
}

bool is_share_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

std::string_view trim_share_text(std::string_view text) {
  // Most texts (every line of a subscription) start and end with a printable
  // ASCII byte: nothing to trim, and nothing to decode to know it.
  auto printable = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  // Works on valid UTF-8; a bad byte simply ends the trim.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    auto byte = static_cast<unsigned char>(text[start]);
    char32_t cp;
    if (byte < 0x80) {
      cp = byte;
      ++next;
    } else {
      auto fault = find_utf8_fault(text.substr(start, std::min<std::size_t>(4, text.size() - start)));
      if (fault && fault->valid_up_to == 0) break;
      cp = decode_utf8_at(text, next);
    }
    if (!is_share_white_space(cp)) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::string_view piece = text.substr(begin, end - begin);
    if (!is_valid_utf8(piece)) break;
    std::size_t p = 0;
    char32_t cp = decode_utf8_at(piece, p);
    if (p != piece.size() || !is_share_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

namespace {

// The pieces of an ss link, as views into the link or into the record's room.
struct SsParts {
  std::string_view cipher;
  std::string_view password;
  std::string_view server;
  std::string_view fragment;
  std::optional<std::uint16_t> port;
  std::optional<std::string_view> plugin;
};

bool read_ss_uri(std::string_view link, ShareLinkRecord& room, SsParts& parts) {
  if (!starts_with_ascii_ci(link, "ss://")) return false;
  std::string_view rest = link.substr(5);
  std::string_view fragment_part;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment_part = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query_part;
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    query_part = rest.substr(question);
    rest = rest.substr(0, question);
  }
  std::string_view main = rest;
  std::string_view reconstructed;
  // Base64 carries the method and password unescaped, so "?", "/" or "#" in
  // a password would end the URL's authority there: they are read whole here
  // and only the host part goes through the URL parser.
  std::optional<std::string_view> decoded_userinfo;
  if (auto at = main.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = main.substr(0, at);
    if (userinfo.find(':') != std::string_view::npos) {
      reconstructed = main;
    } else {
      if (!decode_base64_text_into(room.decoded, userinfo)) return false;
      decoded_userinfo = room.decoded;
      reconstructed = main.substr(at + 1);
    }
  } else {
    if (!decode_base64_text_into(room.decoded, main)) return false;
    const std::string_view decoded = room.decoded;
    if (auto host_at = decoded.rfind('@'); host_at != std::string_view::npos) {
      reconstructed = decoded.substr(host_at + 1);
      decoded_userinfo = decoded.substr(0, host_at);
    } else {
      reconstructed = decoded;
    }
  }

  std::string_view authority = reconstructed;
  // A loop rather than find_first_of, which searches the set once a byte.
  authority = authority.substr(0, static_cast<std::size_t>(
                                      std::find_if(authority.begin(), authority.end(),
                                                   [](char c) { return c == '#' || c == '/' || c == '?'; }) -
                                      authority.begin()));
  bool at_sign = decoded_userinfo.has_value();
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    at_sign = true;
    authority = authority.substr(at + 1);
  }
  if (authority.find('\\') != std::string_view::npos) return false;

  std::string& text = room.url_text;
  text.assign("ss://").append(reconstructed).append(query_part).append(fragment_part);
  if (!parse_url_into(text, room.url)) return false;
  const Url& url = room.url;
  // The host part after the at sign stands alone in the URL text, where an
  // empty one parses as an empty host: either way the link names no server.
  if (at_sign && (!url.host || url.host->empty())) return false;

  if (decoded_userinfo) {
    std::string_view credentials = *decoded_userinfo;
    std::size_t colon = credentials.find(':');
    parts.cipher = credentials.substr(0, colon);
    parts.password = colon != std::string_view::npos ? credentials.substr(colon + 1) : std::string_view();
  } else {
    auto cipher = percent_decoded_view(url.username, room.decoded);
    if (!cipher) return false;
    auto password = percent_decoded_view(url.password, room.second_decoded);
    if (!password) return false;
    parts.cipher = *cipher;
    parts.password = *password;
  }
  parts.server = url.host ? std::string_view(*url.host) : std::string_view();
  parts.fragment = url.fragment ? std::string_view(*url.fragment) : std::string_view();
  parts.port = url.port;
  parts.plugin.reset();
  if (url.query) {
    room.query.assign(*url.query);
    parts.plugin = room.query.find("plugin");
  }
  return true;
}

}  // namespace

std::optional<SsUri> parse_ss_uri(std::string_view link) {
  ShareLinkRecord room;
  SsParts parts;
  if (!read_ss_uri(link, room, parts)) return std::nullopt;
  SsUri record;
  if (parts.plugin) record.plugin = std::string(*parts.plugin);
  record.fragment = parts.fragment;
  record.cipher = parts.cipher;
  record.server = parts.server;
  record.password = parts.password;
  record.port = parts.port;
  return record;
}

bool parse_ss_link(std::string_view link, ShareLinkRecord& record) {
  SsParts ss;
  if (!read_ss_uri(link, record, ss)) return false;
  assign_share_link_name(record.name, ss.fragment, "Shadowsocks");
  record.members.clear();
  JsonMembers members(record.members, false);
  members.text("type", "ss").text("server", ss.server);
  members.number("port", ss.port && *ss.port != 0 ? *ss.port : std::uint16_t{443});
  members.text("cipher", ss.cipher).text("password", ss.password).boolean("udp", true);
  if (ss.plugin && !ss.plugin->empty()) {
    std::string_view text = *ss.plugin;
    std::size_t semicolon = text.find(';');
    const std::string_view name = text.substr(0, semicolon);
    members.text("plugin", name == "obfs-local" ? "obfs" : name);
    // An option named again keeps its first place and takes the later value.
    // Options are views of the plugin text; only a name that held "obfs-"
    // has a text of its own.
    struct Option {
      std::string_view given;
      bool renamed = false;
      std::string renamed_text;
      std::string_view value;
      std::string_view name() const { return renamed ? std::string_view(renamed_text) : given; }
    };
    static thread_local std::vector<Option> options;
    options.clear();
    while (semicolon != std::string_view::npos) {
      text = text.substr(semicolon + 1);
      semicolon = text.find(';');
      std::string_view piece = text.substr(0, semicolon);
      std::size_t eq = piece.find('=');
      Option option{piece.substr(0, eq), false, {}, {}};
      if (std::size_t at = option.given.find("obfs-"); at != std::string_view::npos) {
        option.renamed = true;
        option.renamed_text = option.given;
        for (; at != std::string::npos; at = option.renamed_text.find("obfs-", at)) option.renamed_text.erase(at, 5);
      }
      if (eq != std::string_view::npos) {
        std::string_view rest = piece.substr(eq + 1);
        option.value = rest.substr(0, rest.find('='));
      }
      auto same = std::find_if(options.begin(), options.end(),
                               [&](const Option& o) { return o.name() == option.name(); });
      if (same != options.end()) {
        same->value = option.value;
      } else {
        options.push_back(std::move(option));
      }
    }
    std::string& out = members.open("plugin-opts", '{');
    JsonMembers written(out);
    for (const Option& option : options) written.text(option.name(), option.value);
    out += '}';
  }
  return true;
}

void assign_share_link_name(std::string& out, std::string_view name, std::string_view fallback) {
  if (name.empty()) {
    out.assign(fallback);
    return;
  }
  auto decoded = percent_decoded_view(name, out);
  if (!decoded) {
    out.assign(name);
  } else if (decoded->empty()) {
    out.assign(fallback);
  } else if (decoded->data() != out.data()) {
    out.assign(*decoded);
  }
}

std::string share_link_display_name(std::string_view text, std::string_view fallback) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::string out;
  assign_share_link_name(out, text, fallback);
  return out;
}

bool parse_share_uri(std::string_view link, std::string_view scheme, ShareLinkRecord& record) {
  if (!parse_url_into(link, record.url)) return false;
  const Url& url = record.url;
  const QueryPairs q(url, record.query);
  if (scheme != "vless" && scheme != "trojan" && scheme != "tuic" && scheme != "hy2" && scheme != "hysteria2") {
    return false;
  }
  assign_share_link_name(record.name, url.fragment ? std::string_view(*url.fragment) : std::string_view(),
                         upper_ascii(scheme));
  const std::string_view server = url.host ? std::string_view(*url.host) : std::string_view();
  record.members.clear();
  JsonMembers members(record.members, false);
  members.text("server", server);
  members.number("port", url.port && *url.port != 0 ? *url.port : std::uint16_t{443});
  members.boolean("udp", true);
  // Given "sni" (or "peer") names the server every scheme's TLS checks; the
  // schemes that always carry one fall back to the server.
  const std::optional<std::string_view> sni = first_non_empty(q, "sni", "peer");

  if (scheme == "vless") {
    auto uuid = percent_decoded_view(url.username, record.decoded);
    if (!uuid) return false;
    members.text("type", "vless").text("uuid", *uuid);
    const std::optional<std::string_view> security = q("security");
    members.boolean("tls", security && (*security == "tls" || *security == "reality"));
    if (auto flow = non_empty(q("flow"))) members.text("flow", *flow);
    if (security && *security == "reality") {
      std::string& out = members.open("reality-opts", '{');
      JsonMembers(out).text("public-key", q("pbk").value_or("")).text("short-id", q("sid").value_or(""));
      out += '}';
    }
    if (sni) members.text("sni", *sni);
  } else if (scheme == "trojan") {
    auto password = percent_decoded_view(url.username, record.decoded);
    if (!password) return false;
    members.text("type", "trojan").text("password", *password).text("sni", sni.value_or(server));
  } else if (scheme == "tuic") {
    auto uuid = percent_decode_strict(url.username);
    auto password = percent_decode_strict(url.password);
    if (!uuid || !password) return false;
    members.text("type", "tuic").text("uuid", *uuid).text("password", *password).text("sni", sni.value_or(server));
    members.text("congestion-controller", non_empty(q("congestion_control")).value_or("bbr"));
  } else {
    auto password = percent_decoded_view(url.password.empty() ? url.username : url.password, record.decoded);
    if (!password) return false;
    members.text("type", "hysteria2").text("password", *password).text("sni", sni.value_or(server));
    if (auto obfs = non_empty(q("obfs"))) members.text("obfs", *obfs);
    if (auto obfs_password = non_empty(q("obfs-password"))) members.text("obfs-password", *obfs_password);
  }

  if (auto insecure = first_non_empty(q, "allowInsecure", "insecure")) {
    // Links may turn certificate checks off; the subscription import reports it.
    if (*insecure == "true" || *insecure == "1") members.boolean("skip-cert-verify", true);
  }
  auto transport = first_non_empty(q, "type", "network");
  if (transport && (*transport == "ws" || *transport == "h2")) {
    members.text("network", *transport);
    std::string& out = members.open(std::string(*transport) + "-opts", '{');
    JsonMembers options(out);
    options.text("path", non_empty(q("path")).value_or("/"));
    if (auto host = non_empty(q("host"))) {
      if (*transport == "ws") {
        JsonMembers(options.open("headers", '{')).text("Host", *host);
        out += '}';
      } else {
        vx::json::append_json_text(options.open("host", '['), *host);
        out += ']';
      }
    }
    out += '}';
  } else if (transport && *transport == "grpc") {
    members.text("network", "grpc");
    JsonMembers(members.open("grpc-opts", '{')).text("grpc-service-name", q("serviceName").value_or(""));
    record.members += '}';
  }
  return true;
}

void JsonMembers::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  vx::json::append_json_text(out_, key);
  out_ += ':';
}

JsonMembers& JsonMembers::text(std::string_view key, std::string_view value) {
  vx::json::append_json_text_member(out_, key, value, first_);
  first_ = false;
  return *this;
}

JsonMembers& JsonMembers::number(std::string_view key, std::uint64_t value) {
  this->key(key);
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  return *this;
}

JsonMembers& JsonMembers::boolean(std::string_view key, bool value) {
  this->key(key);
  out_ += value ? "true" : "false";
  return *this;
}

JsonMembers& JsonMembers::value(std::string_view key, const Json& value) {
  this->key(key);
  out_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return *this;
}

JsonMembers& JsonMembers::raw(std::string_view key, std::string_view json) {
  this->key(key);
  out_ += json;
  return *this;
}

std::string& JsonMembers::open(std::string_view key, char bracket) {
  this->key(key);
  out_ += bracket;
  return out_;
}

std::string share_link_record_json(const ShareLinkRecord& record) {
  std::string out = "{\"name\":";
  vx::json::append_json_text(out, record.name);
  out += record.members;
  out += '}';
  return out;
}

Json json_object_with_room(std::size_t members) {
  Json object = Json::object();
  make_room(object, members);
  return object;
}

void make_room(Json& object, std::size_t more_members) {
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(members.size() + more_members);
}

std::string json_to_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_plain_double(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        if (!element.is_null()) out += json_to_text(element);
      }
      return out;
    }
    case Json::value_t::binary:
      // An integer past 64 bits, kept as written: its digits.
      if (const auto kept = vx::json::kept_numeral(value)) {
        if (kept->past_double_range) return kept->written.front() == '-' ? "-Infinity" : "Infinity";
        return std::string(kept->written);
      }
      return "[object Object]";
    default:
      return "[object Object]";
  }
}

double json_to_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return 0;
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return text_to_number(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return text_to_number(json_to_text(value));
    case Json::value_t::binary:
      if (const auto kept = vx::json::kept_numeral(value)) return kept->f;
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

double text_to_number(std::string_view raw) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::string_view text = trim_share_text(raw);
  if (text.empty()) return 0;
  if (text == "Infinity" || text == "+Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text.size() >= 2 && text[0] == '0') {
    int base = 0;
    char p = text[1];
    if (p == 'b' || p == 'B') base = 2;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'x' || p == 'X') base = 16;
    if (base != 0) {
      std::string_view digits = text.substr(2);
      if (digits.empty()) return kNaN;
      for (char c : digits) {
        if (!is_hex_digit(c) || hex_digit(c) >= base) return kNaN;
      }
      return whole_number_in_base(digits, base == 2 ? 1 : base == 8 ? 3 : 4);
    }
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return kNaN;
  }
  // Optional sign, digits with an optional fraction (".5" and "5." too), optional exponent.
  std::size_t i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  std::size_t int_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return kNaN;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return kNaN;
  }
  if (i != text.size()) return kNaN;
  // Digits alone that a double holds exactly, the usual port or id: no
  // conversion needed.
  if (int_digits == text.size() && int_digits <= 15) {
    double value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
  }
  std::string copy(text);
  char* end = nullptr;
  return c_strtod(copy, &end);
}

bool parse_vmess_link(std::string_view payload, ShareLinkRecord& record) {
  if (auto hash = payload.find('#'); hash != std::string_view::npos) payload = payload.substr(0, hash);
  if (!decode_base64_text_into(record.decoded, payload)) return false;
  // One reading's room for every vmess link: this reader calls nothing that reads another.
  static thread_local VmessJson v;
  if (!read_vmess_json(record.decoded, v) || v.is_null) return false;
  std::string room;

  if (const VmessValue* ps = set_field(v, "ps")) {
    record.name.assign(view_of(*ps, room));
  } else {
    record.name.assign(set_text_or(v, "name", "VMess", room));
  }
  record.members.clear();
  JsonMembers members(record.members, false);
  members.text("type", "vmess").text("server", set_text_or(v, "add", "", room));
  std::uint16_t port = 443;
  if (const VmessValue* given = v.find("port")) {
    double n = number_of(*given);
    if (std::isfinite(n) && n == std::floor(n) && n >= 1 && n <= 65535) port = static_cast<std::uint16_t>(n);
  }
  members.number("port", port).text("uuid", set_text_or(v, "id", "", room));
  double aid = 0;
  if (const VmessValue* a = set_field(v, "aid")) aid = number_of(*a);
  if (std::isnan(aid)) {
    members.text("alterId", "NaN");
  } else if (std::isinf(aid)) {
    members.text("alterId", aid > 0 ? "Infinity" : "-Infinity");
  } else if (aid == std::floor(aid) && aid >= 0 && aid < 18446744073709551616.0) {
    members.number("alterId", static_cast<std::uint64_t>(aid));
  } else if (aid == std::floor(aid) && aid < 0 && aid >= -9223372036854775808.0) {
    members.value("alterId", Json(static_cast<std::int64_t>(aid)));
  } else {
    members.value("alterId", Json(aid));
  }
  members.text("cipher", set_text_or(v, "scy", "auto", room)).boolean("udp", true);
  if (const VmessValue* tls = set_field(v, "tls")) {
    std::string text = text_of(*tls);
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text == "tls") {
      members.boolean("tls", true);
      if (const VmessValue* sni = set_field(v, "sni")) members.text("servername", view_of(*sni, room));
      if (const VmessValue* alpn = set_field(v, "alpn")) {
        std::string& out = members.open("alpn", '[');
        std::string text_alpn = text_of(*alpn);
        std::size_t start = 0;
        while (true) {
          std::size_t comma = text_alpn.find(',', start);
          if (start != 0) out += ',';
          vx::json::append_json_text(out, std::string_view(text_alpn).substr(
                                        start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        out += ']';
      }
    }
  }
  std::string transport_room;
  const std::string_view transport = set_text_or(v, "net", "tcp", transport_room);
  if (transport == "ws") {
    std::string& out = members.open("ws-opts", '{');
    JsonMembers options(out);
    options.text("path", set_text_or(v, "path", "/", room));
    if (const VmessValue* host = set_field(v, "host")) {
      JsonMembers(options.open("headers", '{')).text("Host", view_of(*host, room));
      out += '}';
    }
    out += '}';
    members.text("network", "ws");
  } else if (transport == "grpc") {
    JsonMembers(members.open("grpc-opts", '{')).text("grpc-service-name", set_text_or(v, "path", "", room));
    record.members += '}';
    members.text("network", "grpc");
  } else if (transport != "tcp") {
    members.text("network", transport);
  }
  return true;
}

}  // namespace vx::compiler
