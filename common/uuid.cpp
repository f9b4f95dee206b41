#include "common/uuid.h"

#include <cstring>

#include "common/crypto.h"
#include "common/utf8.h"

namespace vx {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_separator_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string format_uuid(const Uuid& uuid) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[uuid[i] >> 4]);
    text.push_back(kHexDigits[uuid[i] & 0x0f]);
  }
  return text;
}

namespace {

// `text` holds one byte per character: `first_wide` is the first character
// past ASCII, which stands in it as the byte 0x80.
Result<Uuid> parse_uuid_characters(std::string_view text, std::string_view first_wide) {
  auto fail = [](std::string reason) { return make_error("uuid", std::move(reason)); };
  std::string_view body = text;
  if (text.size() == 45) {
    if (text.substr(0, 9) != "urn:uuid:") return fail("invalid URN prefix: expected `urn:uuid:`");
    body = text.substr(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return fail("invalid braces: expected `{` and `}`");
    body = text.substr(1, 36);
  } else if (text.size() != 32 && text.size() != 36) {
    return fail("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
  }
  bool hyphenated = body.size() == 36;
  Uuid uuid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < body.size();) {
    if (hyphenated && is_separator_position(i)) {
      if (body[i] != '-') return fail("invalid group separator at position " + std::to_string(i + 1));
      ++i;
      continue;
    }
    int high = hex_value(body[i]);
    int low = i + 1 < body.size() ? hex_value(body[i + 1]) : -1;
    if (high < 0 || low < 0) {
      std::size_t bad = high < 0 ? i : i + 1;
      if (bad < body.size() && body[bad] == '-') {
        return fail("invalid group length");
      }
      return fail("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
                  (bad >= body.size()                   ? std::string("?")
                   : static_cast<unsigned char>(body[bad]) == 0x80 ? std::string(first_wide)
                                                                   : std::string(1, body[bad])) +
                  "` at " + std::to_string(bad + 1));
    }
    uuid[byte++] = static_cast<std::uint8_t>((high << 4) | low);
    i += 2;
  }
  return uuid;
}

}  // namespace

// Lengths and positions count characters, and a character past ASCII is named
// whole: measured in bytes, a 36-character text holding one such character
// was too long, and its first byte alone made a reason that is not UTF-8.
Result<Uuid> parse_uuid(std::string_view text) {
  const std::size_t ascii = ascii_prefix_length(text);
  if (ascii == text.size()) return parse_uuid_characters(text, {});
  std::string characters(text.substr(0, ascii));
  std::string first_wide;
  for (std::size_t pos = ascii; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      characters.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    std::size_t length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + pos,
                                              text.size() - pos);
    if (length == 0) length = 1;  // a stray byte counts as one character
    if (first_wide.empty()) first_wide = utf8_lossy(text.substr(pos, length));
    characters.push_back(static_cast<char>(0x80));
    pos += length;
  }
  return parse_uuid_characters(characters, first_wide);
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_separator_position(i) ? text[i] != '-' : hex_value(text[i]) < 0) return false;
  }
  return true;
}

Result<Uuid> random_uuid_v4() {
  // Through the one random source of the program, which a test can make fail.
  auto bytes = random_bytes(16);
  if (!bytes.ok()) return std::move(bytes).error();
  Uuid uuid{};
  std::memcpy(uuid.data(), bytes.value().data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

}  // namespace vx
