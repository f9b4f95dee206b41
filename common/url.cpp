/*
 * Parses absolute URLs along the lines of the WHATWG URL Standard, writes them back as text and
 * splits form-encoded queries into pairs. parse_url_into takes off the scheme, then the fragment,
 * then the remaining parts, and its helpers escape each one straight into the Url's own strings.
 * parse_host_into decides between IPv6, opaque host, domain and IPv4. A `reason` pointer is set
 * ahead of the stages that can fail and becomes the failure text. FormPairs is separate: it
 * decodes a query into one buffer and keeps offsets into it.
 */
#include "common/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/byte_scan.h"
#include "common/utf8.h"

namespace vx {
namespace {

// These tests cover ASCII alone and accept any char value, where std::isalpha and its kin follow
// the locale and are undefined for most negative values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex first: any other character falls through to the last line and gives a
// meaningless number. 'F' gives 70 - 65 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The values are row numbers in kEncoded: its row count of 6 has to match this list, and
// parse_host_into reads row 0 as kC0.
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Controls, 0x7F and bytes from 0x80 on are escaped in every set; the switch adds the printable
// characters of each. "%" is in none of them, so an escape already present in the input stays as
// written and "%20" does not become "%2520".
constexpr bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      // The range from '[' to '^' also takes in the backslash and ']'.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return false;
}

// needs_encoding by set and byte, asked once a byte.
constexpr auto kEncoded = [] {
  std::array<std::array<bool, 256>, 6> t{};
  for (std::size_t s = 0; s < t.size(); ++s) {
    for (std::size_t c = 0; c < 256; ++c) {
      t[s][c] = needs_encoding(static_cast<unsigned char>(c), static_cast<EncodeSet>(s));
    }
  }
  return t;
}();

// Appends to what `out` already holds, which append_path relies on. It works byte by byte, so a
// UTF-8 character of two bytes becomes two escapes: 0xC3 0xA9 is written "%C3%A9".
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::array<bool, 256>& encoded = kEncoded[static_cast<std::size_t>(set)];
  // The cast matters where char is signed: a byte from 0x80 on would otherwise be a negative
  // index.
  const auto escaped = [&encoded](char c) { return encoded[static_cast<unsigned char>(c)]; };
  // Most of a URL needs no escape: the bytes that stay go in runs.
  auto run = text.begin();
  for (auto at = std::find_if(run, text.end(), escaped); at != text.end(); at = std::find_if(run, text.end(), escaped)) {
    const auto c = static_cast<unsigned char>(*at);
    out.append(run, at);
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, sizeof escape);
    run = at + 1;
  }
  out.append(run, text.end());
}

// The component's text, its room kept.
void assign_encoded(std::string& out, std::string_view text, EncodeSet set) {
  out.clear();
  percent_encode_into(out, text, set);
}

// Hands back an empty string held by the field. An existing string keeps its capacity, so parsing
// into the same Url again can do without a new allocation.
std::string& reuse(std::optional<std::string>& field) {
  if (!field) return field.emplace();
  field->clear();
  return *field;
}

// constexpr because the kOpaqueHost table is computed from it at compile time. "%" is not listed,
// since an opaque host may carry escapes; is_forbidden_domain_code_point adds it for domains,
// which have been decoded by then.
constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Reads the text between the brackets into eight 16-bit pieces. `piece_index` is the next piece to
// fill and `compress` the index just after the "::", or -1 when there was none. Pieces are first
// stored from the left as they come, and those behind the "::" are moved to the end afterwards.
// Zeros the "::" stands for need no writing, as the array starts zeroed.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(pointer) == ':') {
    // A leading colon is valid only as half of "::".
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (pointer < input.size()) {
    // Text is left although all eight pieces are taken; this also keeps the index below within the
    // array.
    if (piece_index == 8) return std::nullopt;
    if (input[pointer] == ':') {
      // With a second "::" it would be unclear how many zeros each one stands for.
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits; a fifth is neither "." nor ":" and is refused below.
    while (length < 4 && pointer < input.size() && is_hex(input[pointer])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[pointer]));
      ++pointer;
      ++length;
    }
    if (pointer < input.size() && input[pointer] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex begin a dotted IPv4 tail, so they are read again as decimal.
      // The tail fills two pieces and can therefore start at index 6 at the latest.
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (pointer < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[pointer] == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (pointer >= input.size() || !is_digit(input[pointer])) return std::nullopt;
        while (pointer < input.size() && is_digit(input[pointer])) {
          int number = input[pointer] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero, as in "01", is refused, while "0" alone is fine.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (pointer < input.size() && input[pointer] == ':') {
      ++pointer;
      // A single colon at the very end has no piece after it.
      if (pointer >= input.size()) return std::nullopt;
    } else if (pointer < input.size()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // For "1::2" the pieces are 1, 0, 2 with compress = 2 and piece_index = 3. One swap exchanges
    // index 7 with index 2, giving 1, six zeros and 2. Going from the last piece backwards keeps
    // the order of several moved pieces.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1;
  // Starting at 1 and asking for a strictly longer run leaves a lone zero written out and lets the
  // first of two equal runs win.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  out += '[';
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start both are needed. 2001:db8:0:0:0:0:0:1 becomes "[2001:db8::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, address[static_cast<std::size_t>(i)], 16);
    out.append(buf, res.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal; nothing when invalid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as between the dots of "1..2", is no number, whereas a bare "0x" is read as
  // zero further down.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // This cannot overflow: `value` is at most 2^40 - 1 here, and 16 times that plus 15 fits
    // easily in 64 bits.
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: only "too big" matters
  }
  return value;
}


// The last label of a domain, a trailing dot left out: what decides whether
// the host is read as an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  std::string_view last = domain.substr(domain.rfind('.') + 1);
  // A label of digits counts even when it is no valid number. "a.09" thus goes to parse_ipv4_into
  // and is refused, since 9 is no octal digit, instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

bool parse_ipv4_into(std::string& out, std::string_view domain) {
  if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    // Reached with a fifth part, before it could be stored past the array.
    if (count == numbers.size()) return false;
    auto n = parse_ipv4_number(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!n) return false;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  // The last part may use 5 - count bytes: with two parts its limit is 256^3 = 16777216, with four
  // it is 256.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - count; ++i) limit *= 256;
  if (numbers[count - 1] >= limit) return false;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::uint64_t shift = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) shift *= 256;
    address += numbers[i] * shift;
  }
  out.clear();
  for (int i = 3; i >= 0; --i) {
    char digits[4];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, (address >> (8 * i)) & 0xFF).ptr);
    if (i > 0) out += '.';
  }
  return true;
}

// Lenient percent-decoding: a "%" without two hex digits stays as it is.
std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_punycode_label(std::string_view domain) {
  for (std::size_t start = 0; start < domain.size();) {
    // Without a further dot find gives npos, and the huge length makes substr run to the end.
    std::string_view label = domain.substr(start, domain.find('.', start) - start);
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
      return true;
    }
    start += label.size() + 1;
  }
  return false;
}

// The domain through UTS 46 into `out`, for text that is not plain ASCII.
bool domain_to_ascii_into(std::string& out, std::string_view domain) {
  // ICU reports two kinds of failure: `status` for the call itself, such as a buffer that is too
  // small, and `info.errors` for what is wrong with the name. Both have to be looked at. An empty
  // result is refused as well.
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return false;
  out.assign(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // Closed before `status` is tested, so the handle is released on failure too.
  uidna_close(idna);
  if (U_FAILURE(status)) return false;
  // Hyphen placement and DNS lengths are not checked by the URL Standard.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return false;
  out.resize(static_cast<std::size_t>(length));
  return !out.empty();
}

// Writes the host in its serialized form. `reason` is set ahead of each stage, so whichever return
// of false comes next already has its text; after success it holds a leftover and means nothing.
bool parse_host_into(std::string& out, std::string_view input, bool special, const char*& reason) {
  out.clear();
  if (!input.empty() && input.front() == '[') {
    reason = "invalid IPv6 address";
    if (input.back() != ']' || input.size() < 2) return false;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    append_ipv6(out, *address);
    return true;
  }
  if (!special) {
    reason = "invalid domain character";
    // Whether a byte is forbidden in an opaque host (1) or is escaped in it
    // (2): a host with neither, the usual one, is copied as it stands.
    static constexpr auto kOpaqueHost = [] {
      std::array<unsigned char, 256> table{};
      for (std::size_t c = 0; c < 256; ++c) {
        // The bits combine over the whole host: a space sets 1 and refuses it, the bytes of a
        // non-ASCII letter set 2 and have it escaped, and 0x00 sets both, where refusal wins
        // because bit 1 is tested first.
        table[c] = static_cast<unsigned char>((is_forbidden_host_code_point(static_cast<unsigned char>(c)) ? 1 : 0) |
                                              (kEncoded[0][c] ? 2 : 0));
      }
      return table;
    }();
    unsigned seen = 0;
    for (char c : input) seen |= kOpaqueHost[static_cast<unsigned char>(c)];
    if ((seen & 1) != 0) return false;
    if (seen == 0) {
      out.assign(input);
    } else {
      percent_encode_into(out, input, EncodeSet::kC0);
    }
    return true;
  }
  reason = "invalid international domain name";
  auto plain_byte = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '%'; };
  // Declared outside the block below because `domain` may view it until the end.
  std::string decoded;
  std::string_view domain = input;
  if (!std::all_of(input.begin(), input.end(), plain_byte)) {
    decoded = utf8_lossy(percent_decode_bytes(input));
    domain = decoded;
  }
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A label starting with "xn--" is ASCII but still goes through UTS 46, which checks that its
  // encoded form is valid.
  if (ascii && !has_punycode_label(domain)) {
    // ASCII needs no UTS 46 pass: lowered where it lands.
    out.resize(domain.size());
    std::transform(domain.begin(), domain.end(), out.begin(), lower);
  } else if (!domain_to_ascii_into(out, domain)) {
    return false;
  }
  reason = "invalid domain character";
  // Checked after decoding and mapping, since either can bring in a forbidden character: "a%2Fb"
  // has become "a/b" by now.
  for (char c : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return false;
  }
  reason = "invalid IPv4 address";
  // A host that looks numeric at its end has to be an address: "example.5" fails and is not taken
  // as a name.
  if (ends_in_a_number(out)) return parse_ipv4_into(out, std::string(out));
  return true;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // The longest spelling is "%2e%2e" with six characters, so this bound also keeps the loop within
  // `folded`.
  if (s.size() < 2 || s.size() > 6) return false;
  char folded[6];
  for (std::size_t i = 0; i < s.size(); ++i) folded[i] = lower(s[i]);
  const std::string_view f(folded, s.size());
  return f == ".." || f == ".%2e" || f == "%2e." || f == "%2e%2e";
}

// "C:" or "C|": a drive letter, which file URLs keep whatever "." segments
// and host text around it say.
bool is_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// The path's segments from `input` (its leading "/" already taken), "." and
// ".." resolved, each appended to `out` as "/" and its escaped text: the
// serialized path is built as it is read, without a list of segments.
void append_path(std::string& out, std::string_view input, bool special, bool file) {
  // "a/../b" goes "/a", then empty, then "/b". A final "." or ".." still leaves a slash, so "a/."
  // gives "/a/". Since the last segment adds at least a slash, `out` is not empty on return, not
  // even for empty input. Backslashes separate segments in special URLs alone.
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const bool slash = end < input.size();
    const std::string_view segment = input.substr(start, end - start);
    if (is_double_dot(segment)) {
      // A drive letter standing alone is never taken off.
      const bool drive = file && out.size() == 3 && is_alpha(out[1]) && out[2] == ':';
      // No segment holds a "/" itself, so the last one found is where the last segment begins. On
      // an empty `out` rfind gives npos and min picks 0, which makes ".." at the root do nothing.
      if (!drive) out.resize(std::min(out.size(), out.rfind('/')));
      if (!slash) out += '/';
    } else if (is_single_dot(segment)) {
      if (!slash) out += '/';
    } else if (file && out.empty() && is_windows_drive_letter(segment)) {
      // Applies to the path's first segment and turns "C|" into "C:", the form the check for ".."
      // above looks for.
      out += '/';
      out += segment[0];
      out += ':';
    } else {
      out += '/';
      percent_encode_into(out, segment, EncodeSet::kPath);
    }
    if (!slash) break;
    start = end + 1;
  }
}

bool slash_or_backslash(char c) { return c == '/' || c == '\\'; }

// What follows "file:" (query and fragment cut off): a host only after two
// slashes, "localhost" read as none, and a drive letter where the host would
// stand read as the path's first segment.
bool parse_file_rest(std::string_view rest, Url& url, const char*& reason) {
  std::string& host = url.host.emplace();
  url.path.clear();
  if (rest.size() >= 2 && slash_or_backslash(rest[0]) && slash_or_backslash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !slash_or_backslash(rest[end])) ++end;
    const std::string_view buffer = rest.substr(0, end);
    if (is_windows_drive_letter(buffer)) {
      append_path(url.path, rest, true, true);
      return true;
    }
    if (!buffer.empty()) {
      if (!parse_host_into(host, buffer, true, reason)) return false;
      if (host == "localhost") host.clear();
    }
    rest.remove_prefix(end);
    // append_path expects the leading slash to be gone; left in place it would produce an extra
    // empty segment.
    if (!rest.empty()) rest.remove_prefix(1);
  } else if (!rest.empty() && slash_or_backslash(rest[0])) {
    rest.remove_prefix(1);
  }
  append_path(url.path, rest, true, true);
  return true;
}

}  // namespace

// A port equal to this value is dropped when parsing. "file" and unknown schemes have none, so
// with an unknown scheme any port given is kept.
std::optional<std::uint16_t> scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Overwrites `url` in place to reuse its strings. After a failure past the scheme it can hold a
// mix of new and earlier components, so its content counts only when true is returned. `raw` must
// not view into `url`, whose strings change while the text is still being read.
bool parse_url_into(std::string_view raw, Url& url, std::string* failure) {
  const char* reason = "relative URL without a base";
  // Captures by reference and so reports the `reason` current at the time of the call, not the one
  // set above.
  auto fail = [&] {
    if (failure) *failure = reason;
    return false;
  };
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Most inputs hold none of them and are read where they lie.
  auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  std::string input;
  std::string_view in = raw;
  const auto holds = [raw](char c) { return raw.find(c) != std::string_view::npos; };
  if (holds('\t') || holds('\n') || holds('\r')) {
    input.assign(raw);
    input.erase(std::remove_if(input.begin(), input.end(), tab_or_newline), input.end());
    in = input;
  }

  if (in.empty() || !is_alpha(in[0])) return fail();
  std::size_t colon = 1;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return fail();

  url.scheme.resize(colon);
  std::transform(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(colon), url.scheme.begin(), lower);
  url.special = is_special_scheme(url.scheme);
  url.username.clear();
  url.password.clear();
  url.port.reset();
  std::string_view rest = in.substr(colon + 1);

  // Fragment and query are cut off first; they never hold authority or path.
  std::optional<std::string_view> fragment;
  // The first "#" ends everything before it, so a "?" behind it belongs to the fragment and starts
  // no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (url.scheme == "file") {
    if (auto question = rest.find('?'); question != std::string_view::npos) {
      query = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
    if (!parse_file_rest(rest, url, reason)) return fail();
  } else {
    bool has_authority = false;
    if (url.special) {
      while (!rest.empty() && slash_or_backslash(rest.front())) rest.remove_prefix(1);
      has_authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
      rest.remove_prefix(2);
      has_authority = true;
    }

    if (has_authority) {
      const auto authority_end = [special = url.special](char c) { return c == '/' || c == '?' || (special && c == '\\'); };
      const auto end = static_cast<std::size_t>(std::find_if(rest.begin(), rest.end(), authority_end) - rest.begin());
      std::string_view authority = rest.substr(0, end);
      rest = rest.substr(end);
      std::string_view hostport = authority;
      bool at_sign = false;
      // The last "@" divides user info from host, so earlier ones belong to the user info and are
      // escaped as "%40".
      if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        at_sign = true;
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        auto sep = userinfo.find(':');
        percent_encode_into(url.username, userinfo.substr(0, sep), EncodeSet::kUserinfo);
        if (sep != std::string_view::npos) percent_encode_into(url.password, userinfo.substr(sep + 1), EncodeSet::kUserinfo);
      }
      std::size_t host_end = hostport.size();
      if (hostport.find('[') == std::string_view::npos) {
        // Without a bracket the first colon ends the host.
        host_end = std::min(host_end, hostport.find(':'));
      } else {
        // Colons inside the brackets belong to the IPv6 address; the first one outside begins the
        // port.
        bool in_brackets = false;
        for (std::size_t i = 0; i < hostport.size(); ++i) {
          if (hostport[i] == '[') in_brackets = true;
          if (hostport[i] == ']') in_brackets = false;
          if (hostport[i] == ':' && !in_brackets) {
            host_end = i;
            break;
          }
        }
      }
      std::string_view host_text = hostport.substr(0, host_end);
      reason = "empty host";
      if (host_end < hostport.size() && host_text.empty()) return fail();
      if (at_sign && host_text.empty()) return fail();
      if (url.special && host_text.empty()) return fail();
      if (!url.host) url.host.emplace();
      if (!parse_host_into(*url.host, host_text, url.special, reason)) return fail();
      if (host_end < hostport.size()) {
        std::string_view port_text = hostport.substr(host_end + 1);
        if (!port_text.empty()) {
          std::uint32_t port = 0;
          reason = "invalid port number";
          for (char c : port_text) {
            if (!is_digit(c)) return fail();
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so `port` cannot overflow however long the text is; leading
            // zeros are harmless.
            if (port > 65535) return fail();
          }
          if (scheme_default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
        }
      }
    } else {
      url.host.reset();
    }

    if (auto question = rest.find('?'); question != std::string_view::npos) {
      query = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
    url.path.clear();
    if (has_authority || (!rest.empty() && rest.front() == '/')) {
      // The path's start takes one leading slash; a non-special URL's empty path stays empty.
      if (!rest.empty() && (rest.front() == '/' || (url.special && rest.front() == '\\'))) {
        append_path(url.path, rest.substr(1), url.special, false);
      } else if (url.special || !rest.empty()) {
        append_path(url.path, rest, url.special, false);
      }
    } else {
      // Without an authority or a leading slash the path is opaque: it is not split, "." and ".."
      // stay, and "data:a b" keeps its space.
      percent_encode_into(url.path, rest, EncodeSet::kC0);
    }
  }
  if (url.special && url.path.empty()) url.path.push_back('/');
  if (query) {
    // A "?" with nothing after it gives an empty query, not a missing one, so href writes the "?"
    // back; the fragment works the same way.
    assign_encoded(reuse(url.query), *query, url.special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  } else {
    url.query.reset();
  }
  if (fragment) {
    assign_encoded(reuse(url.fragment), *fragment, EncodeSet::kFragment);
  } else {
    url.fragment.reset();
  }
  return true;
}

std::optional<Url> parse_url(std::string_view input, std::string* failure) {
  Url url;
  if (!parse_url_into(input, url, failure)) return std::nullopt;
  return url;
}

// Joins the stored components without escaping anything, as parse_url_into has stored them in
// escaped form.
std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    // A password without a username still needs the colon and the "@"; an empty password drops its
    // colon.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

void FormPairs::assign(std::string_view text) {
  // One pass over the text: each byte decoded into the buffer (never more
  // bytes than the text has), a pair closed at each "&". "=" and "&" are no
  // hex digits, so an escape never reaches past its name or value. The
  // buffer only grows, keeping its room for the next text.
  pairs_.clear();
  const std::size_t n = text.size();
  // From here on the room behind `w` covers the text still to be read, which the unchecked writes
  // below depend on; repair restores this whenever it makes a pair longer.
  if (bytes_.size() < n) bytes_.resize(n);
  std::size_t w = 0;
  std::size_t pair_start = 0;              // where the pair's name starts in the buffer
  std::size_t name_end = std::string::npos;  // where its value starts, once a "=" was met
  std::size_t raw_start = 0;               // where the pair starts in the text
  // Only a pair holding a byte from 0x80 on can need repair: none does when
  // the text is ASCII and no escape in the pair decodes past it.
  const bool ascii = ascii_prefix_length(text) == n;
  bool high = false;
  for (std::size_t i = 0;;) {
    // The bytes up to the next that does more than copy itself go as one run.
    const std::size_t stop = find_first_byte_of(text, i, '&', '=', '%', '+');
    text.copy(bytes_.data() + w, stop - i, i);
    w += stop - i;
    i = stop;
    if (i == n || text[i] == '&') {
      // Empty stretches make no pair, so "a=1&&b=2" yields two, but a lone "=" yields one with an
      // empty name and value.
      if (i > raw_start) {
        // Pieces are offsets, not pointers, so they stay valid when repair makes the buffer move.
        // Without a "=" the name runs up to `w` and the value is empty.
        Piece name{pair_start, (name_end == std::string::npos ? w : name_end) - pair_start};
        Piece value{name.at + name.size, w - name.at - name.size};
        // Validity is judged once the pair is complete, because one character can be spread over
        // several escapes, such as "%C3%A9".
        if ((!ascii || high) && (!is_valid_utf8(piece(name)) || !is_valid_utf8(piece(value)))) {
          repair(name, value, w, n - i);
        }
        pairs_.emplace_back(name, value);
      }
      if (i == n) break;
      pair_start = w;
      name_end = std::string::npos;
      raw_start = ++i;
      high = false;
      continue;
    }
    char c = text[i];
    // Just the first "=" divides the pair; later ones fall through and are copied into the value.
    if (c == '=' && name_end == std::string::npos) {
      name_end = w;
      ++i;
      continue;
    }
    // An incomplete escape falls through and keeps its "%". "+" becomes a space, whereas "%2B"
    // gives a literal plus, since a decoded byte is not looked at again.
    if (c == '%' && i + 2 < n && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      high = high || static_cast<unsigned char>(c) >= 0x80;
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    ++i;
    bytes_[w++] = c;
  }
}

void FormPairs::repair(Piece& name, Piece& value, std::size_t& written, std::size_t left) {
  // Each bad sequence becomes U+FFFD, which may be longer: the buffer grows
  // by what the repaired pair adds, keeping room for the text left.
  std::string fixed_name(piece(name));
  // Both copies are taken before anything is written: resize can move the buffer, and a longer
  // name would overwrite the start of the value.
  std::string fixed_value(piece(value));
  if (!is_valid_utf8(fixed_name)) fixed_name = utf8_lossy(fixed_name);
  if (!is_valid_utf8(fixed_value)) fixed_value = utf8_lossy(fixed_value);
  // The text "a=" followed by a raw 0xFF has three bytes, but U+FFFD takes three by itself, so the
  // pair needs 1 + 3 = 4. Earlier pairs lie before name.at and are not touched.
  bytes_.resize(std::max(bytes_.size(), name.at + fixed_name.size() + fixed_value.size() + left));
  std::copy(fixed_name.begin(), fixed_name.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(name.at));
  value.at = name.at + fixed_name.size();
  std::copy(fixed_value.begin(), fixed_value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(value.at));
  name.size = fixed_name.size();
  value.size = fixed_value.size();
  // This is the caller's `w`: the next pair has to start behind the lengthened one.
  written = value.at + value.size;
}

std::optional<std::string_view> FormPairs::find(std::string_view name) const {
  // Sizes and first bytes are compared before the rest: a link's reader asks
  // for a dozen names among a handful of pairs.
  for (const auto& [key, value] : pairs_) {
    // The test for size 0 comes before name[0], which an empty name does not have. With duplicate
    // names the first pair wins. The view returned points into the buffer and holds until the next
    // assign.
    if (key.size == name.size() && (key.size == 0 || bytes_[key.at] == name[0]) && piece(key) == name) {
      return piece(value);
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  const FormPairs form(query);
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(form.size());
  // Names and values are copied into strings because `form` and its buffer end with this function.
  for (std::size_t i = 0; i < form.size(); ++i) pairs.emplace_back(form.name(i), form.value(i));
  return pairs;
}

// Nothing means that the query or the key is missing; a key without a value, as in "?key", gives
// an empty string. The result is a copy, as the decoded buffer is local.
std::optional<std::string> query_value(const Url& url, std::string_view key) {
  if (!url.query) return std::nullopt;
  const FormPairs pairs(*url.query);
  if (auto value = pairs.find(key)) return std::string(*value);
  return std::nullopt;
}

}  // namespace vx
