/*
 * Converts the collector's state records to and from JSON and builds the summary of a failed job.
 * For writing, the record_json overloads call one another from Snapshot downwards, and
 * write_snapshot_json turns the resulting value into text. For reading, field tables bind keys to
 * struct members: object_spec wraps them for the strict job state, archive_record_spec for the
 * looser archive form, and records with both forms share one field list. Enumerations pass through
 * word tables indexed by enumerator value. The specs are function-local statics, built on first
 * use and read-only afterwards.
 */
#include "diagnostics/bundle/records.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/json_writer.h"

namespace vx::diagnostics::bundle {
namespace {

using nlohmann::ordered_json;

// A word's position is its enumerator's value, here and in the tables below: JobPhase::kPublishing
// is 3 and words[3] is "publishing". A new enumerator needs its word at the same position, or
// later values are written and read as the wrong word.
constexpr std::array<std::string_view, 7> kPhaseWords = {"collecting", "packaging", "validating", "publishing",
                                                         "completed",  "cancelled", "failed"};
constexpr std::array<std::string_view, 2> kCompletenessWords = {"complete", "partial"};
// Same order as SourceState, for example kTimeout = 7 and "timeout" at index 7. The whole list
// also appears in the unknown-variant message.
constexpr std::array<std::string_view, 12> kSourceStateWords = {
    "pending", "ok",      "not_applicable", "unsupported", "not_enabled", "not_found",
    "permission_denied", "timeout", "cancelled", "truncated", "read_error", "inconsistent_snapshot"};
constexpr std::array<std::string_view, 10> kFailureCodeWords = {
    "generation_failed", "deadline_exceeded",  "cancelled",   "collector_busy", "archive_busy",
    "permission_denied", "disk_full", "worker_unavailable", "interrupted", "state_write_failed"};
constexpr std::array<std::string_view, 2> kErrorDomainWords = {"posix", "win32"};

template <typename E, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
  // A value beyond the table, such as one cast from a bad integer, gives an empty word instead of
  // an access past the end.
  auto index = static_cast<std::size_t>(value);
  return index < N ? words[index] : std::string_view{};
}

template <typename E, std::size_t N>
std::optional<E> value_of(const std::array<std::string_view, N>& words, std::string_view word) {
  // Exact, case-sensitive comparison; the index of the match is cast back to the enumeration, the
  // reverse of word_of.
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <std::size_t N>
std::vector<std::string_view> word_list(const std::array<std::string_view, N>& words) {
  return std::vector<std::string_view>(words.begin(), words.end());
}

// Enumerations are read from their exact words only (no tagged-object form).
template <typename E, std::size_t N>
auto word_reader(const std::array<std::string_view, N>& words, std::string_view expected) {
  // The table is captured by reference and the expected text as a view, so both must outlive the
  // reader. This holds for the constexpr tables above and for string literals; a local array would
  // dangle once the reader sits in a static spec.
  return [&words, expected](json::JsonReader& r, E& out) {
    // Checking the kind first makes a number or an object fail with the text of this enumeration,
    // before anything is consumed as a string.
    if (r.peek() != json::JsonKind::kString) return r.invalid_type(expected);
    std::string word;
    if (!r.read_string(word)) return false;
    auto value = value_of<E>(words, word);
    if (!value) return r.fail(json::unknown_variant_message(word, word_list(words)));
    // Assigned only after the word was found, so a failed read leaves the caller's value as it
    // was.
    out = *value;
    return true;
  };
}

// Reads the string first and parses it second, so a wrong JSON type and a malformed UUID give
// different messages. The output changes only when both steps succeed.
bool read_uuid_member(json::JsonReader& r, Uuid& out) {
  std::string text;
  if (!r.read_string(text, "a formatted UUID string")) return false;
  auto parsed = parse_uuid(text);
  if (!parsed.ok()) return r.fail("UUID parsing failed: " + parsed.error().message);
  out = parsed.value();
  return true;
}

ordered_json optional_float(const std::optional<double>& value) {
  // JSON has no number for NaN or infinity, so these are written as null, just like an unset
  // value. Writing such a value and reading it back therefore does not restore it.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

template <typename T>
ordered_json optional_record(const std::optional<T>& value) {
  // Keeps the key in the caller's object with the value null. Callers that must leave the key out
  // test the optional themselves instead.
  if (!value) return nullptr;
  return record_json(*value);
}

// The job state's own form: an object only, and a key given twice refuses
// the document whether or not the record defines it.
template <typename Record>
json::RecordSpec<Record> object_spec(std::string_view name, std::vector<json::Field<Record>> fields) {
  // The three values given here are the same as in archive_record_spec; the two assignments that
  // follow are what make the job state's form stricter. Without the first, an array of member
  // values would be accepted as well.
  json::RecordSpec<Record> spec{name, std::move(fields), json::UnknownMembers::kSkip};
  spec.array_form = false;
  spec.refuse_repeated_keys = true;
  return spec;
}

// An enumeration read from its words only (the job state) or also from
// {word: null} (an archive).
template <typename E, std::size_t N>
std::function<bool(json::JsonReader&, E&)> enumeration_reader(const std::array<std::string_view, N>& words,
                                                             std::string_view expected, bool tagged) {
  // The two readers are different lambda types; std::function as the return type lets one run-time
  // flag choose between them.
  if (tagged) return word_or_tag_reader<E>(words);
  return word_reader<E>(words, expected);
}

// One list serves both forms, and the flag changes only how the status is read. The order of the
// fields matters too: the archive's array form takes values by position, so ["a","ok",1] means
// sourceId, status, bytes.
std::vector<json::Field<SourceStatus>> source_status_fields(bool tagged) {
  return {json::required("sourceId", &SourceStatus::source_id),
          json::required("status", &SourceStatus::status,
                         enumeration_reader<SourceState>(kSourceStateWords, "a source state word", tagged)),
          json::required("bytes", &SourceStatus::bytes), json::optional("reason", &SourceStatus::reason)};
}

// Holds no enumeration, so the job state and the archive can use the same list without a flag.
std::vector<json::Field<SessionRef>> session_ref_fields() {
  return {json::required("kind", &SessionRef::kind), json::required("sessionId", &SessionRef::session_id)};
}

// Shared by the job state (false) and the archive (true). As in source_status_fields, the order of
// the entries is the order of values in the archive's array form.
std::vector<json::Field<FailureSummary>> failure_summary_fields(bool tagged) {
  // Built once and captured by value in the errorDomain reader below, because that reader lives on
  // in a static spec after this function has returned.
  auto domain = enumeration_reader<ErrorDomain>(kErrorDomainWords, "an error domain word", tagged);
  return {json::required("jobId", &FailureSummary::job_id, &read_uuid_member),
          json::required("contextId", &FailureSummary::context_id, &read_uuid_member),
          json::required("revision", &FailureSummary::revision),
          json::required("phase", &FailureSummary::phase,
                         enumeration_reader<JobPhase>(kPhaseWords, "a job phase word", tagged)),
          json::optional("lastProgress", &FailureSummary::last_progress),
          json::required("code", &FailureSummary::code,
                         enumeration_reader<FailureCode>(kFailureCodeWords, "a failure code word", tagged)),
          json::optional("observedAtUnixMs", &FailureSummary::observed_at_unix_ms),
          json::optional("errorDomain", &FailureSummary::error_domain,
                         [domain](json::JsonReader& r, std::optional<ErrorDomain>& out) {
                           // The member is an optional but the enumeration reader fills a plain
                           // value, so null is handled here: it clears the member and must still
                           // be consumed from the input.
                           if (r.peek() == json::JsonKind::kNull) {
                             out.reset();
                             return r.read_null();
                           }
                           // Read into a local first, so a failed read does not leave a half-set
                           // optional.
                           ErrorDomain value{};
                           if (!domain(r, value)) return false;
                           out = value;
                           return true;
                         }),
          json::optional("osError", &FailureSummary::os_error)};
}

}  // namespace

// Both "timeout" and {"timeout":null} give index 7 with the source-state words. The words are
// passed as a span, so this one function serves tables of different sizes; word_or_tag_reader
// casts the index to the enumeration.
bool read_word_or_tag(json::JsonReader& r, std::span<const std::string_view> words, std::size_t& index) {
  const json::JsonKind kind = r.peek();
  // Other kinds are refused before begin_variant, so the message names both accepted forms.
  if (kind != json::JsonKind::kString && kind != json::JsonKind::kObject) return r.invalid_type("string or map");
  std::string word;
  bool object_form = false;
  if (!r.begin_variant(word, object_form)) return false;
  auto found = std::find(words.begin(), words.end(), word);
  // The word is judged before the value in the object form, so {"x":5} fails for the unknown word
  // and not for the number.
  if (found == words.end()) {
    return r.fail(json::unknown_variant_message(word, std::vector<std::string_view>(words.begin(), words.end())));
  }
  // Only the object form has a value to read and an object to close, in that order. A bare string
  // is already complete here.
  if (object_form && (!r.read_null("unit") || !r.end_variant())) return false;
  // Set only on full success; on the failing paths above the caller's index is unchanged.
  index = static_cast<std::size_t>(found - words.begin());
  return true;
}

std::string_view job_phase_word(JobPhase phase) { return word_of(kPhaseWords, phase); }
std::string_view completeness_word(Completeness completeness) { return word_of(kCompletenessWords, completeness); }
std::string_view source_state_word(SourceState state) { return word_of(kSourceStateWords, state); }
std::string_view failure_code_word(FailureCode code) { return word_of(kFailureCodeWords, code); }
std::string_view error_domain_word(ErrorDomain domain) { return word_of(kErrorDomainWords, domain); }

vx::Result<SourceState> source_state_from_str(std::string_view text) {
  if (auto state = value_of<SourceState>(kSourceStateWords, text)) return *state;
  // The message lists the words from the table itself, so it follows the table when a state is
  // added.
  return vx::make_error("unknown_variant", json::unknown_variant_message(text, word_list(kSourceStateWords)));
}

// Gives no error text, unlike source_state_from_str; build_failure_summary replaces an empty
// result with a default code.
std::optional<FailureCode> failure_code_from_word(std::string_view word) {
  return value_of<FailureCode>(kFailureCodeWords, word);
}

// ---- Writing ----

ordered_json record_json(const SourceStatus& value) {
  ordered_json out = ordered_json::object();
  out["sourceId"] = value.source_id;
  out["status"] = source_state_word(value.status);
  out["bytes"] = value.bytes;
  // An unset reason leaves the key out instead of writing null.
  if (value.reason) out["reason"] = *value.reason;
  return out;
}

ordered_json record_json(const SessionRef& value) {
  ordered_json out = ordered_json::object();
  out["kind"] = value.kind;
  out["sessionId"] = value.session_id;
  return out;
}

ordered_json record_json(const MissingSource& value) {
  ordered_json out = ordered_json::object();
  out["sourceId"] = value.source_id;
  out["reason"] = value.reason;
  return out;
}

ordered_json record_json(const TaskError& value) {
  ordered_json out = ordered_json::object();
  out["code"] = value.code;
  out["message"] = value.message;
  out["retryable"] = value.retryable;
  return out;
}

ordered_json record_json(const ArchiveResult& value) {
  ordered_json out = ordered_json::object();
  out["jobId"] = value.job_id;
  out["bundleId"] = value.bundle_id;
  // Written from the stored field. Nothing here compares it with the missing list, so whoever
  // fills the record must keep the two in agreement.
  out["completeness"] = completeness_word(value.completeness);
  out["bytes"] = value.bytes;
  out["sessions"] = record_list_json(value.sessions);
  out["missing"] = record_list_json(value.missing);
  out["archiveHandle"] = value.archive_handle;
  out["collectedAt"] = value.collected_at;
  return out;
}

ordered_json record_json(const FailureSummary& value) {
  ordered_json out = ordered_json::object();
  // The ids are binary Uuid values in this record, while the other records hold them as text,
  // hence the formatting.
  out["jobId"] = format_uuid(value.job_id);
  out["contextId"] = format_uuid(value.context_id);
  out["revision"] = value.revision;
  out["phase"] = job_phase_word(value.phase);
  out["lastProgress"] = optional_float(value.last_progress);
  out["code"] = failure_code_word(value.code);
  // Null when unset, whereas the two members below are left out altogether. A reader of the text
  // must allow for both.
  out["observedAtUnixMs"] = value.observed_at_unix_ms ? ordered_json(*value.observed_at_unix_ms) : ordered_json(nullptr);
  if (value.error_domain) out["errorDomain"] = error_domain_word(*value.error_domain);
  if (value.os_error) out["osError"] = *value.os_error;
  return out;
}

ordered_json record_json(const Job& value) {
  ordered_json out = ordered_json::object();
  out["jobId"] = value.job_id;
  out["phase"] = job_phase_word(value.phase);
  // Progress, result and error keep their keys for a job that has none of them yet, with the value
  // null.
  out["progress"] = optional_float(value.progress);
  out["sources"] = record_list_json(value.sources);
  out["result"] = optional_record(value.result);
  out["error"] = optional_record(value.error);
  return out;
}

ordered_json record_json(const Completion& value) {
  ordered_json out = ordered_json::object();
  out["jobId"] = value.job_id;
  out["bundleId"] = value.bundle_id;
  return out;
}

ordered_json record_json(const Snapshot& value) {
  ordered_json out = ordered_json::object();
  out["contextId"] = value.context_id;
  out["revision"] = value.revision;
  out["job"] = optional_record(value.job);
  out["completion"] = optional_record(value.completion);
  out["lastValidArchive"] = optional_record(value.last_valid_archive);
  // Unlike the three members above, an absent failure has no key at all, so a snapshot without one
  // ends at lastValidArchive.
  if (value.last_failure) out["lastFailure"] = record_json(*value.last_failure);
  return out;
}

std::string write_snapshot_json(const Snapshot& snapshot) { return json::compact_json(record_json(snapshot)); }

// ---- Reading ----

const json::RecordSpec<SourceStatus>& json_record_spec(json::JsonTag<SourceStatus>) {
  // Initialised once, on the first call, which C++ makes thread-safe. The returned reference stays
  // valid until the program ends, which matters for readers such as record_list_reader that keep a
  // reference to a spec. The flag false selects enumerations as words only.
  static const auto spec = object_spec<SourceStatus>("SourceStatus", source_status_fields(false));
  return spec;
}

const json::RecordSpec<SessionRef>& json_record_spec(json::JsonTag<SessionRef>) {
  static const auto spec = object_spec<SessionRef>("SessionRef", session_ref_fields());
  return spec;
}

const json::RecordSpec<SourceStatus>& archive_source_status_spec() {
  // The flag true also admits {"ok":null} for the status, and archive_record_spec leaves the array
  // form open and does not turn on the refusal of repeated keys.
  static const auto spec = archive_record_spec<SourceStatus>("SourceStatus", source_status_fields(true));
  return spec;
}

const json::RecordSpec<SessionRef>& archive_session_ref_spec() {
  static const auto spec = archive_record_spec<SessionRef>("SessionRef", session_ref_fields());
  return spec;
}

const json::RecordSpec<FailureSummary>& archive_failure_summary_spec() {
  // Here the flag covers three enumerations at once: phase, code and errorDomain.
  static const auto spec = archive_record_spec<FailureSummary>("FailureSummary", failure_summary_fields(true));
  return spec;
}

bool read_source_state_value(json::JsonReader& reader, SourceState& out) {
  // The reader made here is a temporary, used at once; it refers to the static table, and the out
  // value is set only on success.
  return word_or_tag_reader<SourceState>(kSourceStateWords)(reader, out);
}

const json::RecordSpec<MissingSource>& json_record_spec(json::JsonTag<MissingSource>) {
  static const auto spec = object_spec<MissingSource>(
      "MissingSource",
      {json::required("sourceId", &MissingSource::source_id), json::required("reason", &MissingSource::reason)});
  return spec;
}

const json::RecordSpec<TaskError>& json_record_spec(json::JsonTag<TaskError>) {
  static const auto spec = object_spec<TaskError>(
      "TaskError", {json::required("code", &TaskError::code), json::required("message", &TaskError::message),
                    json::required("retryable", &TaskError::retryable)});
  return spec;
}

const json::RecordSpec<ArchiveResult>& json_record_spec(json::JsonTag<ArchiveResult>) {
  // Completeness is read as a word only, since this record has just the job state's form in this
  // code. The value is taken as written and is not checked against the missing list here.
  static const auto spec = object_spec<ArchiveResult>(
      "ArchiveResult",
      {json::required("jobId", &ArchiveResult::job_id), json::required("bundleId", &ArchiveResult::bundle_id),
       json::required("completeness", &ArchiveResult::completeness,
                      word_reader<Completeness>(kCompletenessWords, "a completeness word")),
       json::required("bytes", &ArchiveResult::bytes), json::required("sessions", &ArchiveResult::sessions),
       json::required("missing", &ArchiveResult::missing),
       json::required("archiveHandle", &ArchiveResult::archive_handle),
       // Absent reads as 0 (which the archive-result check refuses); null is a type error.
       json::defaulted("collectedAt", &ArchiveResult::collected_at)});
  return spec;
}

const json::RecordSpec<FailureSummary>& json_record_spec(json::JsonTag<FailureSummary>) {
  static const auto spec = object_spec<FailureSummary>("FailureSummary", failure_summary_fields(false));
  return spec;
}

const json::RecordSpec<Job>& json_record_spec(json::JsonTag<Job>) {
  // The phase and the sources must be present, while progress, result and error may be missing.
  // Whether they fit the phase, such as a result on a completed job, is not checked by this table.
  static const auto spec = object_spec<Job>(
      "Job", {json::required("jobId", &Job::job_id),
              json::required("phase", &Job::phase, word_reader<JobPhase>(kPhaseWords, "a job phase word")),
              json::optional("progress", &Job::progress), json::required("sources", &Job::sources),
              json::optional("result", &Job::result), json::optional("error", &Job::error)});
  return spec;
}

const json::RecordSpec<Completion>& json_record_spec(json::JsonTag<Completion>) {
  static const auto spec = object_spec<Completion>(
      "Completion", {json::required("jobId", &Completion::job_id), json::required("bundleId", &Completion::bundle_id)});
  return spec;
}

const json::RecordSpec<Snapshot>& json_record_spec(json::JsonTag<Snapshot>) {
  // Only contextId and revision are required, so {"contextId":"c","revision":0} is enough for a
  // snapshot with no job. The table compares neither the revision with kMaxRevision nor the
  // context id with the UUID form.
  static const auto spec = object_spec<Snapshot>(
      "Snapshot", {json::required("contextId", &Snapshot::context_id), json::required("revision", &Snapshot::revision),
                   json::optional("job", &Snapshot::job), json::optional("completion", &Snapshot::completion),
                   json::optional("lastValidArchive", &Snapshot::last_valid_archive),
                   json::optional("lastFailure", &Snapshot::last_failure)});
  return spec;
}

vx::Result<Snapshot> read_snapshot_json(std::string_view text) {
  // The empty JsonTag value carries no data; its type alone picks the Snapshot overload.
  return json::read_record(text, json_record_spec(json::JsonTag<Snapshot>{}));
}

// ---- Failure summaries ----

WallClock system_wall_clock() {
  // Returns a function, not a time: the clock is read at each call of the result. A test can pass
  // its own function in its place.
  return [] { return std::chrono::system_clock::now(); };
}

// Copies the job's position at the moment of failure into a fixed-size record with binary ids.
// Doubtful input is handled by kind: a bad id gives no summary, bad progress or a clock before
// 1970 leaves its member unset, and an unknown code becomes a general one.
std::optional<FailureSummary> build_failure_summary(std::string_view context_id, std::uint64_t revision, const Job& job,
                                                    std::string_view code_word, std::optional<std::int64_t> os_error,
                                                    const WallClock& wall_clock) {
  auto job_uuid = parse_uuid(job.job_id);
  auto context_uuid = parse_uuid(context_id);
  // Comes before the values are taken, because a Result without a value must not be unwrapped, and
  // before the clock is called.
  if (!job_uuid.ok() || !context_uuid.ok()) return std::nullopt;
  FailureSummary summary;
  summary.job_id = job_uuid.value();
  summary.context_id = context_uuid.value();
  summary.revision = revision;
  summary.phase = job.phase;
  // Both ends count as valid: 0.0 and 1.0 are kept, while 1.5, -0.1 and NaN leave last_progress
  // unset, which is written as null.
  if (job.progress && std::isfinite(*job.progress) && *job.progress >= 0.0 && *job.progress <= 1.0) {
    summary.last_progress = job.progress;
  }
  // Code words in TaskError are free text, so one outside the table can arrive here: "other" is
  // recorded as kGenerationFailed and the original word is not kept.
  summary.code = failure_code_from_word(code_word).value_or(FailureCode::kGenerationFailed);
  // The two members are set together, which keeps the rule that a domain is present exactly when
  // an error number is.
  if (os_error) {
    summary.os_error = os_error;
    summary.error_domain = ErrorDomain::kPosix;
  }
  // An empty std::function throws when called, so a caller that passes none gets the system clock.
  const auto now = (wall_clock ? wall_clock : system_wall_clock())();
  const auto since_epoch = now.time_since_epoch();
  // A time before 1970 has a negative count, and the cast to unsigned would turn -1 ms into
  // 18446744073709551615. The member stays unset instead.
  if (since_epoch >= std::chrono::system_clock::duration::zero()) {
    // duration_cast cuts off the fraction: 1.9996 s after the epoch is stored as 1999 ms.
    summary.observed_at_unix_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  }
  return summary;
}

}  // namespace vx::diagnostics::bundle
