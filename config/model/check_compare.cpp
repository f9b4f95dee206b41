/*
 * Finds what a source document loses when it is read and written back, and names each loss by its
 * path. The comparison walks both trees in step, looking for each source key under its own name,
 * then under the renamed form for that place in the document, and finally asking whether a missing
 * null is acceptable. Those choices depend on the path text, so the path format and the section
 * tests must stay in agreement. A second walk lists every node of one value by the same kind of
 * path, and both walks stop at the same depth limit.
 */
#include "config/model/check_compare.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "config/model/config_reader.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"

namespace vx::config {
namespace {

// from_chars takes no '+', so one is removed first. Leading zeros pass; a '-' fails the digit
// test, and 18446744073709551616 fails as out of range.
bool is_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The key the written value uses for an older spelling in the source.
std::string_view lookup_key(std::string_view parent, std::string_view key) {
  // `parent` is the path of the mapping that holds the key. In "proxies[0]", "alterId" becomes
  // "alter-id"; a key without a rename comes back unchanged.
  if (is_indexed_section_path(parent, "proxies")) {
    if (key == "alterId") return "alter-id";
    if (key == "servername") return "server-name";
    if (key == "dialer-proxy") return "connect-via";
    return key;
  }
  if (is_indexed_section_path(parent, "listeners")) {
    if (key == "obfs_param") return "obfs-param";
    if (key == "protocol_param") return "protocol-param";
    return key;
  }
  std::size_t masquerade = parent.find(".masquerade");
  // The text before ".masquerade" must be exactly one listener. "listeners[2].masquerade.proxy"
  // leaves ".proxy" as the rest, which selects the names for that level.
  if (masquerade != std::string_view::npos && is_indexed_section_path(parent.substr(0, masquerade), "listeners")) {
    std::string_view rest = parent.substr(masquerade + std::string_view(".masquerade").size());
    if (rest.empty()) {
      if (key == "listenHTTP") return "listen-http";
      if (key == "listenHTTPS") return "listen-https";
      if (key == "forceHTTPS") return "force-https";
    } else if (rest == ".string") {
      if (key == "statusCode") return "status-code";
    } else if (rest == ".proxy") {
      if (key == "xForwarded") return "x-forwarded";
      if (key == "rewriteHost") return "rewrite-host";
    }
    return key;
  }
  // A prefix test, so it applies at any depth below a provider, not just to the provider's own
  // keys.
  if (parent.substr(0, 15) == "rule-providers.") {
    if (key == "payload") return "inline-rules";
    return key;
  }
  if (parent.substr(0, 10) == "listeners[" && parent.find(".users[") != std::string_view::npos) {
    if (key == "user_id") return "user-id";
    if (key == "user_pass") return "user-pass";
  }
  return key;
}

// A missing type and one that is not text both give nullopt, and excused_null then excuses nothing
// that depends on the type.
std::optional<std::string_view> source_type(const YamlValue& mapping) {
  const YamlValue* type = mapping.find("type");
  if (!type) return std::nullopt;
  const YamlValue& t = drop_tags(*type);
  if (!t.is_string()) return std::nullopt;
  return std::string_view(t.text());
}

// Tells whether a null entry may vanish without being reported. `weights: ~` is excused in a
// load-balance group but reported in a select group.
bool excused_null(std::string_view parent, std::string_view key, const YamlValue& source_mapping) {
  if (is_indexed_section_path(parent, "listeners")) {
    return key == "rule" || key == "proxy" || key == "accept-proxy-protocol";
  }
  if (is_indexed_section_path(parent, "proxy-groups") && key == "weights") {
    auto type = source_type(source_mapping);
    return type && *type == "load-balance";
  }
  if (is_indexed_section_path(parent, "proxies") && key == "preconnect") {
    auto type = source_type(source_mapping);
    return type && (is_tcp_backed_outbound_type(*type) || *type == "tuic" || *type == "shadowquic");
  }
  return false;
}

}  // namespace

bool is_indexed_section_path(std::string_view path, std::string_view section) {
  // Guarantees a character after the section name before it is read. "proxies[]" gets past this
  // and fails on its empty index; "proxies[0].a[1]" fails because "0].a[1" is not a number.
  if (path.size() <= section.size() + 1 || path.substr(0, section.size()) != section) return false;
  if (path[section.size()] != '[' || path.back() != ']') return false;
  return is_decimal_u64(path.substr(section.size() + 1, path.size() - section.size() - 2));
}

namespace {

// `path` is the walk's one buffer: each child's path is appended to it and
// taken off again, so a large document costs no string per key.
void compare_walk(const YamlValue& source, const YamlValue& written, std::string& path,
                  std::vector<std::string>& dropped, std::size_t depth) {
  // Deeper than any document the reader accepts; the walk stops rather than
  // letting a value built in memory exhaust the stack.
  if (depth > kMaxCheckWalkDepth) return;
  const std::size_t base = path.size();
  if (source.is_sequence()) {
    if (!written.is_sequence()) return;
    // Only positions present in both lists are compared; surplus source items are not reported.
    std::size_t n = std::min(source.items().size(), written.items().size());
    for (std::size_t i = 0; i < n; ++i) {
      path += '[';
      path += std::to_string(i);
      path += ']';
      compare_walk(source.items()[i], written.items()[i], path, dropped, depth + 1);
      path.resize(base);
    }
    return;
  }
  // Scalars and differing kinds end here: the walk checks that keys are present, not that values
  // are equal.
  if (!source.is_mapping() || !written.is_mapping()) return;
  // Large written mappings (policies, hosts) get an index of their plain keys;
  // a record's few dozen keys are searched in place.
  std::unordered_map<std::string_view, const YamlValue*> index;
  if (written.pairs().size() > 64) {
    for (const YamlPair& w : written.pairs()) {
      if (w.first.is_string()) index.emplace(w.first.text(), &w.second);
    }
  }
  auto find_plain = [&](std::string_view k) -> const YamlValue* {
    // The index is empty for a small mapping, and also for a large one without text keys; both use
    // the ordinary search.
    if (index.empty()) return written.find(k);
    auto it = index.find(k);
    return it == index.end() ? nullptr : it->second;
  };
  for (const YamlPair& pair : source.pairs()) {
    const YamlValue& key = drop_tags(pair.first);
    // A key that is not text has no path form, so the entry and everything below it is passed
    // over.
    if (!key.is_string()) continue;
    // A tagged key is searched for with its tag, so it does not match the same text written plain.
    // The renamed form below uses the bare text.
    const YamlValue* same = pair.first.is_string() ? find_plain(key.text()) : written.find(pair.first);
    const YamlValue* other = same ? nullptr : find_plain(lookup_key(std::string_view(path).substr(0, base), key.text()));
    // From here until the resize, `path` includes the key; code that needs the parent's path has
    // to cut it back to `base`.
    path += '.';
    path += key.text();
    if (same || other) {
      compare_walk(pair.second, same ? *same : *other, path, dropped, depth + 1);
    } else if (!drop_tags(pair.second).is_null() ||
               !excused_null(std::string_view(path).substr(0, base), key.text(), source)) {
      // Only the top of a missing subtree is listed: a lost "dns.x" stands for all that was under
      // it.
      dropped.push_back(path);
    }
    path.resize(base);
  }
}

// The starting value gets no entry itself. With an empty path, {a: [x]} gives "a" and "a[0]". Keys
// are not escaped, so {a.b: 1, a: {b: 2}} reaches "a.b" twice and the later node stays.
void flatten_walk(const YamlValue& value, const std::string& path, FlattenedValues& table, std::size_t depth) {
  if (depth > kMaxCheckWalkDepth) return;
  if (value.is_sequence()) {
    for (std::size_t i = 0; i < value.items().size(); ++i) {
      std::string q = path + "[" + std::to_string(i) + "]";
      table.insert_or_assign(q, &value.items()[i]);
      flatten_walk(value.items()[i], q, table, depth + 1);
    }
  } else if (value.is_mapping()) {
    for (const YamlPair& pair : value.pairs()) {
      const YamlValue& key = drop_tags(pair.first);
      if (!key.is_string()) continue;
      std::string q = path.empty() ? key.text() : path + "." + key.text();
      table.insert_or_assign(q, &pair.second);
      flatten_walk(pair.second, q, table, depth + 1);
    }
  }
}

}  // namespace

void compare_document_with_resaved(const YamlValue& source, const YamlValue& written, const std::string& path,
                                   std::vector<std::string>& dropped) {
  // The walk edits its path in place, so it gets a copy. `dropped` is added to, not cleared.
  std::string buffer = path;
  compare_walk(source, written, buffer, dropped, 0);
}

void compare_item_with_resaved(const YamlValue& source_item, const YamlValue& written_item, std::string_view path,
                               std::size_t index, std::vector<std::string>& dropped) {
  std::string buffer(path);
  buffer += '[';
  buffer += std::to_string(index);
  buffer += ']';
  // Starts at depth 1 because the item lies one level below its list; the depth limit then falls
  // at the same place as in a walk of the whole list.
  compare_walk(source_item, written_item, buffer, dropped, 1);
}

void flatten_value_paths(const YamlValue& value, const std::string& path, FlattenedValues& table) {
  flatten_walk(value, path, table, 0);
}

// A path recorded again takes the newer kind.
void record_path_kind(PathKindTable& table, std::string path, std::uint8_t kind) {
  table.insert_or_assign(std::move(path), kind);
}

Result<std::vector<PayloadMap>> read_payload_maps(const YamlValue& sequence) {
  std::vector<PayloadMap> out;
  out.reserve(sequence.items().size());
  for (const YamlValue& element : sequence.items()) {
    // A null element becomes an empty map rather than being skipped, so result positions match the
    // sequence.
    if (drop_tags(element).is_null()) {
      out.emplace_back();
      continue;
    }
    // The first element that cannot be read ends the call with its error, and the maps read so far
    // are discarded.
    VX_ASSIGN_OR_RETURN(PayloadMap map, provider::read_text_value_mapping(element));
    out.push_back(std::move(map));
  }
  return out;
}

}  // namespace vx::config
