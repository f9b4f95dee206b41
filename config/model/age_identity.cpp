/*
 * Checks age identities supplied as text and passes on the lines that hold one, and also converts
 * Bech32 text and bit groups in general form. Two routes run the same checksum: the general
 * decoder and encoder collect values in a vector for polymod, while the identity check feeds
 * characters one at a time through a table-driven step and allocates nothing. Both must reach the
 * same state for the same input, so a change to one has to be made in the other. A YAML value is
 * first reduced to plain text, then split into lines, and one bad line fails the whole read.
 */
#include "config/model/age_identity.h"

#include <array>

#include "config/model/read_error.h"

namespace vx::config::provider {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2bc830a3;
constexpr std::size_t kMaxBech32Length = 1023;

// Each value must be a 5-bit group. The state stays below 2^30, so `top` is the five bits about to
// be shifted out, and each set bit mixes in one generator term. Starting from 1 rather than 0
// makes leading zero groups count.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Gives the high three bits of every character, a zero, then the low five bits: "a" (97) becomes
// 3, 0, 1. "A" (65) would begin with 2, so callers lower-case the text first.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Value of each byte in the Bech32 alphabet (either case), -1 outside it.
constexpr std::array<std::int8_t, 256> kCharsetValue = [] {
  std::array<std::int8_t, 256> table{};
  // Zero cannot mark a foreign byte, because it is the value of 'q'.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kCharset.size(); ++i) {
    char c = kCharset[i];
    table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    if (c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 32)] = static_cast<std::int8_t>(i);
  }
  return table;
}();

// The cast keeps bytes from 0x80 up at indexes 128 to 255; a signed char would index before the
// table.
int charset_value(char c) { return kCharsetValue[static_cast<unsigned char>(c)]; }

// The generator terms for the five bits shifted out at each step.
constexpr std::array<std::uint32_t, 32> kGeneratorTable = [] {
  constexpr std::uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::array<std::uint32_t, 32> table{};
  for (std::uint32_t top = 0; top < 32; ++top) {
    for (int i = 0; i < 5; ++i) {
      // For top = 3 the entry is kGen[0] ^ kGen[1], which is 0x1d3ad9df.
      if ((top >> i) & 1) table[top] ^= kGen[i];
    }
  }
  return table;
}();

// One round of polymod with its inner loop replaced by a lookup. The index stays under 32 only
// while chk is below 2^30, which holds when v is a 5-bit group.
inline std::uint32_t polymod_step(std::uint32_t chk, std::uint32_t v) {
  return (((chk & 0x1ffffff) << 5) ^ v) ^ kGeneratorTable[chk >> 25];
}

// The checksum state after a human-readable part, lower-cased.
std::uint32_t hrp_state(std::string_view hrp) {
  // Same values in the same order as hrp_expand, without building the vector.
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<unsigned char>(lower(c)) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<unsigned char>(lower(c)) & 31);
  return chk;
}

Error line_error(std::size_t line) { return read_error("invalid age-secret-key at line " + std::to_string(line)); }

}  // namespace

std::optional<Bech32Decoded> bech32_decode(std::string_view text) {
  if (text.size() > kMaxBech32Length) return std::nullopt;
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::nullopt;
    has_lower |= (c >= 'a' && c <= 'z');
    has_upper |= (c >= 'A' && c <= 'Z');
  }
  // The flags cover the human-readable part and the data together, so "A1q..." is refused as
  // mixed.
  if (has_lower && has_upper) return std::nullopt;
  // The last '1' is the separator: the data alphabet has no '1', but the human-readable part may
  // contain one.
  std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep > 83) return std::nullopt;
  // Room for the six checksum characters; the final resize relies on it not to underflow.
  if (text.size() - sep - 1 < 6) return std::nullopt;
  Bech32Decoded out;
  out.hrp = std::string(text.substr(0, sep));
  std::string hrp_lower;
  for (char c : out.hrp) hrp_lower += lower(c);
  std::vector<std::uint8_t> values = hrp_expand(hrp_lower);
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    int v = charset_value(text[i]);
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(v));
    out.data.push_back(static_cast<std::uint8_t>(v));
  }
  std::uint32_t residue = polymod(values);
  if (residue == kBech32Const) {
    out.encoding = Bech32Encoding::kBech32;
  } else if (residue == kBech32mConst) {
    out.encoding = Bech32Encoding::kBech32m;
  } else {
    return std::nullopt;
  }
  out.data.resize(out.data.size() - 6);
  return out;
}

// Every entry of `data` must be below 32, since it indexes the alphabet directly. One upper-case
// letter in hrp switches the data and checksum to upper case.
std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& data, Bech32Encoding encoding) {
  std::string hrp_lower;
  for (char c : hrp) hrp_lower += lower(c);
  std::vector<std::uint8_t> values = hrp_expand(hrp_lower);
  values.insert(values.end(), data.begin(), data.end());
  // Six zero groups hold the place of the checksum, so that the remainder XORed with the constant
  // is the checksum itself.
  values.insert(values.end(), 6, 0);
  std::uint32_t mod = polymod(values) ^ (encoding == Bech32Encoding::kBech32 ? kBech32Const : kBech32mConst);
  bool upper = !hrp.empty() && hrp != hrp_lower;
  std::string out(hrp);
  out += '1';
  auto put = [&](std::size_t v) {
    char c = kCharset[v];
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  };
  for (std::uint8_t d : data) put(d);
  // The 30-bit checksum goes out highest group first, with shifts of 25, 20 and so on down to 0.
  for (int i = 0; i < 6; ++i) put((mod >> (5 * (5 - i))) & 31);
  return out;
}

// Pending bits collect at the low end of acc; older ones may shift off the top because the mask
// never reads them. The last group is filled with zeros on the right: {0xff} gives {31, 28}.
std::vector<std::uint8_t> bytes_to_groups(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

std::optional<std::vector<std::uint8_t>> groups_to_bytes(const std::vector<std::uint8_t>& groups) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t g : groups) {
    // At most 7 bits are pending before a group adds 5, so 12 bits are all that is worth keeping.
    acc = ((acc << 5) | g) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // {31, 28} leaves two zero bits and gives {0xff}; {31, 29} leaves 01 and is refused. Five or
  // more bits left over mean a whole group that adds nothing to a byte.
  if (bits > 4 || ((acc << (8 - bits)) & 0xff) != 0) return std::nullopt;
  return out;
}

bool is_age_identity_line(std::string_view line) {
  // The human-readable part must be one of the two upper-case forms and the
  // data exactly 52 characters, so only two lengths can pass; the checksum is
  // then run in place, without the general decoder's copies.
  std::string_view hrp;
  // 59 is the separator, 52 data characters and 6 checksum characters. The shorter prefix also
  // begins the longer one, so the total length, 74 or 77, tells the forms apart.
  if (line.size() == kAgeX25519Hrp.size() + 59 && line.substr(0, kAgeX25519Hrp.size()) == kAgeX25519Hrp) {
    hrp = kAgeX25519Hrp;
  } else if (line.size() == kAgeHybridHrp.size() + 59 && line.substr(0, kAgeHybridHrp.size()) == kAgeHybridHrp) {
    hrp = kAgeHybridHrp;
  } else {
    return false;
  }
  if (line[hrp.size()] != '1') return false;
  // The prefixes are fixed, so their checksum states are computed once and every later line starts
  // from them.
  static const std::uint32_t kX25519State = hrp_state(kAgeX25519Hrp);
  static const std::uint32_t kHybridState = hrp_state(kAgeHybridHrp);
  std::uint32_t chk = hrp == kAgeX25519Hrp ? kX25519State : kHybridState;
  int last_data = 0;
  std::string_view data = line.substr(hrp.size() + 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    // The upper-case human-readable part leaves no room for lower case here.
    if (c >= 'a' && c <= 'z') return false;
    int v = charset_value(c);
    if (v < 0) return false;
    // Index 51 is the last data character; the six after it belong to the checksum and carry no
    // padding.
    if (i == 51) last_data = v;
    chk = polymod_step(chk, static_cast<std::uint32_t>(v));
  }
  // 52 characters carry 260 bits: 32 bytes and 4 padding bits, all zero.
  return chk == kBech32Const && (last_data & 0x0f) == 0;
}

Result<std::string> read_age_identities_text(std::string_view text) {
  // Text past the limit is ignored without an error, and a line that the cut falls in is judged by
  // the part that remains.
  if (text.size() > kAgeExaminedBytes) text = text.substr(0, kAgeExaminedBytes);
  std::string out;
  out.reserve(text.size());
  std::size_t number = 0;
  std::size_t start = 0;
  bool any = false;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    // Tested before the '\r' is removed and before comments are skipped, so an overlong comment
    // line fails too.
    if (line.size() > kAgeMaxLineBytes) {
      return read_error("age-secret-key line " + std::to_string(number) + " is too long");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Skipped lines still count in `number`, so messages match the source. Nothing is trimmed: a
    // '#' or an identity after a leading space is refused.
    if (line.empty() || line.front() == '#') continue;
    // A line that is not valid UTF-8 holds a byte outside the identity's
    // ASCII alphabet, so the identity check refuses it with the same message.
    if (!is_age_identity_line(line)) return line_error(number);
    if (any) out += '\n';
    out.append(line);
    any = true;
  }
  // Text of only comments and blank lines is an error, and so is empty text passed straight to
  // this function.
  if (!any) return read_error("age-secret-key contains no identities");
  return out;
}

Result<std::string> read_age_identities(const YamlValue& value) {
  if (is_plain_null(value)) return std::string();
  const YamlValue& v = drop_tags(value);
  // A null under a tag counts as not set, like a plain one.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return invalid_type_redacted(v, "a string");
  // Has to come before the line reader, which would report empty text as having no identities.
  if (v.text().empty()) return std::string();
  return read_age_identities_text(v.text());
}

}  // namespace vx::config::provider
