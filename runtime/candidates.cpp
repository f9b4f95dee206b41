/*
 * Finds the candidate line at the top of a configuration text and reads the JSON after its marker
 * into proxy port pairs. Blank lines are skipped first, then the marker is matched byte for byte;
 * a mismatch gives an empty list, not an error. From there one JSON reader is handed down through
 * the helpers. A helper that returns false has left its description in that reader, and the parser
 * turns it into the one error it reports.
 */
#include "runtime/candidates.h"

#include <cstring>

#include "common/json_reader.h"
#include "common/utf8.h"

namespace vx::bridge {

namespace {

using runtime::ProxyPortPair;

// Whether a line holds only white space; a byte that is not UTF-8 is not.
// Stops at the first other character, so a long line costs nothing.
bool blank_line(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    const unsigned char lead = static_cast<unsigned char>(line[pos]);
    // The lead byte gives the sequence length: 0xE3 means 3, so the ideographic space E3 80 80 is
    // taken whole. Continuation bytes and 0xF8 upwards give 0.
    const std::size_t width = lead < 0x80 ? 1 : lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // Comes before the substr, which would quietly shorten a cut sequence at the end of the line.
    if (width == 0 || pos + width > line.size()) return false;
    std::string_view one = line.substr(pos, width);
    if (!is_valid_utf8(one)) return false;
    std::size_t at = 0;
    if (!is_unicode_white_space(decode_utf8_at(one, at))) return false;
    pos += width;
  }
  return true;
}

// The first line holding anything but white space, without its line end.
std::string_view first_non_blank_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank_line(line)) return line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

bool read_port(json::JsonReader& reader, std::uint16_t& port) { return reader.read(port); }

bool read_optional_port(json::JsonReader& reader, std::optional<std::uint16_t>& port) {
  // A null is consumed and leaves the port unset, the same outcome as leaving the field out.
  if (reader.peek() == json::JsonKind::kNull) return reader.read_null("u16");
  std::uint16_t value = 0;
  if (!reader.read(value)) return false;
  port = value;
  return true;
}

bool read_candidate(json::JsonReader& reader, ProxyPortPair& pair) {
  json::JsonKind kind = json::JsonKind::kNone;
  if (!reader.begin_object_or_array(kind, "struct ProxyPortPair")) return false;
  if (kind == json::JsonKind::kArray) {
    // False from next_element means either the end of the array or a reader failure; failed()
    // tells them apart, so an earlier error text is not replaced.
    if (!reader.next_element()) return reader.failed() ? false : reader.fail("invalid length 0, expected struct ProxyPortPair with 3 elements");
    if (!read_port(reader, pair.http)) return false;
    if (!reader.next_element()) return reader.failed() ? false : reader.fail("invalid length 1, expected struct ProxyPortPair with 3 elements");
    if (!read_port(reader, pair.socks5)) return false;
    // The third element may be absent: [3,4] is a full pair without a direct port.
    if (!reader.next_element()) return !reader.failed();
    if (!read_optional_port(reader, pair.direct_http)) return false;
    return reader.end_array();
  }
  // A port of 0 is valid input, so presence is tracked here and not read from the values.
  bool http = false, socks5 = false, direct = false;
  std::string_view key;
  while (reader.next_key(key)) {
    if (key == "http" || key == "socks5" || key == "directHttp") {
      bool& seen = key == "http" ? http : key == "socks5" ? socks5 : direct;
      if (seen) return reader.fail_at_key("duplicate field `" + std::string(key) + "`");
      seen = true;
      bool ok = key == "http"     ? read_port(reader, pair.http)
                : key == "socks5" ? read_port(reader, pair.socks5)
                                  : read_optional_port(reader, pair.direct_http);
      if (!ok) return false;
    } else {
      return reader.fail_at_key("unknown field `" + std::string(key) + "`, expected one of `http`, `socks5`, `directHttp`");
    }
  }
  if (reader.failed()) return false;
  if (!http) return reader.fail("missing field `http`");
  if (!socks5) return reader.fail("missing field `socks5`");
  return true;
}

}  // namespace

BridgeResult<std::vector<ProxyPortPair>> parse_desktop_proxy_candidates(std::string_view configuration) {
  std::string_view line = first_non_blank_line(configuration);
  // The size test must come first: it makes the byte after the marker readable. That byte has to
  // be a space.
  if (line.size() <= kCandidatesMarker.size() || line.substr(0, kCandidatesMarker.size()) != kCandidatesMarker ||
      line[kCandidatesMarker.size()] != ' ') {
    return std::vector<ProxyPortPair>{};
  }
  std::string_view rest = line.substr(kCandidatesMarker.size() + 1);
  json::JsonReader reader(rest);
  std::vector<ProxyPortPair> pairs;
  auto fail = [&]() { return make_bridge_error(reader.error().text(), RizavErrorCode::kInvalidConfig); };
  if (!reader.begin_array()) return fail();
  while (reader.next_element()) {
    ProxyPortPair pair;
    if (!read_candidate(reader, pair)) return fail();
    pairs.push_back(pair);
  }
  // Refuses text left over after the closing bracket, as in "[] x".
  if (reader.failed() || !reader.finish()) return fail();
  return pairs;
}

}  // namespace vx::bridge
