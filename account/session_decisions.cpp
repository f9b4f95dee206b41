#include "account/internal/session_decisions.h"

#include <array>

#include "account/internal/account_record.h"
#include "common/json_record.h"

namespace vx::account {

namespace {

using json::JsonReader;

struct AuthStatus {
  std::string_view text;
  double value;
};
constexpr std::array<AuthStatus, 2> kAuthStatusCodes{{{"401", 401}, {"403", 403}}};
constexpr std::array<std::string_view, 7> kAuthKeywords{"未登录", "token", "auth", "unauthorized",
                                                        "access denied", "认证", "登录"};

// The white space that may stand between "http" and the code: its UTF-8 forms.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    "\xEF\xBB\xBF"};

std::size_t white_space_at(std::string_view text, std::size_t position) {
  const std::string_view rest = text.substr(position);
  for (auto space : kWhiteSpace) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

const json::EnumSpec<AuthErrorKind>& auth_error_kind_spec() {
  static const json::EnumSpec<AuthErrorKind> spec{"AuthErrorKind",
                                                  {
                                                      json::unit_variant("none", AuthErrorKind::kNone),
                                                      json::unit_variant("auth", AuthErrorKind::kAuth),
                                                      json::unit_variant("other", AuthErrorKind::kOther),
                                                  }};
  return spec;
}

// Members of other names are passed over whatever their value, at any depth.
json::JsonReaderOptions decision_reader_options() {
  json::JsonReaderOptions options = account_reader_options();
  options.skip_without_depth_limit = true;
  return options;
}

// The payloads are JSON texts read as records: a member given twice is no
// fault of either, and its later value stands.
template <typename Record>
json::RecordSpec<Record> payload_record(std::string_view name, std::vector<json::Field<Record>> fields) {
  json::RecordSpec<Record> spec{name, std::move(fields)};
  spec.repeated_fields = json::DuplicateMembers::kKeepLaterInPlace;
  return spec;
}

const json::RecordSpec<AuthErrorInput>& auth_error_input_spec() {
  using json::required;
  static const auto spec = payload_record<AuthErrorInput>("AuthErrorInput",
                                                          {
                                                              required("businessError", &AuthErrorInput::business_error),
                                                              required("message", &AuthErrorInput::message),
                                                              required("statusCode", &AuthErrorInput::status_code),
                                                          });
  return spec;
}

const json::RecordSpec<RestoreDecisionInput>& restore_decision_input_spec() {
  using json::required;
  using R = RestoreDecisionInput;
  static const auto spec = payload_record<R>(
      "RestoreDecisionInput",
      {
          required("hasToken", &R::has_token),
          required("hasCachedUser", &R::has_cached_user),
          required("migrationLoginRequired", &R::migration_login_required),
          required("authErrorKind", &R::auth_error_kind,
                   [](JsonReader& r, AuthErrorKind& out) { return json::read_enum(r, auth_error_kind_spec(), out); }),
          required("credentialAvailable", &R::credential_available),
          required("allowTrialLogin", &R::allow_trial_login),
          required("allowTrialAfterCredentialFailure", &R::allow_trial_after_credential_failure),
          required("credentialLoginFailed", &R::credential_login_failed),
      });
  return spec;
}

// The sign-in road when no stored session goes on: the credential first, then
// a trial (after a failed credential only where allowed), else the user signs in.
enum class LoginRoad { kCredential, kTrial, kNone };

LoginRoad login_road(const RestoreDecisionInput& input) {
  if (input.credential_available && !input.credential_login_failed) return LoginRoad::kCredential;
  if (input.allow_trial_login && (!input.credential_login_failed || input.allow_trial_after_credential_failure)) {
    return LoginRoad::kTrial;
  }
  return LoginRoad::kNone;
}

}  // namespace

std::string_view auth_error_kind_word(AuthErrorKind kind) {
  switch (kind) {
    case AuthErrorKind::kNone: return "none";
    case AuthErrorKind::kAuth: return "auth";
    case AuthErrorKind::kOther: return "other";
  }
  return "other";
}

bool mentions_http_status(std::string_view text, std::string_view code) {
  std::size_t position = 0;
  for (;;) {
    const std::size_t found = text.find("http", position);
    if (found == std::string_view::npos) return false;
    position = found + 4;
    std::size_t cursor = position;
    while (const std::size_t width = white_space_at(text, cursor)) cursor += width;
    if (cursor == position) continue;
    if (text.size() - cursor < 3) continue;
    if (text.substr(cursor, 3) == code) return true;
  }
}

AuthErrorKind classify_auth_error(const AuthErrorInput& input) {
  if (input.status_code) {
    for (const auto& code : kAuthStatusCodes) {
      if (*input.status_code == code.value) return AuthErrorKind::kAuth;
    }
  }
  const std::string message = ascii_lower(input.message);
  for (const auto& code : kAuthStatusCodes) {
    if (mentions_http_status(message, code.text)) return AuthErrorKind::kAuth;
  }
  // Only the backend's own refusals are read for words: transport texts
  // ("unexpected token", "proxy authentication") say nothing of the session.
  if (input.business_error) {
    for (auto keyword : kAuthKeywords) {
      if (message.find(keyword) != std::string::npos) return AuthErrorKind::kAuth;
    }
  }
  const bool success_status = !input.status_code || (*input.status_code >= 200 && *input.status_code < 400);
  if (!input.business_error && success_status && is_ascii_blank(input.message)) return AuthErrorKind::kNone;
  return AuthErrorKind::kOther;
}

RestoreDecision decide_restore_session(const RestoreDecisionInput& input) {
  const std::string_view source = input.has_token ? "token" : "main";
  if (input.migration_login_required) {
    return {"migration-login-required", source, "migration-login-required", "clearAuthThenMigrationLogin", "finish"};
  }
  if (!input.has_token) {
    switch (login_road(input)) {
      case LoginRoad::kCredential: return {"ok", "main", "ok", "credentialLogin", "finish"};
      case LoginRoad::kTrial: return {"ok", "main", "ok", "trialLogin", "finish"};
      case LoginRoad::kNone: return {"ok", "main", "ok", "finish", "finish"};
    }
  }
  switch (input.auth_error_kind) {
    case AuthErrorKind::kAuth:
      switch (login_road(input)) {
        case LoginRoad::kCredential:
          return {"auth-invalid", "token", "auth-invalid", "clearAuthThenCredential", "credentialLogin"};
        case LoginRoad::kTrial: return {"auth-invalid", "token", "auth-invalid", "clearAuthThenTrial", "trialLogin"};
        case LoginRoad::kNone:
          return {"auth-invalid", "token", "auth-invalid", "clearAuthThenLoginRequired", "finish"};
      }
      break;
    case AuthErrorKind::kOther:
      // The session stays; a cached user carries it until the next refresh.
      if (input.has_cached_user) return {"ok", "token", "user-info-refresh-failed", "useCachedUser", "finish"};
      return {"user-info-refresh-failed", "token", "user-info-refresh-failed", "refreshUserInfo", "finish"};
    case AuthErrorKind::kNone: break;
  }
  if (input.has_cached_user) return {"ok", "token", "ok", "useCachedUser", "refreshUserInfo"};
  return {"ok", "token", "ok", "refreshUserInfo", "finish"};
}

Result<AuthErrorInput> read_auth_error_input(std::string_view text) {
  return json::read_record(text, auth_error_input_spec(), decision_reader_options(), "invalid_payload");
}

Result<RestoreDecisionInput> read_restore_decision_input(std::string_view text) {
  return json::read_record(text, restore_decision_input_spec(), decision_reader_options(), "invalid_payload");
}

Result<std::string> classify_auth_error_payload(std::string_view text) {
  auto input = read_auth_error_input(text);
  if (!input.ok()) return input.error();
  Json answer = Json::object();
  answer["kind"] = auth_error_kind_word(classify_auth_error(*input));
  return compact_json(answer);
}

Result<std::string> decide_restore_session_payload(std::string_view text) {
  auto input = read_restore_decision_input(text);
  if (!input.ok()) return input.error();
  const RestoreDecision decision = decide_restore_session(*input);
  Json answer = Json::object();
  answer["status"] = decision.status;
  answer["source"] = decision.source;
  answer["reason"] = decision.reason;
  answer["action"] = decision.action;
  answer["result"] = decision.result;
  return compact_json(answer);
}

}  // namespace vx::account
