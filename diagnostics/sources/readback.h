#pragma once
// The read-back check of a published diagnostic archive: under the bundle's
// archive lock, the archive is opened through the collector's bounded
// reader, its manifest read strictly and checked with the collector's
// checks, every entry re-read against its digest, and the status, summary
// and relations entries compared with the manifest. The archive facts
// (`ArchiveResult`) are rebuilt from the manifest.
//
// Runs on the caller's thread; every step checks the job's 60-second budget.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/archive_password.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/clock.h"
#include "diagnostics/bundle/records.h"

namespace vx::diagnostics::sources {

using bundle::ArchiveLimits;
using bundle::ArchiveResult;
using bundle::BoundedArchive;
using bundle::BundleResult;
using bundle::BundleStatus;
using bundle::DataEntryMetadata;
using bundle::EntryDigest;
using bundle::SourceStatus;
using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kManifestReadLimit = 262144;
inline constexpr std::uint64_t kJsonEntryLimit = 65536;
inline constexpr std::uint64_t kReadBackSeconds = bundle::kPublishBudgetSeconds;

// ---- The manifest and its records ----
struct ManifestRecord {
  std::uint32_t schema_version = 0;
  std::string collector_version;
  std::string bundle_id;
  std::string job_id;
  bundle::BundleIdentity identity;
  std::uint64_t collected_at = 0;
  std::optional<std::uint64_t> incident_at;
  bool clock_trusted = false;
  std::uint32_t privacy_version = 0;
  std::uint32_t filter_version = 0;
  std::string authorization;
  std::vector<SourceStatus> sources;
  std::vector<bundle::SessionRef> sessions;
  std::vector<EntryDigest> entries;
  std::vector<DataEntryMetadata> entry_metadata;  // absent: none
};
const json::RecordSpec<ManifestRecord>& json_record_spec(json::JsonTag<ManifestRecord>);

// The member readers: each reads the value the reader stands at.
bool read_bundle_identity(json::JsonReader& reader, bundle::BundleIdentity& out);
bool read_source_status_list(json::JsonReader& reader, std::vector<SourceStatus>& out);
bool read_session_ref_list(json::JsonReader& reader, std::vector<bundle::SessionRef>& out);
bool read_entry_digest_list(json::JsonReader& reader, std::vector<EntryDigest>& out);
bool read_data_entry_metadata_list(json::JsonReader& reader, std::vector<DataEntryMetadata>& out);
bool read_source_state(json::JsonReader& reader, bundle::SourceState& out);

// "manifest.json": one object (or array of the 15 values); a JSON failure is
// InvalidData with the reader's message, UnexpectedEof when the text ends
// inside a value.
BundleResult<ManifestRecord> read_manifest(std::string_view text);
// From parsed values (a member repeated in the text kept its last value);
// an element in array form with too many values is "invalid length N,
// expected fewer elements in array".
BundleResult<std::vector<SourceStatus>> source_status_list_from_value(const Json& value);
BundleResult<bundle::FailureSummary> failure_summary_from_value(const Json& value);
BundleResult<std::vector<bundle::Relation>> relation_list_from_value(const Json& value);

// ---- Checks ----
// Exactly one "collection/status.json" and one "summary.json" of "collector"
// ("required_metadata_missing"); every entry owned by a listed source, the
// reserved ones by "collector" ("invalid_entry_source").
BundleStatus validate_entry_sources(const std::vector<EntryDigest>& entries, const std::vector<SourceStatus>& sources);
bool entry_metadata_uncovered(const std::vector<DataEntryMetadata>& metadata, const std::vector<EntryDigest>& digests);
bool source_status_lists_equal(const std::vector<SourceStatus>& a, const std::vector<SourceStatus>& b);
// Removes "lastFailure" from the summary object and returns its value.
std::optional<Json> take_last_failure(Json& summary);
// JSON values equal with object members in any order.
bool json_values_equal(const Json& a, const Json& b);

// ---- Entry reads ----
// The first entry named exactly `path`, at most `limit` bytes
// ("entry_missing", "metadata_limit"; a stream yielding more arrives as
// "archive_io_failed" of the invalid-data kind).
BundleResult<std::string> read_bundle_entry(BoundedArchive& archive, std::string_view path, std::uint64_t limit,
                                            const bundle::JobClock& job);
// At most 64 KiB, exactly one JSON value.
BundleResult<Json> read_bundle_json_entry(BoundedArchive& archive, std::string_view path, const bundle::JobClock& job);
// Opens the archive anew and re-reads every entry against `expected` in order.
BundleStatus verify_bundle_entries(int archive_fd, const std::vector<EntryDigest>& expected, const ArchiveLimits& limits,
                                   const std::shared_ptr<const bundle::ArchivePassword>& password,
                                   const bundle::JobClock& job);

// ---- The check ----
struct ReadBack {
  ArchiveResult result;
  std::vector<SourceStatus> sources;  // the manifest's, in its order
};
// Nothing when no archive is published (no root, no exports folder, no file).
BundleResult<std::optional<ReadBack>> validate_bundle_manifest(
    const std::filesystem::path& bundle_root, const std::shared_ptr<const bundle::ArchivePassword>& password,
    const ArchiveLimits& limits, const bundle::JobClock& job);

}  // namespace vx::diagnostics::sources
