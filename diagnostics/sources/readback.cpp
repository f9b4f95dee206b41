/*
 * Reads a published diagnostics archive back and accepts it only when its parts agree with each
 * other. validate_bundle_manifest drives the work: it opens the archive, parses and checks the
 * manifest, and builds a result from it. It then compares the entries with the manifest's digests,
 * and after that reads the status, summary and optional relations entries against the same
 * manifest. The record readers and value converters turn JSON into typed records, while the small
 * checks compare those records. One job clock is consulted throughout, and the first failure ends
 * the check with its error.
 */
#include "diagnostics/sources/readback.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/crypto.h"
#include "common/json_record.h"
#include "common/uuid.h"
#include "diagnostics/bundle/folders.h"
#include "diagnostics/bundle/rules.h"

namespace vx::diagnostics::sources {
namespace {

// A published archive may not be ours: its data blocks are read as the 7z
// format allows, only the encoded header held to the writer's bounds.
constexpr auto kReadBackBlocks = bundle::ArchiveBlocks::kAnyChain;

using bundle::BundleError;
using bundle::ErrorCategory;

// Source id that the reserved entries must carry, and that the manifest's own digest is given
// before the entries are verified.
constexpr std::string_view kCollector = "collector";
// Entries owned by the collector rather than by a listed source. The summary and the status list
// are required; relations.json may be absent.
constexpr std::array<std::string_view, 3> kReservedEntries = {"summary.json", "relations.json", "collection/status.json"};
// Bounds the entries a manifest lists. The manifest does not list itself, so an archive that
// passes holds at most 256 entries.
constexpr std::size_t kMaxManifestEntries = 255;

BundleError invalid_data(std::string code) { return bundle::bundle_error(ErrorCategory::kInvalidData, std::move(code)); }

// The returned check keeps a reference to the job clock, so it must not outlive that clock. It
// fails with the clock's own error once the remaining time cannot be had.
bundle::ArchiveCheck time_check(const bundle::JobClock& job) {
  return [&job]() -> BundleStatus {
    auto left = bundle::job_time_remaining(job, kReadBackSeconds);
    if (!left.ok()) return std::move(left).error();
    return {};
  };
}

// Array forms longer than the record: named by their count.
BundleStatus check_array_lengths(const Json& value, std::size_t fields, bool list) {
  // Only arrays that are too long fail here. With 4 fields, a 5-element array gives "invalid
  // length 5, expected fewer elements in array", while objects and shorter arrays go on to the
  // typed read.
  auto check_one = [fields](const Json& record) -> BundleStatus {
    if (record.is_array() && record.size() > fields) {
      return invalid_data("invalid length " + std::to_string(record.size()) + ", expected fewer elements in array");
    }
    return {};
  };
  if (!list) return check_one(value);
  // A value that is not a list passes, because judging its type is left to the typed read that
  // follows in the callers.
  if (!value.is_array()) return {};
  for (const auto& element : value) {
    if (auto status = check_one(element); !status.ok()) return status;
  }
  return {};
}

// Runs a typed reader over an already parsed value. Success is judged by an empty error
// description, so a reader that fails has to leave a description behind for the failure to be seen
// here.
template <typename T, typename Reader>
BundleResult<T> from_value(const Json& value, Reader read) {
  T out{};
  json::JsonError error = json::read_from_value(
      value, [&](json::JsonReader& reader) { return read(reader, out); }, bundle::bundle_json_reader_options());
  if (!error.description.empty()) return bundle::json_error(error);
  return out;
}
// Shorthand for types whose registered ValueReader is enough; records that need an
// archive-specific spec pass their own reader to the other overload.
template <typename T>
BundleResult<T> from_value(const Json& value) {
  return from_value<T>(value, [](json::JsonReader& reader, T& out) { return json::ValueReader<T>::read(reader, out); });
}

bool is_reserved(std::string_view path) {
  return std::find(kReservedEntries.begin(), kReservedEntries.end(), path) != kReservedEntries.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

const json::RecordSpec<ManifestRecord>& json_record_spec(json::JsonTag<ManifestRecord>) {
  // Built once, on the first call, and static so that the returned reference stays valid. Unknown
  // members are skipped, so extra fields in a manifest do not fail the read. Only incidentAt and
  // entryMetadata may be left out. Sources and sessions go through archive-specific specs instead
  // of the default list readers.
  static const json::RecordSpec<ManifestRecord> spec{
      "Manifest",
      {json::required("schemaVersion", &ManifestRecord::schema_version),
       json::required("collectorVersion", &ManifestRecord::collector_version),
       json::required("bundleId", &ManifestRecord::bundle_id), json::required("jobId", &ManifestRecord::job_id),
       json::required("identity", &ManifestRecord::identity),
       json::required("collectedAt", &ManifestRecord::collected_at),
       json::optional("incidentAt", &ManifestRecord::incident_at),
       json::required("clockTrusted", &ManifestRecord::clock_trusted),
       json::required("privacyVersion", &ManifestRecord::privacy_version),
       json::required("filterVersion", &ManifestRecord::filter_version),
       json::required("authorization", &ManifestRecord::authorization),
       json::required("sources", &ManifestRecord::sources,
                      bundle::record_list_reader(bundle::archive_source_status_spec())),
       json::required("sessions", &ManifestRecord::sessions,
                      bundle::record_list_reader(bundle::archive_session_ref_spec())),
       json::required("entries", &ManifestRecord::entries),
       json::defaulted("entryMetadata", &ManifestRecord::entry_metadata)},
      json::UnknownMembers::kSkip};
  return spec;
}

bool read_bundle_identity(json::JsonReader& reader, bundle::BundleIdentity& out) {
  return json::ValueReader<bundle::BundleIdentity>::read(reader, out);
}
// Uses the same archive spec as the manifest's sources field, so both paths read a status record
// alike.
bool read_source_status_list(json::JsonReader& reader, std::vector<SourceStatus>& out) {
  return bundle::record_list_reader(bundle::archive_source_status_spec())(reader, out);
}
bool read_session_ref_list(json::JsonReader& reader, std::vector<bundle::SessionRef>& out) {
  return bundle::record_list_reader(bundle::archive_session_ref_spec())(reader, out);
}
bool read_entry_digest_list(json::JsonReader& reader, std::vector<EntryDigest>& out) {
  return json::ValueReader<std::vector<EntryDigest>>::read(reader, out);
}
bool read_data_entry_metadata_list(json::JsonReader& reader, std::vector<DataEntryMetadata>& out) {
  return json::ValueReader<std::vector<DataEntryMetadata>>::read(reader, out);
}
bool read_source_state(json::JsonReader& reader, bundle::SourceState& out) {
  return bundle::read_source_state_value(reader, out);
}

BundleResult<ManifestRecord> read_manifest(std::string_view text) {
  json::JsonReader reader(text, bundle::bundle_json_reader_options());
  ManifestRecord manifest;
  // Reading the record is not enough: finish() must succeed too before the manifest is handed out.
  if (!json::read_record(reader, json_record_spec(json::JsonTag<ManifestRecord>{}), manifest) || !reader.finish()) {
    return bundle::json_error(reader.error());
  }
  return manifest;
}

BundleResult<std::vector<SourceStatus>> source_status_list_from_value(const Json& value) {
  // The length check has to come first, so that an over-long array is reported by its count. The
  // number 4 is the field limit for each element, not for the list.
  if (auto status = check_array_lengths(value, 4, true); !status.ok()) return std::move(status).error();
  return from_value<std::vector<SourceStatus>>(value, bundle::record_list_reader(bundle::archive_source_status_spec()));
}

BundleResult<bundle::FailureSummary> failure_summary_from_value(const Json& value) {
  // The value is a single record here, so the limit of 9 applies to the value itself and not to
  // its elements.
  if (auto status = check_array_lengths(value, 9, false); !status.ok()) return std::move(status).error();
  return from_value<bundle::FailureSummary>(value, [](json::JsonReader& reader, bundle::FailureSummary& out) {
    return json::read_record(reader, bundle::archive_failure_summary_spec(), out);
  });
}

BundleResult<std::vector<bundle::Relation>> relation_list_from_value(const Json& value) {
  if (auto status = check_array_lengths(value, 3, true); !status.ok()) return std::move(status).error();
  return from_value<std::vector<bundle::Relation>>(value);
}

// ---------------------------------------------------------------------------
// Checks

BundleStatus validate_entry_sources(const std::vector<EntryDigest>& entries, const std::vector<SourceStatus>& sources) {
  // Counts entries that match both path and collector ownership. A duplicate gives 2 and an entry
  // owned by another source gives 0, so either one fails the test for exactly 1 below.
  auto count = [&](std::string_view path) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const EntryDigest& e) { return e.path == path && e.source_id == kCollector; });
  };
  if (count("collection/status.json") != 1 || count("summary.json") != 1) {
    return invalid_data("required_metadata_missing");
  }
  for (const auto& entry : entries) {
    // With no sources listed, nothing but collector-owned reserved entries is allowed, since no
    // other entry could name a valid owner.
    if (sources.empty()) {
      if (!is_reserved(entry.path) || entry.source_id != kCollector) return invalid_data("invalid_entry_source");
      continue;
    }
    // The manifest must not list itself. Its digest is added separately by
    // validate_bundle_manifest, and a listed one would make two.
    if (entry.path == "manifest.json") return invalid_data("invalid_entry_source");
    if (is_reserved(entry.path)) {
      if (entry.source_id != kCollector) return invalid_data("invalid_entry_source");
      continue;
    }
    // Any other entry must name a source that appears in the status list; otherwise its origin
    // could not be accounted for.
    const bool listed = std::any_of(sources.begin(), sources.end(),
                                    [&](const SourceStatus& s) { return s.source_id == entry.source_id; });
    if (!listed) return invalid_data("invalid_entry_source");
  }
  return {};
}

// Returns true for the bad case. An item with no source ids is uncovered; otherwise one digest
// with the same path and any of its ids is enough. For example, path "a" with ids x and y is
// covered by a digest for "a" from y.
bool entry_metadata_uncovered(const std::vector<DataEntryMetadata>& metadata, const std::vector<EntryDigest>& digests) {
  for (const auto& item : metadata) {
    if (item.source_ids.empty()) return true;
    const bool covered = std::any_of(digests.begin(), digests.end(), [&](const EntryDigest& digest) {
      return digest.path == item.path &&
             std::find(item.source_ids.begin(), item.source_ids.end(), digest.source_id) != item.source_ids.end();
    });
    if (!covered) return true;
  }
  return false;
}

// Compares position by position, so the same statuses in another order count as different.
bool source_status_lists_equal(const std::vector<SourceStatus>& a, const std::vector<SourceStatus>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].bytes != b[i].bytes || a[i].source_id != b[i].source_id || a[i].status != b[i].status ||
        a[i].reason != b[i].reason) {
      return false;
    }
  }
  return true;
}

// Removes the member from the caller's summary as well as returning it. A missing member gives
// nullopt, while a member holding JSON null gives a value that is null, and the caller has to tell
// these apart.
std::optional<Json> take_last_failure(Json& summary) {
  if (!summary.is_object() || summary.empty()) return std::nullopt;
  auto it = summary.find("lastFailure");
  if (it == summary.end()) return std::nullopt;
  // Move the value out before erasing, because the erase destroys the element the iterator points
  // to.
  Json value = std::move(*it);
  summary.erase(it);
  return value;
}

// Deep comparison in which member order is ignored but array order counts. Values of different
// types can match only when both are numbers, which lets the same number stored in two numeric
// types compare equal, even deep inside a structure.
bool json_values_equal(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    return a.is_number() && b.is_number() && a == b;
  }
  if (a.is_object()) {
    // Equal sizes are needed because the loop looks only at the keys of a; without this test an
    // extra key in b would go unnoticed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// ---------------------------------------------------------------------------
// Entry reads

BundleResult<std::string> read_bundle_entry(BoundedArchive& archive, std::string_view path, std::uint64_t limit,
                                            const bundle::JobClock& job) {
  const auto& entries = archive.entries();
  auto found = std::find_if(entries.begin(), entries.end(), [&](const bundle::ArchiveEntry& e) { return e.name == path; });
  if (found == entries.end()) return invalid_data("entry_missing");
  // The tighter of the two limits applies, and the declared size is tested before any content is
  // read. With a caller limit of 100 and an archive limit of 60, an 80-byte entry is refused.
  const std::uint64_t effective = std::min(limit, archive.limits().max_entry_bytes);
  if (found->size > effective) return invalid_data("metadata_limit");
  std::string bytes;
  // The entry is addressed by its index in the entry list, and the time check travels with the
  // reader. The bytes are returned only if the whole stream read succeeds.
  auto status = bundle::read_entry_stream(archive, static_cast<std::size_t>(found - entries.begin()),
                                          bundle::read_metadata_entry(time_check(job), bytes, limit));
  if (!status.ok()) return std::move(status).error();
  return bytes;
}

BundleResult<Json> read_bundle_json_entry(BoundedArchive& archive, std::string_view path, const bundle::JobClock& job) {
  auto bytes = read_bundle_entry(archive, path, kJsonEntryLimit, job);
  if (!bytes.ok()) return std::move(bytes).error();
  json::JsonReader reader(bytes.value(), bundle::bundle_json_reader_options());
  Json value;
  if (!reader.read_value(value) || !reader.finish()) return bundle::json_error(reader.error());
  return value;
}

BundleStatus verify_bundle_entries(int archive_fd, const std::vector<EntryDigest>& expected, const ArchiveLimits& limits,
                                   const std::shared_ptr<const bundle::ArchivePassword>& password,
                                   const bundle::JobClock& job) {
  // Opens its own reader on the caller's descriptor. The caller does not go back to its earlier
  // reader after this call but opens a new one.
  auto archive = bundle::open_bounded_archive(archive_fd, limits, password, time_check(job), kReadBackBlocks);
  if (!archive.ok()) return std::move(archive).error();
  // Equal counts are required so that an archive entry the manifest does not list is rejected.
  // Three listed entries plus the manifest mean exactly four in the archive.
  if (archive->entries().size() != expected.size()) return invalid_data("entry_count_mismatch");
  if (auto status = bundle::verify_archive_entries(archive.value(), expected, limits, time_check(job)); !status.ok()) {
    return status;
  }
  // The clock is asked once more at the end, so a job whose time has run out fails even when the
  // entries matched.
  return time_check(job)();
}

// ---------------------------------------------------------------------------
// The check

BundleResult<std::optional<ReadBack>> validate_bundle_manifest(
    const std::filesystem::path& bundle_root, const std::shared_ptr<const bundle::ArchivePassword>& password,
    const ArchiveLimits& limits, const bundle::JobClock& job) {
  using Outcome = BundleResult<std::optional<ReadBack>>;
  auto root = bundle::BundleRoot::open(bundle_root);
  if (!root.ok()) {
    // A missing root is not an error: it yields a successful but empty result, as does a root
    // without a published archive. Other failures to open are passed on.
    if (root.error().category == ErrorCategory::kNotFound) return Outcome(std::optional<ReadBack>{});
    return std::move(root).error();
  }
  auto held = bundle::open_published_archive(*root.value());
  if (!held.ok()) return std::move(held).error();
  if (!held->has_value()) return Outcome(std::optional<ReadBack>{});
  // The descriptor is borrowed from held, which must stay alive until the last read below.
  const int fd = (*held)->archive.get();

  struct stat st {};
  if (::fstat(fd, &st) != 0) return bundle::os_error(errno);
  const auto archive_bytes = static_cast<std::uint64_t>(st.st_size);

  auto archive = bundle::open_bounded_archive(fd, limits, password, time_check(job), kReadBackBlocks);
  if (!archive.ok()) return std::move(archive).error();
  auto manifest_text = read_bundle_entry(archive.value(), "manifest.json", kManifestReadLimit, job);
  if (!manifest_text.ok()) return std::move(manifest_text).error();
  auto read = read_manifest(manifest_text.value());
  if (!read.ok()) return std::move(read).error();
  ManifestRecord& manifest = read.value();

  // These cheap structural tests run before anything else uses the manifest. Exactly schema
  // version 1 is accepted, and both ids must be hyphenated UUIDs because they go into the result.
  if (manifest.schema_version != 1 || manifest.entries.size() > kMaxManifestEntries ||
      !is_hyphenated_uuid(manifest.job_id) || !is_hyphenated_uuid(manifest.bundle_id)) {
    return invalid_data("invalid_manifest");
  }
  if (auto status = bundle::validate_bundle_identity(manifest.identity); !status.ok()) return std::move(status).error();
  if (auto status = bundle::validate_bundle_coverage(manifest.sources); !status.ok()) return std::move(status).error();
  if (auto status = validate_entry_sources(manifest.entries, manifest.sources); !status.ok()) {
    return std::move(status).error();
  }
  if (auto status = bundle::validate_entry_metadata(manifest.entry_metadata, manifest.sources, manifest.sessions);
      !status.ok()) {
    return std::move(status).error();
  }
  if (entry_metadata_uncovered(manifest.entry_metadata, manifest.entries)) return invalid_data("invalid_entry_metadata");

  // The result comes from the manifest, apart from the byte count, which is the size of the
  // archive file itself. Completeness is derived: no missing sources means complete, and even one
  // makes it partial.
  ArchiveResult result;
  result.bundle_id = manifest.bundle_id;
  result.job_id = manifest.job_id;
  result.bytes = archive_bytes;
  result.missing = bundle::missing_sources_from_statuses(manifest.sources);
  result.completeness = result.missing.empty() ? bundle::Completeness::kComplete : bundle::Completeness::kPartial;
  result.collected_at = manifest.collected_at;
  result.sessions = manifest.sessions;
  result.archive_handle = "latest:" + manifest.bundle_id;
  if (auto status = bundle::validate_archive_result(result); !status.ok()) return std::move(status).error();

  std::vector<EntryDigest> expected = manifest.entries;
  // The manifest cannot carry its own digest, so one is computed from the text just read. This
  // makes the entry count come out right and ties the archive's manifest entry to the text that
  // was parsed.
  expected.push_back(EntryDigest{"manifest.json", std::string(kCollector), manifest_text->size(),
                                 sha256_hex(manifest_text.value())});
  if (auto status = verify_bundle_entries(fd, expected, limits, password, job); !status.ok()) {
    return std::move(status).error();
  }

  auto again = bundle::open_bounded_archive(fd, limits, password, time_check(job), kReadBackBlocks);
  if (!again.ok()) return std::move(again).error();
  auto status_value = read_bundle_json_entry(again.value(), "collection/status.json", job);
  if (!status_value.ok()) return std::move(status_value).error();
  auto statuses = source_status_list_from_value(status_value.value());
  if (!statuses.ok()) return std::move(statuses).error();
  // The archived status list must repeat the manifest's sources exactly, order included.
  if (statuses->size() != manifest.sources.size() || !source_status_lists_equal(statuses.value(), manifest.sources)) {
    return invalid_data("coverage_mismatch");
  }

  auto summary = read_bundle_json_entry(again.value(), "summary.json", job);
  if (!summary.ok()) return std::move(summary).error();
  if (summary->is_object()) {
    // lastFailure must be taken out before the comparison below, because the expected summary has
    // only two members and a third would cause a mismatch. If present and not null, it still has
    // to parse as a failure record.
    auto last_failure = take_last_failure(summary.value());
    if (last_failure && !last_failure->is_null()) {
      auto failure = failure_summary_from_value(*last_failure);
      if (!failure.ok()) return std::move(failure).error();
    }
  }
  // The expected summary is rebuilt from the manifest's own sources, so an archived summary that
  // claims a different completeness or missing list is refused. A summary that is not an object
  // fails here too.
  Json expected_summary = Json::object();
  expected_summary["completeness"] = bundle::completeness_word(result.completeness);
  expected_summary["missing"] = bundle::record_list_json(result.missing);
  if (!summary->is_object() || !json_values_equal(summary.value(), expected_summary)) {
    return invalid_data("summary_mismatch");
  }

  const auto& names = again->entries();
  // Relations are optional, so absence is accepted; once present, they must parse and be valid
  // against the manifest's sessions.
  if (std::any_of(names.begin(), names.end(), [](const bundle::ArchiveEntry& e) { return e.name == "relations.json"; })) {
    auto relations_value = read_bundle_json_entry(again.value(), "relations.json", job);
    if (!relations_value.ok()) return std::move(relations_value).error();
    auto relations = relation_list_from_value(relations_value.value());
    if (!relations.ok()) return std::move(relations).error();
    if (auto status = bundle::validate_bundle_relations(relations.value(), manifest.sessions); !status.ok()) {
      return std::move(status).error();
    }
  }
  // The sources are moved out of the manifest, so this must remain its last use.
  return Outcome(std::optional<ReadBack>(ReadBack{std::move(result), std::move(manifest.sources)}));
}

}  // namespace vx::diagnostics::sources
