/*
 * Turns failures into RuleResourceError records and those records into reply JSON. An errno value,
 * an I/O Error, a failed content check and a caught exception each have a converter here;
 * build_error_details then adds the request, phase and elapsed time, and build_operation_outcome
 * wraps a value or error for the caller. The record's code and kind words are views, so they must
 * point at text that outlives it.
 */
#include "rules/resources/errors.h"

#include <cerrno>

#include "common/os_error.h"
#include "net/egress/io_error.h"

namespace vx::rules {
namespace {

std::string_view io_kind_word_of_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return "not_found";
    case EACCES:
    case EPERM: return "permission_denied";
    case EEXIST: return "already_exists";
    case EAGAIN: return "would_block";
    case EINVAL: return "invalid_input";
    case ETIMEDOUT: return "timed_out";
    case ENOSPC:
    case EDQUOT: return "storage_full";
    case EINTR: return "interrupted";
    default: return "other";
  }
}

// Kind names of I/O errors raised by this system itself (no system number).
std::string_view io_kind_word_of_code(std::string_view code) {
  for (std::string_view word : {"not_found", "permission_denied", "already_exists", "would_block", "invalid_input",
                                "invalid_data", "timed_out", "write_zero", "storage_full", "interrupted",
                                "unexpected_eof"}) {
    // Returns the listed literal and not `code`, which may be a view into an Error that is gone
    // before the record is used.
    if (code == word) return word;
  }
  return "other";
}

}  // namespace

RuleResourceError RuleResourceError::from_rule_set_failure(const RuleSetFailure& failure, std::string_view content) {
  // A failure without a kind counts as a syntax failure.
  const RuleSetFailureKind kind = failure.kind.value_or(RuleSetFailureKind::kSyntax);
  RuleResourceError error = kind == RuleSetFailureKind::kUnsupported
                                ? RuleResourceError{std::nullopt, "UNSUPPORTED_FORMAT", {}, {}, "unsupported", {}}
                                : invalid_content(rule_set_failure_kind_word(kind));
  // Only these three kinds get a message made from the content. The others leave it unset, and
  // their reply has no "details" member.
  if (kind == RuleSetFailureKind::kUnsupported || kind == RuleSetFailureKind::kSyntax ||
      kind == RuleSetFailureKind::kEmpty) {
    error.message = parse_rule_set_text(content);
  }
  return error;
}

RuleResourceError io_error_from_errno(int error_number) {
  return {std::nullopt, "IO_FAILED", error_number, io_kind_word_of_errno(error_number), "io_failed", {}};
}

RuleResourceError io_error_kind_code(const Error& error) {
  // The system's number wins when there is one: EACCES gives "permission_denied" with the number
  // kept in os_error. Otherwise the word comes from the error's code and os_error stays unset.
  if (auto number = egress::os_error_code_of(error)) return io_error_from_errno(*number);
  return {std::nullopt, "IO_FAILED", std::nullopt, io_kind_word_of_code(error.code), "io_failed", {}};
}

RuleResourceError fault_error(std::exception_ptr fault) {
  if (auto number = os_error_number_of(fault)) return io_error_from_errno(*number);
  return {std::nullopt, "IO_FAILED", std::nullopt, "other", "io_failed", {}};
}

std::uint64_t elapsed_ms_since(MonotonicInstant start) {
  const auto now = std::chrono::steady_clock::now();
  // A start still in the future would give a negative duration, which the unsigned cast would turn
  // into a huge number.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

Json build_error_details(std::string_view request_id, std::string_view phase, MonotonicInstant start,
                         const RuleResourceError& error) {
  // Json is an ordered type, so members appear in the reply in the order they are assigned here.
  // Optional ones are left out when unset, not written as null.
  Json details = Json::object();
  details["error"] = std::string(kErrorPrefix) + std::string(error.kind);
  details["code"] = error.code;
  details["requestId"] = request_id;
  details["phase"] = phase;
  details["reason"] = error.kind;
  details["errorKind"] = error.kind;
  details["elapsedMs"] = elapsed_ms_since(start);
  if (error.message) {
    Json inner = Json::object();
    inner[std::string(kDetailsMessageMember)] = *error.message;
    details["details"] = std::move(inner);
  }
  if (error.io_kind) details["ioKind"] = *error.io_kind;
  if (error.os_error) {
    details["errorCode"] = *error.os_error;
    details["errorDomain"] = kErrorDomain;
  }
  if (error.status_code) details["statusCode"] = *error.status_code;
  return details;
}

Json build_operation_outcome(bool succeeded, Json value, const std::vector<Json>& probes) {
  Json outcome = Json::object();
  outcome["ok"] = succeeded;
  outcome[succeeded ? "value" : "error"] = std::move(value);
  if (!probes.empty()) outcome["probes"] = probes;
  return outcome;
}

}  // namespace vx::rules
