#pragma once
// The vocabulary of collection outcomes and the identifier rules that the
// input, result and state checks share: reason words, source ids, handle
// texts, session references, the missing-source list derived from source
// states, and the lookup of registered snapshot producers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/uuid.h"
#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/records.h"

namespace vx::diagnostics::bundle {

// The ten source-state reasons: the state words other than pending and ok.
bool is_source_reason(std::string_view word);
// The 25 collection reasons: the source-state reasons and fifteen more.
bool is_collection_reason(std::string_view word);

// 1 to 64 characters of A-Z a-z 0-9 '-' '.' '_'.
bool is_valid_source_id(std::string_view id);
// True when a character breaks the handle text rule (A-Z a-z 0-9 '-' '.' ':' '_').
bool find_invalid_handle_char(std::string_view text);
// True when an element has a kind other than "app", "process", "runtime" or
// a session id that is not a hyphenated UUID.
bool has_invalid_session_ref(const std::vector<SessionRef>& sessions);
// True when an element has an invalid source id or a reason that is not a
// source-state reason.
bool has_invalid_missing_source(const std::vector<MissingSource>& missing);

// Every status other than ok and not_applicable, with its state word as the
// reason (a pending source yields "pending", which the missing-source rule
// then refuses).
std::vector<MissingSource> missing_sources_from_statuses(const std::vector<SourceStatus>& statuses);

struct SourceErrorState {
  SourceState state = SourceState::kReadError;
  std::optional<std::int64_t> os_error;
};
// NotFound -> not_found, PermissionDenied -> permission_denied, InvalidInput
// and InvalidData -> inconsistent_snapshot, TimedOut -> timeout, Unsupported ->
// unsupported, anything else -> read_error; the errno travels along.
SourceErrorState source_state_for_error(const BundleError& error);

// Snapshot producers registered for a collection: name -> largest content.
using SnapshotRegistry = std::map<std::string, std::uint64_t, std::less<>>;
enum class SnapshotLookupFailure { kNotRegistered, kLargerThanRegistered };
struct RegisteredSnapshot {
  std::string content;
  std::string name;
};
std::variant<RegisteredSnapshot, SnapshotLookupFailure> lookup_registered_snapshot(const SnapshotRegistry& registry,
                                                                                   std::string_view name,
                                                                                   std::string_view content);

// The 36-character lower-case text of a 16-byte UUID.
inline std::string uuid_to_hyphenated_string(const Uuid& uuid) { return format_uuid(uuid); }

}  // namespace vx::diagnostics::bundle
