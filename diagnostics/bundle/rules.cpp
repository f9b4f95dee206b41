/*
 * Decides which reason words, source ids, handle texts and session references are acceptable, and
 * turns source states and errors into the records that carry them. Two constant word tables
 * without overlap drive the reason checks: a source reason must be in the first, a collection
 * reason may be in either. The list checks apply the single-item rules to each element and report
 * only that something is wrong, not which element. The derived missing-source list is not filtered
 * by these rules, so it has to be checked separately. Nothing is kept between calls, so their
 * order is free.
 */
#include "diagnostics/bundle/rules.h"

#include <algorithm>
#include <array>

namespace vx::diagnostics::bundle {
namespace {

// The size is spelled out, so it must change together with the words. Removing a word but not
// lowering the size would leave an empty view at the end, and the empty word would then count as a
// reason.
constexpr std::array<std::string_view, 10> kSourceReasons = {
    "not_applicable", "unsupported", "not_enabled", "not_found",  "permission_denied",
    "timeout",        "cancelled",   "truncated",   "read_error", "inconsistent_snapshot"};

constexpr std::array<std::string_view, 15> kCollectionOnlyReasons = {
    "byte_limit",     "entry_limit",    "file_changed",     "filter_limit",       "output_limit",
    "source_limit",   "flush_timeout",  "not_collected",    "partial_record",     "invalid_record",
    "oversized_record", "privacy_filtered", "collector_panicked", "writer_unavailable", "collector_unavailable"};

// Plain range tests do not depend on the locale, and bytes outside ASCII fail them whether char is
// signed or not.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

bool is_source_reason(std::string_view word) { return contains(kSourceReasons, word); }

bool is_collection_reason(std::string_view word) {
  return is_source_reason(word) || contains(kCollectionOnlyReasons, word);
}

bool is_valid_source_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// An empty text has no offending character and yields false, so a caller that needs a non-empty
// handle must test for that itself.
bool find_invalid_handle_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return !(is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'); });
}

bool has_invalid_session_ref(const std::vector<SessionRef>& sessions) {
  return std::any_of(sessions.begin(), sessions.end(), [](const SessionRef& s) {
    const bool kind_ok = s.kind == "app" || s.kind == "process" || s.kind == "runtime";
    return !kind_ok || !is_hyphenated_uuid(s.session_id);
  });
}

bool has_invalid_missing_source(const std::vector<MissingSource>& missing) {
  return std::any_of(missing.begin(), missing.end(), [](const MissingSource& m) {
    return !is_valid_source_id(m.source_id) || !is_source_reason(m.reason);
  });
}

std::vector<MissingSource> missing_sources_from_statuses(const std::vector<SourceStatus>& statuses) {
  std::vector<MissingSource> missing;
  for (const auto& status : statuses) {
    if (status.status == SourceState::kOk || status.status == SourceState::kNotApplicable) continue;
    // The reason is the word for the state; the status's own, finer reason is dropped. A truncated
    // source with the reason "byte_limit" is listed as "truncated".
    missing.push_back(MissingSource{status.source_id, std::string(source_state_word(status.status))});
  }
  return missing;
}

SourceErrorState source_state_for_error(const BundleError& error) {
  SourceErrorState out;
  switch (error.category) {
    case ErrorCategory::kNotFound: out.state = SourceState::kNotFound; break;
    case ErrorCategory::kPermissionDenied: out.state = SourceState::kPermissionDenied; break;
    case ErrorCategory::kInvalidInput:
    case ErrorCategory::kInvalidData: out.state = SourceState::kInconsistentSnapshot; break;
    case ErrorCategory::kTimedOut: out.state = SourceState::kTimeout; break;
    case ErrorCategory::kUnsupported: out.state = SourceState::kUnsupported; break;
    default: out.state = SourceState::kReadError; break;
  }
  out.os_error = error.os_error;
  return out;
}

std::variant<RegisteredSnapshot, SnapshotLookupFailure> lookup_registered_snapshot(const SnapshotRegistry& registry,
                                                                                   std::string_view name,
                                                                                   std::string_view content) {
  // The map's transparent comparator allows a lookup by string_view without building a temporary
  // string.
  auto it = registry.find(name);
  if (it == registry.end()) return SnapshotLookupFailure::kNotRegistered;
  // The registered size is inclusive: with 4 registered, "abcd" is accepted and "abcde" is
  // refused.
  if (it->second < content.size()) return SnapshotLookupFailure::kLargerThanRegistered;
  return RegisteredSnapshot{std::string(content), std::string(name)};
}

}  // namespace vx::diagnostics::bundle
