#pragma once
// The four entries the collector writes itself into every archive: the
// collection status of each source, the summary, the relations (when there
// are any) and the manifest, the archive's table of contents. Compact JSON,
// members in the listed order; building them never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/records.h"

namespace vx::diagnostics::bundle {

inline constexpr std::string_view kCollectorVersion = "0.10.8";
inline constexpr std::string_view kLocalExportAuthorization = "user_initiated_local_export";

struct Manifest {
  std::uint32_t schema_version = 1;
  std::string collector_version{kCollectorVersion};
  std::string bundle_id;
  std::string job_id;
  BundleIdentity identity;
  std::uint64_t collected_at = 0;
  // incidentAt is always null and clockTrusted always false.
  std::uint32_t privacy_version = 2;
  std::uint32_t filter_version = 1;
  std::string authorization{kLocalExportAuthorization};
  std::vector<SourceStatus> sources;
  std::vector<SessionRef> sessions;
  std::vector<EntryDigest> entries;  // every entry before the manifest
  std::vector<DataEntryMetadata> entry_metadata;
};

// "collection/status.json": one `SourceStatus` per coverage element.
std::string write_sources_json(const std::vector<SourceStatus>& sources);
// "summary.json": completeness, missing and lastFailure (null when none).
std::string build_summary_json(const ArchiveResult& prepared, const std::optional<FailureSummary>& last_failure);
// "relations.json".
std::string write_relations_json(const std::vector<Relation>& relations);
std::vector<EntryDigest> manifest_entries(const std::vector<EntryDigest>& digests);
// "manifest.json".
std::string write_manifest_json(const Manifest& manifest);

}  // namespace vx::diagnostics::bundle
