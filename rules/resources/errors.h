#pragma once
// The error record of the rule-set operations and its JSON reply form.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "rule_sets/rule_set.h"

namespace vx::rules {

using Json = nlohmann::ordered_json;

struct RuleResourceError {
  std::optional<std::string> message;
  std::string_view code;
  std::optional<std::int32_t> os_error;
  std::optional<std::string_view> io_kind;
  std::string_view kind;
  std::optional<std::uint16_t> status_code;

  static RuleResourceError invalid_argument() { return {std::nullopt, "INVALID_ARGUMENT", {}, {}, "invalid_argument", {}}; }
  static RuleResourceError cancelled() { return {std::nullopt, "CANCELLED", {}, {}, "cancelled", {}}; }
  static RuleResourceError timeout() { return {std::nullopt, "TIMEOUT", {}, {}, "timeout", {}}; }
  static RuleResourceError network_failed(std::optional<std::uint16_t> status = std::nullopt) {
    return {std::nullopt, "NETWORK_FAILED", {}, {}, "network_failed", status};
  }
  // "INVALID_CONTENT" with one of its kind words.
  static RuleResourceError invalid_content(std::string_view kind) {
    return {std::nullopt, "INVALID_CONTENT", {}, {}, kind, {}};
  }
  static RuleResourceError key_unavailable() {
    return {std::nullopt, "NRMF_KEY_UNAVAILABLE", {}, {}, "key_unavailable", {}};
  }
  // A failed content check: the reader's kind, and for some kinds a
  // keyword-only message made from the content.
  static RuleResourceError from_rule_set_failure(const RuleSetFailure& failure, std::string_view content);

  bool operator==(const RuleResourceError&) const = default;
};

template <typename T>
using RuleResult = Result<T, RuleResourceError>;
using RuleStatus = Result<void, RuleResourceError>;

// "IO_FAILED" for an I/O error: its kind word, and the system's error
// number when the error came from the system.
RuleResourceError io_error_kind_code(const Error& error);
RuleResourceError io_error_from_errno(int error_number);

// An operation that failed by a fault rather than an error value (a thread
// that could not start, memory exhausted): "IO_FAILED", with the system's
// error number when the fault carries one, else the kind "other".
RuleResourceError fault_error(std::exception_ptr fault);

// The fixed prefix of the "error" member and the name of the message member
// inside "details".
inline constexpr std::string_view kErrorPrefix = "rule resource error: ";
inline constexpr std::string_view kDetailsMessageMember = "message";
// The domain of "errorCode" numbers: POSIX errno values on this platform.
inline constexpr std::string_view kErrorDomain = "posix";

using MonotonicInstant = std::chrono::steady_clock::time_point;

std::uint64_t elapsed_ms_since(MonotonicInstant start);

Json build_error_details(std::string_view request_id, std::string_view phase, MonotonicInstant start,
                         const RuleResourceError& error);

// {"ok":true,"value":...} or {"ok":false,"error":...}, then "probes" with
// the probe records when there are any.
Json build_operation_outcome(bool succeeded, Json value, const std::vector<Json>& probes);

}  // namespace vx::rules
