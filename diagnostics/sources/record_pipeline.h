#pragma once
// The record pipeline of one archive entry: each line of a text source
// becomes one JSON record, passes the privacy filter and is written as one
// compact JSON line into the entry's spool file, while the entry's counters
// are kept. Records sources hold a JSON value per line; session logs (legacy
// text) hold segment headers, structured JSON lines and "timestamp LEVEL
// key=value ..." lines, and keep the line itself as "raw" with secret values
// masked.
//
// Runs on the collection's thread; one context per entry.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "diagnostics/sources/collection_model.h"
#include "diagnostics/sources/flow_coverage.h"
#include "diagnostics/sources/privacy_filter.h"

namespace vx::diagnostics::sources {

struct RecordContext {
  // What the pipeline changes.
  bool output_limit = false;             // the spool refused a record for lack of room
  std::uint64_t records_written = 0;
  std::uint64_t dropped_after_limit = 0;  // lines only counted once the output limit was met
  std::uint64_t invalid_records = 0;
  bool privacy_altered = false;
  bool session_limit = false;
  FilterStats stats;
  std::set<std::string> new_runtime_ids;
  std::optional<FlowCoverage> flow;  // kind 2 only

  // What it reads.
  FilterSalt salt{};
  SourcePolicyKind kind = SourcePolicyKind::kRecords;
  std::shared_ptr<const FieldPolicy> record_policy;  // kinds 0 to 2
  SpoolFile spool;                                   // the entry's data; its bytes written are the entry's size
  std::set<std::string> known_runtime_ids;
  std::uint64_t runtime_session_slots = 0;
};

// Takes exactly one line with its line feed; always takes all of it, so the
// only results are the line's length or the spool's failure (other than
// lack of room), which ends the collection step.
BundleResult<std::size_t> record_pipeline_write(RecordContext& context, std::string_view line);

// Appends "raw" (the line without its line feed, decoded as UTF-8 with
// U+FFFD for bad bytes, secret values masked) and, when a carriage return
// ended the line, "rawTruncated": true.
void redact_raw_line(Json& record, std::string_view line);
// The masking alone: every key word ("password", "token", "authorization",
// ...) standing alone and followed by ":" or "=" and a value keeps the key
// and "=[redacted]" in place of the separator and the whole value (a quoted
// value up to its closing quote, escapes honoured; any other to the end of
// the line).
std::string mask_raw_secrets(std::string_view text);

// The first of "runtimeSessionId" and "sessionId" that the policy declares
// as a UUID and that the filtered record holds as text.
std::optional<std::string> runtime_session_id_of(const Json& record, const FieldPolicy& policy);

// The legacy-text record of one line (without filtering), or nothing when
// the line is not valid in that format; `extra` is 1 for a legacy line or a
// structured line with "msg" or "message".
struct LegacyRecord {
  Json record;
  std::uint64_t extra = 0;
};
std::optional<LegacyRecord> read_legacy_text_line(std::string_view line);

}  // namespace vx::diagnostics::sources
