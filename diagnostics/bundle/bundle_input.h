#pragma once
// What the collector thread hands a job (the bundle input) and every check
// it must pass before a byte is written, plus the archive result that
// packaging prepares from it and the check of any `ArchiveResult`. All
// checks are pure and fail with category InvalidData.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "diagnostics/bundle/archive_limits.h"
#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/byte_stream.h"
#include "diagnostics/bundle/records.h"

namespace vx::diagnostics::bundle {

struct BundleIdentity {
  std::string app_id;
  std::string brand_id;
  std::string version;
  std::string build;
  std::string channel;
  std::string platform;  // "ios", "macos", "linux", "android" or "windows"
  std::string architecture;
  bool operator==(const BundleIdentity&) const = default;
};

struct FilterStats {
  std::uint64_t dropped_fields = 0;
  std::uint64_t dropped_items = 0;
  std::uint64_t truncated_values = 0;
  std::uint64_t anonymized_values = 0;
  bool operator==(const FilterStats&) const = default;
};

enum class OriginalFormat : std::uint8_t { kJson = 0, kJsonl = 1, kLegacyText = 2 };
enum class ExportPolicy : std::uint8_t { kFiltered = 0, kVpnConfigurationVerbatimV1 = 1 };
std::string_view original_format_word(OriginalFormat format);  // "json", "jsonl", "legacy_text"
std::string_view export_policy_word(ExportPolicy policy);       // "filtered", "vpn_configuration_verbatim_v1"

struct DataEntryMetadata {
  std::string path;
  std::vector<std::string> source_ids;
  OriginalFormat original_format = OriginalFormat::kJsonl;
  std::optional<std::string> session_id;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t records = 0;
  std::uint64_t dropped_records = 0;
  FilterStats filter_stats;
  ExportPolicy export_policy = ExportPolicy::kFiltered;
  bool operator==(const DataEntryMetadata&) const = default;
};

struct Relation {
  std::string operation_id;
  std::string from_session;
  std::string to_session;
  bool operator==(const Relation&) const = default;
};

struct DataEntry {
  std::string path;                    // the entry's name in the archive
  std::unique_ptr<ByteStream> stream;  // read once by the writer, released with the entry
  std::optional<DataEntryMetadata> metadata;
  std::string source_id;
};

struct BundleInput {
  BundleIdentity identity;
  std::vector<DataEntry> entries;  // archive order
  std::vector<Relation> relations;
  std::vector<SessionRef> sessions;
  std::vector<SourceStatus> coverage;  // one per collected source
};

// JSON forms (manifest members), compact, members in declaration order.
nlohmann::ordered_json record_json(const BundleIdentity& value);
nlohmann::ordered_json record_json(const FilterStats& value);
nlohmann::ordered_json record_json(const DataEntryMetadata& value);
nlohmann::ordered_json record_json(const Relation& value);

// Read back from an archive's manifest: an object (members in any order,
// unknown ones skipped, a repeated one refused) or an array of the member
// values in order. `FilterStats` needs all four counters; a metadata record
// without "exportPolicy" is "filtered" (null is refused), and the
// enumerations read from their word or an object {word: null}.
const json::RecordSpec<BundleIdentity>& json_record_spec(json::JsonTag<BundleIdentity>);
const json::RecordSpec<FilterStats>& json_record_spec(json::JsonTag<FilterStats>);
const json::RecordSpec<DataEntryMetadata>& json_record_spec(json::JsonTag<DataEntryMetadata>);
const json::RecordSpec<Relation>& json_record_spec(json::JsonTag<Relation>);

// In order: identity, coverage, the job's source set against coverage and
// the list sizes ("invalid_bundle_input"), entry sources and reserved names
// ("invalid_entry_source"), relations, each entry's metadata against the
// entry, the metadata list, and maxArchiveBytes ("archive_limit").
BundleStatus validate_bundle_input(const std::vector<SourceStatus>& job_sources, const BundleInput& input,
                                   const ArchiveLimits& limits);
BundleStatus validate_bundle_identity(const BundleIdentity& identity);
BundleStatus validate_bundle_coverage(const std::vector<SourceStatus>& coverage);
BundleStatus validate_bundle_relations(const std::vector<Relation>& relations, const std::vector<SessionRef>& sessions);
BundleStatus validate_entry_metadata(const std::vector<DataEntryMetadata>& metadata,
                                     const std::vector<SourceStatus>& coverage, const std::vector<SessionRef>& sessions);
BundleStatus validate_archive_result(const ArchiveResult& result);

std::vector<DataEntryMetadata> collect_entry_metadata(const std::vector<DataEntry>& entries);

// jobId, bundleId, completeness from the missing list, missing from the
// coverage, the sessions, "latest:" + bundle id, collectedAt, bytes 1 (until
// publishing sets the archive's size).
ArchiveResult prepare_archive_result(std::string_view job_id, std::string_view bundle_id,
                                     const std::vector<SessionRef>& sessions,
                                     const std::vector<SourceStatus>& coverage, std::uint64_t collected_at);

}  // namespace vx::diagnostics::bundle
