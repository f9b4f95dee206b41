// The desktop service's log folders, its snapshot slot and the native
// system snapshot as collection sources.

#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "diagnostics/sources/plan/collection_plan.h"
#include "diagnostics/sources/policies.h"
#include "runtime/service_client.h"
#include "runtime/service_install.h"

namespace vx::diagnostics::sources {
namespace {

// Serves twice: as the size of the buffer handed to the provider and as the limit each section is
// registered with. An answer of exactly 65536 is still accepted, while 65537 counts as an overrun.
constexpr std::size_t kSnapshotCapacity = 65536;
constexpr std::uint64_t kServiceSnapshotBytes = 8192;
// Length limit for the S-1- form, prefix included: "S-1-5-18" counts as 8 bytes.
constexpr std::size_t kMaxOwnerIdBytes = 184;
constexpr std::size_t kMaxObservedAt = 64;
// Equal to the item limit of the "records" entry in section_table(). Change the two together, or
// the cut document and the archived items disagree.
constexpr std::size_t kMaxExitRecords = 4;

// Ties one member of the provider's document to a source id. The key also selects the document
// policy and names the archive file, so "network" leads to system/network.json.
struct SectionRow {
  const char* key;
  const char* source_id;
  std::vector<std::tuple<const char*, const char*, std::uint32_t>> sections;  // key, archive path, item limit
};

// Row order is the order in which presets and statuses are appended. A section key needs a branch
// in snapshot_item_policy() and a row key one in system_snapshot_document_policy(), because both
// return nullptr for a key they do not know.
const std::vector<SectionRow>& section_table() {
  static const std::vector<SectionRow> rows = {
      {"service",
       "system.service",
       {{"driverDevices", "system/service-driver-devices.jsonl", 8}, {"events", "system/service-events.jsonl", 8}}},
      {"environment", "system.environment", {}},
      {"resources", "system.resources", {{"samples", "system/resource-samples.jsonl", 8}}},
      {"network",
       "system.network",
       {{"adapters", "system/network-adapters.jsonl", 8},
        {"routes", "system/network-routes.jsonl", 16},
        {"dnsServers", "system/network-dns.jsonl", 16},
        {"interfaceSamples", "system/network-interface-samples.jsonl", 8},
        {"dnsResolvers", "system/network-dns-resolvers.jsonl", 4},
        {"routeSamples", "system/network-route-samples.jsonl", 12}}},
      {"exits", "system.exits", {{"records", "system/exits-records.jsonl", 4}}},
  };
  return rows;
}

// The array size must equal the number of names: a larger one still compiles and leaves null
// pointers that decide_section() would pass to find(). The same holds for kLimitFlags.
constexpr std::array<const char*, 11> kSubStatuses = {"memoryStatus", "cpuStatus",   "diskStatus",   "appearanceStatus",
                                                      "linkStatus",   "dnsStatus",   "routeStatus",  "proxyStatus",
                                                      "configStatus", "eventsStatus", "driverStatus"};
constexpr std::array<const char*, 10> kLimitFlags = {
    "limitReached",        "routeLimitReached", "dnsLimitReached",   "timeLimitReached",   "interfaceSamplesTruncated",
    "dnsSamplesTruncated", "routeSamplesTruncated", "eventLimitReached", "driverLimitReached", "scanLimited"};

struct Decided {
  SourceState state = SourceState::kReadError;
  std::optional<std::string> reason;
};

// The state a section's own "status" member and limit flags give it.
Decided decide_section(const Json& section) {
  // Stays the answer for a missing status, for one that is not a string and, through the last
  // else, for an unknown word.
  Decided out{SourceState::kReadError, std::string("invalid_record")};
  auto status = section.find("status");
  if (status == section.end() || !status->is_string()) return out;
  const std::string& word = status->get_ref<const std::string&>();
  if (word == "ok") {
    out = {SourceState::kOk, std::nullopt};
    for (const char* name : kSubStatuses) {
      auto sub = section.find(name);
      // Absent or non-string parts are ignored. Status "ok" with dnsStatus "read_error" becomes
      // kTruncated with "not_collected".
      if (sub != section.end() && sub->is_string() && sub->get_ref<const std::string&>() != "ok") {
        out = {SourceState::kTruncated, std::string("not_collected")};
        break;
      }
    }
  } else if (word == "not_found") {
    out = {SourceState::kNotFound, std::nullopt};
  } else if (word == "truncated") {
    out = {SourceState::kTruncated, std::string("source_limit")};
  } else if (word == "read_error") {
    out = {SourceState::kReadError, std::nullopt};
  } else if (word == "unsupported") {
    out = {SourceState::kUnsupported, std::nullopt};
  } else if (word == "unavailable") {
    out = {SourceState::kNotFound, std::string("not_collected")};
  } else if (word == "permission_denied") {
    out = {SourceState::kPermissionDenied, std::nullopt};
  } else {
    return out;
  }
  for (const char* name : kLimitFlags) {
    auto flag = section.find(name);
    if (flag != section.end() && flag->is_boolean() && flag->get<bool>()) {
      // A limit flag overrides the reason but not a worse state: the dnsStatus case above plus
      // dnsLimitReached changes "not_collected" to "source_limit", while a not_found section stays
      // not_found.
      if (out.state == SourceState::kOk || out.state == SourceState::kTruncated) {
        out = {SourceState::kTruncated, std::string("source_limit")};
      }
      break;
    }
  }
  return out;
}

void preset_all(std::vector<SourceStatus>& presets, SourceState state, const char* reason) {
  for (const auto& row : section_table()) presets.push_back(SourceStatus{row.source_id, state, 0, std::string(reason)});
}

std::filesystem::path default_service_data_directory() { return bridge::current_service_layout().data_directory; }

}  // namespace

// The id becomes a folder name in register_service_log_sources(), so it must be a plain decimal
// number or a Windows SID; separators and dots fail. The empty check is needed because all_of is
// true for an empty range.
bool is_valid_owner_id(std::string_view id) {
  if (!id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (id.size() > kMaxOwnerIdBytes || !id.starts_with("S-1-")) return false;
  std::string_view rest = id.substr(4);
  if (rest.empty()) return false;
  // True while the last character read was a digit, so each dash needs a number before it and the
  // id must end in one. "S-1-5-18" passes; "S-1-5-" and "S-1--5" fail.
  bool group = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      group = true;
    } else if (c == '-' && group) {
      group = false;
    } else {
      return false;
    }
  }
  return group;
}

BundleStatus register_service_log_sources(SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                                          std::vector<SourceStatus>& presets, const CollectionSteps& steps) {
  const std::filesystem::path data =
      steps.service_data_directory ? steps.service_data_directory() : default_service_data_directory();
  const std::filesystem::path common = data / "diagnostics" / "common";
  const std::optional<std::string> owner =
      steps.owner_identity ? steps.owner_identity() : std::optional<std::string>(runtime::token_user_sid());
  std::optional<std::filesystem::path> owner_folder;
  if (owner && is_valid_owner_id(*owner)) {
    owner_folder = data / "diagnostics" / "owners" / *owner;
  } else {
    // Without a usable owner the common folder is still planned; this preset records the gap and
    // owner_folder stays empty.
    presets.push_back(SourceStatus{"vpn.service.owner", SourceState::kReadError, 0, std::string("not_collected")});
  }
  if (!steps.plan_installer_log_sources) return {};
  return steps.plan_installer_log_sources(registry, policies, common, owner_folder);
}

BundleStatus register_service_snapshot_slot(SourceRegistry& registry) {
  // A second call on the same registry fails here, with the same error as a refused insert.
  if (registry.contains("vpn.service.snapshot") ||
      !registry.insert_snapshot("vpn.service.snapshot", kServiceSnapshotBytes).ok()) {
    return source_error(ErrorCategory::kOther, "service_snapshot_registration");
  }
  return {};
}

// Asks the provider for one JSON document and splits it into a snapshot per section. Sections that
// yield data are reported in the returned statuses, the others in presets. An unusable answer
// presets every section and still returns success with an empty list.
BundleResult<std::vector<SourceStatus>> collect_system_snapshot(SourceRegistry& registry,
                                                                std::vector<SnapshotSource>& snapshots,
                                                                std::vector<SourceStatus>& presets,
                                                                const SystemSnapshotProvider& provider) {
  std::vector<SourceStatus> statuses;
  if (!provider) {
    preset_all(presets, SourceState::kNotFound, "collector_unavailable");
    return statuses;
  }
  std::string buffer(kSnapshotCapacity, '\0');
  const std::int64_t answer = provider(buffer.data(), buffer.size());
  if (answer == 0) {
    preset_all(presets, SourceState::kNotFound, "collector_unavailable");
    return statuses;
  }
  // A length past the buffer means the provider overran it: nothing of it is read.
  if (answer == -2 || answer > static_cast<std::int64_t>(kSnapshotCapacity)) {
    // Tested before the general negative case, which would otherwise report -2 as a read error.
    preset_all(presets, SourceState::kTruncated, "byte_limit");
    return statuses;
  }
  if (answer < 0) {
    preset_all(presets, SourceState::kReadError, "not_collected");
    return statuses;
  }
  buffer.resize(static_cast<std::size_t>(answer));
  json::JsonReader reader(buffer);
  Json document;
  const bool parsed = reader.read_value(document) && reader.finish() && document.is_object();
  auto schema = parsed ? document.find("schemaVersion") : document.end();
  auto observed = parsed ? document.find("observedAt") : document.end();
  // The parsed test comes first because both iterators are merely end() when parsing failed. The
  // version must be the integer 1; the string "1" or 1.0 is refused.
  if (!parsed || schema == document.end() || !schema->is_number_integer() || *schema != 1 ||
      observed == document.end() || !observed->is_string() ||
      observed->get_ref<const std::string&>().size() > kMaxObservedAt) {
    preset_all(presets, SourceState::kReadError, "not_collected");
    return statuses;
  }
  const Json observed_at = *observed;

  for (const auto& row : section_table()) {
    auto member = document.find(row.key);
    if (member == document.end() || !member->is_object()) {
      presets.push_back(SourceStatus{row.source_id, SourceState::kReadError, 0, std::string("invalid_record")});
      // A bad member costs just its own section; the loop goes on with the next row.
      continue;
    }
    Json& section = *member;
    Decided decided = decide_section(section);
    auto records = section.find("records");
    // With 6 records the first 4 are kept. The status inside the document is rewritten too, so
    // that the archived text agrees with the reported state.
    if (records != section.end() && records->is_array() && records->size() > kMaxExitRecords) {
      Json kept = Json::array();
      for (std::size_t i = 0; i < kMaxExitRecords; ++i) kept.push_back(std::move((*records)[i]));
      *records = std::move(kept);
      section["status"] = "truncated";
      decided = {SourceState::kTruncated, std::string("source_limit")};
    }
    // Replaces a time the section may carry itself, so the sections share the document's time.
    section["observedAt"] = observed_at;
    // Serialized after the cut, the status change and the time, since later edits to section would
    // not reach the text.
    std::string text = json::compact_json(section);
    if (!registry.insert_snapshot(row.source_id, kSnapshotCapacity).ok()) {
      // Unlike a bad member, a refused registration ends the whole call with an error.
      return source_error(ErrorCategory::kInvalidInput, "snapshot_source_registration");
    }
    SnapshotSource source;
    for (const auto& [key, path, limit] : row.sections) {
      source.sections.push_back(SnapshotSection{snapshot_item_policy(key), path, key, limit});
    }
    source.archive_path = std::string("system/") + row.key + ".json";
    source.document_policy = system_snapshot_document_policy(row.key);
    source.data = std::move(text);
    source.source_id = row.source_id;
    snapshots.push_back(std::move(source));
    statuses.push_back(SourceStatus{row.source_id, decided.state, 0, decided.reason});
  }
  return statuses;
}

}  // namespace vx::diagnostics::sources
