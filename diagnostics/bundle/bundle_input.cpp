/*
 * Checks the input of a diagnostics archive, converts its manifest records to and from JSON, and
 * prepares the result that describes the archive. validate_bundle_input runs the narrower
 * validators in a fixed order and stops at the first failure, and later steps lean on earlier
 * ones: entries and metadata are matched against a coverage list already known to hold valid,
 * distinct source ids. The record_json writers and the json_record_spec readers describe the same
 * members, so a member added to one side has to be added to the other.
 */
#include "diagnostics/bundle/bundle_input.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "diagnostics/bundle/rules.h"

namespace vx::diagnostics::bundle {
namespace {

using nlohmann::ordered_json;

// These limits are inclusive: the checks below refuse a value only when it is greater, so 240
// entries pass and 241 fail.
constexpr std::size_t kMaxDataEntries = 240;
constexpr std::size_t kMaxSessions = 256;
constexpr std::size_t kMaxRelations = 256;
constexpr std::size_t kMaxCoverage = 20;
constexpr std::uint64_t kMaxSourceBytes = 50331648;
constexpr std::size_t kMaxMetadataPath = 192;
constexpr std::size_t kMaxEntrySourceIds = 20;
constexpr std::uint64_t kMaxRawBytesRead = 2097153;
constexpr std::uint64_t kMaxRecords = 2097152;

// Paths a data entry may not use; validate_bundle_input compares them exactly, including case.
constexpr std::array<std::string_view, 4> kCollectorEntryNames = {"summary.json", "manifest.json", "relations.json",
                                                                  "collection/status.json"};

BundleStatus invalid(std::string code) { return bundle_error(ErrorCategory::kInvalidData, std::move(code)); }

// Accepts 1 to 128 bytes of ASCII letters, digits and "+-._". The ranges are spelled out so that
// the result doesn't depend on the locale, and bytes of multi-byte UTF-8 characters fail.
// "1.4.0+21" passes; "my app" fails on the space.
bool is_identity_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

bool has_session(const std::vector<SessionRef>& sessions, std::string_view id) {
  return std::any_of(sessions.begin(), sessions.end(), [&](const SessionRef& s) { return s.session_id == id; });
}

bool has_source(const std::vector<SourceStatus>& coverage, std::string_view id) {
  return std::any_of(coverage.begin(), coverage.end(), [&](const SourceStatus& s) { return s.source_id == id; });
}

}  // namespace

std::string_view original_format_word(OriginalFormat format) {
  switch (format) {
    case OriginalFormat::kJson: return "json";
    case OriginalFormat::kJsonl: return "jsonl";
    case OriginalFormat::kLegacyText: return "legacy_text";
  }
  // Reached only for a value outside the enumerators; the word matches the default of
  // DataEntryMetadata::original_format.
  return "jsonl";
}

std::string_view export_policy_word(ExportPolicy policy) {
  return policy == ExportPolicy::kVpnConfigurationVerbatimV1 ? "vpn_configuration_verbatim_v1" : "filtered";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the output.
ordered_json record_json(const BundleIdentity& value) {
  ordered_json out = ordered_json::object();
  out["appId"] = value.app_id;
  out["brandId"] = value.brand_id;
  out["version"] = value.version;
  out["build"] = value.build;
  out["channel"] = value.channel;
  out["platform"] = value.platform;
  out["architecture"] = value.architecture;
  return out;
}

ordered_json record_json(const FilterStats& value) {
  ordered_json out = ordered_json::object();
  out["droppedFields"] = value.dropped_fields;
  out["droppedItems"] = value.dropped_items;
  out["truncatedValues"] = value.truncated_values;
  out["anonymizedValues"] = value.anonymized_values;
  return out;
}

ordered_json record_json(const DataEntryMetadata& value) {
  ordered_json out = ordered_json::object();
  out["path"] = value.path;
  out["sourceIds"] = value.source_ids;
  out["originalFormat"] = original_format_word(value.original_format);
  // A missing session is written as an explicit null, so the member is present in every record.
  // Both branches are wrapped in ordered_json because the conditional operator needs a common
  // type.
  out["sessionId"] = value.session_id ? ordered_json(*value.session_id) : ordered_json(nullptr);
  out["rawBytesRead"] = value.raw_bytes_read;
  out["records"] = value.records;
  out["droppedRecords"] = value.dropped_records;
  out["filterStats"] = record_json(value.filter_stats);
  out["exportPolicy"] = export_policy_word(value.export_policy);
  return out;
}

ordered_json record_json(const Relation& value) {
  ordered_json out = ordered_json::object();
  out["operationId"] = value.operation_id;
  out["fromSession"] = value.from_session;
  out["toSession"] = value.to_session;
  return out;
}

namespace {

// The words follow the numeric order of the enumerators and have to stay equal to what
// original_format_word and export_policy_word write, or archives written here would not read back.
constexpr std::array<std::string_view, 3> kOriginalFormatWords = {"json", "jsonl", "legacy_text"};
constexpr std::array<std::string_view, 2> kExportPolicyWords = {"filtered", "vpn_configuration_verbatim_v1"};

}  // namespace

// The spec is built on the first call and shared afterwards, so the returned reference stays
// valid; C++ makes that first initialization thread-safe. Members are listed in the order
// record_json writes them, which matters when a record is read from an array of values.
const json::RecordSpec<BundleIdentity>& json_record_spec(json::JsonTag<BundleIdentity>) {
  static const auto spec = archive_record_spec<BundleIdentity>(
      "BundleIdentity",
      {json::required("appId", &BundleIdentity::app_id), json::required("brandId", &BundleIdentity::brand_id),
       json::required("version", &BundleIdentity::version), json::required("build", &BundleIdentity::build),
       json::required("channel", &BundleIdentity::channel), json::required("platform", &BundleIdentity::platform),
       json::required("architecture", &BundleIdentity::architecture)});
  return spec;
}

const json::RecordSpec<FilterStats>& json_record_spec(json::JsonTag<FilterStats>) {
  static const auto spec = archive_record_spec<FilterStats>(
      "FilterStats",
      {json::required("droppedFields", &FilterStats::dropped_fields),
       json::required("droppedItems", &FilterStats::dropped_items),
       json::required("truncatedValues", &FilterStats::truncated_values),
       json::required("anonymizedValues", &FilterStats::anonymized_values)});
  return spec;
}

const json::RecordSpec<DataEntryMetadata>& json_record_spec(json::JsonTag<DataEntryMetadata>) {
  static const auto spec = archive_record_spec<DataEntryMetadata>(
      "DataEntryMetadata",
      {json::required("path", &DataEntryMetadata::path), json::required("sourceIds", &DataEntryMetadata::source_ids),
       json::required("originalFormat", &DataEntryMetadata::original_format,
                      word_or_tag_reader<OriginalFormat>(kOriginalFormatWords)),
       json::optional("sessionId", &DataEntryMetadata::session_id),
       json::required("rawBytesRead", &DataEntryMetadata::raw_bytes_read),
       json::required("records", &DataEntryMetadata::records),
       json::required("droppedRecords", &DataEntryMetadata::dropped_records),
       json::required("filterStats", &DataEntryMetadata::filter_stats),
       json::defaulted("exportPolicy", &DataEntryMetadata::export_policy,
                       word_or_tag_reader<ExportPolicy>(kExportPolicyWords))});
  return spec;
}

const json::RecordSpec<Relation>& json_record_spec(json::JsonTag<Relation>) {
  static const auto spec = archive_record_spec<Relation>(
      "Relation", {json::required("operationId", &Relation::operation_id),
                   json::required("fromSession", &Relation::from_session),
                   json::required("toSession", &Relation::to_session)});
  return spec;
}

// The platform is held to a closed, lower-case list instead of the general text rule, so "iOS" is
// refused while "ios" passes.
BundleStatus validate_bundle_identity(const BundleIdentity& identity) {
  const bool texts_ok = is_identity_text(identity.app_id) && is_identity_text(identity.brand_id) &&
                        is_identity_text(identity.version) && is_identity_text(identity.build) &&
                        is_identity_text(identity.channel) && is_identity_text(identity.architecture);
  const std::string_view p = identity.platform;
  const bool platform_ok = p == "ios" || p == "macos" || p == "linux" || p == "android" || p == "windows";
  if (!texts_ok || !platform_ok) return invalid("invalid_identity");
  return {};
}

// An empty list passes. kPending is refused because coverage has to state a final outcome for its
// sources.
BundleStatus validate_bundle_coverage(const std::vector<SourceStatus>& coverage) {
  if (coverage.size() > kMaxCoverage) return invalid("invalid_coverage");
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    const auto& status = coverage[i];
    if (status.status == SourceState::kPending || !is_valid_source_id(status.source_id)) return invalid("invalid_coverage");
    // Each id is compared with those before it, which finds every duplicate pair once; with at
    // most 20 items the quadratic cost stays small.
    for (std::size_t j = 0; j < i; ++j) {
      if (coverage[j].source_id == status.source_id) return invalid("invalid_coverage");
    }
    if (status.bytes > kMaxSourceBytes) return invalid("invalid_coverage");
    if (status.reason && !is_collection_reason(*status.reason)) return invalid("invalid_coverage");
  }
  return {};
}

// Both ends of a relation have to name a session in the given list, so any relation fails when
// that list is empty. The size is checked first, which bounds the number of linear session
// lookups.
BundleStatus validate_bundle_relations(const std::vector<Relation>& relations, const std::vector<SessionRef>& sessions) {
  if (relations.size() > kMaxRelations) return invalid("invalid_relation");
  for (const auto& relation : relations) {
    if (!is_hyphenated_uuid(relation.operation_id) || !is_hyphenated_uuid(relation.from_session) ||
        !is_hyphenated_uuid(relation.to_session) || !has_session(sessions, relation.from_session) ||
        !has_session(sessions, relation.to_session)) {
      return invalid("invalid_relation");
    }
  }
  return {};
}

BundleStatus validate_entry_metadata(const std::vector<DataEntryMetadata>& metadata,
                                     const std::vector<SourceStatus>& coverage, const std::vector<SessionRef>& sessions) {
  if (metadata.size() > kMaxDataEntries) return invalid("invalid_entry_metadata");
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const auto& item = metadata[i];
    bool ok = item.path.size() <= kMaxMetadataPath;
    // The loops here and below test ok before each pass. Without that, a later comparison that
    // succeeds would overwrite an earlier failure: with paths "a", "b", "a", the third item fails
    // against the first and would be cleared again by the second.
    for (std::size_t j = 0; ok && j < i; ++j) ok = metadata[j].path != item.path;
    ok = ok && !item.source_ids.empty() && item.source_ids.size() <= kMaxEntrySourceIds && !coverage.empty();
    for (std::size_t k = 0; ok && k < item.source_ids.size(); ++k) {
      // A source id has to appear in coverage and may be listed only once within its item;
      // different items may share a source.
      ok = has_source(coverage, item.source_ids[k]);
      for (std::size_t l = 0; ok && l < k; ++l) ok = item.source_ids[l] != item.source_ids[k];
    }
    ok = ok && (!item.session_id || has_session(sessions, *item.session_id));
    ok = ok && item.raw_bytes_read <= kMaxRawBytesRead && item.records <= kMaxRecords &&
         item.dropped_records <= kMaxRecords;
    if (!ok) return invalid("invalid_entry_metadata");
  }
  return {};
}

BundleStatus validate_bundle_input(const std::vector<SourceStatus>& job_sources, const BundleInput& input,
                                   const ArchiveLimits& limits) {
  VX_TRY(validate_bundle_identity(input.identity));
  VX_TRY(validate_bundle_coverage(input.coverage));

  // The sets hold views into the strings of job_sources and input.coverage, which outlive them
  // here. Comparing sets ignores order, so job sources {a, b} match coverage {b, a}, while {a, b}
  // against {a} is refused.
  std::set<std::string_view> job_ids;
  for (const auto& s : job_sources) job_ids.insert(s.source_id);
  std::set<std::string_view> coverage_ids;
  for (const auto& s : input.coverage) coverage_ids.insert(s.source_id);
  // Too many relations are reported here as "invalid_bundle_input", before
  // validate_bundle_relations could answer "invalid_relation".
  if (job_ids != coverage_ids || input.entries.size() > kMaxDataEntries || input.sessions.size() > kMaxSessions ||
      input.relations.size() > kMaxRelations) {
    return invalid("invalid_bundle_input");
  }

  for (const auto& entry : input.entries) {
    const bool reserved =
        std::find(kCollectorEntryNames.begin(), kCollectorEntryNames.end(), entry.path) != kCollectorEntryNames.end();
    if (!coverage_ids.contains(entry.source_id) || reserved) return invalid("invalid_entry_source");
  }

  VX_TRY(validate_bundle_relations(input.relations, input.sessions));

  // Metadata is optional, but where present it has to repeat the entry's path and include the
  // entry's source among its ids. This has to happen while entry and metadata are still together,
  // because the list collected below no longer tells which entry a record came from.
  for (const auto& entry : input.entries) {
    if (!entry.metadata) continue;
    const auto& ids = entry.metadata->source_ids;
    if (entry.metadata->path != entry.path || std::find(ids.begin(), ids.end(), entry.source_id) == ids.end()) {
      return invalid("invalid_entry_metadata");
    }
  }

  VX_TRY(validate_entry_metadata(collect_entry_metadata(input.entries), input.coverage, input.sessions));

  if (limits.max_archive_bytes > kMaxBundleArchiveBytes) return invalid("archive_limit");
  return {};
}

// A result fresh from prepare_archive_result fits the size and handle rules: bytes is 1, the
// lowest value accepted, and "latest:" plus a 36-character UUID makes a handle of 43 characters,
// well under 128. A collection time of 0 counts as unset and is refused.
BundleStatus validate_archive_result(const ArchiveResult& result) {
  const bool ok = is_hyphenated_uuid(result.job_id) && is_hyphenated_uuid(result.bundle_id) &&
                  result.sessions.size() <= kMaxSessions && result.missing.size() <= kMaxCoverage &&
                  result.bytes >= 1 && result.bytes <= kMaxBundleArchiveBytes && result.collected_at != 0 &&
                  !result.archive_handle.empty() && result.archive_handle.size() <= 128 &&
                  !find_invalid_handle_char(result.archive_handle) && !has_invalid_session_ref(result.sessions) &&
                  !has_invalid_missing_source(result.missing);
  if (!ok) return invalid("invalid_archive_result");
  return {};
}

// Copies the metadata in entry order and skips entries without any, so positions can shift: if
// only the first and third of three entries carry metadata, the third's record is at index 1.
std::vector<DataEntryMetadata> collect_entry_metadata(const std::vector<DataEntry>& entries) {
  std::vector<DataEntryMetadata> out;
  for (const auto& entry : entries) {
    if (entry.metadata) out.push_back(*entry.metadata);
  }
  return out;
}

// Nothing is checked here: a malformed id or a zero time is copied through and only shows up in
// validate_archive_result.
ArchiveResult prepare_archive_result(std::string_view job_id, std::string_view bundle_id,
                                     const std::vector<SessionRef>& sessions,
                                     const std::vector<SourceStatus>& coverage, std::uint64_t collected_at) {
  ArchiveResult result;
  result.job_id = std::string(job_id);
  result.bundle_id = std::string(bundle_id);
  result.missing = missing_sources_from_statuses(coverage);
  // Depends on the missing list filled just above; a single missing source makes the result
  // partial.
  result.completeness = result.missing.empty() ? Completeness::kComplete : Completeness::kPartial;
  result.sessions = sessions;
  result.archive_handle = "latest:" + std::string(bundle_id);
  result.collected_at = collected_at;
  result.bytes = 1;
  return result;
}

}  // namespace vx::diagnostics::bundle
