/*
 * Answers whether a domain lies outside a configured geosite rule set and its residual keyword and
 * regex rules. configure_overseas_route reads, checks and builds everything without holding the
 * exclusive lock, then swaps the finished parts in together, so a failed configuration leaves the
 * previous route in service. Lookups hold the lock shared and give no answer until a route is
 * loaded. A fingerprint of both inputs lets a repeated configuration return without rebuilding.
 */
#include "net/dns/internal/overseas.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "rule_sets/domain_set.h"
#include "rule_sets/rule_set.h"

namespace vx::dns {
namespace {

// The first limit applies to each pattern compiled alone. The shared set gets both limits times
// the number of patterns: three patterns give 3 * 12 MiB = 36 MiB.
constexpr std::int64_t kPatternProgramLimit = 10 * 1024 * 1024;
constexpr std::int64_t kPatternCacheLimit = 2 * 1024 * 1024;
// Names up to this many bytes are reversed in a stack buffer; longer ones use the heap.
constexpr std::size_t kInlineNameLength = 253;

// The fields after the lock change together under it. While loaded is true, domains is not null,
// and is_overseas_domain relies on that; patterns is null when there are no regex rules.
struct OverseasRouteState {
  std::shared_mutex lock;
  bool loaded = false;
  std::uint64_t fingerprint = 0;
  std::unique_ptr<rules::SuccinctDomainSet> domains;
  std::vector<std::string> keywords;
  std::unique_ptr<RE2::Set> patterns;
};

// The object is never deleted, so a lookup running during process exit does not meet a destroyed
// lock.
OverseasRouteState& route_state() {
  static OverseasRouteState* state = new OverseasRouteState();
  return *state;
}

// Takes the state lock through overseas_route_ready, so it must not be called with that lock held.
// After a failed reload, ready is still true if an earlier route is in service.
OverseasRouteResponse failed(std::string error) {
  OverseasRouteResponse out;
  out.error = std::move(error);
  out.ready = overseas_route_ready();
  return out;
}

RE2::Options pattern_options(std::int64_t max_mem) {
  RE2::Options options;
  options.set_max_mem(max_mem);
  options.set_log_errors(false);
  return options;
}

}  // namespace

std::uint64_t overseas_route_fingerprint(std::string_view file_bytes, std::string_view residual_rules) {
  std::string input;
  input.reserve(file_bytes.size() + 1 + residual_rules.size());
  input.append(file_bytes);
  // The separator marks where the file ends: without it, "ab" with "c" and "a" with "bc" would
  // hash the same input.
  input.push_back('\0');
  input.append(residual_rules);
  const std::string digest = sha256(input);
  std::uint64_t value = 0;
  // Packs the first eight digest bytes, highest first. The unsigned cast keeps a byte of 0x80 or
  // more from being sign-extended over the bits already collected.
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
  return value;
}

Result<ResidualRules> read_residual_rules(std::string_view text) {
  json::JsonReader reader(text);
  ResidualRules out;
  if (!reader.begin_array()) return reader.error().to_error();
  while (reader.next_element()) {
    std::string rule;
    if (!reader.read_string(rule)) return reader.error().to_error();
    // Returns the text between the prefix and the next comma: "DOMAIN-KEYWORD,video,X" gives
    // "video". A rule with no second comma or an empty value is skipped; an empty keyword would be
    // found in every domain. Rules of other kinds are ignored too.
    auto value_after = [&](std::string_view prefix) -> std::optional<std::string> {
      if (!std::string_view(rule).starts_with(prefix)) return std::nullopt;
      const std::string_view rest = std::string_view(rule).substr(prefix.size());
      const auto comma = rest.find(',');
      if (comma == std::string_view::npos || comma == 0) return std::nullopt;
      return std::string(rest.substr(0, comma));
    };
    if (auto keyword = value_after("DOMAIN-KEYWORD,")) out.keywords.push_back(std::move(*keyword));
    else if (auto pattern = value_after("DOMAIN-REGEX,")) out.patterns.push_back(std::move(*pattern));
  }
  // The loop ends both at the closing bracket and on a read error, so the two are told apart here.
  if (reader.failed() || !reader.finish()) return reader.error().to_error();
  return out;
}

namespace {

// The rule set's bytes, read whole, or the system's text for why they cannot
// be read. A regular file only: a device or a pipe must not hang or exhaust
// the engine.
struct ReadFailure {
  std::string text;
};
Result<std::string, ReadFailure> read_rule_set_file(std::string_view path) {
  std::string bytes;
  switch (const int failed = read_file_bytes(std::string(path), kWholeFile, bytes)) {
    case 0: return bytes;
    case kNotRegularFile: return ReadFailure{"not a regular file"};
    default: return ReadFailure{std::strerror(failed)};
  }
}

}  // namespace

OverseasRouteResponse configure_overseas_route(std::string_view rule_set_path, std::string_view residual_rules) {
  // Trimming serves this check only; the file is opened by the path as given.
  if (trim_unicode_white_space(rule_set_path).empty()) return failed("geosite rule set path is empty");
  auto bytes = read_rule_set_file(rule_set_path);
  if (!bytes.ok()) return failed("read geosite rule set failed: " + bytes.error().text);
  const std::uint64_t fingerprint = overseas_route_fingerprint(*bytes, residual_rules);
  auto& state = route_state();
  {
    // The shared lock ends with this block, since the build below is slow and failed() takes the
    // lock again. Two calls may therefore build at the same time, and the later swap wins.
    std::shared_lock read(state.lock);
    if (state.loaded && state.fingerprint == fingerprint) {
      OverseasRouteResponse out;
      out.ok = true;
      out.ready = true;
      out.reloaded = false;
      return out;
    }
  }
  auto rules = read_residual_rules(residual_rules);
  if (!rules.ok()) return failed("invalid residual rules json: " + rules.error().message);
  auto decoded = rules::decode_mrs(*bytes);
  if (!decoded.ok()) return failed("decode geosite rule set failed: " + decoded.error().message);
  // Points into decoded, which must outlive its use when the lookup is built.
  const auto* domains = std::get_if<rules::MrsDomainSet>(&decoded.value());
  if (!domains) return failed("geosite rule set is not a domain rule set");

  // Compiling each pattern alone holds it to its own limit and gives an error for that pattern.
  // One bad pattern rejects the whole configuration.
  for (const auto& pattern : rules->patterns) {
    RE2 single(pattern, pattern_options(kPatternProgramLimit));
    if (!single.ok()) return failed("invalid residual regex: " + single.error());
  }
  std::unique_ptr<RE2::Set> set;
  if (!rules->patterns.empty()) {
    const auto n = static_cast<std::int64_t>(rules->patterns.size());
    // RE2 budgets program and lazy automaton together in max_mem.
    set = std::make_unique<RE2::Set>(pattern_options((kPatternProgramLimit + kPatternCacheLimit) * n),
                                     RE2::UNANCHORED);
    for (const auto& pattern : rules->patterns) {
      std::string error;
      if (set->Add(pattern, &error) < 0) return failed("build residual regex set failed: " + error);
    }
    // A set must be compiled after its last Add and before its first Match.
    if (!set->Compile()) return failed("build residual regex set failed: pattern set exceeds its memory budget");
  }
  auto lookup = std::make_unique<rules::SuccinctDomainSet>(*domains);

  {
    // Only moves happen under the exclusive lock, so lookups wait briefly and never see parts of
    // two configurations. It is released before overseas_route_ready locks again, which would
    // otherwise deadlock.
    std::unique_lock write(state.lock);
    state.loaded = true;
    state.fingerprint = fingerprint;
    state.domains = std::move(lookup);
    state.keywords = std::move(rules->keywords);
    state.patterns = std::move(set);
  }
  OverseasRouteResponse out;
  out.ok = true;
  out.ready = overseas_route_ready();
  out.reloaded = true;
  return out;
}

// Returns false on the first hit among domains, keywords and patterns, true when none hits, and no
// value when nothing is loaded, so callers can tell "unknown" from "overseas".
std::optional<bool> is_overseas_domain(std::string_view domain) {
  auto& state = route_state();
  std::shared_lock read(state.lock);
  if (!state.loaded) return std::nullopt;
  std::array<char, kInlineNameLength> inline_name{};
  std::string heap_name;
  char* reversed = inline_name.data();
  if (domain.size() > kInlineNameLength) {
    heap_name.resize(domain.size());
    reversed = heap_name.data();
  }
  for (std::size_t i = 0; i < domain.size(); ++i) {
    char c = domain[domain.size() - 1 - i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    reversed[i] = c;
  }
  if (state.domains->contains(std::string_view(reversed, domain.size()))) return false;
  for (const auto& keyword : state.keywords) {
    if (domain.find(keyword) != std::string_view::npos) return false;
  }
  if (state.patterns && state.patterns->Match(re2::StringPiece(domain.data(), domain.size()), nullptr)) return false;
  return true;
}

bool overseas_route_ready() {
  auto& state = route_state();
  std::shared_lock read(state.lock);
  return state.loaded;
}

}  // namespace vx::dns

namespace vx::dns {
// With loaded false, the next configuration rebuilds even from identical input.
void unload_overseas_route_for_tests() {
  auto& state = route_state();
  std::unique_lock write(state.lock);
  state.loaded = false;
  state.fingerprint = 0;
  state.domains.reset();
  state.keywords.clear();
  state.patterns.reset();
}
}  // namespace vx::dns
