#pragma once
// What every step of a collection shares: the request and its result, the
// policy that says how one source file becomes an archive entry, snapshot
// documents, the per-file outcome, the status table with its precedence
// rule, and the spool files in which entry data waits for the archive.
//
// Failures are `bundle::BundleError`s; refusals for lack of room carry the
// category FileTooLarge, which the collection recognises on its own.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "diagnostics/bundle/archive_limits.h"
#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/byte_stream.h"
#include "diagnostics/bundle/records.h"
#include "diagnostics/sources/privacy_filter.h"

namespace vx::diagnostics::sources {

using bundle::ArchiveLimits;
using bundle::BundleError;
using bundle::BundleIdentity;
using bundle::BundleResult;
using bundle::BundleStatus;
using bundle::DataEntryMetadata;
using bundle::ErrorCategory;
using bundle::ExportPolicy;
using bundle::OriginalFormat;
using bundle::Relation;
using bundle::SessionRef;
using bundle::SourceState;
using bundle::SourceStatus;

// ---- Limits ----
inline constexpr std::size_t kMaxPolicies = 128;
inline constexpr std::size_t kMaxSnapshots = 20;
inline constexpr std::size_t kMaxPresetStatuses = 20;
inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::size_t kMaxRelations = 256;
inline constexpr std::size_t kMaxStatuses = 20;
inline constexpr std::uint64_t kBudgetReserve = 524288;  // kept out of the spool budget
inline constexpr std::uint64_t kMaxSpoolBudget = 50331648;
inline constexpr std::uint64_t kMaxSpoolFiles = 128;
inline constexpr std::uint64_t kFileSpoolLimit = 2097152;     // a source file or snapshot document
inline constexpr std::uint64_t kSectionSpoolLimit = 65536;    // a snapshot section or the flow coverage
inline constexpr std::uint64_t kInventorySpoolLimit = 1048576;
inline constexpr std::size_t kMaxSnapshotData = 65536;
inline constexpr std::size_t kMaxSnapshotSections = 8;
inline constexpr std::uint32_t kMaxSectionItems = 32;
inline constexpr std::size_t kMaxLineBytes = 8192;  // a line with its line feed

BundleError source_error(ErrorCategory category, std::string code);

// ---- Statuses ----
// not_found 0, ok 1, truncated 2, inconsistent_snapshot 3, any other 4.
int state_rank(SourceState state);

// Source id (byte order) to status, at most 20 entries.
class StatusTable {
 public:
  bool contains(std::string_view id) const { return entries_.find(id) != entries_.end(); }
  // A new entry: not_found, 0 bytes, no reason (nothing when present).
  void create(const std::string& id);
  // False when the id is present already.
  bool insert(SourceStatus status);
  const SourceStatus* find(std::string_view id) const;
  std::size_t size() const { return entries_.size(); }
  // The one way an outcome reaches the table: bytes are always added
  // (saturating); a lower-ranked state keeps the recorded one; otherwise the
  // new state and reason replace it ("source_policy_missing" for an unknown id).
  BundleStatus update_source_status(std::string_view id, SourceState state, std::uint64_t bytes,
                                    std::optional<std::string> reason);
  // In source-id order.
  std::vector<SourceStatus> list() const;

 private:
  std::map<std::string, SourceStatus, std::less<>> entries_;
};

// ---- Per-file outcome ----
enum class TruncationCause : std::uint8_t { kWindowCut = 0, kIncompleteLastLine = 1, kOverlongLine = 2 };

struct SourceOutcome {
  SourceState state = SourceState::kOk;
  std::optional<std::int32_t> os_error;
  std::vector<TruncationCause> causes;  // each at most once
  bool operator==(const SourceOutcome&) const = default;
};
SourceOutcome outcome_from_error(const BundleError& error);
void mark_truncated(SourceOutcome& outcome, TruncationCause cause);

// ---- Policies, snapshots, request, result ----
struct SourceFileRef {
  std::string source_id;
  std::string relative_path;  // components joined with "/"
  bool operator==(const SourceFileRef&) const = default;
};

enum class SourcePolicyKind : std::uint8_t {
  kRecords = 0,         // JSON lines
  kRuntimeRecords = 1,  // JSON lines that name runtime sessions
  kFlowRecords = 2,     // JSON lines that feed the flow coverage
  kDocument = 3,        // one JSON document of at most 1 MiB
  kLegacyText = 4,      // session log lines
};
OriginalFormat original_format_of(SourcePolicyKind kind);

struct SourcePolicy {
  std::optional<std::string> session_id;
  std::string relative_path;
  std::string archive_path;
  SourcePolicyKind kind = SourcePolicyKind::kRecords;
  std::shared_ptr<const FieldPolicy> record_policy;  // kinds 0 to 2
  std::string source_id;
};

struct SnapshotSection {
  std::shared_ptr<const FieldPolicy> item_policy;
  std::string archive_path;
  std::string key;  // a member of the snapshot document
  std::uint32_t item_limit = 1;
};

// A document another component produced in memory.
struct SnapshotSource {
  std::vector<SnapshotSection> sections;
  std::string archive_path;
  std::shared_ptr<const FieldPolicy> document_policy;
  std::string data;  // at most 64 KiB
  std::string source_id;
};

struct CollectionRequest {
  std::vector<SessionRef> sessions;
  std::vector<SourceStatus> preset_statuses;  // decided at registration, never pending
  ArchiveLimits limits;                       // the total is the collection's budget
  BundleIdentity identity;
  std::vector<SnapshotSource> snapshots;
  std::vector<SourcePolicy> policies;
  std::vector<Relation> relations;
};

// The collection's result is the collector's bundle input: the identity,
// the data entries in the order made, the relations, the sessions (the
// request's, then the runtime sessions found) and one status per source in
// source-id order ("coverage").
using CollectionResult = bundle::BundleInput;
using DataEntry = bundle::DataEntry;

// ---- Spool files ----
class SpoolArea;
class SpoolFile;
BundleResult<SpoolFile> reserve_spool_file(const std::shared_ptr<SpoolArea>& area, std::uint64_t file_limit,
                                           std::uint64_t budget);

// One per job: "source-N.part" files in the job's spool folder, at most 128,
// all within one byte budget fixed by the first reservation. Shared by the
// collection and the inventory; counters change only by compare-and-swap.
class SpoolArea {
 public:
  // Holds its own copy of the folder descriptor.
  static BundleResult<std::shared_ptr<SpoolArea>> open(int folder_fd);
  int folder_fd() const { return folder_.get(); }
  std::uint64_t files() const { return files_.load(); }
  std::uint64_t reserved_bytes() const { return reserved_.load(); }

 private:
  friend class SpoolFile;
  friend BundleResult<SpoolFile> reserve_spool_file(const std::shared_ptr<SpoolArea>& area, std::uint64_t file_limit,
                                                    std::uint64_t budget);
  explicit SpoolArea(UniqueFd folder) : folder_(std::move(folder)) {}
  UniqueFd folder_;
  std::atomic<std::uint64_t> budget_{0};  // 0 until the first reservation
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> reserved_{0};
};

class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(SpoolFile&&) noexcept = default;
  SpoolFile& operator=(SpoolFile&&) noexcept = default;

  // All of `bytes` or nothing, in the file before it answers: "spool_failed"
  // (Other) after a failed write, "spool_limit" (FileTooLarge) past the
  // file's limit or the area's budget, or the write's own error.
  BundleResult<std::size_t> write(std::string_view bytes);
  std::uint64_t written() const { return written_; }
  std::uint64_t limit() const { return limit_; }
  bool failed() const { return failed_; }
  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  friend BundleResult<SpoolFile> reserve_spool_file(const std::shared_ptr<SpoolArea>& area, std::uint64_t file_limit,
                                                    std::uint64_t budget);
  friend BundleResult<std::unique_ptr<bundle::ByteStream>> rewind_spool_file(SpoolFile file);
  // Marks the file failed when its write fails.
  BundleStatus write_out(std::string_view bytes);
  UniqueFd fd_;
  std::shared_ptr<SpoolArea> area_;
  bool failed_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t limit_ = 0;
};

// "spool_limit" (InvalidInput) for a budget outside 1..48 MiB,
// "spool_budget_conflict" when it differs from the area's, "spool_count"
// (FileTooLarge) at 128 files, or the creation's OS error.
BundleResult<SpoolFile> reserve_spool_file(const std::shared_ptr<SpoolArea>& area, std::uint64_t file_limit,
                                           std::uint64_t budget);
// The file read from its start, with the area held ("spool_failed" after a
// failed write).
BundleResult<std::unique_ptr<bundle::ByteStream>> rewind_spool_file(SpoolFile file);

// A data entry of a rewound spool file.
BundleResult<DataEntry> make_data_entry(SpoolFile file, DataEntryMetadata metadata, std::string owning_source);

}  // namespace vx::diagnostics::sources
