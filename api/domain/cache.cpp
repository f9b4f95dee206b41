// The domain cache document and the single texts kept beside it.

#include <algorithm>
#include <unordered_set>

#include "api/domain/domain.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "storage/kv_store.h"

#ifndef VANTORIX_RESERVE_DOMAINS
#define VANTORIX_RESERVE_DOMAINS ""
#endif

namespace vx::domain {
namespace {

using Json = nlohmann::ordered_json;

Json optional_time(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// A time past 64 bits is the largest one: the clock's end.
std::optional<std::uint64_t> read_time(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? std::nullopt : json::saturating_unsigned_value(*it);
}

std::mutex& reserve_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::vector<std::string>>& reserve_override() {
  static std::optional<std::vector<std::string>> list;
  return list;
}

}  // namespace

std::string write_domain_cache_json(const DomainCacheState& state) {
  Json doc = Json::object();
  doc["version"] = 2;
  if (state.sources) {
    doc["sources"] = write_sources_json(*state.sources);
  } else if (state.flat) {
    doc["sources"] = write_sources_json({DomainSource{"persisted", *state.flat}});
  } else {
    doc["sources"] = Json::array();
  }
  doc["remoteLastRun"] = optional_time(state.remote.last_run);
  doc[std::string(kRemoteBackoffKey)] = optional_time(state.remote.backoff_until);
  doc["apiLastRun"] = optional_time(state.api.last_run);
  doc["apiBackoffUntil"] = optional_time(state.api.backoff_until);
  return json::compact_json(doc);
}

std::vector<std::string> collect_domain_texts(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (!item.is_string()) continue;
    for (auto& piece : split_domain_text(item.get_ref<const std::string&>())) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<DomainSource> read_source_entries(const Json& array) {
  std::vector<DomainSource> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (!item.is_object()) continue;
    auto source = item.find("source");
    if (source == item.end() || !source->is_string()) continue;
    auto domains = item.find("domains");
    if (domains == item.end() || !domains->is_array()) continue;
    out.push_back(DomainSource{source->get<std::string>(), normalize_domain_list(collect_domain_texts(*domains))});
  }
  return out;
}

DomainCacheState read_domain_cache_json(std::optional<std::string_view> text) {
  DomainCacheState state;
  if (!text) return state;
  auto parsed = json::parse_json_document(*text, json::JsonReaderOptions{.numerals_in_values = json::NumeralsInValues::kAsWritten});
  if (!parsed.ok()) {
    // A document refused for its depth is JSON all the same, no list of
    // domains: it cannot be read, and the discovery starts empty.
    if (json::is_json_text(*text)) return state;
    // A bare list of domains without source names (an older form).
    auto flat = normalize_domain_list(split_domain_text(*text));
    if (!flat.empty()) state.flat = std::move(flat);
    return state;
  }
  const Json& doc = parsed.value();
  if (doc.is_array() || doc.is_string()) {
    auto flat = doc.is_array() ? normalize_domain_list(collect_domain_texts(doc))
                               : normalize_domain_list(split_domain_text(doc.get_ref<const std::string&>()));
    state.flat = std::move(flat);
    return state;
  }
  if (!doc.is_object()) return state;
  if (auto sources = doc.find("sources"); sources != doc.end() && sources->is_array()) {
    state.sources = read_source_entries(*sources);
  }
  state.remote.last_run = read_time(doc, "remoteLastRun");
  state.remote.backoff_until = read_time(doc, kRemoteBackoffKey);
  state.api.last_run = read_time(doc, "apiLastRun");
  state.api.backoff_until = read_time(doc, "apiBackoffUntil");
  return state;
}

std::vector<DomainSource> clone_source_domains(const std::vector<DomainSource>& sources) { return sources; }

std::optional<std::string> read_stored_text_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = is_valid_utf8(*value) ? trim_unicode_white_space(*value) : *value;
  if (trimmed.empty() || trimmed == "null" || trimmed == "false" || trimmed == "undefined") return std::nullopt;
  auto parsed = json::parse_json_document(trimmed);
  if (parsed.ok()) {
    if (parsed.value().is_string()) return parsed.value().get<std::string>();
    return std::nullopt;
  }
  // A value refused for its depth is JSON all the same, and no string.
  if (json::is_json_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::uint64_t source_next_run_time(const SourceSchedule& schedule, std::uint64_t interval_ms, std::uint64_t now) {
  if (schedule.backoff_until) return *schedule.backoff_until;
  if (schedule.last_run) {
    const std::uint64_t base = std::min(*schedule.last_run, now);
    return base > UINT64_MAX - interval_ms ? UINT64_MAX : base + interval_ms;
  }
  return now;
}

bool is_remote_refresh_due(const DomainCacheState& state, std::uint64_t now) {
  return source_next_run_time(state.remote, 900'000, now) <= now;
}

Result<std::vector<std::string>, Failure> reserve_domain_list() {
  std::lock_guard lock(reserve_mutex());
  if (reserve_override()) return *reserve_override();
  return split_domain_text(VANTORIX_RESERVE_DOMAINS);
}

void set_reserve_domains_for_testing(std::optional<std::vector<std::string>> domains) {
  std::lock_guard lock(reserve_mutex());
  reserve_override() = std::move(domains);
}

std::vector<std::string> stored_domains_without_reserve(const DomainCacheState& state) {
  std::vector<std::string> all;
  if (state.sources) {
    for (const auto& source : *state.sources) all.insert(all.end(), source.domains.begin(), source.domains.end());
  } else if (state.flat) {
    all = *state.flat;
  }
  auto list = normalize_domain_list(all);
  auto reserve = reserve_domain_list();
  if (reserve.ok()) {
    const std::unordered_set<std::string> excluded(reserve.value().begin(), reserve.value().end());
    std::erase_if(list, [&](const std::string& domain) { return excluded.contains(domain); });
  }
  return list;
}

void reset_source_schedule_and_save(DomainCacheStorage& storage, SourceKind kind) {
  (kind == SourceKind::kRemote ? storage.record.remote : storage.record.api) = SourceSchedule{};
  // Dropped on failure: the in-memory schedule already counts the source due.
  (void)storage::kv_store_set_item(storage.document_key, write_domain_cache_json(storage.record));
}

}  // namespace vx::domain
