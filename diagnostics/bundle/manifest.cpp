/*
 * Builds the compact JSON text of the archive's own entries from records the caller passes in. The
 * writers assemble an ordered value, nested through the record_json overloads, and hand it to
 * json::compact_json. No state is kept between calls, so the writers can run in any order.
 */
#include "diagnostics/bundle/manifest.h"

#include "common/json_writer.h"

namespace vx::diagnostics::bundle {

using nlohmann::ordered_json;

std::string write_sources_json(const std::vector<SourceStatus>& sources) {
  return json::compact_json(record_list_json(sources));
}

std::string build_summary_json(const ArchiveResult& prepared, const std::optional<FailureSummary>& last_failure) {
  ordered_json out = ordered_json::object();
  // Derived from the missing list, not from prepared.completeness, so a single missing source
  // gives "partial".
  out["completeness"] = prepared.missing.empty() ? "complete" : "partial";
  out["missing"] = record_list_json(prepared.missing);
  // The key stays present without a failure. ordered_json(nullptr) also gives both branches of the
  // conditional one type.
  out["lastFailure"] = last_failure ? record_json(*last_failure) : ordered_json(nullptr);
  return json::compact_json(out);
}

std::string write_relations_json(const std::vector<Relation>& relations) {
  return json::compact_json(record_list_json(relations));
}

std::vector<EntryDigest> manifest_entries(const std::vector<EntryDigest>& digests) { return digests; }

std::string write_manifest_json(const Manifest& manifest) {
  // ordered_json keeps insertion order, so moving an assignment below changes the written text.
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = manifest.schema_version;
  out["collectorVersion"] = manifest.collector_version;
  out["bundleId"] = manifest.bundle_id;
  out["jobId"] = manifest.job_id;
  out["identity"] = record_json(manifest.identity);
  out["collectedAt"] = manifest.collected_at;
  out["incidentAt"] = nullptr;
  out["clockTrusted"] = false;
  out["privacyVersion"] = manifest.privacy_version;
  out["filterVersion"] = manifest.filter_version;
  out["authorization"] = manifest.authorization;
  out["sources"] = record_list_json(manifest.sources);
  out["sessions"] = record_list_json(manifest.sessions);
  out["entries"] = record_list_json(manifest.entries);
  out["entryMetadata"] = record_list_json(manifest.entry_metadata);
  return json::compact_json(out);
}

}  // namespace vx::diagnostics::bundle
