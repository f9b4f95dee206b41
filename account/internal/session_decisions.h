#pragma once
// The authentication-error classification and the session-restore decision
// behind "classifyAuthError" and "decideRestoreSession" (rules:
// account/README.md).

#include <optional>
#include <string>
#include <string_view>

#include "account/internal/account_state.h"
#include "common/result.h"

namespace vx::account {

enum class AuthErrorKind { kNone, kAuth, kOther };
std::string_view auth_error_kind_word(AuthErrorKind kind);  // "none", "auth", "other"

struct AuthErrorInput {
  bool business_error = false;
  std::string message;
  std::optional<double> status_code;  // null: none
};

struct RestoreDecisionInput {
  bool has_token = false;
  bool has_cached_user = false;
  bool migration_login_required = false;
  AuthErrorKind auth_error_kind = AuthErrorKind::kNone;
  bool credential_available = false;
  bool allow_trial_login = false;
  bool allow_trial_after_credential_failure = false;
  bool credential_login_failed = false;
};

struct RestoreDecision {
  std::string_view status;  // "ok", "user-info-refresh-failed", "migration-login-required", "auth-invalid"
  std::string_view source;  // "token", "main"
  std::string_view reason;  // the same words: why this action
  std::string_view action;  // the next step
  std::string_view result;  // the step the action leads to ("finish": none)
  bool operator==(const RestoreDecision&) const = default;
};

// True when "http", white space, then the three bytes of `code` stand in
// `text` (byte positions; U+0085 is not white space here).
bool mentions_http_status(std::string_view text, std::string_view code);

AuthErrorKind classify_auth_error(const AuthErrorInput& input);
RestoreDecision decide_restore_session(const RestoreDecisionInput& input);

// The two records from payload text (object or array form, unknown members
// skipped, every member required); the error is the reader's message.
Result<AuthErrorInput> read_auth_error_input(std::string_view text);
Result<RestoreDecisionInput> read_restore_decision_input(std::string_view text);

// The works of the two entries: the answer text or the error message.
Result<std::string> classify_auth_error_payload(std::string_view text);
Result<std::string> decide_restore_session_payload(std::string_view text);

}  // namespace vx::account
