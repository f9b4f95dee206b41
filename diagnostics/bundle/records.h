#pragma once
// The collector's whole state, the `Snapshot`, and the records nested in it,
// with their JSON forms. The forms are an interface: "task-state.json", the
// local-diagnostics snapshot answer and the archive's collector entries all
// carry them, so key names, key order, absent and null members and the
// enumeration words are fixed.
//
// Writing is compact, members in declaration order; `record_json` gives the
// value so other documents (the snapshot answer, the manifest) can nest it.
// Reading (`json_record_spec`, found by argument-dependent lookup) is the job
// state's form, wherever it is read (task-state.json, answers): an object,
// members in any order, unknown keys skipped, a key given twice refused
// whether or not the record defines it, enumerations as their words only.
// The archive's read-back reads `SourceStatus`, `SessionRef` and
// `FailureSummary` with their archive tables (`archive_source_status_spec`,
// ...), which also take an array of the member values in order and
// enumerations as an object whose only member is the word with the value
// null.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/result.h"
#include "common/uuid.h"

namespace vx::diagnostics::bundle {

// The largest revision, 2^53 - 1; a change beyond it is refused.
inline constexpr std::uint64_t kMaxRevision = 9007199254740991ull;

enum class JobPhase : std::uint8_t { kCollecting, kPackaging, kValidating, kPublishing, kCompleted, kCancelled, kFailed };
enum class Completeness : std::uint8_t { kComplete, kPartial };
enum class SourceState : std::uint8_t {
  kPending,
  kOk,
  kNotApplicable,
  kUnsupported,
  kNotEnabled,
  kNotFound,
  kPermissionDenied,
  kTimeout,
  kCancelled,
  kTruncated,
  kReadError,
  kInconsistentSnapshot,
};
enum class FailureCode : std::uint8_t {
  kGenerationFailed,
  kDeadlineExceeded,
  kCancelled,
  kCollectorBusy,
  kArchiveBusy,
  kPermissionDenied,
  kDiskFull,
  kWorkerUnavailable,
  kInterrupted,
  kStateWriteFailed,
};
enum class ErrorDomain : std::uint8_t { kPosix, kWin32 };

std::string_view job_phase_word(JobPhase phase);
std::string_view completeness_word(Completeness completeness);
std::string_view source_state_word(SourceState state);
std::string_view failure_code_word(FailureCode code);
std::string_view error_domain_word(ErrorDomain domain);
// A job is finished from completed on.
inline bool is_finished(JobPhase phase) { return phase >= JobPhase::kCompleted; }

// One of the twelve exact words; any other text fails with "unknown variant
// `x`, expected one of `pending`, ... `inconsistent_snapshot`".
vx::Result<SourceState> source_state_from_str(std::string_view text);
std::optional<FailureCode> failure_code_from_word(std::string_view word);

struct SourceStatus {
  std::string source_id;
  SourceState status = SourceState::kPending;
  std::uint64_t bytes = 0;
  std::optional<std::string> reason;
  bool operator==(const SourceStatus&) const = default;
};

struct SessionRef {
  std::string kind;        // "app", "process" or "runtime"
  std::string session_id;  // hyphenated UUID
  bool operator==(const SessionRef&) const = default;
};

struct MissingSource {
  std::string source_id;
  std::string reason;  // a source-state reason word
  bool operator==(const MissingSource&) const = default;
};

struct TaskError {
  std::string code;
  std::string message;  // the system writes the code word here too
  bool retryable = true;
  bool operator==(const TaskError&) const = default;
};

struct ArchiveResult {
  std::string job_id;
  std::string bundle_id;
  Completeness completeness = Completeness::kComplete;
  std::uint64_t bytes = 0;  // size of the archive file
  std::vector<SessionRef> sessions;
  std::vector<MissingSource> missing;
  std::string archive_handle;  // "latest:" + bundle id
  std::uint64_t collected_at = 0;  // Unix ms of packaging; absent on read gives 0
  bool operator==(const ArchiveResult&) const = default;
};

struct FailureSummary {
  Uuid job_id{};
  Uuid context_id{};
  std::uint64_t revision = 0;
  JobPhase phase = JobPhase::kCollecting;
  std::optional<double> last_progress;
  FailureCode code = FailureCode::kGenerationFailed;
  std::optional<std::uint64_t> observed_at_unix_ms;
  std::optional<ErrorDomain> error_domain;  // present exactly when os_error is
  std::optional<std::int64_t> os_error;
  bool operator==(const FailureSummary&) const = default;
};

struct Job {
  std::string job_id;
  JobPhase phase = JobPhase::kCollecting;
  std::optional<double> progress;
  std::vector<SourceStatus> sources;
  std::optional<ArchiveResult> result;
  std::optional<TaskError> error;
  bool operator==(const Job&) const = default;
};

struct Completion {
  std::string job_id;
  std::string bundle_id;
  bool operator==(const Completion&) const = default;
};

struct Snapshot {
  std::string context_id;
  std::uint64_t revision = 0;
  std::optional<Job> job;
  std::optional<Completion> completion;
  std::optional<ArchiveResult> last_valid_archive;
  std::optional<FailureSummary> last_failure;
  bool operator==(const Snapshot&) const = default;
};

// ---- JSON writing ----
nlohmann::ordered_json record_json(const SourceStatus& value);
nlohmann::ordered_json record_json(const SessionRef& value);
nlohmann::ordered_json record_json(const MissingSource& value);
nlohmann::ordered_json record_json(const TaskError& value);
nlohmann::ordered_json record_json(const ArchiveResult& value);
nlohmann::ordered_json record_json(const FailureSummary& value);
nlohmann::ordered_json record_json(const Job& value);
nlohmann::ordered_json record_json(const Completion& value);
nlohmann::ordered_json record_json(const Snapshot& value);
template <typename T>
nlohmann::ordered_json record_list_json(const std::vector<T>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& value : values) out.push_back(record_json(value));
  return out;
}

// Compact text (common/json_writer.h): only '"', '\' and control characters
// are escaped, everything else (non-ASCII included) is written as it is.
std::string write_snapshot_json(const Snapshot& snapshot);

// ---- JSON reading ----
const json::RecordSpec<SourceStatus>& json_record_spec(json::JsonTag<SourceStatus>);
const json::RecordSpec<SessionRef>& json_record_spec(json::JsonTag<SessionRef>);
const json::RecordSpec<MissingSource>& json_record_spec(json::JsonTag<MissingSource>);
const json::RecordSpec<TaskError>& json_record_spec(json::JsonTag<TaskError>);
const json::RecordSpec<ArchiveResult>& json_record_spec(json::JsonTag<ArchiveResult>);
const json::RecordSpec<FailureSummary>& json_record_spec(json::JsonTag<FailureSummary>);
const json::RecordSpec<Job>& json_record_spec(json::JsonTag<Job>);
const json::RecordSpec<Completion>& json_record_spec(json::JsonTag<Completion>);
const json::RecordSpec<Snapshot>& json_record_spec(json::JsonTag<Snapshot>);

// An enumeration word of an archive record: the word itself, or an object
// whose only member is the word with the value null; `index` is its place in
// `words`. Another word is an unknown variant listing `words`.
bool read_word_or_tag(json::JsonReader& reader, std::span<const std::string_view> words, std::size_t& index);
// The same as a field reader of a record table, for an enumeration E whose
// values are the positions of `words`.
template <typename E, std::size_t N>
auto word_or_tag_reader(const std::array<std::string_view, N>& words) {
  return [&words](json::JsonReader& r, E& out) {
    std::size_t index = 0;
    if (!read_word_or_tag(r, words, index)) return false;
    out = static_cast<E>(index);
    return true;
  };
}
// A record table of the archive records: objects and the array form,
// unknown members skipped.
template <typename Record>
json::RecordSpec<Record> archive_record_spec(std::string_view name, std::vector<json::Field<Record>> fields) {
  return json::RecordSpec<Record>{name, std::move(fields), json::UnknownMembers::kSkip};
}

// A `SourceState` as the archive records carry it: its word, or an object
// whose only member is the word with the value null.
bool read_source_state_value(json::JsonReader& reader, SourceState& out);
// The archive forms of the records the manifest, "collection/status.json" and
// "summary.json" carry.
const json::RecordSpec<SourceStatus>& archive_source_status_spec();
const json::RecordSpec<SessionRef>& archive_session_ref_spec();
const json::RecordSpec<FailureSummary>& archive_failure_summary_spec();
// A list of records read with `spec` (the field reader of a list member).
template <typename Record>
auto record_list_reader(const json::RecordSpec<Record>& spec) {
  return [&spec](json::JsonReader& r, std::vector<Record>& out) {
    if (!r.begin_array("a sequence")) return false;
    out.clear();
    for (std::size_t i = 0; r.next_element(); ++i) {
      r.enter_element(i);
      Record value{};
      const bool ok = json::read_record(r, spec, value);
      r.leave();
      if (!ok) return false;
      out.push_back(std::move(value));
    }
    return !r.failed();
  };
}

// One whole document in the `Snapshot` form; only white space around it.
vx::Result<Snapshot> read_snapshot_json(std::string_view text);

// ---- Failure summaries ----
// Wall-clock time; the default reads the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock system_wall_clock();

// The last failure of `job`: none when the job id or the context id is not a
// UUID. An unknown code word gives "generation_failed"; an errno gives
// errorDomain "posix".
std::optional<FailureSummary> build_failure_summary(std::string_view context_id, std::uint64_t revision, const Job& job,
                                                    std::string_view code_word, std::optional<std::int64_t> os_error,
                                                    const WallClock& wall_clock);

}  // namespace vx::diagnostics::bundle
